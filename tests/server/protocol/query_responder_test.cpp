/*
 * Checks how AnswerQuery turns an encoded request into a directory lookup and the result into an
 * encoded response. Each test builds a request, passes it through Answer to a ScriptedDirectory,
 * then compares what the directory was asked with what came back. The directory also counts its
 * calls, which shows whether a refused request got as far as a lookup.
 */
#include "server/protocol/query_responder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/server/support/query_helpers.h"

namespace tov::server {
namespace {

using test::DecodeResponse;
using test::NameQuery;
using test::RetrArgument;

// A directory that answers every request with the same page, or fails, and
// keeps what it was asked.
class ScriptedDirectory : public DirectorySource {
public:
    bool FindPage(uint32_t kind, const DirRecord& query, int32_t flags, int32_t start,
                  int32_t maxCount, DirectoryPage& page, std::string& error) override {
        // The call is counted and its arguments kept before the failure check, so a failing lookup
        // is recorded too. A later call overwrites asked, which therefore holds the latest
        // request.
        ++calls;
        asked = {kind, flags, start, maxCount, test::Text(query.Name, sizeof query.Name)};
        // A non-empty failure wins over answer, and page is then left untouched.
        if (!failure.empty()) {
            error = failure;
            return false;
        }
        page = answer;
        return true;
    }

    struct Asked {
        uint32_t kind = 0;
        int32_t flags = 0;
        int32_t start = 0;
        int32_t maxCount = 0;
        std::string name;
    };
    DirectoryPage answer;
    std::string failure;
    int calls = 0;
    Asked asked;
};

QueryAnswer Answer(const std::string& argument, ScriptedDirectory& directory) {
    // The key source returns a fixed byte in place of a varying one, so a test can compare the key
    // found in the decoded response with 0x3C.
    return AnswerQuery(argument, directory, [] { return uint8_t{0x3C}; });
}

TEST(QueryResponder, AsksTheDirectoryWhatTheRequestAsksAndScramblesTheAnswer) {
    ScriptedDirectory directory;
    // The total of 12 differs from the two records in the page, so the checks below can tell the
    // directory's total from the count of records sent.
    directory.answer.total = 12;
    directory.answer.records = {test::Record(QK_SECONDARY, "grp", "id-1", "k", "10.0.0.1").record,
                                test::Record(QK_SECONDARY, "grp", "id-2", "k", "10.0.0.2").record};

    const QueryAnswer answer =
        Answer(RetrArgument(QK_SECONDARY, NameQuery("grp"), 3, 2), directory);
    ASSERT_TRUE(answer.ok) << answer.problem;
    EXPECT_EQ(directory.asked.kind, QK_SECONDARY);
    EXPECT_EQ(directory.asked.flags, QF_NAME);
    EXPECT_EQ(directory.asked.start, 3);
    EXPECT_EQ(directory.asked.maxCount, 2);
    EXPECT_EQ(directory.asked.name, "grp");
    EXPECT_EQ(answer.kind, QK_SECONDARY);
    EXPECT_EQ(answer.flags, static_cast<uint32_t>(QF_NAME));
    EXPECT_EQ(answer.total, 12);
    EXPECT_EQ(answer.count, 2u);

    const test::DecodedResponse response = DecodeResponse(answer.data);
    EXPECT_EQ(response.key, 0x3C);
    EXPECT_EQ(response.header.Total, 12);
    EXPECT_EQ(response.header.Start, 3);
    EXPECT_EQ(response.header.Count, 2u);
    ASSERT_EQ(response.records.size(), 2u);
    EXPECT_EQ(TOV_TEXT(response.records[1].Address), "10.0.0.2");
}

TEST(QueryResponder, AsksForNoMoreThanOneResponseHolds) {
    ScriptedDirectory directory;
    // 50'000 is cut to the response limit. The negative count further down becomes 0, and that
    // request still succeeds.
    ASSERT_TRUE(Answer(RetrArgument(QK_PRIMARY, NameQuery("n"), 0, 50'000), directory).ok);
    EXPECT_EQ(directory.asked.maxCount, kMaxRecordsPerResponse);
    ASSERT_TRUE(Answer(RetrArgument(QK_PRIMARY, NameQuery("n"), 0, -5), directory).ok);
    EXPECT_EQ(directory.asked.maxCount, 0);
}

TEST(QueryResponder, RefusesMalformedRequestsWithoutAskingTheDirectory) {
    // The bad arguments vary this one. Dropping a character breaks the length check, while the row
    // of '!' keeps the right length and so gets as far as the base64 check.
    const std::string good = RetrArgument(QK_PRIMARY, NameQuery("n"), 0, 1);
    const struct {
        std::string argument;
        const char* problem;
    } cases[] = {
        {good.substr(1), "characters, expected"},
        {std::string(good.size(), '!'), "not base64"},
        {RetrArgument(7, NameQuery("n"), 0, 1), "unknown query kind"},
        {RetrArgument(QK_PRIMARY, NameQuery("n"), -1, 1), "negative start"},
    };
    for (const auto& c : cases) {
        ScriptedDirectory directory;
        const QueryAnswer answer = Answer(c.argument, directory);
        EXPECT_FALSE(answer.ok) << c.problem;
        // A malformed request is the client's fault, so serverFault stays false, unlike in the
        // directory failure test below.
        EXPECT_FALSE(answer.serverFault) << c.problem;
        EXPECT_NE(answer.problem.find(c.problem), std::string::npos) << answer.problem;
        EXPECT_EQ(directory.calls, 0) << c.problem;
        EXPECT_TRUE(answer.data.empty()) << c.problem;
    }
}

TEST(QueryResponder, ADirectoryFailureIsTheServersFault) {
    ScriptedDirectory directory;
    directory.failure = "database is locked";
    const QueryAnswer answer = Answer(RetrArgument(QK_PRIMARY, NameQuery("n"), 0, 1), directory);
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.serverFault);
    EXPECT_EQ(answer.problem, "directory error: database is locked");
}

}  // namespace
}  // namespace tov::server
