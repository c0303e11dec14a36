// The launch sequence: the boost read back, the target device, the alerts of
// a start that cannot go on, and what a default-device change does.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "AppFixture.h"
#include "device/CA.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UserDefaults.h"

namespace {

bool anyLineStartsWith(const std::string& prefix) {
    for (const std::string& line : SystemLog::captured()) {
        if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

}  // namespace

TEST_F(AppFixture, LaunchRoutesToTheDefaultDeviceAndWatchesTheVirtualDevice) {
    addDriver();
    server->setDefaultOutput(headphones);
    launch();

    ASSERT_NE(controller(), nullptr);
    EXPECT_TRUE(controller()->isRunning());
    EXPECT_EQ(controller()->outputID.load(), headphones);
    EXPECT_EQ(CA::defaultOutputDevice(), driver);
    EXPECT_EQ(access().watcher().watchedDevice(), driver);
    EXPECT_TRUE(alerts.empty());
    EXPECT_EQ(access().percentLabel()->stringValue(), "100%");  // refreshed at the end of start-up
    EXPECT_TRUE(anyLineStartsWith("kwamp: Login Item state after unregister: "));
    EXPECT_NE(access().keepAliveWindow(), nullptr);
    EXPECT_TRUE(access().keepAliveWindow()->isVisible());
}

// The launch removes kwAmp's own login item only: the entries a desktop's
// startup settings write for kwAmp still start it at the next login.
TEST_F(AppFixture, LaunchKeepsTheUsersAutostartEntries) {
    addDriver();
    const std::filesystem::path autostart = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "autostart";
    std::filesystem::create_directories(autostart);
    const std::string users = "[Desktop Entry]\nType=Application\nName=kwAmp\nExec=kwamp\n";
    for (const char* name : {"kwamp.desktop", "io.github.kwamp.KwAmp.desktop"}) {
        std::ofstream(autostart / name) << users;
    }
    std::ofstream(autostart / "kwamp-login-item.desktop") << "[Desktop Entry]\nX-KwAmp-LoginItem=true\n";
    launch();
    ASSERT_NE(controller(), nullptr);
    for (const char* name : {"kwamp.desktop", "io.github.kwamp.KwAmp.desktop"}) {
        std::ifstream in(autostart / name);
        const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(kept, users) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(autostart / "kwamp-login-item.desktop"));
}

TEST_F(AppFixture, TheTargetIsTheFirstRealDeviceWhenTheDefaultIsTheVirtualOneOrUnreadable) {
    addDriver();
    server->setDefaultOutput(headphones);
    CA::setDriverShown(driver, true);
    server->setDefaultOutput(driver);  // an earlier run ended without handing it back
    launch();
    ASSERT_NE(controller(), nullptr);
    EXPECT_EQ(controller()->outputID.load(), speakers);
}

TEST_F(AppFixture, AnUnreadableDefaultAlsoFallsBackToTheFirstRealDevice) {
    addDriver();
    server->setDefaultOutput(headphones);
    server->failProperty(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, sim::PropertyOp::read,
                         kAudioHardwareUnspecifiedError);
    launch();
    ASSERT_NE(controller(), nullptr);
    EXPECT_EQ(controller()->outputID.load(), speakers);
}

TEST_F(AppFixture, StoredBoostsAreReadBackOrFallBackToOne) {
    addDriver();
    struct Row {
        const char* name;
        std::optional<QVariant> stored;
        float boost;
    };
    const std::vector<Row> rows{
        {"below one", QVariant(0.5f), 1.0f},
        {"above the choices", QVariant(12.0f), 12.0f},
        {"a text", QVariant(QStringLiteral("loud")), 1.0f},
        {"not a number", QVariant(std::numeric_limits<float>::quiet_NaN()), 1.0f},
        {"infinite", QVariant(std::numeric_limits<float>::infinity()), 1.0f},
        {"nothing", std::nullopt, 1.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.stored) {
            UserDefaults::standardUserDefaults().setObject(*row.stored, "kwamp_boost");
        } else {
            UserDefaults::standardUserDefaults().removeObjectForKey("kwamp_boost");
        }
        launch();
        ASSERT_NE(controller(), nullptr);
        EXPECT_EQ(access().boost(), row.boost);
        EXPECT_EQ(controller()->boost, row.boost);
        quit();
        delegate = std::make_unique<AppDelegate>();
        NSApplication::sharedApplication().setDelegate(delegate.get());
    }
}

TEST_F(AppFixture, AMissingVirtualDeviceAlertsAndTerminatesWithoutAController) {
    // The second sentence names the configuration of the server in use, or
    // the address where none answered.
    struct Row {
        SoundServer soundServer;
        const char* second;
    };
    const Row rows[] = {
        {SoundServer{}, "Is /etc/pulse/default.pa.d/kwamp-virtual-device.pa installed?"},
        {SoundServer{.answered = true,
                     .address = "unix:/run/user/1000/pulse/native",
                     .virtualDeviceConfiguration = "/etc/pipewire/pipewire.conf.d/50-kwamp-virtual-device.conf"},
         "Is /etc/pipewire/pipewire.conf.d/50-kwamp-virtual-device.conf installed?"},
        {SoundServer{.answered = false, .address = "unix:/run/user/1000/pulse/native"},
         "No sound server answers at unix:/run/user/1000/pulse/native."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.second);
        alerts.clear();
        delegate->setSoundServer(row.soundServer);
        launch();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].message, "kwAmp: driver missing");
        EXPECT_EQ(alerts[0].informative,
                  QString("The kwAmp virtual audio device (KWAmpDevice) was not found.\n") + row.second);
        EXPECT_EQ(controller(), nullptr);
        EXPECT_EQ(access().statusItem(), nullptr);  // termination ran
        EXPECT_TRUE(server->taps().empty());
        finishTermination();
        delegate = std::make_unique<AppDelegate>();
        NSApplication::sharedApplication().setDelegate(delegate.get());
    }
}

TEST_F(AppFixture, NoRealOutputDeviceAlertsAndTerminates) {
    addDriver();
    server->removeDevice(speakers);
    server->removeDevice(headphones);
    launch();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "kwAmp: no output device");
    EXPECT_EQ(alerts[0].informative, "No real output device found to route audio to.");
    EXPECT_EQ(controller(), nullptr);
    finishTermination();
}

TEST_F(AppFixture, AFailedCaptureSetUpAlertsWithItsDescription) {
    addDriver();
    server->failCall(sim::Call::createTap, -1);
    launch();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "kwAmp: failed to start");
    EXPECT_EQ(alerts[0].informative, "AudioHardwareCreateProcessTap failed: -1");
    EXPECT_TRUE(anyLineStartsWith("kwamp: failed to start: Error Domain=kwamp Code=2 "));
    EXPECT_EQ(controller(), nullptr);
    EXPECT_EQ(CA::defaultOutputDevice(), speakers);
    finishTermination();
}

// A start that fails at the engine has already made the virtual device the
// default output; start-up stops the controller, so the sound goes back to
// the real device instead of into a device nobody drains.
TEST_F(AppFixture, AStartFailingAtTheEngineHandsTheDefaultOutputBack) {
    addDriver();
    server->failCall(sim::Call::start, kAudioHardwareBadDeviceError, speakers);
    launch();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "kwAmp: failed to start");
    EXPECT_EQ(controller(), nullptr);
    EXPECT_EQ(CA::defaultOutputDevice(), speakers);
    EXPECT_FALSE(server->driverShown());
    EXPECT_TRUE(server->taps().empty());
    EXPECT_TRUE(server->aggregates().empty());
    finishTermination();
}

// Each real device the user picks takes the output, and the virtual device
// becomes the default again under the name start gives it, so that what
// follows the default stays boosted; the reclaim's own notification is
// swallowed.
TEST_F(AppFixture, ADefaultChangeToARealDeviceIsAdoptedAndTheDefaultReclaimed) {
    addDriver();
    const AudioObjectID hdmi = server->addDevice({.uid = "hdmi", .name = "HDMI"});
    launch();
    ASSERT_EQ(controller()->outputID.load(), speakers);

    // The virtual device or none: nothing happens.
    for (const AudioObjectID notified : {driver, AudioObjectID{0}}) {
        access().defaultOutputChanged(notified);
        EXPECT_EQ(controller()->outputID.load(), speakers);
        EXPECT_FALSE(access().expectingDefaultReclaim());
    }

    struct Step {
        AudioObjectID chosen;
        const char* presented;
    };
    for (const Step& step : {Step{headphones, "Headphones (kwAmp)"}, Step{hdmi, "HDMI (kwAmp)"},
                             Step{speakers, "Speakers (kwAmp)"}}) {
        SCOPED_TRACE(step.presented);
        SystemLog::clearCaptured();
        server->setDefaultOutput(step.chosen);
        access().defaultOutputChanged(step.chosen);  // the notification, seen before the reclaim's own
        EXPECT_TRUE(access().expectingDefaultReclaim());
        settle();
        EXPECT_EQ(controller()->outputID.load(), step.chosen);
        EXPECT_EQ(CA::defaultOutputDevice(), driver);
        EXPECT_EQ(server->driverCustomName(), step.presented);
        EXPECT_FALSE(access().expectingDefaultReclaim());  // the reclaim's notification was swallowed
        EXPECT_TRUE(anyLineStartsWith("kwamp: setDefaultOutputDevice(" + std::to_string(driver) + ") status=0"));
    }
}

// A refused reclaim leaves the default on the user's device with one line,
// and the next choice is adopted as the first was.
TEST_F(AppFixture, AFailedReclaimIsLoggedAndTheNextChoiceIsStillAdopted) {
    addDriver();
    const AudioObjectID hdmi = server->addDevice({.uid = "hdmi", .name = "HDMI"});
    launch();
    server->failProperty(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, sim::PropertyOp::write,
                         kAudioHardwareIllegalOperationError);

    for (const AudioObjectID chosen : {headphones, hdmi}) {
        SCOPED_TRACE(chosen);
        SystemLog::clearCaptured();
        server->setDefaultOutput(chosen);
        settle();
        EXPECT_EQ(controller()->outputID.load(), chosen);
        EXPECT_EQ(CA::defaultOutputDevice(), chosen);
        EXPECT_FALSE(access().expectingDefaultReclaim());
        int failures = 0;
        for (const std::string& line : SystemLog::captured()) {
            if (line.rfind("kwamp: failed to reclaim the default output", 0) == 0) ++failures;
        }
        EXPECT_EQ(failures, 1);
    }
    EXPECT_TRUE(anyLineStartsWith("kwamp: failed to reclaim the default output (status " +
                                  std::to_string(kAudioHardwareIllegalOperationError) + "), it stays on HDMI"));
}

// An output that cannot start on the chosen device plays nothing: the default
// is left where the user put it, so the sound is not lost in the virtual device.
TEST_F(AppFixture, NoReclaimWhenTheChosenDeviceDoesNotPlay) {
    addDriver();
    launch();
    server->failCall(sim::Call::start, kAudioHardwareBadDeviceError, headphones);
    server->setDefaultOutput(headphones);
    settle();
    EXPECT_EQ(CA::defaultOutputDevice(), headphones);
    EXPECT_FALSE(access().expectingDefaultReclaim());
    EXPECT_TRUE(anyLineStartsWith("kwamp: failed to adopt output Headphones: "));
}
