// Devices that come and go while kwAmp routes: the virtual device made anew
// under another ID, the whole server's devices gone and back, and the real
// output device unplugged. What the user hears is read from the devices'
// recordings.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "AppFixture.h"
#include "device/CA.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UserDefaults.h"

namespace {

constexpr double toneHz = 1000.0;

class DeviceChangesTest : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        addDriver();
    }

    // The largest magnitude `device` played on its first channel since
    // `fromSample`.
    float peakSince(AudioObjectID device, size_t fromSample = 0) const {
        const std::vector<float> samples = server->recording(device, 0);
        float peak = 0.0f;
        for (size_t i = fromSample; i < samples.size(); ++i) peak = std::max(peak, std::fabs(samples[i]));
        return peak;
    }

    // The output is on a real device: never the virtual device, under the ID
    // it had at start or the one it has now.
    void expectOutputOnARealDevice() {
        ASSERT_NE(controller(), nullptr);
        const AudioObjectID output = controller()->outputID.load();
        EXPECT_NE(output, 0u);
        EXPECT_NE(output, driver);
        EXPECT_NE(std::optional<AudioObjectID>(output), server->device("KWAmpDevice"));
    }

    // The virtual device made anew, under a new ID, hidden as a fresh one is.
    AudioObjectID reloadVirtualDevice() {
        server->removeDevice(driver);
        const AudioObjectID reloaded = server->addVirtualDevice();
        EXPECT_NE(reloaded, driver);
        return reloaded;
    }

    static bool logged(const std::string& line) {
        const auto& lines = SystemLog::captured();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

}  // namespace

// Gone: nothing is captured and nothing stale is played. Back: routing starts
// over on the new device as a fresh start would, at the stored boost.
TEST_F(DeviceChangesTest, TheVirtualDeviceGoneStopsCaptureAndBackRoutesAsAFreshStart) {
    UserDefaults::standardUserDefaults().setFloat(2.0f, "kwamp_boost");
    launch();
    server->play(driver, sim::Signal::tone(toneHz, 0.4f));
    advance(1.0);
    ASSERT_GT(peakSince(speakers), 0.7f);

    SystemLog::clearCaptured();
    server->removeDevice(driver);
    settle();
    EXPECT_EQ(controller(), nullptr);
    EXPECT_TRUE(access().routingPaused());
    EXPECT_TRUE(server->taps().empty());
    EXPECT_TRUE(server->aggregates().empty());
    EXPECT_EQ(server->ioProcCount(), 0u);
    EXPECT_TRUE(logged("kwamp: virtual device gone, routing paused"));
    EXPECT_EQ(access().percentLabel()->stringValue(), "n/a");
    const size_t whileGone = server->recording(speakers, 0).size();
    advance(1.0);
    EXPECT_EQ(server->recording(speakers, 0).size(), whileGone);  // nothing plays, stale or not

    const AudioObjectID reloaded = server->addVirtualDevice();
    settle();
    ASSERT_NE(controller(), nullptr);
    EXPECT_FALSE(access().routingPaused());
    EXPECT_EQ(controller()->driverID.load(), reloaded);
    EXPECT_EQ(controller()->outputID.load(), speakers);
    EXPECT_EQ(controller()->boost, 2.0f);
    EXPECT_EQ(CA::defaultOutputDevice(), reloaded);
    EXPECT_TRUE(server->driverShown());
    EXPECT_EQ(server->driverCustomName(), "Speakers (kwAmp)");
    EXPECT_EQ(server->taps().size(), 1u);
    EXPECT_EQ(access().watcher().watchedDevice(), reloaded);
    EXPECT_EQ(access().percentLabel()->stringValue(), "100%");

    // The new device's sound, at the boost; none of the old tone's level.
    server->play(reloaded, sim::Signal::tone(toneHz, 0.1f));
    advance(2.0);
    const float peak = peakSince(speakers, whileGone);
    EXPECT_GT(peak, 0.19f);
    EXPECT_LT(peak, 0.21f);

    quit();
    EXPECT_EQ(CA::defaultOutputDevice(), speakers);
    EXPECT_FALSE(server->driverShown());
}

// A sound server that restarts takes every device away and brings them back
// under new IDs, in either order; quitting while they are gone touches
// nothing and ends at once.
TEST_F(DeviceChangesTest, EverythingGoneThenBackRoutesAgain) {
    struct Case {
        const char* name;
        bool virtualDeviceFirst;
    };
    for (const Case& c : {Case{"the virtual device first", true}, Case{"the real devices first", false}}) {
        SCOPED_TRACE(c.name);
        launch();
        for (const AudioObjectID gone : {driver, speakers, headphones}) server->removeDevice(gone);
        settle();
        EXPECT_EQ(controller(), nullptr);
        EXPECT_EQ(CA::defaultOutputDevice(), 0u);

        AudioObjectID reloaded = 0;
        if (c.virtualDeviceFirst) {
            reloaded = server->addVirtualDevice();
            settle();
            EXPECT_EQ(controller(), nullptr);  // no real device to play on yet
        }
        speakers = server->addDevice({.uid = "speakers", .name = "Speakers"});
        headphones = server->addDevice({.uid = "headphones", .name = "Headphones"});
        if (!c.virtualDeviceFirst) reloaded = server->addVirtualDevice();
        settle();
        ASSERT_NE(controller(), nullptr);
        EXPECT_EQ(controller()->driverID.load(), reloaded);
        EXPECT_EQ(controller()->outputID.load(), speakers);
        EXPECT_EQ(CA::defaultOutputDevice(), reloaded);

        server->play(reloaded, sim::Signal::tone(toneHz, 0.25f));
        advance(1.0);
        EXPECT_GT(peakSince(speakers), 0.24f);
        quit();
        EXPECT_EQ(CA::defaultOutputDevice(), speakers);

        driver = reloaded;
        delegate = std::make_unique<AppDelegate>();
        NSApplication::sharedApplication().setDelegate(delegate.get());
    }

    // Quitting while everything is gone.
    launch();
    for (const AudioObjectID gone : {driver, speakers, headphones}) server->removeDevice(gone);
    settle();
    const std::vector<std::string> calls = server->callLog();
    quit();
    EXPECT_EQ(server->callLog(), calls);
    EXPECT_EQ(access().statusItem(), nullptr);
    server->addVirtualDevice();
    server->addDevice({.uid = "usb", .name = "USB"});
    settle();
    EXPECT_EQ(controller(), nullptr);  // a device back after quitting is not taken up
}

// The virtual device made anew under another ID is still the virtual device:
// whichever way the default moves, the output stays on a real device, and
// quitting hands the default to a real one.
TEST_F(DeviceChangesTest, TheVirtualDeviceUnderANewIDIsNeverTheOutput) {
    struct Case {
        const char* name;
        std::function<void(AudioObjectID reloaded)> moves;
        bool onHeadphones;  // where the output ends, else Speakers
    };
    const std::vector<Case> cases{
        {"the server makes it the default before kwAmp sees it back",
         [this](AudioObjectID reloaded) {
             CA::setDriverShown(reloaded, true);
             server->setDefaultOutput(reloaded);
             // The controller that still knows the old ID is told first.
             access().defaultOutputChanged(reloaded);
             expectOutputOnARealDevice();
         },
         false},
        {"the default moves away from it to a real device",
         [this](AudioObjectID) {
             settle();
             server->setDefaultOutput(headphones);
         },
         true},
        {"the user picks a real device, then the virtual device",
         [this](AudioObjectID reloaded) {
             settle();
             server->setDefaultOutput(headphones);
             settle();
             expectOutputOnARealDevice();
             server->setDefaultOutput(reloaded);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        launch();
        const AudioObjectID reloaded = reloadVirtualDevice();
        c.moves(reloaded);
        settle();
        const AudioObjectID expected = c.onHeadphones ? headphones : speakers;
        expectOutputOnARealDevice();
        EXPECT_EQ(controller()->outputID.load(), expected);
        EXPECT_EQ(CA::defaultOutputDevice(), reloaded);

        quit();
        EXPECT_EQ(CA::defaultOutputDevice(), expected);
        EXPECT_FALSE(server->driverShown());

        driver = reloaded;
        delegate = std::make_unique<AppDelegate>();
        NSApplication::sharedApplication().setDelegate(delegate.get());
    }
}

// The real device played on goes: the output moves to the first one left at
// once; with none left it waits silently and takes the first that comes; a
// device that comes and becomes the default is adopted.
TEST_F(DeviceChangesTest, TheOutputFollowsTheRealDevicesThatAreThere) {
    launch();
    server->play(driver, sim::Signal::tone(toneHz, 0.25f));
    advance(0.5);

    SystemLog::clearCaptured();
    server->removeDevice(speakers);
    settle();
    EXPECT_EQ(controller()->outputID.load(), headphones);
    EXPECT_EQ(CA::defaultOutputDevice(), driver);
    EXPECT_EQ(server->driverCustomName(), "Headphones (kwAmp)");
    EXPECT_TRUE(logged("kwamp: output device " + std::to_string(speakers) + " gone, moving to Headphones"));
    advance(0.5);
    EXPECT_GT(peakSince(headphones), 0.24f);

    server->removeDevice(headphones);
    settle();
    EXPECT_TRUE(controller()->isRunning());  // capture goes on; nothing to play on
    advance(1.0);

    const AudioObjectID usb = server->addDevice({.uid = "usb", .name = "USB"});
    settle();
    EXPECT_EQ(controller()->outputID.load(), usb);
    EXPECT_EQ(CA::defaultOutputDevice(), driver);
    advance(0.5);
    EXPECT_GT(peakSince(usb), 0.24f);

    // Switch-on-connect: a device that comes and becomes the default.
    const AudioObjectID hdmi = server->addDevice({.uid = "hdmi", .name = "HDMI"});
    settle();
    EXPECT_EQ(controller()->outputID.load(), usb);  // a new device alone changes nothing
    server->setDefaultOutput(hdmi);
    settle();
    EXPECT_EQ(controller()->outputID.load(), hdmi);
    EXPECT_EQ(CA::defaultOutputDevice(), driver);
    EXPECT_EQ(server->driverCustomName(), "HDMI (kwAmp)");

    quit();
    EXPECT_EQ(CA::defaultOutputDevice(), hdmi);
}
