#pragma once
// The stream through which one started I/O procedure runs: a node of the
// server's graph, woken by the graph's driver once a quantum.
//
// Capture: a float32 stream of two interleaved channels from a sink's
// monitor (stream.capture.sink, targeting the sink). Each process callback
// hands what arrived to the procedure in blocks of at most kMaxCycleFrames
// frames, as one interleaved buffer, with the sink's volume taken back out
// when the monitor carries it (MonitorGain).
// Playback: a float32 stream to a sink with the sink's own channels. Each
// process callback asks the procedure for what the graph wants, in blocks of
// at most kMaxCycleFrames frames, as one non-interleaved buffer per channel,
// and interleaves the result into the stream's buffer.
// A playback led by a capture (lead) is opened triggered: the graph does not
// schedule it, the capture's process callback triggers it right after its
// own, within the same cycle. With both streams of one node group, and so on
// one driver, the procedure then reads at the same distance behind what was
// just captured, and the output's sink waits for it. A capture that closes
// for good hands its playback back to the graph (reopened untriggered). One
// that closes only to come back right after (its sink made anew) parks it
// instead: the playback keeps its triggered stream but is made inactive,
// whatever it was asked to be, so that the graph does not wait for it and
// its sink plays on; the capture that leads it next unparks it, and it is
// active again as it was asked to be (idle). A parked playback that no
// capture came back for is handed back to the graph by its owner.
// The hand-over is safe by one rule: the data thread triggers only the
// output in `armed_`, which holds an output only while the loop thread has
// seen it STREAMING and active; it is set and cleared on the data loop itself
// by a blocking invoke, so once a clear returns no callback touches that
// output. It is cleared before any change the output makes of its own
// (setActive(false), parking, close, reopen, destroy), at the first news of
// a change the server made, and set again only at its next STREAMING or when
// it is made active again while it still streams.
// Both give the procedure a sample time that counts the frames exchanged,
// from 0 at the first open; a reopened stream counts on. A playback stream's
// count stays the sink's time: a cycle it missed (the process was late) is
// counted as if played, and a stream reopened after its sink went and came
// back counts on by the time it was away. A led playback's sink runs on its
// capture's driver, so it counts the cycles its capture counted: one the
// capture ran without triggering it, or while it stood parked, the sink
// played without it; one the graph ran neither in (regrouping) counts
// nothing; what it ran ahead of its capture (when the quantum grew) it sits
// out in silence. Idle, when the capture stands too, the clock counts its
// stand.
// A stream stays on its target: one whose target goes ends instead of moving.
// Each stream has a connection of its own, ended with it: the server keeps
// per connection what it shares for the client's nodes (their peers'
// activation records, found again by descriptor) and does not always give
// back what it shared for a node ended while linked. Kept past that peer's
// end, such an entry is found again for a new buffer that got the peer's old
// descriptor, and the client maps the buffer as the old record (a bus error
// on the data thread). Ending the connection with its stream ends all it kept.
//
// An inactive stream (idle, pulse/Idle.h, or parked) is paused in the graph
// and exchanges nothing: a capture's count stands still, a playback's counts
// on when it is active again by the time it stood, as the sink's time went
// on; one closed while it stood counts from when it stood. A cycle the server
// still runs before it pauses the stream counts as played, and the stand
// from that cycle's end.
//
// open, close and lead run with the loop lock held; the process callbacks
// run on the data thread and allocate nothing, take no lock and make no
// system call of ours (pw_stream_trigger_process runs the output's node in
// place and signals its peers, as the graph's own scheduling does).
// The cycle figure is read from any thread.

#include <pipewire/pipewire.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreaudio/AudioHardware.h"
#include "platform/pulse/MonitorGain.h"
#include "platform/pipewire/Loop.h"
#include "platform/pulse/SinkMirror.h"

namespace pipewire {

class NodeStream {
public:
    // The largest quantum PipeWire runs at by default (clock.max-quantum).
    static constexpr uint32_t kMaxCycleFrames = 8192;
    // The quantum of a graph left at its defaults (clock.quantum).
    static constexpr uint32_t kDefaultCycleFrames = 1024;
    static constexpr uint32_t kCaptureChannels = pulse::MonitorLevel::kChannels;

    enum class Direction { capture, playback };
    // What a closing capture does with the playback it leads.
    enum class Follower { handBack, park };

    struct Target {
        std::string node;  // the sink's node name
        uint32_t rate = 48000;
        uint32_t channels = 2;  // playback; a capture takes kCaptureChannels
        // Capture: the monitor's attenuation by the sink's volume, or none
        // when the monitor carries what was played as it was played.
        std::shared_ptr<pulse::MonitorLevel> level;
    };

    NodeStream(Loop& loop, Direction direction, AudioObjectID device, AudioDeviceIOProc proc, void* clientData);
    ~NodeStream();  // closes; the loop lock must be held
    NodeStream(const NodeStream&) = delete;
    NodeStream& operator=(const NodeStream&) = delete;

    // Connects a new stream, active or not; false when the server refuses at
    // once. A triggered playback runs only when a capture leading it triggers it.
    bool open(const Target& target, bool active = true, bool triggered = false);
    // The same target, (un)triggered; true when it already was so. False,
    // and closed, when the connection is down.
    bool reopen(bool triggered);
    // Capture: triggers `output` (a triggered playback) right after each of
    // its own cycles while `output` streams; nullptr: none. On return no
    // callback touches an output it led before.
    void lead(NodeStream* output);
    NodeStream* follower() const { return follower_; }
    bool led() const { return leader_ != nullptr; }
    // Makes the stream active or inactive, if one is open; a parked one
    // stays inactive until it is unparked, and is then as last asked.
    void setActive(bool active);
    // A playback parked, led by none since.
    bool parked() const { return parked_; }
    // The stream's node in the graph, SPA_ID_INVALID before the server made it.
    uint32_t nodeID() const;
    // Disconnects; no callback runs for this stream afterwards, and it leads
    // and follows no other. A capture's follower is reopened untriggered, or
    // parked.
    void close(Follower follower = Follower::handBack);

    bool opening() const;  // asked for, not yet streaming or paused
    bool ready() const;
    bool dead() const;
    const std::string& targetNode() const { return targetNode_; }
    Direction direction() const { return direction_; }
    // The frames of the last process callback (the quantum), or the default quantum before the first.
    uint32_t cycleFrames() const { return cycleFrames_.load(std::memory_order_relaxed); }
    // Loop thread, once every check of the owner's stall watch: whether the
    // stream, meant to run (open, active, connected) at each of the last
    // kStallChecks checks, ran no cycle since the first of them.
    bool stalledSinceChecks();
    static constexpr int kStallChecks = 4;

private:
    static void onStateChanged(void* self, pw_stream_state old, pw_stream_state state, const char* error);
    static void onProcess(void* self);

    void capture(const spa_buffer& buffer);
    void playback(pw_buffer& buffer);
    void deliver(const float* data, uint32_t frames);
    void play(float* out, uint32_t frames);
    AudioTimeStamp timeStamp() const;
    // Before a playback cycle of `frames`: counts the cycles missed since
    // the last; returns how many of this cycle's first frames the procedure
    // sits out (silence, not counted).
    uint32_t catchUpWithTheGraph(uint32_t frames);
    uint32_t catchUpWithTheCapture(uint32_t frames);
    // Led playback, in its cycle: the frames (of its rate) its capture
    // counted since the output's last cycle; none when it was led by none
    // then, or by another capture now.
    std::optional<double> capturedSinceLastCycle() const;
    // Led playback, at its first cycle after a stand of `away`: whether its capture ran on through it.
    bool captureCountedStand(std::chrono::steady_clock::duration away) const;
    // The next cycle is counted from its own start: no cycle before it was missed.
    void forgetLastCycle();
    pw_properties* nodeProperties() const;
    // Capture, loop thread: arms the follower when it streams, disarms it otherwise.
    void updateTrigger();
    // Capture, loop thread: what the data thread triggers from its next cycle on.
    void publishTrigger(NodeStream* output);
    static int onTriggerPublished(spa_loop* loop, bool async, uint32_t seq, const void* data, size_t size, void* self);
    bool streaming() const;
    // The stream's flags for starting active or not; sets what the callbacks read of it.
    pw_stream_flags startInactive(bool active);
    // Makes the stream as active as it was asked to be and its parking allows.
    void applyActivity();
    // A triggered playback whose capture closes with Follower::park:
    // inactive from now on, whatever it is asked, until a capture leads it again.
    void park();
    // On the data thread, before a cycle of `frames`: a playback made active
    // again counts the time it stood.
    void resumeAfterInactivity(uint32_t frames);

    Loop& loop_;
    const Direction direction_;
    const AudioObjectID device_;
    const AudioDeviceIOProc proc_;
    void* const clientData_;

    pw_core* core_ = nullptr;  // the stream's own connection
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    std::atomic<pw_stream_state> state_{PW_STREAM_STATE_UNCONNECTED};
    std::atomic<bool> active_{true};
    // Playback: when it was made inactive (steady-clock nanoseconds), 0 when it was not.
    std::atomic<int64_t> inactiveSince_{0};
    std::string targetNode_;
    uint32_t channels_ = 0;
    uint32_t rate_ = 0;
    std::shared_ptr<pulse::MonitorLevel> level_;
    pulse::MonitorGain gains_[kCaptureChannels];
    double sampleTime_ = 0.0;
    // Playback: the graph's position at the last cycle (its ticks, in frames of the stream's rate).
    std::optional<double> lastTicks_;
    // Led playback: the capture that last triggered it and how far, in
    // frames of the output's rate, that capture had counted then (written by
    // the capture on the data thread, right before the trigger); the capture
    // and its count at the output's last cycle, and the frames
    // the capture counted that the output has not yet counted as played or
    // missed (below 0: what the output ran ahead).
    std::atomic<const NodeStream*> ledBy_{nullptr};
    std::atomic<double> ledAt_{0.0};
    const NodeStream* lastLeader_ = nullptr;
    double lastCaptured_ = 0.0;
    double shortfall_ = 0.0;
    // Playback: when the last stream ended, and its count then.
    std::optional<std::chrono::steady_clock::time_point> endedAt_;

    // Made by open for the largest block: nothing is allocated in a callback.
    std::unique_ptr<AudioBufferListStorage> list_;
    std::vector<float> samples_;

    std::atomic<uint32_t> cycleFrames_{kDefaultCycleFrames};
    // Process callbacks run, counted by the data thread; the stall watch's
    // figures at its last check, on the loop thread.
    std::atomic<uint64_t> cycles_{0};
    uint64_t checkedCycles_ = 0;
    int quietChecks_ = 0;

    Target target_;
    bool triggered_ = false;  // opened with PW_STREAM_FLAG_TRIGGER
    // Loop thread: what setActive (or open) last asked for, and whether its capture parked it.
    bool wantsActive_ = true;
    bool parked_ = false;
    // The pairing, kept on the loop thread: a capture's follower, a playback's leader.
    NodeStream* follower_ = nullptr;
    NodeStream* leader_ = nullptr;
    NodeStream* published_ = nullptr;  // the loop thread's copy of `armed_`
    // Capture: the output the process callback triggers; written on the data thread only.
    std::atomic<NodeStream*> armed_{nullptr};
};

}  // namespace pipewire
