// Termination: the quit button and the system's requests take one path,
// which stops the routing once, hands the default output back to the current
// real device, hides the virtual device and removes the icon.
#include <QCoreApplication>
#include <algorithm>
#include <csignal>

#include "AppFixture.h"
#include "device/CA.h"

namespace {

class TerminationTest : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        addDriver();
    }

    long callsLike(const std::string& prefix) const {
        const auto log = server->callLog();
        return std::count_if(log.begin(), log.end(),
                             [&](const std::string& call) { return call.rfind(prefix, 0) == 0; });
    }

    void expectStoppedOnceAndHandedBackTo(AudioObjectID device) {
        EXPECT_EQ(callsLike("destroyTap "), 1);
        EXPECT_EQ(callsLike("destroyAggregate "), 1);
        EXPECT_EQ(controller(), nullptr);
        EXPECT_EQ(CA::defaultOutputDevice(), device);
        EXPECT_FALSE(server->driverShown());
        EXPECT_EQ(access().statusItem(), nullptr);
    }
};

}  // namespace

TEST_F(TerminationTest, QuittingStopsTheRoutingOnce) {
    launch();
    ASSERT_EQ(CA::defaultOutputDevice(), driver);
    quit();
    expectStoppedOnceAndHandedBackTo(speakers);
}

TEST_F(TerminationTest, AfterAnAdoptionTheAdoptedDeviceBecomesTheDefault) {
    launch();
    server->setDefaultOutput(headphones);
    settle();
    ASSERT_EQ(controller()->outputID.load(), headphones);
    server->setDefaultOutput(driver);  // the user picks the virtual device again
    settle();
    quit();
    expectStoppedOnceAndHandedBackTo(headphones);
}

TEST_F(TerminationTest, ASignalFromTheSystemTakesTheQuitPath) {
    // Raised from the event loop once the launch has run.
    QMetaObject::invokeMethod(
        qApp, [] { QMetaObject::invokeMethod(qApp, [] { std::raise(SIGTERM); }, Qt::QueuedConnection); },
        Qt::QueuedConnection);
    EXPECT_EQ(NSApplication::sharedApplication().run(), 0);
    expectStoppedOnceAndHandedBackTo(speakers);
}
