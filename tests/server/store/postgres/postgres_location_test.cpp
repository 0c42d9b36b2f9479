// Telling a PostgreSQL location from an SQLite one, and keeping its password
// out of messages; the outage log. Neither needs a database.
#include <gtest/gtest.h>

#include "server/store/outage_log.h"
#include "server/store/postgres/postgres_store.h"

namespace tov::server {
namespace {

TEST(PostgresLocation, IsToldFromAnSqliteLocationAndShownWithoutItsPassword) {
    struct Case {
        const char* location;
        bool postgres;
        const char* shown;
    };
    const Case cases[] = {
        {"postgresql://u:secret@db.example.net/dir", true, "postgresql://u:***@db.example.net/dir"},
        {"postgres://u:p%40ss@h:5433/d?sslmode=require", true,
         "postgres://u:***@h:5433/d?sslmode=require"},
        {"postgresql://u@h/d", true, "postgresql://u@h/d"},
        {"postgresql://h/d?user=u", true, "postgresql://h/d?user=u"},
        {"postgresql://h/d?user=u&password=pw&sslmode=require", true,
         "postgresql://h/d?user=u&password=***&sslmode=require"},
        {"postgresql://h/d?password=pw", true, "postgresql://h/d?password=***"},
        {"postgresql:///d?host=/tmp", true, "postgresql:///d?host=/tmp"},
        {"dir.sqlite", false, "dir.sqlite"},
        {"file:x?mode=memory&cache=shared", false, "file:x?mode=memory&cache=shared"},
        {"./postgresql://odd-file-name", false, "./postgresql://odd-file-name"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsPostgresLocation(c.location), c.postgres) << c.location;
        EXPECT_EQ(HidePassword(c.location), c.shown) << c.location;
    }
}

TEST(OutageLog, WritesTheStartAndTheEndOfEachOutageOnce) {
    OutageLog outages;
    std::vector<std::string> lines;
    outages.SetSink([&lines](bool down, const std::string& problem) {
        lines.push_back(down ? "down " + problem : "up");
    });
    outages.Succeeded();
    for (int i = 0; i < 5; ++i) outages.Failed("connection refused");
    outages.Succeeded();
    outages.Succeeded();
    outages.Failed("gone again");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("connection refused"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "up");
    EXPECT_NE(lines[2].find("gone again"), std::string::npos) << lines[2];
}

}  // namespace
}  // namespace tov::server
