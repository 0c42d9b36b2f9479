// The bytes of a control connection, through the server's line buffer and
// FTP session, without sockets: what the connection code does with each
// event is done here (a passive listener "opens" or fails, a transfer is
// taken as sent, a close ends the input). The first byte picks how the
// bytes arrive (bits 0-4: chunks of 1..31 bytes, 0 all at once), whether
// passive listeners fail (bit 5), whether the directory fails (bit 6) and
// whether TLS is offered and required (bit 7; every handshake succeeds);
// the second is the response key. Every reply must be whole reply lines,
// each with a code; a transfer must carry the header and records it
// announces; a login must have given the configured user and password, and
// with TLS required, come after the handshake; no data connection is
// opened under TLS before PROT P.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "fuzz/memory_directory.h"
#include "query/query_formats.h"
#include "server/protocol/ftp_server_session.h"
#include "server/protocol/line_buffer.h"

namespace {

using tov::server::CommandOutcome;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One or more lines, each ending in CR LF with no other CR or LF; the first
// and the last begin with the same three-digit code.
void CheckReply(const std::string& reply) {
    tovfuzz::Check(reply.size() >= 5 && reply.compare(reply.size() - 2, 2, "\r\n") == 0,
                   "a reply ends with CR LF");
    tovfuzz::Check(IsDigit(reply[0]) && IsDigit(reply[1]) && IsDigit(reply[2]),
                   "a reply begins with its code");
    size_t begin = 0;
    size_t lastBegin = 0;
    while (begin < reply.size()) {
        const size_t end = reply.find("\r\n", begin);
        tovfuzz::Check(end != std::string::npos, "every reply line ends with CR LF");
        const std::string_view line(reply.data() + begin, end - begin);
        tovfuzz::Check(line.find_first_of("\r\n") == std::string_view::npos,
                       "no line break inside a reply line");
        lastBegin = begin;
        begin = end + 2;
    }
    tovfuzz::Check(reply.compare(lastBegin, 3, reply, 0, 3) == 0 && reply[lastBegin + 3] == ' ',
                   "the last line closes the reply with its code");
}

// The command word in upper case, and what follows its space.
std::string Verb(const std::string& line) {
    std::string verb = line.substr(0, line.find(' '));
    for (char& c : verb) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    }
    return verb;
}

std::string Argument(const std::string& line) {
    const size_t space = line.find(' ');
    return space == std::string::npos ? std::string() : line.substr(space + 1);
}

// Carries out one outcome as the connection would; false once it closes.
bool Carry(tov::server::FtpServerSession& session, const CommandOutcome& outcome,
           bool passiveFails) {
    switch (outcome.action) {
        case CommandOutcome::Action::Reply:
            CheckReply(outcome.reply);
            return true;
        case CommandOutcome::Action::OpenPassive: {
            tovfuzz::Check(session.LoggedIn(), "a passive listener only after login");
            tovfuzz::Check(!session.IsSecured() || session.DataProtected(),
                           "under TLS, a passive listener only after PROT P");
            if (passiveFails) {
                CheckReply(session.PassiveFailed());
                return true;
            }
            const uint8_t address[4] = {127, 0, 0, 1};
            const std::string reply = session.PassiveOpened(address, 0xC35A);
            tovfuzz::Check(reply == "227 Entering Passive Mode (127,0,0,1,195,90)\r\n",
                           "the 227 names the listener");
            return true;
        }
        case CommandOutcome::Action::Transfer:
            CheckReply(outcome.reply);
            CheckReply(outcome.closing);
            tovfuzz::Check(session.LoggedIn(), "a transfer only after login");
            tovfuzz::Check(outcome.exchange.happened, "a transfer is an exchange");
            tovfuzz::Check(outcome.data.size() == tov::kQueryHeaderSize + outcome.exchange.records *
                                                                              tov::kWireRecordSize,
                           "a transfer carries the header and its records");
            return true;
        case CommandOutcome::Action::Close:
            CheckReply(outcome.reply);
            return false;
        case CommandOutcome::Action::StartTls:
            CheckReply(outcome.reply);
            tovfuzz::Check(!session.IsSecured(), "one handshake per connection");
            session.Secured();
            return true;
        case CommandOutcome::Action::Lookup:
            tovfuzz::Fail("a session with a directory of its own answers a RETR at once");
    }
    tovfuzz::Fail("unknown action");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tovfuzz::ByteSource source(data, size);
    const uint8_t mode = source.Byte();
    const uint8_t key = source.Byte();
    const size_t chunk = (mode & 0x1F) == 0 ? source.RestSize() : (mode & 0x1F);
    const bool passiveFails = (mode & 0x20) != 0;
    static tovfuzz::MemoryDirectory directory;
    directory.SetFailing((mode & 0x40) != 0);

    // The bytes exactly as received, in a block of their own size.
    const size_t length = source.RestSize();
    auto bytes = tovfuzz::ExactString(source.Rest(), length);
    const tov::server::Credentials credentials;
    tov::server::FtpServerSession session(credentials, directory, [key] { return key; });
    const bool tlsRequired = (mode & 0x80) != 0;
    if (tlsRequired) session.OfferTls({true, false});
    tov::server::LineBuffer lines(tov::server::kMaxCommandLine);
    CheckReply(tov::server::FtpServerSession::Greeting());

    std::string line;
    std::string lastUser;
    bool lastUserGiven = false;
    for (size_t fed = 0; fed < length;) {
        const size_t n = chunk < length - fed ? chunk : length - fed;
        lines.Append(bytes.get() + fed, n);
        fed += n;
        for (;;) {
            const tov::server::LineBuffer::Event event = lines.Next(line);
            if (event == tov::server::LineBuffer::Event::None) break;
            if (event == tov::server::LineBuffer::Event::Overlong) {
                CheckReply(tov::server::FtpServerSession::LineTooLong());
                continue;
            }
            tovfuzz::Check(line.size() <= tov::server::kMaxCommandLine, "a line within the limit");
            tovfuzz::Check(line.find('\n') == std::string::npos, "a line holds no LF");
            const bool loginAttempt = tov::server::FtpServerSession::IsLoginAttempt(line);
            const CommandOutcome outcome = session.Handle(line);
            tovfuzz::Check(session.User().size() <= 64, "the user kept for the log is bounded");
            if (outcome.login != CommandOutcome::Login::None) {
                tovfuzz::Check(loginAttempt, "only a PASS line logs in");
            }
            if (outcome.login == CommandOutcome::Login::Succeeded) {
                tovfuzz::Check(lastUserGiven && lastUser == credentials.user &&
                                   Argument(line) == credentials.password,
                               "a login needs the user and the password");
                tovfuzz::Check(!tlsRequired || session.IsSecured(), "a login only over TLS");
            }
            const std::string verb = Verb(line);
            if (verb == "USER") {
                lastUser = Argument(line);
                lastUserGiven = true;
            } else if (verb == "PASS") {
                lastUserGiven = false;
            }
            if (!Carry(session, outcome, passiveFails)) return 0;
        }
    }
    return 0;
}
