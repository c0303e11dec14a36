#pragma once
// What every real server's backend keeps and answers alike: the mirror of
// its sinks, the taps and aggregates made on them, the virtual device's name,
// and the listeners; and the property requests and tap and aggregate
// creations answered from them. A backend derives from it and supplies what
// depends on its server: the streams' cycles, the loop lock, and the writes.
//
// Locks, always taken in this order: the backend's loop lock, then `mutex`,
// then `listenersMutex`. `mutex` guards the mirror, the taps, the aggregates
// and the name; it is held only for short reads and updates, never while
// waiting on the server or on a real-time thread (whose first cycle reads the
// mirror) and never while a listener or an I/O procedure runs. Listeners are
// handed to their queues, never called inline.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/coreaudio/AudioServer.h"
#include "platform/pulse/SinkMirror.h"

namespace pulse {

struct Tap {
    AudioObjectID id = kAudioObjectUnknown;
    std::string uid;
    std::string deviceUID;  // the sink it taps, by name
};

struct Aggregate {
    AudioObjectID id = kAudioObjectUnknown;
    AudioObjectID streamID = kAudioObjectUnknown;
    std::string uid;
    std::string name;
    bool isPrivate = false;
    AudioObjectID tap = kAudioObjectUnknown;  // 0 once the tap is destroyed: nothing is captured
};

struct Listener {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    DispatchQueue* queue;
    AudioObjectPropertyListenerBlock block;
};

// A mutex that tells whether the calling thread holds it, for a wait that
// must not hold it: only the holder ever finds its own ID in `owner_`.
class MirrorMutex {
public:
    void lock() {
        mutex_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }
    void unlock() {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
    }
    bool heldHere() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};

struct MirrorState {
    mutable MirrorMutex mutex;
    ObjectIDs ids;
    SinkMirror mirror{ids};
    std::map<AudioObjectID, Tap> taps;
    std::map<AudioObjectID, Aggregate> aggregates;
    std::optional<std::string> customName;  // 'kwan' as written

    std::mutex listenersMutex;
    std::vector<Listener> listeners;

    virtual ~MirrorState() = default;

    // The AudioServer's requests, as the backends answer them.
    bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address);
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t& outSize);
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t qualifierSize,
                             const void* qualifier, uint32_t& ioSize, void* outData);
    OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t size,
                             const void* data);
    OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address, DispatchQueue* queue,
                                 AudioObjectPropertyListenerBlock listener);
    OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    DispatchQueue* queue, const AudioObjectPropertyListenerBlock& listener);
    OSStatus createProcessTap(const CATapDescription& description, AudioObjectID& outTapID);
    OSStatus createAggregateDevice(const CFDictionary& description, AudioObjectID& outDeviceID);

    // Hands each change to the listeners registered for it; `mutex` is not held.
    void notify(const std::vector<PropertyChange>& changes);
    // The status of a property request before its value is looked at; `mutex` is held.
    OSStatus checkAddress(AudioObjectID object, const AudioObjectPropertyAddress& address) const;
    // The mirror takes a value the server accepted, before the server's own news of it.
    OSStatus applyWritten(AudioObjectID device, const std::function<void(SinkState&)>& write);

    // The writes of a sink's volume and mute, and of the virtual device's
    // 'shwn' and 'kwan' (a description the sink lacks is given to it by
    // recreateVirtualSink), with the loop lock held.
    OSStatus setSinkVolume(AudioObjectID device, float scalar);
    OSStatus setSinkMute(AudioObjectID device, bool muted);
    OSStatus setVirtualShown(bool shown);
    OSStatus setVirtualName(const std::string& name);
    // A write of the default output: the name of the device's sink, to give
    // the server (the hidden virtual device cannot be the default), and the
    // mirror's taking of the name once the server has it.
    OSStatus defaultSinkName(AudioObjectID device, std::string& outName) const;
    void applyDefault(const std::string& name);

    // The backend's part. The buffer, in frames, of the stream running on a
    // device in that direction (a sink's capture is of its monitor, through
    // any aggregate), if one runs: its cycle, unless the backend knows the
    // stream's cycles to overlap another's; `mutex` is held.
    virtual std::optional<uint32_t> cycleFrames(AudioObjectID device, bool capture) const = 0;
    // How much later than its time a sample may land there, beyond the cycle
    // itself: one whole cycle (a stream's buffer on the server can run a whole
    // one behind its callbacks) unless the backend knows its server or its
    // streams to be steadier; 0 where none runs; `mutex` is held.
    virtual uint32_t safetyOffsetFrames(AudioObjectID device, bool capture) const {
        return cycleFrames(device, capture).value_or(0);
    }
    // The cycle a playback stream asks for, while none runs.
    virtual uint32_t requestedPlaybackCycleFrames() const = 0;
    virtual bool serverReady() const = 0;
    // Runs a write with the loop lock held (and `mutex` not).
    virtual OSStatus withLoopLock(const std::function<OSStatus()>& write) = 0;
    // The writes, with the loop lock held (and `mutex` not): the server's
    // status; the sink is given by its server index.
    virtual OSStatus setDefaultDevice(AudioObjectID device) = 0;
    virtual OSStatus writeSinkVolume(uint32_t index, const pa_cvolume& volume) = 0;
    virtual OSStatus writeSinkMute(uint32_t index, bool muted) = 0;
    // Gives the virtual device's sink that description, keeping its ID,
    // volume, mute and default role.
    virtual OSStatus recreateVirtualSink(const std::string& description) = 0;
    // The requests on the I/O procedures and on the taps and aggregates they
    // run through (IOProcedures answers them); no lock is held.
    virtual OSStatus destroyProcessTap(AudioObjectID tapID) = 0;
    virtual OSStatus destroyAggregateDevice(AudioObjectID deviceID) = 0;
    virtual OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                    AudioDeviceIOProcID& outProcID) = 0;
    virtual OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    virtual OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    virtual OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) = 0;

private:
    // A checked write of a settable property, with the loop lock held.
    OSStatus writeValue(AudioObjectID object, AudioObjectPropertySelector selector, const void* data);
};

}  // namespace pulse
