// The two lookups behind the exports, with the server's port and the
// credentials as parameters, so the command-line tool and the tests can run
// them against servers on other ports. The exports call them with port 21
// and the login settings.
#pragma once

#include <cstdint>

#include "DllTovFtpCtrl.h"

namespace tov {

struct LookupTarget {
    const char* server;  // dotted-decimal IPv4 text
    int port;
    const char* user;
    const char* password;
};

// As TOVGetAddress.
int RunAddressLookup(const LookupTarget& target, const char* id, const char* key,
                     char* address);

// Receives the entries of a group listing as they are converted.
class GroupEntrySink {
public:
    virtual ~GroupEntrySink() = default;
    // Called once the session is logged in, before any entry.
    virtual void Begin() = 0;
    virtual void Accept(const GroupEntry& entry) = 0;
};

// As TOVGetGroupList, delivering entries to sink.
int RunGroupListing(const LookupTarget& target, const char* name, GroupEntrySink& sink);

}  // namespace tov
