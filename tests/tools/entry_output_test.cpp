#include "tools/entry_output.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

namespace tov::tools {
namespace {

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

TEST(EntryOutput, TableAlignsColumnsAndCountsRecords) {
    const std::string table =
        Listing({Entry("lab", "LAB-01", "bench-01", "10.20.0.1", "bench", "Lab bench 1"),
                 Entry("lab", "LAB-SPARE-1", "k", "10.21.0.1")},
                ListingFormat::Table);
    EXPECT_EQ(table,
              "Name  Id24         Key32     Address    Text16A  Text256\n"
              "lab   LAB-01       bench-01  10.20.0.1  bench    Lab bench 1\n"
              "lab   LAB-SPARE-1  k         10.21.0.1           \n"
              "2 records\n");
    EXPECT_EQ(Listing({}, ListingFormat::Table), "(no records)\n");
}

TEST(EntryOutput, FieldsFromTheServerAreReadWithinTheirWidth) {
    GroupEntry full = Entry("", "", "", "");
    std::memset(full.Name, 'n', sizeof full.Name);  // no NUL: exactly 68 characters
    std::memset(full.Address, 0, sizeof full.Address);
    std::memcpy(full.Address, "1.2.3.4\0junk", 12);  // bytes after the NUL are not text
    const std::string csv = Listing({full}, ListingFormat::Csv);
    EXPECT_NE(csv.find(std::string(68, 'n') + ",,,1.2.3.4,,"), std::string::npos) << csv;
}

struct FormatCase {
    const char* what;
    GroupEntry entry;
    ListingFormat format;
    std::string expectedPart;
};

TEST(EntryOutput, EachFormatEscapesWhatItMust) {
    const FormatCase cases[] = {
        {"CSV header", Entry("a", "b", "c", "d"), ListingFormat::Csv,
         "name,id24,key32,address,text16a,text256\r\na,b,c,d,,\r\n"},
        {"CSV quotes commas and quotes", Entry("a,b", "say \"x\"", "k", "d"), ListingFormat::Csv,
         "\"a,b\",\"say \"\"x\"\"\",k,d"},
        {"CSV quotes line breaks", Entry("two\nlines", "", "", ""), ListingFormat::Csv,
         "\"two\nlines\""},
        {"table hides control bytes", Entry("bad\x1b[2Jname", "", "", ""), ListingFormat::Table,
         "bad?[2Jname"},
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
    EXPECT_EQ(json[0], (nlohmann::json{{"name", "n"},
                                       {"id24", "I"},
                                       {"key32", "k"},
                                       {"address", "a"},
                                       {"text16a", "t"},
                                       {"text256", "long"}}));
    EXPECT_EQ(nlohmann::json::parse(Listing({}, ListingFormat::Json)), nlohmann::json::array());
}

}  // namespace
}  // namespace tov::tools
