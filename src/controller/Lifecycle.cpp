// The controller's lifecycle: start routing onto a real output device, stop
// and hand the system back, move the output to another device, and apply the
// virtual device's volume and mute (times the boost) as the output gain.
//
// Invariant: while running, the capture chain feeds the ring, the virtual
// device is the system default, and the engine plays on `outputID`; after
// stop, the default output is the real device again and the virtual device is
// hidden (as long as it is still the device we started with). start undoes
// nothing on failure: its owner drops the controller. Main thread only.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/AudioController.h"
#include "device/CA.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/SystemLog.h"

namespace {

constexpr int64_t ringChannels = 2;
constexpr int64_t ringCapacityFrames = 96000;  // two seconds at 48000 Hz
constexpr float maximumGain = 16.0f;

// The name the virtual device presents while it routes to `output`.
std::string presentedDriverName(AudioObjectID output) { return CA::deviceName(output) + " (kwAmp)"; }

}  // namespace

// The virtual device may have been made anew under another ID since start:
// its UID, not the ID we know, is what tells it from a real device.
bool AudioController::isVirtualDevice(AudioObjectID device) const {
    if (device == 0) return false;
    return device == driverID.load(std::memory_order_relaxed) || CA::deviceByUID(DRIVER_DEVICE_UID) == device;
}

void AudioController::start(AudioObjectID targetDevice) {
    const std::optional<AudioObjectID> driver = CA::deviceByUID(DRIVER_DEVICE_UID);
    if (!driver) throw Error("kwamp", 1, "kwamp.driver device not found (UID lookup failed)");

    driverID.store(*driver, std::memory_order_relaxed);
    outputID.store(targetDevice, std::memory_order_relaxed);
    SystemLog::log("kwamp: driver id=%d output id=%d", *driver, targetDevice);

    // Made before the capture chain exists, so the capture thread never sees
    // the ring change.
    ring = std::make_shared<RingBuffer>(ringChannels, ringCapacityFrames);

    startTapCapture();
    captureRunning.store(true, std::memory_order_relaxed);

    CA::setDriverShown(*driver, true);
    renameDriver(targetDevice);
    SystemLog::log("kwamp: driver unhidden + renamed");

    driverRate = CA::nominalSampleRate(*driver);
    outputRate = CA::nominalSampleRate(targetDevice);
    SystemLog::log("kwamp: rates driver=%.0f output=%.0f", driverRate, outputRate);
    if (driverRate != outputRate) {
        // The device may refuse; what it reports afterwards is what it runs at.
        CA::setNominalSampleRate(*driver, outputRate);
        driverRate = CA::nominalSampleRate(*driver);
        SystemLog::log("kwamp: matched driver rate to %.0f", driverRate);
    }

    CA::setDefaultOutputDevice(*driver);
    SystemLog::log("kwamp: default output set to driver");

    buildOutputEngine();

    startPID();
    applyVolume();
    startStats();
}

void AudioController::stop() {
    if (statsTimer) statsTimer->cancel();
    statsTimer.reset();
    if (pidTimer) pidTimer->cancel();
    pidTimer.reset();

    outputEngine->stop();
    teardownTapCapture();
    captureRunning.store(false, std::memory_order_relaxed);

    // Hand the system back only to the device we took it from: a virtual
    // device that vanished or came back under another ID is left alone.
    const AudioObjectID driver = driverID.load(std::memory_order_relaxed);
    if (driver == 0 || CA::deviceByUID(DRIVER_DEVICE_UID) != driver) return;
    // The device we play on may have gone, or come back under a new ID, since
    // the last adoption: the default then goes to a real device that is
    // there, so that it is not left on the virtual device we are hiding.
    const AudioObjectID output = outputID.load(std::memory_order_relaxed);
    if (output == 0 || isVirtualDevice(output) || CA::setDefaultOutputDevice(output) != 0) {
        const std::vector<AudioObjectID> real = CA::realOutputDevices(driver);
        if (!real.empty()) CA::setDefaultOutputDevice(real.front());
    }
    CA::setDriverShown(driver, false);
}

void AudioController::adoptOutput(AudioObjectID device) {
    if (device == 0 || isVirtualDevice(device)) return;

    outputEngine->stop();
    outputID.store(device, std::memory_order_relaxed);
    outputRate = CA::nominalSampleRate(device);
    try {
        buildOutputEngine();
    } catch (const Error& error) {
        // The engine stays stopped until the next adoption succeeds.
        SystemLog::log("kwamp: failed to adopt output %s: %s", CA::deviceName(device).c_str(),
                       error.description().c_str());
    }
}

void AudioController::renameDriver(AudioObjectID output) {
    CA::setDriverName(driverID.load(std::memory_order_relaxed), presentedDriverName(output));
}

OSStatus AudioController::reclaimDefaultOutput() {
    return CA::setDefaultOutputDevice(driverID.load(std::memory_order_relaxed));
}

void AudioController::applyVolume() {
    const AudioObjectID driver = driverID.load(std::memory_order_relaxed);
    if (driver == 0) return;

    const bool muted = CA::getMute(driver).value_or(false);
    const auto volume = static_cast<float>(CA::getVolume(driver).value_or(0.0));
    const float gain = muted ? 0.0f : std::min(boost * volume, maximumGain);
    gainMixer->setOutputVolume(gain);
    gainMixer->setPan(0.0f);
}
