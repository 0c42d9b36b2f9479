/*
 * Checks the import of CSV files into a real directory store, above all that an import is applied
 * whole or not at all. The fixture opens a database for the test and writes the input files; the
 * tests then run ImportRecordCsvFiles and look at the store through counts, visits and paged
 * queries. They cover bad and absent files, the options for duplicates and replacing, and the
 * order of records added to existing listings. Steps within a test share one store, so each
 * depends on what the earlier ones left there.
 */
#include "server/records/record_import.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "server/store/directory_open.h"
#include "tests/server/support/server_test_support.h"

namespace tov::server {
namespace {

// Holds the store and a shared error string for one test, along with the paths of its files so
// that TearDown can remove them. Files go even when an assertion ended the test early.
class ImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = OpenDirectory(test::TestDatabaseOfThisTest(), error);
        // A fatal failure here makes GoogleTest skip the test body, so the tests can use store
        // without checking it.
        ASSERT_NE(store, nullptr) << error;
    }
    void TearDown() override {
        for (const std::string& path : written) (void)std::remove(path.c_str());
    }
    std::string File(const char* name, const std::string& text) {
        std::string path = ::testing::TempDir() + "/tovdird-" + name + ".csv";
        // Binary mode keeps the bytes as given, including line ends and a byte order mark. The
        // temporary stream closes at the end of the statement, so the file is complete when the
        // path is returned.
        std::ofstream(path, std::ios::binary) << text;
        written.push_back(path);
        return path;
    }

    std::unique_ptr<DirectoryConnection> store;
    std::string error;
    std::vector<std::string> written;
};

TEST_F(ImportTest, AllFilesOfAnImportGoInTogetherOrNotAtAll) {
    const std::string good = File("good",
                                  "\xEF\xBB\xBFkind,name,id24,key32,address\n"
                                  "primary,n,i1,k1,1.1.1.1\n"
                                  "secondary,n,i2,k2,2.2.2.2\n");
    const std::string other = File("other", "kind,name\nprimary,m\n");
    const std::string bad = File("bad", "kind,name\nprimary,ok\nnone,bad\n");
    std::vector<size_t> counts;

    CsvProblems problems;
    // The bad file stands between two good ones, so neither the records read before it nor those
    // after it may reach the store.
    EXPECT_FALSE(ImportRecordCsvFiles(store.get(), {good, bad, other}, counts, problems));
    EXPECT_EQ(problems.Count(), 1u);
    EXPECT_EQ(problems.Shown()[0], bad + ": line 3: kind must be primary or secondary");
    EXPECT_EQ(store->RecordCount(), 0);

    CsvProblems missing;
    // A file that cannot be opened refuses the whole import too, although the good file comes
    // first.
    EXPECT_FALSE(ImportRecordCsvFiles(store.get(), {good, "/nonexistent/x.csv"}, counts, missing));
    EXPECT_EQ(store->RecordCount(), 0);

    CsvProblems checked;
    // With no store the files are just checked: the call succeeds and fills counts with 2 and 1
    // rows, and nothing is stored.
    EXPECT_TRUE(ImportRecordCsvFiles(nullptr, {good, other}, counts, checked));
    EXPECT_EQ(counts, (std::vector<size_t>{2, 1}));
    EXPECT_EQ(store->RecordCount(), 0);

    CsvProblems none;
    ASSERT_TRUE(ImportRecordCsvFiles(store.get(), {good, other}, counts, none)) << none.Report();
    // Three records are the two of the first file and the one of the second. The failed and
    // check-only runs before added none.
    EXPECT_EQ(store->RecordCount(), 3);
    DirectoryPage page;
    ASSERT_TRUE(store->FindPage(QK_SECONDARY, test::IdKeyQuery("i2", "k2"), QF_ID24 | QF_KEY32, 0,
                                1, page, error));
    ASSERT_EQ(page.records.size(), 1u);
    EXPECT_EQ(TOV_TEXT(page.records[0].Address), "2.2.2.2");
}

// The addresses of the whole primary kind, in its listing's order.
std::vector<std::string> Held(DirectoryConnection& store) {
    std::vector<std::string> addresses;
    std::string error;
    // The callback returns true so that the visit goes on to the next record. Secondary records
    // come through as well: the last a1 in the longer lists below is the secondary row of the
    // second file.
    EXPECT_TRUE(store.VisitRecords(
        [&](const StoredRecord& r) {
            addresses.push_back(TOV_TEXT(r.record.Address));
            return true;
        },
        error))
        << error;
    return addresses;
}

TEST_F(ImportTest, ARecordHeldOrRepeatedIsRefusedSkippedOrReplaced) {
    const std::string first = File("first",
                                   "kind,name,id24,key32,address\n"
                                   "primary,n,i1,k,a1\n"
                                   "primary,n,i2,k,a2\n");
    // Line 2 is held (id24 differs in case only), line 4 repeats line 3.
    const std::string second = File("second",
                                    "kind,name,id24,key32,address\n"
                                    "primary,n,I1,k,a1\n"
                                    "primary,n,i3,k,a3\n"
                                    "primary,n,i3,k,a3\n"
                                    "secondary,n,i1,k,a1\n");
    std::vector<size_t> counts;
    size_t skipped = 0;
    CsvProblems problems;
    ASSERT_TRUE(ImportRecordCsvFiles(store.get(), {first}, counts, problems)) << problems.Report();

    // One import and the state it must leave. A case starts from the store as the case before left
    // it, so the order of the table matters.
    struct ImportCase {
        const char* what;
        ImportOptions options;
        std::vector<std::string> files;
        bool ok;
        std::vector<std::string> problems;  // each a part of its message
        size_t skipped;
        std::vector<std::string> held;  // the addresses afterwards
    };
    ImportOptions skip;
    skip.skipDuplicates = true;
    ImportOptions replace;
    replace.replace = true;
    // Copied from replace, so this one has both options set.
    ImportOptions both = replace;
    both.skipDuplicates = true;
    const ImportCase cases[] = {
        {"the same file again",
         {},
         {first},
         false,
         {"first.csv: line 2: the directory holds that record already",
          "first.csv: line 3: the directory holds that record already"},
         0,
         {"a1", "a2"}},
        {"held and repeated rows, each named",
         {},
         {second},
         false,
         {"second.csv: line 2: the directory holds that record already",
          "second.csv: line 4: the same record as line 3"},
         0,
         {"a1", "a2"}},
        {"a row repeated in another file",
         {},
         {second, second},
         false,
         {"second.csv: line 2:", "second.csv: line 4:", "second.csv: line 2:",
          "second.csv: line 3: the same record as",
          "second.csv: line 4:", "second.csv: line 5: the same record as"},
         0,
         {"a1", "a2"}},
        {"skipped and counted", skip, {second, first}, true, {}, 4, {"a1", "a2", "a3", "a1"}},
        {"replace refuses a repeated row",
         replace,
         {second},
         false,
         {"line 4: the same"},
         0,
         {"a1", "a2", "a3", "a1"}},
        {"replace", replace, {first}, true, {}, 0, {"a1", "a2"}},
        {"replace again", replace, {first}, true, {}, 0, {"a1", "a2"}},
        {"replace skipping repeats", both, {second}, true, {}, 1, {"a1", "a3", "a1"}},
    };
    for (const ImportCase& c : cases) {
        SCOPED_TRACE(c.what);
        CsvProblems found;
        EXPECT_EQ(ImportRecordCsvFiles(store.get(), c.files, c.options, counts, skipped, found),
                  c.ok)
            << found.Report();
        // This has to be fatal, because the loop below indexes Shown by the expected problems.
        ASSERT_EQ(found.Shown().size(), c.problems.size()) << found.Report();
        for (size_t i = 0; i < c.problems.size(); ++i) {
            EXPECT_NE(found.Shown()[i].find(c.problems[i]), std::string::npos) << found.Shown()[i];
        }
        if (c.ok) EXPECT_EQ(skipped, c.skipped);
        // Checked after refused imports as well, where the list must equal that of the case
        // before. A refused replace therefore must not have cleared the store.
        EXPECT_EQ(Held(*store), c.held);
    }
    // The listings of an import are dense and in file order.
    DirectoryPage page;
    // The last case left two primary records named n, a1 and a3, and the secondary one is not
    // counted here.
    ASSERT_TRUE(store->FindPage(QK_PRIMARY, test::NameQuery("n"), QF_NAME, 0, 10, page, error));
    EXPECT_EQ(page.total, 2);
    // I3 finds the record stored as i3, so lookups ignore the case of id24 just as the duplicate
    // check does.
    ASSERT_TRUE(store->FindPage(QK_PRIMARY, test::IdKeyQuery("I3", "k"), QF_ID24 | QF_KEY32, 0, 10,
                                page, error));
    ASSERT_EQ(page.total, 1);
    EXPECT_EQ(TOV_TEXT(page.records[0].Address), "a3");
}

TEST_F(ImportTest, AnImportAppendsToListingsHeldBefore) {
    // Three records put in beforehand take positions 0 to 2 of the listing for g, so the imported
    // ones must follow at 3 and 4.
    ASSERT_TRUE(StoreRecords(*store, test::Group(QK_PRIMARY, "g", 3), error)) << error;
    const std::string more = File("more",
                                  "kind,name,address\n"
                                  "primary,g,b-0\n"
                                  "primary,g,b-1\n");
    std::vector<size_t> counts;
    CsvProblems problems;
    ASSERT_TRUE(ImportRecordCsvFiles(store.get(), {more}, counts, problems)) << problems.Report();
    DirectoryPage page;
    // Starting at 3 skips the older records. The page then has the two imported ones in file
    // order, while total still counts all five.
    ASSERT_TRUE(store->FindPage(QK_PRIMARY, test::NameQuery("g"), QF_NAME, 3, 10, page, error));
    EXPECT_EQ(page.total, 5);
    ASSERT_EQ(page.records.size(), 2u);
    EXPECT_EQ(TOV_TEXT(page.records[0].Address), "b-0");
    EXPECT_EQ(TOV_TEXT(page.records[1].Address), "b-1");
    // An insert after the import goes after its records.
    ASSERT_TRUE(
        store->Insert(QK_PRIMARY, test::Record(QK_PRIMARY, "g", "x", "k", "c").record, error))
        << error;
    // X differs from the stored x in case alone, so a single insert is refused by the same rule as
    // an imported row.
    EXPECT_FALSE(
        store->Insert(QK_PRIMARY, test::Record(QK_PRIMARY, "g", "X", "k", "c").record, error));
    EXPECT_EQ(error, kHeldAlready);
    // Position 5 follows the five earlier records. Finding one record there shows that the first
    // insert was appended and the refused one left nothing.
    ASSERT_TRUE(store->FindPage(QK_PRIMARY, test::NameQuery("g"), QF_NAME, 5, 10, page, error));
    ASSERT_EQ(page.records.size(), 1u);
    EXPECT_EQ(TOV_TEXT(page.records[0].Address), "c");
}

}  // namespace
}  // namespace tov::server
