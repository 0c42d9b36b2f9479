// What only the PostgreSQL directory has: its schema versions, COPY imports,
// several servers on one database, the bound on its connections and its
// outages. Runs when TOVDIRD_TEST_POSTGRES names a database; the outage
// test also needs TOVDIRD_TEST_POSTGRES_STOP and _START, the commands that
// stop and start that database's server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <pqxx/pqxx>
#include <thread>
#include <tuple>

#include "lookup/lookup_runner.h"
#include "server/records/demo_directory.h"
#include "server/store/directory_open.h"
#include "server/store/postgres/postgres_schema.h"
#include "server/store/postgres/postgres_store.h"
#include "server/store/record_columns.h"
#include "tests/server/support/server_test_support.h"
#include "tests/server/support/test_directory_server.h"
#include "tests/support/raw_ftp_client.h"

namespace tov::server {
namespace {

using tov::test::RawFtpClient;

class PostgresStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::TestPostgres().empty()) GTEST_SKIP() << "TOVDIRD_TEST_POSTGRES is not set";
        location = test::TestDatabaseOfThisTest();
    }
    // Runs SQL on the test's schema outside any store.
    pqxx::result Sql(const std::string& sql) {
        pqxx::connection connection(location);
        pqxx::nontransaction tx(connection);
        return tx.exec(sql);
    }
    std::unique_ptr<DirectoryConnection> Open() {
        std::unique_ptr<DirectoryConnection> store = OpenDirectory(location, error);
        EXPECT_NE(store, nullptr) << error;
        return store;
    }
    std::vector<std::string> Addresses(DirectoryConnection& store, const char* name) {
        DirectoryPage page;
        EXPECT_TRUE(
            store.FindPage(QK_PRIMARY, test::NameQuery(name), QF_NAME, 0, 1000, page, error))
            << error;
        std::vector<std::string> out{std::to_string(page.total)};
        for (const DirRecord& r : page.records) out.push_back(TOV_TEXT(r.Address));
        return out;
    }

    std::string location;
    std::string error;
};

TEST_F(PostgresStoreTest, CreatesItsTablesOnFirstUseWithTheirVersion) {
    ASSERT_NE(Open(), nullptr);
    EXPECT_EQ(Sql("SELECT version FROM tovdird_schema")[0][0].as<int>(), kPostgresSchemaVersion);
    EXPECT_EQ(Sql("SELECT count(*) FROM tovdird_schema")[0][0].as<int>(), 1);
    // Opening again leaves them as they are.
    ASSERT_NE(Open(), nullptr);
    EXPECT_EQ(Sql("SELECT count(*) FROM tovdird_schema")[0][0].as<int>(), 1);
}

TEST_F(PostgresStoreTest, RefusesTablesOfANewerVersionSayingSo) {
    ASSERT_NE(Open(), nullptr);
    Sql("UPDATE tovdird_schema SET version = " + std::to_string(kPostgresSchemaVersion + 1));
    EXPECT_EQ(OpenDirectory(location, error), nullptr);
    EXPECT_NE(error.find("newer"), std::string::npos) << error;
    EXPECT_NE(error.find("version " + std::to_string(kPostgresSchemaVersion + 1)),
              std::string::npos)
        << error;
}

TEST_F(PostgresStoreTest, UpgradesTablesOfEveryEarlierVersionKeepingTheRecords) {
    for (int version = 1; version < kPostgresSchemaVersion; ++version) {
        location = test::TestDatabase("upgrade-from-" + std::to_string(version));
        {
            pqxx::connection connection(location);
            int64_t removed = 0;
            ASSERT_TRUE(EnsurePostgresSchema(connection, error, removed, version)) << error;
            pqxx::nontransaction tx(connection);
            tx.exec(
                "INSERT INTO dir_record (kind, name, text16a, data128, text256, key32, id24, "
                "address, extra16, word1, word2, word3, value32, text16b, tail16) VALUES "
                "(1282, 'g', '', '', '', 'k', 'i', 'kept', '', 0, 0, 0, 0, '', '')");
        }
        std::unique_ptr<DirectoryConnection> store = Open();
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(Sql("SELECT version FROM tovdird_schema")[0][0].as<int>(),
                  kPostgresSchemaVersion);
        EXPECT_EQ(Addresses(*store, "g"), (std::vector<std::string>{"1", "kept"}));
        // Records added after the upgrade go after the ones kept.
        ASSERT_TRUE(StoreRecords(*store, {test::Record(QK_PRIMARY, "g", "j", "k", "added")}, error))
            << error;
        EXPECT_EQ(Addresses(*store, "g"), (std::vector<std::string>{"2", "kept", "added"}));
    }
}

// The query fields in the order of dir_match's columns, with their flags.
constexpr int32_t kFieldFlags[] = {QF_NAME, QF_KEY32, QF_ID24, QF_EXTRA16, QF_TEXT16B};
const char* const kFieldColumns[] = {"name", "key32", "id24", "extra16", "text16b"};
const char* const kFieldValues[] = {"", "a", "b"};

const char* FieldValue(int digits, size_t f) {
    for (size_t i = 0; i < f; ++i) digits /= 3;
    return kFieldValues[digits % 3];
}

// The total, then the addresses in their order.
using Answer = std::vector<std::string>;

TEST_F(PostgresStoreTest, AnUpgradeFromVersionThreeWithEditsBehindItGivesTheSameAnswers) {
    {
        pqxx::connection connection(location);
        int64_t removed = 0;
        ASSERT_TRUE(EnsurePostgresSchema(connection, error, removed, 3)) << error;
    }
    // Every combination of "", "a" and "b" in the five query fields, then
    // deletes, moves between listings and changes of kind.
    Sql("INSERT INTO dir_record (kind, name, text16a, data128, text256, key32, id24, address, "
        "extra16, word1, word2, word3, value32, text16b, tail16) SELECT CASE WHEN d % 5 = 0 THEN "
        "513 ELSE 1282 END, convert_to((ARRAY['', 'a', 'b'])[d % 3 + 1], 'UTF8'), '', "
        "decode(repeat('00', 128), 'hex'), '', convert_to((ARRAY['', 'a', 'b'])[d / 3 % 3 + 1], "
        "'UTF8'), convert_to((ARRAY['', 'a', 'b'])[d / 9 % 3 + 1], 'UTF8'), convert_to('r-' || d, "
        "'UTF8'), convert_to((ARRAY['', 'a', 'b'])[d / 27 % 3 + 1], 'UTF8'), 0, 0, 0, 0, "
        "convert_to((ARRAY['', 'a', 'b'])[d / 81 % 3 + 1], 'UTF8'), decode(repeat('00', 16), "
        "'hex') FROM generate_series(0, 242) AS d ORDER BY d");
    for (int digits = 0; digits < 243; digits += 4) {
        const std::string row = "convert_to('r-" + std::to_string(digits) + "', 'UTF8')";
        const char* change[] = {"DELETE FROM dir_record",
                                "UPDATE dir_record SET name = 'b', id24 = 'A'",
                                "UPDATE dir_record SET kind = 1795 - kind"};
        Sql(std::string(change[digits % 3]) + " WHERE address = " + row);
    }
    std::map<std::tuple<uint32_t, unsigned, int>, Answer> before;
    int answered = 0;
    for (uint32_t kind : {QK_PRIMARY, QK_SECONDARY}) {
        for (unsigned c = 0; c < 32; ++c) {
            for (int digits = 0; digits < 243; digits += 11) {
                std::string where = "m.kind = " + std::to_string(kind);
                for (size_t f = 0; f < 5; ++f) {
                    const bool in = (c >> f & 1u) != 0 && FieldValue(digits, f)[0] != '\0';
                    const std::string value =
                        std::string("'") + (in ? FieldValue(digits, f) : "") + "'::bytea";
                    where += std::string(" AND m.") + kFieldColumns[f] + " = " +
                             (f == 2 ? "dir_fold(" + value + ")" : value);
                }
                Answer answer{Sql("SELECT count(*) FROM dir_match AS m WHERE " + where)[0][0]
                                  .as<std::string>()};
                for (const pqxx::row& row :
                     Sql("SELECT convert_from(r.address, 'UTF8') FROM dir_match AS m JOIN "
                         "dir_record AS r ON r.row_id = m.row_id WHERE " +
                         where + " ORDER BY m.pos")) {
                    answer.push_back(row[0].as<std::string>());
                }
                if (answer[0] != "0") ++answered;
                before[{kind, c, digits}] = answer;
            }
        }
    }
    ASSERT_GT(answered, 200) << "the questions have answers to compare";
    std::unique_ptr<DirectoryConnection> store = Open();
    ASSERT_NE(store, nullptr);
    for (const auto& [question, expected] : before) {
        const auto& [kind, c, digits] = question;
        DirRecord query{};
        int32_t flags = 0;
        char* fields[] = {query.Name, query.Key32, query.Id24, query.Extra16, query.Text16B};
        for (size_t f = 0; f < 5; ++f) {
            if ((c >> f & 1u) == 0) continue;
            flags |= kFieldFlags[f];
            std::strcpy(fields[f], FieldValue(digits, f));
        }
        DirectoryPage page;
        ASSERT_TRUE(store->FindPage(kind, query, flags, 0, 1000, page, error)) << error;
        Answer answer{std::to_string(page.total)};
        for (const DirRecord& r : page.records) answer.push_back(TOV_TEXT(r.Address));
        Answer wanted = expected;
        // Without a listing, the order is the one the records were added in.
        if (!IsListed(c)) {
            std::sort(wanted.begin() + 1, wanted.end());
            std::sort(answer.begin() + 1, answer.end());
        }
        EXPECT_EQ(answer, wanted) << "combination " << c << " values " << digits;
    }
}

TEST_F(PostgresStoreTest, ServersStartingAtOnceCreateTheTablesOnce) {
    constexpr int kServers = 8;
    std::vector<std::thread> threads;
    threads.reserve(kServers);
    std::vector<std::string> errors(kServers);
    for (int i = 0; i < kServers; ++i) {
        threads.emplace_back([this, &errors, i] {
            if (OpenDirectory(location, errors[i]) == nullptr && errors[i].empty()) {
                errors[i] = "failed without a message";
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(errors, std::vector<std::string>(kServers));
    EXPECT_EQ(Sql("SELECT count(*) FROM tovdird_schema")[0][0].as<int>(), 1);
}

TEST_F(PostgresStoreTest, ImportsAHundredThousandRecordsInOneCopy) {
    std::unique_ptr<DirectoryConnection> store = Open();
    ASSERT_NE(store, nullptr);
    std::vector<KindedRecord> records = test::Group(QK_PRIMARY, "big", 100'000);
    // Bytes that are no text in any encoding come back as they went in.
    records[7].record.Text16A[0] = static_cast<char>(0xFF);
    records[7].record.Text16A[1] = '\\';
    records[7].record.Text16A[2] = '\t';
    ASSERT_TRUE(StoreRecords(*store, records, error)) << error;
    EXPECT_EQ(store->RecordCount(), 100'000);
    DirectoryPage page;
    ASSERT_TRUE(
        store->FindPage(QK_PRIMARY, test::NameQuery("big"), QF_NAME, 99'990, 20, page, error));
    EXPECT_EQ(page.total, 100'000);
    ASSERT_EQ(page.records.size(), 10u);
    EXPECT_EQ(TOV_TEXT(page.records[9].Address), "a-99999");
    ASSERT_TRUE(store->FindPage(QK_PRIMARY, test::IdKeyQuery("g-7", "k"), QF_ID24 | QF_KEY32, 0, 1,
                                page, error));
    ASSERT_EQ(page.records.size(), 1u);
    EXPECT_EQ(TOV_TEXT(page.records[0].Text16A), "\xFF\\\t");
}

// An import into an empty directory and one into a directory that holds
// records: the imported records go to the end of every listing, in the
// file's order, and every listing keeps dense positions.
TEST_F(PostgresStoreTest, ImportedRecordsGoAfterTheHeldOnesInEveryListing) {
    std::unique_ptr<DirectoryConnection> store = Open();
    ASSERT_NE(store, nullptr);
    const auto import = [&](const std::vector<KindedRecord>& records) {
        ImportSummary summary;
        ASSERT_TRUE(store->BeginImport(ImportOptions{}, error)) << error;
        for (size_t i = 0; i < records.size(); ++i) {
            ASSERT_TRUE(store->ImportRecord(records[i], ImportRow{0, i + 2}, error)) << error;
        }
        ASSERT_TRUE(store->FinishImport(summary, error)) << error;
        EXPECT_EQ(summary.added, records.size());
    };
    import({test::Record(QK_PRIMARY, "g", "i", "k", "first"),
            test::Record(QK_SECONDARY, "g", "i", "k", "other kind"),
            test::Record(QK_PRIMARY, "g", "j", "", "second")});
    ASSERT_TRUE(StoreRecords(*store, {test::Record(QK_PRIMARY, "g", "i", "k", "added")}, error))
        << error;
    import({test::Record(QK_PRIMARY, "g", "I", "k", "third"),
            test::Record(QK_PRIMARY, "h", "i", "", "fourth")});
    EXPECT_EQ(Addresses(*store, "g"),
              (std::vector<std::string>{"4", "first", "second", "added", "third"}));
    DirectoryPage page;
    ASSERT_TRUE(store->FindPage(QK_PRIMARY, test::IdKeyQuery("i", "k"), QF_ID24 | QF_KEY32, 0, 10,
                                page, error))
        << error;
    ASSERT_EQ(page.total, 3);
    EXPECT_EQ(TOV_TEXT(page.records[2].Address), "third");
    EXPECT_EQ(Sql("SELECT count(*) FROM (SELECT 1 FROM dir_match GROUP BY kind, name, key32, "
                  "id24, extra16, text16b HAVING min(pos) <> 0 OR max(pos) + 1 <> count(*)) AS "
                  "gaps")[0][0]
                  .as<int>(),
              0);
    EXPECT_EQ(
        Sql("SELECT count(*) FROM dir_match WHERE name = '' AND key32 = '' AND id24 = ''")[0][0]
            .as<int>(),
        6);
}

TEST_F(PostgresStoreTest, AFailedImportLeavesNothingBehind) {
    std::unique_ptr<DirectoryConnection> store = Open();
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(StoreRecords(*store, test::Group(QK_PRIMARY, "g", 3), error)) << error;
    std::vector<KindedRecord> records = test::Group(QK_PRIMARY, "g", 50);
    records[40].kind = 0x1234;
    EXPECT_FALSE(StoreRecords(*store, records, error));
    EXPECT_NE(error.find("kind"), std::string::npos) << error;
    EXPECT_EQ(store->RecordCount(), 3);
    // The database refuses what COPY sends when the store lets it through.
    Sql("ALTER TABLE dir_record ADD CONSTRAINT short_address CHECK (length(address) < 4)");
    EXPECT_FALSE(StoreRecords(*store, test::Group(QK_PRIMARY, "g", 20), error));
    EXPECT_TRUE(store->Usable()) << "a refused import keeps the connection";
    EXPECT_EQ(store->RecordCount(), 3);
}

TEST_F(PostgresStoreTest, EveryServerOnTheDatabaseServesARecordAddedThroughAnother) {
    test::TestDirectoryServer first;
    test::TestDirectoryServer second;
    ServerConfig config;
    ASSERT_TRUE(first.Start("127.0.40.1", 0, DemoRecords(), config)) << first.Error();
    // The second server's fixture makes a database of its own: point it at
    // the first one's instead, as a second instance of a deployment is.
    ASSERT_TRUE(second.StartOn(first.Database(), "127.0.40.2", 0, config)) << second.Error();
    std::unique_ptr<DirectoryConnection> writer = OpenDirectory(first.Database(), error);
    ASSERT_NE(writer, nullptr) << error;
    ASSERT_TRUE(writer->Insert(
        QK_PRIMARY, test::Record(QK_PRIMARY, "n", "new-id", "new-key", "198.51.100.7").record,
        error))
        << error;
    for (const auto& [address, port] :
         {std::pair{"127.0.40.1", first.Port()}, std::pair{"127.0.40.2", second.Port()}}) {
        char found[25] = {};
        EXPECT_EQ(RunAddressLookup({address, port, "aa", "zq"}, "new-id", "new-key", found),
                  TOV_RESULT_OK)
            << address;
        EXPECT_STREQ(found, "198.51.100.7") << address;
        EXPECT_TRUE(test::DemoLookupWorks(address, port)) << address;
    }
}

TEST_F(PostgresStoreTest, ConnectionsStayWithinTheServingThreads) {
    constexpr int kThreads = 2;
    const std::string tag = "bound-" + std::to_string(getpid());
    test::TestDirectoryServer server;
    ServerConfig config;
    config.threads = kThreads;
    ASSERT_TRUE(server.Start("127.0.40.3", 0, DemoRecords(), config)) << server.Error();
    test::TestDirectoryServer counted;
    const std::string named = server.Database() + "&application_name=" + tag;
    ASSERT_TRUE(counted.StartOn(named, "127.0.40.4", 0, config)) << counted.Error();
    constexpr int kClients = 16;
    std::vector<std::thread> clients;
    clients.reserve(kClients);
    std::atomic<int> failures{0};
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&counted, &failures] {
            for (int i = 0; i < 10; ++i) {
                if (!test::DemoLookupWorks("127.0.40.4", counted.Port())) ++failures;
            }
        });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(failures, 0);
    const int open =
        Sql("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + tag + "'")[0][0]
            .as<int>();
    EXPECT_GE(open, 1);
    EXPECT_LE(open, kThreads);
}

// Runs a command of the test's environment; false when it is not set or fails.
bool RunCommandOf(const char* variable) {
    const char* command = std::getenv(variable);
    return command != nullptr && std::system(command) == 0;
}

TEST_F(PostgresStoreTest, AnOutageFailsRequestsWith451LogsOnceAndPassesWithoutARestart) {
    if (std::getenv("TOVDIRD_TEST_POSTGRES_STOP") == nullptr ||
        std::getenv("TOVDIRD_TEST_POSTGRES_START") == nullptr) {
        GTEST_SKIP() << "TOVDIRD_TEST_POSTGRES_STOP and _START are not set";
    }
    test::TestDirectoryServer server;
    ASSERT_TRUE(server.Start("127.0.40.5", 0, DemoRecords())) << server.Error();
    ASSERT_TRUE(test::DemoLookupWorks("127.0.40.5", server.Port()));

    ASSERT_TRUE(RunCommandOf("TOVDIRD_TEST_POSTGRES_STOP"));
    const auto restart = [] { (void)RunCommandOf("TOVDIRD_TEST_POSTGRES_START"); };
    for (int i = 0; i < 3; ++i) {
        RawFtpClient client;
        ASSERT_EQ(client.LogIn("127.0.40.5", server.Port()), "230 Logged in") << (restart(), "");
        const std::string pasv = client.Command("PASV");
        RawFtpClient data;
        ASSERT_TRUE(data.Connect("127.0.40.5", tov::test::PassivePort(pasv))) << (restart(), pasv);
        const std::string reply = client.Command(
            "RETR " + test::RetrArgument(QK_PRIMARY, test::IdKeyQuery("gw-01", "alpha"), 0, 1));
        EXPECT_EQ(reply, "451 Directory unavailable") << "request " << i;
    }
    int outageLines = 0;
    for (const std::string& line : server.Logs()) {
        if (line.find("event=directory-down") != std::string::npos) ++outageLines;
    }
    EXPECT_EQ(outageLines, 1);

    ASSERT_TRUE(RunCommandOf("TOVDIRD_TEST_POSTGRES_START"));
    EXPECT_TRUE(test::DemoLookupWorks("127.0.40.5", server.Port()));
    EXPECT_TRUE(server.Logged("event=directory-up"));
    EXPECT_TRUE(test::DemoLookupWorks("127.0.40.5", server.Port()));
}

// A database that hangs (SIGSTOP: its sockets stay open, nothing answers)
// holds the store threads only: every lookup gets 451 within the query
// deadline, a session meanwhile answers NOOP at once, and once the database
// goes on everything is served again without a restart.
TEST_F(PostgresStoreTest, AHungDatabaseGets451WithinTheQueryDeadlineWhileSessionsGoOn) {
    if (std::getenv("TOVDIRD_TEST_POSTGRES_PAUSE") == nullptr ||
        std::getenv("TOVDIRD_TEST_POSTGRES_RESUME") == nullptr) {
        GTEST_SKIP() << "TOVDIRD_TEST_POSTGRES_PAUSE and _RESUME are not set";
    }
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    constexpr auto kDeadline = std::chrono::milliseconds(1000);
    // Beyond the deadline: a loaded machine's scheduling, never a hang.
    constexpr auto kSlack = std::chrono::milliseconds(1500);
    ServerConfig config;
    config.queryTimeout = kDeadline;
    config.threads = 2;
    test::TestDirectoryServer server;
    ASSERT_TRUE(server.Start("127.0.40.6", 0, DemoRecords(), config)) << server.Error();
    ASSERT_TRUE(test::DemoLookupWorks("127.0.40.6", server.Port()));
    RawFtpClient bystander;
    ASSERT_EQ(bystander.LogIn("127.0.40.6", server.Port()), "230 Logged in");

    ASSERT_TRUE(RunCommandOf("TOVDIRD_TEST_POSTGRES_PAUSE"));
    const auto resume = [] { (void)RunCommandOf("TOVDIRD_TEST_POSTGRES_RESUME"); };
    // More lookups than store threads, two of them at once each time.
    for (int round = 0; round < 3; ++round) {
        RawFtpClient clients[2];
        RawFtpClient data[2];
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(clients[i].LogIn("127.0.40.6", server.Port()), "230 Logged in")
                << (resume(), "");
            const std::string pasv = clients[i].Command("PASV");
            ASSERT_TRUE(data[i].Connect("127.0.40.6", test::PassivePort(pasv))) << (resume(), pasv);
        }
        const Clock::time_point sent = Clock::now();
        for (RawFtpClient& client : clients) {
            ASSERT_TRUE(client.Send(
                "RETR " + test::RetrArgument(QK_PRIMARY, test::IdKeyQuery("gw-01", "alpha"), 0, 1) +
                "\r\n"))
                << (resume(), "");
        }
        const Clock::time_point noop = Clock::now();
        EXPECT_EQ(bystander.Command("NOOP"), "200 OK");
        EXPECT_LT(Clock::now() - noop, kSlack)
            << "NOOP answered after " << ms(Clock::now() - noop) << " ms during a hang";
        for (RawFtpClient& client : clients) {
            EXPECT_EQ(client.ReadLine(), "451 Directory unavailable") << "round " << round;
            EXPECT_LT(Clock::now() - sent, kDeadline + kSlack)
                << "451 after " << ms(Clock::now() - sent) << " ms, deadline " << kDeadline.count()
                << " ms";
        }
    }
    ASSERT_TRUE(RunCommandOf("TOVDIRD_TEST_POSTGRES_RESUME"));
    EXPECT_TRUE(test::DemoLookupWorks("127.0.40.6", server.Port()));
    EXPECT_TRUE(test::DemoLookupWorks("127.0.40.6", server.Port()));
    EXPECT_EQ(bystander.Command("NOOP"), "200 OK");
    EXPECT_TRUE(server.Logged("event=directory-up"));
}

}  // namespace
}  // namespace tov::server
