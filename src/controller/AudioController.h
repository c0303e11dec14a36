#pragma once
// AudioController owns the whole routing: the ring buffer between capture
// and output, the tap capture on the virtual output device, the output engine
// on the real output device, drift control and the statistics timer. Its
// fields are also the state that the capture I/O procedure, the render
// callback, drift control, the statistics line and the control panel share.
//
// Threads: every operation but the audio path's runs on the main thread. A
// field that one context writes while another reads it is a relaxed atomic:
// each is a single value, and nothing orders the fields against each other.
// `ring` is written only before the capture chain exists; the chain's own
// start orders that write before the first cycle that reads it.
//
// One controller per process, held by shared ownership (the timers and the
// delayed capture report hold it weakly). Destruction releases only what the
// controller owns: stop() comes first.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/RingBuffer.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/engine/AVAudioEngine.h"

extern const std::string DRIVER_DEVICE_UID;  // "KWAmpDevice"

class AudioController : public std::enable_shared_from_this<AudioController> {
public:
    AudioController();
    ~AudioController();
    AudioController(const AudioController&) = delete;
    AudioController& operator=(const AudioController&) = delete;

    // Lifecycle (main thread). start() throws an Error.
    void start(AudioObjectID targetDevice);
    void stop();
    void adoptOutput(AudioObjectID device);
    void applyVolume();
    // Puts the peak limiter into the output engine or takes it out; a running
    // engine is rebuilt at once (a failure is logged, as for an adoption).
    void setLimiterEnabled(bool enabled);
    bool isLimiterEnabled() const { return limiterEnabled; }
    bool isRunning() const { return captureRunning.load(std::memory_order_relaxed); }
    // Whether the output engine plays (a failed adoption leaves it stopped).
    bool isOutputRunning() const { return outputEngine->isRunning(); }
    // True for the virtual device under the ID we started with and under
    // whatever ID its UID has now; never for 0.
    bool isVirtualDevice(AudioObjectID device) const;
    // Names the virtual device after `output`, as start does. A server may
    // only do that by making the device anew, which upsets the capture's
    // timeline: an output engine built afterwards starts on the new one.
    void renameDriver(AudioObjectID output);
    // Makes the virtual device the default output again; the write's status.
    OSStatus reclaimDefaultOutput();

    // The audio path.
    void handleCaptureBuffers(const AudioBufferList* input, const AudioTimeStamp* inputTime);
    void computeOffset();
    void resetOffsets();
    void resynchroniseStrayWindow(int64_t readFrom);

    // 1-2: the virtual output device and the real output device.
    std::atomic<AudioObjectID> driverID{0};
    std::atomic<AudioObjectID> outputID{0};

private:
    double driverRate = 48000.0;
    double outputRate = 48000.0;

public:
    std::shared_ptr<RingBuffer> ring;
    AudioObjectID captureTapID = 0;
    std::atomic<AudioObjectID> captureAggID{0};
    std::optional<AudioDeviceIOProcID> captureProcID;
    std::atomic<bool> captureRunning{false};

private:
    std::optional<std::vector<std::vector<float>>> deinterleaveScratch;

public:
    std::atomic<double> captureLastSampleTime{-1.0};
    std::atomic<int64_t> captureFrames{0};
    std::atomic<float> capturePeak{0.0f};
    std::atomic<int64_t> outputPulls{0};
    std::atomic<float> outputPeak{0.0f};
    std::atomic<int64_t> lastReadFrom{0};
    std::atomic<int64_t> lastReadTo{0};
    float boost = 1.0f;

private:
    std::shared_ptr<DispatchSourceTimer> statsTimer;
    const std::shared_ptr<AVAudioEngine> outputEngine;
    const std::shared_ptr<AVAudioPlayerNode> player;
    const std::shared_ptr<AVAudioUnitVarispeed> varispeed;
    const std::shared_ptr<AVAudioMixerNode> gainMixer;
    const std::shared_ptr<AVAudioUnitPeakLimiter> limiter;
    bool limiterEnabled = true;

public:
    std::atomic<double> outputLastSampleTime{-1.0};
    std::atomic<double> safetyOffset{0.0};
    std::atomic<double> sampleOffset{0.0};

private:
    std::atomic<double> integral{0.0};
    std::atomic<double> prevError{0.0};
    float initialRate = 1.0f;
    std::atomic<float> lowestRate{1.0f};
    std::atomic<float> highestRate{1.0f};
    std::shared_ptr<DispatchSourceTimer> pidTimer;
    bool nodesAttached = false;
    const int64_t pidCyclesPerSecond = 10;
    std::vector<double> safetyHistory;
    // The positions the last drift tick measured; the drift timer's alone.
    double lastTickOutputTime = -1.0;
    double lastTickCaptureTime = -1.0;
    // The capture position when the render path found its window wholly
    // past everything captured, or -1.0 while it is not; reset by every
    // offset computation.
    std::atomic<double> overtakenAtCapture{-1.0};

    void startPID();
    void driftTick();
    void startStats();
    void statsTick();
    void startTapCapture();
    void teardownTapCapture();
    void buildOutputEngine();

    friend class AudioControllerTestAccess;  // tests reach the private state
};
