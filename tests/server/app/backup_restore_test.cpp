// Backup and restore of the directory as docs/operator.md ("Backup and
// restore") tells an operator to take them, with `tovdird records` and the
// sqlite3 shell run as programs: a CSV export while the server serves and
// clients look up, restored with --replace into a new database and into the
// served one; SQLite's online copy of a served file while records change, and
// its restore; and a move from SQLite to PostgreSQL and back through exports.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lookup/lookup_runner.h"
#include "server/records/record_csv_writer.h"
#include "server/records/record_selection.h"
#include "server/store/directory_open.h"
#include "server/store/sqlite/sqlite_store.h"
#include "tests/server/support/server_test_support.h"
#include "tests/server/support/test_directory_server.h"
#include "tests/server/support/test_files.h"
#include "tests/server/support/tovdird_process.h"
#include "tests/support/process_runner.h"

namespace tov::server {
namespace {

using Answers = std::vector<std::string>;

// What a client asks: an address by id and key (either may be empty), or a
// group listing by name. `oneSnapshot`: the answer is read from one state of
// the directory (one request, or requests whose other states answer alike),
// so while a restore runs it is the old directory's answer or the new one's.
// `first`: the answer is the first record of a listing of many.
struct Probe {
    const char* id;
    const char* key;
    const char* listing;
    bool oneSnapshot;
    bool first;
};

const Probe kProbes[] = {
    {"o-1", "k", nullptr, true, false},  // its address changes
    {"o-4", "k", nullptr, true, false},  // renamed: still found by id and key
    {"o-6", "", nullptr, true, false},   // by id alone
    {"", "k", nullptr, true, true},      // by key alone
    {"x-2", "", nullptr, true, false},   // secondary only: the primary kind finds nothing
    {nullptr, nullptr, "office", true, false},
    {nullptr, nullptr, "lab", true, false},
    // Three pages: a restore between two of them may mix the directories.
    {nullptr, nullptr, "big", false, false},
    // No name: the whole kind, the listing whose order an export keeps.
    {nullptr, nullptr, "", false, false},
};
constexpr size_t kWholeKind = 8;

class EntrySink : public GroupEntrySink {
public:
    void Begin() override { entries.clear(); }
    void Accept(const GroupEntry& entry) override {
        entries += " " + TOV_TEXT(entry.Id24) + "=" + TOV_TEXT(entry.Address);
    }
    std::string entries;
};

std::string Ask(const Probe& probe, const char* address, uint16_t port) {
    const LookupTarget target{address, port, "aa", "zq"};
    if (probe.listing == nullptr) {
        char found[25] = "";
        const int result = RunAddressLookup(target, probe.id, probe.key, found);
        return result == TOV_RESULT_OK ? found : "result " + std::to_string(result);
    }
    EntrySink sink;
    const int result = RunGroupListing(target, probe.listing, sink, 5000);
    return "result " + std::to_string(result) + ":" + sink.entries;
}

Answers AskAll(const char* address, uint16_t port) {
    Answers answers;
    for (const Probe& probe : kProbes) answers.push_back(Ask(probe, address, port));
    return answers;
}

// The records the answers name, whatever the order of their listings.
Answers Unordered(const Answers& answers) {
    Answers records;
    for (size_t p = 0; p < answers.size(); ++p) {
        if (kProbes[p].first) continue;
        std::istringstream words(answers[p]);
        Answers sorted{std::istream_iterator<std::string>(words),
                       std::istream_iterator<std::string>()};
        std::sort(sorted.begin(), sorted.end());
        std::string joined;
        for (const std::string& word : sorted) joined += word + " ";
        records.push_back(joined);
    }
    return records;
}

// Clients that ask the probes of one snapshot over and over, on threads of
// their own, until stopped (or for a bounded number of rounds and time):
// every answer must be that of one of the directories `allowed`.
class LookupClients {
public:
    LookupClients(const char* address, uint16_t port, std::vector<Answers> allowed)
        : m_allowed(std::move(allowed)) {
        for (int client = 0; client < 3; ++client) {
            m_threads.emplace_back([this, address, port, client] { Run(address, port, client); });
        }
    }
    ~LookupClients() { Stop(); }
    LookupClients(const LookupClients&) = delete;
    LookupClients& operator=(const LookupClients&) = delete;

    // Waits for the clients; the first wrong answers, if any.
    std::vector<std::string> Stop() {
        m_stop = true;
        for (std::thread& thread : m_threads) thread.join();
        m_threads.clear();
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_wrong;
    }
    int Asked() const { return m_asked; }

private:
    void Run(const char* address, uint16_t port, int client) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int round = 0; round < 3000 && !m_stop && std::chrono::steady_clock::now() < deadline;
             ++round) {
            const size_t p = static_cast<size_t>(round + client) % std::size(kProbes);
            if (!kProbes[p].oneSnapshot) continue;
            const std::string answer = Ask(kProbes[p], address, port);
            ++m_asked;
            bool known = false;
            for (const Answers& answers : m_allowed) known = known || answers[p] == answer;
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!known && m_wrong.size() < 5) {
                m_wrong.push_back("probe " + std::to_string(p) + " answered " + answer);
            }
        }
    }

    std::vector<Answers> m_allowed;
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_asked{0};
    std::mutex m_mutex;
    std::vector<std::string> m_wrong;
};

// The sqlite3 shell on the PATH, or empty.
std::string FindSqliteShell() {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::string program = dirs.substr(at, end - at) + "/sqlite3";
        if (access(program.c_str(), X_OK) == 0) return program;
        at = end + 1;
    }
    return {};
}

class BackupRestoreTest : public ::testing::Test {
protected:
    // A file of this test's own, not there yet.
    std::string Fresh(const std::string& name) { return m_files.Fresh(name); }
    // An empty directory: a file, or with TOVDIRD_TEST_POSTGRES a schema.
    std::string FreshDirectory(const std::string& name) {
        return test::TestPostgres().empty() ? Fresh(name + ".sqlite")
                                            : test::TestDatabase("backup-" + name);
    }
    static tov::test::ProcessResult Records(std::vector<std::string> args) {
        args.insert(args.begin(), {TOVDIRD_PROGRAM, "records"});
        return tov::test::RunProcess(args, 60);
    }
    // `tovdird records export` of `location` into `file`; its text.
    static std::string Export(const std::string& location, const std::string& file) {
        const tov::test::ProcessResult out =
            Records({"export", "--db", location, "--output", file});
        EXPECT_EQ(out.status, 0) << out.err;
        return test::ReadWholeFile(file);
    }
    static void Import(const std::vector<std::string>& args) {
        std::vector<std::string> command{"import"};
        command.insert(command.end(), args.begin(), args.end());
        const tov::test::ProcessResult in = Records(command);
        EXPECT_EQ(in.status, 0) << in.err;
    }

    // The directory the tests back up: groups of both kinds, fields that CSV
    // must quote or that hold bytes, `bulk` records that give an import some
    // weight, and changes, so that no import in row order would list it so.
    static void Fill(const std::string& location, int bulk) {
        std::string error;
        {
            std::unique_ptr<DirectoryConnection> store = OpenDirectory(location, error);
            ASSERT_NE(store, nullptr) << error;
            std::vector<KindedRecord> records;
            const auto add = [&](uint32_t kind, const char* name, const std::string& id,
                                 const std::string& address) {
                records.push_back(test::Record(kind, name, id.c_str(), "k", address.c_str()));
            };
            for (int i = 0; i < 8; ++i)
                add(QK_PRIMARY, "office", "o-" + std::to_string(i), "10.1.0." + std::to_string(i));
            for (int i = 0; i < 45; ++i)
                add(QK_PRIMARY, "big", "big-" + std::to_string(i), "10.2.0." + std::to_string(i));
            for (int i = 0; i < 6; ++i)
                add(QK_SECONDARY, "annex", "x-" + std::to_string(i), "10.3.0." + std::to_string(i));
            for (int i = 0; i < bulk; ++i) {
                add(QK_PRIMARY, ("bulk-" + std::to_string(i % 60)).c_str(),
                    "b-" + std::to_string(i),
                    "10.4." + std::to_string(i / 250) + "." + std::to_string(i % 250));
            }
            DirRecord& odd = records[9].record;
            std::strcpy(odd.Text256, "with, comma and \"quotes\"\nand a line");
            std::strcpy(odd.Text16A, "  spaced  ");
            odd.Data128[0] = 0x7f;
            odd.Data128[127] = 1;
            odd.Value32 = -7;
            odd.Word2 = 65535;
            odd.Tail16[15] = 0xff;
            ASSERT_TRUE(StoreRecords(*store, records, error)) << error;
        }
        for (const std::vector<std::string>& change : {
                 std::vector<std::string>{"delete", "kind=primary", "id24=big-3"},
                 std::vector<std::string>{"update", "id24=big-10", "--set", "name=lab"},
                 std::vector<std::string>{"delete", "kind=primary", "id24=o-0"},
             }) {
            std::vector<std::string> args = change;
            args.insert(args.begin() + 1, {"--db", location});
            const tov::test::ProcessResult result = Records(args);
            ASSERT_EQ(result.status, 0) << change[0] << " " << change[2] << ": " << result.err;
        }
    }

    // What an operator changes afterwards, through `tovdird records`.
    static void Change(const std::string& location) {
        for (const std::vector<std::string>& change : {
                 std::vector<std::string>{"update", "id24=o-1", "--set", "address=10.9.0.1"},
                 std::vector<std::string>{"delete", "kind=primary", "id24=o-2"},
                 std::vector<std::string>{"add", "kind=primary", "name=office", "id24=o-9",
                                          "key32=k", "address=10.9.0.9"},
                 std::vector<std::string>{"update", "id24=o-4", "--set", "name=lab"},
                 std::vector<std::string>{"update", "id24=x-2", "--set", "address=10.9.1.2"},
                 std::vector<std::string>{"delete", "name=bulk-7", "--all"},
             }) {
            std::vector<std::string> args = change;
            args.insert(args.begin() + 1, {"--db", location});
            const tov::test::ProcessResult result = Records(args);
            ASSERT_EQ(result.status, 0) << change[0] << " " << change[1] << ": " << result.err;
        }
    }

private:
    test::TestFiles m_files{"tovdird-backup-"};
};

// An export taken while clients look up, restored into a new database and
// with --replace into the served directory, which changed meanwhile: the
// restore is one transaction, so each answer meanwhile is the changed
// directory's or the restored one's, never a failure. An export of either
// database afterwards is the backup byte for byte, and both answer alike.
// A restore lists each kind in its order, but the records of a listing by
// name (or id, or key) come in that order too, which need not be the one
// the deletes and changes before the backup had left. On the PostgreSQL
// database of TOVDIRD_TEST_POSTGRES when set, else on files.
TEST_F(BackupRestoreTest, AnExportRestoresIntoTheServedDirectoryAndANewOne) {
    constexpr const char* kAddress = "127.0.6.70";
    constexpr const char* kNewAddress = "127.0.6.75";
    const std::string served = FreshDirectory("served");
    ASSERT_NO_FATAL_FAILURE(Fill(served, 3000));
    test::TestDirectoryServer server;
    ASSERT_TRUE(server.StartOn(served, kAddress, 0)) << server.Error();
    const Answers before = AskAll(kAddress, server.Port());
    EXPECT_EQ(before[0], "10.1.0.1");
    // o-0 left: the last of the listing took its place.
    EXPECT_EQ(before[5],
              "result 0: O-7=10.1.0.7 O-1=10.1.0.1 O-2=10.1.0.2 O-3=10.1.0.3 "
              "O-4=10.1.0.4 O-5=10.1.0.5 O-6=10.1.0.6");

    const std::string backup = Fresh("backup.csv");
    std::string saved;
    {
        LookupClients clients(kAddress, server.Port(), {before});
        saved = Export(served, backup);
        EXPECT_EQ(clients.Stop(), Answers{});
        EXPECT_GT(clients.Asked(), 0);
    }
    // Every record but the two deleted, once each.
    size_t rows = 0;
    for (const char* kind : {"\nprimary,", "\nsecondary,"}) {
        for (size_t at = saved.find(kind); at != std::string::npos; at = saved.find(kind, at + 1)) {
            ++rows;
        }
    }
    EXPECT_EQ(rows, 3000u + 8 + 45 + 6 - 2);

    // A new database: created by the import, then restored over itself.
    const std::string fresh = FreshDirectory("new");
    for (const char* how : {"--create", "--replace"}) {
        Import({"--db", fresh, how, backup});
        EXPECT_EQ(Export(fresh, Fresh("new.csv")), saved) << how;
    }
    Answers restored;
    {
        test::TestDirectoryServer copy;
        ASSERT_TRUE(copy.StartOn(fresh, kNewAddress, 0)) << copy.Error();
        restored = AskAll(kNewAddress, copy.Port());
    }
    EXPECT_EQ(Unordered(restored), Unordered(before));
    EXPECT_EQ(restored[kWholeKind], before[kWholeKind]);
    EXPECT_EQ(restored[5],
              "result 0: O-1=10.1.0.1 O-2=10.1.0.2 O-3=10.1.0.3 O-4=10.1.0.4 "
              "O-5=10.1.0.5 O-6=10.1.0.6 O-7=10.1.0.7");

    ASSERT_NO_FATAL_FAILURE(Change(served));
    const Answers changed = AskAll(kAddress, server.Port());
    ASSERT_NE(Unordered(changed), Unordered(before));
    EXPECT_NE(Export(served, Fresh("changed.csv")), saved);

    // The restore, and the same again over it, while the clients ask.
    {
        LookupClients clients(kAddress, server.Port(), {changed, restored});
        for (int restore = 0; restore < 4; ++restore) {
            Import({"--db", served, "--replace", backup});
        }
        EXPECT_EQ(clients.Stop(), Answers{});
        EXPECT_GT(clients.Asked(), 0);
    }
    EXPECT_EQ(Export(served, Fresh("restored.csv")), saved);
    EXPECT_EQ(AskAll(kAddress, server.Port()), restored);
}

// An export reads one state of the directory: what another connection
// commits while it runs (a record of the kind it is reading added, one of
// the kind it reads next deleted and another changed, in one transaction)
// is in no part of it. On PostgreSQL with TOVDIRD_TEST_POSTGRES, else a file.
TEST_F(BackupRestoreTest, AnExportHoldsOneStateWhileRecordsChange) {
    const std::string location = FreshDirectory("one-state");
    ASSERT_NO_FATAL_FAILURE(Fill(location, 0));
    const std::string before = Export(location, Fresh("before.csv"));
    std::string error;
    std::unique_ptr<DirectoryConnection> reader = OpenDirectory(location, error);
    std::unique_ptr<DirectoryConnection> writer = OpenDirectory(location, error);
    ASSERT_NE(reader, nullptr) << error;
    ASSERT_NE(writer, nullptr) << error;
    std::vector<StoredRecord> annex;
    ASSERT_TRUE(writer->VisitMatching(
        QK_SECONDARY, test::NameQuery("annex"), QF_NAME,
        [&](const StoredRecord& r) {
            annex.push_back(r);
            return true;
        },
        error))
        << error;
    ASSERT_EQ(annex.size(), 6u);

    std::ostringstream exported;
    WriteRecordCsvHeader(exported);
    bool changed = false;
    std::string writerError;
    EXPECT_TRUE(VisitPickedInOneState(
        *reader, {},
        [&](const StoredRecord& r) {
            WriteRecordCsvRow(exported, KindedRecord{r.kind, r.record});
            if (changed) return true;
            changed = true;
            std::strcpy(annex[1].record.Address, "10.9.9.1");
            const bool ok =
                writer->BeginBatch(writerError) &&
                writer->Insert(QK_PRIMARY,
                               test::Record(QK_PRIMARY, "office", "o-8", "k", "10.9.9.8").record,
                               writerError) &&
                writer->Delete(annex[0].id, writerError) &&
                writer->Update(annex[1].id, QK_SECONDARY, annex[1].record, writerError) &&
                writer->CommitBatch(writerError);
            EXPECT_TRUE(ok) << writerError;
            return true;
        },
        error))
        << error;
    EXPECT_TRUE(changed);
    EXPECT_EQ(exported.str(), before);
    const std::string after = Export(location, Fresh("after.csv"));
    EXPECT_NE(after.find(",o-8,10.9.9.8,"), std::string::npos) << after;
    EXPECT_NE(after.find(",x-1,10.9.9.1,"), std::string::npos) << after;
}

// SQLite's online backup of a served file, by the sqlite3 shell as the guide
// gives it, while a writer changes records (each step one transaction: the
// counter's address is the step, and the step adds record s-STEP) and
// clients look up. The copy opens with tovdird and holds the state after one
// step, whole; a copy taken once the writer stopped exports as the file
// does; and the copy restored as the guide says (stop, the copy in place, no
// -wal or -shm left, start) serves the copy's records.
TEST_F(BackupRestoreTest, AnOnlineCopyOfAServedFileRestoresToTheSameRecords) {
    const std::string shell = FindSqliteShell();
    if (shell.empty()) {
        GTEST_SKIP() << "no sqlite3 shell on the PATH (Debian's sqlite3; scripts/install-deps.sh)";
    }
    constexpr const char* kAddress = "127.0.6.71";
    // The guide's command, and the one it gives for a directory that
    // changes all the time.
    const struct {
        const char* name;
        const char* before;
        const char* after;
    } copies[] = {
        {"backup", ".backup '", "'"},
        {"vacuum", "VACUUM INTO '", "'"},
    };
    for (const auto& how : copies) {
        SCOPED_TRACE(how.name);
        const std::string db = Fresh(std::string(how.name) + ".sqlite");
        ASSERT_NO_FATAL_FAILURE(Fill(db, 0));
        ASSERT_EQ(Records({"add", "--db", db, "kind=primary", "name=counter", "id24=counter",
                           "key32=c", "address=0"})
                      .status,
                  0);
        const std::string copy = Fresh(std::string(how.name) + "-copy.sqlite");
        const std::string quietCopy = Fresh(std::string(how.name) + "-quiet.sqlite");
        const auto backUp = [&](const std::string& to) {
            const tov::test::ProcessResult result =
                tov::test::RunProcess({shell, db, how.before + to + how.after});
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.err, "");
        };

        auto serving = std::make_unique<test::TovdirdProcess>("tovdird-backup-serving");
        ASSERT_TRUE(serving->Start({"--db", db, "--listen", std::string(kAddress) + ":0"}))
            << serving->Errors();
        uint16_t port = serving->LoggedPort(std::string("listen=") + kAddress + ":");
        ASSERT_NE(port, 0);
        const Answers served = AskAll(kAddress, port);

        std::atomic<bool> stop{false};
        std::atomic<int> steps{0};
        std::atomic<bool> writerDone{false};
        std::string writerError;  // read once the writer is joined
        std::thread writer([&] {
            struct Done {
                std::atomic<bool>& done;
                ~Done() { done = true; }
            } done{writerDone};
            std::unique_ptr<SqliteStore> store = SqliteStore::Open(db, writerError);
            if (store == nullptr) return;
            std::vector<StoredRecord> counter;
            store->VisitMatching(
                QK_PRIMARY, test::NameQuery("counter"), QF_NAME,
                [&](const StoredRecord& r) {
                    counter.push_back(r);
                    return true;
                },
                writerError);
            if (counter.size() != 1) {
                writerError = "no counter record";
                return;
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            for (int step = 1; step <= 400 && !stop && std::chrono::steady_clock::now() < deadline;
                 ++step) {
                const std::string text = std::to_string(step);
                std::strcpy(counter[0].record.Address, text.c_str());
                const KindedRecord added =
                    test::Record(QK_PRIMARY, "steps", ("s-" + text).c_str(), "k", text.c_str());
                if (!store->BeginBatch(writerError) ||
                    !store->Update(counter[0].id, QK_PRIMARY, counter[0].record, writerError) ||
                    !store->Insert(QK_PRIMARY, added.record, writerError) ||
                    !store->CommitBatch(writerError)) {
                    return;
                }
                steps = step;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        {
            // The writer changes neither the probes' records nor listings.
            LookupClients clients(kAddress, port, {served});
            const auto waitFor = [&](int count) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (steps < count && !writerDone &&
                       std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            };
            waitFor(20);
            const int during = steps;
            backUp(copy);
            waitFor(steps + 20);
            stop = true;
            writer.join();
            EXPECT_EQ(writerError, "");
            EXPECT_GT(steps, during + 10) << "the writer went on during the copy";
            EXPECT_EQ(clients.Stop(), Answers{});
            EXPECT_GT(clients.Asked(), 0);
        }

        // A quiet point: the copy is the file, record for record, in order.
        const std::string source = Export(db, Fresh("source.csv"));
        backUp(quietCopy);
        EXPECT_EQ(Export(quietCopy, Fresh("quiet.csv")), source);

        // The copy taken while records changed: the state after one step.
        const std::string copied = Export(copy, Fresh("copy.csv"));
        int step = 0;
        {
            std::string error;
            std::unique_ptr<SqliteStore> store = SqliteStore::Open(copy, error);
            ASSERT_NE(store, nullptr) << error;
            DirectoryPage page;
            ASSERT_TRUE(
                store->FindPage(QK_PRIMARY, test::NameQuery("counter"), QF_NAME, 0, 1, page, error))
                << error;
            ASSERT_EQ(page.records.size(), 1u);
            step = std::atoi(page.records[0].Address);
            EXPECT_GT(step, 0);
            EXPECT_LT(step, steps);
            ASSERT_TRUE(store->FindPage(QK_PRIMARY, test::NameQuery("steps"), QF_NAME, 0, 1000,
                                        page, error))
                << error;
            Answers ids;
            Answers expected;
            for (const DirRecord& r : page.records) ids.push_back(TOV_TEXT(r.Id24));
            for (int s = 1; s <= step; ++s) expected.push_back("s-" + std::to_string(s));
            EXPECT_EQ(ids, expected);
        }

        // The guide's restore.
        EXPECT_EQ(serving->Stop(), 0);
        serving.reset();
        std::error_code failed;
        std::filesystem::copy_file(copy, db, std::filesystem::copy_options::overwrite_existing,
                                   failed);
        ASSERT_FALSE(failed) << failed.message();
        for (const char* suffix : {"-wal", "-shm"}) (void)std::remove((db + suffix).c_str());
        test::TovdirdProcess restored("tovdird-backup-restored");
        ASSERT_TRUE(restored.Start({"--db", db, "--listen", std::string(kAddress) + ":0"}))
            << restored.Errors();
        port = restored.LoggedPort(std::string("listen=") + kAddress + ":");
        ASSERT_NE(port, 0);
        // The writer's records are in the whole kind's listing only.
        const Answers answers = AskAll(kAddress, port);
        EXPECT_EQ(Answers(answers.begin(), answers.begin() + kWholeKind),
                  Answers(served.begin(), served.begin() + kWholeKind));
        EXPECT_EQ(Ask(Probe{"counter", "c", nullptr, true, false}, kAddress, port),
                  std::to_string(step));
        EXPECT_EQ(Export(db, Fresh("restored.csv")), copied);
    }
}

// From SQLite to PostgreSQL and back through exports: each export is the
// first byte for byte; the two imported directories answer the same lookups
// and listings, in the same order, and hold the source's records, the whole
// kind listed in its order. Only with TOVDIRD_TEST_POSTGRES.
TEST_F(BackupRestoreTest, MovesFromSqliteToPostgresAndBackUnchanged) {
    if (test::TestPostgres().empty()) {
        GTEST_SKIP() << "TOVDIRD_TEST_POSTGRES names no PostgreSQL database (stage 30-postgres)";
    }
    const std::string sqlite = Fresh("source.sqlite");
    ASSERT_NO_FATAL_FAILURE(Fill(sqlite, 500));
    ASSERT_NO_FATAL_FAILURE(Change(sqlite));
    const std::string postgres = test::TestDatabase("backup-moved");
    const std::string back = Fresh("back.sqlite");

    std::string previous = Fresh("sqlite.csv");
    const std::string first = Export(sqlite, previous);
    const struct {
        const std::string& to;
        const char* file;
    } moves[] = {{postgres, "postgres.csv"}, {back, "back.csv"}};
    for (const auto& move : moves) {
        Import({"--db", move.to, "--create", previous});
        previous = Fresh(move.file);
        EXPECT_EQ(Export(move.to, previous), first) << move.file;
    }

    const char* addresses[] = {"127.0.6.72", "127.0.6.73", "127.0.6.74"};
    std::vector<Answers> answers;
    const std::string* locations[] = {&sqlite, &postgres, &back};
    for (size_t i = 0; i < std::size(locations); ++i) {
        test::TestDirectoryServer server;
        ASSERT_TRUE(server.StartOn(*locations[i], addresses[i], 0)) << server.Error();
        answers.push_back(AskAll(addresses[i], server.Port()));
    }
    EXPECT_EQ(answers[0][0], "10.9.0.1");
    EXPECT_NE(answers[0][7].find(" BIG-44=10.2.0.44"), std::string::npos) << answers[0][7];
    // Imported, both back ends list alike; as the source, the whole kind.
    EXPECT_EQ(answers[1], answers[2]);
    EXPECT_EQ(Unordered(answers[1]), Unordered(answers[0]));
    EXPECT_EQ(answers[1][kWholeKind], answers[0][kWholeKind]);
}

}  // namespace
}  // namespace tov::server
