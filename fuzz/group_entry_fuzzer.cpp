// A received record, any bytes in any field (text from the server may fill
// its width without a NUL), turned into the GroupEntry a host reads. The
// entry must follow the copy rules field by field and nothing may be read
// or written outside the record and the entry.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "DllTovFtpCtrl.h"
#include "fuzz/fuzz_input.h"
#include "lookup/group_entry_convert.h"
#include "query/query_formats.h"

namespace {

// A string copy bounded by the width: the bytes up to the NUL (or the whole
// width), then zeros.
void CheckStringCopy(const char* entry, const char* record, size_t width, bool upper,
                     const char* what) {
    size_t length = strnlen(record, width);
    for (size_t i = 0; i < width; ++i) {
        char expected = 0;
        if (i < length) {
            expected = record[i];
            if (upper && expected >= 'a' && expected <= 'z')
                expected = static_cast<char>(expected - 32);
        }
        tovfuzz::Check(entry[i] == expected, what);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<tov::DirRecord> record(new tov::DirRecord);
    std::memset(record.get(), 0, sizeof(tov::DirRecord));
    std::memcpy(record.get(), data, size < sizeof(tov::DirRecord) ? size : sizeof(tov::DirRecord));
    tov::DirRecord before;
    std::memcpy(&before, record.get(), sizeof before);

    std::unique_ptr<GroupEntry> entry(new GroupEntry);
    std::memset(entry.get(), 0xA5, sizeof(GroupEntry));
    tov::ConvertToGroupEntry(*record, *entry);

    // A byte copy of the same object: its padding compares equal too.
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
    const bool same = std::memcmp(&before, record.get(), sizeof before) == 0;
    tovfuzz::Check(same, "record changed");
    CheckStringCopy(entry->Name, record->Name, sizeof entry->Name, false, "Name");
    CheckStringCopy(entry->Text16A, record->Text16A, sizeof entry->Text16A, false, "Text16A");
    CheckStringCopy(entry->Text256, record->Text256, sizeof entry->Text256, false, "Text256");
    CheckStringCopy(entry->Key32, record->Key32, sizeof entry->Key32, false, "Key32");
    CheckStringCopy(entry->Id24, record->Id24, sizeof entry->Id24, true, "Id24");
    tovfuzz::Check(std::memcmp(entry->Address, record->Address, sizeof entry->Address) == 0,
                   "Address not copied whole");
    for (char byte : entry->Reserved16) tovfuzz::Check(byte == 0, "Reserved16 not zero");
    return 0;
}
