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

    const std::optional<AudioObjectID> target = routingTarget(*driver);
    if (!target) {
        showAlertAndTerminate("kwAmp: no output device", "No real output device found to route audio to.");
        return;
    }

    try {
        startRouting(*target);
    } catch (const Error& error) {
        SystemLog::log("kwamp: failed to start: %s", error.description().c_str());
        showAlertAndTerminate("kwAmp: failed to start", QString::fromStdString(error.localizedDescription()));
        return;
    }

    const QPointer<AppDelegate> weakSelf(this);
    watcher->onVolumeChange = [weakSelf] {
        if (const auto running = audioController.get()) running->applyVolume();
        if (weakSelf) weakSelf->refresh();
    };
    watcher->onDefaultDeviceChange = [weakSelf](AudioObjectID device) {
        if (weakSelf) weakSelf->defaultOutputChanged(device);
    };
    watcher->start();
    watchDeviceList();
    refresh();
}

std::optional<AudioObjectID> AppDelegate::routingTarget(AudioObjectID driver) {
    const AudioObjectID preferred = CA::defaultOutputDevice();
    if (preferred != 0 && preferred != driver) return preferred;
    const auto real = CA::realOutputDevices(driver);
    if (real.empty()) return std::nullopt;
    return real.front();
}

void AppDelegate::startRouting(AudioObjectID target) {
    auto controller = std::make_shared<AudioController>();
    controller->boost = boost;
    audioController.set(controller);
    try {
        controller->start(target);
    } catch (const Error&) {
        // A start that got past the capture set-up has made the virtual device
        // the default output; stopping hands it back before the controller goes.
        controller->stop();
        controller.reset();
        audioController.reset();
        throw;
    }
}

// The user's choice of a real device is followed, and the virtual device is
// made the default again at once, so that what plays into the default keeps
// coming through kwAmp. The notification of that reclaim names the virtual
// device and is swallowed.
void AppDelegate::defaultOutputChanged(AudioObjectID device) {
    const auto running = audioController.get();
    if (!running) return;
    if (device == 0 || running->isVirtualDevice(device)) {
        expectingDefaultReclaim = false;
        return;
    }
    // With the virtual device gone there is nothing to reclaim the default
    // for; the device list's handler takes the routing up when it is back.
    if (!CA::deviceByUID(DRIVER_DEVICE_UID)) return;

    // Renamed first, as start does: the output engine is built on the
    // capture as the rename leaves it.
    running->renameDriver(device);
    running->adoptOutput(device);
    // An output that did not start plays nothing: the sound stays on the
    // user's device rather than going into a device nobody drains.
    if (!running->isOutputRunning()) return;
    expectingDefaultReclaim = true;
    const OSStatus status = running->reclaimDefaultOutput();
    if (status != 0) {
        SystemLog::log("kwamp: failed to reclaim the default output (status %d), it stays on %s",
                       static_cast<int>(status), CA::deviceName(device).c_str());
        expectingDefaultReclaim = false;
    }
}

int AppDelegate::applicationShouldTerminate(NSApplication&) {
    if (const auto running = audioController.get()) running->stop();
    audioController.reset();
    routingPaused = false;  // a virtual device that comes back now is not taken up
    return NSTerminateNow;
}

void AppDelegate::applicationWillTerminate() { statusItem.reset(); }
