#include "app/AppDelegate.h"

#include <QPointer>
#include <cmath>

#include "audio/ControllerSlot.h"
#include "controller/AudioController.h"
#include "device/CA.h"
#include "platform/foundation/LoginItem.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/NSAlert.h"

namespace {

float storedBoost() {
    const auto stored = UserDefaults::standardUserDefaults().objectForKey("kwamp_boost");
    // A value that is not a finite float (a text, NaN) reads as no value, so
    // a corrupt setting cannot make the gain NaN.
    const float value = stored ? UserDefaults::floatValue(*stored).value_or(1.0f) : 1.0f;
    return value < 1.0f ? 1.0f : value;
}

}  // namespace

AppDelegate::AppDelegate() : popover(std::make_unique<NSPopover>()), watcher(VolumeWatcher::make()) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
    NSApplication::sharedApplication().setActivationPolicy(NSApplicationActivationPolicyAccessory);

    LoginItem& loginItem = LoginItem::mainAppService();
    (void)loginItem.unregister();
    SystemLog::log("kwamp: Login Item state after unregister: %d", static_cast<int>(loginItem.status()));

    boost = storedBoost();

    ProcessInfo::disableAutomaticTermination("kwAmp audio engine is running");

    keepAliveWindow = std::make_unique<NSWindow>(NSRect{-2000, -2000, 1, 1}, NSWindowStyleMaskBorderless);
    keepAliveWindow->setAlphaValue(0.01);
    keepAliveWindow->setIgnoresMouseEvents(true);
    keepAliveWindow->setLevel(CGWindowLevelForKey(kCGMinimumWindowLevelKey));
    keepAliveWindow->orderFront(nullptr);

    statusItem = NSStatusBar::systemStatusBar().statusItemWithLength(NSSquareStatusItemLength);

    popover->setBehavior(NSPopoverBehaviorTransient);
    popover->setContentSize({240, 106});
    popover->setContentViewController(makeContentViewController());

    statusItem->button()->setTarget(this);
    statusItem->button()->setAction("togglePopover:");
    statusItem->button()->setSecondaryAction("muteToggle:");
    statusItem->button()->setScrollAction("volumeScrolled:");
    statusItem->menu()->addItemWithTitle("Quit", this, "quit:");

    startAudioStack();
}

void AppDelegate::showAlertAndTerminate(const QString& message, const QString& informative) {
    NSAlert alert;
    alert.setMessageText(message);
    alert.setInformativeText(informative);
    alert.runModal();
    NSApplication::sharedApplication().terminate(this);
}

void AppDelegate::startAudioStack() {
    const auto driver = CA::deviceByUID(DRIVER_DEVICE_UID);
    if (!driver) {
        showAlertAndTerminate("kwAmp: driver missing",
                              "The kwAmp virtual audio device (KWAmpDevice) was not found.\n"
                              "Is /Library/Audio/Plug-Ins/HAL/kwamp.driver installed?");
        return;
    }

    AudioObjectID target = CA::defaultOutputDevice();
    if (target == 0 || target == *driver) {
        const auto real = CA::realOutputDevices(*driver);
        if (real.empty()) {
            showAlertAndTerminate("kwAmp: no output device", "No real output device found to route audio to.");
            return;
        }
        target = real.front();
    }

    auto controller = std::make_shared<AudioController>();
    controller->boost = boost;
    audioController.set(controller);
    try {
        controller->start(target);
    } catch (const Error& error) {
        SystemLog::log("kwamp: failed to start: %s", error.description().c_str());
        // A start that got past the capture set-up has made the virtual device
        // the default output; stopping hands it back before the controller goes.
        controller->stop();
        controller.reset();
        audioController.reset();
        showAlertAndTerminate("kwAmp: failed to start", QString::fromStdString(error.localizedDescription()));
        return;
    }

    const QPointer<AppDelegate> weakSelf(this);
    watcher->onVolumeChange = [weakSelf] {
        if (const auto running = audioController.get()) running->applyVolume();
        if (weakSelf) weakSelf->refresh();
    };
    watcher->onDefaultDeviceChange = [weakSelf](AudioObjectID device) {
        const auto running = audioController.get();
        if (!weakSelf || !running) return;
        if (weakSelf->expectingDefaultReclaim) {
            weakSelf->expectingDefaultReclaim = false;
            return;
        }
        if (device == running->driverID.load(std::memory_order_relaxed) || device == 0) return;
        weakSelf->expectingDefaultReclaim = true;
        running->adoptOutput(device);
    };
    watcher->start();
    refresh();
}

int AppDelegate::applicationShouldTerminate(NSApplication&) {
    if (const auto running = audioController.get()) running->stop();
    audioController.reset();
    return NSTerminateNow;
}

void AppDelegate::applicationWillTerminate() { statusItem.reset(); }
