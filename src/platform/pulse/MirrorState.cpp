// The listeners, and the taps and aggregate devices, as every mirroring backend keeps them.

#include "platform/pulse/MirrorState.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "platform/dispatch/Dispatch.h"

namespace pulse {

namespace {

// A UID in the usual 8-4-4-4-12 form, random so that taps of other runs never collide.
std::string makeTapUID() {
    // The generator is shared by the whole process, and drawing from it changes its state. A
    // caller's own `mutex` covers one MirrorState only, so the generator needs a lock of its own.
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}()};
    uint64_t high, low;
    {
        std::lock_guard lock(mutex);
        high = generator();
        low = generator();
    }
    // The form takes 36 characters and a NUL, so 40 are enough. The third group carries a fixed 4,
    // and the fourth keeps 14 random bits under a fixed top 10: 0xFFFF is masked to 0x3FFF and
    // becomes BFFF, so that group runs from 8000 to BFFF.
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-4%03X-%04X-%012llX", static_cast<unsigned>(high >> 32),
                  static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0x0FFF),
                  static_cast<unsigned>(0x8000 | ((low >> 48) & 0x3FFF)),
                  static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
    return text;
}

// Null stands both for a key that is absent and for a value of another type. The pointer reaches
// into the description and is good only while that lives unchanged.
template <class T>
const T* entry(const CFDictionary& description, const std::string& key) {
    auto found = description.find(key);
    return found == description.end() ? nullptr : std::get_if<T>(&found->second);
}

}  // namespace

void MirrorState::notify(const std::vector<PropertyChange>& changes) {
    if (changes.empty()) return;
    // Handed on under the lock, so that a listener removed (and its queue
    // released) after removePropertyListener returns is never handed work.
    std::lock_guard lock(listenersMutex);
    for (const PropertyChange& change : changes) {
        for (const Listener& listener : listeners) {
            if (listener.object != change.object || !(listener.address == change.address)) continue;
            // The work holds its own copies of the block and the address, because the entry in
            // `listeners` may be erased before the queue runs it. Each call reports a single
            // address.
            listener.queue->async([block = listener.block, address = change.address] { (*block)(1, &address); });
        }
    }
}

OSStatus MirrorState::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                               DispatchQueue* queue, AudioObjectPropertyListenerBlock listener) {
    // notify uses the queue and the block without looking at them again, so an empty one must be
    // turned away here.
    if (queue == nullptr || !listener || !*listener) return kAudio_ParamError;
    {
        // `mutex` is let go before `listenersMutex` is taken; the two are never held together
        // here.
        std::lock_guard lock(mutex);
        if (OSStatus status = checkAddress(object, address)) return status;
    }
    std::lock_guard lock(listenersMutex);
    // Duplicates are kept: the same registration made twice is called twice for each change and
    // takes two removals.
    listeners.push_back({object, address, queue, std::move(listener)});
    return kAudioHardwareNoError;
}

// The object is not looked up in the mirror, so a listener can still be removed after its device
// has gone. All four parts must match those given at registration, the block included, and one
// entry at most is erased.
OSStatus MirrorState::removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                  DispatchQueue* queue,
                                                  const AudioObjectPropertyListenerBlock& listener) {
    std::lock_guard lock(listenersMutex);
        auto found = std::find_if(listeners.begin(), listeners.end(), [&](const Listener& entry) {
        return entry.object == object && entry.address == address && entry.queue == queue && entry.block == listener;
    });
    if (found == listeners.end()) return kAudio_ParamError;
    listeners.erase(found);
    return kAudioHardwareNoError;
}

// The tap remembers its sink by name, not by object ID. An ID is drawn only after the checks pass,
// and `outTapID` is left untouched on failure.
OSStatus MirrorState::createProcessTap(const CATapDescription& description, AudioObjectID& outTapID) {
    std::lock_guard lock(mutex);
    const SinkMirror::Device* sink = mirror.deviceByName(description.deviceUID());
    if (sink == nullptr) return kAudioHardwareBadDeviceError;
    if (description.stream() != 0) return kAudioHardwareBadStreamError;  // a sink has one stream
    AudioObjectID id = ids.next();
    taps.emplace(id, Tap{id, makeTapUID(), description.deviceUID()});
    outTapID = id;
    return kAudioHardwareNoError;
}

// Every key of the description has its own type; "uid" and exactly one tap are required.
OSStatus MirrorState::createAggregateDevice(const CFDictionary& description, AudioObjectID& outDeviceID) {
    // Types are checked before anything is read, so that a null from entry() below can only mean
    // an absent key: a "name" holding a bool is refused here instead of passing for a nameless
    // device. Keys not listed are let through.
    for (const auto& [key, value] : description) {
        bool text = std::holds_alternative<std::string>(value);
        bool list = std::holds_alternative<std::vector<CFSubDictionary>>(value);
        if ((key == "uid" || key == "name" || key == "master") && !text) return kAudio_ParamError;
        if (key == "private" && !std::holds_alternative<bool>(value)) return kAudio_ParamError;
        if ((key == "subdevices" || key == "taps") && !list) return kAudio_ParamError;
    }
    const auto* uid = entry<std::string>(description, "uid");
    const auto* tapList = entry<std::vector<CFSubDictionary>>(description, "taps");
    if (uid == nullptr || uid->empty() || tapList == nullptr || tapList->size() != 1 ||
        tapList->front().count("uid") == 0) {
        return kAudio_ParamError;
    }
    const std::string& tapUID = tapList->front().at("uid");

    std::lock_guard lock(mutex);
    // The map is keyed by object ID while the description names the tap by UID, hence the search
    // through the values.
    auto tap = std::find_if(taps.begin(), taps.end(),
                            [&](const auto& entry) { return entry.second.uid == tapUID; });
    if (tap == taps.end()) return kAudioHardwareBadObjectError;
    // Sinks and aggregates share one space of UIDs, so the new one must differ from every sink's
    // name as well as from the other aggregates' UIDs. The check and the insertion happen under
    // one hold of `mutex`, so two equal requests cannot both succeed.
    bool taken = mirror.deviceByName(*uid) != nullptr ||
                 std::any_of(aggregates.begin(), aggregates.end(),
                             [&](const auto& entry) { return entry.second.uid == *uid; });
    if (taken) return kAudioHardwareIllegalOperationError;

    Aggregate aggregate;
    // The device and its stream are separate objects and take an ID each.
    aggregate.id = ids.next();
    aggregate.streamID = ids.next();
    aggregate.uid = *uid;
    // Name and privacy are optional: without them the device has an empty name and is not private.
    const auto* name = entry<std::string>(description, "name");
    aggregate.name = name != nullptr ? *name : std::string();
    const auto* isPrivate = entry<bool>(description, "private");
    aggregate.isPrivate = isPrivate != nullptr && *isPrivate;
    aggregate.tap = tap->first;
    aggregates.emplace(aggregate.id, aggregate);
    outDeviceID = aggregate.id;
    return kAudioHardwareNoError;
}

}  // namespace pulse
