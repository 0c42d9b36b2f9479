// The server against the library: through the shared library's exports on
// port 21 of loopback addresses of these tests' own, and through the
// internal lookups on free ports.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "DllTovFtpCtrl.h"
#include "lookup/lookup_runner.h"
#include "server/records/demo_directory.h"
#include "server/store/directory_open.h"
#include "tests/server/support/server_test_support.h"
#include "tests/server/support/test_directory_server.h"
#include "tests/support/process_runner.h"
#include "tests/support/raw_ftp_client.h"

namespace tov::server {
namespace {

using test::TestDirectoryServer;
using tov::test::RawFtpClient;

// The exports of the shared library, loaded as a host application loads them.
class SharedLibrary {
public:
    // RTLD_NOW resolves every symbol while loading, so a library with an unresolved one fails here
    // and not at the first call. RTLD_LOCAL keeps its symbols from serving libraries loaded later.
    // The pointer types come from the members through decltype, so a changed signature is edited
    // in one place.
    SharedLibrary() {
        m_handle = dlopen(TOV_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        // The two function pointers stay null after a failed load, which is what Loaded() reports.
        if (m_handle == nullptr) return;
        getAddress = reinterpret_cast<decltype(getAddress)>(dlsym(m_handle, "TOVGetAddress"));
        getGroupList = reinterpret_cast<decltype(getGroupList)>(dlsym(m_handle, "TOVGetGroupList"));
    }
    ~SharedLibrary() {
        if (m_handle != nullptr) dlclose(m_handle);
    }
    bool Loaded() const { return getAddress != nullptr && getGroupList != nullptr; }

    // Nothing checks these signatures against the library: dlsym yields a bare address, so they
    // have to match the exported declarations exactly. Both pointers dangle once the library is
    // closed.
    int (*getAddress)(const char*, const char*, const char*, char*) = nullptr;
    int (*getGroupList)(const char*, const char*, int*, GroupEntry*) = nullptr;

private:
    void* m_handle = nullptr;
};

std::string EntryText(const char* field, size_t width) { return test::Text(field, width); }
// The width comes from sizeof, so the argument must be the array member itself; a pointer would
// give the size of a pointer.
#define ENTRY(field) EntryText((field), sizeof(field))

// The exports take an address but no port, so the server has to listen on 21. Each test uses a
// loopback address of its own, which keeps their listeners from colliding.
class Port21Test : public ::testing::Test {
protected:
    void Serve(const char* address, const ServerConfig& config = {}) {
        ASSERT_TRUE(library.Loaded()) << dlerror();
        ASSERT_TRUE(server.Start(address, 21, DemoRecords(), config)) << server.Error();
    }
    // Members are destroyed in reverse order, so the server stops before the library is unloaded.
    SharedLibrary library;
    TestDirectoryServer server;
};

TEST_F(Port21Test, ExportsLookUpAddressesOfBothKinds) {
    Serve("127.0.6.1");
    struct AddressCase {
        const char* id;
        const char* key;
        int result;
        const char* address;
    };
    // A null address marks a case that must fail. The primary and the secondary directory both
    // hold gw-01 with the key alpha, so the first case also pins which of them is asked first.
    const AddressCase cases[] = {
        {"gw-01", "alpha", TOV_RESULT_OK, "192.0.2.10"},      // primary wins
        {"vault-2", "beta", TOV_RESULT_OK, "198.51.100.20"},  // secondary only
        {"lab-45", "bench-45", TOV_RESULT_OK, "10.20.0.45"},
        {"gw-01", "wrong", TOV_RESULT_FAILED, nullptr},
        {"GW-01", "alpha", TOV_RESULT_OK, "192.0.2.10"},  // the id as a listing shows it
        {"gw-01", "ALPHA", TOV_RESULT_FAILED, nullptr},   // the key with its case
    };
    for (const AddressCase& c : cases) {
        char address[25];
        // The filler shows whether a failed call wrote into the caller's buffer; it also means
        // that a successful call must write its own terminator for the string comparison to hold.
        std::memset(address, '#', sizeof address);
        EXPECT_EQ(library.getAddress("127.0.6.1", c.id, c.key, address), c.result) << c.id;
        if (c.address != nullptr) {
            EXPECT_STREQ(address, c.address);
        } else {
            EXPECT_EQ(address[0], '#') << "untouched on failure";
        }
    }
}

// The demo group "lab" has 45 primary and 3 secondary records, 48 in all. Primary ones fill
// indexes 0 to 44, so index 45 is the first secondary record and index 47 the last.
TEST_F(Port21Test, ExportsListGroupsOverSeveralPages) {
    Serve("127.0.6.2");
    // The export is told no capacity, so the caller's array has to be large enough beforehand: 100
    // places for the 48 entries expected.
    std::vector<GroupEntry> entries(100);
    // Starts at a value no listing reports, so a call that left the count unwritten would be
    // noticed.
    int count = -1;
    ASSERT_EQ(library.getGroupList("127.0.6.2", "lab", &count, entries.data()), TOV_RESULT_OK);
    ASSERT_EQ(count, 48);
    for (int i = 0; i < 45; ++i) {
        char id[24];
        (void)std::snprintf(id, sizeof id, "LAB-%02d", i + 1);
        EXPECT_EQ(ENTRY(entries[i].Id24), id) << "primary records first, in order";
    }
    EXPECT_EQ(ENTRY(entries[45].Id24), "LAB-SPARE-1");
    EXPECT_EQ(ENTRY(entries[47].Address), "10.21.0.3");
    EXPECT_EQ(ENTRY(entries[0].Key32), "bench-01");
    EXPECT_EQ(ENTRY(entries[0].Text256), "Lab bench 1");
    // An id as the listing delivers it, upper-cased, finds its record again.
    char address[25];
    EXPECT_EQ(library.getAddress("127.0.6.2", ENTRY(entries[0].Id24).c_str(),
                                 ENTRY(entries[0].Key32).c_str(), address),
              TOV_RESULT_OK);
    EXPECT_EQ(std::string(address), ENTRY(entries[0].Address));

    ASSERT_EQ(library.getGroupList("127.0.6.2", "backup", &count, entries.data()), TOV_RESULT_OK);
    EXPECT_EQ(count, 2) << "a group of the secondary kind only";
    // A group without records is a success with a count of zero, unlike an address lookup that
    // finds nothing, which returns TOV_RESULT_FAILED.
    ASSERT_EQ(library.getGroupList("127.0.6.2", "nobody", &count, entries.data()), TOV_RESULT_OK);
    EXPECT_EQ(count, 0);
}

// The library logs in with credentials of its own, which this server does not accept. The result
// must be the one for a missing session and not TOV_RESULT_FAILED, so that a host can tell a
// refused login from an unknown id.
TEST_F(Port21Test, ExportsAreRefusedWithOtherCredentials) {
    ServerConfig config;
    config.credentials.password = "not-the-default";
    Serve("127.0.6.3", config);
    char address[25] = "untouched";
    EXPECT_EQ(library.getAddress("127.0.6.3", "gw-01", "alpha", address), TOV_RESULT_NO_SESSION);
    EXPECT_STREQ(address, "untouched");
    EXPECT_TRUE(server.Logged("login-failed client="));
    for (const std::string& line : server.Logs()) {
        EXPECT_EQ(line.find("zq"), std::string::npos) << "a password reached the log";
    }
}

LookupTarget Target(uint16_t port) { return {"127.0.6.10", port, "aa", "zq"}; }

class CollectingSink : public GroupEntrySink {
public:
    // Clearing here means the list holds the entries since the last Begin alone, so a listing
    // begun again does not count earlier entries twice.
    void Begin() override { entries.clear(); }
    void Accept(const GroupEntry& entry) override { entries.push_back(entry); }
    std::vector<GroupEntry> entries;
};

// 2500 primary and 30 secondary records give 2530 entries. The addresses are numbered from 0
// within each kind, so entry 2499 is a-2499, entry 2500 starts over at a-0 and entry 2529 is a-29.
// A record lost or repeated at a page border would shift these.
TEST(DirectoryServerTest, ListsALargeGroupPageByPage) {
    TestDirectoryServer server;
    std::vector<KindedRecord> records = test::Group(QK_PRIMARY, "big", 2500);
    const auto secondary = test::Group(QK_SECONDARY, "big", 30);
    records.insert(records.end(), secondary.begin(), secondary.end());
    // Port 0 lets the system pick a free port, which Port() then reports.
    ASSERT_TRUE(server.Start("127.0.6.10", 0, records)) << server.Error();
    CollectingSink sink;
    ASSERT_EQ(RunGroupListing(Target(server.Port()), "big", sink), TOV_RESULT_OK);
    ASSERT_EQ(sink.entries.size(), 2530u);
    EXPECT_EQ(ENTRY(sink.entries[2499].Address), "a-2499");
    EXPECT_EQ(ENTRY(sink.entries[2500].Address), "a-0");
    EXPECT_EQ(ENTRY(sink.entries[2529].Address), "a-29");
}

TEST(DirectoryServerTest, ServesManyClientsAtOnce) {
    TestDirectoryServer server;
    ASSERT_TRUE(server.Start("127.0.6.11", 0, DemoRecords())) << server.Error();
    const LookupTarget target{"127.0.6.11", server.Port(), "aa", "zq"};
    // Atomic because all sixteen threads increment it. They only count, and the one assertion is
    // made on the test's own thread afterwards.
    std::atomic<int> found{0};
    std::vector<std::thread> clients;
    clients.reserve(16);
    for (int t = 0; t < 16; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                char address[25];
                if (RunAddressLookup(target, "vault-2", "beta", address) == TOV_RESULT_OK &&
                    std::strcmp(address, "198.51.100.20") == 0) {
                    ++found;
                }
            }
        });
    }
    // The threads hold references to target and found, so they have to end before these go out of
    // scope and before the count is read: 16 clients with 10 lookups each make 160.
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(found.load(), 160);
}

TEST(DirectoryServerTest, SurvivesHostileClients) {
    TestDirectoryServer server;
    ASSERT_TRUE(server.Start("127.0.6.12", 0, DemoRecords())) << server.Error();
    {
        RawFtpClient client;
        ASSERT_TRUE(client.Connect("127.0.6.12", server.Port()));
        EXPECT_EQ(client.ReadLine().substr(0, 4), "220 ");
        // A line of 100000 characters must draw exactly one reply. A second one would be read as
        // the answer to USER and fail the next check.
        EXPECT_EQ(client.Command(std::string(100000, 'A')).substr(0, 4), "500 ");
        EXPECT_EQ(client.Command("USER aa").substr(0, 4), "331 ");
        EXPECT_EQ(client.Command("PASS zq").substr(0, 4), "230 ");
        EXPECT_EQ(client.Command("PASV").substr(0, 4), "227 ");
        // 848 characters is the length of a genuine request, so this one is refused for its
        // content, while the three characters on the next line are refused for their length.
        EXPECT_EQ(client.Command("RETR " + std::string(848, '*')).substr(0, 4), "501 ");
        EXPECT_EQ(client.Command("RETR " + std::string(3, 'A')).substr(0, 4), "501 ");
        EXPECT_EQ(client.Command(std::string("\x01\x02\xff\xfe", 4)).substr(0, 4), "502 ");
        // Comparing the whole reply shows that commands and replies are still in step after all
        // the refusals.
        EXPECT_EQ(client.Command("NOOP"), "200 OK");
    }
    EXPECT_TRUE(server.Logged("longer than"));
    EXPECT_TRUE(server.Logged("bad request"));
    // Still serving.
    char address[25];
    EXPECT_EQ(
        RunAddressLookup({"127.0.6.12", server.Port(), "aa", "zq"}, "gw-01", "alpha", address),
        TOV_RESULT_OK);
}

TEST(DirectoryServerTest, DropsASilentClient) {
    TestDirectoryServer server;
    ServerConfig config;
    config.idleTimeoutSeconds = 1;
    ASSERT_TRUE(server.Start("127.0.6.13", 0, DemoRecords(), config)) << server.Error();
    RawFtpClient client;
    ASSERT_TRUE(client.Connect("127.0.6.13", server.Port(), 10));
    EXPECT_EQ(client.ReadLine().substr(0, 4), "220 ");
    const auto start = std::chrono::steady_clock::now();
    // The second line read without anything sent: after one idle second the server announces the
    // close with 421 and then ends the connection.
    EXPECT_EQ(client.ReadLine().substr(0, 4), "421 ");
    EXPECT_TRUE(client.ClosedByPeer());
    // The bound is far above the one second configured, to allow for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_TRUE(server.Logged("silent"));
}

TEST(DirectoryServerTest, TurnsAwayClientsBeyondItsBound) {
    TestDirectoryServer server;
    ServerConfig config;
    config.maxClients = 1;
    ASSERT_TRUE(server.Start("127.0.6.14", 0, DemoRecords(), config)) << server.Error();
    // Logged in: a client not logged in would make way for the next.
    RawFtpClient first;
    ASSERT_EQ(first.LogIn("127.0.6.14", server.Port()), "230 Logged in");
    RawFtpClient second;
    ASSERT_TRUE(second.Connect("127.0.6.14", server.Port()));
    // The refusal takes the place of the greeting, so the client beyond the bound is told why,
    // while the first one goes on undisturbed.
    EXPECT_EQ(second.ReadLine().substr(0, 4), "421 ");
    EXPECT_EQ(first.Command("NOOP"), "200 OK");
}

TEST(DirectoryServerTest, StopsWhileClientsAreConnected) {
    // Held by pointer so that the test can destroy the server at a chosen moment, while the client
    // is still connected.
    auto server = std::make_unique<TestDirectoryServer>();
    ASSERT_TRUE(server->Start("127.0.6.15", 0, DemoRecords())) << server->Error();
    RawFtpClient client;
    ASSERT_TRUE(client.Connect("127.0.6.15", server->Port()));
    EXPECT_EQ(client.ReadLine().substr(0, 4), "220 ");
    const auto start = std::chrono::steady_clock::now();
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Read after the server is gone: the farewell was sent before the connection closed and still
    // waits in the client's receive buffer.
    EXPECT_EQ(client.ReadLine(), "421 Server shutting down");
}

TEST(TovdirdProgram, ServesTheSampleDirectoryAndStopsOnSigterm) {
    const pid_t self = getpid();
    (void)self;
    // The program runs in the background; a helper thread sends SIGTERM once
    // it has printed its "serving" line.
    int errPipe[2];
    ASSERT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
    tov::test::ChildProcess server;
    ASSERT_TRUE(
        server.Start({TOVDIRD_PROGRAM, "--demo", "--listen", "127.0.6.16:0"}, -1, errPipe[1]));
    // With the parent's copy of the write end closed, read returns 0 once the program exits.
    // Otherwise an early exit would only be noticed at the deadline.
    close(errPipe[1]);
    std::string err;
    char buffer[256];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The line may arrive in pieces, so text is gathered until a newline, the end of the pipe or
    // the deadline. Polling for at most 500 ms at a time lets the deadline be checked even when
    // nothing arrives.
    while (err.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{errPipe[0], POLLIN, 0};
        if (poll(&fd, 1, 500) <= 0) continue;
        const ssize_t n = read(errPipe[0], buffer, sizeof buffer);
        if (n <= 0) break;
        err.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_NE(err.find("serving 53 records on 127.0.6.16:"), std::string::npos) << err;
    const size_t colon = err.find("127.0.6.16:");
    if (colon != std::string::npos) {
        const auto port = static_cast<uint16_t>(std::stoi(err.substr(colon + 11)));
        char address[25];
        EXPECT_EQ(RunAddressLookup({"127.0.6.16", port, "aa", "zq"}, "gw-01", "alpha", address),
                  TOV_RESULT_OK);
    }
    server.Signal(SIGTERM);
    // A non-fatal failure, so that the pipe is still closed and Stop still runs.
    if (!server.WaitFor(std::chrono::seconds(10)))
        ADD_FAILURE() << "tovdird did not stop on SIGTERM";
    close(errPipe[0]);
    EXPECT_EQ(server.Stop(), 0);
}

TEST(TovdirdProgram, ImportsCsvAndRefusesBadOptions) {
    // Named by process, so that runs of the suite side by side keep apart.
    const std::string base = ::testing::TempDir() + "/tovdird-program-" + std::to_string(getpid());
    const std::string csv = base + ".csv";
    const std::string db = base + ".sqlite";
    (void)std::remove(db.c_str());
    std::FILE* file = std::fopen(csv.c_str(), "w");
    ASSERT_NE(file, nullptr);
    EXPECT_NE(
        std::fputs("kind,name,id24,key32,address\nprimary,n,i,k,1.2.3.4\nsecondary,n,j,k,5.6.7.8\n",
                   file),
        EOF);
    // Closing flushes the text, so a failed write shows up here and not as a puzzling import
    // result.
    ASSERT_EQ(std::fclose(file), 0);
    struct ProgramCase {
        std::vector<std::string> args;
        int status;
        const char* errPart;
    };
    // The first two cases belong together and run in this order on the same database file, for the
    // count checked at the end. The others must exit with 64 and name the offending option or
    // value: 99999 and 70000 exceed the highest port, 65535, and 2000-1999 runs backwards.
    const ProgramCase cases[] = {
        {{"--db", db, "--import", csv, "--import-only"}, 0, "imported 2 records"},
        {{"--db", db, "--import", csv, "--import-only"}, 0, "imported 2 records"},
        {{"--import", csv, "--import-only"}, 64, "in memory"},
        {{"--listen", "localhost:21"}, 64, "--listen"},
        {{"--listen", "127.0.0.1:99999"}, 64, "--listen"},
        {{"--no-such-option"}, 64, "no-such-option"},
        {{"--password-file", "/nonexistent"}, 64, "/nonexistent"},
        {{"--pasv-ports", "2000-1999"}, 64, "--pasv-ports"},
        {{"--pasv-ports", "70000"}, 64, "--pasv-ports"},
        {{"--max-per-address", "0"}, 64, "--max-per-address"},
        {{"--login-timeout", "0"}, 64, "--login-timeout"},
    };
    for (const ProgramCase& c : cases) {
        std::vector<std::string> args{TOVDIRD_PROGRAM};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const tov::test::ProcessResult result = tov::test::RunProcess(args);
        EXPECT_EQ(result.status, c.status) << c.args[0] << "\n" << result.err;
        EXPECT_NE(result.err.find(c.errPart), std::string::npos) << result.err;
    }
    std::string error;
    auto store = OpenDirectory(db, error);
    ASSERT_NE(store, nullptr) << error;
    // Two records and not four: the second import replaced what the first had stored.
    EXPECT_EQ(store->RecordCount(), 2) << "two imports, each the whole directory";
    (void)std::remove(csv.c_str());
    (void)std::remove(db.c_str());
}

}  // namespace
}  // namespace tov::server
