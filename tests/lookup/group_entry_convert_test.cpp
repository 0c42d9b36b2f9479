/*
 * Checks how a received DirRecord is turned into a GroupEntry, one field per parameter row and
 * then for a record without any NUL. A row names its field through a FieldPair, which reaches the
 * same field in both structs, and gives the bytes received and the bytes expected. The shared test
 * body places those bytes in a zeroed record, converts it into an entry prefilled with a marker,
 * and then compares the field, the record and the rest of the entry. A last test pins the size and
 * offsets of GroupEntry.
 */
#include "lookup/group_entry_convert.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>

#include "query/query_formats.h"

namespace tov {
namespace {

// A field of the received record and the entry field it is copied to.
struct FieldPair {
    const char* name;
    // The accessors return plain pointers, which carry no array size, so the width is kept here.
    // It bounds both the copy into the record and the read from the entry, and must fit the array
    // in each struct.
    size_t width;
    char* (*inRecord)(DirRecord&);
    const char* (*inEntry)(const GroupEntry&);
};

const FieldPair kName{"Name", 68, [](DirRecord& r) { return r.Name; },
                      [](const GroupEntry& e) { return e.Name; }};
const FieldPair kText16A{"Text16A", 16, [](DirRecord& r) { return r.Text16A; },
                         [](const GroupEntry& e) { return e.Text16A; }};
const FieldPair kText256{"Text256", 256, [](DirRecord& r) { return r.Text256; },
                         [](const GroupEntry& e) { return e.Text256; }};
const FieldPair kKey32{"Key32", 32, [](DirRecord& r) { return r.Key32; },
                       [](const GroupEntry& e) { return e.Key32; }};
const FieldPair kId24{"Id24", 24, [](DirRecord& r) { return r.Id24; },
                      [](const GroupEntry& e) { return e.Id24; }};
const FieldPair kAddress{"Address", 24, [](DirRecord& r) { return r.Address; },
                         [](const GroupEntry& e) { return e.Address; }};

// Bytes of a field: text, then zeros up to the width.
std::string Field(const std::string& text, size_t width) {
    std::string bytes = text;
    // Zeros inside the text survive, because resize goes by length: the five bytes of "ab\0cd"
    // become 16 by adding eleven zeros. Text longer than the width would be cut.
    bytes.resize(width, '\0');
    return bytes;
}

struct ConvertCase {
    // Also used as the test's name, so it must be unique within the suite and made of letters,
    // digits and underscores.
    const char* label;
    const FieldPair* field;
    std::string received;  // the record's field, all its bytes
    std::string expected;  // the entry's field, all its bytes
};

// Test names and failure messages show the row by its label.
void PrintTo(const ConvertCase& row, std::ostream* out) { *out << row.label; }

class ConvertToGroupEntryField : public testing::TestWithParam<ConvertCase> {};

TEST_P(ConvertToGroupEntryField, CopiesAsTheFieldRuleSays) {
    const ConvertCase& c = GetParam();
    // A row of the wrong length stops here, before memcpy could read past the end of the received
    // bytes.
    ASSERT_EQ(c.received.size(), c.field->width);
    ASSERT_EQ(c.expected.size(), c.field->width);

    DirRecord record;
    std::memset(&record, 0, sizeof record);
    std::memcpy(c.field->inRecord(record), c.received.data(), c.field->width);
    const DirRecord before = record;
    GroupEntry entry;
    // The marker exposes bytes the conversion never writes: they would still be 0xAA and fail the
    // comparison with zero below.
    std::memset(&entry, 0xAA, sizeof entry);

    ConvertToGroupEntry(record, entry);

    // The explicit width makes the string include zeros and whatever follows them, so bytes after
    // a NUL are compared too.
    EXPECT_EQ(std::string(c.field->inEntry(entry), c.field->width), c.expected);
    // Byte for byte, padding included: both records are zero-filled first.
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
    EXPECT_EQ(std::memcmp(&before, &record, sizeof record), 0) << "the record must not change";
    // Every other field comes from an all-zero record field, or from nothing.
    const char* bytes = reinterpret_cast<const char*>(&entry);
    // The field's offset within the entry. For Id24 it is 372, so the loop skips bytes 372 to 395
    // and requires the other 412 of the 436 to be zero.
    const size_t begin = static_cast<size_t>(c.field->inEntry(entry) - bytes);
    for (size_t i = 0; i < sizeof entry; ++i) {
        if (i >= begin && i < begin + c.field->width) continue;
        ASSERT_EQ(bytes[i], 0) << "byte " << i << " of the entry";
    }
}

// Fills Name completely and leaves no room for a terminator, so the expected entry field is
// unterminated as well.
const std::string k68(68, 'n');
const std::string k24Lower = "abcdefghijklmnopqrstuvwx";

// Literals with a NUL inside are given their length, as "Smith\0junk" would otherwise end after
// five bytes. The row for ASCII letters uses the neighbours of the letter ranges, ` and { around a
// to z, @ and [ around A to Z, plus two bytes above 0x7F, to catch a range off by one or a
// locale-dependent conversion. The Address rows differ from the text rows: bytes after the NUL
// must arrive unchanged.
INSTANTIATE_TEST_SUITE_P(
    Rules, ConvertToGroupEntryField,
    testing::Values(
        ConvertCase{"NameStopsAtItsNul", &kName, Field(std::string("Smith\0junk", 10), 68),
                    Field("Smith", 68)},
        ConvertCase{"NameOfFullWidth", &kName, k68, k68},
        ConvertCase{"Text16AStopsAtItsNul", &kText16A, Field(std::string("ab\0cd", 5), 16),
                    Field("ab", 16)},
        ConvertCase{"Text16AOfFullWidth", &kText16A, std::string(16, 't'), std::string(16, 't')},
        ConvertCase{"Text256StopsAtItsNul", &kText256, Field(std::string("text\0\x01\x02", 7), 256),
                    Field("text", 256)},
        ConvertCase{"Text256OfFullWidth", &kText256, std::string(256, 'z'), std::string(256, 'z')},
        ConvertCase{"Key32KeepsItsCase", &kKey32, Field("lower-key", 32), Field("lower-key", 32)},
        ConvertCase{"Id24LettersUpperCased", &kId24, Field("ab-12cd", 24), Field("AB-12CD", 24)},
        ConvertCase{"Id24OfFullWidthUpperCasedThroughout", &kId24, k24Lower,
                    "ABCDEFGHIJKLMNOPQRSTUVWX"},
        ConvertCase{"Id24OnlyAsciiLettersChange", &kId24, Field("`az{\xe9\xff@[Z09", 24),
                    Field("`AZ{\xe9\xff@[Z09", 24)},
        ConvertCase{"Id24BytesAfterItsNulStayZero", &kId24, Field(std::string("id\0xyz", 6), 24),
                    Field("ID", 24)},
        ConvertCase{"AddressCopiedWhole", &kAddress,
                    Field(std::string("1.2.3.4\0tail\x7f\x01", 14), 24),
                    Field(std::string("1.2.3.4\0tail\x7f\x01", 14), 24)},
        ConvertCase{"AddressKeepsItsCase", &kAddress, k24Lower, k24Lower}),
    [](const testing::TestParamInfo<ConvertCase>& row) { return std::string(row.param.label); });

// A record with no NUL anywhere: every text is of full width, the dropped
// members leave no trace, and Reserved16 is zero.
TEST(ConvertToGroupEntry, RecordWithoutAnyNul) {
    DirRecord record;
    std::memset(&record, 'q', sizeof record);
    GroupEntry entry;
    std::memset(&entry, 0xAA, sizeof entry);

    ConvertToGroupEntry(record, entry);

    // Lengths are passed throughout because these fields hold no terminator, and reading them as C
    // strings would run on into the next field.
    EXPECT_EQ(std::string(entry.Name, 68), std::string(68, 'q'));
    EXPECT_EQ(std::string(entry.Text16A, 16), std::string(16, 'q'));
    EXPECT_EQ(std::string(entry.Text256, 256), std::string(256, 'q'));
    EXPECT_EQ(std::string(entry.Key32, 32), std::string(32, 'q'));
    // The only field whose letters change case.
    EXPECT_EQ(std::string(entry.Id24, 24), std::string(24, 'Q'));
    EXPECT_EQ(std::string(entry.Address, 24), std::string(24, 'q'));
    EXPECT_EQ(std::string(entry.Reserved16, 16), std::string(16, '\0'));
}

TEST(GroupEntryLayout, OffsetsOfTheHostRecord) {
    // Each offset is the sum of the widths before it, for example 68 + 16 = 84 for Text256, and
    // 420 + 16 gives the size of 436, so there is no padding. The numbers are written out so that
    // reordering or resizing a member fails here, even where the conversion tests still pass.
    EXPECT_EQ(sizeof(GroupEntry), 436u);
    EXPECT_EQ(offsetof(GroupEntry, Name), 0u);
    EXPECT_EQ(offsetof(GroupEntry, Text16A), 68u);
    EXPECT_EQ(offsetof(GroupEntry, Text256), 84u);
    EXPECT_EQ(offsetof(GroupEntry, Key32), 340u);
    EXPECT_EQ(offsetof(GroupEntry, Id24), 372u);
    EXPECT_EQ(offsetof(GroupEntry, Address), 396u);
    EXPECT_EQ(offsetof(GroupEntry, Reserved16), 420u);
}

}  // namespace
}  // namespace tov
