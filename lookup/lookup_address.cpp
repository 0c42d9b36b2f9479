// One address lookup of one query kind on a logged-in session.
#include <cstdlib>
#include <cstring>

#include "lookup/text_field.h"
#include "query/query_formats.h"
#include "session/ftp_ctrl.h"
#include "session/owned_text.h"

namespace tov {

char* CFtpCtrl::LookupAddress(uint32_t kind, const char* id, const char* key) {
    DirRecord query;
    std::memset(&query, 0, sizeof query);
    if (!CopyIntoField(query.Id24, id) || !CopyIntoField(query.Key32, key)) return nullptr;

    DirRecord result;
    std::memset(&result, 0, sizeof result);
    int32_t total = 0;  // not needed for a lookup, but Query always stores it
    if (Query(kind, &query, 0, 1, &result, &total) <= 0) return nullptr;

    // The server may fill all 24 bytes without a NUL: that is 24 characters.
    char address[sizeof result.Address + 1];
    const void* nul = std::memchr(result.Address, '\0', sizeof result.Address);
    const size_t length = nul == nullptr
                              ? sizeof result.Address
                              : static_cast<size_t>(static_cast<const char*>(nul) - result.Address);
    std::memcpy(address, result.Address, length);
    address[length] = '\0';
    return DuplicateText(address);
}

}  // namespace tov
