/*
 * Runs the benchmark lookups over libcurl. Each lookup builds a CurlSession, whose constructor
 * sets the options that stay the same between exchanges; FindAddress or ListGroup then works
 * through its Query, where only the URL changes. The request travels as base64 text in the URL
 * path, and the reply is gathered in m_received and decoded once the transfer is over. The pin set
 * by CurlUseTls is shared by the whole process and read when a session is built, so it affects
 * later lookups only.
 */
#include "bench/clients/curl_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/clients/client_lookups.h"
#include "query/base64.h"
#include "query/query_formats.h"

namespace tov::bench {
namespace {

// A request key whose base64 text never ends in "/", which libcurl would
// take for a directory.
constexpr uint8_t kRequestKey = 0x11;

// The pinned key of CurlUseTls; empty for plain FTP.
std::string g_tlsPin;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

struct Received {
    std::vector<uint8_t> bytes;
};

// Appends, because libcurl may deliver one body in several calls. Returning anything but the
// number of bytes passed in would make libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* context) {
    auto* received = static_cast<Received*>(context);
    received->bytes.insert(received->bytes.end(), data, data + size * count);
    return size * count;
}

// libcurl holds the address of m_received, so a session must stay where it was built. A copy would
// also release the same handle twice.
class CurlSession {
public:
    explicit CurlSession(const PlainTarget& target) : m_handle(curl_easy_init()) {
        char host[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &target.address, host, sizeof host);
        m_prefix = std::string("ftp://") + host + ":" + std::to_string(target.port) + "/";
        if (m_handle == nullptr) return;
        curl_easy_setopt(m_handle, CURLOPT_USERNAME, target.user);
        curl_easy_setopt(m_handle, CURLOPT_PASSWORD, target.password);
        // libcurl would otherwise open with EPSV, a different dialogue from the PASV of the
        // minimal client.
        curl_easy_setopt(m_handle, CURLOPT_FTP_USE_EPSV, 0L);
        // The data connection goes to the host of the control connection whatever address the 227
        // reply names, as in the minimal client.
        curl_easy_setopt(m_handle, CURLOPT_FTP_SKIP_PASV_IP, 1L);
        // Base64 text may contain "/". Without NOCWD libcurl would split the path there and send
        // CWD commands before a shortened RETR.
        curl_easy_setopt(m_handle, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
        // The same 5 seconds as kConnectWaitMs in the minimal client.
        curl_easy_setopt(m_handle, CURLOPT_CONNECTTIMEOUT, 5L);
        curl_easy_setopt(m_handle, CURLOPT_NOSIGNAL, 1L);
        if (getenv("TOV_BENCH_CURL_VERBOSE")) curl_easy_setopt(m_handle, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, &m_received);
        if (!g_tlsPin.empty()) {
            // AUTH TLS at once (libcurl would try AUTH SSL first), the key
            // pinned in place of a chain, as the library's TlsPin does.
            m_pin = "sha256//" + g_tlsPin;
            // Demands TLS on the data connection as well as on the control connection; the
            // transfer fails if the server refuses.
            curl_easy_setopt(m_handle, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
            curl_easy_setopt(m_handle, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
            curl_easy_setopt(m_handle, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(m_handle, CURLOPT_SSL_VERIFYHOST, 0L);
            curl_easy_setopt(m_handle, CURLOPT_PINNEDPUBLICKEY, m_pin.c_str());
        }
    }
    ~CurlSession() {
        if (m_handle != nullptr) curl_easy_cleanup(m_handle);
    }
    CurlSession(const CurlSession&) = delete;
    CurlSession& operator=(const CurlSession&) = delete;

    // One exchange over the handle's connection: -1 on failure, 0..maxCount records.
    // A failed connection or login reports as kQueryNoSession.
    int Query(uint32_t kind, const DirRecord& query, int32_t start, int32_t maxCount,
              DirRecord* out, int32_t* total) {
        if (m_handle == nullptr) return kQueryNoSession;
        const RequestImage image = EncodeQueryRequest(kind, query, start, maxCount, kRequestKey);
        char text[1024];
        int32_t length =
            Base64Encode(image.data(), static_cast<int32_t>(image.size()), text, sizeof text);
        text[length] = '\0';
        std::string url = m_prefix + text;
        curl_easy_setopt(m_handle, CURLOPT_URL, url.c_str());
        // Collect only appends, so the reply of the previous exchange has to go first.
        m_received.bytes.clear();
        // The first transfer also connects and logs in, which is why those failures surface here
        // and not in the constructor. Later ones on this handle can reuse the connection.
        CURLcode code = curl_easy_perform(m_handle);
        if (code == CURLE_LOGIN_DENIED || code == CURLE_COULDNT_CONNECT) return kQueryNoSession;
        if (code != CURLE_OK || m_received.bytes.size() < kQueryHeaderSize) return -1;
        QueryHeader header{};
        uint8_t* bytes = m_received.bytes.data();
        const uint8_t key = DecodeQueryHeader(bytes, header);
        *total = header.Total;
        // Counts the whole records behind the header. The header must not claim more, or the loop
        // below would read past the buffer: a count of 20 with 19 complete records gives -1.
        const size_t available = (m_received.bytes.size() - kQueryHeaderSize) / kWireRecordSize;
        if (available < header.Count) return -1;
        int stored = 0;
        for (uint32_t i = 0; i < header.Count && stored < maxCount; ++i) {
            DecodeDirRecord(bytes + kQueryHeaderSize + i * kWireRecordSize, key, out[stored++]);
        }
        return stored;
    }

private:
    CURL* m_handle;
    std::string m_prefix;
    std::string m_pin;
    Received m_received;
};

}  // namespace

bool CurlGlobalInit() { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }

void CurlUseTls(const std::string& pin) { g_tlsPin = pin; }

int CurlAddressLookup(const PlainTarget& target, const char* id, const char* key, char* address) {
    CurlSession session(target);
    return FindAddress(session, id, key, address);
}

int CurlGroupListing(const PlainTarget& target, const char* name, EntryCallback onEntry,
                     void* context) {
    CurlSession session(target);
    return ListGroup(session, name, onEntry, context);
}

}  // namespace tov::bench
