// The capture chain: a process tap on the virtual output device, a private
// aggregate device around it, and the capture I/O procedure registered and
// started on that aggregate.
//
// Invariant: the chain is built in that order and taken down in the opposite
// one; the three fields name exactly the objects that exist (0 / empty for
// none). A failed start leaves none of them behind. Everything here runs on
// the main thread; the delayed report runs on the utility queue and only
// reads.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/CapturePath.h"
#include "controller/AudioController.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/CFTypes.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/SystemLog.h"

namespace {

constexpr AudioObjectPropertyAddress tapFormatAddress{kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal,
                                                      kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress tapUIDAddress{kAudioTapPropertyUID, kAudioObjectPropertyScopeGlobal,
                                                   kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress inputFormatAddress{kAudioDevicePropertyStreamFormat,
                                                        kAudioObjectPropertyScopeInput,
                                                        kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress inputConfigurationAddress{kAudioDevicePropertyStreamConfiguration,
                                                               kAudioObjectPropertyScopeInput,
                                                               kAudioObjectPropertyElementMain};

constexpr double captureReportDelaySeconds = 3.0;

Error captureError(long code, const char* message, OSStatus status) {
    return Error("kwamp", code, message + std::to_string(status));
}

// Whole milliseconds of the wall clock since 1970, truncated toward zero.
int64_t millisecondsSinceEpoch() {
    const std::chrono::duration<double> seconds = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<int64_t>(seconds.count() * 1000.0);
}

CFDictionary aggregateDescription(const std::string& tapUID) {
    const std::vector<CFSubDictionary> tapOnly{{{"uid", tapUID}}};
    return CFDictionary{
        {"uid", "kwamp-capture-" + std::to_string(millisecondsSinceEpoch())},
        {"name", std::string("kwAmp capture")},
        {"private", true},
        {"master", tapUID},
        {"subdevices", tapOnly},
        {"taps", tapOnly},
    };
}

// The tap's UID as text, or nothing when the read fails or yields no string.
// The reference the server hands out is ours to release.
std::optional<std::string> readTapUID(AudioObjectID tap, OSStatus& status) {
    CFTypeRef reference = nullptr;
    uint32_t size = sizeof reference;
    status = AudioObjectGetPropertyData(tap, &tapUIDAddress, 0, nullptr, &size, &reference);
    std::optional<std::string> uid;
    if (status == kAudioHardwareNoError && CFIsString(reference)) {
        uid = CFStringGetUTF8(static_cast<CFStringRef>(static_cast<const void*>(reference)));
    }
    if (status == kAudioHardwareNoError) CFRelease(reference);
    return uid;
}

// Logs the aggregate's input layout: one channel count per buffer. Only the
// buffers that the bytes actually read can hold are looked at, whatever count
// the list claims.
void reportInputConfiguration(AudioObjectID aggregate) {
    uint32_t size = 0;
    if (AudioObjectGetPropertyDataSize(aggregate, &inputConfigurationAddress, 0, nullptr, &size) !=
        kAudioHardwareNoError) {
        return;
    }
    std::vector<AudioBuffer> block(size / sizeof(AudioBuffer) + 2);  // aligned, at least `size` bytes
    uint32_t read = size;
    if (AudioObjectGetPropertyData(aggregate, &inputConfigurationAddress, 0, nullptr, &read, block.data()) !=
        kAudioHardwareNoError) {
        return;
    }
    constexpr uint32_t header = offsetof(AudioBufferList, mBuffers);
    if (read < header) return;
    const auto* list = reinterpret_cast<const AudioBufferList*>(block.data());
    const uint32_t room = static_cast<uint32_t>((read - header) / sizeof(AudioBuffer));
    const uint32_t buffers = list->mNumberBuffers < room ? list->mNumberBuffers : room;
    std::string channels;
    for (uint32_t i = 0; i < buffers; ++i) {
        if (i > 0) channels += ",";
        channels += std::to_string(list->buffer(i).mNumberChannels);
    }
    SystemLog::log("kwamp: agg input config (self): %u buffers, channels=%s", buffers, channels.c_str());
}

}  // namespace

void AudioController::startTapCapture() {
    CATapDescription description({}, DRIVER_DEVICE_UID, 0);
    description.setMuteBehavior(0);
    description.setPrivate(false);

    AudioObjectID tapID = 0;
    OSStatus status = AudioHardwareCreateProcessTap(&description, &tapID);
    if (status != kAudioHardwareNoError || tapID == 0) {
        throw captureError(2, "AudioHardwareCreateProcessTap failed: ", status);
    }
    captureTapID = tapID;

    AudioStreamBasicDescription tapFormat{};
    uint32_t size = sizeof tapFormat;
    if (AudioObjectGetPropertyData(tapID, &tapFormatAddress, 0, nullptr, &size, &tapFormat) ==
        kAudioHardwareNoError) {
        SystemLog::log("kwamp: tap format: %u ch, %.0f Hz", tapFormat.mChannelsPerFrame, tapFormat.mSampleRate);
    }

    const std::optional<std::string> tapUID = readTapUID(tapID, status);
    if (!tapUID) {
        teardownTapCapture();
        throw captureError(3, "kAudioTapPropertyUID failed: ", status);
    }

    const CFDictionary aggregate = aggregateDescription(*tapUID);
    AudioObjectID aggID = 0;
    status = AudioHardwareCreateAggregateDevice(&aggregate, &aggID);
    if (status != kAudioHardwareNoError || aggID == 0) {
        teardownTapCapture();
        throw captureError(4, "AudioHardwareCreateAggregateDevice failed: ", status);
    }
    captureAggID.store(aggID, std::memory_order_relaxed);

    AudioStreamBasicDescription inputFormat{};
    size = sizeof inputFormat;
    if (AudioObjectGetPropertyData(aggID, &inputFormatAddress, 0, nullptr, &size, &inputFormat) ==
        kAudioHardwareNoError) {
        const bool nonInterleaved = (inputFormat.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
        SystemLog::log("kwamp: capture stream format: %u ch, %.0f Hz, flags=0x%x nonInterleaved=%d",
                       inputFormat.mChannelsPerFrame, inputFormat.mSampleRate, inputFormat.mFormatFlags,
                       nonInterleaved ? 1 : 0);
    }

    AudioDeviceIOProcID procID = nullptr;
    status = AudioDeviceCreateIOProcID(aggID, captureIOCallback, nullptr, &procID);
    if (status != kAudioHardwareNoError || procID == nullptr) {
        teardownTapCapture();
        throw captureError(5, "AudioDeviceCreateIOProcID failed: ", status);
    }
    captureProcID = procID;

    status = AudioDeviceStart(aggID, procID);

    // Scheduled before the start's status is looked at: the report checks the
    // aggregate is still ours when it runs, so a failed start logs nothing.
    DispatchQueue::global(DispatchQoS::utility)
        .asyncAfter(DispatchTime::now() + DispatchTimeInterval::seconds(captureReportDelaySeconds),
                    [weak = weak_from_this(), aggID] {
                        const std::shared_ptr<AudioController> self = weak.lock();
                        if (!self || self->captureAggID.load(std::memory_order_relaxed) != aggID) return;
                        reportInputConfiguration(aggID);
                    });

    if (status != kAudioHardwareNoError) {
        teardownTapCapture();
        throw captureError(6, "AudioDeviceStart (tap aggregate) failed: ", status);
    }
    SystemLog::log("kwamp: capture tap started tap=%d agg=%d", tapID, aggID);
}

void AudioController::teardownTapCapture() {
    const AudioObjectID aggID = captureAggID.load(std::memory_order_relaxed);
    if (captureProcID && aggID != 0) {
        AudioDeviceStop(aggID, *captureProcID);
        AudioDeviceDestroyIOProcID(aggID, *captureProcID);
    }
    captureProcID.reset();
    if (aggID != 0) {
        AudioHardwareDestroyAggregateDevice(aggID);
        captureAggID.store(0, std::memory_order_relaxed);
    }
    if (captureTapID != 0) {
        AudioHardwareDestroyProcessTap(captureTapID);
        captureTapID = 0;
    }
}
