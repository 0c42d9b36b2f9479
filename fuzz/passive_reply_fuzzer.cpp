// One reply line as the server sends it, any bytes: the 227 parser, the reply
// code and the continuation test. Where the line is the plain form the
// server is expected to send, the port must be the one it names (and none
// when one of its six numbers exceeds 255), and a short leading number must
// read as sscanf("%d") reads it.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_input.h"
#include "session/reply_parser.h"

namespace {

enum class PlainForm { No, Usable, TooLarge };

// The six numbers of "227 Entering Passive Mode (a,b,c,d,e,f)" when they are
// written as plain digits of at most three, blanks allowed after the commas:
// Usable when each is 0..255, TooLarge when one is not.
PlainForm PlainPassiveLine(const char* line, unsigned* numbers) {
    static const char kPrefix[] = "227 Entering Passive Mode (";
    if (std::strncmp(line, kPrefix, sizeof kPrefix - 1) != 0) return PlainForm::No;
    const char* p = line + sizeof kPrefix - 1;
    bool tooLarge = false;
    for (int i = 0; i < 6; ++i) {
        unsigned value = 0;
        int digits = 0;
        while (std::isdigit(static_cast<unsigned char>(*p)) && digits < 4) {
            value = value * 10 + static_cast<unsigned>(*p - '0');
            ++p;
            ++digits;
        }
        if (digits == 0 || digits > 3) return PlainForm::No;
        tooLarge = tooLarge || value > 255;
        numbers[i] = value;
        if (*p != (i == 5 ? ')' : ',')) return PlainForm::No;
        ++p;
        while (i < 5 && (*p == ' ' || *p == '\t')) ++p;
    }
    return tooLarge ? PlainForm::TooLarge : PlainForm::Usable;
}

// The leading number as sscanf("%d") reads it, when it has at most nine
// digits (so no overflow question arises). 0: no number; 1: number; 2: too long.
int ShortLeadingNumber(const char* line, int* value) {
    const char* p = line;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    if (*p == '+' || *p == '-') ++p;
    const char* digits = p;
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
    if (p == digits) return 0;
    if (p - digits > 9) return 2;
    return std::sscanf(line, "%d", value) == 1 ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto line = tovfuzz::ExactString(data, size);

    uint16_t port = 0;
    bool parsed = tov::ParsePassivePort(line.get(), &port);
    unsigned numbers[6];
    switch (PlainPassiveLine(line.get(), numbers)) {
        case PlainForm::Usable:
            tovfuzz::Check(parsed, "plain 227 line not parsed");
            tovfuzz::Check(port == static_cast<uint16_t>(numbers[4] * 256 + numbers[5]),
                           "port is not p1 * 256 + p2");
            break;
        case PlainForm::TooLarge:
            tovfuzz::Check(!parsed, "227 line with a number past 255 parsed");
            break;
        case PlainForm::No:
            break;
    }

    int code = 0;
    bool hasCode = tov::ParseReplyCode(line.get(), &code);
    int expected = 0;
    switch (ShortLeadingNumber(line.get(), &expected)) {
        case 0:
            tovfuzz::Check(!hasCode, "reply code read where sscanf finds none");
            break;
        case 1:
            tovfuzz::Check(hasCode && code == expected, "reply code differs from sscanf");
            break;
        default:
            break;
    }

    bool continues = tov::IsContinuationLine(line.get());
    tovfuzz::Check(continues == (size >= 4 && std::strlen(line.get()) >= 4 && line[3] == '-'),
                   "continuation is not decided by the fourth character");
    return 0;
}
