// Object properties and their listeners. Each request is checked in one
// order: the object (kAudioHardwareBadObjectError), the address
// (kAudioHardwareUnknownPropertyError), an injected fault, the data size
// (kAudioHardwareBadPropertySizeError) and the value; a request that fails
// any check changes nothing and notifies no one.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/coreaudio/PropertyShape.h"
#include "platform/sim/SimState.h"

namespace sim {

using detail::Device;
using detail::Kind;
using detail::State;

namespace {

using Shape = PropertyShape;
using Property = PropertyKind;

constexpr AudioObjectPropertySelector kShown = fourCharCode("shwn");
constexpr AudioObjectPropertySelector kCustomName = fourCharCode("kwan");
constexpr AudioObjectPropertyScope kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr AudioObjectPropertyScope kInput = kAudioObjectPropertyScopeInput;
constexpr AudioObjectPropertyScope kOutput = kAudioObjectPropertyScopeOutput;

enum class ObjectKind { none, system, device, tap, stream };

// Sorts an ID into the kind that decides which properties it can have. A removed device, and a
// stream whose owning device was removed, both come out as `none`, which the request methods
// answer with kAudioHardwareBadObjectError before they look at the address.
ObjectKind kindOf(const State& s, AudioObjectID object) {
    if (object == kAudioObjectSystemObject) return ObjectKind::system;
    if (s.liveDevice(object)) return ObjectKind::device;
    if (s.taps.count(object)) return ObjectKind::tap;
    auto stream = s.streams.find(object);
    if (stream != s.streams.end() && s.liveDevice(stream->second)) return ObjectKind::stream;
    return ObjectKind::none;
}

template <class Control>
bool hasElement(const std::vector<std::pair<uint32_t, Control>>& controls, uint32_t element) {
    return std::any_of(controls.begin(), controls.end(), [&](const auto& c) { return c.first == element; });
}

bool inOrOut(AudioObjectPropertyScope scope) { return scope == kInput || scope == kOutput; }

// The property at `address`, ignoring injected faults.
std::optional<Property> describe(const State& s, AudioObjectID object, const AudioObjectPropertyAddress& a) {
    // The result combines the property's data shape with whether it can be written, and
    // readValue() and writeValue() rely on it: they look up devices and controls without testing
    // for null or missing entries, so an address accepted here must be one they can serve.
    const ObjectKind kind = kindOf(s, object);
    if (kind == ObjectKind::device) {
        const Device& d = *s.liveDevice(object);
        if (a.mSelector == kAudioDevicePropertyVolumeScalar) {
            // The element must carry a control on this device. With volume on channels 1 and 2
            // only, element 0 has no 'volm' and the request fails as an unknown property.
            if (a.mScope == kOutput && hasElement(d.volumes, a.mElement)) return Property{Shape::f32, true};
            return std::nullopt;
        }
        if (a.mSelector == kAudioDevicePropertyMute) {
            if (a.mScope == kOutput && hasElement(d.mutes, a.mElement)) return Property{Shape::u32, true};
            return std::nullopt;
        }
    }
    // Volume and mute were settled above because they may sit on any channel. Everything else
    // exists on the main element only.
    if (a.mElement != kAudioObjectPropertyElementMain) return std::nullopt;
    const AudioObjectPropertySelector sel = a.mSelector;
    switch (kind) {
        case ObjectKind::system:
            if (a.mScope != kGlobal) return std::nullopt;
            if (sel == kAudioHardwarePropertyDefaultOutputDevice) return Property{Shape::u32, true};
            // The answer has the 32-bit shape because it is an object ID. The UID to look up
            // arrives as the qualifier, not as data.
            if (sel == kAudioHardwarePropertyTranslateUIDToDevice) return Property{Shape::u32, false};
            if (sel == kAudioHardwarePropertyDevices) return Property{Shape::idList, false};
            return std::nullopt;
        case ObjectKind::tap:
            if (a.mScope != kGlobal) return std::nullopt;
            if (sel == kAudioTapPropertyFormat) return Property{Shape::format, false};
            if (sel == kAudioTapPropertyUID) return Property{Shape::reference, false};
            return std::nullopt;
        case ObjectKind::device: {
            const Device& d = *s.liveDevice(object);
            const bool global = a.mScope == kGlobal;
            // Format and stream configuration describe a stream, so they exist only in a scope
            // that has one. 'stm#' is looser: in a scope without streams it exists and reads as an
            // empty list.
            const bool scopeHasStream =
                (a.mScope == kInput && d.inputChannels > 0) || (a.mScope == kOutput && d.hasOutput());
            if ((sel == kAudioDevicePropertyDeviceUID || sel == kAudioObjectPropertyName) && global) {
                return Property{Shape::reference, false};
            }
            if (sel == kAudioDevicePropertyNominalSampleRate && global) {
                // An aggregate's rate is read-only because it follows the device its tap taps;
                // setRate() carries the change over.
                return Property{Shape::f64, d.kind != Kind::aggregate};
            }
            if (sel == kAudioDevicePropertySafetyOffset && inOrOut(a.mScope)) return Property{Shape::u32, false};
            if (sel == kAudioDevicePropertyBufferFrameSize && (global || inOrOut(a.mScope))) {
                return Property{Shape::u32, false};
            }
            if (sel == kAudioDevicePropertyStreams && (global || inOrOut(a.mScope))) {
                return Property{Shape::idList, false};
            }
            if (sel == kAudioDevicePropertyStreamFormat && scopeHasStream) return Property{Shape::format, false};
            if (sel == kAudioDevicePropertyStreamConfiguration && scopeHasStream) {
                return Property{Shape::bufferList, false};
            }
            if ((sel == kShown || sel == kCustomName) && global && d.kind == Kind::virtualDevice) {
                return Property{Shape::reference, true};
            }
            return std::nullopt;
        }
        // A stream is a known object without properties here, so a request on it fails with
        // kAudioHardwareUnknownPropertyError, while an unknown ID fails with
        // kAudioHardwareBadObjectError.
        case ObjectKind::stream:
        case ObjectKind::none:
            return std::nullopt;
    }
    return std::nullopt;
}

// The devices 'dev#' lists: real ones, the virtual one while shown, public aggregates.
std::vector<AudioObjectID> listedDevices(const State& s) {
    // Both the size and the data of 'dev#' come from this list, so the two agree as long as no
    // device is added, removed, shown or hidden between the two calls.
    std::vector<AudioObjectID> ids;
    for (const auto& [id, d] : s.devices) {
        if (d->removed) continue;
        if (d->kind == Kind::virtualDevice && !d->shown) continue;
        if (d->kind == Kind::aggregate && d->isPrivate) continue;
        ids.push_back(id);
    }
    return ids;
}

// The global scope passes both tests and gives the streams of both directions. A stream ID of 0
// means the device has no stream that way.
std::vector<AudioObjectID> streamsOf(const Device& d, AudioObjectPropertyScope scope) {
    std::vector<AudioObjectID> ids;
    if (d.outputStream && scope != kInput) ids.push_back(d.outputStream);
    if (d.inputStream && scope != kOutput) ids.push_back(d.inputStream);
    // The output stream is pushed first whatever its ID, so the list is sorted to come out in ID
    // order: output 9 and input 8 give 8, 9.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Channels and layout of one scope's stream: each buffer mono, or one buffer of all channels.
struct Layout {
    uint32_t channels;
    bool interleaved;
    uint32_t buffers() const { return interleaved ? 1 : channels; }
    uint32_t channelsPerBuffer() const { return interleaved ? channels : 1; }
};

// Output is one mono buffer per channel, the same layout allocateBuffers() in SimIO.cpp builds for
// the I/O procedures; only input can be interleaved. The two must stay in step, or the reported
// format would not match the buffers delivered.
Layout layoutOf(const Device& d, AudioObjectPropertyScope scope) {
    if (scope == kInput) return {d.inputChannels, d.inputInterleaved};
    return {d.outputChannels, false};
}

// Describes 32-bit float PCM. The byte counts are per buffer while mChannelsPerFrame counts the
// whole stream: two interleaved channels give 8 bytes per frame, two separate ones give 4 bytes
// per frame and the non-interleaved flag, and both say 2 channels.
AudioStreamBasicDescription formatOf(double rate, Layout layout) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    // The test is on channels per buffer, so a single channel is flagged non-interleaved even when
    // its layout says interleaved.
    if (layout.channelsPerBuffer() == 1) f.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
    f.mBytesPerFrame = 4 * layout.channelsPerBuffer();
    f.mBytesPerPacket = f.mBytesPerFrame;
    f.mFramesPerPacket = 1;
    f.mChannelsPerFrame = layout.channels;
    f.mBitsPerChannel = 32;
    return f;
}

// The size of a property's current value.
uint32_t sizeOf(const State& s, AudioObjectID object, const AudioObjectPropertyAddress& a, Shape shape) {
    // Lists are measured afresh from the current state at 4 bytes per ID, so three listed devices
    // give 12. The device lookups are not checked for null: describe() must have accepted this
    // address first, under the same lock.
    if (shape == Shape::idList) {
        if (object == kAudioObjectSystemObject) return static_cast<uint32_t>(4 * listedDevices(s).size());
        return static_cast<uint32_t>(4 * streamsOf(*s.liveDevice(object), a.mScope).size());
    }
    if (shape == Shape::bufferList) {
        return static_cast<uint32_t>(AudioBufferList::byteSize(layoutOf(*s.liveDevice(object), a.mScope).buffers()));
    }
    return fixedSize(shape);
}

// Copies the value out and sets ioSize to the bytes written, which may be fewer than the caller
// offered. The caller must have checked the room. Copying bytes means `out` needs no particular
// alignment.
template <class T>
void put(void* out, uint32_t& ioSize, const T& value) {
    std::memcpy(out, &value, sizeof value);
    ioSize = sizeof value;
}

// The counterpart of put(): reads a T from caller memory of any alignment. The caller must have
// checked that at least sizeof(T) bytes are there.
template <class T>
T take(const void* data) {
    T value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

// Writes the pointer itself, not what it points to, so ioSize becomes the size of a pointer
// whatever the length of the string.
void putReference(void* out, uint32_t& ioSize, const void* reference) { put(out, ioSize, reference); }

// The control of `element`; the caller has checked that the device has it.
template <class Controls>
auto& controlAt(Controls& controls, uint32_t element) {
    // The constness of `controls` carries through to the result: readValue() gets a read-only
    // control, while writeValue() can assign through it. The iterator is dereferenced without an
    // end test, which holds only because describe() found the element with hasElement().
    return std::find_if(controls.begin(), controls.end(), [&](const auto& c) { return c.first == element; })->second;
}

// Reads a value whose property exists and whose room was checked.
OSStatus readValue(const State& s, AudioObjectID object, const AudioObjectPropertyAddress& a, uint32_t qualifierSize,
                   const void* qualifier, uint32_t& ioSize, void* out) {
    const AudioObjectPropertySelector sel = a.mSelector;
    // describe() lets three selectors through for the system object, so the last branch can only
    // be 'dev#'.
    if (object == kAudioObjectSystemObject) {
        if (sel == kAudioHardwarePropertyDefaultOutputDevice) {
            put(out, ioSize, s.defaultOutput);
        } else if (sel == kAudioHardwarePropertyTranslateUIDToDevice) {
            if (qualifierSize < sizeof(CFStringRef) || qualifier == nullptr) return kAudio_ParamError;
            const auto uid = take<CFStringRef>(qualifier);
            if (!CFIsString(uid)) return kAudio_ParamError;
            const std::string text = CFStringGetUTF8(uid);
            // The search covers every live device, including a hidden virtual one and private
            // aggregates that 'dev#' leaves out. A UID that matches nothing is no error: the call
            // succeeds with kAudioObjectUnknown.
            const Device* found = s.liveDevice(text);
            put(out, ioSize, found ? found->id : kAudioObjectUnknown);
        } else {
            const std::vector<AudioObjectID> ids = listedDevices(s);
            // A short buffer gets as many whole IDs as fit and ioSize says how many bytes were
            // filled: with three devices and room for 10 bytes, two IDs are written and ioSize
            // becomes 8.
            const size_t fit = std::min<size_t>(ids.size(), ioSize / 4);
            std::memcpy(out, ids.data(), 4 * fit);
            ioSize = static_cast<uint32_t>(4 * fit);
        }
        return kAudioHardwareNoError;
    }
    if (auto tap = s.taps.find(object); tap != s.taps.end()) {
        // This lookup skips the removed test of liveDevice(), so a tap can still answer from a
        // device entry that is marked removed.
        const Device& tapped = *s.devices.at(tap->second.device);
        if (sel == kAudioTapPropertyFormat) {
            // The rate is the tapped device's own, but channels and interleaving come from its tap
            // settings and may differ from its output stream.
            put(out, ioSize, formatOf(tapped.rate, {tapped.tapChannels, tapped.tapInterleaved}));
        } else {
            putReference(out, ioSize, CFStringCreateWithUTF8(tap->second.uid));
        }
        return kAudioHardwareNoError;
    }
    // Not null: system object and taps have returned above, and describe() finds no properties on
    // streams.
    const Device& d = *s.liveDevice(object);
    switch (sel) {
        case kAudioDevicePropertyDeviceUID:
            putReference(out, ioSize, CFStringCreateWithUTF8(d.uid));
            break;
        case kAudioObjectPropertyName:
            putReference(out, ioSize, CFStringCreateWithUTF8(d.presentedName()));
            break;
        case kAudioDevicePropertyNominalSampleRate:
            put(out, ioSize, d.rate);
            break;
        case kAudioDevicePropertySafetyOffset:
            // describe() admits only the input and output scopes for this selector, so anything
            // but input is output.
            put(out, ioSize, a.mScope == kInput ? d.inputSafetyOffset : d.outputSafetyOffset);
            break;
        case kAudioDevicePropertyBufferFrameSize:
            put(out, ioSize, d.bufferFrames);
            break;
        case kAudioDevicePropertyStreams: {
            const std::vector<AudioObjectID> ids = streamsOf(d, a.mScope);
            const size_t fit = std::min<size_t>(ids.size(), ioSize / 4);
            std::memcpy(out, ids.data(), 4 * fit);
            ioSize = static_cast<uint32_t>(4 * fit);
            break;
        }
        case kAudioDevicePropertyStreamFormat:
            put(out, ioSize, formatOf(d.rate, layoutOf(d, a.mScope)));
            break;
        case kAudioDevicePropertyStreamConfiguration: {
            const Layout layout = layoutOf(d, a.mScope);
            auto* list = static_cast<AudioBufferList*>(out);
            // Only the shape is reported: each buffer has its channel count, zero bytes and no
            // data pointer. The room was checked against the same buffers() count, so the loop
            // stays inside the caller's memory.
            list->mNumberBuffers = layout.buffers();
            for (uint32_t i = 0; i < layout.buffers(); ++i) {
                list->buffer(i) = AudioBuffer{layout.channelsPerBuffer(), 0, nullptr};
            }
            ioSize = static_cast<uint32_t>(AudioBufferList::byteSize(layout.buffers()));
            break;
        }
        case kAudioDevicePropertyVolumeScalar:
            put(out, ioSize, controlAt(d.volumes, a.mElement));
            break;
        case kAudioDevicePropertyMute:
            // The control is a bool but the property is a 32-bit number. A write takes any nonzero
            // value as muted, so writing 7 reads back as 1.
            put(out, ioSize, static_cast<uint32_t>(controlAt(d.mutes, a.mElement) ? 1 : 0));
            break;
        case kShown:
            putReference(out, ioSize, d.shown ? kCFBooleanTrue : kCFBooleanFalse);
            break;
        case kCustomName:
            // Reads through presentedName(), as 'lnam' does, so the two properties give the same
            // text.
            putReference(out, ioSize, CFStringCreateWithUTF8(d.presentedName()));
            break;
        // Not reached while this switch covers every device selector describe() accepts. A
        // selector added there needs a case here too.
        default:
            return kAudioHardwareUnknownPropertyError;
    }
    return kAudioHardwareNoError;
}

OSStatus setRate(State& s, Device& d, double rate) {
    // Zero, negative and non-finite rates are refused before anything changes; cycleDeadline() in
    // SimIO.cpp divides by the rate.
    if (!d.acceptsRateChange || !std::isfinite(rate) || rate <= 0.0) return kAudioDeviceUnsupportedFormatError;
    // Must come before the new rate is stored, because the anchor is computed with the old one.
    // With 480-frame cycles at 48000 Hz, cycle 100 falls 1 s into the run and becomes the new
    // anchor; at 96000 Hz cycle 101 then falls 5 ms later. Without this step it would be computed
    // as 0.505 s into the run, already past.
    detail::reanchor(d);
    d.rate = rate;
    s.notify(d.id, {kAudioDevicePropertyNominalSampleRate, kGlobal, 0});
    // Aggregates run on the clock of the device they tap.
    for (auto& [id, aggregate] : s.devices) {
        if (aggregate->removed || aggregate->kind != Kind::aggregate || aggregate->tappedDevice != d.id) continue;
        // The aggregate counts its own cycles, so it needs its own anchor, again taken at the old
        // rate.
        detail::reanchor(*aggregate);
        aggregate->rate = rate;
        s.notify(id, {kAudioDevicePropertyNominalSampleRate, kGlobal, 0});
        // The sample rate is a field of the stream format, so the aggregate's format has changed
        // as well.
        s.notify(id, {kAudioDevicePropertyStreamFormat, kInput, 0});
    }
    return kAudioHardwareNoError;
}

// Writes a value whose property exists, is settable and whose size was checked.
OSStatus writeValue(State& s, AudioObjectID object, const AudioObjectPropertyAddress& a, const void* data) {
    if (object == kAudioObjectSystemObject) {
        // The default output is the only settable property of the system object, so no selector
        // test is needed.
        const auto id = take<AudioObjectID>(data);
        const OSStatus status = s.defaultCandidate(id);
        if (status == kAudioHardwareNoError) s.setDefault(id);
        return status;
    }
    Device& d = *s.liveDevice(object);
    switch (a.mSelector) {
        case kAudioDevicePropertyNominalSampleRate:
            return setRate(s, d, take<double>(data));
        case kAudioDevicePropertyVolumeScalar:
            controlAt(d.volumes, a.mElement) = take<float>(data);
            // The address passed on is the one written, so listeners learn which element changed.
            s.notify(object, a);
            break;
        case kAudioDevicePropertyMute:
            controlAt(d.mutes, a.mElement) = take<uint32_t>(data) != 0;
            s.notify(object, a);
            break;
        case kShown: {
            const auto value = take<CFBooleanRef>(data);
            // The type is tested before anything is stored, so a value of another type leaves the
            // device as it was and notifies no one.
            if (!CFIsBoolean(value)) return kAudio_ParamError;
            d.shown = CFBooleanGetValue(value);
            s.notify(object, a);
            // Whether the device is shown decides if listedDevices() includes it, so the system
            // object's device list is announced too.
            s.notify(kAudioObjectSystemObject, {kAudioHardwarePropertyDevices, kGlobal, 0});
            // A hidden device cannot stay the default output.
            if (!d.shown) s.releaseDefault(d);
            break;
        }
        case kCustomName: {
            const auto value = take<CFStringRef>(data);
            if (!CFIsString(value)) return kAudio_ParamError;
            d.customName = CFStringGetUTF8(value);
            s.notify(object, a);
            // The device's name is read through presentedName() just like 'kwan', so listeners of
            // either address are told.
            s.notify(object, {kAudioObjectPropertyName, kGlobal, 0});
            break;
        }
        default:
            return kAudioHardwareUnknownPropertyError;
    }
    return kAudioHardwareNoError;
}

}  // namespace

namespace detail {

// Null covers both an ID that was never given out and an entry still in the map but marked
// removed, so callers need only one test.
Device* State::liveDevice(AudioObjectID id) {
    auto found = devices.find(id);
    return found != devices.end() && !found->second->removed ? found->second.get() : nullptr;
}

// Casting const away is sound here: the other overload only searches the map, and the result is
// const again.
const Device* State::liveDevice(AudioObjectID id) const { return const_cast<State*>(this)->liveDevice(id); }

// Entries marked removed are passed over, so a removed device does not shadow a live one with the
// same UID. Whether the device is shown plays no part.
const Device* State::liveDevice(const std::string& uid) const {
    for (const auto& [id, d] : devices) {
        if (!d->removed && d->uid == uid) return d.get();
    }
    return nullptr;
}

// Call with the server's mutex held. Listeners are queued rather than called, since the mutex is
// not recursive and a listener that called the server from here would deadlock.
void State::notify(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
    auto registered = listeners.find(object);
    if (registered == listeners.end()) return;
    for (const Listener& l : registered->second) {
        if (l.address != address) continue;
        // The block handle and the address are copied into the queued call, so both outlive this
        // function and the registration. A notification queued before its listener is removed is
        // therefore still delivered afterwards.
        l.queue->async([block = l.block, address] { (*block)(1, &address); });
    }
}

// Null means no fault, which differs from a fault whose status is 0, so callers test the pointer
// before the status. The scope is not compared. The search runs from newest to oldest: a fault for
// every object given after one for device 3 also wins on device 3.
const PropertyFault* State::fault(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  PropertyOp op) const {
    // The latest fault given wins.
    for (auto it = propertyFaults.rbegin(); it != propertyFaults.rend(); ++it) {
        const PropertyFault& f = *it;
        if ((f.object == object || f.object == kAudioObjectUnknown) && f.selector == address.mSelector && f.op == op &&
            (!f.element || *f.element == address.mElement)) {
            return &f;
        }
    }
    return nullptr;
}

// Tells whether a device may become the default output: an unknown or removed ID is a bad object,
// while a live device that has no output, is an aggregate or is a hidden virtual device is an
// illegal operation.
OSStatus State::defaultCandidate(AudioObjectID id) const {
    const Device* d = liveDevice(id);
    if (!d) return kAudioHardwareBadObjectError;
    if (!d->hasOutput() || d->kind == Kind::aggregate || (d->kind == Kind::virtualDevice && !d->shown)) {
        return kAudioHardwareIllegalOperationError;
    }
    return kAudioHardwareNoError;
}

// Only real devices qualify, so the virtual device is not picked as a fallback even while shown.
// Without any real output the result is kAudioObjectUnknown.
AudioObjectID State::firstRealOutput() const {
    for (const auto& [id, d] : devices) {
        if (!d->removed && d->kind == Kind::real && d->hasOutput()) return id;
    }
    return kAudioObjectUnknown;
}

// Does no checking of its own: writeValue() asks defaultCandidate() first, and releaseDefault()
// may pass kAudioObjectUnknown when no real output is left.
void State::setDefault(AudioObjectID device) {
    defaultOutput = device;
    notify(kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultOutputDevice, kGlobal, 0});
}

// Does nothing unless the device is the current default. A real device that is going away must be
// marked removed before this call, or firstRealOutput() could choose it again.
void State::releaseDefault(const Device& device) {
    if (defaultOutput == device.id) setDefault(firstRealOutput());
}

}  // namespace detail

bool SimAudioServer::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    std::lock_guard lock(state_->mutex);
    // An unknown object needs no test of its own, as describe() finds nothing on it. The fault's
    // mere presence hides the property, and its status is not read.
    return describe(*state_, object, address) && !state_->fault(object, address, PropertyOp::has);
}

OSStatus SimAudioServer::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t,
                                             const void*, uint32_t& outSize) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    // describe() gives the same empty answer for a bad object and a missing property, so the
    // object is tested first to keep the two errors apart.
    if (kindOf(s, object) == ObjectKind::none) return kAudioHardwareBadObjectError;
    const std::optional<Property> property = describe(s, object, address);
    if (!property) return kAudioHardwareUnknownPropertyError;
    if (const auto* f = s.fault(object, address, PropertyOp::size)) {
        // With an error status outSize keeps whatever the caller had in it.
        if (f->status == kAudioHardwareNoError) outSize = 0;
        return f->status;
    }
    outSize = sizeOf(s, object, address, property->shape);
    return kAudioHardwareNoError;
}

OSStatus SimAudioServer::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         uint32_t qualifierSize, const void* qualifier, uint32_t& ioSize,
                                         void* outData) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (kindOf(s, object) == ObjectKind::none) return kAudioHardwareBadObjectError;
    const std::optional<Property> property = describe(s, object, address);
    if (!property) return kAudioHardwareUnknownPropertyError;
    // An error fault returns at once, but one with status 0 waits until the room and the pointer
    // have been checked, because it still writes zeros to outData.
    const auto* f = s.fault(object, address, PropertyOp::read);
    if (f && f->status != kAudioHardwareNoError) return f->status;
    // ID lists have no minimum, since readValue() shortens them to the room given. Any other value
    // must fit whole.
    const uint32_t needed = property->shape == Shape::idList ? 0 : sizeOf(s, object, address, property->shape);
    if (ioSize < needed) return kAudioHardwareBadPropertySizeError;
    if (ioSize > 0 && outData == nullptr) return kAudio_ParamError;
    if (f) {
        // Success with nothing in it: zeros of a fixed size, or an empty list.
        const uint32_t zeros = fixedSize(property->shape);
        if (zeros > 0) std::memset(outData, 0, zeros);
        ioSize = zeros;
        return kAudioHardwareNoError;
    }
    return readValue(s, object, address, qualifierSize, qualifier, ioSize, outData);
}

OSStatus SimAudioServer::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t,
                                         const void*, uint32_t size, const void* data) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (kindOf(s, object) == ObjectKind::none) return kAudioHardwareBadObjectError;
    const std::optional<Property> property = describe(s, object, address);
    if (!property) return kAudioHardwareUnknownPropertyError;
    // Comes before the fault lookup, so a write fault on a read-only property has no effect: the
    // write is refused as illegal either way.
    if (!property->settable) return kAudioHardwareIllegalOperationError;
    // A fault with status 0 is a write that reports success and is lost.
    if (const auto* f = s.fault(object, address, PropertyOp::write)) return f->status;
    // A larger size is accepted and the extra bytes are ignored. Every settable property is a
    // number or a reference, so the fixed size is the whole requirement.
    if (size < fixedSize(property->shape)) return kAudioHardwareBadPropertySizeError;
    if (data == nullptr) return kAudio_ParamError;
    return writeValue(s, object, address, data);
}

OSStatus SimAudioServer::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             DispatchQueue* queue, AudioObjectPropertyListenerBlock listener) {
    // The listener is a handle to a function, and both an empty handle and an empty function are
    // refused, since notify() calls through the two without testing them.
    if (queue == nullptr || !listener || !*listener) return kAudio_ParamError;
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (kindOf(s, object) == ObjectKind::none) return kAudioHardwareBadObjectError;
    // Injected faults are not consulted, so a property hidden by a `has` fault can still be
    // listened to.
    if (!describe(s, object, address)) return kAudioHardwareUnknownPropertyError;
    // Duplicates are kept: the same listener added twice is called twice per change and takes two
    // removals. The queue is held as a plain pointer, so it must outlive the registration.
    s.listeners[object].push_back({address, queue, std::move(listener)});
    return kAudioHardwareNoError;
}

OSStatus SimAudioServer::removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                DispatchQueue* queue,
                                                const AudioObjectPropertyListenerBlock& listener) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    // Once the object is gone this answers before the list is searched, so its listeners can no
    // longer be removed through this call.
    if (kindOf(s, object) == ObjectKind::none) return kAudioHardwareBadObjectError;
    auto registered = s.listeners.find(object);
    if (registered == s.listeners.end()) return kAudio_ParamError;
    auto& list = registered->second;
    // Only the very handle that was added removes it: an equal function is another listener.
    auto found = std::find_if(list.begin(), list.end(), [&](const detail::Listener& l) {
        return l.address == address && l.queue == queue && l.block.get() == listener.get();
    });
    if (found == list.end()) return kAudio_ParamError;
    // Removes one registration only. The list may be left empty in the map, where notify() simply
    // finds nothing to call.
    list.erase(found);
    return kAudioHardwareNoError;
}

}  // namespace sim
