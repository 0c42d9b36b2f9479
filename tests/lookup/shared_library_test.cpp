// The Linux shared library as a host loads it: a copy in a folder of the
// test's own, with a settings file beside it, loaded with dlopen.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DllTovFtpCtrl.h"
#include "lookup_test_support.h"
#include "query/query_formats.h"

#ifndef TOV_SHARED_LIBRARY_PATH
#error "TOV_SHARED_LIBRARY_PATH names the built shared library"
#endif

namespace tov::test {
namespace {

using GetAddressFn = int (*)(const char*, const char*, const char*, char*);
using GetGroupListFn = int (*)(const char*, const char*, int*, GroupEntry*);

class SharedLibrary : public testing::Test {
protected:
    void SetUp() override {
        unsetenv("TOV_LOGIN_USER");
        unsetenv("TOV_LOGIN_PASSWORD");
        char pattern[] = "/tmp/tov-shared-library-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        m_library = m_folder + "/libDllTovFtpCtrl.so.1";
        std::filesystem::copy_file(TOV_SHARED_LIBRARY_PATH, m_library);
    }

    void TearDown() override {
        if (m_handle != nullptr) dlclose(m_handle);
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    void Load() {
        m_handle = dlopen(m_library.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_handle, nullptr) << dlerror();
    }

    std::string m_folder;
    std::string m_library;
    void* m_handle = nullptr;
};

// The settings file is found beside the library, not beside the program
// and not in the working directory.
TEST_F(SharedLibrary, ReadsTheSettingsFileBesideItself) {
    std::ofstream(m_folder + "/DllTovFtpCtrl.ini")
        << "[Settings]\nLoginUser=beside-library\nLoginPassword=secret\n";
    Load();
    auto getAddress = reinterpret_cast<GetAddressFn>(dlsym(m_handle, "TOVGetAddress"));
    auto getGroupList = reinterpret_cast<GetGroupListFn>(dlsym(m_handle, "TOVGetGroupList"));
    ASSERT_NE(getAddress, nullptr);
    ASSERT_NE(getGroupList, nullptr);

    DialogueScript dialogue;
    dialogue.expectedUser = "beside-library";
    dialogue.expectedPassword = "secret";
    FakeDirectoryServer server(LoopbackAddress(6, 1));
    server.SetDialogue(dialogue);
    server.SetHeld(QK_SECONDARY, 2);
    TOV_START_OR_SKIP(server);

    char address[25];
    EXPECT_EQ(getAddress(server.Address().c_str(), "id", "key", address), TOV_RESULT_OK);
    EXPECT_STREQ(address, "10.0.2.0");
    int count = -1;
    GroupEntry entries[3];
    EXPECT_EQ(getGroupList(server.Address().c_str(), "n", &count, entries), TOV_RESULT_OK);
    EXPECT_EQ(count, 2);
    server.Stop();
    EXPECT_EQ(server.Users(), (std::vector<std::string>{"beside-library", "beside-library"}));
}

TEST_F(SharedLibrary, ExportsNothingButTheTwoFunctions) {
    Load();
    EXPECT_EQ(dlsym(m_handle,
                    "_ZN3tov17LoadLoginSettingsERNS_13LoginSettingsEPNS_15SettingsProblemEPNS_"
                    "14SettingsOriginE"),
              nullptr);
    EXPECT_EQ(dlsym(m_handle, "_ZN3tov25SetSettingsFolderOverrideEPKc"), nullptr);
    EXPECT_EQ(dlsym(m_handle, "_ZN3tov29SetSystemSettingsFileOverrideEPKc"), nullptr);
    // The diagnostics hook is for programs that link the library statically.
    EXPECT_EQ(dlsym(m_handle, "_ZN3tov18SetSessionObserverEPNS_15SessionObserverE"), nullptr);
}

}  // namespace
}  // namespace tov::test
