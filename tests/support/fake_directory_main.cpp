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
// The login is --user (default "aa") with the password in
// $TOV_FAKE_PASSWORD (default "zq").
//   tov_fake_directory [--user NAME] [--seconds N] ADDR=BEHAVIOUR...
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "query/query_formats.h"
#include "tests/support/directory_responder.h"
#include "tests/support/fake_ftp_server.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

// The script every connection to an address of this behaviour plays; false
// for a behaviour with no such name.
bool ScriptFor(const std::string& behaviour, const tovtest::DialogueScript& dialogue, int seconds,
               tovtest::Script* script) {
    if (behaviour == "mute") {
        *script = tovtest::Script().Silence(seconds * 1000);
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

int Usage() {
    (void)std::fprintf(stderr,
                       "usage: tov_fake_directory [--user NAME] [--seconds N] ADDR=BEHAVIOUR...\n"
                       "behaviours: cut-then-426 cut-then-426-later cut-without-reply mute\n");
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
    for (const std::string& serve : serves) {
        const std::string address = serve.substr(0, serve.find('='));
        const std::string behaviour = serve.substr(serve.find('=') + 1);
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
