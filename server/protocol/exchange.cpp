#include "server/protocol/exchange.h"

#include "query/query_formats.h"

namespace tov::server {

ExchangeKind ExchangeKindOf(uint32_t queryKind) {
    if (queryKind == QK_PRIMARY) return ExchangeKind::Primary;
    if (queryKind == QK_SECONDARY) return ExchangeKind::Secondary;
    return ExchangeKind::Unknown;
}

}  // namespace tov::server
