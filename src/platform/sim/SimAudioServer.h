#pragma once
// The simulated audio server: an in-process AudioServer that tests script.
//
// Objects: the system object (1) with 'dOut', 'uidd' and 'dev#'; real devices
// with a UID, a name ('lnam'), output (and optionally input) streams ('stm#'),
// 'nsrt', 'saft', 'fsiz', 'sfmt', and 'volm' / 'mute' on element 0 or on
// channels 1 to 31; the virtual output device "KWAmpDevice" (addVirtualDevice)
// with 'shwn' and 'kwan'; process taps ('tfmt', 'tuid') and aggregate devices
// ('sfmt' and 'slay' in the input scope). Every successful write, and every
// change a scripting call makes, notifies the listeners of that address on
// their queues (a write of the value already held too). The virtual device
// starts hidden: 'uidd' finds it, but it is not in 'dev#' and cannot be the
// default output until 'shwn' is set; hiding it moves the default away.
// Adding it notifies the listeners of 'dev#' all the same.
//
// Clocks: each device runs at its nominal rate times (1 + ppm / 1e6) of the
// platform clock (Dispatch.h). While an I/O procedure is started on a device,
// the device's own IO thread calls it once per cycle of `bufferFrames` frames,
// with sample times that advance by those frames. Aggregate devices run on the
// clock of the device their tap taps. On the manual clock a whole simulated
// minute takes a few hundred milliseconds and nothing sleeps.
//
// Sound: applications play signals into a device (the virtual device, in
// practice); an aggregate device whose tap taps that device delivers what
// they play as its input. Real devices record what their I/O procedures give
// them (the sum over procedures), per channel.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreaudio/AudioServer.h"

namespace sim {

struct DeviceSpec {
    std::string uid;
    std::string name;
    double nominalRate = 48000.0;
    double ppm = 0.0;                 // clock error of the device
    uint32_t bufferFrames = 512;      // 'fsiz' in both scopes; frames per IO cycle
    uint32_t inputSafetyOffset = 0;   // 'saft' input scope
    uint32_t outputSafetyOffset = 32; // 'saft' output scope
    uint32_t outputChannels = 2;      // 0: no output stream (an input-only device)
    uint32_t inputChannels = 0;       // >0: the device has an input stream too
    std::vector<uint32_t> volumeElements{0};  // elements carrying 'volm' (0, or channels 1..31)
    std::vector<uint32_t> muteElements{0};    // elements carrying 'mute'
    float volume = 1.0f;              // initial scalar of every volume element
    bool muted = false;
    bool acceptsRateChange = true;    // a refused 'nsrt' write answers an error and keeps the rate
};

// What the virtual device's tap delivers to its aggregate's I/O procedure.
struct VirtualDeviceSpec {
    DeviceSpec device{.uid = "KWAmpDevice", .name = "kwAmp"};
    uint32_t tapChannels = 2;
    bool tapInterleaved = true;       // one buffer of tapChannels channels, or one mono buffer per channel
    double initialSampleTime = 0.0;   // sample time of the aggregate's first cycle
};

// A signal an application plays, sample n at the device rate. It is called
// on a device's IO thread with the server's lock held: it must not call the
// server.
struct Signal {
    static Signal tone(double frequency, float amplitude);
    // One sample of `amplitude` every `period` samples (period 0: only the first).
    static Signal impulses(uint64_t period, float amplitude);
    static Signal samples(std::vector<float> mono, bool loop);    // the same on every channel
    std::function<float(uint64_t n, uint32_t channel, double rate)> sample;
};

namespace detail {
struct State;
}

enum class PropertyOp { read, write, size, has };
enum class Call { createTap, createAggregate, createIOProc, start };

class SimAudioServer : public AudioServer {
public:
    // Makes a server and installs it as the backend in force; the previous
    // simulated server's devices stop first.
    static std::shared_ptr<SimAudioServer> install();
    ~SimAudioServer() override;

    // Devices. The first real device added becomes the default output.
    // The scripting calls throw std::invalid_argument on misuse (an unknown
    // device or element, impossible device values, a second virtual device).
    AudioObjectID addDevice(const DeviceSpec& deviceSpec);
    AudioObjectID addVirtualDevice(const VirtualDeviceSpec& deviceSpec = {});
    void removeDevice(AudioObjectID device);  // its procedures stop; later calls on it fail
    std::optional<AudioObjectID> device(const std::string& uid) const;
    void setDefaultOutput(AudioObjectID device);       // as the user would; notifies
    void setVolume(AudioObjectID device, uint32_t element, float scalar);  // notifies
    void setMuted(AudioObjectID device, uint32_t element, bool muted);     // notifies
    void setClockPPM(AudioObjectID device, double ppm);
    // The device's next `cycles` cycles pass without calling its procedures,
    // as in an overload: it plays silence, and the next call's time stamps
    // jump by the time missed.
    void missCycles(AudioObjectID device, uint32_t cycles);

    // The virtual device's custom state.
    bool driverShown() const;
    std::string driverCustomName() const;

    // Applications. An aggregate device hands each app's sample n to its
    // procedures, n counting the frames of that app it has delivered so far.
    using AppID = uint32_t;
    AppID play(AudioObjectID device, Signal signal);
    void stopPlaying(AppID app);

    // Recordings of a real device: every frame its procedures produced, per
    // channel, since the first cycle (or the last clearRecording).
    std::vector<float> recording(AudioObjectID device, uint32_t channel) const;
    void clearRecording(AudioObjectID device);
    // The sample time of the device's next cycle: one past the last frame
    // delivered in the current (or last) run.
    double sampleTime(AudioObjectID device) const;

    // Failure injection. A property fault applies to one object (every object
    // when it is kAudioObjectUnknown) and selector, any scope and element (or
    // only `element` when given); the latest fault given wins. `status` 0
    // makes the operation succeed with a 0 or empty result: an ID of 0, no
    // string, a size of 0, a write that is lost; a `has` fault hides the
    // property whatever the status. A call fault makes every later such call
    // fail with `status`, or, with status 0, succeed without an object (for
    // `start`: without the device running). `onDevice` limits the I/O
    // procedure and start faults to one device.
    void failProperty(AudioObjectID object, AudioObjectPropertySelector selector, PropertyOp op,
                      OSStatus status, std::optional<uint32_t> element = std::nullopt);
    void failCall(Call call, OSStatus status, AudioObjectID onDevice = kAudioObjectUnknown);
    void clearFailures();

    // Inspection.
    size_t listenerCount(AudioObjectID object, const AudioObjectPropertyAddress& address) const;
    size_t listenerCount() const;                      // every listener on every object
    std::vector<AudioObjectID> taps() const;           // live process taps
    std::vector<AudioObjectID> aggregates() const;     // live aggregate devices
    size_t ioProcCount() const;                        // live I/O procedure registrations
    size_t ioProcCount(AudioObjectID device) const;    // those on one device
    // Every tap, aggregate, procedure, start and stop call that reached the
    // server, failed ones too: "createTap 17" (the ID made, 0 when none),
    // "destroyAggregate 18", "createIOProc 18", "start 18" (the device).
    std::vector<std::string> callLog() const;
    CFDictionary aggregateDescription(AudioObjectID aggregate) const;
    std::optional<CATapDescription> tapDescription(AudioObjectID tap) const;

    // AudioServer
    bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override;
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 uint32_t qualifierSize, const void* qualifier, uint32_t& outSize) override;
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             uint32_t qualifierSize, const void* qualifier, uint32_t& ioSize,
                             void* outData) override;
    OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             uint32_t qualifierSize, const void* qualifier, uint32_t size,
                             const void* data) override;
    OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 DispatchQueue* queue, AudioObjectPropertyListenerBlock listener) override;
    OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    DispatchQueue* queue, const AudioObjectPropertyListenerBlock& listener) override;
    OSStatus createProcessTap(const CATapDescription& description, AudioObjectID& outTapID) override;
    OSStatus destroyProcessTap(AudioObjectID tapID) override;
    OSStatus createAggregateDevice(const CFDictionary& description, AudioObjectID& outDeviceID) override;
    OSStatus destroyAggregateDevice(AudioObjectID deviceID) override;
    OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                            AudioDeviceIOProcID& outProcID) override;
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) override;

private:
    SimAudioServer();
    // Stops every device, lets the cycles in progress end and releases the IO
    // threads; later starts fail with kAudioHardwareNotRunningError.
    void shutdown();
    std::shared_ptr<detail::State> state_;
};

}  // namespace sim
