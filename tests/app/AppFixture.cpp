/*
 * Gives the whole test program one Qt environment, and each test a simulated server, an alert
 * recorder and a delegate of its own. Main-queue tasks pile up until a test calls settle() or
 * advance(), which drive the manual clock. TearDown stops the controller first and drops the
 * server last, so the tasks left over still find both the delegate and the server.
 */
#include "AppFixture.h"

#include <stdlib.h>

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>

#include "platform/foundation/UserDefaults.h"
#include "platform/ui/NSAlert.h"
#include "platform/ui/NSApplication.h"
#include "tray/TrayDesktop.h"

namespace {

std::unique_ptr<QTemporaryDir> gHome;

// One Qt application for the program, offscreen, with the user's
// configuration in a temporary directory. Main-queue work is left to the
// manual clock, so that settle() runs the watcher's tasks in order.
class AppEnvironment : public ::testing::Environment {
public:
    // Qt reads QT_QPA_PLATFORM when its application object is constructed, so the variables are
    // set before sharedApplication().
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        gHome = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(gHome->isValid());
        const QString config = QDir(gHome->path()).filePath("config");
        setenv("XDG_CONFIG_HOME", config.toLocal8Bit().constData(), 1);
        setenv("XDG_DATA_HOME", QDir(gHome->path()).filePath("data").toLocal8Bit().constData(), 1);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config);
        traytest::TrayDesktop::startBus();
        NSApplication::sharedApplication();
        traytest::TrayDesktop::startTray();
        dispatch::setMainQueueDriver({});
    }
    void TearDown() override {
        traytest::TrayDesktop::finish();
        gHome.reset();
    }
};

// The initializer registers the environment before main runs, as it must be known before
// RUN_ALL_TESTS. GoogleTest owns the object and deletes it.
[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new AppEnvironment);

// The cast is unchecked: the clock in use must be a ManualClock.
dispatch::ManualClock& manualClock() { return static_cast<dispatch::ManualClock&>(dispatch::clock()); }

}  // namespace

void AppFixture::SetUp() {
    server = sim::SimAudioServer::install();
    speakers = server->addDevice({.uid = "speakers", .name = "Speakers"});
    headphones = server->addDevice({.uid = "headphones", .name = "Headphones"});
    // The defaults' directory is shared by the whole program, so a boost stored by an earlier test
    // would carry over.
    UserDefaults::standardUserDefaults().removeObjectForKey("kwamp_boost");
    UserDefaults::standardUserDefaults().removeObjectForKey("kwamp_limiter");
    // The handler captures this fixture, which is why TearDown has to clear it.
    NSAlert::setModalHandler([this](const NSAlert& alert) {
        alerts.push_back({alert.messageText(), alert.informativeText()});
        return NSAlertFirstButtonReturn;
    });
    delegate = std::make_unique<AppDelegate>();
    NSApplication::sharedApplication().setDelegate(delegate.get());
}

void AppFixture::TearDown() {
    if (const auto running = audioController.get()) running->stop();
    audioController.reset();
    settle();
    NSApplication::sharedApplication().setDelegate(nullptr);
    delegate.reset();
    NSAlert::setModalHandler({});
    settle();
    server.reset();
}

void AppFixture::addDriver() { driver = server->addVirtualDevice(); }

void AppFixture::launch() {
    delegate->applicationDidFinishLaunching();
    settle();
}

void AppFixture::settle() { manualClock().settle(); }

void AppFixture::advance(double seconds) {
    // The cast drops fractions of a nanosecond; 0.25 becomes 250000000.
    manualClock().advance(static_cast<dispatch::Nanoseconds>(seconds * 1e9));
}

void AppFixture::quit() {
    delegate->quit(nullptr);
    finishTermination();
}

void AppFixture::finishTermination() { NSApplication::sharedApplication().run(); }
