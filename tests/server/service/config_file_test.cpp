/*
 * Writes small TOML texts to a temporary file, has ApplyConfigFile hand their keys to the options
 * of a CLI11 app, and checks the bound variables or the error text. Each Options object has its
 * own app, variables and key list, so values set through one do not show in another. Where a test
 * gives a command line, it is parsed before the file is applied, since the file must yield to
 * options already given.
 */
#include "server/service/config_file.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace tov::server {
namespace {

// A command line with one option of every kind a key can be.
struct Options {
    CLI::App app;
    std::string db;
    int port = 0;
    double wait = 0;
    bool verbose = false;
    std::vector<std::string> imports;

    Options() {
        app.add_option("--db", db);
        app.add_option("--port", port)->check(CLI::Range(1, 65535));
        app.add_option("--wait", wait);
        app.add_flag("--verbose", verbose);
        app.add_option("--import", imports);
    }
    const std::vector<ConfigKey> keys = {{"db", ConfigValue::Text},
                                         {"port", ConfigValue::Integer},
                                         {"wait", ConfigValue::Number},
                                         {"verbose", ConfigValue::Flag},
                                         {"import", ConfigValue::TextList}};

    // Named by test, since ctest runs the tests of this file side by side.
    static std::string Path() {
        return ::testing::TempDir() + "/tovdird-config-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".toml";
    }
    bool Apply(const std::string& toml, std::string& error) {
        const std::string path = Path();
        // The stream is a temporary that closes at the end of its statement, so the text is in the
        // file before ApplyConfigFile reads it.
        std::ofstream(path, std::ios::binary) << toml;
        const bool applied = ApplyConfigFile(app, keys, path, error);
        (void)std::remove(path.c_str());
        return applied;
    }
};

TEST(ConfigFile, GivesEachKeyToItsOptionUnlessTheCommandLineDid) {
    Options options;
    const char* argv[] = {"tovdird", "--port", "2200"};
    options.app.parse(3, argv);
    std::string error;
    ASSERT_TRUE(
        options.Apply("db = \"x.db\"\nport = 21\nwait = 2\nverbose = true\n"
                      "import = [\"a.csv\", \"b.csv\"]\n",
                      error))
        << error;
    EXPECT_EQ(options.db, "x.db");
    EXPECT_EQ(options.port, 2200) << "the command line wins";
    EXPECT_EQ(options.wait, 2.0) << "an integer is a number too";
    EXPECT_TRUE(options.verbose);
    EXPECT_EQ(options.imports, (std::vector<std::string>{"a.csv", "b.csv"}));

    // A list key also takes one plain string. A new Options keeps the two paths of the first file
    // out of the result.
    Options single;
    ASSERT_TRUE(single.Apply("import = \"one.csv\"\n", error)) << error;
    EXPECT_EQ(single.imports, std::vector<std::string>{"one.csv"});
}

TEST(ConfigFile, NamesTheLineOfEveryFault) {
    Options options;
    std::string error;
    // Four faults in one file, each named by its own line number: the first must not end the
    // search for the rest.
    EXPECT_FALSE(
        options.Apply("db = 5\ncolour = \"red\"\nport = 70000\nverbose = \"yes\"\n", error));
    const std::string path = Options::Path();
    EXPECT_NE(error.find(path + ":1: db wants a string"), std::string::npos) << error;
    EXPECT_NE(error.find(path + ":2: unknown key \"colour\""), std::string::npos) << error;
    EXPECT_NE(error.find(path + ":3: bad value for port"), std::string::npos) << error;
    EXPECT_NE(error.find(path + ":4: verbose wants true or false"), std::string::npos) << error;

    // Broken TOML has its line named too; rfind from 0 matches at the very start only, so nothing
    // may precede the path.
    EXPECT_FALSE(options.Apply("db = \n", error));
    EXPECT_EQ(error.rfind(path + ":1: ", 0), 0u) << error;
}

}  // namespace
}  // namespace tov::server
