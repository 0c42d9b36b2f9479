// Reading TlsPin and matching a key's hash against it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "session/tls_pin.h"

namespace tov {
namespace {

// SHA-256 of nothing, and its base64 text as openssl prints it.
constexpr uint8_t kEmptyHash[kTlsPinSize] = {
    0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
    0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
// The 32 bytes of kEmptyHash come to 44 characters with the final "=", and the refusal cases below
// are cut from this text at fixed offsets.
constexpr const char* kEmptyPin = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";

TEST(TlsPin, FormatAndParseAreInverse) {
    char text[kTlsPinTextSize];
    FormatTlsPin(kEmptyHash, text);
    EXPECT_STREQ(text, kEmptyPin);
    TlsSettings settings;
    ASSERT_TRUE(ParseTlsPins(kEmptyPin, std::strlen(kEmptyPin), settings));
    ASSERT_EQ(settings.pinCount, 1u);
    EXPECT_EQ(std::memcmp(settings.pins[0], kEmptyHash, kTlsPinSize), 0);
    EXPECT_TRUE(MatchesTlsPin(settings, kEmptyHash));
    uint8_t other[kTlsPinSize] = {};
    EXPECT_FALSE(MatchesTlsPin(settings, other));
}

TEST(TlsPin, ListsAndRefusals) {
    const std::string pin = kEmptyPin;
    const std::string zero = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    // Why the two near misses at the end of a pin fail: 43 characters carry 258 bits, two more
    // than 32 bytes need, so the last one must end in two zero bits. "U" is 010100 and passes, "V"
    // is 010101 and is refused. With 42 characters there are only 252 bits, enough for 31 bytes.
    const struct {
        std::string text;
        bool accepted;
        size_t count;
    } cases[] = {
        {"", true, 0},
        {"   ", true, 0},
        {pin, true, 1},
        {" " + pin + " ,\t" + zero + " ", true, 2},
        {pin + ",", false, 0},                                 // an empty item
        {pin.substr(0, 43), false, 0},                         // too short
        {pin.substr(0, 42) + "==", false, 0},                  // 31 bytes
        {pin.substr(0, 42) + "V=", false, 0},                  // low bits set: another spelling
        {pin.substr(0, 10) + "*" + pin.substr(11), false, 0},  // not base64
    };
    for (const auto& c : cases) {
        // Fresh settings for each case, so that no count carries over from the one before.
        TlsSettings settings;
        EXPECT_EQ(ParseTlsPins(c.text.c_str(), c.text.size(), settings), c.accepted) << c.text;
        // A refusal must leave no pins behind: pin + "," starts with a good pin and still has to
        // report 0.
        EXPECT_EQ(settings.pinCount, c.count) << c.text;
    }
    std::string nine;
    // The same pin nine times over, so repeats count towards the limit.
    for (int i = 0; i < 9; ++i) nine += (i > 0 ? "," : "") + pin;
    TlsSettings settings;
    EXPECT_FALSE(ParseTlsPins(nine.c_str(), nine.size(), settings));  // more than kMaxTlsPins
}

}  // namespace
}  // namespace tov
