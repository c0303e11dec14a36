#pragma once
// The stream through which one started I/O procedure runs.
//
// Capture: a float32 record stream of two interleaved channels on a sink's
// monitor. Each read callback hands what arrived to the procedure in blocks
// of at most kMaxCycleFrames frames, as one interleaved buffer, with the
// sink's volume taken back out (MonitorGain); holes come as silence.
// Playback: a float32 stream to a sink with the sink's own channels. Each
// write callback asks the procedure for what the server wants, in blocks of
// at most kMaxCycleFrames frames, as one non-interleaved buffer per channel,
// and interleaves the result into the stream.
// Both give the procedure a sample time that counts the frames exchanged,
// from 0 at the first open; a reopened stream counts on. A playback stream
// never waits for data, so after a late callback the server asks for the
// frames it played meanwhile too: its count stays the sink's time. A playback
// stream reopened after its sink went and came back counts on from there by
// the time it was away. Its first request after each open is filled with
// silence without calling the procedure: a server may hold a new stream's
// first buffer a long while before it plays it (an idle PulseAudio null sink
// waits out its 2 s block), so the procedure's first call comes once the
// stream is being played.
//
// A corked stream exchanges nothing. A capture's count stands still; a
// playback's counts on when it is uncorked by the time it was corked, as the
// sink's time went on, so the procedure sees I/O that paused and starts
// afresh. The server keeps what a playback stream holds, which plays first
// when it is uncorked. While corked, a playback stream leaves the server's
// requests unanswered (its procedure is not called); uncorking answers them.
// A corked stream keeps the buffer attributes it runs with, though PulseAudio
// then holds its sink at their latency, waking for it, until its idle policy
// suspends the sink (5 s by default): a null sink left at a longer latency
// meanwhile (a larger target asked while corked, or the stream closed) sleeps
// through its whole block when a stream is uncorked or opened on it again,
// and the first sound after the idle would come that much late.
//
// Buffer attributes, with PA_STREAM_ADJUST_LATENCY so that the server sizes
// its own latency to match: a record stream gets fragments of
// captureFragment frames; a playback stream holds playbackTarget frames and is
// asked for playbackRequest at a time. A fragment or a request is the stream's
// cycle: the frames one callback handles, as the server granted them. Smaller
// cycles wake the server and us more often, and leave less room for a late
// wakeup on a loaded machine; the sizes are chosen per server (sizesFor), as
// measured with bench/realserver and the real-server tests with every core
// busy: PulseAudio hands a monitor's audio over steadily enough for a small
// capture fragment with half a cycle of safety offset, but its sink runs dry
// under load (sanitizer builds above all) when a playback holds less than
// 2048 frames; PipeWire's pulse server, which moves streams through its graph
// a quantum at a time, dropped a tone under load with half a cycle and keeps
// the larger fragment with a whole one.
//
// Each stream has a connection of its own to the backend's server, on the
// backend's mainloop, made by open and ended by close. PipeWire's pulse
// server sends a record stream's data only while it has nothing else queued
// for the stream's client: on the backend's connection, beside the playback's
// requests and the server's news, a capture came in spells of bursts up to a
// second late while the requests came on time, and a capture reopened on that
// connection kept the spell. Ending the connection also ends a stream the
// server has not answered for yet.
//
// open and close run with the mainloop lock held; the callbacks run on the
// mainloop thread and allocate nothing. The cycle and safety figures are read
// from any thread.

#include <pulse/stream.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/coreaudio/AudioHardware.h"
#include "platform/pulse/MonitorGain.h"
#include "platform/pulse/SinkMirror.h"

namespace pulse {

class Connection;

class IOStream {
public:
    static constexpr uint32_t kMaxCycleFrames = 1024;

    // The buffer attributes asked for, in frames.
    struct BufferSizes {
        uint32_t captureFragment;
        uint32_t playbackTarget;
        uint32_t playbackRequest;
        bool halfCycleSafety;  // the safety offset is half a cycle, not a whole one
    };
    static constexpr BufferSizes kPulseAudioSizes{512, 2048, 512, true};
    static constexpr BufferSizes kPipeWireSizes{1024, 2048, 512, false};
    // The sizes for the server of that name (as pa_server_info gives it).
    static BufferSizes sizesFor(std::string_view serverName);

    enum class Direction { capture, playback };

    struct Target {
        std::string name;          // the monitor source (capture) or the sink (playback)
        pa_sample_spec sampleSpec;       // rate and channels of the exchange
        pa_channel_map map;
        std::shared_ptr<MonitorLevel> level;  // capture: the sink's attenuation
        BufferSizes sizes;
    };

    IOStream(const Connection& connection, Direction direction, AudioObjectID device, AudioDeviceIOProc proc,
             void* clientData);
    ~IOStream();  // closes; the mainloop lock must be held
    IOStream(const IOStream&) = delete;
    IOStream& operator=(const IOStream&) = delete;

    // Connects a new stream, corked or not; false when libpulse refuses at once.
    bool open(const Target& target, bool corked);
    // Corks or uncorks the stream, if one is open.
    void setCorked(bool corked);
    // Disconnects; no callback runs for this stream afterwards.
    void close();

    bool opening() const;  // asked for, not yet ready (its connection included)
    bool ready() const;
    bool dead() const { return context_ == nullptr || failed_.load(std::memory_order_relaxed); }
    const std::string& targetName() const { return targetName_; }
    Direction direction() const { return direction_; }

    // The frames of one callback, as the server granted them: a fragment of a
    // record stream, a request of a playback stream.
    uint32_t cycleFrames() const { return cycleFrames_.load(std::memory_order_relaxed); }
    // How much later than its time a sample may land: a cycle, or half one.
    uint32_t safetyOffsetFrames() const {
        return halfCycleSafety_.load(std::memory_order_relaxed) ? cycleFrames() / 2 : cycleFrames();
    }

private:
    static void onContextState(pa_context* context, void* self);
    static void onState(pa_stream* stream, void* self);
    static void onRead(pa_stream* stream, size_t bytes, void* self);
    static void onWrite(pa_stream* stream, size_t bytes, void* self);
    static void onLatency(pa_stream* stream, void* self);
    static void onUncorked(pa_stream* stream, int success, void* self);

    // Makes and connects the stream on its own connection, once that is ready.
    bool connectStream();
    void fail();
    void deliver(const void* data, uint32_t frames);
    void render(size_t bytes);
    void play(char* out, uint32_t frames);
    void takeBufferAttributes();
    AudioTimeStamp timeStamp() const;
    void noteEnd();
    void resumeTime();
    void forgetUncorking();

    const Connection& connection_;
    const Direction direction_;
    const AudioObjectID device_;
    const AudioDeviceIOProc proc_;
    void* const clientData_;

    pa_context* context_ = nullptr;  // the stream's own connection: open to close
    pa_stream* stream_ = nullptr;    // made once that connection is ready
    std::atomic<bool> failed_{false};  // set by the stream's thread, read under the owner's lock
    std::string targetName_;
    pa_sample_spec sampleSpec_{};
    pa_channel_map map_{};
    BufferSizes sizes_{};
    uint32_t channels_ = 0;
    uint32_t frameBytes_ = 0;
    std::shared_ptr<MonitorLevel> level_;
    MonitorGain gains_[MonitorLevel::kChannels];
    double sampleTime_ = 0.0;
    uint32_t rate_ = 0;
    bool primed_ = false;  // the stream's first request has been filled
    bool corked_ = false;
    pa_operation* uncorking_ = nullptr;  // a playback's uncork, until the server replies
    // Playback: when the last stream failed or was closed, and its count then.
    std::optional<std::chrono::steady_clock::time_point> endedAt_;
    double endedSampleTime_ = 0.0;

    // Made by open for the largest block: nothing is allocated in a callback.
    std::unique_ptr<AudioBufferListStorage> list_;
    std::vector<float> samples_;

    std::atomic<uint32_t> cycleFrames_{0};
    std::atomic<bool> halfCycleSafety_{false};
};

}  // namespace pulse
