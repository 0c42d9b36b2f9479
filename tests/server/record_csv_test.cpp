/*
 * Checks the reading of records from CSV text, from splitting rows to storing a whole file.
 * CsvRows is tested alone first, then ParseRecordCsv, which fills typed records or gives a
 * message, and last ImportRecordCsvFile, which puts the records into a real test database. The
 * parser tests need no store; the import test reads its result back through a query.
 */
#include "server/record_csv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "server/csv_rows.h"
#include "server/directory_open.h"
#include "server_test_support.h"

namespace tov::server {
namespace {

using testing::Text;

TEST(CsvRows, SplitsQuotedFieldsAndLineBreaks) {
    CsvRows rows("a,\"b,c\",\"say \"\"hi\"\"\"\r\n\r\n\"two\nlines\",,x\n");
    std::vector<std::string> fields;
    ASSERT_TRUE(rows.Next(fields));
    EXPECT_EQ(fields, (std::vector<std::string>{"a", "b,c", "say \"hi\""}));
    ASSERT_TRUE(rows.Next(fields));
    EXPECT_EQ(rows.Line(), 3u);
    EXPECT_EQ(fields, (std::vector<std::string>{"two\nlines", "", "x"}));
    EXPECT_FALSE(rows.Next(fields));
    EXPECT_TRUE(rows.Error().empty());
}

TEST(RecordCsv, ReadsEveryColumn) {
    // The rows cover different forms: the kind as a word in either case or as a number, integers
    // in decimal or hex, and empty fields. 0x10 reads as 16.
    const std::string text =
        "kind,name,text16a,data128,text256,key32,id24,address,extra16,word1,word2,word3,"
        "value32,text16b\n"
        "primary,office,label,00ff10,\"Long, text\",alpha,gw-01,192.0.2.1,ex,1,65535,0x10,"
        "-5,tb\n"
        "SECONDARY,lab,,,,,,10.0.0.1,,,,,,\n"
        "0x0201,x,,,,,,,,,,,4294967295,\n";
    std::vector<KindedRecord> records;
    std::string error;
    ASSERT_TRUE(ParseRecordCsv(text, records, error)) << error;
    ASSERT_EQ(records.size(), 3u);
    const DirRecord& r = records[0].record;
    EXPECT_EQ(records[0].kind, QK_PRIMARY);
    EXPECT_EQ(TOV_TEXT(r.Name), "office");
    EXPECT_EQ(TOV_TEXT(r.Text16A), "label");
    EXPECT_EQ(r.Data128[0], 0x00);
    EXPECT_EQ(r.Data128[1], 0xff);
    EXPECT_EQ(r.Data128[2], 0x10);
    EXPECT_EQ(TOV_TEXT(r.Text256), "Long, text");
    EXPECT_EQ(TOV_TEXT(r.Key32), "alpha");
    EXPECT_EQ(TOV_TEXT(r.Id24), "gw-01");
    EXPECT_EQ(TOV_TEXT(r.Address), "192.0.2.1");
    EXPECT_EQ(TOV_TEXT(r.Extra16), "ex");
    EXPECT_EQ(r.Word1, 1);
    EXPECT_EQ(r.Word2, 65535);
    EXPECT_EQ(r.Word3, 16);
    EXPECT_EQ(r.Value32, -5);
    EXPECT_EQ(TOV_TEXT(r.Text16B), "tb");
    EXPECT_EQ(records[1].kind, QK_SECONDARY);
    EXPECT_EQ(records[2].kind, QK_SECONDARY);
    // Value32 is signed but also takes the upper unsigned half, so 4294967295 is stored with the
    // same 32 bits as -1.
    EXPECT_EQ(records[2].record.Value32, -1);
}

TEST(RecordCsv, AddressMayFillItsWholeWidth) {
    std::vector<KindedRecord> records;
    std::string error;
    // 24 characters leave no room for a terminating zero, so the text has to be read back by the
    // width of the field.
    ASSERT_TRUE(
        ParseRecordCsv("kind,address\nprimary," + std::string(24, 'a') + "\n", records, error));
    EXPECT_EQ(TOV_TEXT(records[0].record.Address), std::string(24, 'a'));
}

// One refused input and a part of the message it must give. The text is a borrowed pointer, so a
// string built at run time has to outlive the table.
struct BadCsv {
    const char* text;
    const char* messagePart;
};

TEST(RecordCsv, RefusesBadInputNamingTheLine) {
    // 69 characters are one more than the name column takes here.
    const std::string longName = "kind,name\nprimary," + std::string(69, 'n') + "\n";
    // Several cases sit just past a limit: 65536 is one above the word range and 4294967296 one
    // above 32 bits. The data128 cases fail for an odd number of digits and for characters that
    // are not hex.
    const BadCsv cases[] = {
        {"", "no header"},
        {"name,address\nx,y\n", "no kind column"},
        {"kind,colour\nprimary,red\n", "unknown column"},
        {"kind,name,name\nprimary,a,b\n", "appears twice"},
        {"kind,name\nprimary,a\ntertiary,b\n", "line 3: kind"},
        {"kind,name\nprimary\n", "line 2: expected 2 fields"},
        {longName.c_str(), "name is longer than 68"},
        {"kind,word1\nprimary,65536\n", "word"},
        {"kind,word1\nprimary,12abc\n", "word"},
        {"kind,value32\nprimary,4294967296\n", "value32"},
        {"kind,data128\nprimary,abc\n", "data128"},
        {"kind,data128\nprimary,zz\n", "data128"},
        {"kind,name\nprimary,\"open\n", "never closed"},
        {"kind,name\nprimary,ab\"c\n", "stray quote"},
    };
    for (const BadCsv& c : cases) {
        std::vector<KindedRecord> records;
        std::string error;
        EXPECT_FALSE(ParseRecordCsv(c.text, records, error)) << c.text;
        EXPECT_NE(error.find(c.messagePart), std::string::npos)
            << "input: " << c.text << "\nmessage: " << error;
    }
}

TEST(RecordCsv, ImportIsAllOrNothing) {
    std::string error;
    auto store = OpenDirectory(testing::TestDatabase("csv-import"), error);
    ASSERT_NE(store, nullptr) << error;
    // The leading colons are needed because a plain testing here finds tov::server::testing, not
    // the GoogleTest namespace.
    const std::string good = ::testing::TempDir() + "/tovdird-good.csv";
    const std::string bad = ::testing::TempDir() + "/tovdird-bad.csv";
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before the import opens it.
    std::ofstream(good) << "kind,name,id24,key32,address\nprimary,n,i1,k1,1.1.1.1\n"
                           "secondary,n,i2,k2,2.2.2.2\n";
    // The good row comes before the bad one, so an import that stored rows as it read them would
    // leave one behind.
    std::ofstream(bad) << "kind,name\nprimary,ok\nnone,bad\n";

    size_t imported = 0;
    ASSERT_TRUE(ImportRecordCsvFile(*store, good, imported, error)) << error;
    EXPECT_EQ(imported, 2u);
    EXPECT_FALSE(ImportRecordCsvFile(*store, bad, imported, error));
    EXPECT_NE(error.find("line 3"), std::string::npos) << error;
    EXPECT_FALSE(ImportRecordCsvFile(*store, "/nonexistent/x.csv", imported, error));
    // Still the two records of the first import: neither the file with a bad row nor the one that
    // cannot be opened added any.
    EXPECT_EQ(store->RecordCount(), 2);

    DirectoryPage page;
    ASSERT_TRUE(store->FindPage(QK_SECONDARY, testing::IdKeyQuery("i2", "k2"), QF_ID24 | QF_KEY32,
                                0, 1, page, error));
    ASSERT_EQ(page.records.size(), 1u);
    EXPECT_EQ(TOV_TEXT(page.records[0].Address), "2.2.2.2");
    (void)std::remove(good.c_str());
    (void)std::remove(bad.c_str());
}

}  // namespace
}  // namespace tov::server
