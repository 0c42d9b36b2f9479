// The TLS channel on Schannel through SSPI (secur32.dll, crypt32.dll).
// One credentials handle per session and the server's address as the target
// name of every handshake: that is how Schannel resumes the control
// connection's TLS session on the data connections. The server certificate
// is checked here rather than by Schannel (manual validation), so that the
// pin, TlsCaFile and the address in subjectAltName decide as on Linux.
#include "session/sspi_loader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "session/tls_channel.h"
#include "session/tls_pin.h"

namespace tov {
namespace {

// The C runtime's allocator with placement new, not operator new: that
// would link the C++ runtime's exception machinery, whose emergency pool
// each load of the DLL would leave behind.
template <class T>
T* Allocate() {
    // malloc gives storage aligned for any ordinary type, so the object can be built straight into
    // it. What comes back must go to Release, since plain delete would not match this allocation.
    void* memory = std::malloc(sizeof(T));
    // T is default-initialised, so members with an initialiser get it while plain arrays keep
    // whatever the memory held. The byte counts beside such arrays are what tell which part may be
    // read.
    return memory == nullptr ? nullptr : new (memory) T;
}

// The counterpart of Allocate: runs the destructor, then frees the memory. It frees nothing that T
// refers to by handle, so contexts, credentials and stores must be closed before this call.
template <class T>
void Release(T* object) {
    if (object == nullptr) return;
    object->~T();
    std::free(object);
}

// Only called once TlsClient::Prepare has loaded the functions.
const SspiApi& Sspi() { return *LoadSspi(); }

// A TLS record holds at most 16 KiB of data plus its header and trailer.
constexpr size_t kRecordCapacity = 16384 + 2048;
// A handshake takes a few rounds; a peer that keeps it going longer is
// refused rather than followed for ever.
constexpr int kMaxHandshakeRounds = 32;
// Two of these flags bind the code below. ISC_REQ_ALLOCATE_MEMORY makes SSPI allocate each output
// token, which SendToken or RunHandshake then has to free, and ISC_REQ_MANUAL_CRED_VALIDATION
// leaves the judgement of the certificate to Verify.
constexpr DWORD kRequestFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                ISC_REQ_MANUAL_CRED_VALIDATION;

// What TlsClient keeps behind m_context. It is made once by Prepare, shared by the session's
// connections and taken apart in ~TlsClient.
struct SchannelClient {
    CredHandle credentials{};
    // The roots of TlsCaFile, or null for the system's.
    HCERTSTORE roots = nullptr;
};

// What TlsChannel keeps behind m_handle. The three buffers alone take 3 * 18432 = 55296 bytes, so
// it lives on the heap. The socket is borrowed: Close does not close it.
struct SchannelConnection {
    CredHandle* credentials = nullptr;  // the session's, for the close_notify
    CtxtHandle context{};
    // True once the first InitializeSecurityContextA call has filled context. Shutdown and Close
    // look at it so that they don't pass SSPI a context that was never made.
    bool hasContext = false;
    SocketHandle socket = kNoSocket;
    // Filled once after the handshake. Send lays out its records by these sizes.
    SecPkgContext_StreamSizes sizes{};
    // Encrypted bytes received and not yet decrypted.
    char incoming[kRecordCapacity];
    // The valid bytes are incoming[0, incomingUsed). They may hold part of a record or several
    // records, and the bytes of the handshake and of the data stream pass through the same buffer.
    size_t incomingUsed = 0;
    // Decrypted bytes not yet handed out.
    char plain[kRecordCapacity];
    // The bytes still to be handed out are plain[plainBegin, plainEnd). Equal values mean there
    // are none, and then Receive decrypts the next record.
    size_t plainBegin = 0;
    size_t plainEnd = 0;
    // One encrypted record on its way out.
    char outgoing[kRecordCapacity];
};

SchannelClient* ClientOf(const TlsClient& client) {
    return static_cast<SchannelClient*>(client.m_context);
}

// SendSome may take fewer bytes than offered, so this goes on from where it stopped. With 100000
// bytes the first call offers 65536 and, if all are taken, the second offers 34464. After a false
// return part of the data may already be on the wire, so the record can't simply be sent again.
bool SendWhole(SocketHandle socket, const char* data, size_t length) {
    while (length > 0) {
        const int chunk = length > 65536 ? 65536 : static_cast<int>(length);
        const IoResult result = SendSome(socket, data, chunk);
        if (result.status != IoStatus::Ok || result.count <= 0) return false;
        data += result.count;
        length -= static_cast<size_t>(result.count);
    }
    return true;
}

// Receives more encrypted bytes; false when the peer closed or failed.
bool ReceiveMore(SchannelConnection& connection) {
    // A full buffer that still holds no complete record can't make progress. Without this test the
    // receive below would be asked for zero bytes.
    if (connection.incomingUsed == sizeof connection.incoming) return false;
    const IoResult result =
        RecvSome(connection.socket, connection.incoming + connection.incomingUsed,
                 static_cast<int>(sizeof connection.incoming - connection.incomingUsed));
    if (result.status != IoStatus::Ok || result.count <= 0) return false;
    connection.incomingUsed += static_cast<size_t>(result.count);
    return true;
}

// Keeps the bytes an SSPI call left unprocessed at the front of incoming.
void KeepExtra(SchannelConnection& connection, const SecBuffer& extra) {
    // SECBUFFER_EXTRA counts the unread bytes at the end of the input, so their start is found by
    // counting back from incomingUsed. With 500 bytes used and 300 extra, bytes 200 to 499 move to
    // the front; source and target overlap, hence memmove.
    if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer > 0 &&
        extra.cbBuffer <= connection.incomingUsed) {
        std::memmove(connection.incoming,
                     connection.incoming + (connection.incomingUsed - extra.cbBuffer),
                     extra.cbBuffer);
        connection.incomingUsed = extra.cbBuffer;
    } else {
        // No extra buffer means that the call consumed everything it was given.
        connection.incomingUsed = 0;
    }
}

// Sends a token that SSPI allocated and frees it whether or not the sending worked. An empty token
// counts as sent, because some handshake steps have nothing to say to the peer.
bool SendToken(SchannelConnection& connection, SecBuffer& token) {
    const bool sent =
        token.pvBuffer == nullptr || token.cbBuffer == 0 ||
        SendWhole(connection.socket, static_cast<const char*>(token.pvBuffer), token.cbBuffer);
    if (token.pvBuffer != nullptr) Sspi().FreeContextBuffer(token.pvBuffer);
    token.pvBuffer = nullptr;
    return sent;
}

// Runs the client side of the handshake: the first call yields the ClientHello, then each round
// feeds received bytes to SSPI and sends back what it answers. On false the context may exist
// already; the caller's Close deletes it.
bool RunHandshake(CredHandle& credentials, SchannelConnection& connection, char* target) {
    SecBuffer outToken{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outToken};
    ULONG attributes = 0;
    SECURITY_STATUS status = Sspi().InitializeSecurityContextA(
        &credentials, nullptr, target, kRequestFlags, 0, 0, nullptr, 0, &connection.context,
        &outDesc, &attributes, nullptr);
    // The first call has no server input yet, so a handshake that is under way must ask to
    // continue. Any other status means that no usable context was made, and hasContext stays
    // false.
    if (status != SEC_I_CONTINUE_NEEDED) return false;
    connection.hasContext = true;
    if (!SendToken(connection, outToken)) return false;

    for (int round = 0; round < kMaxHandshakeRounds; ++round) {
        // Reads from the socket only when nothing is buffered or the buffered message is
        // incomplete. Bytes left over from the last round are processed first; waiting for more
        // could block for ever if the server has already sent all it had to.
        if ((connection.incomingUsed == 0 || status == SEC_E_INCOMPLETE_MESSAGE) &&
            !ReceiveMore(connection)) {
            return false;
        }
        // The second, empty buffer is where SSPI reports unread bytes as SECBUFFER_EXTRA.
        // KeepExtra looks at it after the call.
        SecBuffer in[2] = {{static_cast<unsigned long>(connection.incomingUsed), SECBUFFER_TOKEN,
                            connection.incoming},
                           {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
        // outDesc still points at outToken, so resetting the token here gives this round an empty
        // output buffer.
        outToken = SecBuffer{0, SECBUFFER_TOKEN, nullptr};
        status = Sspi().InitializeSecurityContextA(&credentials, &connection.context, target,
                                                   kRequestFlags, 0, 0, &inDesc, 0, nullptr,
                                                   &outDesc, &attributes, nullptr);
        // Nothing was consumed, so incoming stays as it is and the next round appends to it. Such
        // a round counts towards kMaxHandshakeRounds too, so a message that trickles in uses up
        // rounds.
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            if (outToken.pvBuffer != nullptr) Sspi().FreeContextBuffer(outToken.pvBuffer);
            continue;
        }
        if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
            if (outToken.pvBuffer != nullptr) Sspi().FreeContextBuffer(outToken.pvBuffer);
            return false;
        }
        if (!SendToken(connection, outToken)) return false;
        // This must also happen on the last round: the server's first application data may have
        // arrived with its final handshake message, and Receive expects to find it in incoming.
        KeepExtra(connection, in[1]);
        if (status == SEC_E_OK) return true;
    }
    return false;
}

// SHA-256 of the certificate's SubjectPublicKeyInfo, as TlsPin holds it.
bool KeyPin(PCCERT_CONTEXT certificate, uint8_t* pin) {
    // CryptEncodeObject takes the room in length and puts the encoded size there. A key that needs
    // more than 4096 bytes makes it fail, and then there is no pin to compare.
    BYTE der[4096];
    DWORD length = sizeof der;
    if (!Sspi().CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO,
                                  &certificate->pCertInfo->SubjectPublicKeyInfo, der, &length)) {
        return false;
    }
    DWORD hashLength = kTlsPinSize;
    return Sspi().CryptHashCertificate(0, CALG_SHA_256, 0, der, length, pin, &hashLength) &&
           hashLength == kTlsPinSize;
}

// Whether the certificate's subjectAltName holds the IPv4 address.
bool NamesAddress(PCCERT_CONTEXT certificate, const in_addr& address) {
    const CERT_INFO* info = certificate->pCertInfo;
    PCERT_EXTENSION extension =
        Sspi().CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
    if (extension == nullptr) return false;
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    if (!Sspi().CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                                    extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr,
                                    &names, &size)) {
        return false;
    }
    bool found = false;
    for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
        found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
                entry.IPAddress.cbData == sizeof address &&
                std::memcmp(entry.IPAddress.pbData, &address, sizeof address) == 0;
    }
    // CRYPT_DECODE_ALLOC_FLAG had the decoder allocate names with LocalAlloc, so it goes back
    // through LocalFree.
    LocalFree(names);
    return found;
}

// The chain to a trusted root: the system's, or with TlsCaFile only its own.
TlsFault VerifyChain(const SchannelClient& client, PCCERT_CONTEXT certificate) {
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    // The store that comes with the peer's certificate holds the intermediates the server sent.
    // Without it a chain that needs them might not be completed.
    HCERTSTORE extra = certificate->hCertStore;
    HCERTSTORE collection = nullptr;
    // CertGetCertificateChain takes one additional store, so the server's intermediates and the
    // file's roots are joined in a collection. The collection is closed at the end, while
    // client.roots stays open for later handshakes.
    if (client.roots != nullptr) {
        collection = Sspi().CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
        if (collection == nullptr) return TlsFault::Setup;
        Sspi().CertAddStoreToCollection(collection, certificate->hCertStore, 0, 0);
        Sspi().CertAddStoreToCollection(collection, client.roots, 0, 0);
        extra = collection;
    }
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    const BOOL built = Sspi().CertGetCertificateChain(nullptr, certificate, nullptr, extra,
                                                      &parameters, 0, nullptr, &chain);
    TlsFault fault = TlsFault::Untrusted;
    if (built && chain != nullptr && chain->cChain > 0) {
        DWORD errors = chain->TrustStatus.dwErrorStatus;
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        // The last element is the top of the chain as far as it could be built. Finding it in the
        // file clears only the untrusted-root bit: if the chain stopped short of a root, the
        // partial-chain bit remains and the result is still Untrusted.
        if (client.roots != nullptr) {
            // Only the file's roots count, system roots included or not.
            const PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
            PCCERT_CONTEXT own = Sspi().CertFindCertificateInStore(
                client.roots, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
            if (own != nullptr) {
                Sspi().CertFreeCertificateContext(own);
                errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
            } else {
                errors |= CERT_TRUST_IS_UNTRUSTED_ROOT;
            }
        }
        // Revocation is not asked for, so its status is no fault.
        errors &= ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                      CERT_TRUST_IS_OFFLINE_REVOCATION);
        // Expired is reported when the validity time is the sole remaining error, which covers
        // certificates not yet valid as well. An expired certificate under an unknown root has two
        // bits set and comes out as Untrusted.
        if (errors == CERT_TRUST_NO_ERROR) {
            fault = TlsFault::None;
        } else if ((errors & ~static_cast<DWORD>(CERT_TRUST_IS_NOT_TIME_VALID)) == 0) {
            fault = TlsFault::Expired;
        }
    }
    if (chain != nullptr) Sspi().CertFreeCertificateChain(chain);
    if (collection != nullptr) Sspi().CertCloseStore(collection, 0);
    return fault;
}

// Leaves out untouched when the time can't be converted. The usual result, such as "2031-04-09
// 08:05:00 UTC", takes 23 characters and the terminator.
void FormatTime(const FILETIME& time, char (&out)[32]) {
    SYSTEMTIME parts{};
    if (!FileTimeToSystemTime(&time, &parts)) return;
    (void)std::snprintf(out, sizeof out, "%04u-%02u-%02u %02u:%02u:%02u UTC", parts.wYear,
                        parts.wMonth, parts.wDay, parts.wHour, parts.wMinute, parts.wSecond);
}

// Fills info for reporting and decides nothing. It queries the live context, so it has to run
// before Close.
void Describe(SchannelConnection& connection, PCCERT_CONTEXT certificate, TlsPeerInfo& info) {
    SecPkgContext_ConnectionInfo protocol{};
    if (Sspi().QueryContextAttributesA(&connection.context, SECPKG_ATTR_CONNECTION_INFO,
                                       &protocol) == SEC_E_OK) {
        // dwProtocol is a bit mask, hence the tests with & instead of a comparison.
        const char* version = (protocol.dwProtocol & SP_PROT_TLS1_3_CLIENT) != 0   ? "TLSv1.3"
                              : (protocol.dwProtocol & SP_PROT_TLS1_2_CLIENT) != 0 ? "TLSv1.2"
                                                                                   : "TLS";
        (void)std::snprintf(info.version, sizeof info.version, "%s", version);
        (void)std::snprintf(info.cipher, sizeof info.cipher,
                            "cipher 0x%04lx (%lu bits), hash 0x%04lx",
                            static_cast<unsigned long>(protocol.aiCipher),
                            static_cast<unsigned long>(protocol.dwCipherStrength),
                            static_cast<unsigned long>(protocol.aiHash));
    }
    SecPkgContext_SessionInfo session{};
    info.resumed = Sspi().QueryContextAttributesA(&connection.context, SECPKG_ATTR_SESSION_INFO,
                                                  &session) == SEC_E_OK &&
                   (session.dwFlags & SSL_SESSION_RECONNECT) != 0;
    Sspi().CertNameToStrA(X509_ASN_ENCODING, &certificate->pCertInfo->Subject, CERT_X500_NAME_STR,
                          info.subject, sizeof info.subject);
    FormatTime(certificate->pCertInfo->NotBefore, info.notBefore);
    FormatTime(certificate->pCertInfo->NotAfter, info.notAfter);
    KeyPin(certificate, info.pin);
}

// With pins configured, the key alone decides and neither the chain nor the address is looked at.
// Otherwise the chain is checked before the address, so a certificate that fails both is reported
// with the chain's fault.
TlsFault Verify(const SchannelClient& client, const TlsSettings& settings,
                PCCERT_CONTEXT certificate, const sockaddr_in& server) {
    if (settings.pinCount > 0) {
        uint8_t pin[kTlsPinSize];
        return KeyPin(certificate, pin) && MatchesTlsPin(settings, pin) ? TlsFault::None
                                                                        : TlsFault::PinMismatch;
    }
    const TlsFault chain = VerifyChain(client, certificate);
    if (chain != TlsFault::None) return chain;
    return NamesAddress(certificate, server.sin_addr) ? TlsFault::None : TlsFault::AddressMismatch;
}

// Reads the PEM roots of path into a memory store; null when none is usable.
HCERTSTORE LoadRoots(const char* path) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return nullptr;
    // A bundle of roots is small; a larger file is no bundle of roots.
    constexpr size_t kMaxBundle = size_t{1} << 20;
    // One byte beyond the limit is read on purpose: 1048576 bytes are accepted, while a count of
    // 1048577 shows that the file is too large. For an accepted file the same extra byte has room
    // for the terminator that strstr needs.
    char* text = static_cast<char*>(std::malloc(kMaxBundle + 1));
    const size_t length = text == nullptr ? 0 : std::fread(text, 1, kMaxBundle + 1, file);
    (void)std::fclose(file);  // read only: nothing to lose
    if (text == nullptr || length == 0 || length > kMaxBundle) {
        std::free(text);
        return nullptr;
    }
    text[length] = '\0';
    HCERTSTORE store = Sspi().CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    int added = 0;
    const char* begin = text;
    constexpr char kEnd[] = "-----END CERTIFICATE-----";
    while (store != nullptr && (begin = std::strstr(begin, "-----BEGIN CERTIFICATE-----"))) {
        const char* end = std::strstr(begin, kEnd);
        if (end == nullptr) break;
        // Moves past the end marker, whose 25 characters are sizeof kEnd without its terminator.
        // The block handed to the decoder then includes both marker lines, and the next search
        // starts behind it.
        end += sizeof kEnd - 1;
        BYTE der[16384];
        DWORD derLength = sizeof der;
        // A block that can't be decoded or added is skipped, and the others still count.
        // CERT_STORE_ADD_USE_EXISTING makes a repeated certificate succeed as well, so duplicates
        // do no harm.
        if (Sspi().CryptStringToBinaryA(begin, static_cast<DWORD>(end - begin),
                                        CRYPT_STRING_BASE64HEADER, der, &derLength, nullptr,
                                        nullptr) &&
            Sspi().CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, derLength,
                                                    CERT_STORE_ADD_USE_EXISTING, nullptr)) {
            ++added;
        }
        begin = end;
    }
    std::free(text);
    // An empty store would make every chain untrusted later on. Returning null instead lets
    // Prepare report the setup fault at once.
    if (added == 0 && store != nullptr) {
        Sspi().CertCloseStore(store, 0);
        store = nullptr;
    }
    return store;
}

}  // namespace

const char* TlsClient::LibraryName() { return "secur32.dll"; }

// A client that was never prepared has no context and returns before Sspi(), which needs the
// loaded functions. The handles are closed before Release, since the struct has no destructor to
// do it.
TlsClient::~TlsClient() {
    SchannelClient* client = ClientOf(*this);
    if (client == nullptr) return;
    Sspi().FreeCredentialsHandle(&client->credentials);
    if (client->roots != nullptr) Sspi().CertCloseStore(client->roots, 0);
    Release(client);
    m_context = nullptr;
}

// Keeps a pointer to settings, not a copy, and Handshake reads through it, so settings must
// outlive the client's use. A repeated call changes just that pointer: credentials and roots stay
// those of the first successful call.
TlsFault TlsClient::Prepare(const TlsSettings& settings) {
    m_settings = &settings;
    if (m_context != nullptr) return TlsFault::None;
    if (LoadSspi() == nullptr) return TlsFault::LibraryMissing;
    HCERTSTORE roots = nullptr;
    // With pins configured the chain is never built, so the roots file isn't read and can't make
    // Prepare fail.
    if (settings.pinCount == 0 && settings.caFile[0] != '\0') {
        roots = LoadRoots(settings.caFile);
        if (roots == nullptr) return TlsFault::Setup;
    }
    SCHANNEL_CRED credentials{};
    credentials.dwVersion = SCHANNEL_CRED_VERSION;
    // SCHANNEL_CRED offers TLS 1.2 at most; its protocol mask is what Wine
    // honours (SCH_CREDENTIALS would be needed for 1.3).
    credentials.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    credentials.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    SchannelClient* client = Allocate<SchannelClient>();
    if (client == nullptr) {
        if (roots != nullptr) Sspi().CertCloseStore(roots, 0);
        return TlsFault::Setup;
    }
    client->roots = roots;
    TimeStamp expiry{};
    // A local array, because AcquireCredentialsHandleA takes the package name as a non-const
    // string.
    char package[] = UNISP_NAME_A;
    if (Sspi().AcquireCredentialsHandleA(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr,
                                         &credentials, nullptr, nullptr, &client->credentials,
                                         &expiry) != SEC_E_OK) {
        if (roots != nullptr) Sspi().CertCloseStore(roots, 0);
        Release(client);
        return TlsFault::LibraryMissing;
    }
    // Set last, so a Prepare that failed leaves m_context null: it can be called again, and the
    // destructor has nothing to undo.
    m_context = client;
    return TlsFault::None;
}

TlsFault TlsChannel::Handshake(TlsClient& client, SocketHandle socket, const sockaddr_in& server,
                               const TlsChannel* /*resumeFrom*/, TlsPeerInfo* info) {
    // Drops any earlier connection, so one channel object can be used for several handshakes in
    // turn.
    Close();
    SchannelClient* schannel = ClientOf(client);
    if (schannel == nullptr || client.Settings() == nullptr) return TlsFault::Setup;
    SchannelConnection* connection = Allocate<SchannelConnection>();
    if (connection == nullptr) return TlsFault::Setup;
    connection->socket = socket;
    // Points into the client's own struct, and Shutdown uses it later. The TlsClient must
    // therefore outlive the last Shutdown of its channels.
    connection->credentials = &schannel->credentials;
    // Stored before the handshake starts, so that Close can free everything on each failure path
    // below.
    m_handle = connection;

    // The same target name for the control and the data connections: the
    // session cache is keyed by it.
    char target[16];
    const unsigned long address = ntohl(server.sin_addr.s_addr);
    (void)std::snprintf(target, sizeof target, "%lu.%lu.%lu.%lu", (address >> 24) & 255,
                        (address >> 16) & 255, (address >> 8) & 255, address & 255);
    // The size test guarantees that header, largest message and trailer fit into outgoing
    // together. Send relies on it and doesn't check again.
    if (!RunHandshake(schannel->credentials, *connection, target) ||
        Sspi().QueryContextAttributesA(&connection->context, SECPKG_ATTR_STREAM_SIZES,
                                       &connection->sizes) != SEC_E_OK ||
        connection->sizes.cbHeader + connection->sizes.cbMaximumMessage +
                connection->sizes.cbTrailer >
            sizeof connection->outgoing) {
        Close();
        return TlsFault::Handshake;
    }
    PCCERT_CONTEXT certificate = nullptr;
    if (Sspi().QueryContextAttributesA(&connection->context, SECPKG_ATTR_REMOTE_CERT_CONTEXT,
                                       &certificate) != SEC_E_OK ||
        certificate == nullptr) {
        Close();
        return TlsFault::Untrusted;
    }
    // Runs before any application data is sent, and the channel stays open only when it finds no
    // fault. Describe comes before the Close, so that info also tells about a certificate that was
    // refused.
    const TlsFault fault = Verify(*schannel, *client.Settings(), certificate, server);
    if (info != nullptr) Describe(*connection, certificate, *info);
    Sspi().CertFreeCertificateContext(certificate);
    if (fault != TlsFault::None) Close();
    return fault;
}

// Sends at most one record and returns how many bytes of data it took, which may be fewer than
// len. If cbMaximumMessage is 16384, a call with 20000 bytes returns 16384 and the caller has to
// send the other 3616.
IoResult TlsChannel::Send(const char* data, int len) {
    SchannelConnection* connection = static_cast<SchannelConnection*>(m_handle);
    if (connection == nullptr || data == nullptr || len <= 0) return {IoStatus::Failed, 0};
    const SecPkgContext_StreamSizes& sizes = connection->sizes;
    const unsigned long chunk = static_cast<unsigned long>(len) < sizes.cbMaximumMessage
                                    ? static_cast<unsigned long>(len)
                                    : sizes.cbMaximumMessage;
    char* record = connection->outgoing;
    // EncryptMessage works in place, so the data is copied between the room for header and
    // trailer. The caller's buffer stays unchanged, and the three parts lie next to each other,
    // ready to be sent as one piece.
    std::memcpy(record + sizes.cbHeader, data, chunk);
    SecBuffer buffers[4] = {
        {sizes.cbHeader, SECBUFFER_STREAM_HEADER, record},
        {chunk, SECBUFFER_DATA, record + sizes.cbHeader},
        {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record + sizes.cbHeader + chunk},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
    // The lengths are read back from the buffers because encryption may set a trailer shorter than
    // the room reserved for it.
    if (Sspi().EncryptMessage(&connection->context, 0, &description, 0) != SEC_E_OK ||
        !SendWhole(connection->socket, record,
                   buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer)) {
        return {IoStatus::Failed, 0};
    }
    return {IoStatus::Ok, static_cast<int>(chunk)};
}

// Hands out decrypted bytes, and decrypts a further record only when none are left. A count of 0
// with Ok means the end of the stream.
IoResult TlsChannel::Receive(char* buf, int len) {
    SchannelConnection* connection = static_cast<SchannelConnection*>(m_handle);
    if (connection == nullptr || buf == nullptr || len <= 0) return {IoStatus::Failed, 0};
    // A loop, because a record may carry no data at all. Returning after such a record would look
    // like the end of the stream.
    while (connection->plainBegin == connection->plainEnd) {
        connection->plainBegin = 0;
        connection->plainEnd = 0;
        SecBuffer buffers[4] = {{static_cast<unsigned long>(connection->incomingUsed),
                                 SECBUFFER_DATA, connection->incoming},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
        // With nothing buffered there is nothing to decrypt, so the incomplete status is set by
        // hand and leads to ReceiveMore below.
        const SECURITY_STATUS status =
            connection->incomingUsed == 0
                ? SEC_E_INCOMPLETE_MESSAGE
                : Sspi().DecryptMessage(&connection->context, &description, 0, nullptr);
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            if (!ReceiveMore(*connection)) {
                // The peer's end of stream without close_notify still ends it.
                return connection->incomingUsed == 0 ? IoResult{IoStatus::Ok, 0}
                                                     : IoResult{IoStatus::Failed, 0};
            }
            continue;
        }
        if (status == SEC_I_CONTEXT_EXPIRED) return {IoStatus::Ok, 0};  // close_notify
        if (status != SEC_E_OK) return {IoStatus::Failed, 0};
        const SecBuffer* extra = nullptr;
        // DecryptMessage decrypts inside incoming and relabels the four buffers, so data and extra
        // are found by type, not by position. The data must be copied to plain before KeepExtra
        // runs, because that moves later bytes over it.
        for (const SecBuffer& buffer : buffers) {
            if (buffer.BufferType == SECBUFFER_DATA && buffer.cbBuffer > 0 &&
                buffer.cbBuffer <= sizeof connection->plain) {
                std::memcpy(connection->plain, buffer.pvBuffer, buffer.cbBuffer);
                connection->plainEnd = buffer.cbBuffer;
            }
            if (buffer.BufferType == SECBUFFER_EXTRA) extra = &buffer;
        }
        if (extra != nullptr) {
            KeepExtra(*connection, *extra);
        } else {
            connection->incomingUsed = 0;
        }
    }
    // What doesn't fit into buf waits in plain for the next call. With 1000 bytes decrypted and
    // len 400, three calls return 400, 400 and 200 without touching the socket.
    const size_t available = connection->plainEnd - connection->plainBegin;
    const size_t taken =
        available < static_cast<size_t>(len) ? available : static_cast<size_t>(len);
    std::memcpy(buf, connection->plain + connection->plainBegin, taken);
    connection->plainBegin += taken;
    return {IoStatus::Ok, static_cast<int>(taken)};
}

// Sends the close_notify but doesn't wait for the peer's, and frees nothing: Close has to follow.
void TlsChannel::Shutdown() {
    SchannelConnection* connection = static_cast<SchannelConnection*>(m_handle);
    if (connection == nullptr || !connection->hasContext) return;
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
    // This only marks the context as shutting down. The InitializeSecurityContextA call after it
    // produces the close_notify token, so the order matters.
    if (Sspi().ApplyControlToken(&connection->context, &controlDesc) != SEC_E_OK) return;
    SecBuffer token{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc tokenDesc{SECBUFFER_VERSION, 1, &token};
    ULONG attributes = 0;
    Sspi().InitializeSecurityContextA(connection->credentials, &connection->context, nullptr,
                                      kRequestFlags, 0, 0, nullptr, 0, nullptr, &tokenDesc,
                                      &attributes, nullptr);
    SendToken(*connection, token);
}

// Can be called repeatedly, since a null handle returns at once. The security context is deleted
// before Release because it is stored inside the struct being freed. No close_notify is sent here.
void TlsChannel::Close() {
    SchannelConnection* connection = static_cast<SchannelConnection*>(m_handle);
    if (connection == nullptr) return;
    if (connection->hasContext) Sspi().DeleteSecurityContext(&connection->context);
    Release(connection);
    m_handle = nullptr;
}

}  // namespace tov
