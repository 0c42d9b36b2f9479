#include "session/openssl_loader.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstdint>

#include "session/socket_layer.h"

namespace tov {
namespace {

struct LoadResult {
    OpenSslApi api{};
    bool complete = false;
    const char* missing = nullptr;
};

LoadResult& Loaded();

// Only called back by OpenSSL, so only once the functions are resolved.
const OpenSslApi& TheApi() { return Loaded().api; }

// Resolves one function by name; false (naming the library) when absent.
// The first one missing ends the resolving.
template <class Function>
bool Resolve(void* library, const char* libraryName, const char* name, Function& target,
             const char*& missing) {
    // dlsym hands back an object pointer; POSIX guarantees the cast.
    target = reinterpret_cast<Function>(dlsym(library, name));
    if (target == nullptr && missing == nullptr) missing = libraryName;
    return target != nullptr;
}

// The BIO's data is the socket descriptor itself.
SocketHandle SocketOf(BIO* bio) {
    return static_cast<SocketHandle>(reinterpret_cast<intptr_t>(TheApi().BIO_get_data(bio)));
}

// A failed or timed-out call is final: no retry flag is set, so OpenSSL
// reports an error instead of waiting for more.
int SocketRead(BIO* bio, char* buf, int len) {
    TheApi().BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    const IoResult result = RecvSome(SocketOf(bio), buf, len);
    return result.status == IoStatus::Ok ? result.count : -1;
}

int SocketWrite(BIO* bio, const char* data, int len) {
    TheApi().BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    const IoResult result = SendSome(SocketOf(bio), data, len);
    return result.status == IoStatus::Ok ? result.count : -1;
}

long SocketControl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
    // Writes go straight to the socket, so there is never anything to flush.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int SocketCreate(BIO* bio) {
    TheApi().BIO_set_init(bio, 1);
    return 1;
}

bool MakeSocketMethod(OpenSslApi& a) {
    const int type = a.BIO_get_new_index();
    if (type < 0) return false;
    a.socketMethod = a.BIO_meth_new(type | BIO_TYPE_SOURCE_SINK, "tov socket");
    return a.socketMethod != nullptr && a.BIO_meth_set_write(a.socketMethod, SocketWrite) == 1 &&
           a.BIO_meth_set_read(a.socketMethod, SocketRead) == 1 &&
           a.BIO_meth_set_ctrl(a.socketMethod, SocketControl) == 1 &&
           a.BIO_meth_set_create(a.socketMethod, SocketCreate) == 1;
}

LoadResult Load() {
    LoadResult result;
    // RTLD_LOCAL: the host's own symbols stay the host's, and a host that
    // links another TLS library sees no clash.
    void* crypto = dlopen(kLibCryptoName, RTLD_NOW | RTLD_LOCAL);
    if (crypto == nullptr) {
        result.missing = kLibCryptoName;
        return result;
    }
    void* ssl = dlopen(kLibSslName, RTLD_NOW | RTLD_LOCAL);
    if (ssl == nullptr) {
        result.missing = kLibSslName;
        return result;
    }
    OpenSslApi& a = result.api;
    const char*& m = result.missing;
#define TOV_SSL(name) Resolve(ssl, kLibSslName, #name, a.name, m)
#define TOV_CRYPTO(name) Resolve(crypto, kLibCryptoName, #name, a.name, m)
    const bool all =
        TOV_SSL(TLS_client_method) && TOV_SSL(SSL_CTX_new) && TOV_SSL(SSL_CTX_free) &&
        TOV_SSL(SSL_CTX_ctrl) && TOV_SSL(SSL_CTX_set_verify) &&
        TOV_SSL(SSL_CTX_load_verify_locations) && TOV_SSL(SSL_CTX_set_default_verify_paths) &&
        TOV_SSL(SSL_new) && TOV_SSL(SSL_free) && TOV_SSL(SSL_set_fd) && TOV_SSL(SSL_connect) &&
        TOV_SSL(SSL_read) && TOV_SSL(SSL_write) && TOV_SSL(SSL_shutdown) &&
        TOV_SSL(SSL_get_error) && TOV_SSL(SSL_get0_param) && TOV_SSL(SSL_get_verify_result) &&
        TOV_SSL(SSL_get1_session) && TOV_SSL(SSL_set_session) && TOV_SSL(SSL_session_reused) &&
        TOV_SSL(SSL_SESSION_free) && TOV_SSL(SSL_get1_peer_certificate) &&
        TOV_SSL(SSL_get_version) && TOV_SSL(SSL_get_current_cipher) &&
        TOV_SSL(SSL_CIPHER_get_name) && TOV_CRYPTO(X509_free) && TOV_CRYPTO(X509_get_X509_PUBKEY) &&
        TOV_CRYPTO(i2d_X509_PUBKEY) && TOV_CRYPTO(X509_get_subject_name) &&
        TOV_CRYPTO(X509_NAME_oneline) && TOV_CRYPTO(X509_get0_notBefore) &&
        TOV_CRYPTO(X509_get0_notAfter) && TOV_CRYPTO(ASN1_TIME_to_tm) &&
        TOV_CRYPTO(X509_VERIFY_PARAM_set1_ip) && TOV_CRYPTO(EVP_Digest) && TOV_CRYPTO(EVP_sha256) &&
        TOV_CRYPTO(BIO_get_new_index) && TOV_CRYPTO(BIO_meth_new) &&
        TOV_CRYPTO(BIO_meth_set_write) && TOV_CRYPTO(BIO_meth_set_read) &&
        TOV_CRYPTO(BIO_meth_set_ctrl) && TOV_CRYPTO(BIO_meth_set_create) && TOV_CRYPTO(BIO_new) &&
        TOV_CRYPTO(BIO_set_data) && TOV_CRYPTO(BIO_get_data) && TOV_CRYPTO(BIO_set_init) &&
        TOV_CRYPTO(BIO_clear_flags) && TOV_SSL(SSL_set_bio);
#undef TOV_SSL
#undef TOV_CRYPTO
    // The libraries stay loaded for the life of the process: OpenSSL keeps
    // process-wide state that an unload would leave dangling.
    result.complete = all && MakeSocketMethod(a);
    if (all && !result.complete) result.missing = kLibCryptoName;
    return result;
}

}  // namespace

namespace {

LoadResult g_loaded;
pthread_once_t g_loadOnce = PTHREAD_ONCE_INIT;

void LoadOnce() { g_loaded = Load(); }

LoadResult& Loaded() {
    // Loaded once, by whichever thread turns TLS on first. pthread_once
    // rather than a function-local static: that would pull the C++
    // runtime's guard, and with it a thread-local block, into a library
    // whose only dependency is the C library.
    pthread_once(&g_loadOnce, LoadOnce);
    return g_loaded;
}

}  // namespace

const OpenSslApi* LoadOpenSsl(const char** missing) {
    const LoadResult& loaded = Loaded();
    if (missing != nullptr) *missing = loaded.missing;
    return loaded.complete ? &loaded.api : nullptr;
}

}  // namespace tov
