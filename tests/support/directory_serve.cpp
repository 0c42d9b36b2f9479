/*
 * Plays one client session over a FakeConnection, with the responder choosing the replies and the
 * connection carrying them. ServeDirectory resets the per-connection state, runs the command loop,
 * and then checks that the client closed its connections. PASV has to come before RETR, which
 * needs the data listener it opens. The result is a description of the problem, or an empty string
 * when there is none to report.
 */
#include "tests/support/directory_serve.h"

#include <cstring>

namespace tov::test {
namespace {

using Sent = FakeConnection::Sent;

// One session; what went wrong from the server's side, or "".
std::string ServeCommands(FakeConnection& c, DirectoryResponder& directory,
                          const FakeFtpServer::Options& options,
                          const std::function<void(const std::string&)>& record) {
    // Sending through Reply keeps the responder's count in step with the replies, which
    // replacement by index relies on.
    auto reply = [&](const std::string& text, bool* replaced = nullptr) {
        return c.SendControl(directory.Reply(text, replaced));
    };
    if (reply(directory.Dialogue().greeting) != Sent::Whole) return "";
    std::string heldClosing;  // a closing reply that waits for the next command
    for (;;) {
        std::string line;
        const int read = c.ReadLine(&line, options.readWaitMillis);
        if (read == 0) return "";  // the client closed the control connection
        if (read < 0) return "no command within " + std::to_string(options.readWaitMillis) + " ms";
        record(line);
        if (!heldClosing.empty()) {
            // Emptied before sending so that it goes out once. It precedes the new command's own
            // reply: a PASV after a held 226 is answered with 226, then 227.
            const std::string closing = std::move(heldClosing);
            heldClosing.clear();
            if (reply(closing) != Sent::Whole) return "";
        }

        const std::string verb = line.substr(0, line.find(' '));
        Sent sent = Sent::Whole;
        if (verb == "PASV") {
            c.FinishData();
            if (!c.OpenDataPort(true))
                return "cannot open a data port: " + std::string(strerror(errno));
            sent = reply(c.PasvLine(DialogueText::kPasvWording, ""));
        } else if (verb == "RETR") {
            const RetrAnswer answer = directory.Retr(line);
            if (!answer.wellFormed) return "malformed RETR line";
            // Retr has already run, so the exchange is logged and numbered even when this ends the
            // session.
            if (!c.HasDataListener()) return "RETR without PASV";
            if (!answer.transfer) {
                sent = reply(answer.reply);
            } else {
                // The data connection is accepted before the 150 goes out, so a client that waits
                // for the 150 before connecting ends up here with no data connection.
                if (!c.AcceptData(options.acceptWaitMillis)) return "no data connection";
                bool replaced = false;
                sent = reply(answer.reply, &replaced);
                if (sent == Sent::Whole && replaced) {
                    c.FinishData();  // a refused transfer: no data, no closing reply
                } else if (sent == Sent::Whole) {
                    const Sent data = c.SendData(answer.data);
                    // These two end the session without a problem text; a cut goes on, to be
                    // reported to the client as 426.
                    if (data == Sent::Silenced || data == Sent::Failed) return "";
                    // As a real server: 226 for a whole response, 426 for a cut one.
                    const bool cut = data == Sent::Cut || answer.cut;
                    // The data side is finished before the closing reply, so with a held or absent
                    // reply the client can still see the data end.
                    c.FinishData();
                    const std::string closing =
                        cut ? DialogueText::kTransferCut : DialogueText::kTransferDone;
                    if (answer.closing == Closing::AfterTransfer) sent = reply(closing);
                    if (answer.closing == Closing::AfterNextCommand) heldClosing = closing;
                }
            }
        } else {
            sent = reply(directory.Answer(line));
        }
        // A reply that did not go out whole ends the loop quietly; ServeDirectory still makes its
        // closing check.
        if (sent != Sent::Whole) return "";
    }
}

}  // namespace

std::string ServeDirectory(FakeConnection& c, DirectoryResponder& directory,
                           const FakeFtpServer::Options& options,
                           const std::function<void(const std::string&)>& record) {
    directory.BeginConnection();
    if (directory.Dialogue().greeting.empty()) return "";  // closed at once
    std::string problem = ServeCommands(c, directory, options, record);
    // A silent server holds everything open until the client gives up.
    if (c.Silent()) c.HoldSilent(options.silenceHoldMillis);
    // The wait for the client to close comes first in the condition, so it also happens after an
    // earlier problem, whose text is kept.
    if (!c.ClientClosedEverything(options.clientCloseWaitMillis) && problem.empty()) {
        problem = "a connection was left open after the call";
    }
    return problem;
}

}  // namespace tov::test
