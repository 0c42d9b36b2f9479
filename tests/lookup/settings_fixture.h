// Gives each test settings of its own: an empty folder that stands in for
// the module's folder, a system settings file in it that is not there, and
// no settings variables in the environment.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lookup/login_settings.h"
#include "lookup/settings_search.h"

namespace tov::test {

class SettingsFixture : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tov-lookup-settings-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        SetSettingsFolderOverride(m_folder.c_str());
        m_systemFile = m_folder + "/system/DllTovFtpCtrl.ini";
        SetSystemSettingsFileOverride(m_systemFile.c_str());
        unsetenv(kUserEnvironmentVariable);
        unsetenv(kPasswordEnvironmentVariable);
        unsetenv(kMaxGroupEntriesEnvironmentVariable);
        unsetenv(kPipeliningEnvironmentVariable);
        unsetenv(kTlsEnvironmentVariable);
        unsetenv(kTlsCaFileEnvironmentVariable);
        unsetenv(kTlsPinEnvironmentVariable);
        unsetenv(kCallTimeoutEnvironmentVariable);
    }

    void TearDown() override {
        SetSettingsFolderOverride(nullptr);
        SetSystemSettingsFileOverride(nullptr);
        unsetenv(kUserEnvironmentVariable);
        unsetenv(kPasswordEnvironmentVariable);
        unsetenv(kMaxGroupEntriesEnvironmentVariable);
        unsetenv(kPipeliningEnvironmentVariable);
        unsetenv(kTlsEnvironmentVariable);
        unsetenv(kTlsCaFileEnvironmentVariable);
        unsetenv(kTlsPinEnvironmentVariable);
        unsetenv(kCallTimeoutEnvironmentVariable);
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    const std::string& Folder() const { return m_folder; }
    // Where the system settings file is looked for; its folder is not made.
    const std::string& SystemFile() const { return m_systemFile; }

    void WriteSettingsFile(const std::string& text) {
        std::ofstream file(m_folder + "/" + kSettingsFileName, std::ios::binary | std::ios::trunc);
        file << text;
    }

private:
    std::string m_folder;
    std::string m_systemFile;
};

}  // namespace tov::test
