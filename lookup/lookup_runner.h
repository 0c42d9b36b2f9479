// The two lookups behind the exports, with the server's port and the
// credentials as parameters, so the command-line tool and the tests can run
// them against servers on other ports. The exports call them with port 21
// and the login settings.
#pragma once

#include <cstdint>

#include "DllTovFtpCtrl.h"
#include "session/deadline.h"
#include "session/tls_settings.h"

namespace tov {

struct LookupTarget {
    const char* server;  // dotted-decimal IPv4 text
    int port;
    const char* user;
    const char* password;
    // Sends what is already known without waiting (CFtpCtrl::SetPipelining).
    // A server that throws away commands sent ahead is recognised by the
    // reply it never sends: the call then goes on once, on a fresh session
    // without pipelining, from the step whose reply was lost.
    bool pipelining = false;
    // TLS for the session (CFtpCtrl::SetTls); null for plain FTP.
    const TlsSettings* tls = nullptr;
    // Bounds the whole call (CallTimeout); none by default.
    Deadline callDeadline{};
};

// Records asked for by one page of a group listing.
inline constexpr int32_t kGroupPageSize = 20;
// Longest id, key and name a lookup accepts (their fields less the NUL).
inline constexpr int kMaxIdLength = 23;
inline constexpr int kMaxKeyLength = 31;
inline constexpr int kMaxNameLength = 67;

// As TOVGetAddress. Result 1 without connecting when server or address is
// null or a credential is null or cannot travel in its command line; 2
// without connecting when id or key is too long for its field, or when
// neither holds text (such a request would match every record). Refusals
// are named through RefuseCall (lookup/call_failure.h).
int RunAddressLookup(const LookupTarget& target, const char* id, const char* key, char* address);

// Receives the entries of a group listing as they are converted.
class GroupEntrySink {
public:
    virtual ~GroupEntrySink() = default;
    // Called once the session is logged in, before any entry.
    virtual void Begin() = 0;
    // One complete entry; entries of QK_PRIMARY come first, then those of
    // QK_SECONDARY, each kind in the order the server sent them. Only
    // called while HasRoom().
    virtual void Accept(const GroupEntry& entry) = 0;
    // False once the sink can take no more entries: the listing then stops
    // paging and only learns the totals (RunGroupListing's `totals`).
    virtual bool HasRoom() const { return true; }
};

// What a group listing learnt of the server's records.
struct ListingTotals {
    // The latest Total of each pass that began, added up.
    int64_t reported = 0;
    // An entry found the sink without room.
    bool overflowed = false;
};

// As TOVGetGroupList, delivering entries to sink. Result 1 without connecting
// when server is null, a credential is refused or maxEntries is negative, 2
// without connecting when name is too long (Begin is not called on these
// paths). A pass delivers no more entries than the latest Total of that
// pass; a page that brings no record while short of it, or that would carry
// the count past it (only the entries up to the total are delivered), ends
// the call with 2. A positive maxEntries bounds both passes together: a
// Total that would carry them past it ends the call with 2 before any entry
// of that page is delivered, and no more than maxEntries are ever delivered.
// kNoGroupEntryBound (0) sets no bound.
// A sink that runs out of room ends the pass under way after its current
// page, the next pass still asks its first page to learn its Total, and the
// call returns TOV_RESULT_MORE_RECORDS (3) unless an exchange failed.
// `totals`, when not null, receives what was learnt on every path that
// connected.
int RunGroupListing(const LookupTarget& target, const char* name, GroupEntrySink& sink,
                    int32_t maxEntries = 0, ListingTotals* totals = nullptr);

}  // namespace tov
