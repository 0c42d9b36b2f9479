// Gives each test settings of its own: an empty folder that stands in for
// the module's folder, and no settings variables in the environment.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lookup/login_settings.h"

namespace tov::test {

class SettingsFixture : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tov-lookup-settings-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        SetSettingsFolderOverride(m_folder.c_str());
        unsetenv(kUserEnvironmentVariable);
        unsetenv(kPasswordEnvironmentVariable);
        unsetenv(kMaxGroupEntriesEnvironmentVariable);
        unsetenv(kPipeliningEnvironmentVariable);
    }

    void TearDown() override {
        SetSettingsFolderOverride(nullptr);
        unsetenv(kUserEnvironmentVariable);
        unsetenv(kPasswordEnvironmentVariable);
        unsetenv(kMaxGroupEntriesEnvironmentVariable);
        unsetenv(kPipeliningEnvironmentVariable);
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    const std::string& Folder() const { return m_folder; }

    void WriteSettingsFile(const std::string& text) {
        std::ofstream file(m_folder + "/" + kSettingsFileName, std::ios::binary | std::ios::trunc);
        file << text;
    }

private:
    std::string m_folder;
};

}  // namespace tov::test
