// Database and data files of one test, under the test temporary folder,
// named by the test so that tests run side by side never share one, and
// removed (with SQLite's -wal and -shm beside them) when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace tov::test {

class TestFiles {
public:
    explicit TestFiles(std::string prefix) : m_prefix(std::move(prefix)) {}
    TestFiles(const TestFiles&) = delete;
    TestFiles& operator=(const TestFiles&) = delete;
    ~TestFiles() {
        for (const std::string& path : m_paths) Remove(path);
    }

    // A path of this test's own that is not there yet.
    std::string Fresh(const std::string& name) {
        std::string path = ::testing::TempDir() + "/" + m_prefix +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                           name;
        m_paths.push_back(path);
        Remove(path);
        return path;
    }

private:
    static void Remove(const std::string& path) {
        for (const char* suffix : {"", "-wal", "-shm"}) (void)std::remove((path + suffix).c_str());
    }

    std::string m_prefix;
    std::vector<std::string> m_paths;
};

}  // namespace tov::test
