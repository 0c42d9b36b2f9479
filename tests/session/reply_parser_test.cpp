// Reply lines, 227 lines and host texts, as tables: text in, result out.
#include <arpa/inet.h>

#include <climits>
#include <cstdint>

#include <gtest/gtest.h>

#include "session/reply_parser.h"
#include "session/socket_layer.h"

namespace tov {
namespace {

// The code member counts only in rows where found is true. Rows that expect no code carry a 0 that
// is never compared.
struct CodeCase {
    const char* line;
    bool found;
    int code;
};

// Leading blanks and one sign are accepted, and reading stops at the first character that is not a
// digit, so "230-first" gives 230. A number too large for int is held at INT_MAX or INT_MIN
// instead of failing. A sign must touch its digits: "- 5" has no code, while "-5 negative" gives
// -5.
TEST(ReplyParser, CodeIsTheLeadingNumberAsScanfReadsIt) {
    const CodeCase cases[] = {
        {"220 ready\r\n", true, 220},
        {"230-first\r\n", true, 230},
        {"331\r\n", true, 331},
        {"  \t 150 leading space\r\n", true, 150},
        {"+227 sign\r\n", true, 227},
        {"-5 negative\r\n", true, -5},
        {"0 zero\r\n", true, 0},
        {"12\r\n", true, 12},
        {"421\n", true, 421},
        {"99999999999999999999 huge\r\n", true, INT_MAX},
        {"-99999999999999999999 huge\r\n", true, INT_MIN},
        {"hello 220\r\n", false, 0},
        {" continuation text\r\n", false, 0},
        {"- 5\r\n", false, 0},
        {"+\r\n", false, 0},
        {"\r\n", false, 0},
        {"", false, 0},
    };
    for (const CodeCase& c : cases) {
        // A start value that no row expects, so a parser that reports success without storing a
        // code fails the comparison.
        int code = -12345;
        EXPECT_EQ(ParseReplyCode(c.line, &code), c.found) << c.line;
        if (c.found) {
            EXPECT_EQ(code, c.code) << c.line;
        }
    }
    // Both pointers are null, so the refusal has to come before the text is read or a result is
    // stored.
    EXPECT_FALSE(ParseReplyCode(nullptr, nullptr));
}

// Only the fourth character counts, so "abc-" and "   -x" continue a reply although neither holds
// a code. Texts shorter than four characters must give false without a read past their terminator.
TEST(ReplyParser, OnlyAHyphenAsFourthCharacterContinuesAReply) {
    const struct {
        const char* line;
        bool continues;
    } cases[] = {
        {"230-welcome\r\n", true}, {"230 done\r\n", false}, {"abc-\r\n", true}, {"230\r\n", false},
        {"23-\r\n", false},        {"2-", false},           {"-", false},       {"", false},
        {"   -x", true},
    };
    for (const auto& c : cases) EXPECT_EQ(IsContinuationLine(c.line), c.continues) << c.line;
    EXPECT_FALSE(IsContinuationLine(nullptr));
}

// These two functions are stricter than IsContinuationLine: "abc-" continues there but opens
// nothing here, because three digits must come first. Closing needs the opener's digits followed
// by a space, so "231 " and "230\r" both leave a "230-" reply open.
TEST(ReplyParser, MultiLineRepliesOpenWithACodeAndEndWithTheSameCode) {
    const struct {
        std::string head;
        bool opens;
        bool closes230;  // ends a reply that "230-" opened
    } cases[] = {
        {"230-", true, false},  {"230 ", false, true},
        {"231 ", false, false}, {"230\r", false, false},
        {" 230", false, false}, {"23a-", false, false},
        {"+23-", false, false}, {std::string("23\0-", 4), false, false},
        {"abc-", false, false}, {"230", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        // The length travels with the pointer, so the zero byte in "23\0-" is judged as a
        // character that is not a digit and does not cut the head short.
        EXPECT_EQ(OpensMultiLineReply(c.head.data(), c.head.size()), c.opens) << c.head;
        EXPECT_EQ(ClosesMultiLineReply(c.head.data(), c.head.size(), "230-"), c.closes230)
            << c.head;
    }
    // The length of 4 would be enough for a head, so only a check of the pointer itself can refuse
    // these calls.
    EXPECT_FALSE(OpensMultiLineReply(nullptr, 4));
    EXPECT_FALSE(ClosesMultiLineReply(nullptr, 4, "230-"));
}

// The port is a plain number in host order, high byte first in the reply: 4,1 means 4 * 256 + 1 =
// 1025.
struct PassiveCase {
    const char* line;
    bool found;
    uint16_t port;
};

// The port comes from the fifth and sixth of six comma-separated numbers, each from 0 to 255, with
// or without brackets around them. Blanks may follow a comma but not precede one. Digits are taken
// as a whole: 1255 is refused, not read as a 1 and then a valid 255. Port 0 still counts as found.
TEST(ReplyParser, PassivePortFromManyWordings) {
    const PassiveCase cases[] = {
        {"227 Entering Passive Mode (127,0,0,1,4,1)\r\n", true, 4 * 256 + 1},
        {"227 Entering Passive Mode (127,0,0,1,4,1).\r\n", true, 1025},
        {"227 entering passive mode (10,0,0,5,4,1)\r\n", true, 1025},
        {"227 Entering Passive Mode 127,0,0,1,200,10\r\n", true, 200 * 256 + 10},
        {"227 =127,0,0,1,0,21\r\n", true, 21},
        {"227 Passive mode OK (192,168,1,2,255,255)\r\n", true, 65535},
        {"227 Entering Passive Mode (0,0,0,0,0,0)\r\n", true, 0},
        {"227 OK 1,2,3,4,5,6 and then 7,8,9,10,11,12\r\n", true, 5 * 256 + 6},
        {"227 Entering Passive Mode (1255,1,2,3,4,5)\r\n", false, 0},
        {"227 Entering Passive Mode (256,1,2,3,4,5)\r\n", false, 0},
        {"227 Entering Passive Mode (1,2,3,4,5,256)\r\n", false, 0},
        {"227 Entering Passive Mode (1,2,3,4,5,1000)\r\n", false, 0},
        {"227 Entering Passive Mode (1,2,3,4,5)\r\n", false, 0},
        {"227 Entering Passive Mode (1,2,3,4,,5,6)\r\n", false, 0},
        {"227 Entering Passive Mode (127, 0, 0, 1, 4, 1)\r\n", true, 1025},
        {"227 Entering Passive Mode (127,\t0,  0,1,4, 1)\r\n", true, 1025},
        {"227 Entering Passive Mode (1 ,2,3,4,5,6)\r\n", false, 0},
        // The first six numbers are the ones meant: one past 255 among them
        // spoils the reply, however the line goes on.
        {"227 Entering Passive Mode (300,1,2,3,4,5,6)\r\n", false, 0},
        {"227 Entering Passive Mode (1,2,3,4,5,99999999999999999999)\r\n", false, 0},
        {"227 Entering Passive Mode\r\n", false, 0},
        {"", false, 0},
    };
    for (const PassiveCase& c : cases) {
        // No row expects port 7, so a success that leaves the port unset shows up.
        uint16_t port = 7;
        EXPECT_EQ(ParsePassivePort(c.line, &port), c.found) << c.line;
        if (c.found) {
            EXPECT_EQ(port, c.port) << c.line;
        }
    }
    EXPECT_FALSE(ParsePassivePort(nullptr, nullptr));
}

// The short, hexadecimal and single-number forms that inet_aton takes, such as "0x7f.0.0.1" and
// "2130706433", must be refused, as must a leading zero, which inet_aton reads as octal.
TEST(HostAddress, OnlyStrictDottedDecimalIsAccepted) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"127.0.0.1", true},   {"0.0.0.0", true},     {"255.255.255.255", true},
        {"10.20.30.40", true}, {"256.0.0.1", false},  {"1.2.3", false},
        {"1.2.3.4.5", false},  {"1.2.3.4 ", false},   {" 1.2.3.4", false},
        {"01.2.3.4", false},   {"1.2.3.0x4", false},  {"localhost", false},
        {"", false},           {"1..2.3", false},     {"1.2.3.", false},
        {"1.2.3.-4", false},   {"1.2.3.4\n", false},  {"1234.1.1.1", false},
        {"0x7f.0.0.1", false}, {"2130706433", false}, {"::1", false},
    };
    for (const auto& c : cases) {
        in_addr ours{};
        in_addr platform{};
        bool parsed = ParseIPv4Address(c.text, &ours);
        EXPECT_EQ(parsed, c.valid) << c.text;
        // The platform's strict parser agrees, and so does the value.
        EXPECT_EQ(inet_pton(AF_INET, c.text, &platform) == 1, c.valid) << c.text;
        // The raw values are compared in network byte order, and only after a successful parse,
        // since a refused text promises nothing about the output.
        if (parsed) {
            EXPECT_EQ(ours.s_addr, platform.s_addr) << c.text;
        }
    }
    // Null stays out of the table because the loop also hands each text to inet_pton, which needs
    // a real string.
    in_addr out{};
    EXPECT_FALSE(ParseIPv4Address(nullptr, &out));
}

}  // namespace
}  // namespace tov
