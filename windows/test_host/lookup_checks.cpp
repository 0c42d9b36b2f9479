// Both exports called as a host calls them, against the reference directory
// server's sample directory on port 21 of a loopback address, and against
// fake servers that never speak or cut a transfer. The login settings come
// from the environment (TOV_LOGIN_USER, TOV_LOGIN_PASSWORD).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "test_host/host_checks.h"
#include "test_host/host_exports.h"

namespace host {
namespace {

constexpr char kUntouched = '\x5a';
constexpr int kUntouchedCount = -7;

struct AddressCase {
    const char* what;
    const char* id;
    const char* key;
    int result;
    const char* address;  // null: the buffer stays untouched
};

// The sample directory holds gw-01/alpha under both kinds (the primary one
// wins) and vault-2/beta under the secondary kind only.
const AddressCase kAddressCases[] = {
    {"found under the primary kind", "gw-01", "alpha", TOV_RESULT_OK, "192.0.2.10"},
    {"found under the secondary kind", "vault-2", "beta", TOV_RESULT_OK, "198.51.100.20"},
    {"found by id alone", "printer-7", nullptr, TOV_RESULT_OK, "192.0.2.27"},
    {"not found under either kind", "no-such-id", "no-such-key", TOV_RESULT_FAILED, nullptr},
};

bool IsUntouched(const char* buffer, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (buffer[i] != kUntouched) return false;
    }
    return true;
}

void CheckAddressLookups(const Exports& exports, const char* server) {
    for (const AddressCase& c : kAddressCases) {
        std::printf("address lookup: %s\n", c.what);
        char address[64];
        std::memset(address, kUntouched, sizeof address);
        const int result = exports.getAddress(server, c.id, c.key, address);
        CheckNumber(result, c.result, __FILE__, __LINE__, c.what);
        if (c.address == nullptr) {
            Check(IsUntouched(address, sizeof address), __FILE__, __LINE__, "buffer untouched");
            continue;
        }
        CheckText(address, c.address, __FILE__, __LINE__, c.what);
        // Nothing is written past the terminating NUL.
        const size_t used = std::strlen(c.address) + 1;
        HOST_CHECK(IsUntouched(address + used, sizeof address - used));
    }
}

bool FieldIs(const char* field, size_t width, const char* text) {
    const size_t length = std::strlen(text);
    if (length >= width || std::memcmp(field, text, length) != 0) return false;
    for (size_t i = length; i < width; ++i) {
        if (field[i] != '\0') return false;
    }
    return true;
}

bool EntryIs(const GroupEntry& entry, const char* id, const char* key, const char* address,
             const char* label, const char* description) {
    static const char kZeros[sizeof entry.Reserved16] = {};
    return FieldIs(entry.Name, sizeof entry.Name, "lab") &&
           FieldIs(entry.Text16A, sizeof entry.Text16A, label) &&
           FieldIs(entry.Text256, sizeof entry.Text256, description) &&
           FieldIs(entry.Key32, sizeof entry.Key32, key) &&
           FieldIs(entry.Id24, sizeof entry.Id24, id) &&
           FieldIs(entry.Address, sizeof entry.Address, address) &&
           std::memcmp(entry.Reserved16, kZeros, sizeof kZeros) == 0;
}

// The group "lab" holds 45 primary records (three pages of 20, 20 and 5) and
// 3 secondary ones; Id24 comes back upper-cased.
void CheckGroupListing(const Exports& exports, const char* server) {
    std::printf("group listing: several pages of both kinds\n");
    constexpr int kPrimary = 45;
    constexpr int kSecondary = 3;
    static GroupEntry entries[kPrimary + kSecondary + 4];
    std::memset(entries, kUntouched, sizeof entries);
    int count = kUntouchedCount;
    HOST_CHECK_EQ(exports.getGroupList(server, "lab", &count, entries), TOV_RESULT_OK);
    if (!HOST_CHECK_EQ(count, kPrimary + kSecondary)) return;

    int wrong = 0;
    for (int i = 0; i < kPrimary + kSecondary; ++i) {
        char id[24], key[32], address[24], description[64];
        const bool spare = i >= kPrimary;
        const int n = spare ? i - kPrimary + 1 : i + 1;
        (void)std::snprintf(id, sizeof id, spare ? "LAB-SPARE-%d" : "LAB-%02d", n);
        (void)std::snprintf(key, sizeof key, spare ? "spare-%d" : "bench-%02d", n);
        (void)std::snprintf(address, sizeof address, spare ? "10.21.0.%d" : "10.20.0.%d", n);
        (void)std::snprintf(description, sizeof description,
                            spare ? "Spare bench %d" : "Lab bench %d", n);
        if (!EntryIs(entries[i], id, key, address, spare ? "spare" : "bench", description)) {
            std::printf("entry %d is not %s\n", i, id);
            ++wrong;
        }
    }
    HOST_CHECK_EQ(wrong, 0);
    HOST_CHECK(IsUntouched(reinterpret_cast<const char*>(&entries[kPrimary + kSecondary]),
                           4 * sizeof(GroupEntry)));

    std::printf("group listing: a name with no records\n");
    count = kUntouchedCount;
    HOST_CHECK_EQ(exports.getGroupList(server, "no-such-group", &count, entries), TOV_RESULT_OK);
    HOST_CHECK_EQ(count, 0);
}

// A bound for answers that must come at once: well above what a call takes
// under Wine, well below any time limit of the library.
constexpr ULONGLONG kAtOnceMilliseconds = 3000;

// No session: both exports return 1 and touch none of their outputs.
void CheckNoSession(const Exports& exports, const char* server, const char* what) {
    std::printf("no session: %s\n", what);
    char address[64];
    std::memset(address, kUntouched, sizeof address);
    const ULONGLONG start = GetTickCount64();
    CheckNumber(exports.getAddress(server, "gw-01", "alpha", address), TOV_RESULT_NO_SESSION,
                __FILE__, __LINE__, what);
    // A refused connection is not waited for.
    Check(GetTickCount64() - start < kAtOnceMilliseconds, __FILE__, __LINE__, what);
    HOST_CHECK(IsUntouched(address, sizeof address));

    static GroupEntry entries[4];
    std::memset(entries, kUntouched, sizeof entries);
    int count = kUntouchedCount;
    CheckNumber(exports.getGroupList(server, "lab", &count, entries), TOV_RESULT_NO_SESSION,
                __FILE__, __LINE__, what);
    HOST_CHECK_EQ(count, kUntouchedCount);
    HOST_CHECK(IsUntouched(reinterpret_cast<const char*>(entries), sizeof entries));
}

// A refused login: the same server with a password it does not accept. The
// C runtime's environment is the one the library reads.
void CheckRefusedLogin(const Exports& exports, const char* server) {
    const char* current = std::getenv("TOV_LOGIN_PASSWORD");
    const std::string saved = std::string("TOV_LOGIN_PASSWORD=") + (current ? current : "");
    HOST_CHECK_EQ(_putenv("TOV_LOGIN_PASSWORD=not-the-password"), 0);
    CheckNoSession(exports, server, "login refused");
    HOST_CHECK_EQ(_putenv(saved.c_str()), 0);
}

// A server that accepts the connection and never greets: the receive time
// limit ends the wait, and the call reports that no session was opened.
void CheckMuteServer(const Exports& exports, const char* server) {
    std::printf("no session: the server never greets\n");
    constexpr ULONGLONG kHangLimitMilliseconds = 120 * 1000;
    char address[64];
    std::memset(address, kUntouched, sizeof address);
    const ULONGLONG start = GetTickCount64();
    HOST_CHECK_EQ(exports.getAddress(server, "gw-01", "alpha", address), TOV_RESULT_NO_SESSION);
    HOST_CHECK(GetTickCount64() - start < kHangLimitMilliseconds);
    HOST_CHECK(IsUntouched(address, sizeof address));
}

// The first kind's transfer is cut after its header: the second kind's
// address still comes, at once, whether the server sends the cut transfer's
// closing reply at once, after the next command or not at all.
void CheckAfterCutTransfer(const Exports& exports, const char* server, const char* what) {
    std::printf("address lookup after a cut transfer: %s\n", what);
    char address[64];
    std::memset(address, kUntouched, sizeof address);
    const ULONGLONG start = GetTickCount64();
    CheckNumber(exports.getAddress(server, "any-id", "any-key", address), TOV_RESULT_OK, __FILE__,
                __LINE__, what);
    Check(GetTickCount64() - start < kAtOnceMilliseconds, __FILE__, __LINE__, what);
    CheckText(address, "10.0.2.0", __FILE__, __LINE__, what);
}

// The reason and text of the thread's last failure, as a host reads them.
void CheckLastFailure(const Exports& exports, int reason, const char* textPart, const char* what) {
    char text[192];
    std::memset(text, kUntouched, sizeof text);
    const int got = exports.getLastFailure(text, static_cast<int>(sizeof text));
    std::printf("  reason %d: %s\n", got, text);
    CheckNumber(got, reason, __FILE__, __LINE__, what);
    Check(std::strstr(text, textPart) != nullptr, __FILE__, __LINE__, what);
}

// The extended calls: the reason for each failure, and a listing bounded by
// the array (the group "lab" holds 48 records).
void CheckReasons(const Exports& exports, const ServerAddresses& addresses) {
    std::printf(
        "reasons: not found, refused connection, refused login, too many records, "
        "refused query, blocked data port\n");
    char address[64];
    exports.getAddress(addresses.server, "no-such-id", "no-such-key", address);
    CheckLastFailure(exports, TOV_FAILURE_NOT_FOUND, "no matching record", "not found");
    exports.getAddress(addresses.silent, "gw-01", "alpha", address);
    CheckLastFailure(exports, TOV_FAILURE_CONNECTION_REFUSED, "connection refused", "refused");
    const char* current = std::getenv("TOV_LOGIN_PASSWORD");
    const std::string saved = std::string("TOV_LOGIN_PASSWORD=") + (current ? current : "");
    HOST_CHECK_EQ(_putenv("TOV_LOGIN_PASSWORD=not-the-password"), 0);
    exports.getAddress(addresses.server, "gw-01", "alpha", address);
    CheckLastFailure(exports, TOV_FAILURE_LOGIN_REFUSED, "login refused", "login refused");
    HOST_CHECK_EQ(_putenv(saved.c_str()), 0);

    static GroupEntry entries[5];
    std::memset(entries, kUntouched, sizeof entries);
    int count = kUntouchedCount;
    int total = kUntouchedCount;
    HOST_CHECK_EQ(exports.getGroupListBounded(addresses.server, "lab", entries, 4, &count, &total),
                  TOV_RESULT_MORE_RECORDS);
    HOST_CHECK_EQ(count, 4);
    HOST_CHECK_EQ(total, 48);
    HOST_CHECK(IsUntouched(reinterpret_cast<const char*>(&entries[4]), sizeof(GroupEntry)));
    CheckLastFailure(exports, TOV_FAILURE_TOO_MANY_RECORDS, "more records", "too many");
    HOST_CHECK_EQ(exports.getGroupListBounded(addresses.server, "lab", nullptr, 0, &count, &total),
                  TOV_RESULT_MORE_RECORDS);
    HOST_CHECK_EQ(total, 48);
    HOST_CHECK_EQ(exports.getAddress(addresses.server, "gw-01", "alpha", address), TOV_RESULT_OK);
    CheckLastFailure(exports, TOV_FAILURE_NONE, "", "success");

    // Fake servers named by the script: a refused query and a data port
    // where nothing listens.
    if (const char* refusing = std::getenv("TOV_TEST_RETR_REFUSED_IP")) {
        exports.getAddress(refusing, "gw-01", "alpha", address);
        CheckLastFailure(exports, TOV_FAILURE_QUERY_REFUSED, "the query was refused: 550",
                         "query refused");
    }
    if (const char* noData = std::getenv("TOV_TEST_NO_DATA_IP")) {
        exports.getAddress(noData, "gw-01", "alpha", address);
        CheckLastFailure(exports, TOV_FAILURE_DATA_CONNECTION, "passive port range",
                         "data port blocked");
    }
}

}  // namespace

void CheckLookups(const Exports& exports, const ServerAddresses& addresses) {
    if (!HOST_CHECK(exports.getAddress != nullptr && exports.getGroupList != nullptr)) return;
    CheckAddressLookups(exports, addresses.server);
    CheckGroupListing(exports, addresses.server);
    CheckRefusedLogin(exports, addresses.server);
    CheckNoSession(exports, addresses.silent, "connection refused (nothing listening)");
    CheckMuteServer(exports, addresses.mute);
    CheckAfterCutTransfer(exports, addresses.cutThenClosing, "426 at once");
    CheckAfterCutTransfer(exports, addresses.cutThenLateClosing, "426 after the next command");
    CheckAfterCutTransfer(exports, addresses.cutWithoutClosing, "no closing reply");
    if (HOST_CHECK(exports.getGroupListBounded != nullptr && exports.getLastFailure != nullptr)) {
        CheckReasons(exports, addresses);
    }
}

}  // namespace host
