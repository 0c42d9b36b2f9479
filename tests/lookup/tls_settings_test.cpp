// The settings Tls, TlsCaFile and TlsPin, from the file and the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "lookup/login_settings.h"
#include "tests/lookup/settings_fixture.h"

namespace tov {
namespace {

// Both pins have the shape of 32 bytes in base64: 44 characters ending in one pad.
constexpr const char* kPinA = "yZ3QdjcjOgIM+Gk4ZznzU7n2+Q3QCdDxRMGnWKDO5B8=";
constexpr const char* kPinB = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

class TlsSettingsTest : public test::SettingsFixture {};

// This test writes no setting, and the load still succeeds: missing TLS settings mean defaults,
// not a problem.
TEST_F(TlsSettingsTest, OffByDefault) {
    LoginSettings settings;
    ASSERT_TRUE(LoadLoginSettings(settings));
    EXPECT_EQ(settings.tls.mode, TlsMode::Off);
    EXPECT_STREQ(settings.tls.caFile, "");
    EXPECT_EQ(settings.tls.pinCount, 0u);
}

TEST_F(TlsSettingsTest, FromTheFileWithTheEnvironmentOverIt) {
    // The spacing varies on purpose: blanks around "=" and around the comma between pins must not
    // become part of a value.
    WriteSettingsFile(std::string("[Settings]\nTls = Required\nTlsCaFile=/etc/roots.pem\n"
                                  "TlsPin = ") +
                      kPinA + " , " + kPinB + "\n");
    LoginSettings settings;
    ASSERT_TRUE(LoadLoginSettings(settings));
    EXPECT_EQ(settings.tls.mode, TlsMode::Required);
    EXPECT_STREQ(settings.tls.caFile, "/etc/roots.pem");
    EXPECT_EQ(settings.tls.pinCount, 2u);

    // The same settings object is loaded again, so values from the first load must not survive.
    // The one pin from the environment replaces the two from the file: the count is 1, not 3.
    setenv(kTlsEnvironmentVariable, "off", 1);
    setenv(kTlsCaFileEnvironmentVariable, "/tmp/other.pem", 1);
    setenv(kTlsPinEnvironmentVariable, kPinB, 1);
    ASSERT_TRUE(LoadLoginSettings(settings));
    EXPECT_EQ(settings.tls.mode, TlsMode::Off);
    EXPECT_STREQ(settings.tls.caFile, "/tmp/other.pem");
    EXPECT_EQ(settings.tls.pinCount, 1u);
}

TEST_F(TlsSettingsTest, ABadValueRefusesTheCall) {
    // Each row has a single bad value. The environment rows use a file with no settings, so only
    // the variable can cause the refusal.
    const struct {
        const char* file;
        const char* variable;
        const char* value;
    } cases[] = {
        {"[Settings]\nTls=yes\n", nullptr, nullptr},
        {"[Settings]\nTlsPin=not-a-hash\n", nullptr, nullptr},
        {"[Settings]\n", kTlsEnvironmentVariable, "optional"},
        {"[Settings]\n", kTlsPinEnvironmentVariable, "AAAA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        WriteSettingsFile(c.file);
        if (c.variable != nullptr) setenv(c.variable, c.value, 1);
        LoginSettings settings;
        SettingsProblem problem = SettingsProblem::None;
        EXPECT_FALSE(LoadLoginSettings(settings, &problem));
        EXPECT_EQ(problem, SettingsProblem::Tls);
        // Without this, the bad mode from the third row would still be set in the fourth, which
        // would then fail even if its short pin were accepted.
        if (c.variable != nullptr) unsetenv(c.variable);
    }
}

}  // namespace
}  // namespace tov
