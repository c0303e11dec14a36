// Devices that come and go while kwAmp routes: the virtual device (a sound
// server reconfigured or restarted unloads it and makes it anew, under
// another ID) and the real device the output plays on (headphones unplugged).
//
// Invariant, after every change of the server's device list has been handled:
// either a controller routes from the virtual device found by its UID onto a
// real device that is listed (or onto none, when no real device is left and
// it waits for one), or the virtual device is gone, no controller is held and
// `routingPaused` is set. Main thread only; the listener runs on the main
// queue.

#include <algorithm>
#include <QPointer>

#include "app/AppDelegate.h"
#include "audio/ControllerSlot.h"
#include "controller/AudioController.h"
#include "device/CA.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/SystemLog.h"

namespace {

constexpr AudioObjectPropertyAddress kDevicesAddress{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                                     kAudioObjectPropertyElementMain};

}  // namespace

void AppDelegate::watchDeviceList() {
    const QPointer<AppDelegate> weakSelf(this);
    AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &kDevicesAddress, &DispatchQueue::main(),
                                        makeListenerBlock([weakSelf](uint32_t, const AudioObjectPropertyAddress*) {
                                            if (weakSelf) weakSelf->deviceListChanged();
                                        }));
}

void AppDelegate::deviceListChanged() {
    const auto running = audioController.get();
    // Termination has dropped the controller: nothing is taken up again.
    if (!running && !routingPaused) return;

    const std::optional<AudioObjectID> driver = CA::deviceByUID(DRIVER_DEVICE_UID);
    if (!driver) {
        if (running) pauseRouting();
        return;
    }
    if (!running || running->driverID.load(std::memory_order_relaxed) != *driver) {
        // Back, perhaps under another ID before we saw it go: the old chain
        // taps a device that is no more.
        if (running) pauseRouting();
        resumeRouting(*driver);
        return;
    }
    followOutputDevice(*running, *driver);
}

// Nothing is captured from a device that is gone, and nothing stale is played
// from the ring: the controller stops and goes. Its stop leaves the default
// output and the virtual device alone, since the device it knew is no more.
void AppDelegate::pauseRouting() {
    SystemLog::log("kwamp: virtual device gone, routing paused");
    if (const auto running = audioController.get()) running->stop();
    audioController.reset();
    routingPaused = true;
    expectingDefaultReclaim = false;
    refresh();
}

// As a fresh start would: a new controller taps the virtual device, makes it
// the default again and plays on the real default or the first real device,
// at the boost in force. Without a real device, or when the start fails, it
// waits for the next change of the device list.
void AppDelegate::resumeRouting(AudioObjectID driver) {
    const std::optional<AudioObjectID> target = routingTarget(driver);
    if (!target) return;
    SystemLog::log("kwamp: virtual device back, routing again");
    try {
        startRouting(*target);
    } catch (const Error& error) {
        SystemLog::log("kwamp: failed to start: %s", error.description().c_str());
        return;
    }
    routingPaused = false;
    expectingDefaultReclaim = false;
    refresh();
}

// The device played on went away: the output moves to the first real device
// left, as start picks one, and the virtual device takes its name. With none
// left the output stays silent until one appears, which is a change of the
// list like this one.
void AppDelegate::followOutputDevice(AudioController& running, AudioObjectID driver) {
    const std::vector<AudioObjectID> real = CA::realOutputDevices(driver);
    const AudioObjectID output = running.outputID.load(std::memory_order_relaxed);
    if (real.empty() || std::find(real.begin(), real.end(), output) != real.end()) return;
    SystemLog::log("kwamp: output device %d gone, moving to %s", static_cast<int>(output),
                   CA::deviceName(real.front()).c_str());
    running.renameDriver(real.front());
    running.adoptOutput(real.front());
}
