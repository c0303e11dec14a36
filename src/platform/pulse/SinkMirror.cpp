/*
 * Turns news of sinks into a table of devices and works out which listeners each piece of news
 * concerns. A sink is matched first by index, then by name to a detached device, and only then
 * gets a new one. Whether a device counts as there is decided by present(), which the name lookup,
 * the list and the default all go through. A hand-over keeps a device present without a sink,
 * holds its notices back, and settles them at the end against a snapshot.
 */
#include "platform/pulse/SinkMirror.h"

#include <algorithm>
#include <cstring>

#include "platform/pulse/VolumeMapping.h"

namespace pulse {

namespace {

constexpr AudioObjectPropertyAddress at(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

bool sameVolume(const pa_cvolume& a, const pa_cvolume& b) {
    // Only the channels in use are compared, as the slots beyond them carry no meaning: for
    // stereo, the first two values.
    return a.channels == b.channels && std::memcmp(a.values, b.values, sizeof(a.values[0]) * a.channels) == 0;
}

}  // namespace

std::vector<PropertyChange> SinkMirror::apply(const SinkState& sink) {
    std::vector<PropertyChange> changes;
    Device* device = const_cast<Device*>(deviceByIndex(sink.index));
    if (device == nullptr) {
        // The index lookup skips detached devices, so a returning sink, which usually has a new
        // index, can only be recognised by its name.
        for (auto& [id, candidate] : devices_) {
            if (candidate.detached && candidate.sink.name == sink.name) {
                device = &candidate;
                break;
            }
        }
    }
    if (device == nullptr) {
        // Each device draws two IDs, its own and its stream's: if nothing else has drawn any, the
        // first sink gets 100 and 101, the next 102 and 103.
        AudioObjectID id = ids_.next();
        Device added;
        added.id = id;
        added.streamID = ids_.next();
        added.sink = sink;
        device = &devices_.emplace(id, std::move(added)).first->second;
        updateLevel(*device);
        // Asked after the insertion, because both calls look the virtual device up in the table.
        if (!isVirtual(id) || virtualShown()) {
            changes.push_back({kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal)});
        }
        // The server may name its default before its sink is known; until now that default read as
        // unknown, so its arrival is a change.
        if (sink.name == defaultSink_) {
            changes.push_back(
                {kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal)});
        }
        return changes;
    }

    const SinkState old = device->sink;
    // Must be read before the flag is cleared below. A device being handed over still counts as
    // present, so its new sink is not told as a return.
    const bool returned = !present(*device);
    device->sink = sink;
    device->detached = false;
    updateLevel(*device);
    AudioObjectID id = device->id;
    if (returned) {
        if (!isVirtual(id) || virtualShown()) {
            changes.push_back({kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal)});
        }
        if (sink.name == defaultSink_) {
            changes.push_back(
                {kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal)});
        }
    }
    if (old.description != sink.description) {
        changes.push_back({id, at(kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal)});
    }
    if (old.sampleSpec.rate != sink.sampleSpec.rate) {
        changes.push_back({id, at(kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal)});
    }
    if (!handingOver(id)) appendControlChanges(id, old, sink, changes);
    return changes;
}

void SinkMirror::appendControlChanges(AudioObjectID id, const SinkState& old, const SinkState& now,
                                      std::vector<PropertyChange>& changes) {
    // A change in the raw channel volumes that leaves the scalar where it was is not told, since
    // listeners would read the same value again.
    if (!sameVolume(old.volume, now.volume) && scalarFromVolume(old.volume) != scalarFromVolume(now.volume)) {
        changes.push_back({id, at(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput)});
    }
    if (old.muted != now.muted) {
        changes.push_back({id, at(kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput)});
    }
}

std::vector<PropertyChange> SinkMirror::remove(uint32_t index, bool awaitReturn) {
    Device* device = const_cast<Device*>(deviceByIndex(index));
    if (device == nullptr) return {};
    // The loss is part of the recreation: the device stays in the table for its next sink, and
    // endHandOver tells whatever is left to tell.
    if (handingOver(device->id)) {
        device->detached = true;
        return {};
    }
    // Both answers are needed from before the removal: afterwards the virtual device is no longer
    // found, and an erased device must not be read.
    bool listed = !isVirtual(device->id) || virtualShown();
    bool wasDefault = device->sink.name == defaultSink_;
    if (awaitReturn) {
        device->detached = true;
    } else {
        devices_.erase(device->id);
    }
    std::vector<PropertyChange> changes;
    if (listed) changes.push_back({kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal)});
    if (wasDefault && deviceByName(defaultSink_) == nullptr) {
        changes.push_back(
            {kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal)});
    }
    return changes;
}

void SinkMirror::forget(AudioObjectID id) {
    if (!disconnected_ && waiting(id)) devices_.erase(id);
}

std::vector<PropertyChange> SinkMirror::disconnect() {
    std::vector<PropertyChange> changes;
    // Both questions come before the loop that detaches the devices; after it the list would be
    // empty and the default unknown, and nothing would be told.
    if (!listedDevices().empty()) {
        changes.push_back({kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal)});
    }
    if (defaultDevice() != kAudioObjectUnknown) {
        changes.push_back(
            {kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal)});
    }
    for (auto& [id, device] : devices_) device.detached = true;
    // Left in place, the hand-over would keep its device present although its sink is gone.
    handOver_.reset();
    defaultSink_.clear();
    virtualShown_.reset();
    disconnected_ = true;
    return changes;
}

bool SinkMirror::waiting(AudioObjectID id) const {
    const Device* found = device(id);
    return found != nullptr && !present(*found);
}

std::vector<PropertyChange> SinkMirror::setDefaultSinkName(const std::string& name) {
    // Devices are compared, not names: going from one name without a sink to another reads as
    // unknown both times and is not told. During a hand-over the name is stored, but the telling
    // waits for endHandOver.
    AudioObjectID before = defaultDevice();
    defaultSink_ = name;
    if (handOver_ || defaultDevice() == before) return {};
    return {{kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal)}};
}

void SinkMirror::beginHandOver(AudioObjectID id) {
    if (const Device* device = this->device(id)) handOver_ = HandOver{id, device->sink, defaultDevice()};
}

std::vector<PropertyChange> SinkMirror::endHandOver() {
    if (!handOver_) return {};
    HandOver ended = *handOver_;
    // Cleared before remove is called below, which would otherwise take the device as still being
    // handed over and keep it.
    handOver_.reset();
    std::vector<PropertyChange> changes;
    Device* device = find(ended.device);
    if (device != nullptr && device->detached) {
        // remove finds its device by index among those not detached, so the flag is lifted for it
        // to find this one under its old index.
        device->detached = false;
        changes = remove(device->sink.index);
    } else if (device != nullptr) {
        // Compared with the snapshot, so a volume that was reset by the recreation and then
        // restored causes no notice.
        appendControlChanges(device->id, ended.before, device->sink, changes);
    }
    // remove may already have told the default; this keeps it from being told twice.
    bool defaultTold = std::any_of(changes.begin(), changes.end(), [](const PropertyChange& change) {
        return change.address.mSelector == kAudioHardwarePropertyDefaultOutputDevice;
    });
    if (!defaultTold && defaultDevice() != ended.defaultBefore) {
        changes.push_back(
            {kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal)});
    }
    return changes;
}

bool SinkMirror::virtualShown() const {
    // A written value outlives the device: a virtual sink that goes and returns stays as shown or
    // hidden as it was set, whatever its description.
    if (virtualShown_) return *virtualShown_;
    const Device* device = virtualDevice();
    return device != nullptr && device->sink.description != kInactiveDescription;
}

std::vector<PropertyChange> SinkMirror::setVirtualShown(bool shown) {
    bool before = virtualShown();
    virtualShown_ = shown;
    if (before == shown || virtualDevice() == nullptr) return {};
    return {{kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal)}};
}

const SinkMirror::Device* SinkMirror::device(AudioObjectID id) const {
    auto it = devices_.find(id);
    return it == devices_.end() ? nullptr : &it->second;
}

SinkMirror::Device* SinkMirror::find(AudioObjectID id) {
    auto it = devices_.find(id);
    return it == devices_.end() ? nullptr : &it->second;
}

const SinkMirror::Device* SinkMirror::deviceByIndex(uint32_t index) const {
    for (const auto& [id, device] : devices_) {
        // A detached device still holds its old sink's index, which a restarted server may give to
        // another sink.
        if (!device.detached && device.sink.index == index) return &device;
    }
    return nullptr;
}

const SinkMirror::Device* SinkMirror::deviceByName(const std::string& name) const {
    const Device* found = nullptr;
    for (const auto& [id, device] : devices_) {
        if (device.sink.name != name || !present(device)) continue;
        // With two live sinks of one name at indexes 3 and 7, the one at 3 is found, whatever
        // order their IDs have.
        if (found == nullptr || device.sink.index < found->sink.index) found = &device;
    }
    return found;
}

bool SinkMirror::isVirtual(AudioObjectID id) const {
    const Device* candidate = virtualDevice();
    return candidate != nullptr && candidate->id == id;
}

std::vector<AudioObjectID> SinkMirror::listedDevices() const {
    std::vector<std::pair<uint32_t, AudioObjectID>> byIndex;
    for (const auto& [id, device] : devices_) {
        if (!present(device) || (isVirtual(id) && !virtualShown())) continue;
        byIndex.emplace_back(device.sink.index, id);
    }
    // The order is the server's, not that of the IDs: device 104 on sink 1 comes before device 100
    // on sink 5.
    std::sort(byIndex.begin(), byIndex.end());
    std::vector<AudioObjectID> ids;
    for (const auto& entry : byIndex) ids.push_back(entry.second);
    return ids;
}

AudioObjectID SinkMirror::defaultDevice() const {
    const Device* device = deviceByName(defaultSink_);
    return device == nullptr ? kAudioObjectUnknown : device->id;
}

// Only the values inside the shared level change, never the level object, so a capture stream
// holding it follows its device across a hand-over. Each channel's figure stands alone, so relaxed
// stores are enough.
void SinkMirror::updateLevel(Device& device) const {
    for (uint32_t c = 0; c < MonitorLevel::kChannels; ++c) {
        device.level->attenuation[c].store(
            monitorAttenuation(device.sink.volume, device.sink.muted, c, MonitorLevel::kChannels),
            std::memory_order_relaxed);
    }
}

}  // namespace pulse
