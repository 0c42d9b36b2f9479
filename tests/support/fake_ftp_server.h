// A scripted fake FTP server for tests: it listens on a loopback address,
// plays a script of steps on each control connection it accepts, on one
// thread of its own, and stops by itself (every wait is bounded).
//
//   tov::test::FakeFtpServer server;                  // 127.0.0.1, ephemeral port
//   tov::test::Script script;
//   script.Login()                                  // greeting, USER -> 331, PASS -> 230
//       .Pasv()                                     // PASV -> 227 naming a fresh data listener
//       .Expect("RETR ").AcceptData()
//       .Send("150 here it comes\r\n").SendData("bytes").CloseData()
//       .Send("226 done\r\n").ExpectClose();        // no further line, then the client closes
//   server.Play(script);                            // starts the thread
//   ... run the client against server.Address() / server.Port() ...
//   server.Wait();                                  // joins (the destructor does too)
//   EXPECT_EQ(server.Failure(), "");
//   EXPECT_EQ(server.Lines(0)[2], "PASV");           // lines the client sent, CR LF stripped
//
// A script may hand the rest of a connection to a directory responder, which
// answers like a real directory server: one command per line, USER, PASS,
// PASV, RETR answered from records held per kind, 226 after a complete
// transfer and 426 after a cut one (see directory_responder.h):
//   auto directory = std::make_shared<tov::test::DirectoryResponder>();
//   directory->SetHeld(tov::QK_SECONDARY, 1);
//   server.Play(tov::test::Script().Serve(directory), FakeFtpServer::kEveryConnection);
//   ... calls ...
//   server.Stop();
//
// Faults are explicit options (FakeFtpServer::Options): cutControlAfter cuts
// the control connection once that many bytes went out on it; cutDataAfter
// cuts the data connection that would carry the first byte past that many
// (counted over all data connections of one control connection), once: later
// data connections carry everything. cutWithReset makes a cut an RST,
// silenceInsteadOfCut makes it silence instead (everything held open, nothing
// more sent); sendChunk splits every send into pieces of that size.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tov::test {

class DirectoryResponder;

class Script {
public:
    enum class Kind {
        Send,            // text on control
        Expect,          // read one line; fail unless it starts with text
        Pasv,            // read PASV, open a data listener, send 227
        PasvNoListener,  // read PASV, send 227 naming a port where nothing listens
        AcceptData,      // accept the data connection
        SendData,        // text on data
        CloseData,       // close the data connection (and the data listener)
        WaitDataClosed,  // read data until the client closes or half-closes it
        CloseControl,    // close the control connection; the script ends
        Silence,         // hold everything open, send nothing, for millis
        ExpectClose,     // record any further lines until the client closes
        Serve,           // answer as the directory responder does until the client closes
    };
    struct Step {
        Kind kind;
        std::string text;
        // Pasv: the numbers put in the 227 line for the address; empty means
        // the listening address itself.
        std::string hostNumbers;
        int millis = 0;
        std::shared_ptr<DirectoryResponder> directory;  // Serve
    };

    // "%s" in the wording is replaced by "h1,h2,h3,h4,p1,p2".
    static constexpr const char* kPasvWording = "227 Entering Passive Mode (%s).\r\n";

    Script& Send(std::string text);
    Script& Expect(std::string prefix = "");
    // Expect(prefix) then Send(reply).
    Script& Reply(std::string prefix, std::string reply);
    // Greeting 220, USER -> 331, PASS -> 230.
    Script& Login(const std::string& user = "", const std::string& password = "");
    Script& Pasv(std::string wording = kPasvWording, std::string hostNumbers = "");
    Script& PasvNoListener(std::string wording = kPasvWording);
    Script& AcceptData();
    Script& SendData(std::string bytes);
    Script& CloseData();
    Script& WaitDataClosed();
    Script& CloseControl();
    Script& Silence(int millis);
    Script& ExpectClose();
    // Greets and answers every command from `directory` (shared by every
    // connection that plays this script); then checks that the client
    // closed the control connection and every data connection.
    Script& Serve(std::shared_ptr<DirectoryResponder> directory);

    const std::vector<Step>& Steps() const { return m_steps; }

private:
    Script& Add(Kind kind, std::string text = "", int millis = 0);
    std::vector<Step> m_steps;
};

class FakeFtpServer {
public:
    struct Options {
        int acceptWaitMillis = 5000;  // for each control and data accept
        int readWaitMillis = 5000;    // for each line or data read
        int runLimitMillis = 30000;   // the whole run
        size_t cutControlAfter = SIZE_MAX;
        size_t cutDataAfter = SIZE_MAX;
        size_t sendChunk = 0;       // 0: each text in one send
        bool cutWithReset = false;  // a cut sends RST instead of FIN
        // A budget that runs out silences the connection instead of cutting
        // it: everything stays open and nothing more is sent, until the
        // client leaves or silenceHoldMillis pass.
        bool silenceInsteadOfCut = false;
        int silenceHoldMillis = 40000;
        int clientCloseWaitMillis = 5000;  // Serve: for the client to close what it holds
    };

    // Play's count for a script that every connection plays, until Stop.
    static constexpr int kEveryConnection = -1;

    // Listens at once (address must be IPv4 text, port 0 = ephemeral).
    explicit FakeFtpServer(std::string address = "127.0.0.1", uint16_t port = 0);
    FakeFtpServer(std::string address, uint16_t port, Options options);
    ~FakeFtpServer();
    FakeFtpServer(const FakeFtpServer&) = delete;
    FakeFtpServer& operator=(const FakeFtpServer&) = delete;

    bool Listening() const { return m_listenFd >= 0; }
    // errno of a listen that failed (EACCES for port 21 without the right).
    int ListenError() const { return m_listenError; }
    const std::string& Address() const { return m_address; }
    uint16_t Port() const { return m_port; }
    sockaddr_in SocketAddress() const;

    // Options for the next Play (not while one runs).
    void SetOptions(const Options& options) { m_options = options; }
    // Starts the thread: connection i plays scripts[i], one after another.
    // The logs below start afresh.
    void Play(std::vector<Script> scripts);
    void Play(const Script& script, int connections = 1);
    // Joins the thread (at the latest when the run limit expires).
    void Wait();
    // Ends the play at once (the script that runs stops at its next wait).
    void Stop();

    // After Wait: the lines each connection's client sent, CR LF stripped.
    std::vector<std::string> Lines(size_t connection) const;
    std::vector<std::string> AllLines() const;
    int ConnectionsAccepted() const;
    // Bytes the client sent on data connections.
    std::string DataReceived() const;
    // Empty when every script ran to its end and every expectation held.
    std::string Failure() const;

    // Used while a script plays.
    void Fail(const std::string& why);
    void RecordLine(size_t connection, const std::string& line);
    void RecordData(const std::string& bytes);

private:
    void Start(std::vector<Script> scripts, bool everyConnection);
    void Run(std::vector<Script> scripts, bool everyConnection);
    bool PlayOne(const Script& script, size_t index);

    std::string m_address;
    uint16_t m_port = 0;
    Options m_options;
    int m_listenFd = -1;
    int m_listenError = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    int64_t m_deadline = 0;

    mutable std::mutex m_mutex;
    std::vector<std::vector<std::string>> m_lines;
    std::string m_dataReceived;
    std::string m_failure;
    int m_accepted = 0;
};

}  // namespace tov::test
