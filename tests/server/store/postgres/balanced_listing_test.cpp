// Two tovdird instances on one PostgreSQL database behind a TCP balancer
// with source-address affinity (HAProxy's balance source): group listings
// from many source addresses, each client's control and data connections
// reaching the same instance. Runs when TOVDIRD_TEST_BALANCER names the
// balancer's address (port 21, passive ports forwarded as they are) and
// TOVDIRD_TEST_BALANCED_DB the database the instances serve.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "lookup/lookup_runner.h"
#include "server/store/directory_open.h"
#include "tests/server/support/server_test_support.h"
#include "tests/support/raw_ftp_client.h"

namespace tov::server {
namespace {

using tov::test::RawFtpClient;

// What one client saw of a group listing.
struct Listing {
    std::string problem;             // empty when every exchange went right
    std::set<std::string> replying;  // the instances that answered PASV
    std::vector<std::string> addresses;
};

// The address a 227 reply names: the instance's own, behind the balancer.
std::string PassiveHost(const std::string& reply) {
    unsigned h[4];
    unsigned p[2];
    const size_t open = reply.find('(');
    if (open == std::string::npos || std::sscanf(reply.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h[0],
                                                 &h[1], &h[2], &h[3], &p[0], &p[1]) != 6) {
        return "";
    }
    return std::to_string(h[0]) + "." + std::to_string(h[1]) + "." + std::to_string(h[2]) + "." +
           std::to_string(h[3]);
}

// Pages through both kinds of the group `name` as the library does, with
// both connections from `from` to `balancer`.
Listing ListGroup(const std::string& from, const std::string& balancer, const char* name) {
    Listing listing;
    RawFtpClient control;
    const std::string login = control.LogIn(balancer, 21, from);
    if (login != "230 Logged in") return {"login: " + login, {}, {}};
    for (uint32_t kind : {QK_PRIMARY, QK_SECONDARY}) {
        int32_t total = 1;
        for (int32_t start = 0, pages = 0; start < total && pages < 20; ++pages) {
            const std::string pasv = control.Command("PASV");
            listing.replying.insert(PassiveHost(pasv));
            RawFtpClient data;
            if (!data.Connect(balancer, tov::test::PassivePort(pasv), 5, from)) {
                return {"no data connection after " + pasv, {}, {}};
            }
            const std::string retr = control.Command(
                "RETR " + test::RetrArgument(kind, test::NameQuery(name), start, 20));
            if (retr.rfind("150 ", 0) != 0) return {"RETR: " + retr, {}, {}};
            // The header says how many records follow, as the library reads them.
            std::vector<uint8_t> bytes = data.ReadExact(kQueryHeaderSize);
            QueryHeader header{};
            std::vector<uint8_t> scrambled = bytes;  // decoding unscrambles in place
            if (bytes.size() == kQueryHeaderSize) (void)DecodeQueryHeader(scrambled.data(), header);
            const std::vector<uint8_t> records = data.ReadExact(header.Count * kWireRecordSize);
            bytes.insert(bytes.end(), records.begin(), records.end());
            data.Close();
            const test::DecodedResponse response = test::DecodeResponse(bytes);
            const std::string closing = control.ReadLine();
            if (closing.rfind("226 ", 0) != 0) return {"after the data: " + closing, {}, {}};
            total = response.header.Total;
            if (response.records.empty()) break;
            for (const DirRecord& r : response.records) {
                listing.addresses.push_back(TOV_TEXT(r.Address));
            }
            start += static_cast<int32_t>(response.records.size());
        }
    }
    return listing;
}

TEST(BalancedListing, EverySourceAddressGetsItsWholeGroupFromOneInstance) {
    const char* balancer = std::getenv("TOVDIRD_TEST_BALANCER");
    const char* database = std::getenv("TOVDIRD_TEST_BALANCED_DB");
    if (balancer == nullptr || database == nullptr) {
        GTEST_SKIP() << "TOVDIRD_TEST_BALANCER and TOVDIRD_TEST_BALANCED_DB are not set";
    }
    // Records added now, through neither instance, are served by both.
    const std::string name = "balanced-" + std::to_string(getpid());
    std::vector<KindedRecord> group = test::Group(QK_PRIMARY, name.c_str(), 45);
    for (const KindedRecord& r : test::Group(QK_SECONDARY, name.c_str(), 3)) group.push_back(r);
    std::string error;
    std::unique_ptr<DirectoryConnection> store = OpenDirectory(database, error);
    ASSERT_NE(store, nullptr) << error;
    ASSERT_TRUE(StoreRecords(*store, group, error)) << error;
    std::vector<std::string> expected;
    expected.reserve(group.size());
    for (const KindedRecord& r : group) expected.push_back(TOV_TEXT(r.record.Address));

    std::set<std::string> instances;
    for (int source = 1; source <= 16; ++source) {
        const std::string from = "127.0.60." + std::to_string(source);
        const Listing listing = ListGroup(from, balancer, name.c_str());
        ASSERT_EQ(listing.problem, "") << from;
        EXPECT_EQ(listing.addresses, expected) << from;
        EXPECT_EQ(listing.replying.size(), 1u) << from << ": one instance for every exchange";
        instances.insert(listing.replying.begin(), listing.replying.end());
    }
    EXPECT_EQ(instances.size(), 2u) << "sixteen sources reach both instances";

    // And the library itself, through the balancer on port 21.
    struct Entries : GroupEntrySink {
        void Begin() override {}
        void Accept(const GroupEntry& entry) override {
            addresses.push_back(TOV_TEXT(entry.Address));
        }
        std::vector<std::string> addresses;
    } entries;
    EXPECT_EQ(RunGroupListing({balancer, 21, "aa", "zq"}, name.c_str(), entries), TOV_RESULT_OK);
    EXPECT_EQ(entries.addresses, expected);
}

}  // namespace
}  // namespace tov::server
