/*
 * Builds a self-signed P-256 certificate in memory and returns it as PEM text with its key and
 * pin. MakeDemoCertificate fills an X509 object step by step and signs it, then passes it and the
 * key through ToPem; the pin is computed from the finished PEM. The OpenSSL objects with a deleter
 * here are held by unique_ptr, so that an early return frees them.
 */
#include "server/tls/tls_demo_certificate.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "server/tls/tls_server_context.h"

namespace tov::server {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ExtensionFree {
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};

// How long the demo's certificate is valid: it is made again at every start.
constexpr long kValidSeconds = 30L * 24 * 60 * 60;

// The certificate is passed as issuer and subject alike because it signs itself. X509_add_ext
// stores a copy, so the extension made here is still freed.
bool AddExtension(X509* certificate, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(
        X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    return extension != nullptr && X509_add_ext(certificate, extension.get(), -1) == 1;
}

// Writes 16 random bytes into the certificate's own serial; clearing the top bit turns a leading
// 0xFF into 0x7F and leaves 127 random bits.
bool RandomSerial(X509* certificate) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    bytes[0] &= 0x7F;  // a positive number
    BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
    const bool set = number != nullptr &&
                     BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) != nullptr;
    BN_free(number);
    return set;
}

std::string ToPem(int (*write)(BIO*, void*), void* object) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (bio == nullptr || write(bio.get(), object) != 1) return {};
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // The data belongs to the BIO, so it is copied into the string before the BIO is freed.
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

int WriteCertificate(BIO* bio, void* certificate) {
    return PEM_write_bio_X509(bio, static_cast<X509*>(certificate));
}

int WriteKey(BIO* bio, void* key) {
    // With no cipher given, the key is written unencrypted.
    return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr,
                                    nullptr);
}

}  // namespace

bool MakeDemoCertificate(const std::string& address, DemoCertificate& made, std::string& error) {
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, X509Free> certificate(X509_new());
    if (key == nullptr || certificate == nullptr) {
        error = "cannot make a key for the demo certificate";
        return false;
    }
    X509* raw = certificate.get();
    X509_NAME* name = X509_get_subject_name(raw);
    std::string names = "IP:" + address;
    if (address == "0.0.0.0") names = "IP:127.0.0.1";
    // The steps stop at the first failure, and their order matters: the issuer is copied from the
    // subject once that has its CN, and the signature comes last because it covers all the rest.
    // Version 2 is the encoding of X.509 v3, which extensions need. The start lies an hour back,
    // so a client whose clock is up to an hour slow still accepts it.
    const bool built =
        X509_set_version(raw, 2) == 1 && RandomSerial(raw) &&
        X509_gmtime_adj(X509_getm_notBefore(raw), -60L * 60) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(raw), kValidSeconds) != nullptr &&
        X509_set_pubkey(raw, key.get()) == 1 &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("tovdird demo"), -1, -1,
                                   0) == 1 &&
        X509_set_issuer_name(raw, name) == 1 && AddExtension(raw, NID_subject_alt_name, names) &&
        AddExtension(raw, NID_basic_constraints, "critical,CA:FALSE") &&
        AddExtension(raw, NID_ext_key_usage, "serverAuth") &&
        X509_sign(raw, key.get(), EVP_sha256()) > 0;
    if (!built) {
        error = "cannot make the demo certificate";
        return false;
    }
    made.certificatePem = ToPem(WriteCertificate, raw);
    made.keyPem = ToPem(WriteKey, key.get());
    made.pin = TlsKeyPin(made.certificatePem);
    if (made.certificatePem.empty() || made.keyPem.empty() || made.pin.empty()) {
        error = "cannot write the demo certificate";
        return false;
    }
    return true;
}

}  // namespace tov::server
