// The output engine: player -> varispeed -> gain mixer -> main mixer ->
// output node, with the output node bound to the real output device and the
// varispeed's input fed by the render callback instead of the player.
//
// Invariant: after every build, successful or not, the graph is that chain
// at the output device's rate, the varispeed starts at capture rate / output
// rate with its bounds 0.2 % either side of the rate the unit took, and the
// render path and drift control start over (their state reset). Main thread.

#include <optional>
#include <string>

#include "audio/RenderPath.h"
#include "controller/AudioController.h"
#include "device/CA.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/engine/AudioUnit.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/SystemLog.h"

namespace {

constexpr float lowestRateFactor = 0.998f;
constexpr float highestRateFactor = 1.002f;

constexpr AudioObjectPropertyAddress inputFormatAddress{kAudioDevicePropertyStreamFormat,
                                                        kAudioObjectPropertyScopeInput,
                                                        kAudioObjectPropertyElementMain};

// The rate the aggregate device really captures at, or nothing when its input
// format cannot be read or names no rate.
std::optional<double> actualCaptureRate(AudioObjectID aggregate) {
    if (aggregate == 0) return std::nullopt;
    AudioStreamBasicDescription format{};
    uint32_t size = sizeof format;
    if (AudioObjectGetPropertyData(aggregate, &inputFormatAddress, 0, nullptr, &size, &format) !=
            kAudioHardwareNoError ||
        !(format.mSampleRate > 0.0)) {
        return std::nullopt;
    }
    return format.mSampleRate;
}

}  // namespace

void AudioController::buildOutputEngine() {
    const AudioObjectID device = outputID.load(std::memory_order_relaxed);
    // Playing into the device we capture would feed the output back into
    // itself, louder at every pass.
    if (isVirtualDevice(device)) {
        throw Error("kwamp", 7, "kwamp.engine: the output device " + std::to_string(device) +
                                    " is the virtual device, which kwAmp captures");
    }
    outputRate = CA::nominalSampleRate(device);

    if (nodesAttached) {
        outputEngine->detachNode(gainMixer);
        outputEngine->detachNode(varispeed);
        outputEngine->reset();
    }
    nodesAttached = true;
    outputEngine->attachNode(player);
    outputEngine->attachNode(varispeed);
    outputEngine->attachNode(gainMixer);

    // Without this binding the engine would play on the system default, which
    // is the virtual device we capture from.
    AudioUnitSetProperty(outputEngine->outputNode().audioUnit(), kAudioOutputUnitProperty_CurrentDevice,
                         kAudioUnitScope_Output, 0, &device, sizeof device);

    const std::optional<double> actualRate = actualCaptureRate(captureAggID.load(std::memory_order_relaxed));
    if (actualRate && *actualRate != driverRate) {
        SystemLog::log("kwamp: nominal driver rate %.0f but actual IO %.0f, using actual", driverRate, *actualRate);
        driverRate = *actualRate;
    }

    const AVAudioFormat format(outputRate, 2);

    varispeed->setRate(static_cast<float>(driverRate / outputRate));
    initialRate = varispeed->rate();
    lowestRate.store(initialRate * lowestRateFactor, std::memory_order_relaxed);
    highestRate.store(initialRate * highestRateFactor, std::memory_order_relaxed);

    outputEngine->connect(player, varispeed, format);
    outputEngine->connect(varispeed, gainMixer, format);
    outputEngine->connect(gainMixer, outputEngine->mainMixerNodePtr(), format);

    const AURenderCallbackStruct callback{outputRenderCallback, nullptr};
    AudioUnitSetProperty(varispeed->audioUnit(), kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0,
                         &callback, sizeof callback);

    outputLastSampleTime.store(-1.0, std::memory_order_relaxed);
    integral.store(0.0, std::memory_order_relaxed);
    prevError.store(0.0, std::memory_order_relaxed);

    outputEngine->prepare();
    std::optional<Error> error;
    if (!outputEngine->startAndReturnError(&error)) {
        // The engine always names its failure; the fallback only keeps a
        // broken promise from passing as success.
        throw error.value_or(Error("kwamp.engine", kAudioHardwareUnspecifiedError, "output engine did not start"));
    }
    SystemLog::log("kwamp: output engine started");
}
