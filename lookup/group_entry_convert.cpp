#include "lookup/group_entry_convert.h"

#include <cstring>

#include "query/query_formats.h"

namespace tov {
namespace {

static_assert(sizeof(GroupEntry::Name) == sizeof(DirRecord::Name), "Name widths differ");
static_assert(sizeof(GroupEntry::Text16A) == sizeof(DirRecord::Text16A), "Text16A widths differ");
static_assert(sizeof(GroupEntry::Text256) == sizeof(DirRecord::Text256), "Text256 widths differ");
static_assert(sizeof(GroupEntry::Key32) == sizeof(DirRecord::Key32), "Key32 widths differ");
static_assert(sizeof(GroupEntry::Id24) == sizeof(DirRecord::Id24), "Id24 widths differ");
static_assert(sizeof(GroupEntry::Address) == sizeof(DirRecord::Address), "Address widths differ");

// Copies the text of a field up to and including its NUL, or the whole width
// when it has none; the rest of the (cleared) target stays zero.
template <size_t Width>
void CopyBoundedText(char (&target)[Width], const char (&source)[Width]) {
    const void* nul = std::memchr(source, '\0', Width);
    const size_t length =
        nul == nullptr ? Width : static_cast<size_t>(static_cast<const char*>(nul) - source) + 1;
    std::memcpy(target, source, length);
}

// 'a' to 'z' become upper case up to the NUL or the end of the field; every
// other byte stays as it is, whatever the locale.
template <size_t Width>
void UpperCaseAsciiLetters(char (&text)[Width]) {
    for (size_t i = 0; i < Width && text[i] != '\0'; ++i) {
        if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
    }
}

}  // namespace

void ConvertToGroupEntry(const DirRecord& record, GroupEntry& entry) {
    std::memset(&entry, 0, sizeof entry);
    CopyBoundedText(entry.Name, record.Name);
    CopyBoundedText(entry.Text16A, record.Text16A);
    CopyBoundedText(entry.Text256, record.Text256);
    CopyBoundedText(entry.Key32, record.Key32);
    CopyBoundedText(entry.Id24, record.Id24);
    UpperCaseAsciiLetters(entry.Id24);
    std::memcpy(entry.Address, record.Address, sizeof entry.Address);
}

}  // namespace tov
