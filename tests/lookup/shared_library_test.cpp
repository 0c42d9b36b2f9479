// The Linux shared library as a host loads it: a copy in a folder of the
// test's own, with a settings file beside it, loaded with dlopen.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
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
    DirectoryServer server(LoopbackAddress(6, 1));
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

// Loaded by a relative path, the library still reads the file beside
// itself after the host has changed its current folder, not the file of
// the folder it is in then.
TEST_F(SharedLibrary, KnowsItsFolderAfterTheHostChangesDirectory) {
    const std::string modules = m_folder + "/mod";
    std::filesystem::create_directory(modules);
    std::filesystem::rename(m_library, modules + "/libDllTovFtpCtrl.so.1");
    std::ofstream(modules + "/DllTovFtpCtrl.ini") << "[Settings]\nLoginUser=beside-library\n";
    const std::string elsewhere = m_folder + "/elsewhere";
    std::filesystem::create_directories(elsewhere + "/mod");
    std::ofstream(elsewhere + "/mod/DllTovFtpCtrl.ini") << "[Settings]\nLoginUser=elsewhere\n";

    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(chdir(m_folder.c_str()), 0);
    m_handle = dlopen("./mod/libDllTovFtpCtrl.so.1", RTLD_NOW | RTLD_LOCAL);
    const bool moved = chdir(elsewhere.c_str()) == 0;
    ASSERT_NE(m_handle, nullptr) << dlerror();
    ASSERT_TRUE(moved);
    auto getAddress = reinterpret_cast<GetAddressFn>(dlsym(m_handle, "TOVGetAddress"));
    ASSERT_NE(getAddress, nullptr);

    DirectoryServer server(LoopbackAddress(6, 2));
    server.SetHeld(QK_SECONDARY, 1);
    if (!server.Start()) {
        ASSERT_EQ(chdir(before), 0);
        GTEST_SKIP() << "port 21 cannot be bound here";
    }
    char address[25];
    getAddress(server.Address().c_str(), "id", "key", address);
    server.Stop();
    ASSERT_EQ(chdir(before), 0);
    EXPECT_EQ(server.Users(), std::vector<std::string>{"beside-library"});
}

// Every form of settings file that the Windows profile functions read is
// read with its bound, and every form they would misread is refused: with
// 64 records on the server and a 5-entry array followed by 64 guard
// entries, no form makes the listing write past the array.
TEST_F(SharedLibrary, NoFormOfSettingsFileLosesTheBound) {
    const auto utf16 = [](const std::string& text, bool bigEndian) {
        std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
        for (char c : text) out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
        return out;
    };
    const std::string lf = "[Settings]\nLoginUser=bob\nLoginPassword=pw\nMaxGroupEntries=5\n";
    const auto withEnds = [&](const std::string& end) {
        return "[Settings]" + end + "LoginUser=bob" + end + "LoginPassword=pw" + end +
               "MaxGroupEntries=5" + end;
    };
    const struct {
        const char* form;
        std::string text;
        bool read;  // else refused
        bool dangling = false;
    } forms[] = {
        {"LF", lf, true},
        {"CR LF", withEnds("\r\n"), true},
        {"CR only", withEnds("\r"), true},
        {"UTF-8 with mark", "\xEF\xBB\xBF" + lf, true},
        {"UTF-16LE with mark", utf16(withEnds("\r\n"), false), true},
        {"UTF-16BE with mark", utf16(withEnds("\r\n"), true), true},
        {"UTF-16LE without mark", utf16(lf, false).substr(2), false},
        {"no section", "LoginUser=bob\nMaxGroupEntries=5\n", false},
        {"not a setting", lf + "MaxGroupEntries: 5\n", false},
        {"dangling link", "", false, true},
    };
    Load();
    auto getGroupList = reinterpret_cast<GetGroupListFn>(dlsym(m_handle, "TOVGetGroupList"));
    ASSERT_NE(getGroupList, nullptr);
    DialogueScript dialogue;
    dialogue.expectedUser = "bob";
    dialogue.expectedPassword = "pw";
    DirectoryServer server(LoopbackAddress(6, 3));
    server.SetDialogue(dialogue);
    server.SetHeld(QK_PRIMARY, 64);
    TOV_START_OR_SKIP(server);

    const std::string ini = m_folder + "/DllTovFtpCtrl.ini";
    for (const auto& f : forms) {
        SCOPED_TRACE(f.form);
        std::filesystem::remove(ini);
        if (f.dangling) {
            ASSERT_EQ(symlink("gone.ini", ini.c_str()), 0);
        } else {
            std::ofstream(ini, std::ios::binary) << f.text;
        }
        const int connectionsBefore = server.Connections();
        std::vector<GroupEntry> entries(5 + 64);
        std::memset(entries.data(), 0xCC, entries.size() * sizeof(GroupEntry));
        int count = -7;
        const int result = getGroupList(server.Address().c_str(), "n", &count, entries.data());
        const auto* guard = reinterpret_cast<const unsigned char*>(entries.data() + 5);
        bool guardKept = true;
        for (size_t i = 0; i < 64 * sizeof(GroupEntry); ++i)
            guardKept = guardKept && guard[i] == 0xCC;
        EXPECT_TRUE(guardKept);
        if (f.read) {
            // The login of the file, and the bound: 64 records do not fit 5.
            EXPECT_EQ(result, TOV_RESULT_FAILED);
            EXPECT_EQ(count, 0);
            EXPECT_EQ(server.Connections(), connectionsBefore + 1);
        } else {
            EXPECT_EQ(result, TOV_RESULT_NO_SESSION);
            EXPECT_EQ(count, -7);
            EXPECT_EQ(server.Connections(), connectionsBefore);
        }
    }
    server.Stop();
    for (const std::string& user : server.Users()) EXPECT_EQ(user, "bob");
}

TEST_F(SharedLibrary, ExportsNothingButTheTwoFunctions) {
    Load();
    EXPECT_EQ(dlsym(m_handle,
                    "_ZN3tov17LoadLoginSettingsERNS_13LoginSettingsEPNS_15SettingsProblemEPNS_"
                    "14SettingsOriginEPNS_19SettingsFileProblemE"),
              nullptr);
    EXPECT_EQ(dlsym(m_handle, "_ZN3tov25SetSettingsFolderOverrideEPKc"), nullptr);
    EXPECT_EQ(dlsym(m_handle, "_ZN3tov29SetSystemSettingsFileOverrideEPKc"), nullptr);
    // The diagnostics hook is for programs that link the library statically.
    EXPECT_EQ(dlsym(m_handle, "_ZN3tov18SetSessionObserverEPNS_15SessionObserverE"), nullptr);
}

}  // namespace
}  // namespace tov::test
