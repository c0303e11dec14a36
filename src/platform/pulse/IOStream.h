#pragma once
// The stream through which one started I/O procedure runs.
//
// Capture: a float32 record stream of two interleaved channels on a sink's
// monitor. Each read callback hands what arrived to the procedure in blocks
// of the stream's cycle (at most kMaxCycleFrames frames), whatever pieces
// the server holds it in, the rest kept for the next callback, each as one
// interleaved buffer, with the sink's volume taken back out (MonitorGain);
// holes come as silence.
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
// its own latency to match: a record stream gets fragments of captureFragment
// frames; a playback stream holds playbackTarget frames (a led one, below,
// ledFill) and is asked for playbackRequest at a time. A fragment or a request
// is the stream's cycle: the frames one callback handles, as the server
// granted them. Smaller cycles wake the server and us more often, and leave
// less room for a late wakeup on a loaded machine; the sizes are chosen per
// server (sizesFor), as measured with bench/realserver and the real-server
// tests with every core busy: PulseAudio hands a monitor's audio over steadily
// enough for a small capture fragment with half a cycle of safety offset, but
// its sink runs dry under load (sanitizer builds above all) when a playback
// holds less than 2048 frames; PipeWire's pulse server, which moves streams
// through its graph a quantum at a time, dropped a tone under load with half a
// cycle and keeps the larger fragment with a whole one.
//
// A playback led by a capture (lead) writes from the capture's read callback,
// right after each block the procedure had from the capture: as many frames as
// the block, in its own rate, so that the procedure reads at the same distance
// behind what was just captured, and a read window tied in one of its calls
// keeps that distance in the next. The server's requests go unanswered while
// it is led; they tell the fill on the server (its target less what is asked
// for), which the sink's wakeups make swing by hundreds of frames. The fill is
// held near ledFill frames on the mean: its error, smoothed (the sinks' clocks
// apart; see IOStream.cpp), trims what is written by at most kLedTrim of each
// write, well inside what drift control trims the varispeed by, so that the
// read window follows the trim and stays tied. A sink that ran dry (its
// capture stalled, or it woke for more than the fill) leaves a hole, which the
// server asks for again and drops once written: the hole is written as silence
// in the sink's time, and the fill made up to its aim at once, from either
// callback, with padding that delays what plays next, so that the read window
// stays where it is and the sink does not run dry at each wakeup after (before
// the procedure's first frames since a (re)start, in the sink's time instead:
// an uncorked stream is asked for its whole target at once, and the window is
// still to be tied). Its first write after each open is ledFill frames of
// silence, as a first request is, and it writes nothing more until the server
// asks for more (an idle sink may hold a new stream's first buffer a long
// while before it plays it), nor after an uncork; led before its capture runs,
// it waits for it. A capture that closes leaves its playback to answer the
// server's requests again; a leading capture and its playback both leave the
// other when either closes.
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
        uint32_t ledFill;      // a led playback's fill; 0: no capture leads one
    };
    static constexpr BufferSizes kPulseAudioSizes{512, 2048, 512, true, 512};
    static constexpr BufferSizes kPipeWireSizes{1024, 2048, 512, false, 0};
    // The largest share of a led write that the fill's trim may take or add.
    static constexpr double kLedTrim = 0.001;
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
    // Opens the stream anew on the same target, as corked as it was.
    bool reopen();
    // A playback that has written since it was opened.
    bool primed() const { return primed_; }
    // Corks or uncorks the stream, if one is open.
    void setCorked(bool corked);
    // Disconnects; no callback runs for this stream afterwards, and it leads
    // and follows no other.
    void close();
    // Capture: makes `output` (an open playback, on the same mainloop) write
    // right after each of the capture's callbacks; nullptr: none.
    void lead(IOStream* output);
    IOStream* follower() const { return follower_; }
    bool led() const { return leader_ != nullptr; }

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
    // Hands the procedure the first `frames` frames of samples_.
    void deliver(uint32_t frames);
    void render(size_t bytes);
    // What a write puts on the server: the procedure's frames; silence in the
    // sink's time (counted, as the sink played it); silence of no time of the
    // procedure's (not counted: what it plays next comes that much later).
    enum class Content { played, silence, padding };
    void write(uint32_t frames, Content content);
    // Led playback, after its capture's callback brought `captured` frames of `rate`.
    void follow(uint32_t captured, uint32_t rate);
    // Led playback: the frames on the server not yet played, as its requests tell.
    double ledFillFrames() const;
    // Led playback: after the sink ran dry, writes the hole it left (dropped
    // by the server, counted as played) and the fill's aim in padding; the fill then.
    double topUp();
    void unpair();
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
    uint32_t staged_ = 0;  // capture: the frames of samples_ not yet handed over
    bool corked_ = false;
    pa_operation* uncorking_ = nullptr;  // a playback's uncork, until the server replies
    // Playback: when the last stream failed or was closed, and its count then.
    std::optional<std::chrono::steady_clock::time_point> endedAt_;
    double endedSampleTime_ = 0.0;

    // The pairing, kept with the stream's owners' locks held: a capture's
    // follower, a playback's leader.
    IOStream* follower_ = nullptr;
    IOStream* leader_ = nullptr;
    // Led playback: the fill's error, smoothed, its trim's integral, and the
    // fraction of a frame owed to the next write.
    double ledError_ = 0.0;
    double ledIntegral_ = 0.0;
    double ledOwed_ = 0.0;
    bool ledPlaying_ = false;  // the server asked for more since the first write or the last uncork
    bool ledPlayed_ = false;   // the procedure's frames were written since the open or the last uncork

    // Made by open for the largest block: nothing is allocated in a callback.
    std::unique_ptr<AudioBufferListStorage> list_;
    std::vector<float> samples_;

    std::atomic<uint32_t> cycleFrames_{0};
    std::atomic<bool> halfCycleSafety_{false};
};

}  // namespace pulse
