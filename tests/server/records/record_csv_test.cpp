/*
 * Checks both directions between CSV text and directory records, without a database. CsvRows
 * splits text into fields, ParseRecordCsv turns them into typed records or a list of problems, and
 * the writer's output is parsed again to show that nothing is lost. Parsing is tried in two forms:
 * one fills a vector and an error string, the other hands records to a callback and collects
 * faults in CsvProblems.
 */
#include "server/records/record_csv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "server/records/csv_rows.h"
#include "server/records/record_csv_writer.h"
#include "tests/server/support/query_helpers.h"

namespace tov::server {
namespace {

using test::Text;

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

TEST(CsvRows, DropsSpaceAroundFieldsButNotWithinQuotesAndSkipsAMark) {
    CsvRows rows("\xEF\xBB\xBF  a , b\tc\t,\" q \" ,\"\"\n \t \n\tx\r\n");
    std::vector<std::string> fields;
    ASSERT_TRUE(rows.Next(fields));
    EXPECT_EQ(fields, (std::vector<std::string>{"a", "b\tc", " q ", ""}));
    ASSERT_TRUE(rows.Next(fields)) << "a line of blanks is no row";
    EXPECT_EQ(rows.Line(), 3u);
    EXPECT_EQ(fields, (std::vector<std::string>{"x"}));
    EXPECT_FALSE(rows.Next(fields));
    EXPECT_TRUE(rows.Error().empty());
}

TEST(RecordCsv, ReadsEveryColumn) {
    const std::string text =
        "kind,name,text16a,data128,text256,key32,id24,address,extra16,word1,word2,word3,"
        "value32,text16b,tail16\n"
        "primary,office,label,00ff10,\"Long, text\",alpha,gw-01,192.0.2.1,ex,1,65535,0x10,"
        "-5,tb,0a\n"
        "SECONDARY,lab,,,,,,10.0.0.1,,,,,,,\n"
        "0x0201,x,,,,,,,,,,,4294967295,,\n";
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
    // Hex columns fill from the first byte, so the two digits 0a land in Tail16[0].
    EXPECT_EQ(r.Tail16[0], 0x0a);
    EXPECT_EQ(records[1].kind, QK_SECONDARY);
    EXPECT_EQ(records[2].kind, QK_SECONDARY);
    // 4294967295 is accepted for a signed field and keeps its 32 bits, which read as -1.
    EXPECT_EQ(records[2].record.Value32, -1);
}

TEST(RecordCsv, QueryFieldsHoldWhatAClientCanAskForOtherFieldsTheirWholeWidth) {
    struct FitCase {
        const char* column;
        size_t length;
        bool fits;
    };
    // Name, key32 and id24 stop one short of 68, 32 and 24, whereas address takes all 24
    // characters and fails at 25. The other text columns are tried at the full width they accept.
    const FitCase cases[] = {
        {"name", 67, true},    {"name", 68, false},    {"key32", 31, true},
        {"key32", 32, false},  {"id24", 23, true},     {"id24", 24, false},
        {"address", 24, true}, {"address", 25, false}, {"text16a", 16, true},
        {"extra16", 16, true}, {"text256", 256, true},
    };
    for (const FitCase& c : cases) {
        std::vector<KindedRecord> records;
        std::string error;
        const std::string text =
            std::string("kind,") + c.column + "\nprimary," + std::string(c.length, 'x') + "\n";
        EXPECT_EQ(ParseRecordCsv(text, records, error), c.fits) << c.column << " " << c.length;
        if (!c.fits) {
            // The message must give the line and then the column, so the person importing can find
            // the field.
            EXPECT_NE(error.find("line 2: " + std::string(c.column)), std::string::npos) << error;
        }
    }
}

struct BadCsv {
    const char* text;
    const char* messagePart;
};

TEST(RecordCsv, RefusesBadInputNamingTheLine) {
    // The table keeps a pointer into this string, so it has to live as long as the cases do.
    const std::string longName = "kind,name\nprimary," + std::string(69, 'n') + "\n";
    // Near the end, the quoted \" 5\" keeps its space and so is no integer, though an unquoted one
    // would be trimmed. The tail16 value has 34 hex digits, 17 bytes, one more than the field
    // holds.
    const BadCsv cases[] = {
        {"", "no header"},
        {"name,address\nx,y\n", "no kind column"},
        {"kind,colour\nprimary,red\n", "unknown column"},
        {"kind,name,name\nprimary,a,b\n", "appears twice"},
        {"kind,name\nprimary,a\ntertiary,b\n", "line 3: kind"},
        {"kind,name\nprimary\n", "line 2: expected 2 fields"},
        {longName.c_str(), "name has 69 characters"},
        {"kind,word1\nprimary,65536\n", "word"},
        {"kind,word1\nprimary,12abc\n", "word"},
        {"kind,value32\nprimary,4294967296\n", "value32"},
        {"kind,data128\nprimary,abc\n", "data128"},
        {"kind,data128\nprimary,zz\n", "data128"},
        {"kind,name\nprimary,\"open\n", "never closed"},
        {"kind,name\nprimary,ab\"c\n", "stray quote"},
        {"kind,word1\nprimary,\" 5\"\n", "word"},
        {"kind,tail16\nprimary,00112233445566778899aabbccddeeff00\n", "tail16"},
    };
    for (const BadCsv& c : cases) {
        std::vector<KindedRecord> records;
        std::string error;
        EXPECT_FALSE(ParseRecordCsv(c.text, records, error)) << c.text;
        EXPECT_NE(error.find(c.messagePart), std::string::npos)
            << "input: " << c.text << "\nmessage: " << error;
    }
}

TEST(RecordCsv, ReportsEveryFaultUpToABound) {
    std::string text = "kind,name,word1\n";
    for (int i = 0; i < 120; ++i) text += i % 2 == 0 ? "primary,ok,1\n" : "primary,bad,x\n";
    text += "tertiary,bad,x\n";
    CsvProblems problems;
    size_t good = 0;
    // The callback gets good rows even when others fail, so a caller must not treat them as
    // accepted until the parse has returned true.
    EXPECT_FALSE(ParseRecordCsv(
        text, "f.csv", [&](const KindedRecord&) { ++good; }, problems));
    EXPECT_EQ(good, 60u);
    EXPECT_EQ(problems.Count(), 62u);  // the last line has two
    ASSERT_EQ(problems.Shown().size(), CsvProblems::kShown);
    EXPECT_EQ(problems.Shown()[0], "f.csv: line 3: word fields must be integers 0..65535");
    // 62 problems with 12 left over means 50 are listed. Count goes on past that bound, while
    // Shown stops at it.
    EXPECT_NE(problems.Report().find("... and 12 more"), std::string::npos);

    CsvProblems header;
    EXPECT_FALSE(ParseRecordCsv(
        "name,colour\nx,y\n", "", [](const KindedRecord&) {}, header));
    // Both header faults are reported together, the unknown column and the absent kind, and the
    // row below adds none.
    EXPECT_EQ(header.Count(), 2u) << header.Report();
}

TEST(RecordCsvWriter, WritesWhatReadsBackToTheSameRecords) {
    // The empty braces zero the whole record, which the byte comparison at the end relies on:
    // bytes after a text's end must match as well.
    KindedRecord full{QK_SECONDARY, {}};
    DirRecord& r = full.record;
    // Outer spaces survive just when the field is written in quotes, since the reader trims
    // unquoted ones. The leading tab in Extra16 tests the same rule.
    std::strcpy(r.Name, " spaced name ");
    std::strcpy(r.Text16A, "a,b");
    // The cast keeps the low byte, so i = 37 gives 259 and stores 3. The 28 bytes after these stay
    // zero.
    for (size_t i = 0; i < 100; ++i) r.Data128[i] = static_cast<uint8_t>(i * 7);
    // Quotes, a CR LF and a tab in one text: the quotes must be escaped, and the line break must
    // come back as the same two bytes.
    std::strcpy(r.Text256, "say \"hi\"\r\nand\tgo");
    std::strcpy(r.Key32, "key");
    std::strcpy(r.Id24, "Mixed-Case");
    std::memset(r.Address, '9', sizeof r.Address);  // its whole width
    std::strcpy(r.Extra16, "\tx");
    r.Word1 = 65535;
    r.Word3 = 7;
    r.Value32 = INT32_MIN;
    std::strcpy(r.Text16B, "utf-8 \xC3\xA9");
    // Just the last byte is set, so the zeros before it have to be written out to keep it in its
    // place.
    r.Tail16[15] = 0xff;
    const KindedRecord empty{QK_PRIMARY, {}};

    std::ostringstream out;
    WriteRecordCsvHeader(out);
    WriteRecordCsvRow(out, full);
    WriteRecordCsvRow(out, empty);
    std::vector<KindedRecord> back;
    std::string error;
    ASSERT_TRUE(ParseRecordCsv(out.str(), back, error)) << error << "\n" << out.str();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].kind, QK_SECONDARY);
    EXPECT_EQ(back[1].kind, QK_PRIMARY);
    // Byte for byte: both sides are zero-filled first.
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
    EXPECT_EQ(std::memcmp(&back[0].record, &full.record, sizeof full.record), 0) << out.str();
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
    EXPECT_EQ(std::memcmp(&back[1].record, &empty.record, sizeof empty.record), 0);
}

}  // namespace
}  // namespace tov::server
