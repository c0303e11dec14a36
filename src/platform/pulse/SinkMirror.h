#pragma once
// The server's sinks as devices: what the last events said of each sink and
// which sink is the default, with the object IDs they go by.
//
// Invariants: a device's ID is given once, from 100 up, and never reused
// while the process runs; a sink keeps its device for as long as its index
// lives, and the sink that a device is being recreated as takes that device
// over (hand-over), so the virtual device keeps its ID across a reload. A
// sink that goes while something plays on it leaves its device waiting for
// its return: unlisted, not found by name, and taken over by the next sink of
// that name, as in a hand-over, but told as a removal and a return. Every
// operation that changes what a property reads returns the addresses whose
// listeners are to be told; during a hand-over the device's volume and mute
// and the default device are told once, at its end, and only if they differ
// from before it. A lost connection looks like every sink going at once:
// every device waits, whatever plays on it, until the server's sinks are
// known again, so that sinks of the same names come back under the same IDs.
// Not thread-safe: the owner guards it with one mutex.

#include <pulse/channelmap.h>
#include <pulse/def.h>
#include <pulse/sample.h>
#include <pulse/volume.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreaudio/CoreAudioTypes.h"

namespace pulse {

inline constexpr const char* kVirtualDeviceName = "KWAmpDevice";
// The virtual device's description while hidden, and while shown before it was given a name.
inline constexpr const char* kInactiveDescription = "kwAmp (inactive)";

// What the server says of one sink.
struct SinkState {
    uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    std::string monitorSource;
    uint32_t ownerModule = PA_INVALID_INDEX;
    pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_channel_map channelMap{};
    pa_cvolume volume{};
    bool muted = false;
};

// The attenuation of a sink's monitor, per recorded channel, for the capture
// streams that read it on the mainloop thread.
struct MonitorLevel {
    static constexpr uint32_t kChannels = 2;
    std::atomic<float> attenuation[kChannels] = {1.0f, 1.0f};
};

struct PropertyChange {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
};

// The one source of object IDs of a connection: devices, streams, taps and aggregates.
class ObjectIDs {
public:
    static constexpr AudioObjectID kFirst = 100;
    AudioObjectID next() { return next_.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<AudioObjectID> next_{kFirst};
};

class SinkMirror {
public:
    struct Device {
        AudioObjectID id = kAudioObjectUnknown;
        AudioObjectID streamID = kAudioObjectUnknown;  // its one output stream
        SinkState sink;
        std::shared_ptr<MonitorLevel> level = std::make_shared<MonitorLevel>();
        bool detached = false;  // handed over or waiting, with no sink at the moment
    };

    explicit SinkMirror(ObjectIDs& ids) : ids_(ids) {}

    // A sink appeared or changed.
    std::vector<PropertyChange> apply(const SinkState& sink);
    // The sink of that index is gone; with `awaitReturn` its device waits for
    // the next sink of its name.
    std::vector<PropertyChange> remove(uint32_t index, bool awaitReturn = false);
    // A waiting device is given up: nothing plays on it any more. While the
    // connection is lost every device is kept.
    void forget(AudioObjectID device);
    // The connection is lost: every device waits, there is no default, and
    // the virtual device's shown state is the server's again once it is back.
    std::vector<PropertyChange> disconnect();
    // The server's sinks are all known again after a connection: a device
    // whose sink did not come back is gone, unless `keep` holds for it (something
    // plays on it, and it waits on). Its removal was told at the disconnection.
    template <class Keep>
    void reconnected(Keep keep) {
        if (!disconnected_) return;
        disconnected_ = false;
        std::erase_if(devices_, [&](const auto& entry) { return !present(entry.second) && !keep(entry.first); });
    }
    std::vector<PropertyChange> setDefaultSinkName(const std::string& name);

    // The device is about to be recreated: the next sink of its name takes its
    // place. One hand-over at a time.
    void beginHandOver(AudioObjectID device);
    // The recreation is over; a device still without a sink is gone.
    std::vector<PropertyChange> endHandOver();
    bool handingOver(AudioObjectID device) const { return handOver_ && handOver_->device == device; }

    // Shown or hidden, as 'shwn' sets it; before any write, hidden exactly when
    // the description is the inactive one.
    bool virtualShown() const;
    std::vector<PropertyChange> setVirtualShown(bool shown);

    // Any device, a waiting one included.
    const Device* device(AudioObjectID id) const;
    bool waiting(AudioObjectID id) const;
    const Device* deviceByIndex(uint32_t index) const;
    // The live device of that sink name with the lowest index (a handed-over one included, a waiting one not).
    const Device* deviceByName(const std::string& name) const;
    const Device* virtualDevice() const { return deviceByName(kVirtualDeviceName); }
    bool isVirtual(AudioObjectID id) const;

    // The devices in 'dev#': every sink, the virtual device only while shown.
    std::vector<AudioObjectID> listedDevices() const;
    const std::string& defaultSinkName() const { return defaultSink_; }
    AudioObjectID defaultDevice() const;

private:
    Device* find(AudioObjectID id);
    bool present(const Device& device) const { return !device.detached || handingOver(device.id); }
    void updateLevel(Device& device) const;
    static void appendControlChanges(AudioObjectID id, const SinkState& old, const SinkState& now,
                                     std::vector<PropertyChange>& changes);

    struct HandOver {
        AudioObjectID device;
        SinkState before;
        AudioObjectID defaultBefore;
    };

    ObjectIDs& ids_;
    std::map<AudioObjectID, Device> devices_;
    std::string defaultSink_;
    std::optional<bool> virtualShown_;
    std::optional<HandOver> handOver_;
    bool disconnected_ = false;
};

}  // namespace pulse
