// Schannel's functions (secur32.dll) and the certificate functions
// (crypt32.dll), loaded with LoadLibrary the first time a session turns TLS
// on. The DLL does not import them: a host that never uses TLS loads
// neither, and loading and unloading the library leaves nothing behind.
#pragma once

#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
// Each of these needs the ones before it.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>
// clang-format on

namespace tov {

struct SspiApi {
    decltype(&::AcquireCredentialsHandleA) AcquireCredentialsHandleA;
    decltype(&::InitializeSecurityContextA) InitializeSecurityContextA;
    decltype(&::DeleteSecurityContext) DeleteSecurityContext;
    decltype(&::FreeCredentialsHandle) FreeCredentialsHandle;
    decltype(&::FreeContextBuffer) FreeContextBuffer;
    decltype(&::QueryContextAttributesA) QueryContextAttributesA;
    decltype(&::EncryptMessage) EncryptMessage;
    decltype(&::DecryptMessage) DecryptMessage;
    decltype(&::ApplyControlToken) ApplyControlToken;
    // crypt32
    decltype(&::CryptEncodeObject) CryptEncodeObject;
    decltype(&::CryptHashCertificate) CryptHashCertificate;
    decltype(&::CertFindExtension) CertFindExtension;
    decltype(&::CryptDecodeObjectEx) CryptDecodeObjectEx;
    decltype(&::CertOpenStore) CertOpenStore;
    decltype(&::CertAddStoreToCollection) CertAddStoreToCollection;
    decltype(&::CertGetCertificateChain) CertGetCertificateChain;
    decltype(&::CertFindCertificateInStore) CertFindCertificateInStore;
    decltype(&::CertFreeCertificateContext) CertFreeCertificateContext;
    decltype(&::CertFreeCertificateChain) CertFreeCertificateChain;
    decltype(&::CertCloseStore) CertCloseStore;
    decltype(&::CertNameToStrA) CertNameToStrA;
    decltype(&::CryptStringToBinaryA) CryptStringToBinaryA;
    decltype(&::CertAddEncodedCertificateToStore) CertAddEncodedCertificateToStore;
};

// The functions, or null when a DLL or a function is missing. Loaded once;
// the DLLs then stay loaded for the life of the process.
const SspiApi* LoadSspi();

}  // namespace tov
