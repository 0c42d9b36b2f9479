/*
 * Checks the text of a listing as table, CSV and JSON by writing hand-made entries into a string
 * stream. Most tests send a whole list through WriteListing at once; the page tests drive a
 * ListingWriter themselves, with Add for a record, EndPage after a page and Finish last. The
 * entries go in with raw bytes, and the expected text shows what each format makes of control
 * bytes, quotes and bytes that are not UTF-8. Each test has its own stream, so no state passes
 * between them.
 */
#include "tools/entry_output.h"

#include "tools/safe_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

namespace tov::tools {
namespace {

// The entry starts zeroed and each copy stops one byte short of its field, so the last byte stays
// NUL and a longer text is cut silently. A test that needs a field full to its last byte must fill
// it by hand.
GroupEntry Entry(const char* name, const char* id, const char* key, const char* address,
                 const char* text16a = "", const char* text256 = "") {
    GroupEntry e{};
    std::strncpy(e.Name, name, sizeof e.Name - 1);
    std::strncpy(e.Id24, id, sizeof e.Id24 - 1);
    std::strncpy(e.Key32, key, sizeof e.Key32 - 1);
    std::strncpy(e.Address, address, sizeof e.Address - 1);
    std::strncpy(e.Text16A, text16a, sizeof e.Text16A - 1);
    std::strncpy(e.Text256, text256, sizeof e.Text256 - 1);
    return e;
}

std::string Listing(const std::vector<GroupEntry>& entries, ListingFormat format) {
    std::ostringstream out;
    WriteListing(out, entries, format);
    return out.str();
}

// A table line: each cell padded to its field's width and two blanks, the
// kind first; no blanks at the end.
std::string TableLine(const std::vector<std::string>& cells) {
    // Six widths serve seven cells, as the last cell is not padded. Cells must fit their columns,
    // because the subtraction below is unsigned. "lab" in the 68 wide Name column gets 68 - 3 + 2
    // = 67 blanks.
    const size_t widths[] = {9, 68, 24, 32, 24, 16};
    std::string line;
    for (size_t c = 0; c < cells.size(); ++c) {
        line += cells[c];
        if (c + 1 < cells.size()) line.append(widths[c] - cells[c].size() + 2, ' ');
    }
    // Empty cells at the end leave only padding, as in the LAB-SPARE-1 row, which has to stop
    // right after its address.
    line.erase(line.find_last_not_of(' ') + 1);
    return line + "\n";
}

// The widths come from the fields, so every page lines up with the first.
TEST(EntryOutput, TableAlignsColumnsAndCountsRecords) {
    std::ostringstream out;
    ListingWriter writer(out, ListingFormat::Table);
    writer.Add(Entry("lab", "LAB-01", "bench-01", "10.20.0.1", "bench", "Lab bench 1"), "primary");
    writer.EndPage();
    // No EndPage follows this record, so Finish has to write it, and without a second line of
    // titles.
    writer.Add(Entry("lab", "LAB-SPARE-1", "k", "10.21.0.1"), "secondary");
    writer.Finish(true);
    EXPECT_EQ(out.str(),
              TableLine({"Kind", "Name", "Id24", "Key32", "Address", "Text16A", "Text256"}) +
                  TableLine({"primary", "lab", "LAB-01", "bench-01", "10.20.0.1", "bench",
                             "Lab bench 1"}) +
                  TableLine({"secondary", "lab", "LAB-SPARE-1", "k", "10.21.0.1", "", ""}) +
                  "2 records\n");
    EXPECT_EQ(Listing({}, ListingFormat::Table), "(no records)\n");
}

TEST(EntryOutput, FieldsFromTheServerAreReadWithinTheirWidth) {
    GroupEntry full = Entry("", "", "", "");
    std::memset(full.Name, 'n', sizeof full.Name);  // no NUL: exactly 68 characters
    std::memset(full.Address, 0, sizeof full.Address);
    // Seven characters, the NUL and four more bytes make 12; a string copy would stop at the NUL
    // and leave out the rest.
    std::memcpy(full.Address, "1.2.3.4\0junk", 12);  // bytes after the NUL are not text
    const std::string csv = Listing({full}, ListingFormat::Csv);
    // The comma straight after the 68th n shows that reading stopped at the end of the field and
    // did not run on into the next one.
    EXPECT_NE(csv.find(std::string(68, 'n') + ",,,1.2.3.4,,"), std::string::npos) << csv;
}

struct FormatCase {
    const char* what;
    GroupEntry entry;
    ListingFormat format;
    std::string expectedPart;
};

TEST(EntryOutput, EachFormatEscapesWhatItMust) {
    // Parts that begin with a line end and a comma tie the name to the start of a record whose
    // kind is empty. The C1 case splits its literal because a hex escape takes in all hex digits
    // that follow, so the 1 would join the 9b.
    const FormatCase cases[] = {
        {"CSV header", Entry("a", "b", "c", "d"), ListingFormat::Csv,
         "kind,name,id24,key32,address,text16a,text256\r\n,a,b,c,d,,\r\n"},
        {"CSV quotes commas and quotes", Entry("a,b", "say \"x\"", "k", "d"), ListingFormat::Csv,
         "\"a,b\",\"say \"\"x\"\"\",k,d"},
        {"CSV escapes line breaks", Entry("two\nlines", "", "", ""), ListingFormat::Csv,
         "\r\n,two\\x0Alines,"},
        {"CSV escapes control bytes", Entry("bad\x1b[2J", "", "", ""), ListingFormat::Csv,
         "\r\n,bad\\x1B[2J,"},
        {"table escapes control bytes", Entry("bad\x1b[2Jname", "", "", ""), ListingFormat::Table,
         "bad\\x1B[2Jname"},
        {"table escapes C1 controls",
         Entry("a\xc2\x9b"
               "1m",
               "", "", ""),
         ListingFormat::Table, "a\\xC2\\x9B1m"},
        {"table escapes bytes that are not UTF-8", Entry("caf\xe9", "", "", ""),
         ListingFormat::Table, "caf\\xE9"},
        {"JSON escapes control characters", Entry("bad\x1b[2J\x7f", "", "", ""),
         ListingFormat::Json, "\"name\": \"bad\\u001B[2J\\u007F\""},
        {"JSON escapes quotes", Entry("q\"uote", "", "", ""), ListingFormat::Json,
         "\"name\": \"q\\\"uote\""},
        {"JSON replaces bytes that are not UTF-8", Entry("caf\xe9", "", "", ""),
         ListingFormat::Json, "\"name\": \"caf\xef\xbf\xbd\""},
    };
    for (const FormatCase& c : cases) {
        const std::string text = Listing({c.entry}, c.format);
        EXPECT_NE(text.find(c.expectedPart), std::string::npos) << c.what << ":\n" << text;
    }
}

TEST(EntryOutput, JsonIsAnArrayOfRecords) {
    const auto json = nlohmann::json::parse(Listing(
        {Entry("n", "I", "k", "a", "t", "long"), Entry("n2", "", "", "")}, ListingFormat::Json));
    ASSERT_TRUE(json.is_array());
    ASSERT_EQ(json.size(), 2u);
    // Objects compare equal whatever the order of their keys, so this holds only names and values.
    EXPECT_EQ(json[0], (nlohmann::json{{"kind", ""},
                                       {"name", "n"},
                                       {"id24", "I"},
                                       {"key32", "k"},
                                       {"address", "a"},
                                       {"text16a", "t"},
                                       {"text256", "long"}}));
    EXPECT_EQ(nlohmann::json::parse(Listing({}, ListingFormat::Json)), nlohmann::json::array());
}

// Columns line up on a terminal whatever the script: wide characters take
// two columns, combining marks none.
TEST(EntryOutput, TableAlignsByDisplayWidth) {
    const std::string table =
        Listing({Entry("\xe6\x9d\xb1\xe4\xba\xac", "X1", "k", "1.2.3.4"),  // two wide
                 Entry("Zu\xcc\x88rich", "X2", "k", "1.2.3.4"),            // u + combining
                 Entry("Z\xc3\xbcrich", "X3", "k", "1.2.3.4")},            // precomposed
                ListingFormat::Table);
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // titles
    for (int row = 0; row < 3; ++row) {
        ASSERT_TRUE(std::getline(lines, line));
        // The Id24 column starts after the kind and the Name column's 68.
        const size_t id = line.find('X');
        // That is 81 columns. Two wide characters fill four columns with six bytes, so their line
        // takes 83 bytes to get there, while the precomposed name takes 82.
        EXPECT_EQ(DisplayWidth(line.substr(0, id)), 9u + 2 + 68 + 2) << line;
    }
}

TEST(EntryOutput, EachPageIsWrittenWhenItEnds) {
    for (const ListingFormat format :
         {ListingFormat::Table, ListingFormat::Csv, ListingFormat::Json}) {
        std::ostringstream out;
        ListingWriter writer(out, format);
        writer.Add(Entry("first", "", "", ""));
        writer.EndPage();
        // Looked for before Finish: a record may not be held back until the widths of later ones
        // are known.
        EXPECT_NE(out.str().find("first"), std::string::npos);
        writer.Add(Entry("second-and-wider", "", "", ""));
        writer.EndPage();
        EXPECT_NE(out.str().find("second-and-wider"), std::string::npos);
        writer.Finish(true);
        EXPECT_EQ(writer.Count(), 2u);
    }
}

TEST(EntryOutput, AnIncompleteJsonListingIsStillAnArray) {
    std::ostringstream out;
    ListingWriter writer(out, ListingFormat::Json);
    writer.Add(Entry("n", "", "", ""));
    writer.EndPage();
    // Even when told that the listing is incomplete, Finish has to close the array, or parse would
    // throw.
    writer.Finish(false);
    EXPECT_EQ(nlohmann::json::parse(out.str()).size(), 1u);
}

}  // namespace
}  // namespace tov::tools
