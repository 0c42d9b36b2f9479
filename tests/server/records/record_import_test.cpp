#include "server/records/record_import.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "server/store/directory_open.h"
#include "tests/server/support/server_test_support.h"

namespace tov::server {
namespace {

class ImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = OpenDirectory(test::TestDatabaseOfThisTest(), error);
        ASSERT_NE(store, nullptr) << error;
    }
    void TearDown() override {
        for (const std::string& path : written) (void)std::remove(path.c_str());
    }
    std::string File(const char* name, const std::string& text) {
        std::string path = ::testing::TempDir() + "/tovdird-" + name + ".csv";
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
    EXPECT_FALSE(ImportRecordCsvFiles(store.get(), {good, bad, other}, counts, problems));
    EXPECT_EQ(problems.Count(), 1u);
    EXPECT_EQ(problems.Shown()[0], bad + ": line 3: kind must be primary or secondary");
    EXPECT_EQ(store->RecordCount(), 0);

    CsvProblems missing;
    EXPECT_FALSE(ImportRecordCsvFiles(store.get(), {good, "/nonexistent/x.csv"}, counts, missing));
    EXPECT_EQ(store->RecordCount(), 0);

    CsvProblems checked;
    EXPECT_TRUE(ImportRecordCsvFiles(nullptr, {good, other}, counts, checked));
    EXPECT_EQ(counts, (std::vector<size_t>{2, 1}));
    EXPECT_EQ(store->RecordCount(), 0);

    CsvProblems none;
    ASSERT_TRUE(ImportRecordCsvFiles(store.get(), {good, other}, counts, none)) << none.Report();
    EXPECT_EQ(store->RecordCount(), 3);
    DirectoryPage page;
    ASSERT_TRUE(store->FindPage(QK_SECONDARY, test::IdKeyQuery("i2", "k2"), QF_ID24 | QF_KEY32, 0,
                                1, page, error));
    ASSERT_EQ(page.records.size(), 1u);
    EXPECT_EQ(TOV_TEXT(page.records[0].Address), "2.2.2.2");
}

}  // namespace
}  // namespace tov::server
