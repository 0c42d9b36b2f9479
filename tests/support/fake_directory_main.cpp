// tov_fake_directory: the fake FTP server as a program, for test hosts that
// cannot link it (the Windows test host under Wine). Each ADDR=BEHAVIOUR
// serves every connection on port 21 of ADDR until SIGTERM, SIGINT or
// --seconds have passed:
//   cut-then-426         every first-kind transfer is cut after its header,
//                        and 426 follows at once; the second kind holds a
//                        record with the address 10.0.2.0
//   cut-then-426-later   the same, the 426 held until the next command
//   cut-without-reply    the same, no closing reply at all
//   mute                 accepts and never sends
//   pasv-refused         logs in, answers PASV with 502
//   pasv-unusable        logs in, answers PASV with a 227 that names no port
//   no-data-listener     logs in, answers PASV with a port where nothing listens
//   retr-refused         answers every RETR with 550
//   full-backlog         listens with a full backlog: connections wait, unanswered
//   trickle-greeting     sends its greeting one byte a second, without end
//   early-pasv-answer    for a pipelining client: one record of the first
//                        kind, and the PASV sent with its RETR answered
//                        before the transfer's 226; none of the second kind
// The login is --user (default "aa") with the password in
// $TOV_FAKE_PASSWORD (default "zq").
//   tov_fake_directory [--user NAME] [--seconds N] ADDR=BEHAVIOUR...
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "query/peer_formats.h"
#include "query/query_formats.h"
#include "tests/support/directory_responder.h"
#include "tests/support/fake_ftp_server.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

// A response of `records` first-kind records out of `total`, as the data
// connection carries it.
std::string ResponseBytes(int32_t total, uint32_t records) {
    constexpr uint8_t kKey = 0x4D;
    std::string bytes(tov::kQueryHeaderSize + records * tov::kWireRecordSize, '\0');
    auto* wire = reinterpret_cast<uint8_t*>(&bytes[0]);
    tov::EncodeResponseHeader(wire, 0, total, 0, records, kKey);
    for (uint32_t i = 0; i < records; ++i) {
        tov::EncodeDirRecord(wire + tov::kQueryHeaderSize + i * tov::kWireRecordSize,
                             tovtest::MakeRecord(tov::QK_PRIMARY, static_cast<int>(i)), kKey);
    }
    return bytes;
}

// The script every connection to an address of this behaviour plays; false
// for a behaviour with no such name.
bool ScriptFor(const std::string& behaviour, const tovtest::DialogueScript& dialogue, int seconds,
               tovtest::Script* script) {
    if (behaviour == "mute") {
        *script = tovtest::Script().Silence(seconds * 1000);
        return true;
    }
    if (behaviour == "trickle-greeting") {
        *script = tovtest::Script().Send("220-");
        for (int i = 0; i < seconds; ++i) script->Send("x").Silence(1000);
        return true;
    }
    const tovtest::Script login =
        tovtest::Script().Login(dialogue.expectedUser, dialogue.expectedPassword);
    if (behaviour == "pasv-refused") {
        *script =
            tovtest::Script(login).Reply("PASV", "502 PASV not allowed here\r\n").ExpectClose();
        return true;
    }
    if (behaviour == "pasv-unusable") {
        *script = tovtest::Script(login)
                      .Reply("PASV", "227 Entering Passive Mode (no numbers)\r\n")
                      .ExpectClose();
        return true;
    }
    if (behaviour == "no-data-listener") {
        *script = tovtest::Script(login).PasvNoListener().ExpectClose();
        return true;
    }
    if (behaviour == "early-pasv-answer") {
        *script = tovtest::Script(login)
                      .Pasv()
                      .Expect("RETR ")
                      .AcceptData()
                      .Send("150 here it comes\r\n")
                      .SendData(ResponseBytes(1, 1))
                      .CloseData()
                      .Pasv()
                      .Send("226 done\r\n")
                      .Expect("RETR ")
                      .AcceptData()
                      .Send("150 here it comes\r\n")
                      .SendData(ResponseBytes(0, 0))
                      .CloseData()
                      .Send("226 done\r\n")
                      .ExpectClose();
        return true;
    }
    if (behaviour == "retr-refused") {
        tovtest::ExchangeScript refused;
        refused.retrReply = 550;
        auto directory = std::make_shared<tovtest::DirectoryResponder>();
        directory->SetDialogue(dialogue);
        directory->SetKindExchange(tov::QK_PRIMARY, refused);
        directory->SetKindExchange(tov::QK_SECONDARY, refused);
        *script = tovtest::Script().Serve(directory);
        return true;
    }
    tovtest::ExchangeScript cut;
    cut.sent = 0;
    cut.announced = 1;
    if (behaviour == "cut-then-426") {
        cut.closing = tovtest::Closing::AfterTransfer;
    } else if (behaviour == "cut-then-426-later") {
        cut.closing = tovtest::Closing::AfterNextCommand;
    } else if (behaviour == "cut-without-reply") {
        cut.closing = tovtest::Closing::None;
    } else {
        return false;
    }
    auto directory = std::make_shared<tovtest::DirectoryResponder>();
    directory->SetDialogue(dialogue);
    directory->SetHeld(tov::QK_PRIMARY, 1);
    directory->SetHeld(tov::QK_SECONDARY, 1);
    directory->SetKindExchange(tov::QK_PRIMARY, cut);
    *script = tovtest::Script().Serve(directory);
    return true;
}

// A listener on address:21 whose backlog is full, so that further
// connection attempts wait unanswered. Its sockets go into `held`.
bool ListenWithFullBacklog(const std::string& address, std::vector<int>& held) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(21);
    const int one = 1;
    (void)setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listener < 0 || inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1 ||
        bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        listen(listener, 0) != 0) {
        return false;
    }
    held.push_back(listener);
    // Connections that complete without being accepted fill the queue.
    for (int i = 0; i < 4; ++i) {
        const int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        (void)connect(filler, reinterpret_cast<sockaddr*>(&where), sizeof where);
        held.push_back(filler);
    }
    return true;
}

int Usage() {
    (void)std::fprintf(stderr,
                       "usage: tov_fake_directory [--user NAME] [--seconds N] ADDR=BEHAVIOUR...\n"
                       "behaviours: cut-then-426 cut-then-426-later cut-without-reply mute\n"
                       "            pasv-refused pasv-unusable no-data-listener retr-refused\n"
                       "            full-backlog trickle-greeting early-pasv-answer\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    tovtest::DialogueScript dialogue;
    if (const char* password = std::getenv("TOV_FAKE_PASSWORD")) {
        dialogue.expectedPassword = password;
    }
    int seconds = 600;
    std::vector<std::string> serves;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--user" && i + 1 < argc) {
            dialogue.expectedUser = argv[++i];
        } else if (argument == "--seconds" && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else if (argument.find('=') != std::string::npos) {
            serves.push_back(argument);
        } else {
            return Usage();
        }
    }
    if (serves.empty() || seconds <= 0) return Usage();

    tovtest::FakeFtpServer::Options options;
    options.runLimitMillis = seconds * 1000;
    options.readWaitMillis = 30000;  // a host under Wine may be slow between commands
    std::vector<std::unique_ptr<tovtest::FakeFtpServer>> servers;
    std::vector<int> held;  // sockets of the full-backlog listeners
    for (const std::string& serve : serves) {
        const std::string address = serve.substr(0, serve.find('='));
        const std::string behaviour = serve.substr(serve.find('=') + 1);
        if (behaviour == "full-backlog") {
            if (!ListenWithFullBacklog(address, held)) {
                (void)std::fprintf(stderr, "tov_fake_directory: cannot listen on %s:21: %s\n",
                                   address.c_str(), std::strerror(errno));
                return 1;
            }
            continue;
        }
        tovtest::Script script;
        if (!ScriptFor(behaviour, dialogue, seconds, &script)) return Usage();
        auto server = std::make_unique<tovtest::FakeFtpServer>(address, 21, options);
        if (!server->Listening()) {
            (void)std::fprintf(stderr, "tov_fake_directory: cannot listen on %s:21: %s\n",
                               address.c_str(), std::strerror(server->ListenError()));
            return 1;
        }
        server->Play(script, tovtest::FakeFtpServer::kEveryConnection);
        servers.push_back(std::move(server));
    }

    (void)signal(SIGTERM, OnSignal);
    (void)signal(SIGINT, OnSignal);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (g_stop == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const int fd : held) close(fd);
    int status = 0;
    for (const auto& server : servers) {
        server->Stop();
        if (!server->Failure().empty()) {
            (void)std::fprintf(stderr, "tov_fake_directory: %s: %s\n", server->Address().c_str(),
                               server->Failure().c_str());
            status = 1;
        }
    }
    return status;
}
