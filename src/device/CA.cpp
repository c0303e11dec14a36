/*
 * Wraps single audio-server property requests in plain C++ values. Most reads build a global or
 * output-scope address, go through readScalar and turn a failed request into the function's
 * fallback. Strings and lists have their own request code, because they need a reference released
 * or a size asked for first. Volume and mute first ask elements() which output elements carry the
 * property: the getters then read the first one, the setters write them all. No state is kept
 * between calls, so each answer comes from a new request.
 */
#include "device/CA.h"

#include <algorithm>
#include <cmath>

#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/CFTypes.h"
#include "platform/foundation/SystemLog.h"

namespace {

// Object references travel through the property API as 8-byte values.
static_assert(sizeof(CFTypeRef) == 8);
// Byte count for a qualifier or value that is itself a reference: the request gets the address of
// the pointer variable, not the object's own bytes.
constexpr uint32_t kReferenceSize = 8;
// Upper end of the channel probe in elements(); a property found only on a higher channel goes
// unnoticed.
constexpr uint32_t kHighestProbedChannel = 31;

constexpr AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

constexpr AudioObjectPropertyAddress outputAddress(AudioObjectPropertySelector selector, uint32_t element) {
    return {selector, kAudioObjectPropertyScopeOutput, element};
}

// One fixed-size value read without a qualifier; nullopt when the request fails.
template <typename T>
std::optional<T> readScalar(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    // Value-initialised, so the request never starts from indeterminate bytes. T must have the
    // property's own type, since its size is the capacity offered.
    T value{};
    uint32_t size = sizeof(T);
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) != kAudioHardwareNoError) {
        return std::nullopt;
    }
    return value;
}

// Strings are objects like any other; the typed reference only says which kind.
void release(CFStringRef string) { CFRelease(static_cast<CFTypeRef>(static_cast<const void*>(string))); }

// The size sent is sizeof(T), so the argument's type decides what goes out: float for volume,
// uint32_t for mute, double for a rate. A double passed as volume would send 8 bytes instead of 4.
template <typename T>
OSStatus writeScalar(AudioObjectID object, const AudioObjectPropertyAddress& address, const T& value) {
    return AudioObjectSetPropertyData(object, &address, 0, nullptr, sizeof(T), &value);
}

}  // namespace

namespace CA {

AudioObjectID defaultOutputDevice() {
    return readScalar<AudioObjectID>(kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDefaultOutputDevice))
        .value_or(kAudioObjectUnknown);
}

OSStatus setDefaultOutputDevice(AudioObjectID device) {
    const OSStatus status =
        writeScalar(kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDefaultOutputDevice), device);
    // The read-back is only for the log: it shows what the server made of the request.
    const AudioObjectID readback = defaultOutputDevice();
    // A read-back of 0 means that the default could not be read or that there is none; it does not
    // by itself mean the write failed.
    SystemLog::log("kwamp: setDefaultOutputDevice(%d) status=%d readback=%d", static_cast<int>(device), status,
                   static_cast<int>(readback));
    return status;
}

// The UID travels as the request's qualifier, and the data block receives the device ID.
std::optional<AudioObjectID> deviceByUID(const std::string& uid) {
    const AudioObjectPropertyAddress address = globalAddress(kAudioHardwarePropertyTranslateUIDToDevice);
    CFStringRef qualifier = CFStringCreateWithUTF8(uid);
    AudioObjectID device = kAudioObjectUnknown;
    uint32_t size = sizeof(device);
    const OSStatus status =
        AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, kReferenceSize, &qualifier, &size, &device);
    // Released before the status is examined, so the failure and success paths both give the
    // reference up.
    release(qualifier);
    // An unknown UID is answered with success and ID 0.
    if (status != kAudioHardwareNoError || device == kAudioObjectUnknown) return std::nullopt;
    return device;
}

std::string deviceName(AudioObjectID device) {
    const AudioObjectPropertyAddress address = globalAddress(kAudioObjectPropertyName);
    CFStringRef name = nullptr;
    uint32_t size = kReferenceSize;
    const OSStatus status = AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &name);
    // A success that hands back no string has no name to convert either.
    if (status != kAudioHardwareNoError || name == nullptr) {
        release(name);
        return "?";
    }
    // The text is taken out before the release, because the reference must not be used after it.
    std::string text = CFStringGetUTF8(name);
    release(name);
    return text;
}

// Asks only for the size of the stream list, so no buffer is needed; zero bytes means no output
// streams.
bool hasOutputStreams(AudioObjectID device) {
    const AudioObjectPropertyAddress address =
        outputAddress(kAudioDevicePropertyStreams, kAudioObjectPropertyElementMain);
    uint32_t size = 0;
    return AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) == kAudioHardwareNoError && size > 0;
}

// The fallback looks just like a real 48000 Hz answer. buildOutputEngine divides by this value:
// capture at 44100 over 48000 gives a starting rate of 0.91875.
double nominalSampleRate(AudioObjectID device) {
    return readScalar<double>(device, globalAddress(kAudioDevicePropertyNominalSampleRate)).value_or(48000.0);
}

bool setNominalSampleRate(AudioObjectID device, double rate) {
    return writeScalar(device, globalAddress(kAudioDevicePropertyNominalSampleRate), rate) == kAudioHardwareNoError;
}

// Works in two requests, size then data, and the device list may change between them.
std::vector<AudioObjectID> realOutputDevices(AudioObjectID excluding) {
    const AudioObjectPropertyAddress address = globalAddress(kAudioHardwarePropertyDevices);
    uint32_t size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size) !=
            kAudioHardwareNoError ||
        size == 0) {
        return {};
    }
    std::vector<AudioObjectID> listed(size / sizeof(AudioObjectID));
    // Capacity is recomputed from whole slots: 14 announced bytes give 3 slots and 12 bytes, so
    // the server is never offered more room than the vector has.
    size = static_cast<uint32_t>(listed.size() * sizeof(AudioObjectID));
    // An announced size under 4 bytes leaves no slot; testing for that first skips a pointless
    // data request.
    if (listed.empty() || AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size,
                                                     listed.data()) != kAudioHardwareNoError) {
        return {};
    }
    // The server may have listed fewer devices than it announced.
    listed.resize(std::min<size_t>(listed.size(), size / sizeof(AudioObjectID)));

    std::vector<AudioObjectID> kept;
    for (AudioObjectID device : listed) {
        // The ID comparison comes first, which saves the excluded device a stream query.
        if (device != excluding && hasOutputStreams(device)) kept.push_back(device);
    }
    return kept;
}

// The main element wins outright: when it has the property, channels are not probed, so a setter
// does not write both the main and the channel controls.
std::vector<uint32_t> elements(AudioObjectID on, uint32_t selector) {
    const AudioObjectPropertyAddress main = outputAddress(selector, kAudioObjectPropertyElementMain);
    if (AudioObjectHasProperty(on, &main)) return {kAudioObjectPropertyElementMain};
    std::vector<uint32_t> channels;
    for (uint32_t channel = 1; channel <= kHighestProbedChannel; ++channel) {
        const AudioObjectPropertyAddress address = outputAddress(selector, channel);
        // Gaps are allowed: a property on channels 1 and 3 only gives {1, 3}.
        if (AudioObjectHasProperty(on, &address)) channels.push_back(channel);
    }
    return channels;
}

std::optional<double> getVolume(AudioObjectID on) {
    const std::vector<uint32_t> list = elements(on, kAudioDevicePropertyVolumeScalar);
    if (list.empty()) return std::nullopt;
    // With per-channel volume only the lowest channel is read, so left 0.4 and right 0.8 reports
    // 0.4.
    const std::optional<float> scalar =
        readScalar<float>(on, outputAddress(kAudioDevicePropertyVolumeScalar, list.front()));
    // A clamp lets NaN through; a value that is no number is no volume.
    if (!scalar || !std::isfinite(*scalar)) return std::nullopt;
    return std::clamp(static_cast<double>(*scalar), 0.0, 1.0);
}

// All elements get the same level, which evens out any balance between channels. 1.3 is written as
// 1.0, and a device without volume elements is left untouched.
void setVolume(double level, AudioObjectID on) {
    const float scalar = static_cast<float>(std::clamp(level, 0.0, 1.0));
    for (uint32_t element : elements(on, kAudioDevicePropertyVolumeScalar)) {
        writeScalar(on, outputAddress(kAudioDevicePropertyVolumeScalar, element), scalar);
    }
}

std::optional<bool> getMute(AudioObjectID on) {
    const std::vector<uint32_t> list = elements(on, kAudioDevicePropertyMute);
    if (list.empty()) return std::nullopt;
    const std::optional<uint32_t> muted =
        readScalar<uint32_t>(on, outputAddress(kAudioDevicePropertyMute, list.front()));
    if (!muted) return std::nullopt;
    // Any non-zero value counts as muted, not just the 1 that setMute writes.
    return *muted != 0;
}

void setMute(bool muted, AudioObjectID on) {
    const uint32_t value = muted ? 1 : 0;
    for (uint32_t element : elements(on, kAudioDevicePropertyMute)) {
        writeScalar(on, outputAddress(kAudioDevicePropertyMute, element), value);
    }
}

void setDriverShown(AudioObjectID device, bool shown) {
    // These are shared constants rather than references created here, so there is no release to
    // match.
    const CFBooleanRef value = shown ? kCFBooleanTrue : kCFBooleanFalse;
    AudioObjectSetPropertyData(device, &shownAddress, 0, nullptr, kReferenceSize, &value);
}

void setDriverName(AudioObjectID device, const std::string& name) {
    CFStringRef value = CFStringCreateWithUTF8(name);
    AudioObjectSetPropertyData(device, &customNameAddress, 0, nullptr, kReferenceSize, &value);
    // Balances the create above, whether or not the write succeeded.
    release(value);
}

uint32_t safetyOffset(AudioObjectID device, uint32_t scope) {
    return readScalar<uint32_t>(device, {kAudioDevicePropertySafetyOffset, scope, kAudioObjectPropertyElementMain})
        .value_or(0);
}

// As with safetyOffset, the caller's scope selects the input or output side, and a failed read
// cannot be told from a genuine 512.
uint32_t bufferFrameSize(AudioObjectID device, uint32_t scope) {
    return readScalar<uint32_t>(device, {kAudioDevicePropertyBufferFrameSize, scope, kAudioObjectPropertyElementMain})
        .value_or(512);
}

}  // namespace CA
