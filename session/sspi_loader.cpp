/*
 * Fills one process-wide table of function pointers at run time and gives out its address only
 * when every entry was found. LoadSspi runs LoadOnce behind a one-time guard, so threads that
 * arrive together wait for the one doing the work. After that g_loaded is only read, which is why
 * no lock guards it.
 */
#include "session/sspi_loader.h"

namespace tov {
namespace {

struct LoadResult {
    SspiApi api{};
    bool complete = false;
};

template <class Function>
bool Resolve(HMODULE module, const char* name, Function& target) {
    // A DLL that failed to load counts as a missing function here, so LoadOnce need not check its
    // handles.
    if (module == nullptr) return false;
    // GetProcAddress hands back a generic function pointer; the type is the
    // declared one of the function named.
    target = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return target != nullptr;
}

LoadResult g_loaded;
INIT_ONCE g_loadOnce = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK LoadOnce(PINIT_ONCE /*once*/, PVOID /*parameter*/, PVOID* /*context*/) {
    HMODULE secur32 = LoadLibraryA("secur32.dll");
    HMODULE crypt32 = LoadLibraryA("crypt32.dll");
    SspiApi& a = g_loaded.api;
// One name serves as export string and as SspiApi field, so the two must match exactly.
#define TOV_SECUR32(name) Resolve(secur32, #name, a.name)
#define TOV_CRYPT32(name) Resolve(crypt32, #name, a.name)
    // The chain stops at the first miss and leaves later pointers null.
    g_loaded.complete =
        TOV_SECUR32(AcquireCredentialsHandleA) && TOV_SECUR32(InitializeSecurityContextA) &&
        TOV_SECUR32(DeleteSecurityContext) && TOV_SECUR32(FreeCredentialsHandle) &&
        TOV_SECUR32(FreeContextBuffer) && TOV_SECUR32(QueryContextAttributesA) &&
        TOV_SECUR32(EncryptMessage) && TOV_SECUR32(DecryptMessage) &&
        TOV_SECUR32(ApplyControlToken) && TOV_CRYPT32(CryptEncodeObject) &&
        TOV_CRYPT32(CryptHashCertificate) && TOV_CRYPT32(CertFindExtension) &&
        TOV_CRYPT32(CryptDecodeObjectEx) && TOV_CRYPT32(CertOpenStore) &&
        TOV_CRYPT32(CertAddStoreToCollection) && TOV_CRYPT32(CertGetCertificateChain) &&
        TOV_CRYPT32(CertFindCertificateInStore) && TOV_CRYPT32(CertFreeCertificateContext) &&
        TOV_CRYPT32(CertFreeCertificateChain) && TOV_CRYPT32(CertCloseStore) &&
        TOV_CRYPT32(CertNameToStrA) && TOV_CRYPT32(CryptStringToBinaryA) &&
        TOV_CRYPT32(CertAddEncodedCertificateToStore);
#undef TOV_SECUR32
#undef TOV_CRYPT32
    // TRUE even when incomplete: FALSE would leave the guard open, and each later call would load
    // the DLLs again.
    return TRUE;
}

}  // namespace

const SspiApi* LoadSspi() {
    InitOnceExecuteOnce(&g_loadOnce, LoadOnce, nullptr, nullptr);
    return g_loaded.complete ? &g_loaded.api : nullptr;
}

}  // namespace tov
