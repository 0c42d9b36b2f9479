// What one query exchange asked for and what became of it, as log lines and
// the metrics name them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tov::server {

enum class ExchangeKind { Primary, Secondary, Unknown };
inline constexpr const char* kExchangeKindNames[] = {"primary", "secondary", "unknown"};

enum class ExchangeOutcome {
    Ok,                // the records were delivered
    BadRequest,        // 501: not a valid query request
    ServerFault,       // 451: the directory failed
    NoDataConnection,  // 425: no passive connection, or the client never connected
    Aborted,           // 426: the data connection broke during the transfer
};
inline constexpr const char* kExchangeOutcomeNames[] = {"ok", "bad_request", "server_fault",
                                                        "no_data_connection", "aborted"};

inline const char* ExchangeKindName(ExchangeKind kind) {
    return kExchangeKindNames[static_cast<size_t>(kind)];
}
inline const char* ExchangeOutcomeName(ExchangeOutcome outcome) {
    return kExchangeOutcomeNames[static_cast<size_t>(outcome)];
}

ExchangeKind ExchangeKindOf(uint32_t queryKind);

}  // namespace tov::server
