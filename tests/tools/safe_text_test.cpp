// How tovftp makes server text safe to show: which bytes pass, which become
// escapes, and how wide the result is on a terminal.
#include "tools/safe_text.h"

#include <gtest/gtest.h>

namespace tov::tools {
namespace {

struct EscapeCase {
    const char* what;
    std::string in;
    std::string escaped;  // EscapeControls
    std::string json;     // JsonString
};

TEST(SafeText, ControlsAndBytesThatAreNotUtf8) {
    const EscapeCase cases[] = {
        {"plain text", "gw-01", "gw-01", "\"gw-01\""},
        {"escape sequence", "\x1b[2J", "\\x1B[2J", "\"\\u001B[2J\""},
        {"DEL", "a\x7f", "a\\x7F", "\"a\\u007F\""},
        {"C1 control as UTF-8", "\xc2\x9b", "\\xC2\\x9B", "\"\\u009B\""},
        {"two- and three-byte characters", "Z\xc3\xbcrich \xe6\x9d\xb1",
         "Z\xc3\xbcrich \xe6\x9d\xb1", "\"Z\xc3\xbcrich \xe6\x9d\xb1\""},
        {"a Latin-1 byte", "caf\xe9", "caf\\xE9", "\"caf\xef\xbf\xbd\""},
        {"an overlong form", "\xc0\xaf", "\\xC0\\xAF", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"a surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80",
         "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {"a cut character", "\xe6\x9d", "\\xE6\\x9D", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"quotes and backslashes", "a\"b\\c", "a\"b\\c", "\"a\\\"b\\\\c\""},
    };
    for (const EscapeCase& c : cases) {
        EXPECT_EQ(EscapeControls(c.in), c.escaped) << c.what;
        EXPECT_EQ(JsonString(c.in), c.json) << c.what;
    }
}

TEST(SafeText, DisplayWidth) {
    EXPECT_EQ(DisplayWidth("abc"), 3u);
    EXPECT_EQ(DisplayWidth("Z\xc3\xbcrich"), 6u);             // precomposed
    EXPECT_EQ(DisplayWidth("Zu\xcc\x88rich"), 6u);            // combining diaeresis
    EXPECT_EQ(DisplayWidth("\xe6\x9d\xb1\xe4\xba\xac"), 4u);  // two wide characters
    EXPECT_EQ(DisplayWidth("\\xE9"), 4u);                     // an escape as written
}

TEST(SafeText, WithoutLineEnd) {
    EXPECT_EQ(WithoutLineEnd("230 ok\r\n"), "230 ok");
    EXPECT_EQ(WithoutLineEnd("230 ok\n"), "230 ok");
    EXPECT_EQ(WithoutLineEnd("230 ok"), "230 ok");
}

}  // namespace
}  // namespace tov::tools
