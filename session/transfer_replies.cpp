#include "session/transfer_replies.h"

namespace tov {

bool IsPreliminaryReply(int code) { return code >= 100 && code <= 199; }

bool IsTransferClosingReply(int code) {
    // RFC 959 (5.4) ends a transfer with 226 or 250 when it completed, and
    // with 425, 426 or 451 when it did not; 450 and 550 (file action not
    // taken) and 551 and 552 (page type, storage) are the file errors that
    // servers also send once a transfer has begun. PASV itself answers only
    // 227, or 421, 500, 501, 502 and 530: none of them is here. 421 stays a
    // PASV answer even when it closes a transfer, since it also ends the
    // session and either reading of it fails the next step.
    switch (code) {
        case 226:
        case 250:
        case 425:
        case 426:
        case 450:
        case 451:
        case 550:
        case 551:
        case 552:
            return true;
        default:
            return false;
    }
}

}  // namespace tov
