// One query exchange over a logged-in session: PASV, RETR with the base64
// request, reply 150, the response on the data connection, the closing reply.
#include <cstring>

#include "query/base64.h"
#include "query/query_formats.h"
#include "session/ftp_ctrl.h"
#include "session/transfer_replies.h"

namespace tov {
namespace {

constexpr int kReplyStartingTransfer = 150;
constexpr char kRetrPrefix[] = "RETR ";
constexpr size_t kRetrPrefixLength = sizeof kRetrPrefix - 1;
// Records beyond maxCount are read and dropped, but only this many: a server
// that announces billions of records cannot hold the call for ever.
constexpr uint32_t kMaxDroppedRecords = 1024;

// Closes the exchange's data connection on every way out, once it is open,
// and marks the exchange as over.
class DataConnectionGuard {
public:
    DataConnectionGuard(CFtpCtrl& session, bool& underWay)
        : m_session(session), m_underWay(underWay) {
        m_underWay = true;
    }
    ~DataConnectionGuard() {
        m_underWay = false;
        m_session.CloseData();
    }
    DataConnectionGuard(const DataConnectionGuard&) = delete;
    DataConnectionGuard& operator=(const DataConnectionGuard&) = delete;

private:
    CFtpCtrl& m_session;
    bool& m_underWay;
};

}  // namespace

int CFtpCtrl::Query(uint32_t kind, const DirRecord* query, int32_t start, int32_t maxCount,
                    DirRecord* out, int32_t* total, NextExchange next) {
    // Every buffer is a fixed local: the request image, its base64 text and
    // one working buffer for the command line, the replies and the response.
    const uint8_t requestKey = NewScrambleKey();
    const RequestImage image = EncodeQueryRequest(kind, *query, start, maxCount, requestKey);

    char text[kLineBufferSize];
    const int32_t textLength = Base64Encode(image.data(), static_cast<int32_t>(image.size()), text,
                                            static_cast<int32_t>(sizeof text));
    text[textLength] = '\0';

    // "RETR " + 848 characters + CR LF: 855 bytes, well inside the buffer.
    char work[kLineBufferSize];
    static_assert(kRetrPrefixLength + Base64EncodedLength(kRequestImageSize) + 3 <= sizeof work,
                  "the RETR line fits the working buffer");
    std::memcpy(work, kRetrPrefix, kRetrPrefixLength);
    std::memcpy(work + kRetrPrefixLength, text, static_cast<size_t>(textLength));
    std::memcpy(work + kRetrPrefixLength + textLength, "\r\n", 3);

    // The whole exchange, PASV through the closing reply, is one step.
    BeginStep();
    DataConnectionGuard dataGuard(*this, m_exchangeUnderWay);
    if (!OpenPassiveData()) return -1;

    if (!SendTransferCommand(work, next)) {
        ReportFailure(FailedStep::Query, m_failureCause);
        return -1;
    }
    const int transferReply = ReadReply(work, kLineBufferSize);
    // From a preliminary reply on, the server owes the closing reply: if the
    // exchange fails before reading it, the next PASV takes it.
    m_closingReplyOwed = IsPreliminaryReply(transferReply);
    if (transferReply != kReplyStartingTransfer) {
        ReportReplyFailure(FailedStep::Query, m_failureCause, work);
        return -1;
    }
    ReportStep(SessionStep::TransferStarted);
    // Under TLS the data connection's handshake comes now: servers begin it
    // once they have announced the transfer.
    if (!ProtectDataConnection()) return -1;

    SessionFailure cut{FailedStep::Transfer, FailureCause::Closed};
    if (RecvData(work, static_cast<int>(kQueryHeaderSize)) <= 0) {
        ReportFailure(cut);
        return -1;
    }
    cut.headerReceived = true;
    QueryHeader header{};
    const uint8_t responseKey = DecodeQueryHeader(reinterpret_cast<uint8_t*>(work), header);
    *total = header.Total;

    // Count is unsigned: a top bit set means many records, not a negative
    // number. Records beyond maxCount are read and dropped, so the closing
    // reply still comes after the whole response; a surplus larger than
    // kMaxDroppedRecords fails the exchange once the wanted records are in.
    const uint32_t room = maxCount > 0 ? static_cast<uint32_t>(maxCount) : 0;
    int stored = 0;
    cut.announced = header.Count;
    for (uint32_t received = 0; received < header.Count; ++received) {
        cut.received = received;
        if (received >= room && received - room >= kMaxDroppedRecords) {
            cut.cause = FailureCause::Unusable;
            ReportFailure(cut);
            return -1;
        }
        if (RecvData(work, static_cast<int>(kWireRecordSize)) <= 0) {
            ReportFailure(cut);
            return -1;
        }
        if (received < room) {
            DecodeDirRecord(reinterpret_cast<uint8_t*>(work), responseKey, out[stored]);
            ++stored;
        }
    }

    // Nothing is ever sent on the data connection; saying so at once lets a
    // server that waits for the end of the transfer send its closing reply.
    EndDataSend();
    // The closing reply's code is not examined, nor whether it came at all
    // (a receive that fails closes the control connection); only that it is
    // not the answer to an early PASV or another preliminary reply.
    ReadClosingReply(work);
    m_closingReplyOwed = false;
    ReportStep(SessionStep::ExchangeDone, stored, header.Total);
    return stored;
}

}  // namespace tov
