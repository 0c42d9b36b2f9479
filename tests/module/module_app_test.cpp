// The load-time hook with injected start-up steps: a failed start shows the
// message once and refuses the load; a good one shows nothing.
#include <gtest/gtest.h>

#include "module/module_app.h"

namespace tov {
namespace {

int g_initCalls = 0;
int g_messageCalls = 0;
int g_cleanupCalls = 0;

bool InitSucceeds() {
    ++g_initCalls;
    return true;
}
bool InitFails() {
    ++g_initCalls;
    return false;
}
void CountMessage() { ++g_messageCalls; }
void CountCleanup() { ++g_cleanupCalls; }

class ModuleAppTest : public testing::Test {
protected:
    void SetUp() override { g_initCalls = g_messageCalls = g_cleanupCalls = 0; }
};

TEST_F(ModuleAppTest, WorkingSocketsLayerLoadsWithoutMessage) {
    CDllTovFtpCtrlApp app(InitSucceeds, CountMessage, CountCleanup);
    EXPECT_TRUE(app.InitInstance());
    EXPECT_EQ(g_initCalls, 1);
    EXPECT_EQ(g_messageCalls, 0);
    app.ExitInstance();
    app.ExitInstance();
    EXPECT_EQ(g_cleanupCalls, 1) << "undone once, at unload";
    EXPECT_EQ(g_messageCalls, 0);
}

TEST_F(ModuleAppTest, FailedStartShowsTheMessageOnceAndRefusesTheLoad) {
    CDllTovFtpCtrlApp app(InitFails, CountMessage, CountCleanup);
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(g_initCalls, 1);
    EXPECT_EQ(g_messageCalls, 1);
    // The platform ends a refused load with ExitInstance: nothing to undo.
    app.ExitInstance();
    EXPECT_EQ(g_cleanupCalls, 0);
}

TEST_F(ModuleAppTest, EachLoadStartsTheSocketsLayerAgain) {
    for (int load = 1; load <= 2; ++load) {
        CDllTovFtpCtrlApp app(InitSucceeds, CountMessage, CountCleanup);
        EXPECT_TRUE(app.InitInstance());
        app.ExitInstance();
        EXPECT_EQ(g_initCalls, load);
        EXPECT_EQ(g_cleanupCalls, load);
    }
}

TEST_F(ModuleAppTest, PlatformStepsOnPosixNeedNoStartUp) {
    CDllTovFtpCtrlApp app;
    EXPECT_TRUE(app.InitInstance());
    app.ExitInstance();
}

}  // namespace
}  // namespace tov
