#pragma once
// The application's tests: a fresh simulated server per test with the virtual
// device and two real devices, the Qt application on the offscreen platform,
// user defaults in a temporary directory, alerts recorded instead of shown,
// and main-queue work run by the manual clock's settle().

#include <gtest/gtest.h>

#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "audio/ControllerSlot.h"
#include "controller/AudioController.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/sim/SimAudioServer.h"

class AppDelegateTestAccess {
public:
    explicit AppDelegateTestAccess(AppDelegate& delegate) : d_(delegate) {}

    NSStatusItem* statusItem() const { return d_.statusItem.get(); }
    float boost() const { return d_.boost; }
    NSWindow* keepAliveWindow() const { return d_.keepAliveWindow.get(); }
    NSPopover& popover() const { return *d_.popover; }
    NSSlider* slider() const { return d_.slider; }
    NSTextField* percentLabel() const { return d_.percentLabel; }
    NSButton* muteButton() const { return d_.muteButton; }
    NSPopUpButton* boostSelector() const { return d_.boostSelector; }
    VolumeWatcher& watcher() const { return *d_.watcher; }
    bool expectingDefaultReclaim() const { return d_.expectingDefaultReclaim; }
    bool routingPaused() const { return d_.routingPaused; }
    // The watcher's default-device callback, as it calls it.
    void defaultOutputChanged(AudioObjectID device) { d_.defaultOutputChanged(device); }

private:
    AppDelegate& d_;
};

struct RecordedAlert {
    QString message;
    QString informative;
};

class AppFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Adds the virtual device (and shows nothing of it).
    void addDriver();
    // The launch sequence as the application runs it, then every task it set off.
    void launch();
    // Runs what is due now: queued work, listener notifications, main-queue tasks.
    static void settle();
    static void advance(double seconds);
    // Termination as the quit button asks for it; the application is ready
    // to run again afterwards.
    void quit();
    // Ends a termination requested while the application was not running.
    static void finishTermination();

    AppDelegateTestAccess access() { return AppDelegateTestAccess(*delegate); }
    std::shared_ptr<AudioController> controller() const { return audioController.get(); }

    std::shared_ptr<sim::SimAudioServer> server;
    AudioObjectID driver = 0;
    AudioObjectID speakers = 0;
    AudioObjectID headphones = 0;
    std::unique_ptr<AppDelegate> delegate;
    std::vector<RecordedAlert> alerts;
};
