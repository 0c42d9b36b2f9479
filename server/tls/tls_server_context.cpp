/*
 * Turns a certificate and key in PEM into an OpenSSL server context, and computes the pin of a
 * certificate's public key. NewServerTlsContext sets the protocol and session options, then loads
 * the certificate chain and the key, in that order because the key is checked against the
 * certificate already loaded. Failures come back as a null handle with a message, or for the pin
 * as an empty string.
 */
#include "server/tls/tls_server_context.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

namespace tov::server {
namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Certificate = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The BIO reads straight from `text` without copying it, so the string must outlive it.
Bio ReadOnlyBio(const std::string& text) {
    return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The reason OpenSSL gives for the last failure, or `fallback`.
std::string LastOpenSslError(const char* fallback) {
    const unsigned long code = ERR_get_error();
    // OpenSSL's error queue belongs to the thread and outlives the call, so entries left in it
    // could be taken for the reason of a later failure.
    ERR_clear_error();
    if (code == 0) return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

bool UseCertificateChain(SSL_CTX* context, const std::string& pem, std::string& error) {
    Bio bio = ReadOnlyBio(pem);
    Certificate leaf(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // The context takes its own reference, so `leaf` is still freed here.
    if (leaf == nullptr || SSL_CTX_use_certificate(context, leaf.get()) != 1) {
        error = "no certificate: " + LastOpenSslError("not PEM");
        return false;
    }
    // The rest of the file, if any, is the chain up to the root.
    while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        // On success the context owns `next`; on failure it is still ours to free.
        if (SSL_CTX_add0_chain_cert(context, next) != 1) {
            X509_free(next);
            error = "a chain certificate: " + LastOpenSslError("refused");
            return false;
        }
    }
    ERR_clear_error();  // the end of the file reads as an error
    return true;
}

bool UseKey(SSL_CTX* context, const std::string& pem, std::string& error) {
    Bio bio = ReadOnlyBio(pem);
    Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (key == nullptr) {
        error = "no private key: " + LastOpenSslError("not PEM");
        return false;
    }
    // OpenSSL refuses a key of another certificate as it takes it.
    if (SSL_CTX_use_PrivateKey(context, key.get()) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        error = "the private key is not the certificate's";
        ERR_clear_error();
        return false;
    }
    return true;
}

}  // namespace

void TlsContextFree::operator()(ssl_ctx_st* context) const { SSL_CTX_free(context); }

TlsContextHandle NewServerTlsContext(const std::string& certificatePem, const std::string& keyPem,
                                     std::string& error) {
    TlsContextHandle context(SSL_CTX_new(TLS_server_method()));
    if (context == nullptr) {
        error = "cannot make a TLS context: " + LastOpenSslError("no memory");
        return nullptr;
    }
    SSL_CTX* raw = context.get();
    (void)SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    // Clients cannot renegotiate a TLS 1.2 connection, and the server's cipher order wins over the
    // client's.
    SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Sessions are kept for data connections to resume: a session lives as
    // long as a client might keep its control connection.
    (void)SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_SERVER);
    (void)SSL_CTX_set_timeout(raw, 24L * 60 * 60);
    if (!UseCertificateChain(raw, certificatePem, error) || !UseKey(raw, keyPem, error)) {
        return nullptr;
    }
    return context;
}

// The pin is the base64 of the SHA-256 of the DER public key, not of the whole certificate, so a
// certificate renewed with the same key keeps its pin. Only the first certificate in the text
// counts.
std::string TlsKeyPin(const std::string& certificatePem) {
    Bio bio = ReadOnlyBio(certificatePem);
    Certificate certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
                                : nullptr);
    if (certificate == nullptr) {
        ERR_clear_error();
        return {};
    }
    // A null pointer makes i2d_PUBKEY allocate the buffer, which is freed below before the hash
    // result is looked at, so neither outcome leaks it.
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(X509_get0_pubkey(certificate.get()), &der);
    if (length <= 0) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const bool hashed = EVP_Digest(der, static_cast<size_t>(length), digest, &digestLength,
                                   EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!hashed) return {};
    // Base64 writes 4 characters for each 3 bytes begun, plus a closing NUL: 32 digest bytes need
    // 4 * 11 + 1 = 45. EVP_EncodeBlock returns 44, without the NUL, and that is the string's
    // length.
    std::vector<unsigned char> text(4 * ((digestLength + 2) / 3) + 1);
    const int written = EVP_EncodeBlock(text.data(), digest, static_cast<int>(digestLength));
    return std::string(reinterpret_cast<const char*>(text.data()), static_cast<size_t>(written));
}

}  // namespace tov::server
