// The TLS fake server as a program, for tovftp.exe under Wine: serves one
// control connection with the scenario named, then ends. Prints the port
// it listens on, then (once done) whether the data handshake resumed.
//   tov_tls_fake_directory ADDRESS CERT KEY good|refuse-auth|cut-control|cut-data [PORT]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/tls/tls_fake_server.h"

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s ADDRESS CERT KEY SCENARIO [PORT]\n", argv[0]);
        return 2;
    }
    const std::string name = argv[4];
    tovtest::TlsScenario scenario = tovtest::TlsScenario::Good;
    if (name == "refuse-auth") scenario = tovtest::TlsScenario::RefuseAuth;
    if (name == "cut-control") scenario = tovtest::TlsScenario::CutControlHandshake;
    if (name == "cut-data") scenario = tovtest::TlsScenario::CutDataHandshake;
    const uint16_t port = argc == 6 ? static_cast<uint16_t>(std::atoi(argv[5])) : 0;
    tovtest::TlsFakeServer server(argv[1], argv[2], argv[3], scenario, "", port);
    if (!server.Failure().empty()) {
        std::fprintf(stderr, "%s\n", server.Failure().c_str());
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(server.Port()));
    std::fflush(stdout);
    server.Wait();
    std::printf("%s\n", server.DataResumed() ? "data resumed" : "data not resumed");
    for (const std::string& line : server.Lines()) {
        if (line.rfind("PASS", 0) == 0)
            std::printf("line PASS ****\n");
        else
            std::printf("line %s\n", line.substr(0, 40).c_str());
    }
    return 0;
}
