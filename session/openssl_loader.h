// The system's OpenSSL, loaded with dlopen the first time a session turns
// TLS on and kept for the life of the process. The library is not linked
// against it: a host that never uses TLS loads neither libssl nor libcrypto.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tov {

inline constexpr const char* kLibSslName = "libssl.so.3";
inline constexpr const char* kLibCryptoName = "libcrypto.so.3";

// The functions the TLS channel calls, resolved by name.
struct OpenSslApi {
    decltype(&::TLS_client_method) TLS_client_method;
    decltype(&::SSL_CTX_new) SSL_CTX_new;
    decltype(&::SSL_CTX_free) SSL_CTX_free;
    decltype(&::SSL_CTX_ctrl) SSL_CTX_ctrl;
    decltype(&::SSL_CTX_set_verify) SSL_CTX_set_verify;
    decltype(&::SSL_CTX_load_verify_locations) SSL_CTX_load_verify_locations;
    decltype(&::SSL_CTX_set_default_verify_paths) SSL_CTX_set_default_verify_paths;
    decltype(&::SSL_new) SSL_new;
    decltype(&::SSL_free) SSL_free;
    decltype(&::SSL_set_fd) SSL_set_fd;
    decltype(&::SSL_connect) SSL_connect;
    decltype(&::SSL_read) SSL_read;
    decltype(&::SSL_write) SSL_write;
    decltype(&::SSL_shutdown) SSL_shutdown;
    decltype(&::SSL_get_error) SSL_get_error;
    decltype(&::SSL_get0_param) SSL_get0_param;
    decltype(&::SSL_get_verify_result) SSL_get_verify_result;
    decltype(&::SSL_get1_session) SSL_get1_session;
    decltype(&::SSL_set_session) SSL_set_session;
    decltype(&::SSL_session_reused) SSL_session_reused;
    decltype(&::SSL_SESSION_free) SSL_SESSION_free;
    decltype(&::SSL_get1_peer_certificate) SSL_get1_peer_certificate;
    decltype(&::SSL_get_version) SSL_get_version;
    decltype(&::SSL_get_current_cipher) SSL_get_current_cipher;
    decltype(&::SSL_CIPHER_get_name) SSL_CIPHER_get_name;
    // libcrypto
    decltype(&::X509_free) X509_free;
    decltype(&::X509_get_X509_PUBKEY) X509_get_X509_PUBKEY;
    decltype(&::i2d_X509_PUBKEY) i2d_X509_PUBKEY;
    decltype(&::X509_get_subject_name) X509_get_subject_name;
    decltype(&::X509_NAME_oneline) X509_NAME_oneline;
    decltype(&::X509_get0_notBefore) X509_get0_notBefore;
    decltype(&::X509_get0_notAfter) X509_get0_notAfter;
    decltype(&::ASN1_TIME_to_tm) ASN1_TIME_to_tm;
    decltype(&::X509_VERIFY_PARAM_set1_ip) X509_VERIFY_PARAM_set1_ip;
    decltype(&::EVP_Digest) EVP_Digest;
    decltype(&::EVP_sha256) EVP_sha256;
    decltype(&::BIO_get_new_index) BIO_get_new_index;
    decltype(&::BIO_meth_new) BIO_meth_new;
    decltype(&::BIO_meth_set_write) BIO_meth_set_write;
    decltype(&::BIO_meth_set_read) BIO_meth_set_read;
    decltype(&::BIO_meth_set_ctrl) BIO_meth_set_ctrl;
    decltype(&::BIO_meth_set_create) BIO_meth_set_create;
    decltype(&::BIO_new) BIO_new;
    decltype(&::BIO_set_data) BIO_set_data;
    decltype(&::BIO_get_data) BIO_get_data;
    decltype(&::BIO_set_init) BIO_set_init;
    decltype(&::BIO_clear_flags) BIO_clear_flags;
    decltype(&::SSL_set_bio) SSL_set_bio;
    // Reads and writes a socket with the session's own calls, which never
    // raise SIGPIPE in the host (OpenSSL's socket BIO would).
    BIO_METHOD* socketMethod;
};

// The functions, or null when either library or any function is missing
// (then `missing`, when not null, names what could not be found). Loaded
// once; later calls return the same answer.
const OpenSslApi* LoadOpenSsl(const char** missing = nullptr);

}  // namespace tov
