// MaxGroupEntries through TOVGetGroupList: with the bound set, no server can
// make the call write more entries than that, and a bound that is not a
// positive number stops the call before it connects.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DllTovFtpCtrl.h"
#include "lookup/login_settings.h"
#include "query/peer_formats.h"
#include "query/query_formats.h"
#include "settings_fixture.h"
#include "tests/support/fake_ftp_server.h"

namespace tov::test {
namespace {

using tov::test::FakeFtpServer;
using tov::test::Script;

constexpr uint8_t kResponseKey = 0x3C;
constexpr char kUntouched = '\x5a';
constexpr int kUntouchedCount = -7;
constexpr int kRoom = 64;

// One page as the server sends it: its Total and the records it delivers.
struct Page {
    int32_t total;
    int sent;
};

std::string PageBytes(const Page& page, int first) {
    std::string bytes(kQueryHeaderSize + kWireRecordSize * static_cast<size_t>(page.sent), '\0');
    auto* wire = reinterpret_cast<uint8_t*>(bytes.data());
    EncodeResponseHeader(wire, QK_PRIMARY << 16, page.total, first,
                         static_cast<uint32_t>(page.sent), kResponseKey);
    for (int i = 0; i < page.sent; ++i) {
        DirRecord record;
        std::memset(&record, 0, sizeof record);
        (void)std::snprintf(record.Id24, sizeof record.Id24, "id-%d", first + i);
        EncodeDirRecord(wire + kQueryHeaderSize + kWireRecordSize * static_cast<size_t>(i), record,
                        kResponseKey);
    }
    return bytes;
}

// The listing dialogue for the pages given, then whatever the client does.
Script Listing(const std::vector<Page>& pages) {
    Script script;
    script.Login();
    int first = 0;
    for (const Page& page : pages) {
        script.Pasv().AcceptData().Expect("RETR ").Send("150 here\r\n");
        script.SendData(PageBytes(page, first)).CloseData().Send("226 done\r\n");
        first += page.sent;
    }
    script.ExpectClose();
    return script;
}

class GroupLimit : public SettingsFixture {
protected:
    struct Outcome {
        int result;
        int count;
        int untouchedEntries;  // from the end of the array
        int connections;
        std::string serverFailure;
    };

    Outcome List(const std::string& address, const Script& script) {
        FakeFtpServer::Options options;
        options.acceptWaitMillis = 300;
        FakeFtpServer server(address, 21, options);
        if (!server.Listening()) {
            m_skip =
                "binding port 21 on " + address + " is not permitted here: " + std::strerror(errno);
            return {};
        }
        server.Play(script);
        static GroupEntry entries[kRoom];
        std::memset(entries, kUntouched, sizeof entries);
        int count = kUntouchedCount;
        const int result = TOVGetGroupList(address.c_str(), "n", &count, entries);
        server.Wait();
        int untouched = 0;
        while (untouched < kRoom && IsUntouched(entries[kRoom - 1 - untouched])) ++untouched;
        return {result, count, untouched, server.ConnectionsAccepted(), server.Failure()};
    }

    static bool IsUntouched(const GroupEntry& entry) {
        const auto* bytes = reinterpret_cast<const char*>(&entry);
        for (size_t i = 0; i < sizeof entry; ++i) {
            if (bytes[i] != kUntouched) return false;
        }
        return true;
    }

    std::string m_skip;
};

struct BoundCase {
    const char* what;
    const char* bound;
    std::vector<Page> primary;
    std::vector<Page> secondary;  // empty: the call ends in the first pass
    int result;
    int count;
};

// Every Total is checked against the bound as it arrives, before the page's
// entries are written: those of earlier pages stay, complete.
const BoundCase kBoundCases[] = {
    {"both passes exactly at the bound", "5", {{3, 3}}, {{2, 2}}, TOV_RESULT_OK, 5},
    {"a generous bound changes nothing", "1000", {{23, 20}, {23, 3}}, {{1, 1}}, TOV_RESULT_OK, 24},
    {"the first pass announces more", "4", {{5, 5}}, {}, TOV_RESULT_FAILED, 0},
    {"both passes together announce more", "4", {{3, 3}}, {{2, 2}}, TOV_RESULT_FAILED, 3},
    {"a later page raises the Total past the bound",
     "30",
     {{25, 20}, {45, 20}},
     {},
     TOV_RESULT_FAILED,
     20},
};

TEST_F(GroupLimit, NoMoreEntriesThanTheBoundAreWritten) {
    int host = 1;
    for (const BoundCase& c : kBoundCases) {
        SCOPED_TRACE(c.what);
        setenv(kMaxGroupEntriesEnvironmentVariable, c.bound, 1);
        std::vector<Page> pages = c.primary;
        pages.insert(pages.end(), c.secondary.begin(), c.secondary.end());
        const Outcome outcome = List("127.0.12." + std::to_string(host++), Listing(pages));
        if (!m_skip.empty()) GTEST_SKIP() << m_skip;
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.count, c.count);
        EXPECT_EQ(outcome.untouchedEntries, kRoom - c.count);
        EXPECT_EQ(outcome.connections, 1);
        EXPECT_EQ(outcome.serverFailure, "");
    }
}

// The settings file sets the bound too; the environment overrides it.
TEST_F(GroupLimit, TheSettingsFileSetsTheBound) {
    WriteSettingsFile("[Settings]\nMaxGroupEntries=2\n");
    Outcome outcome = List("127.0.12.20", Listing({{3, 3}}));
    if (!m_skip.empty()) GTEST_SKIP() << m_skip;
    EXPECT_EQ(outcome.result, TOV_RESULT_FAILED);
    EXPECT_EQ(outcome.count, 0);

    setenv(kMaxGroupEntriesEnvironmentVariable, "3", 1);
    outcome = List("127.0.12.20", Listing({{3, 3}, {0, 0}}));
    EXPECT_EQ(outcome.result, TOV_RESULT_OK);
    EXPECT_EQ(outcome.count, 3);
}

// A bound that is not a positive number: result 1, nothing connects and
// nothing is written.
TEST_F(GroupLimit, ABoundThatIsNotAPositiveNumberRefusesTheCall) {
    for (const char* bound : {"0", "-1", "", "20 entries"}) {
        SCOPED_TRACE(bound);
        setenv(kMaxGroupEntriesEnvironmentVariable, bound, 1);
        const Outcome outcome = List("127.0.12.21", Script().Login().ExpectClose());
        if (!m_skip.empty()) GTEST_SKIP() << m_skip;
        EXPECT_EQ(outcome.result, TOV_RESULT_NO_SESSION);
        EXPECT_EQ(outcome.count, kUntouchedCount);
        EXPECT_EQ(outcome.untouchedEntries, kRoom);
        EXPECT_EQ(outcome.connections, 0);
    }
}

}  // namespace
}  // namespace tov::test
