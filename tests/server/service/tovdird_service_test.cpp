// tovdird as an operator runs it: its log lines, SIGHUP, the options file,
// the metrics endpoint and giving up root.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <map>
#include <regex>
#include <thread>

#include "lookup/lookup_runner.h"
#include "server/service/server_log.h"
#include "tests/server/support/http_exchange.h"
#include "tests/server/support/server_test_support.h"
#include "tests/server/support/tovdird_process.h"
#include "tests/support/process_runner.h"
#include "tests/support/raw_ftp_client.h"

namespace tov::server {
namespace {

using test::ReadWholeFile;
using test::TovdirdProcess;
using test::WriteWholeFile;
using tov::test::RawFtpClient;

// The cases cover leap days in 2000 and 2024, the last millisecond of a year and a time before
// 1970: -1 ms has to round down to the second before the epoch plus 999 ms, not towards second 0.
TEST(LogTimestamp, IsRfc3339InUtcToTheMillisecond) {
    using std::chrono::milliseconds;
    using std::chrono::system_clock;
    const struct {
        int64_t millis;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {951'782'400'000, "2000-02-29T00:00:00.000Z"},
        {946'684'799'999, "1999-12-31T23:59:59.999Z"},
        {1'709'251'199'001, "2024-02-29T23:59:59.001Z"},
        {4'102'444'800'000, "2100-01-01T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogTimestamp(system_clock::time_point(milliseconds(c.millis))), c.text);
    }
}

// LogToken turns client text into one value that cannot break up a key=value line: space, equals
// sign, quotes and line ends each become a question mark. Empty text gives a dash, so that the
// field still has a value, and 100 characters are cut to 64.
TEST(LogToken, KeepsClientTextToOneWord) {
    EXPECT_EQ(LogToken(""), "-");
    EXPECT_EQ(LogToken("aa"), "aa");
    EXPECT_EQ(LogToken("a b=\"c\"\r\n"), "a?b??c???");
    EXPECT_EQ(LogToken(std::string(100, 'x')).size(), 64u);
}

// Every byte outside printable ASCII is replaced: C0 and C1 controls, DEL,
// and the bytes of UTF-8 sequences a terminal might act on.
TEST(LogText, QuotedTextKeepsPrintableAsciiOnly) {
    // The quoted form leaves spaces and double quotes as they are, where LogToken replaces them.
    EXPECT_EQ(LogText("a b \"c\"", LogTextForm::Quoted), "a b \"c\"");
    // ESC gives one question mark, [2J is printable and stays, and the six bytes after it give one
    // each. Replacement goes by byte, so the pair c2 9b counts twice.
    EXPECT_EQ(LogText("\x1b[2J\x7f\x80\x9b\xc2\x9b\xff", LogTextForm::Quoted), "?[2J??????");
    EXPECT_EQ(LogToken("\xe2\x80\xae"), "???");
}

// One parsed log line: its time, its event and its key=value fields.
struct LogLine {
    // Whole seconds since the epoch; the milliseconds of the line are dropped.
    std::time_t when = 0;
    std::string event;
    // Filled for session, exchange and login-failed lines only; for other events it stays empty.
    std::map<std::string, std::string> fields;
};

// Every line starts with its time; the lines of sessions, exchanges and
// failed logins go on with key=value fields only (a refused request adds
// its reason, quoted, at the end).
bool ParseLogLine(const std::string& text, LogLine& line) {
    // Groups 1 to 6 are the date and time, 7 is the event and 8 the rest of the line with its
    // leading space. The pattern is static because building a regex is costly and each log line
    // comes through here.
    static const std::regex shape(
        R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.\d{3}Z (\S+)(.*)$)");
    static const std::regex fieldsOnly(R"(^(?: [a-z_]+=\S+)+(?: problem="[^"]*")?$)");
    std::smatch match;
    if (!std::regex_match(text, match, shape)) return false;
    std::tm utc{};
    // std::tm counts years from 1900 and months from 0.
    utc.tm_year = std::stoi(match[1]) - 1900;
    utc.tm_mon = std::stoi(match[2]) - 1;
    utc.tm_mday = std::stoi(match[3]);
    utc.tm_hour = std::stoi(match[4]);
    utc.tm_min = std::stoi(match[5]);
    utc.tm_sec = std::stoi(match[6]);
    // timegm takes the fields as UTC, where mktime would apply the local time zone.
    line.when = timegm(&utc);
    line.event = match[7];
    const std::string fields = match[8];
    const bool structured =
        line.event == "session" || line.event == "exchange" || line.event == "login-failed";
    // Other events go on with free text, so a time and an event are enough for them.
    if (!structured) return true;
    if (!std::regex_match(fields, fieldsOnly)) return false;
    // A value ends at the first space, so of a quoted problem only the first word gets into the
    // map. A test that needs the whole reason searches the log text instead.
    static const std::regex field(R"( ([a-z_]+)=(\S+))");
    for (auto it = std::sregex_iterator(fields.begin(), fields.end(), field);
         it != std::sregex_iterator(); ++it) {
        line.fields[(*it)[1]] = (*it)[2];
    }
    return true;
}

// A line of the wrong shape fails the test but is still added, so the lines after it are parsed
// and reported too.
std::vector<LogLine> ParseLog(const std::string& log) {
    std::vector<LogLine> lines;
    std::istringstream in(log);
    std::string text;
    while (std::getline(in, text)) {
        LogLine line;
        EXPECT_TRUE(ParseLogLine(text, line)) << "not a log line: " << text;
        lines.push_back(std::move(line));
    }
    return lines;
}

// Keeps the matching lines in log order, which the tests rely on when they pick them by index.
std::vector<LogLine> Events(const std::vector<LogLine>& lines, const std::string& event) {
    std::vector<LogLine> found;
    for (const LogLine& line : lines) {
        if (line.event == event) found.push_back(line);
    }
    return found;
}

// The lines of `event` by the client they name. Sessions run and end
// concurrently, so the lines of different clients come in no set order;
// those of one client do.
std::map<std::string, std::vector<LogLine>> ByClient(const std::vector<LogLine>& lines,
                                                     const std::string& event) {
    std::map<std::string, std::vector<LogLine>> found;
    // at() throws when a line lacks its client field, which fails the test instead of filing the
    // line under an empty name.
    for (const LogLine& line : Events(lines, event))
        found[line.fields.at("client")].push_back(line);
    return found;
}

// Counts the entries a group listing delivers and ignores what is in them. Begin does not reset
// the count, so use a new object for each listing.
class ListingCounter : public GroupEntrySink {
public:
    void Begin() override {}
    void Accept(const GroupEntry& /*entry*/) override { ++count; }
    int count = 0;
};

// The value of one sample in a scrape, -1 when it is missing.
double Sample(const std::string& scrape, const std::string& name) {
    std::istringstream in(scrape);
    std::string line;
    while (std::getline(in, line)) {
        // The space after the name is part of the comparison, so tovdird_connections does not
        // match tovdird_connections_total. A sample with labels is asked for with its braces and
        // label values, just as rendered.
        if (line.compare(0, name.size() + 1, name + " ") == 0) {
            return std::stod(line.substr(name.size() + 1));
        }
    }
    return -1;
}

std::string Scrape(const char* address, uint16_t port) {
    return test::HttpGet(address, port, "/metrics");
}

// The library's two lookups and a refused login, then what the log and the
// metrics say about them.
TEST(TovdirdService, LogsAndCountsSessionsExchangesAndFailedLogins) {
    // A loopback address no other test here uses, with port 0 so that the system picks a free
    // port. The ports picked are read back from the log.
    const char* kAddress = "127.0.6.40";
    TovdirdProcess server("tovdird-service-log");
    ASSERT_TRUE(server.Start({"--demo", "--listen", std::string(kAddress) + ":0",
                              "--metrics-listen", std::string(kAddress) + ":0"}))
        << server.Errors();
    const uint16_t port = server.LoggedPort(std::string("records on ") + kAddress + ":");
    ASSERT_TRUE(server.WaitForLog("metrics on http://"));
    const uint16_t metricsPort = server.LoggedPort(std::string("http://") + kAddress + ":");
    ASSERT_NE(port, 0);
    ASSERT_NE(metricsPort, 0);

    // The counts are judged by their change from this scrape on, not by their absolute values.
    const std::string before = Scrape(kAddress, metricsPort);
    ASSERT_FALSE(before.empty());
    // A second server cannot take the same metrics address, and says so.
    const auto taken = tov::test::RunProcess(
        {TOVDIRD_PROGRAM, "--demo", "--listen", std::string(kAddress) + ":0", "--metrics-listen",
         std::string(kAddress) + ":" + std::to_string(metricsPort)});
    // 1 is the status of a start that failed, against 64 for bad options in the tests below.
    EXPECT_EQ(taken.status, 1);
    EXPECT_NE(taken.err.find("cannot serve metrics on"), std::string::npos) << taken.err;
    EXPECT_NE(before.find("# TYPE tovdird_request_duration_seconds histogram"), std::string::npos);

    char address[25];
    // The lookup makes one exchange that serves one record.
    EXPECT_EQ(RunAddressLookup({kAddress, port, "aa", "zq"}, "gw-01", "alpha", address),
              TOV_RESULT_OK);
    ListingCounter listing;
    // The group has 45 primary records, fetched in pages of 20, 20 and 5, and 3 secondary ones
    // fetched by a fourth exchange: 45 + 3 = 48.
    EXPECT_EQ(RunGroupListing({kAddress, port, "aa", "zq"}, "lab", listing), TOV_RESULT_OK);
    EXPECT_EQ(listing.count, 48);
    std::string guesserClient;
    {
        RawFtpClient guesser;
        ASSERT_TRUE(guesser.Connect(kAddress, port));
        // Kept to find this client's lines in the log, where the client field holds the same
        // address and port.
        guesserClient = guesser.LocalEndpoint();
        ASSERT_EQ(guesser.ReadLine().substr(0, 4), "220 ");
        guesser.Command("USER mallory");
        EXPECT_EQ(guesser.Command("PASS secret-guess"), "530 Login incorrect");
        EXPECT_EQ(guesser.Command("QUIT").substr(0, 4), "221 ");
    }
    // The guesser's session line may come later than the 221 reply its client has already read, so
    // it has to be waited for.
    ASSERT_TRUE(server.WaitForLog("user=mallory login=no"));

    // The counters moved by what the clients did, read once every
    // connection has been let go: a session's end is counted after its
    // client has seen the last reply, so a slow machine may lag behind it.
    std::string after = Scrape(kAddress, metricsPort);
    // The pauses add up to at most 100 x 50 ms = 5 s. Scrapes are not counted as client
    // connections, or the gauge could not reach 0 here.
    for (int wait = 0; wait < 100 && Sample(after, "tovdird_connections") != 0; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        after = Scrape(kAddress, metricsPort);
    }
    // Sample gives -1 for a missing name, so a sample missing from both scrapes would seem to have
    // moved by 0. The changes expected below are all above 0 and would show that.
    const auto moved = [&](const std::string& sample) {
        return Sample(after, sample) - Sample(before, sample);
    };
    // Three clients connected, but only the two that logged in count as sessions here. The log
    // still has a session line for the guesser, so it has three.
    EXPECT_EQ(moved("tovdird_connections_total"), 3);
    EXPECT_EQ(moved("tovdird_sessions_total"), 2);
    EXPECT_EQ(moved("tovdird_failed_logins_total"), 1);
    // One exchange of the lookup and three primary pages of the listing.
    EXPECT_EQ(moved(R"(tovdird_exchanges_total{kind="primary",outcome="ok"})"), 4);
    EXPECT_EQ(moved(R"(tovdird_exchanges_total{kind="secondary",outcome="ok"})"), 1);
    // 1 record from the lookup and 48 from the listing. Each of the 4 + 1 exchanges also adds one
    // duration.
    EXPECT_EQ(moved("tovdird_records_served_total"), 49);
    EXPECT_EQ(moved("tovdird_request_duration_seconds_count"), 5);
    EXPECT_EQ(moved(R"(tovdird_request_duration_seconds_bucket{le="+Inf"})"), 5);
    EXPECT_EQ(Sample(after, "tovdird_connections"), 0);

    // The log is read after the server has stopped, so that its last lines are in it too.
    EXPECT_EQ(server.Stop(), 0);
    const std::string log = server.Log();
    const std::vector<LogLine> lines = ParseLog(log);
    const std::time_t now = std::time(nullptr);
    // Wide enough for a slow run, yet a time written in a zone one hour off UTC would miss by 3600
    // s.
    for (const LogLine& line : lines) EXPECT_LE(std::abs(line.when - now), 120);
    // Values asked for and passwords never reach the log; field names do.
    for (const char* secret : {"alpha", "gw-01", "zq", "secret-guess", "192.0.2.10"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
    }

    const std::vector<LogLine> exchanges = Events(lines, "exchange");
    ASSERT_EQ(exchanges.size(), 5u) << log;
    for (const LogLine& exchange : exchanges) {
        EXPECT_TRUE(std::regex_match(exchange.fields.at("client"),
                                     std::regex(R"(127\.\d+\.\d+\.\d+:\d+)")));
        EXPECT_GE(std::stod(exchange.fields.at("ms")), 0.0);
    }
    // The lookup's client is the one that asked by key32 and id24; the
    // listing's is the other one that made exchanges.
    const auto exchangesOf = ByClient(lines, "exchange");
    // Two clients and not three, as the guesser made no exchange.
    ASSERT_EQ(exchangesOf.size(), 2u) << log;
    std::string lookupClient;
    std::string listingClient;
    // The map is ordered by the client's address and port as text, so which of the two comes first
    // can change from run to run. The fields asked for in the first exchange tell them apart.
    for (const auto& [client, made] : exchangesOf) {
        (made.front().fields.at("fields") == "key32,id24" ? lookupClient : listingClient) = client;
    }
    ASSERT_FALSE(lookupClient.empty()) << log;
    ASSERT_FALSE(listingClient.empty()) << log;
    const std::vector<LogLine>& lookup = exchangesOf.at(lookupClient);
    ASSERT_EQ(lookup.size(), 1u) << log;
    EXPECT_EQ(lookup[0].fields.at("kind"), "primary");
    EXPECT_EQ(lookup[0].fields.at("records"), "1");
    EXPECT_EQ(lookup[0].fields.at("user"), "aa");
    EXPECT_EQ(lookup[0].fields.at("outcome"), "ok");
    // The lines of one client keep their order, so the index is the page: page 2 starts at 40
    // after two pages of 20, and page 3 is the secondary request.
    const std::vector<LogLine>& pages = exchangesOf.at(listingClient);
    ASSERT_EQ(pages.size(), 4u) << log;
    EXPECT_EQ(pages[0].fields.at("fields"), "name");
    EXPECT_EQ(pages[0].fields.at("records"), "20");
    EXPECT_EQ(pages[0].fields.at("total"), "45");
    EXPECT_EQ(pages[2].fields.at("start"), "40");
    EXPECT_EQ(pages[3].fields.at("kind"), "secondary");

    const auto sessionsOf = ByClient(lines, "session");
    // Three lines from three clients mean one line each, so taking element 0 below leaves none
    // out.
    ASSERT_EQ(Events(lines, "session").size(), 3u) << log;
    ASSERT_EQ(sessionsOf.size(), 3u) << log;
    ASSERT_EQ(sessionsOf.count(lookupClient), 1u) << log;
    ASSERT_EQ(sessionsOf.count(listingClient), 1u) << log;
    ASSERT_EQ(sessionsOf.count(guesserClient), 1u) << guesserClient << " in\n" << log;
    EXPECT_EQ(sessionsOf.at(lookupClient)[0].fields.at("exchanges"), "1");
    EXPECT_EQ(sessionsOf.at(listingClient)[0].fields.at("exchanges"), "4");
    EXPECT_EQ(sessionsOf.at(listingClient)[0].fields.at("records"), "48");
    // A session that never logged in still gets its line, and its end tells of the QUIT it sent.
    EXPECT_EQ(sessionsOf.at(guesserClient)[0].fields.at("login"), "no");
    EXPECT_EQ(sessionsOf.at(guesserClient)[0].fields.at("end"), "quit");

    const std::vector<LogLine> failures = Events(lines, "login-failed");
    ASSERT_EQ(failures.size(), 1u) << log;
    EXPECT_EQ(failures[0].fields.at("client"), guesserClient);
    EXPECT_EQ(failures[0].fields.at("user"), "mallory");
    EXPECT_EQ(failures[0].fields.at("failures"), "1");
}

// A request the server refuses is one exchange, with the reason on its line.
TEST(TovdirdService, LogsARefusedRequestAsOneExchange) {
    TovdirdProcess server("tovdird-service-refused");
    ASSERT_TRUE(server.Start({"--demo", "--listen", "127.0.6.41:0"})) << server.Errors();
    const uint16_t port = server.LoggedPort("records on 127.0.6.41:");
    RawFtpClient client;
    ASSERT_EQ(client.LogIn("127.0.6.41", port).substr(0, 4), "230 ");
    // No PASV has come yet, so the missing data connection is what gets reported, 425, although
    // the argument is no valid request either.
    EXPECT_EQ(client.Command("RETR x").substr(0, 4), "425 ");
    EXPECT_EQ(client.Command("PASV").substr(0, 4), "227 ");
    // After PASV the argument itself is judged: its five characters do not make a request, hence
    // 501.
    EXPECT_EQ(client.Command("RETR short").substr(0, 4), "501 ");
    // The session line follows once the client is gone; waiting for it makes sure that both
    // exchange lines are in the log when it is read.
    client.Close();
    ASSERT_TRUE(server.WaitForLog(" session "));
    const std::vector<LogLine> exchanges = Events(ParseLog(server.Log()), "exchange");
    ASSERT_EQ(exchanges.size(), 2u) << server.Log();
    EXPECT_EQ(exchanges[0].fields.at("outcome"), "no_data_connection");
    EXPECT_EQ(exchanges[1].fields.at("outcome"), "bad_request");
    // The kind is part of the encoded request, so it is not known when that cannot be decoded.
    EXPECT_EQ(exchanges[1].fields.at("kind"), "unknown");
    EXPECT_NE(server.Log().find("problem=\"bad request: request of 5 characters"),
              std::string::npos)
        << server.Log();
}

// Rotation: the file is moved away and SIGHUP makes the server write to a
// new one under the old name; a failed reopen keeps the old file. The
// server goes on serving throughout.
TEST(TovdirdService, SighupReopensTheLogAndNeverStopsTheServer) {
    // The log gets a folder of its own, because the test later moves the whole folder away. What
    // an earlier run left is removed first, or mkdir would fail.
    const std::string folder = ::testing::TempDir() + "/tovdird-rotate";
    (void)std::system(("rm -rf '" + folder + "' '" + folder + ".moved'").c_str());
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    TovdirdProcess server("tovdird-rotate/server");
    ASSERT_TRUE(server.Start({"--demo", "--listen", "127.0.6.42:0"})) << server.Errors();
    const uint16_t port = server.LoggedPort("records on 127.0.6.42:");

    const std::string rotated = server.LogPath() + ".1";
    // Renaming does not touch the open file: until it reopens the log, the server goes on writing
    // to this file under its new name.
    ASSERT_EQ(std::rename(server.LogPath().c_str(), rotated.c_str()), 0);
    // SIGHUP ends a process by default, so the server must handle it each time. Signals sent this
    // close together can merge into one, so the number of reopens is not checked.
    for (int i = 0; i < 3; ++i) server.Signal(SIGHUP);
    ASSERT_TRUE(server.WaitForLog("SIGHUP: log reopened"));
    EXPECT_TRUE(test::DemoLookupWorks("127.0.6.42", port));
    ASSERT_TRUE(server.WaitForLog(" session "));
    // The start line stays in the old file, and the lookup made after the reopen is logged in the
    // new one only.
    EXPECT_NE(ReadWholeFile(rotated).find(" serving "), std::string::npos);
    EXPECT_EQ(ReadWholeFile(rotated).find(" exchange "), std::string::npos);
    EXPECT_NE(server.Log().find(" exchange "), std::string::npos);

    // The folder is gone: the reopen fails, the old file goes on.
    ASSERT_EQ(std::rename(folder.c_str(), (folder + ".moved").c_str()), 0);
    server.Signal(SIGHUP);
    // The path the server was given no longer exists, so the log has to be read where the file it
    // holds open now lies.
    const std::string moved = folder + ".moved/server.log";
    EXPECT_TRUE(server.WaitForLog("SIGHUP: cannot reopen log file", moved));
    EXPECT_TRUE(test::DemoLookupWorks("127.0.6.42", port));
    EXPECT_TRUE(server.Running());
    EXPECT_EQ(server.Stop(), 0);
    // The line written at the stop is in the same file, so the failed reopen did not close it.
    EXPECT_NE(ReadWholeFile(moved).find(" stopping"), std::string::npos);
    (void)std::system(("rm -rf '" + folder + ".moved'").c_str());

    // Logging to standard error, SIGHUP has nothing to reopen.
    TovdirdProcess plain("tovdird-sighup-stderr");
    // With false the server is started without a log file.
    ASSERT_TRUE(plain.Start({"--demo", "--listen", "127.0.6.42:0"}, false)) << plain.Errors();
    plain.Signal(SIGHUP);
    EXPECT_TRUE(plain.WaitForLog("SIGHUP: logging to standard error"));
    EXPECT_TRUE(plain.Running());
    EXPECT_EQ(plain.Stop(), 0);
}

// The options file gives what the command line gives, and the command line
// wins over it.
TEST(TovdirdService, OptionsFileActsAsTheCommandLine) {
    const std::string dir = ::testing::TempDir();
    const std::string password = dir + "/tovdird-config-password";
    // The line end is not part of the password: the logins below give file-secret without it.
    WriteWholeFile(password, "file-secret\n");
    const std::string config = dir + "/tovdird-config.toml";
    WriteWholeFile(config,
                   "# the sample, under another login\n"
                   "demo = true\n"
                   "listen = \"127.0.6.43:0\"\n"
                   "user = \"operator\"\n"
                   "password-file = \"" +
                       password +
                       "\"\n"
                       "login-timeout = 2.5\n"
                       "max-clients = 8\n"
                       "pasv-ports = \"0\"\n"
                       "verbose = true\n");
    {
        TovdirdProcess server("tovdird-config");
        ASSERT_TRUE(server.Start({"--config", config})) << server.Errors();
        const uint16_t port = server.LoggedPort("records on 127.0.6.43:");
        char address[25];
        // This login works only if both the user and the password file were taken from the options
        // file.
        EXPECT_EQ(RunAddressLookup({"127.0.6.43", port, "operator", "file-secret"}, "gw-01",
                                   "alpha", address),
                  TOV_RESULT_OK);
        // The helper logs in with the defaults aa and zq, which must no longer work once the file
        // sets another login.
        EXPECT_FALSE(test::DemoLookupWorks("127.0.6.43", port));
        EXPECT_TRUE(server.WaitForLog(" connected"));  // verbose = true
    }
    {
        TovdirdProcess server("tovdird-config-overridden");
        // The command line replaces the user and the address, while the password still comes from
        // the file, so aa logs in with file-secret. Options are overridden one by one, not as a
        // whole.
        ASSERT_TRUE(server.Start({"--config", config, "--user", "aa", "--listen", "127.0.6.44:0"}))
            << server.Errors();
        const uint16_t port = server.LoggedPort("records on 127.0.6.44:");
        char address[25];
        EXPECT_EQ(
            RunAddressLookup({"127.0.6.44", port, "aa", "file-secret"}, "gw-01", "alpha", address),
            TOV_RESULT_OK);
    }

    // An import run, once from the file and once from the command line.
    const std::string csv = dir + "/tovdird-config.csv";
    WriteWholeFile(csv, "kind,name,id24,key32,address\nprimary,n,i,k,1.2.3.4\n");
    // A second file, as a record is held once only.
    const std::string more = dir + "/tovdird-config-more.csv";
    WriteWholeFile(more, "kind,name,id24,key32,address\nprimary,n,j,k,1.2.3.5\n");
    const std::string fromFile = dir + "/tovdird-config-file.sqlite";
    const std::string fromLine = dir + "/tovdird-config-line.sqlite";
    (void)std::remove(fromFile.c_str());
    (void)std::remove(fromLine.c_str());
    const std::string importConfig = dir + "/tovdird-import.toml";
    WriteWholeFile(importConfig, "db = \"" + fromFile + "\"\nimport = [\"" + csv + "\", \"" + more +
                                     "\"]\nimport-only = true\n");
    // With import-only both processes end by themselves, so the databases can be opened here
    // afterwards.
    const auto byFile = tov::test::RunProcess({TOVDIRD_PROGRAM, "--config", importConfig});
    const auto byLine = tov::test::RunProcess(
        {TOVDIRD_PROGRAM, "--db", fromLine, "--import", csv, "--import", more, "--import-only"});
    EXPECT_EQ(byFile.status, 0) << byFile.err;
    EXPECT_EQ(byLine.status, 0) << byLine.err;
    // Both databases must hold two records: an array in the file does the same as --import given
    // twice. A count of 1 would mean that one of the two CSV files was left out.
    for (const std::string& db : {fromFile, fromLine}) {
        std::string error;
        auto store = SqliteStore::Open(db, error);
        ASSERT_NE(store, nullptr) << error;
        EXPECT_EQ(store->RecordCount(), 2) << db;
        (void)std::remove(db.c_str());
    }
}

TEST(TovdirdService, OptionsFileFaultsNameTheirLine) {
    const std::string config = ::testing::TempDir() + "/tovdird-bad.toml";
    const struct {
        const char* text;
        const char* errPart;
    } cases[] = {
        {"demo = true\nno-such-option = 1\n", ".toml:2: unknown key \"no-such-option\""},
        {"config = \"other.toml\"\n", ".toml:1: unknown key \"config\""},
        {"help = true\n", ".toml:1: unknown key \"help\""},
        {"\n\nthreads = \"four\"\n", ".toml:3: threads wants an integer"},
        {"demo = 1\n", ".toml:1: demo wants true or false"},
        {"listen = 2121\n", ".toml:1: listen wants a string"},
        {"import = [1]\n", ".toml:1: import wants a string or an array of strings"},
        {"[server]\nthreads = 2\n", ".toml:1: unknown key \"server\""},
        {"demo = true\nmax-clients = 0\n", ".toml:2: bad value for max-clients"},
        {"login-timeout = -1.0\n", ".toml:1: bad value for login-timeout"},
        {"login-timeout = nan\n", ".toml:1: bad value for login-timeout"},
        {"login-timeout = inf\n", ".toml:1: bad value for login-timeout"},
        {"max-unauthenticated = -1\n", ".toml:1: bad value for max-unauthenticated"},
        {"listen = \"localhost:21\"\n", ".toml:1: bad value for listen"},
        {"pasv-ports = \"9-1\"\n", ".toml:1: bad value for pasv-ports"},
        {"metrics-listen = \"127.0.0.1\"\n", ".toml:1: bad value for metrics-listen"},
        {"import = \"/nonexistent.csv\"\n", ".toml:1: bad value for import"},
        {"demo = true\nlisten = \n", ".toml:2:"},
    };
    for (const auto& c : cases) {
        WriteWholeFile(config, c.text);
        const auto result = tov::test::RunProcess({TOVDIRD_PROGRAM, "--config", config});
        // The text of the file is printed along with the error, to tell which case failed.
        EXPECT_EQ(result.status, 64) << c.text << result.err;
        EXPECT_NE(result.err.find(c.errPart), std::string::npos) << c.text << result.err;
    }
    // Every fault is named, not only the first.
    WriteWholeFile(config, "a = 1\nb = 2\n");
    const auto result = tov::test::RunProcess({TOVDIRD_PROGRAM, "--config", config});
    EXPECT_NE(result.err.find(".toml:1: unknown key \"a\""), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(".toml:2: unknown key \"b\""), std::string::npos) << result.err;
    // A fault that the command line overrides is still a fault of the file.
    WriteWholeFile(config, "threads = \"four\"\n");
    // --threads 2 is a valid value, so the fault can only come from the file.
    const auto overridden =
        tov::test::RunProcess({TOVDIRD_PROGRAM, "--config", config, "--threads", "2"});
    EXPECT_EQ(overridden.status, 64) << overridden.err;
    // So is a value of the right type that the command line overrides.
    WriteWholeFile(config, "listen = \"127.0.0.1:99999\"\n");
    // Port 99999 is above 65535: the value is a string, as wanted, but not an address the option
    // accepts.
    const auto outOfRange = tov::test::RunProcess(
        {TOVDIRD_PROGRAM, "--config", config, "--listen", "127.0.0.1:2121", "--import-only"});
    EXPECT_EQ(outOfRange.status, 64) << outOfRange.err;
    EXPECT_NE(outOfRange.err.find(".toml:1: bad value for listen"), std::string::npos)
        << outOfRange.err;
}

// Numbers that are not finite fail every range, from the command line too.
TEST(TovdirdService, RefusesNumbersThatAreNotFinite) {
    // NaN compares false with every bound, so a check that only refuses values below the minimum
    // or above the maximum would let it through. 1e999 is beyond the range of a double, and an
    // empty text is no number at all.
    for (const char* value : {"nan", "NaN", "inf", "-inf", "1e999", ""}) {
        // --import-only keeps the process from staying up as a server if a value were accepted, so
        // the test would fail and not hang.
        const auto result =
            tov::test::RunProcess({TOVDIRD_PROGRAM, "--login-timeout", value, "--import-only"});
        EXPECT_EQ(result.status, 64) << value << ": " << result.err;
    }
}

// Port 21 bound as root, then served as nobody.
TEST(TovdirdService, RunAsGivesUpRootAfterBinding) {
    // Switching to another user takes root, so without it the test is skipped and not failed.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    TovdirdProcess server("tovdird-run-as");
    // Ports below 1024 are by default open to privileged processes only, so a start on port 21
    // shows that the bind comes before the change of user.
    ASSERT_TRUE(server.Start({"--demo", "--listen", "127.0.6.45:21", "--run-as", "nobody"}))
        << server.Errors();
    // The kernel's own record of the process, so the test does not depend on what the server says
    // about itself.
    const std::string status = ReadWholeFile("/proc/" + std::to_string(server.Pid()) + "/status");
    const std::string uid = std::to_string(nobody->pw_uid);
    const std::string gid = std::to_string(nobody->pw_gid);
    // The four numbers are the real, effective, saved and filesystem user ids. All must have
    // changed: a saved id left at 0 would let the process become root again.
    EXPECT_NE(status.find("\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n"),
              std::string::npos)
        << status;
    EXPECT_NE(status.find("\nGid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid + "\n"),
              std::string::npos)
        << status;
    // An empty effective set means that no privilege of root is in force beside the new user id.
    EXPECT_NE(status.find("\nCapEff:\t0000000000000000\n"), std::string::npos) << status;
    // The socket bound as root goes on taking clients after the change of user.
    EXPECT_TRUE(test::DemoLookupWorks("127.0.6.45", 21));
    EXPECT_EQ(server.Stop(), 0);

    // A database the user cannot open stops the server at once, not each
    // lookup that needs a new connection to it later.
    const std::string db = ::testing::TempDir() + "/tovdird-run-as.sqlite";
    (void)std::remove(db.c_str());
    // This run is without --run-as, so root creates the database and owns it.
    ASSERT_EQ(
        tov::test::RunProcess({TOVDIRD_PROGRAM, "--db", db, "--demo", "--import-only"}).status, 0);
    // Read and write for the owner alone, which shuts out the user the next run changes to.
    ASSERT_EQ(chmod(db.c_str(), 0600), 0);
    const auto unreadable = tov::test::RunProcess(
        {TOVDIRD_PROGRAM, "--db", db, "--listen", "127.0.6.45:21", "--run-as", "nobody"});
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_NE(unreadable.err.find("--run-as nobody: cannot open " + db), std::string::npos)
        << unreadable.err;
    (void)std::remove(db.c_str());

    const auto unknown = tov::test::RunProcess(
        {TOVDIRD_PROGRAM, "--demo", "--listen", "127.0.6.45:0", "--run-as", "no-such-user-here"});
    // An unknown user counts as a failed start and not as a bad option, hence 1 and not 64.
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("no user no-such-user-here"), std::string::npos) << unknown.err;
}

}  // namespace
}  // namespace tov::server
