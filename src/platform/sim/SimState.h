#pragma once
// The simulated server's object model, shared by its parts (objects and
// properties, taps and aggregates, IO cycles). Not for use outside src/platform/sim.
//
// Invariant: `State::mutex` guards every field of State and of the objects it
// holds, except what a running IO cycle touches outside the lock: the
// procedure calls gathered in `Io::calls` and the cycle's buffers, which only
// the device's IO thread uses while `Io::inCycle` is true. Nothing calls an
// I/O procedure or a listener with the mutex held; listeners are only handed
// to their queue (async), which never runs them inline.
//
// Devices are never erased: a removed device keeps its record (flag
// `removed`) until the server goes, so that an IO cycle already handed to its
// queue may still look at it, and so that its recording stays readable.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/sim/SimAudioServer.h"

namespace sim::detail {

// An I/O procedure registration; its address is the procedure ID handed out.
struct SimProc final : AudioDeviceIOProcRecord {
    std::atomic<bool> started{false};
};

// What one cycle calls, gathered under the lock so that the calls run without it.
struct ProcCall {
    AudioDeviceIOProc proc;
    void* clientData;
    const SimProc* record;
};

// The way from the clock's context to a device's IO queue. `queue` is set
// while the device may run cycles and cleared (under `mutex`) before the queue
// is released, so that a late clock call never posts to a queue that is gone.
struct Gate {
    std::mutex mutex;
    DispatchQueue* queue = nullptr;
};

// The IO side of a device: schedule, registrations and preallocated buffers.
struct Io {
    std::shared_ptr<DispatchQueue> queue;  // made at the first start: the device's IO thread
    std::shared_ptr<Gate> gate;
    std::vector<std::unique_ptr<SimProc>> procs;
    std::vector<std::unique_ptr<SimProc>> retired;  // destroyed from inside a cycle; freed when it ends
    std::vector<ProcCall> calls;                    // capacity kept at procs.size() or more

    // Cycle k of a run falls at anchorNs + (k - anchorCycle) frames' time; the
    // anchor moves to the next cycle whenever the device's clock changes.
    bool running = false;
    uint64_t generation = 0;  // bumped at every start and stop: stale cycles see it and do nothing
    uint64_t cycle = 0;       // the next cycle of the run
    int64_t anchorNs = 0;
    uint64_t anchorCycle = 0;
    std::optional<dispatch::Clock::Token> pending;
    bool inCycle = false;
    uint32_t missedCycles = 0;  // cycles still to pass without calling the procedures

    std::unique_ptr<AudioBufferListStorage> inputList;   // null when the device has no input
    std::unique_ptr<AudioBufferListStorage> outputList;  // null when it has no output
    std::vector<float> inputData;                        // the input list's samples
    std::vector<float> outputData;                       // one procedure's output, channel after channel
    std::vector<float> mix;                              // the sum over procedures, channel after channel
    std::vector<std::vector<float>> recording;           // per output channel
    std::vector<std::pair<SimAudioServer::AppID, uint64_t>> appFrames;  // aggregate: frames rendered per app
};

enum class Kind { real, virtualDevice, aggregate };

struct Device {
    AudioObjectID id = 0;
    Kind kind = Kind::real;
    std::string uid;
    std::string name;
    double rate = 48000.0;
    double ppm = 0.0;
    uint32_t bufferFrames = 512;
    uint32_t inputSafetyOffset = 0;
    uint32_t outputSafetyOffset = 0;
    uint32_t outputChannels = 0;
    uint32_t inputChannels = 0;
    bool inputInterleaved = false;  // one buffer of all input channels, or one mono buffer each
    AudioObjectID outputStream = 0;
    AudioObjectID inputStream = 0;
    std::vector<std::pair<uint32_t, float>> volumes;  // element, scalar as written
    std::vector<std::pair<uint32_t, bool>> mutes;
    bool acceptsRateChange = true;
    double initialSampleTime = 0.0;  // sample time of cycle 0

    // What a tap on this device delivers.
    uint32_t tapChannels = 0;
    bool tapInterleaved = true;

    // The virtual device.
    bool shown = false;
    std::optional<std::string> customName;

    // Aggregates: built around one tap, on the clock of the tapped device.
    CFDictionary description;
    bool isPrivate = false;
    AudioObjectID tap = 0;  // 0 once the tap is destroyed: the input is silent
    AudioObjectID tappedDevice = 0;

    bool removed = false;
    Io io;

    bool hasOutput() const { return outputChannels > 0; }
    std::string presentedName() const { return customName ? *customName : name; }
};

struct Tap {
    AudioObjectID id = 0;
    CATapDescription description;
    AudioObjectID device = 0;
    std::string uid;
};

struct Listener {
    AudioObjectPropertyAddress address;
    DispatchQueue* queue;
    AudioObjectPropertyListenerBlock block;
};

struct PropertyFault {
    AudioObjectID object;  // kAudioObjectUnknown: every object
    AudioObjectPropertySelector selector;
    PropertyOp op;
    OSStatus status;
    std::optional<uint32_t> element;
};

struct App {
    AudioObjectID device = 0;
    Signal signal;
};

struct State {
    mutable std::mutex mutex;
    std::condition_variable cycleEnded;

    AudioObjectID lastID = kAudioObjectSystemObject;
    std::map<AudioObjectID, std::unique_ptr<Device>> devices;  // removed ones included
    std::map<AudioObjectID, AudioObjectID> streams;            // stream -> its device
    std::map<AudioObjectID, Tap> taps;
    AudioObjectID defaultOutput = kAudioObjectUnknown;

    std::map<AudioObjectID, std::vector<Listener>> listeners;
    std::vector<PropertyFault> propertyFaults;
    struct CallFault {
        OSStatus status;
        AudioObjectID device;  // 0: every device
    };
    std::map<Call, CallFault> callFaults;

    // The status a fault makes `call` on `device` answer, if one applies.
    std::optional<OSStatus> callFault(Call call, AudioObjectID device) const {
        const auto found = callFaults.find(call);
        if (found == callFaults.end()) return std::nullopt;
        if (found->second.device != kAudioObjectUnknown && found->second.device != device) return std::nullopt;
        return found->second.status;
    }
    std::vector<std::string> callLog;

    std::map<SimAudioServer::AppID, App> apps;
    SimAudioServer::AppID lastApp = 0;

    bool shutDown = false;

    // Idle: with `idleAfterNs` set, the I/O pauses once nothing has played
    // into the virtual device since `quietSinceNs` for that long.
    std::optional<int64_t> idleAfterNs;
    int64_t quietSinceNs = 0;
    bool idle(int64_t now) const;

    AudioObjectID newID() { return ++lastID; }

    // A device that has not been removed, or null.
    Device* liveDevice(AudioObjectID id);
    const Device* liveDevice(AudioObjectID id) const;
    const Device* liveDevice(const std::string& uid) const;

    // Hands the change of `address` on `object` to every listener registered for it.
    void notify(AudioObjectID object, const AudioObjectPropertyAddress& address) const;
    // The fault that applies to this operation, if any.
    const PropertyFault* fault(AudioObjectID object, const AudioObjectPropertyAddress& address, PropertyOp op) const;
    // Whether `id` may become the default output: kAudioHardwareBadObjectError
    // when there is no such device, kAudioHardwareIllegalOperationError when it
    // cannot play (no output stream, an aggregate, the hidden virtual device).
    OSStatus defaultCandidate(AudioObjectID id) const;
    // The first real device with an output stream, or 0.
    AudioObjectID firstRealOutput() const;
    // Makes `device` the default output and tells the listeners.
    void setDefault(AudioObjectID device);
    // The default moves off a device that can no longer be it.
    void releaseDefault(const Device& device);
};

// IO cycles (SimIO.cpp). All with the mutex held, through `lock`.
void allocateBuffers(Device& device);
void startRun(State& state, Device& device);
void stopRun(Device& device);
// Lets the cycle in progress on the device end, unless the caller is that cycle.
void waitForCycle(State& state, Device& device, std::unique_lock<std::mutex>& lock);
// The device's clock is about to change: later cycles follow the new clock
// from the next cycle on, with no jump in the cycles already timed.
void reanchor(Device& device);
// Stops the device for good and drops its registrations; returns its queue,
// which the caller releases once the mutex is unlocked.
std::shared_ptr<DispatchQueue> retire(State& state, Device& device, std::unique_lock<std::mutex>& lock);

}  // namespace sim::detail
