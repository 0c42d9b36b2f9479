/*
 * Performs the address lookup and the group listing with libcurl as the FTP client. A request is
 * encoded as base64 and used as the file name in an FTP URL; the downloaded body is the reply, a
 * header followed by records of fixed size. Each lookup creates one CurlSession and sends all its
 * queries through that handle, so libcurl can reuse the connection for the second query kind and
 * for further pages. Query reports a failed connection or login apart from other failures, and the
 * callers turn that into their own result codes.
 */
#include "bench/curl_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lookup/group_entry_convert.h"
#include "query/base64.h"
#include "query/query_formats.h"

namespace tov::bench {
namespace {

constexpr int32_t kPageSize = 20;
// A request key whose base64 text never ends in "/", which libcurl would
// take for a directory.
constexpr uint8_t kRequestKey = 0x11;

struct Received {
    std::vector<uint8_t> bytes;
};

// libcurl may call this several times for one reply, so the bytes are appended. Returning anything
// but the full size would make it abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* context) {
    auto* received = static_cast<Received*>(context);
    received->bytes.insert(received->bytes.end(), data, data + size * count);
    return size * count;
}

class CurlSession {
public:
    explicit CurlSession(const PlainTarget& target) : m_handle(curl_easy_init()) {
        char host[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &target.address, host, sizeof host);
        m_prefix = std::string("ftp://") + host + ":" + std::to_string(target.port) + "/";
        // Without a handle no option is set, and Query later reports the session as failed.
        if (m_handle == nullptr) return;
        curl_easy_setopt(m_handle, CURLOPT_USERNAME, target.user);
        curl_easy_setopt(m_handle, CURLOPT_PASSWORD, target.password);
        // With EPSV off libcurl uses PASV; the next option makes it take only the port from the
        // reply and connect to the host of the control connection.
        curl_easy_setopt(m_handle, CURLOPT_FTP_USE_EPSV, 0L);
        curl_easy_setopt(m_handle, CURLOPT_FTP_SKIP_PASV_IP, 1L);
        // Base64 text may contain "/" in the middle. Without this option libcurl would split the
        // name there and change directory for each part.
        curl_easy_setopt(m_handle, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
        curl_easy_setopt(m_handle, CURLOPT_CONNECTTIMEOUT, 5L);
        curl_easy_setopt(m_handle, CURLOPT_NOSIGNAL, 1L);
        if (getenv("TOV_BENCH_CURL_VERBOSE")) curl_easy_setopt(m_handle, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, Collect);
        // The handle keeps the address of this member, so the session must stay where it is; the
        // deleted copy operations ensure that.
        curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, &m_received);
    }
    ~CurlSession() {
        if (m_handle != nullptr) curl_easy_cleanup(m_handle);
    }
    CurlSession(const CurlSession&) = delete;
    CurlSession& operator=(const CurlSession&) = delete;

    // One exchange over the handle's connection: -1 on failure, 0..maxCount records.
    // A failed login reports as -2.
    int Query(uint32_t kind, const DirRecord& query, int32_t start, int32_t maxCount,
              DirRecord* out, int32_t* total) {
        if (m_handle == nullptr) return -2;
        const RequestImage image = EncodeQueryRequest(kind, query, start, maxCount, kRequestKey);
        char text[1024];
        int32_t length =
            Base64Encode(image.data(), static_cast<int32_t>(image.size()), text, sizeof text);
        text[length] = '\0';
        std::string url = m_prefix + text;
        curl_easy_setopt(m_handle, CURLOPT_URL, url.c_str());
        // The buffer is shared by all queries of the session; left uncleared, the last reply would
        // stand in front of this one.
        m_received.bytes.clear();
        CURLcode code = curl_easy_perform(m_handle);
        if (code == CURLE_LOGIN_DENIED || code == CURLE_COULDNT_CONNECT) return -2;
        if (code != CURLE_OK || m_received.bytes.size() < kQueryHeaderSize) return -1;
        QueryHeader header{};
        uint8_t* bytes = m_received.bytes.data();
        // The header is decoded first because it yields the key that the records need.
        const uint8_t key = DecodeQueryHeader(bytes, header);
        *total = header.Total;
        // The count in the header is checked against what arrived before any record is read. The
        // division drops a partial record: three and a half records with a count of 4 give -1.
        const size_t available = (m_received.bytes.size() - kQueryHeaderSize) / kWireRecordSize;
        if (available < header.Count) return -1;
        int stored = 0;
        // Stops at maxCount even if the reply holds more, since out has room for no more than
        // that.
        for (uint32_t i = 0; i < header.Count && stored < maxCount; ++i) {
            DecodeDirRecord(bytes + kQueryHeaderSize + i * kWireRecordSize, key, out[stored++]);
        }
        return stored;
    }

private:
    CURL* m_handle;
    std::string m_prefix;
    Received m_received;
};

}  // namespace

// Sets up libcurl for the whole process, so call it before threads start using sessions.
bool CurlGlobalInit() { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }

// Asks the secondary kind only when the primary gives no record, whether it was empty or failed; a
// failed session ends the lookup at once. The caller's buffer needs room for the whole Address
// field and a terminator.
int CurlAddressLookup(const PlainTarget& target, const char* id, const char* key, char* address) {
    CurlSession session(target);
    DirRecord query{};
    // The zeroed query and the size less one keep the field terminated; a longer id is cut.
    if (id != nullptr) std::strncpy(query.Id24, id, sizeof query.Id24 - 1);
    if (key != nullptr) std::strncpy(query.Key32, key, sizeof query.Key32 - 1);
    for (uint32_t kind : {QK_PRIMARY, QK_SECONDARY}) {
        DirRecord found;
        int32_t total = 0;
        int n = session.Query(kind, query, 0, 1, &found, &total);
        if (n == -2) return TOV_RESULT_NO_SESSION;
        if (n == 1) {
            // The length is bounded because the field may be filled to its end without a
            // terminator.
            const size_t length = strnlen(found.Address, sizeof found.Address);
            std::memcpy(address, found.Address, length);
            address[length] = '\0';
            return TOV_RESULT_OK;
        }
    }
    return TOV_RESULT_FAILED;
}

// Walks both kinds in turn and hands over entries page by page, so the callback may have received
// some before a failure is returned. One GroupEntry is reused for all calls: the callback must
// copy what it wants to keep.
int CurlGroupListing(const PlainTarget& target, const char* name, EntryCallback onEntry,
                     void* context) {
    CurlSession session(target);
    DirRecord query{};
    if (name != nullptr) std::strncpy(query.Name, name, sizeof query.Name - 1);
    DirRecord page[kPageSize];
    GroupEntry entry;
    for (uint32_t kind : {QK_PRIMARY, QK_SECONDARY}) {
        int32_t received = 0;
        int32_t total = 0;
        // The records received so far are the start of the next page: a total of 45 is fetched
        // from 0, 20 and 40 as 20, 20 and 5 records.
        do {
            int n = session.Query(kind, query, received, kPageSize, page, &total);
            if (n == -2) return TOV_RESULT_NO_SESSION;
            if (n < 0) return TOV_RESULT_FAILED;
            // An empty page ends this kind even if the total promises more; otherwise the loop
            // would repeat the same request forever.
            if (n == 0) break;
            received += n;
            for (int i = 0; i < n; ++i) {
                ConvertToGroupEntry(page[i], entry);
                onEntry(entry, context);
            }
        } while (received < total);
    }
    return TOV_RESULT_OK;
}

}  // namespace tov::bench
