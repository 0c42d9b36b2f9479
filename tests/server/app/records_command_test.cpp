// `tovdird records ...` run as a user runs it, against database files, and
// record changes while a server lists the same records.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <sqlite3.h>
#include "lookup/lookup_runner.h"

#include "server/store/sqlite/sqlite_schema.h"
#include "server/store/sqlite/sqlite_store.h"
#include "tests/server/support/server_test_support.h"
#include "tests/server/support/test_directory_server.h"
#include "tests/server/support/test_files.h"
#include "tests/support/process_runner.h"

namespace tov::server {
namespace {

using test::NameQuery;

// Gives each test its own database and CSV paths and two ways to look at the result: Run starts
// the real program, while Listing opens the database in the test process. A test can therefore
// check what a command stored without relying on the program's own output.
class RecordsCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = Fresh("db.sqlite");
        csv = Fresh("in.csv");
    }
    std::string Fresh(const std::string& name) { return files.Fresh(name); }
    // Takes args by value because it puts the program path and `records` in front; the caller's
    // step table keeps its own vectors unchanged.
    tov::test::ProcessResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), {TOVDIRD_PROGRAM, "records"});
        return tov::test::RunProcess(args);
    }
    // The addresses a listing by name delivers, after its total.
    std::vector<std::string> Listing(const std::string& path, const char* name) {
        // The total becomes the first string and the addresses follow in listing order, so one
        // comparison checks count, content and order. Two records p1b and p4 give {"2", "p1b",
        // "p4"}, and a name without records gives {"0"}.
        std::string error;
        auto store = SqliteStore::Open(path, error);
        EXPECT_NE(store, nullptr) << error;
        // A gtest ASSERT cannot be used in a function that returns a value, so a failed open is
        // recorded by the EXPECT above and the empty vector is returned before store is
        // dereferenced.
        if (store == nullptr) return {};
        DirectoryPage page;
        EXPECT_TRUE(store->FindPage(QK_PRIMARY, NameQuery(name), QF_NAME, 0, 100, page, error));
        std::vector<std::string> out{std::to_string(page.total)};
        for (const DirRecord& r : page.records) out.push_back(TOV_TEXT(r.Address));
        return out;
    }

    std::string db;
    std::string csv;
    test::TestFiles files{"tovdird-records-"};
};

using Strings = std::vector<std::string>;

TEST_F(RecordsCommandTest, ChangesOneRecordAtATimeAndListingsStayDense) {
    std::ofstream(csv) << "kind,name,id24,key32,address\n"
                          "primary,office,gw-01,alpha,p1\n"
                          "primary,office,gw-02,alpha,p2\n"
                          "primary,office,gw-03,alpha,p3\n"
                          "secondary,office,gw-01,alpha,s1\n";
    // One command line, the exit status it must give and a text its standard error must contain.
    // The text is a part, not the whole message.
    struct Step {
        std::vector<std::string> args;
        int status;
        const char* errPart;
    };
    // The steps share one database, so each relies on those before it. Four rows are imported and
    // p4 makes five, all named office, so deleting by name=office without --all is refused with 5
    // matches. gw-01 exists under both kinds, so the update also gives kind=primary to pick one.
    // GW-04 and GW-01 find gw-04 and gw-01: ids match whatever their case. Malformed requests exit
    // with 64; well-formed ones that cannot be carried out exit with 1.
    const Step steps[] = {
        {{"import", "--db", db, csv}, 1, "--create makes a new one"},
        {{"import", "--db", db, "--create", csv}, 0, "imported 4 records"},
        {{"add", "--db", db, "kind=primary", "name=office", "id24=gw-04", "address=p4"},
         0,
         "added 1 record"},
        {{"add", "--db", db, "kind=primary", "name=office", "id24=GW-04", "address=p4"},
         1,
         "holds that record already"},
        {{"delete", "--db", db, "name=office"}, 1, "5 records match"},
        {{"delete", "--db", db, "id24=gw-09"}, 1, "no record matches"},
        {{"update", "--db", db, "kind=primary", "id24=GW-01", "--set", "address=p1b"},
         0,
         "updated 1 record"},
        {{"delete", "--db", db, "kind=primary", "id24=gw-02"}, 0, "deleted 1 record"},
        {{"update", "--db", db, "address=p3", "--set", "name=lab", "--set", "text16a=moved"},
         0,
         "updated 1 record"},
        {{"delete", "--db", db, "kind=secondary", "--all"}, 0, "deleted 1 record"},
        {{"add", "--db", db, "name=office"}, 64, "kind"},
        {{"add", "--db", db, "kind=primary", "colour=red"}, 64, "colour=red"},
        {{"add", "--db", db, "kind=primary", "id24=" + std::string(24, 'i')}, 64, "23"},
        {{"update", "--db", db, "id24=gw-01"}, 64, "--set"},
        {{"list", "--db", Fresh("missing.sqlite")}, 1, "no database"},
        {{"import", csv}, 64, "--db"},
    };
    // EXPECT rather than ASSERT lets later steps run after a mismatch, but their failures may then
    // only follow from the first one, since the database is not reset between steps.
    for (const Step& step : steps) {
        const tov::test::ProcessResult result = Run(step.args);
        EXPECT_EQ(result.status, step.status) << step.args[0] << " " << step.args.back() << "\n"
                                              << result.err;
        EXPECT_NE(result.err.find(step.errPart), std::string::npos) << result.err;
    }
    // p2 left, so p4, the last, took its place; p3 moved to lab.
    EXPECT_EQ(Listing(db, "office"), (Strings{"2", "p1b", "p4"}));
    // The update found this record by its old address, p3, and changed only the name and text16a,
    // so the address is still the one it was imported with.
    EXPECT_EQ(Listing(db, "lab"), (Strings{"1", "p3"}));

    const tov::test::ProcessResult list = Run({"list", "--db", db, "name=lab"});
    EXPECT_EQ(list.status, 0) << list.err;
    // Compared in full, so adding, renaming or reordering a column breaks this test. The columns
    // come in the program's fixed order, not that of the imported file, where id24 stood before
    // key32. Fields never set print as empty text or, for the numbers, as 0.
    EXPECT_EQ(list.out,
              "kind,name,text16a,data128,text256,key32,id24,address,extra16,word1,word2,word3,"
              "value32,text16b,tail16\n"
              "primary,lab,moved,,,alpha,gw-03,p3,,0,0,0,0,,\n");
}

TEST_F(RecordsCommandTest, AnExportImportsToTheSameDirectory) {
    std::string error;
    {
        // The block ends the life of this store before the program is started on the same database
        // file.
        auto store = SqliteStore::Open(db, error);
        ASSERT_NE(store, nullptr) << error;
        std::vector<KindedRecord> records = test::Group(QK_PRIMARY, "g", 30);
        std::vector<KindedRecord> more = test::Group(QK_SECONDARY, "h", 5);
        records.insert(records.end(), more.begin(), more.end());
        // Comma, quotes and a line break all have meaning in CSV, so this value survives only if
        // the export quotes it and the import reads a quoted field across lines.
        std::strcpy(records[3].record.Text256, "with, comma and \"quotes\"\nand a line");
        // Spaces at both ends are part of the name and would be lost if the import trimmed its
        // fields.
        std::strcpy(records[4].record.Name, "  spaced  ");
        // Setting the last of the 128 bytes shows that the field is carried at its full length,
        // not just up to the first zero byte.
        records[5].record.Data128[127] = 1;
        records[6].record.Value32 = -7;
        ASSERT_TRUE(StoreRecords(*store, records, error)) << error;
        // Changes leave the listings in an order no import of these records
        // in row order would give.
        std::vector<StoredRecord> held;
        // The visitor copies each record and returns true to go on to the next. The changes are
        // made after the visit, from these copies, so nothing is modified while the records are
        // being read.
        ASSERT_TRUE(store->VisitRecords(
            [&](const StoredRecord& r) {
                held.push_back(r);
                return true;
            },
            error));
        ASSERT_TRUE(store->Delete(held[1].id, error)) << error;
        ASSERT_TRUE(store->Delete(held[10].id, error)) << error;
        // The update changes both the first letter of the name and the kind, so the record leaves
        // its old listing and joins another.
        held[2].record.Name[0] = 'x';
        ASSERT_TRUE(store->Update(held[2].id, QK_SECONDARY, held[2].record, error)) << error;
    }
    const std::string exported = Fresh("export.csv");
    const tov::test::ProcessResult out = Run({"export", "--db", db, "--output", exported});
    ASSERT_EQ(out.status, 0) << out.err;
    const std::string copy = Fresh("copy.sqlite");
    const tov::test::ProcessResult in = Run({"import", "--db", copy, "--create", exported});
    ASSERT_EQ(in.status, 0) << in.err;

    // Reads a database as a sequence of kind and raw record bytes. Comparing two such sequences
    // checks every byte of every field as well as the order of the records; the row ids are left
    // out.
    const auto all = [&](const std::string& path) {
        auto store = SqliteStore::Open(path, error);
        std::vector<std::pair<uint32_t, std::string>> records;
        EXPECT_TRUE(store->VisitRecords(
            [&](const StoredRecord& r) {
                records.emplace_back(
                    r.kind, std::string(reinterpret_cast<const char*>(&r.record), sizeof r.record));
                return true;
            },
            error));
        return records;
    };
    const auto original = all(db);
    // 30 primary and 5 secondary records less the 2 deleted ones make 33. The update moves a
    // record without changing the count.
    EXPECT_EQ(original.size(), 33u);
    EXPECT_EQ(all(copy), original);
}

TEST_F(RecordsCommandTest, ACheckedImportWritesNothingAndNamesEveryFault) {
    std::ofstream(csv) << "kind,name,id24\nprimary,a," << std::string(24, 'i') << "\nnone,b,c\n"
                       << "primary,ok,x\n";
    // A check needs no --db, and it goes on after the first fault: both are reported, followed by
    // their count.
    const tov::test::ProcessResult check = Run({"import", "--check", csv});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.err.find("line 2: id24 has 24 characters"), std::string::npos) << check.err;
    EXPECT_NE(check.err.find("line 3: kind"), std::string::npos) << check.err;
    EXPECT_NE(check.err.find("2 problems"), std::string::npos) << check.err;

    const tov::test::ProcessResult import = Run({"import", "--db", db, "--create", csv});
    EXPECT_EQ(import.status, 1);
    EXPECT_NE(import.err.find("nothing was imported"), std::string::npos) << import.err;
    // The valid row is absent too: one faulty line stops the whole import, not just its own
    // record.
    EXPECT_EQ(Listing(db, "ok"), (Strings{"0"}));

    // Opening the stream again truncates the file, so only this one valid record is left in it.
    std::ofstream(csv) << "kind,name\nprimary,ok\n";
    const tov::test::ProcessResult good = Run({"import", "--check", "--db", db, csv});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_NE(good.err.find("checked 1 record"), std::string::npos) << good.err;
    // Even a faultless file and a named database store nothing under --check, so the total is
    // still 0.
    EXPECT_EQ(Listing(db, "ok"), (Strings{"0"}));
}

// Without --db the database is the one the server's options file names.
TEST_F(RecordsCommandTest, TakesTheDatabaseFromTheOptionsFile) {
    const std::string config = Fresh("options.toml");
    std::ofstream(config) << "listen = \"127.0.0.1:21\"\ndb = \"" << db << "\"\n";
    const std::string noDb = Fresh("no-db.toml");
    std::ofstream(noDb) << "listen = \"127.0.0.1:21\"\n";
    const std::string badDb = Fresh("bad-db.toml");
    std::ofstream(badDb) << "\ndb = 7\n";
    // Order matters: the first step needs the database to be absent, and the second creates it.
    // The last two fail on the options file itself, hence 64 rather than 1.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* errPart;
    } steps[] = {
        {{"add", "--config", config, "kind=primary", "name=n"}, 1, "--create makes a new one"},
        {{"add", "--config", config, "--create", "kind=primary", "name=n"}, 0, "added 1 record"},
        {{"add", "--config", noDb, "kind=primary", "name=n"}, 64, "names no db"},
        {{"list", "--config", badDb}, 64, "bad-db.toml:2: db wants a string"},
    };
    for (const auto& step : steps) {
        const tov::test::ProcessResult result = Run(step.args);
        EXPECT_EQ(result.status, step.status) << step.args[2] << result.err;
        EXPECT_NE(result.err.find(step.errPart), std::string::npos) << result.err;
    }
    const tov::test::ProcessResult list = Run({"list", "--config", config, "name=n"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("primary,n,"), std::string::npos) << list.out;
}

// Receives the ids of one listing.

std::string ReadAll(const std::string& path) {
    // Binary mode keeps line endings as they are on disk, so exports can be compared byte for
    // byte. A file that cannot be opened reads as an empty string.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST_F(RecordsCommandTest, SaysHowManyRecordsHeldTwiceAnUpgradeRemoved) {
    {
        // The identical rows are inserted with plain SQL into a table set up by EnsureSchema,
        // because the program's own add refuses a record that is already held.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        std::string error;
        int64_t removed = 0;
        EXPECT_TRUE(EnsureSchema(raw, error, removed, 2)) << error;
        for (int copy = 0; copy < 3; ++copy) {
            EXPECT_EQ(sqlite3_exec(raw,
                                   "INSERT INTO dir_record VALUES (NULL, 1282, 'n', '', x'', '', "
                                   "'k', 'i', 'a', '', 0, 0, 0, 0, '', x'', 0, 0)",
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
        }
        // Closed before the program opens the file, since it is that opening by `list` which
        // upgrades the database and removes the copies.
        sqlite3_close(raw);
    }
    const tov::test::ProcessResult list = Run({"list", "--db", db});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.err.find("removed 2 records held twice"), std::string::npos) << list.err;
    // Two line ends are the header and the one record kept; three copies less the 2 removed leave
    // 1.
    EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 2) << list.out;
}

// Repeated imports, restarts with `import =` and a restore into a served
// directory: each leaves exactly the file's records, once each. On the
// PostgreSQL database of TOVDIRD_TEST_POSTGRES when set, else a file.
TEST_F(RecordsCommandTest, ImportsRestartsAndRestoresLeaveExactlyTheFilesRecords) {
    const bool postgres = !test::TestPostgres().empty();
    const std::string location = postgres ? test::TestDatabase("never-duplicate") : db;
    std::ofstream(csv) << "kind,name,id24,key32,address\n"
                          "primary,office,gw-01,alpha,p1\n"
                          "primary,office,gw-02,alpha,p2\n"
                          "secondary,office,gw-01,alpha,s1\n";
    const std::string backup = Fresh("backup.csv");
    const std::string after = Fresh("after.csv");
    // Exports the whole directory and returns the file's text. Each later check compares this text
    // with the first export, so a missing, doubled, changed or reordered record shows up as a
    // difference.
    const auto exported = [&](const std::string& file) {
        const tov::test::ProcessResult out = Run({"export", "--db", location, "--output", file});
        EXPECT_EQ(out.status, 0) << out.err;
        return ReadAll(file);
    };
    const tov::test::ProcessResult first = Run({"import", "--db", location, "--create", csv});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string records = exported(backup);
    // The header and 3 records. Checking this first matters because the text is the reference for
    // all comparisons below.
    ASSERT_EQ(std::count(records.begin(), records.end(), '\n'), 4) << records;

    // The same file is imported over itself in three ways: refused by default, skipped with
    // --skip-existing, and put in place of what is held with --replace. The export must be
    // unchanged after each, including the refused one.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* errPart;
    } again[] = {
        {{"import", "--db", location, csv}, 1, "line 4: the directory holds that record already"},
        {{"import", "--db", location, "--skip-existing", csv}, 0, "skipped 3 held already"},
        {{"import", "--db", location, "--replace", csv}, 0, "imported 3 records"},
    };
    for (const auto& step : again) {
        const tov::test::ProcessResult result = Run(step.args);
        EXPECT_EQ(result.status, step.status) << step.args[3] << result.err;
        EXPECT_NE(result.err.find(step.errPart), std::string::npos) << result.err;
        EXPECT_EQ(exported(after), records) << step.args[3];
    }

    // The server's imports replace: three starts, the same directory.
    const std::string options = Fresh("restart.toml");
    // With import-only the server process ends by itself after its imports, so RunProcess can wait
    // for it and return its exit status.
    std::ofstream(options) << "db = \"" << location << "\"\nimport = [\"" << csv
                           << "\"]\nimport-only = true\n";
    for (int start = 0; start < 3; ++start) {
        const tov::test::ProcessResult result =
            tov::test::RunProcess({TOVDIRD_PROGRAM, "--config", options});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(exported(after), records) << "start " << start;
    }

    // A restore while the directory is served, after it changed.
    test::TestDirectoryServer server;
    ASSERT_TRUE(server.StartOn(location, "127.0.6.41", 0)) << server.Error();
    // One record is added and one deleted, so the directory differs from the backup in both
    // directions: the restore has to drop p9 as well as bring back p1.
    ASSERT_EQ(Run({"add", "--db", location, "kind=primary", "name=office", "address=p9"}).status,
              0);
    ASSERT_EQ(Run({"delete", "--db", location, "address=p1"}).status, 0);
    const tov::test::ProcessResult restore = Run({"import", "--db", location, "--replace", backup});
    EXPECT_EQ(restore.status, 0) << restore.err;
    EXPECT_EQ(exported(after), records);
    // Restoring again, now onto a directory that already equals the backup, must neither fail nor
    // double anything.
    EXPECT_EQ(Run({"import", "--db", location, "--replace", backup}).status, 0);
    EXPECT_EQ(exported(after), records);
}

// Collects the ids one listing delivers, in order and with repeats kept, so that the test can look
// for duplicates.
class IdSink : public GroupEntrySink {
public:
    // Starting empty at each Begin means that ids from an earlier listing, or from one begun anew,
    // are not mistaken for duplicates.
    void Begin() override { ids.clear(); }
    void Accept(const GroupEntry& entry) override { ids.push_back(TOV_TEXT(entry.Id24)); }
    std::vector<std::string> ids;
};

// A writer thread changes the group through its own store while this thread lists it through the
// server. A listing may fail under the changes, but one that reports success must hold no id
// twice.
TEST_F(RecordsCommandTest, ListingsWhileRecordsChangeNeverDeliverARecordTwice) {
    // Listings of 6 pages and more, while records of the group are deleted,
    // renamed, changed and added between and during them.
    constexpr int kSize = 120;
    ServerConfig config;
    // Naming the file here lets the writer open the same database that the server is serving.
    config.database = db;
    test::TestDirectoryServer server;
    ASSERT_TRUE(server.Start("127.0.6.40", 0, test::Group(QK_PRIMARY, "big", kSize), config))
        << server.Error();

    std::atomic<bool> stop{false};
    std::atomic<int> changes{0};
    // A failed ASSERT in this lambda leaves only the lambda: the failure is recorded and the
    // writer ends, while the listings go on in the main thread.
    std::thread writer([&] {
        std::string error;
        auto store = SqliteStore::Open(db, error);
        ASSERT_NE(store, nullptr) << error;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int n = 0; n < 600 && !stop && std::chrono::steady_clock::now() < deadline; ++n) {
            // Read anew in each round, because earlier rounds have deleted, renamed or added
            // records and a row from an old copy might no longer be there.
            std::vector<StoredRecord> big;
            ASSERT_TRUE(store->VisitRecords(
                [&](const StoredRecord& r) {
                    if (TOV_TEXT(r.record.Name) == "big") big.push_back(r);
                    return true;
                },
                error));
            // Multiplying by 37 spreads the changes over the group instead of working through it
            // from one end. With 119 records left, n = 1 picks index 37; with 118, n = 2 picks 74.
            StoredRecord& r = big[static_cast<size_t>(n * 37) % big.size()];
            const std::string fresh = "n-" + std::to_string(n);
            // Four rounds keep the group's size: the delete and the rename each take one record
            // out, the address change takes none, and the last case adds two. From 120 the size
            // goes to 119, 118, 118 and back to 120.
            switch (n % 4) {
                case 0:
                    ASSERT_TRUE(store->Delete(r.id, error)) << error;
                    break;
                case 1:
                    std::strcpy(r.record.Name, "gone");
                    ASSERT_TRUE(store->Update(r.id, r.kind, r.record, error)) << error;
                    break;
                case 2:
                    (void)std::snprintf(r.record.Address, sizeof r.record.Address, "%s",
                                        fresh.c_str());
                    ASSERT_TRUE(store->Update(r.id, r.kind, r.record, error)) << error;
                    break;
                default:
                    ASSERT_TRUE(store->Insert(
                        QK_PRIMARY, test::Record(QK_PRIMARY, "big", fresh.c_str(), "k", "x").record,
                        error))
                        << error;
                    // The suffix makes the second record differ from the first, as in n-3 and
                    // n-3b, since the store takes the same record only once.
                    ASSERT_TRUE(store->Insert(
                        QK_PRIMARY,
                        test::Record(QK_PRIMARY, "big", (fresh + "b").c_str(), "k", "x").record,
                        error))
                        << error;
                    break;
            }
            ++changes;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    int listings = 0;
    int complete = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (; listings < 150 && std::chrono::steady_clock::now() < deadline; ++listings) {
        IdSink sink;
        const int result =
            RunGroupListing({"127.0.6.40", server.Port(), "aa", "zq"}, "big", sink, 1000);
        // A missing session fails the test at once, as nothing was listed. Other failures are
        // accepted, but they do not count as complete and the share of them is limited at the end.
        ASSERT_NE(result, TOV_RESULT_NO_SESSION);
        if (result != TOV_RESULT_OK) continue;
        ++complete;
        // A set keeps one of each id, so it is smaller than the list exactly when some id was
        // delivered twice.
        const std::set<std::string> distinct(sink.ids.begin(), sink.ids.end());
        ASSERT_EQ(distinct.size(), sink.ids.size()) << "listing " << listings;
        // Guards against a listing that has no duplicates only because it is short. The writer
        // keeps the group near 120, so 60 leaves wide room for records missed during changes.
        ASSERT_GE(sink.ids.size(), static_cast<size_t>(kSize / 2));
    }
    // Ends the writer early if the listings finish first; after the join the number of changes is
    // final.
    stop = true;
    writer.join();
    // These two bounds keep the test from passing idly: records must really have changed
    // meanwhile, and more than half of the listings must have completed.
    EXPECT_GT(changes, 20);
    EXPECT_GT(complete, listings / 2);
}

}  // namespace
}  // namespace tov::server
