// Property reads, answered from the mirror, and writes, handed to the backend.
// A request is checked in this order: the object (kAudioHardwareBadObjectError),
// the address (kAudioHardwareUnknownPropertyError), the room or data size
// (kAudioHardwareBadPropertySizeError) and the value.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "platform/coreaudio/PropertyShape.h"
#include "platform/pulse/MirrorState.h"
#include "platform/pulse/ModuleArguments.h"
#include "platform/pulse/VolumeMapping.h"

namespace pulse {

namespace {

using State = MirrorState;

// Both selectors exist only on the virtual device, and describe gives them the reference shape:
// kShown carries a CFBoolean and kCustomName a CFString.
constexpr AudioObjectPropertySelector kShown = fourCharCode("shwn");
constexpr AudioObjectPropertySelector kCustomName = fourCharCode("kwan");
constexpr AudioObjectPropertyScope kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr AudioObjectPropertyScope kInput = kAudioObjectPropertyScopeInput;
constexpr AudioObjectPropertyScope kOutput = kAudioObjectPropertyScopeOutput;

// What an object ID currently stands for; none covers an ID found neither in the mirror nor among
// the taps and aggregates.
enum class Kind { none, system, sink, tap, aggregate };
using Shape = PropertyShape;
using Property = PropertyKind;

// Looks the ID up in the mirror, then the taps, then the aggregates, and the first match decides.
// It reads shared maps without locking, so the caller must hold the mutex.
Kind kindOf(const State& s, AudioObjectID object) {
    if (object == kAudioObjectSystemObject) return Kind::system;
    if (s.mirror.device(object) != nullptr) return Kind::sink;
    if (s.taps.count(object) != 0) return Kind::tap;
    if (s.aggregates.count(object) != 0) return Kind::aggregate;
    return Kind::none;
}

bool inOrOut(AudioObjectPropertyScope scope) { return scope == kInput || scope == kOutput; }

// The one table of which properties exist, giving each one's shape and whether it can be set. The
// size, read and write paths trust it: a selector admitted here also needs a branch in readValue,
// and one marked settable needs a case in writeValue. Otherwise the request passes the checks and
// fails later, or on the system object is answered with the device list.
std::optional<Property> describe(const State& s, AudioObjectID object, const AudioObjectPropertyAddress& a) {
    // Only the main element is known, so a request for a single channel's volume or mute is an
    // unknown property.
    if (a.mElement != kAudioObjectPropertyElementMain) return std::nullopt;
    const AudioObjectPropertySelector sel = a.mSelector;
    const bool global = a.mScope == kGlobal;
    switch (kindOf(s, object)) {
        case Kind::system:
            if (!global) return std::nullopt;
            if (sel == kAudioHardwarePropertyDefaultOutputDevice) return Property{Shape::u32, true};
            if (sel == kAudioHardwarePropertyTranslateUIDToDevice) return Property{Shape::u32, false};
            if (sel == kAudioHardwarePropertyDevices) return Property{Shape::idList, false};
            return std::nullopt;
        case Kind::tap:
            if (!global) return std::nullopt;
            if (sel == kAudioTapPropertyFormat) return Property{Shape::format, false};
            if (sel == kAudioTapPropertyUID) return Property{Shape::reference, false};
            return std::nullopt;
        case Kind::sink:
        case Kind::aggregate: {
            const bool sink = kindOf(s, object) == Kind::sink;
            // A sink exchanges audio as output and an aggregate as input. Format and stream
            // configuration exist only in that scope, and asking in the other one is an unknown
            // property rather than an empty answer.
            const AudioObjectPropertyScope streamScope = sink ? kOutput : kInput;
            if ((sel == kAudioObjectPropertyName || sel == kAudioDevicePropertyDeviceUID) && global) {
                return Property{Shape::reference, false};
            }
            // Settable on a sink only, and even there writeValue accepts nothing but the rate the
            // sink already has.
            if (sel == kAudioDevicePropertyNominalSampleRate && global) return Property{Shape::f64, sink};
            if (sel == kAudioDevicePropertySafetyOffset && inOrOut(a.mScope)) return Property{Shape::u32, false};
            // Unlike the format, these two also answer in the global scope and in the direction
            // the device lacks. There the stream list is simply empty.
            if ((sel == kAudioDevicePropertyBufferFrameSize || sel == kAudioDevicePropertyStreams) &&
                (global || inOrOut(a.mScope))) {
                return Property{sel == kAudioDevicePropertyStreams ? Shape::idList : Shape::u32, false};
            }
            if (sel == kAudioDevicePropertyStreamFormat && a.mScope == streamScope) return Property{Shape::format, false};
            if (sel == kAudioDevicePropertyStreamConfiguration && a.mScope == streamScope) {
                return Property{Shape::bufferList, false};
            }
            // Volume and mute belong to sinks alone, so the volume and mute cases of readValue can
            // use the device pointer without testing it.
            if ((sel == kAudioDevicePropertyVolumeScalar || sel == kAudioDevicePropertyMute) && sink &&
                a.mScope == kOutput) {
                return Property{sel == kAudioDevicePropertyMute ? Shape::u32 : Shape::f32, true};
            }
            if ((sel == kShown || sel == kCustomName) && global && s.mirror.isVirtual(object)) {
                return Property{Shape::reference, true};
            }
            return std::nullopt;
        }
        case Kind::none:
            return std::nullopt;
    }
    return std::nullopt;
}

// The rate, channels and layout of what a device or tap exchanges.
struct Layout {
    double rate;
    uint32_t channels;
    // True means one buffer holding all channels, false one buffer per channel. It drives the
    // frame size in formatOf and the buffer count of the stream configuration.
    bool interleaved;
};

// A sink is described by its own sample spec and is not interleaved. Anything else is a capture:
// interleaved, with a fixed channel count and the rate of the sink being tapped. It returns a
// value on every path, which is why readValue dereferences the result without a test.
std::optional<Layout> layoutOf(const State& s, AudioObjectID object) {
    if (const SinkMirror::Device* device = s.mirror.device(object)) {
        return Layout{static_cast<double>(device->sink.sampleSpec.rate), device->sink.sampleSpec.channels, false};
    }
    const Tap* tap = nullptr;
    if (auto found = s.taps.find(object); found != s.taps.end()) tap = &found->second;
    // An aggregate has no rate of its own. Its tap is looked up first, and the tap's sink then
    // supplies the rate.
    if (auto found = s.aggregates.find(object); found != s.aggregates.end()) {
        auto tapped = s.taps.find(found->second.tap);
        if (tapped != s.taps.end()) tap = &tapped->second;
    }
    // Stays in force when the aggregate's tap is gone or the tapped sink is not in the mirror, so
    // a format can still be given.
    double rate = 48000.0;
    if (tap != nullptr) {
        // A device's UID is its sink's name, hence the lookup by name.
        if (const SinkMirror::Device* device = s.mirror.deviceByName(tap->deviceUID)) {
            rate = device->sink.sampleSpec.rate;
        }
    }
    return Layout{rate, MonitorLevel::kChannels, true};
}

AudioStreamBasicDescription formatOf(const Layout& layout) {
    AudioStreamBasicDescription format{};
    format.mSampleRate = layout.rate;
    format.mFormatID = kAudioFormatLinearPCM;
    format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked |
                          (layout.interleaved ? 0u : static_cast<uint32_t>(kAudioFormatFlagIsNonInterleaved));
    // Samples are 4-byte floats, and without interleaving a frame is counted per buffer. Two
    // interleaved channels make 8 bytes a frame, two separate ones 4 bytes in each buffer.
    uint32_t frameBytes = 4 * (layout.interleaved ? layout.channels : 1);
    format.mBytesPerPacket = frameBytes;
    format.mFramesPerPacket = 1;
    format.mBytesPerFrame = frameBytes;
    format.mChannelsPerFrame = layout.channels;
    format.mBitsPerChannel = 32;
    return format;
}

// A device has a single stream. The global scope and the device's own direction return it, and the
// opposite direction returns an empty list.
std::vector<AudioObjectID> streamsOf(const State& s, AudioObjectID object, AudioObjectPropertyScope scope) {
    if (const SinkMirror::Device* device = s.mirror.device(object)) {
        if (scope == kInput) return {};
        return {device->streamID};
    }
    auto aggregate = s.aggregates.find(object);
    if (aggregate == s.aggregates.end() || scope == kOutput) return {};
    return {aggregate->second.streamID};
}

// The mirror's devices come first, then the aggregates that are not private. A private aggregate
// is left out of this list only; it can still be found by its UID and read by its ID.
std::vector<AudioObjectID> listedDevices(const State& s) {
    std::vector<AudioObjectID> ids = s.mirror.listedDevices();
    for (const auto& [id, aggregate] : s.aggregates) {
        if (!aggregate.isPrivate) ids.push_back(id);
    }
    return ids;
}

// The bytes a complete answer takes. Lists are measured from the current state, so the result
// holds only as long as the mutex does.
uint32_t neededSize(const State& s, AudioObjectID object, const AudioObjectPropertyAddress& a, Shape shape) {
    switch (shape) {
        case Shape::u32:
        case Shape::f32:
        case Shape::f64:
        case Shape::reference:
        case Shape::format:
            return fixedSize(shape);
        // A sink with 2 channels needs room for 2 buffer entries, while an interleaved capture
        // needs one whatever its channel count.
        case Shape::bufferList: {
            std::optional<Layout> layout = layoutOf(s, object);
            uint32_t buffers = layout && !layout->interleaved ? layout->channels : 1;
            return static_cast<uint32_t>(AudioBufferList::byteSize(buffers));
        }
        case Shape::idList:
            // IDs take 4 bytes each: three listed devices need 12 bytes, and an empty list needs
            // 0.
            if (object == kAudioObjectSystemObject) return static_cast<uint32_t>(4 * listedDevices(s).size());
            return static_cast<uint32_t>(4 * streamsOf(s, object, a.mScope).size());
    }
    return 0;
}

// Copies bytewise because the caller's buffer need not be aligned for T, and reports the bytes
// written. It does not check the room; getPropertyData has done that before.
template <class T>
void put(void* out, uint32_t& ioSize, const T& value) {
    std::memcpy(out, &value, sizeof(T));
    ioSize = sizeof(T);
}

// The counterpart of put for incoming data. The caller must have made sure that at least sizeof(T)
// bytes are there.
template <class T>
T take(const void* data) {
    T value;
    std::memcpy(&value, data, sizeof(T));
    return value;
}

// Reads a value whose property exists and whose room was checked; `mutex` is held.
OSStatus readValue(const State& s, AudioObjectID object, const AudioObjectPropertyAddress& a, uint32_t qualifierSize,
                   const void* qualifier, uint32_t& ioSize, void* out) {
    const AudioObjectPropertySelector sel = a.mSelector;
    if (object == kAudioObjectSystemObject) {
        if (sel == kAudioHardwarePropertyDefaultOutputDevice) {
            put(out, ioSize, s.mirror.defaultDevice());
        } else if (sel == kAudioHardwarePropertyTranslateUIDToDevice) {
            // The generic checks do not look at the qualifier, so its size and type are tested
            // here before it is used as a string.
            if (qualifierSize < sizeof(CFStringRef) || qualifier == nullptr) return kAudio_ParamError;
            auto uid = take<CFStringRef>(qualifier);
            if (!CFIsString(uid)) return kAudio_ParamError;
            std::string text = CFStringGetUTF8(uid);
            // A UID that matches nothing is not an error: the call succeeds and delivers
            // kAudioObjectUnknown.
            AudioObjectID found = kAudioObjectUnknown;
            if (const SinkMirror::Device* device = s.mirror.deviceByName(text)) found = device->id;
            for (const auto& [id, aggregate] : s.aggregates) {
                // The test on found lets a sink win over an aggregate with the same UID, and an
                // earlier aggregate over a later one.
                if (found == kAudioObjectUnknown && aggregate.uid == text) found = id;
            }
            put(out, ioSize, found);
        } else {
            // describe admits just three selectors on the system object, so what is left here is
            // the device list.
            std::vector<AudioObjectID> ids = listedDevices(s);
            // Only whole IDs are written, and a short buffer gets the first ones. With 10 bytes of
            // room and three devices, 10 / 4 gives 2 IDs, and ioSize becomes 8.
            size_t fit = std::min<size_t>(ids.size(), ioSize / 4);
            if (fit > 0) std::memcpy(out, ids.data(), 4 * fit);  // an empty vector may have no storage at all
            ioSize = static_cast<uint32_t>(4 * fit);
        }
        return kAudioHardwareNoError;
    }
    if (auto tap = s.taps.find(object); tap != s.taps.end()) {
        if (sel == kAudioTapPropertyFormat) {
            put(out, ioSize, formatOf(*layoutOf(s, object)));
        } else {
            put(out, ioSize, CFStringCreateWithUTF8(tap->second.uid));
        }
        return kAudioHardwareNoError;
    }

    const SinkMirror::Device* device = s.mirror.device(object);
    // Taps have returned above and check has ruled out unknown IDs under the same lock, so an
    // object that is no sink must be an aggregate and at() finds it. Exactly one of the two
    // pointers is set from here on.
    const Aggregate* aggregate = device == nullptr ? &s.aggregates.at(object) : nullptr;
    const bool capture = a.mScope == kInput;
    switch (sel) {
        case kAudioObjectPropertyName:
            put(out, ioSize, CFStringCreateWithUTF8(device ? device->sink.description : aggregate->name));
            break;
        case kAudioDevicePropertyDeviceUID:
            put(out, ioSize, CFStringCreateWithUTF8(device ? device->sink.name : aggregate->uid));
            break;
        case kAudioDevicePropertyNominalSampleRate:
            put(out, ioSize, layoutOf(s, object)->rate);
            break;
        case kAudioDevicePropertySafetyOffset: {
            put(out, ioSize, s.safetyOffsetFrames(object, capture));
            break;
        }
        case kAudioDevicePropertyBufferFrameSize: {
            std::optional<uint32_t> cycle = s.cycleFrames(object, capture && !(a.mScope == kGlobal && device));
            // When no cycle is known for this object and direction, the playback cycle that would
            // be requested is reported instead.
            put(out, ioSize, cycle.value_or(s.requestedPlaybackCycleFrames()));
            break;
        }
        case kAudioDevicePropertyStreams: {
            std::vector<AudioObjectID> ids = streamsOf(s, object, a.mScope);
            size_t fit = std::min<size_t>(ids.size(), ioSize / 4);
            if (fit > 0) std::memcpy(out, ids.data(), 4 * fit);  // an empty vector may have no storage at all
            ioSize = static_cast<uint32_t>(4 * fit);
            break;
        }
        case kAudioDevicePropertyStreamFormat:
            put(out, ioSize, formatOf(*layoutOf(s, object)));
            break;
        case kAudioDevicePropertyStreamConfiguration: {
            Layout layout = *layoutOf(s, object);
            uint32_t buffers = layout.interleaved ? 1 : layout.channels;
            // The entries describe the layout only, with a byte size of 0 and no data pointer. Two
            // interleaved channels give one buffer of 2 channels, a stereo sink two buffers of 1.
            std::memset(out, 0, AudioBufferList::byteSize(buffers));
            auto* list = static_cast<AudioBufferList*>(out);
            list->mNumberBuffers = buffers;
            for (uint32_t b = 0; b < buffers; ++b) {
                list->buffer(b) = {layout.interleaved ? layout.channels : 1, 0, nullptr};
            }
            ioSize = static_cast<uint32_t>(AudioBufferList::byteSize(buffers));
            break;
        }
        case kAudioDevicePropertyVolumeScalar:
            put(out, ioSize, scalarFromVolume(device->sink.volume));
            break;
        case kAudioDevicePropertyMute:
            put(out, ioSize, uint32_t{device->sink.muted ? 1u : 0u});
            break;
        case kShown:
            // The two constants are retained so that the receiver can release this reference just
            // like the created strings.
            put(out, ioSize, static_cast<CFBooleanRef>(CFRetain(s.mirror.virtualShown() ? kCFBooleanTrue : kCFBooleanFalse)));
            break;
        case kCustomName:
            // The chosen name is reported even while the sink carries another description, as it
            // does when the device is hidden. Without a chosen name the sink's description stands
            // in.
            put(out, ioSize, CFStringCreateWithUTF8(s.customName.value_or(device->sink.description)));
            break;
        default:
            return kAudioHardwareUnknownPropertyError;
    }
    return kAudioHardwareNoError;
}

// The status of a request before its value is looked at.
OSStatus check(const State& s, AudioObjectID object, const AudioObjectPropertyAddress& address) {
    // Must come first: describe returns nothing for an unknown object too, and the two cases have
    // different status codes.
    if (kindOf(s, object) == Kind::none) return kAudioHardwareBadObjectError;
    if (!describe(s, object, address)) return kAudioHardwareUnknownPropertyError;
    return kAudioHardwareNoError;
}

}  // namespace

// Takes no lock, unlike hasProperty, so the caller must already hold the mutex.
OSStatus MirrorState::checkAddress(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
    return check(*this, object, address);
}

bool MirrorState::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    std::lock_guard lock(mutex);
    return check(*this, object, address) == kAudioHardwareNoError;
}

// The mutex is released on return, so a list may grow or shrink before the caller fetches it with
// the size given here.
OSStatus MirrorState::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          uint32_t& outSize) {
    std::lock_guard lock(mutex);
    if (OSStatus status = check(*this, object, address)) return status;
    outSize = neededSize(*this, object, address, describe(*this, object, address)->shape);
    return kAudioHardwareNoError;
}

OSStatus MirrorState::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      uint32_t qualifierSize, const void* qualifier, uint32_t& ioSize, void* outData) {
    std::lock_guard lock(mutex);
    if (OSStatus status = check(*this, object, address)) return status;
    Shape shape = describe(*this, object, address)->shape;
    // ID lists are exempt because they may have grown since their size was asked for; readValue
    // cuts them to the room. Every other shape must fit completely, as put and the buffer list
    // write without checking.
    if (shape != Shape::idList && ioSize < neededSize(*this, object, address, shape)) {
        return kAudioHardwareBadPropertySizeError;
    }
    // A null buffer is accepted only with no room, which passes the size test for ID lists alone
    // and then yields zero IDs.
    if (ioSize > 0 && outData == nullptr) return kAudio_ParamError;
    return readValue(*this, object, address, qualifierSize, qualifier, ioSize, outData);
}

// Validates under the mutex but lets go of it before withLoopLock, since the setters behind
// writeValue lock it themselves. The object can vanish in between, so each of them looks its
// device up again.
OSStatus MirrorState::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t size,
                                      const void* data) {
    Shape shape;
    {
        std::lock_guard lock(mutex);
        if (OSStatus status = check(*this, object, address)) return status;
        std::optional<Property> property = describe(*this, object, address);
        if (!property->settable) return kAudioHardwareIllegalOperationError;
        shape = property->shape;
    }
    // describe marks only single numbers and references as settable, so the fixed size applies and
    // no list has to be measured.
    uint32_t needed = fixedSize(shape);
    if (size < needed) return kAudioHardwareBadPropertySizeError;
    if (data == nullptr) return kAudio_ParamError;
    // Asked after the argument checks, so a malformed request gets its own error even when no
    // server is there.
    if (!serverReady()) return kAudioHardwareNotRunningError;
    return withLoopLock([&] { return writeValue(object, address.mSelector, data); });
}

OSStatus MirrorState::writeValue(AudioObjectID object, AudioObjectPropertySelector selector, const void* data) {
    switch (selector) {
        case kAudioHardwarePropertyDefaultOutputDevice:
            return setDefaultDevice(take<AudioObjectID>(data));
        case kAudioDevicePropertyVolumeScalar:
            return setSinkVolume(object, take<float>(data));
        case kAudioDevicePropertyMute:
            return setSinkMute(object, take<uint32_t>(data) != 0);
        case kAudioDevicePropertyNominalSampleRate: {
            // A null sink runs at the rate it was made with.
            auto rate = take<double>(data);
            // Nothing is sent to the server; the write only confirms the present rate. For a sink
            // at 48000, a request of 48000.4 succeeds, while 44100 or a value that is not finite
            // is refused.
            std::lock_guard guard(mutex);
            const SinkMirror::Device* device = mirror.device(object);
            if (device == nullptr) return kAudioHardwareBadObjectError;
            return std::isfinite(rate) && std::fabs(rate - device->sink.sampleSpec.rate) < 0.5
                       ? kAudioHardwareNoError
                       : kAudioDeviceUnsupportedFormatError;
        }
        case kShown: {
            auto value = take<CFTypeRef>(data);
            if (!CFIsBoolean(value)) return kAudio_ParamError;
            return setVirtualShown(CFBooleanGetValue(static_cast<CFBooleanRef>(value)));
        }
        case kCustomName: {
            auto value = take<CFTypeRef>(data);
            if (!CFIsString(value)) return kAudio_ParamError;
            return setVirtualName(CFStringGetUTF8(static_cast<CFStringRef>(value)));
        }
        default:
            return kAudioHardwareUnknownPropertyError;
    }
}

// Brings the mirror up to date once the server has taken a write, so that a read right afterwards
// sees the new value without waiting for the server's event. The edit is made on a fresh copy of
// the sink, which keeps other changes that arrived during the write.
OSStatus MirrorState::applyWritten(AudioObjectID device, const std::function<void(SinkState&)>& write) {
    std::vector<PropertyChange> changes;
    {
        std::lock_guard lock(mutex);
        const SinkMirror::Device* target = mirror.device(device);
        if (target == nullptr) return kAudioHardwareNoError;  // gone meanwhile: its removal was told
        SinkState sink = target->sink;
        write(sink);
        changes = mirror.apply(sink);
    }
    // Told after the mutex is released, so that whoever reacts can read properties, which lock it
    // again.
    notify(changes);
    return kAudioHardwareNoError;
}

// Turns a device ID into the sink name the server knows. The virtual device is refused while it is
// hidden, so it cannot be made the default then.
OSStatus MirrorState::defaultSinkName(AudioObjectID device, std::string& outName) const {
    std::lock_guard lock(mutex);
    const SinkMirror::Device* target = mirror.device(device);
    if (target == nullptr) return kAudioHardwareBadObjectError;
    if (mirror.isVirtual(device) && !mirror.virtualShown()) return kAudioHardwareIllegalOperationError;
    outName = target->sink.name;
    return kAudioHardwareNoError;
}

void MirrorState::applyDefault(const std::string& name) {
    std::vector<PropertyChange> changes;
    {
        std::lock_guard lock(mutex);
        changes = mirror.setDefaultSinkName(name);
    }
    notify(changes);
}

// Works on a copy and releases the mutex before writing to the server, because the callbacks that
// process server replies lock it too. The new volume is derived from the present one as well as
// the scalar. The mirror changes only if the write succeeded.
OSStatus MirrorState::setSinkVolume(AudioObjectID device, float scalar) {
    SinkState sink;
    {
        std::lock_guard lock(mutex);
        const SinkMirror::Device* target = mirror.device(device);
        if (target == nullptr) return kAudioHardwareBadObjectError;
        sink = target->sink;
    }
    sink.volume = volumeFromScalar(sink.volume, scalar);
    OSStatus status = writeSinkVolume(sink.index, sink.volume);
    if (status != kAudioHardwareNoError) return status;
    return applyWritten(device, [&](SinkState& written) { written.volume = sink.volume; });
}

OSStatus MirrorState::setSinkMute(AudioObjectID device, bool muted) {
    uint32_t index;
    {
        std::lock_guard lock(mutex);
        const SinkMirror::Device* target = mirror.device(device);
        if (target == nullptr) return kAudioHardwareBadObjectError;
        index = target->sink.index;
    }
    OSStatus status = writeSinkMute(index, muted);
    if (status != kAudioHardwareNoError) return status;
    return applyWritten(device, [&](SinkState& written) { written.muted = muted; });
}

// Changes the visibility in the mirror first, then recreates the sink if its description has to
// differ. Hiding asks for kInactiveDescription and showing for the chosen name; showing without a
// chosen name leaves the description alone.
OSStatus MirrorState::setVirtualShown(bool shown) {
    std::optional<std::string> description;
    std::vector<PropertyChange> changes;
    {
        std::lock_guard lock(mutex);
        const SinkMirror::Device* device = mirror.virtualDevice();
        if (device == nullptr) return kAudioHardwareBadObjectError;
        changes = mirror.setVirtualShown(shown);
        std::optional<std::string> wanted = shown ? customName : std::optional<std::string>(kInactiveDescription);
        // The sink carries the presentable form, so that is what must be compared. With the raw
        // text, a name containing a quote would never match and each call would recreate the sink.
        if (wanted && presentableDescription(*wanted) != device->sink.description) description = *wanted;
    }
    notify(changes);
    return description ? recreateVirtualSink(*description) : kAudioHardwareNoError;
}

// The name is stored in any case, but the sink is recreated only while the device is shown. A name
// given to a hidden device takes effect when setVirtualShown(true) finds it in customName.
OSStatus MirrorState::setVirtualName(const std::string& name) {
    bool rename = false;
    {
        std::lock_guard lock(mutex);
        const SinkMirror::Device* device = mirror.virtualDevice();
        if (device == nullptr) return kAudioHardwareBadObjectError;
        customName = name;
        rename = mirror.virtualShown() && presentableDescription(name) != device->sink.description;
    }
    return rename ? recreateVirtualSink(name) : kAudioHardwareNoError;
}

}  // namespace pulse
