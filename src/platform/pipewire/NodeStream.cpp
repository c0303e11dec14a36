#include "platform/pipewire/NodeStream.h"

#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <unistd.h>

#include "platform/pulse/Idle.h"

namespace pipewire {

namespace {

int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const pw_stream_events kEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    return events;
}();

}  // namespace

NodeStream::NodeStream(Loop& loop, Direction direction, AudioObjectID device, AudioDeviceIOProc proc,
                       void* clientData)
    : loop_(loop), direction_(direction), device_(device), proc_(proc), clientData_(clientData) {}

NodeStream::~NodeStream() { close(); }

bool NodeStream::open(const Target& target, bool active, bool triggered) {
    close();
    if (loop_.core() == nullptr) return false;  // the connection is down
    target_ = target;
    triggered_ = triggered && direction_ == Direction::playback;
    wantsActive_ = active;
    parked_ = false;
    targetNode_ = target.node;
    channels_ = direction_ == Direction::capture ? kCaptureChannels : std::clamp<uint32_t>(target.channels, 1, 64);
    rate_ = target.rate > 0 ? target.rate : 48000;
    lastTicks_.reset();  // a led one's count of its capture goes on: its time away is counted from that
    checkedCycles_ = cycles_.load(std::memory_order_relaxed);
    quietChecks_ = 0;

    // Sized before the stream can call back: the callbacks never allocate.
    samples_.assign(size_t{kMaxCycleFrames} * channels_, 0.0f);
    if (direction_ == Direction::capture) {
        list_ = std::make_unique<AudioBufferListStorage>(1);
        (*list_)->buffer(0) = {channels_, 0, samples_.data()};
    } else {
        list_ = std::make_unique<AudioBufferListStorage>(channels_);
        for (uint32_t c = 0; c < channels_; ++c) {
            (*list_)->buffer(c) = {1, 0, samples_.data() + size_t{c} * kMaxCycleFrames};
        }
    }
    level_ = target.level;
    for (pulse::MonitorGain& gain : gains_) {
        gain.reset();
        // What was mixed before a lower volume comes through within a quantum or two.
        gain.setHoldFrames(3 * kDefaultCycleFrames);
    }
    cycleFrames_.store(kDefaultCycleFrames, std::memory_order_relaxed);

    const bool capturing = direction_ == Direction::capture;
    core_ = loop_.connectAnother();
    if (core_ == nullptr) return false;
    stream_ = pw_stream_new(core_, capturing ? "kwAmp capture" : "kwAmp output", nodeProperties());
    if (stream_ == nullptr) {
        pw_core_disconnect(core_);
        core_ = nullptr;
        return false;
    }
    state_.store(PW_STREAM_STATE_CONNECTING, std::memory_order_relaxed);
    static const pw_stream_events events = [] {
        pw_stream_events e = kEvents;
        e.state_changed = &NodeStream::onStateChanged;
        e.process = &NodeStream::onProcess;
        return e;
    }();
    pw_stream_add_listener(stream_, &listener_, &events, this);

    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = rate_;
    info.channels = channels_;
    if (channels_ == 2) {
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
    } else if (channels_ == 1) {
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    } else {
        info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
    }
    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                              PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_DONT_RECONNECT |
                                              (triggered_ ? PW_STREAM_FLAG_TRIGGER : 0));
    flags = static_cast<pw_stream_flags>(flags | startInactive(active));
    int connected = loop_.whileDataThreadRuns([&] {
        return pw_stream_connect(stream_, capturing ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY, flags,
                                 params, 1);
    });
    if (connected < 0) {
        close();
        return false;
    }
    return true;
}

// Both of the process's streams are of one group, so that one driver runs
// them, and the sinks they are linked to, in the same cycles: the capture and
// the output then count the same clock, and the distance between them holds.
pw_properties* NodeStream::nodeProperties() const {
    const bool capturing = direction_ == Direction::capture;
    pw_properties* properties = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, capturing ? "Capture" : "Playback", PW_KEY_NODE_NAME,
        capturing ? "kwamp-capture" : "kwamp-output", PW_KEY_NODE_DESCRIPTION,
        capturing ? "kwAmp capture" : "kwAmp output", PW_KEY_TARGET_OBJECT, targetNode_.c_str(),
        PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
    if (capturing) pw_properties_set(properties, PW_KEY_STREAM_CAPTURE_SINK, "true");
    pw_properties_setf(properties, PW_KEY_NODE_LATENCY, "%u/%u", kDefaultCycleFrames, rate_);
    pw_properties_setf(properties, PW_KEY_NODE_GROUP, "kwamp-%d", static_cast<int>(getpid()));
    return properties;
}

// Set before the stream connects, so that the callbacks see it.
pw_stream_flags NodeStream::startInactive(bool active) {
    active_.store(active, std::memory_order_relaxed);
    inactiveSince_.store(0, std::memory_order_relaxed);
    if (active) return static_cast<pw_stream_flags>(0);
    // Its time stands from the open, as it would from a later deactivation;
    // after an end, the time away already counts from then.
    if (direction_ == Direction::playback && !endedAt_) {
        inactiveSince_.store(nowNanoseconds(), std::memory_order_relaxed);
    }
    return PW_STREAM_FLAG_INACTIVE;
}

void NodeStream::setActive(bool active) {
    wantsActive_ = active;
    applyActivity();
}

void NodeStream::applyActivity() {
    const bool active = wantsActive_ && !parked_;
    if (stream_ == nullptr || active == active_.load(std::memory_order_relaxed)) return;
    if (!active && direction_ == Direction::playback) {
        inactiveSince_.store(nowNanoseconds(), std::memory_order_relaxed);
    }
    active_.store(active, std::memory_order_relaxed);
    // Disarmed before the output pauses; armed again at its next STREAMING,
    // or at once when the server has not paused it meanwhile: then no state
    // change comes to arm it.
    if (!active && leader_ != nullptr) leader_->updateTrigger();
    loop_.whileDataThreadRuns([&] { pw_stream_set_active(stream_, active); });
    if (active && leader_ != nullptr) leader_->updateTrigger();
}

void NodeStream::park() {
    parked_ = true;
    // Paused while still led: disarmed first, and the graph waits for it no more.
    applyActivity();
}

uint32_t NodeStream::nodeID() const { return stream_ != nullptr ? pw_stream_get_node_id(stream_) : SPA_ID_INVALID; }

void NodeStream::resumeAfterInactivity(uint32_t frames) {
    int64_t since = inactiveSince_.load(std::memory_order_relaxed);
    if (since == 0) return;
    if (!active_.load(std::memory_order_relaxed)) {
        // A cycle run while it stands (one under way when it was made
        // inactive, or one the server ran before it paused the stream) is
        // played and counts, with any cycles missed before it: its time away
        // runs from this cycle's end, or the same stretch would count twice.
        // A stand the loop thread begins meanwhile keeps its own start.
        inactiveSince_.compare_exchange_strong(since, nowNanoseconds() + int64_t{frames} * 1'000'000'000 / rate_,
                                               std::memory_order_relaxed);
        return;
    }
    if (!inactiveSince_.compare_exchange_strong(since, 0, std::memory_order_relaxed)) return;
    const auto away = std::chrono::nanoseconds(nowNanoseconds() - since);
    if (captureCountedStand(away)) return;
    sampleTime_ = pulse::sampleTimeAfterAway(sampleTime_, sampleTime_, away, rate_);
    // The graph's position jumped with the suspension: no missed cycle to count.
    forgetLastCycle();
}

void NodeStream::close(Follower follower) {
    if (stream_ == nullptr) return;
    if (leader_ != nullptr) leader_->lead(nullptr);
    if (NodeStream* output = follower_) {
        if (follower == Follower::park && output->triggered_) {
            output->park();
            lead(nullptr);
        } else {
            lead(nullptr);
            // A playback left without its capture is scheduled by the graph again.
            output->reopen(false);
        }
    }
    // Disconnecting waits for the data thread to leave the process callback
    // and takes the node out of its graph: what the callback uses is this
    // thread's again afterwards. Only then does the listener go. Removed
    // while the data thread could still call it, it was once called with its
    // callbacks half cleared (a null stream: a crash on the data thread).
    loop_.whileDataThreadRuns([&] {
        pw_stream_disconnect(stream_);
        spa_hook_remove(&listener_);
        pw_stream_destroy(stream_);
        pw_core_disconnect(core_);
    });
    stream_ = nullptr;
    core_ = nullptr;
    parked_ = false;
    if (direction_ == Direction::playback && !endedAt_) {
        // One that stood before it closed has been away since it stood.
        const int64_t stood = inactiveSince_.load(std::memory_order_relaxed);
        endedAt_ = stood != 0 ? std::chrono::steady_clock::time_point(std::chrono::nanoseconds(stood))
                              : std::chrono::steady_clock::now();
    }
    state_.store(PW_STREAM_STATE_UNCONNECTED, std::memory_order_relaxed);
}

void NodeStream::forgetLastCycle() {
    lastTicks_.reset();
    lastLeader_ = nullptr;
}

bool NodeStream::reopen(bool triggered) {
    if (stream_ == nullptr) return false;
    if (triggered_ == triggered) return true;
    if (!loop_.ready()) {
        close();
        return false;
    }
    return open(Target(target_), wantsActive_, triggered);
}

void NodeStream::lead(NodeStream* output) {
    if (output == follower_) return;
    if (follower_ != nullptr) {
        publishTrigger(nullptr);
        follower_->leader_ = nullptr;
        follower_ = nullptr;
    }
    if (output == nullptr) return;
    if (output->leader_ != nullptr) output->leader_->lead(nullptr);
    follower_ = output;
    output->leader_ = this;
    if (output->parked_) {
        // Armed as after idle: at its next STREAMING, or at once while it still streams.
        output->parked_ = false;
        output->applyActivity();
    }
    updateTrigger();
}

bool NodeStream::streaming() const {
    return stream_ != nullptr && state_.load(std::memory_order_relaxed) == PW_STREAM_STATE_STREAMING &&
           active_.load(std::memory_order_relaxed);
}

void NodeStream::updateTrigger() {
    bool armed = follower_ != nullptr && follower_->triggered_ && follower_->streaming();
    publishTrigger(armed ? follower_ : nullptr);
}

void NodeStream::publishTrigger(NodeStream* output) {
    if (output == published_) return;
    published_ = output;
    // On the data thread, between two cycles: a cycle under way finishes
    // with the output it read, and the next reads this one.
    loop_.whileDataThreadRuns([&] {
        pw_loop_invoke(loop_.dataLoop(), &NodeStream::onTriggerPublished, 0, &output, sizeof output, true, this);
    });
}

int NodeStream::onTriggerPublished(spa_loop*, bool, uint32_t, const void* data, size_t, void* self) {
    NodeStream* output = nullptr;
    std::memcpy(&output, data, sizeof output);
    static_cast<NodeStream*>(self)->armed_.store(output, std::memory_order_relaxed);
    return 0;
}

// An inactive stream is as far as it goes once it is paused.
bool NodeStream::opening() const {
    pw_stream_state state = state_.load(std::memory_order_relaxed);
    bool paused = state == PW_STREAM_STATE_PAUSED;
    return stream_ != nullptr &&
           (state == PW_STREAM_STATE_CONNECTING || (paused && active_.load(std::memory_order_relaxed)));
}

bool NodeStream::ready() const {
    pw_stream_state state = state_.load(std::memory_order_relaxed);
    bool paused = state == PW_STREAM_STATE_PAUSED;
    return stream_ != nullptr &&
           (state == PW_STREAM_STATE_STREAMING || (paused && !active_.load(std::memory_order_relaxed)));
}

bool NodeStream::dead() const {
    pw_stream_state state = state_.load(std::memory_order_relaxed);
    return stream_ == nullptr || state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED;
}

void NodeStream::onStateChanged(void* self, pw_stream_state, pw_stream_state state, const char*) {
    auto* stream = static_cast<NodeStream*>(self);
    stream->state_.store(state, std::memory_order_relaxed);
    // The server's change of the output's state: its leader stops or starts triggering it.
    if (stream->leader_ != nullptr) stream->leader_->updateTrigger();
    stream->loop_.signal();
}

AudioTimeStamp NodeStream::timeStamp() const {
    AudioTimeStamp time{};
    time.mSampleTime = sampleTime_;
    time.mRateScalar = 1.0;
    time.mFlags = kAudioTimeStampSampleTimeValid;
    return time;
}

bool NodeStream::stalledSinceChecks() {
    const uint64_t cycles = cycles_.load(std::memory_order_relaxed);
    const pw_stream_state state = state_.load(std::memory_order_relaxed);
    const bool meantToRun = stream_ != nullptr && active_.load(std::memory_order_relaxed) &&
                            (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING);
    quietChecks_ = meantToRun && cycles == checkedCycles_ ? quietChecks_ + 1 : 0;
    checkedCycles_ = cycles;
    return quietChecks_ >= kStallChecks;
}

void NodeStream::onProcess(void* self) {
    auto* stream = static_cast<NodeStream*>(self);
    stream->cycles_.fetch_add(1, std::memory_order_relaxed);
    if (pw_buffer* buffer = pw_stream_dequeue_buffer(stream->stream_)) {
        if (buffer->buffer != nullptr && buffer->buffer->n_datas > 0) {
            if (stream->direction_ == Direction::capture) {
                stream->capture(*buffer->buffer);
            } else {
                stream->playback(*buffer);
            }
        }
        pw_stream_queue_buffer(stream->stream_, buffer);
    }
    // A capture's output runs right after it, whether this cycle brought
    // sound or not, told how far the capture has counted.
    if (NodeStream* output = stream->armed_.load(std::memory_order_relaxed)) {
        output->ledBy_.store(stream, std::memory_order_relaxed);
        // In the output's frames: exact where the rates are the same.
        output->ledAt_.store(stream->sampleTime_ * output->rate_ / stream->rate_, std::memory_order_relaxed);
        pw_stream_trigger_process(output->stream_);
    }
}

void NodeStream::capture(const spa_buffer& buffer) {
    const spa_data& data = buffer.datas[0];
    if (data.data == nullptr || data.chunk == nullptr) return;
    uint32_t offset = std::min(data.chunk->offset, data.maxsize);
    uint32_t size = std::min(data.chunk->size, data.maxsize - offset);
    const uint32_t frameBytes = 4 * channels_;
    auto frames = size / frameBytes;
    cycleFrames_.store(frames, std::memory_order_relaxed);
    const auto* samples = reinterpret_cast<const float*>(static_cast<const char*>(data.data) + offset);
    for (uint32_t done = 0; done < frames;) {
        uint32_t block = std::min(frames - done, kMaxCycleFrames);
        deliver(samples + size_t{done} * channels_, block);
        done += block;
    }
}

void NodeStream::deliver(const float* data, uint32_t frames) {
    float* samples = samples_.data();
    size_t count = size_t{frames} * channels_;
    std::memcpy(samples, data, count * sizeof(float));
    if (level_) {
        for (uint32_t c = 0; c < channels_; ++c) {
            float factor = gains_[c].factor(level_->attenuation[c].load(std::memory_order_relaxed), frames);
            if (factor == 1.0f) continue;
            for (uint32_t i = 0; i < frames; ++i) samples[size_t{i} * channels_ + c] *= factor;
        }
    }
    AudioBufferList* list = list_->get();
    list->buffer(0).mDataByteSize = static_cast<uint32_t>(count * sizeof(float));
    AudioTimeStamp time = timeStamp();
    proc_(device_, &time, list, &time, nullptr, nullptr, clientData_);
    sampleTime_ += frames;
}

// The sink's time ran on while the stream was away or the process was late:
// count what the graph played without us as played.
uint32_t NodeStream::catchUpWithTheGraph(uint32_t frames) {
    if (endedAt_) {
        const auto away = std::chrono::steady_clock::now() - *endedAt_;
        endedAt_.reset();
        if (!captureCountedStand(away)) {
            sampleTime_ += std::floor(std::chrono::duration<double>(away).count() * rate_);
            forgetLastCycle();
        }
    }
    if (triggered_) return catchUpWithTheCapture(frames);
    lastLeader_ = nullptr;  // counting its own cycles: a capture's count from before is none of this stretch's
    pw_time time{};
    if (pw_stream_get_time_n(stream_, &time, sizeof time) < 0 || time.rate.denom == 0) return 0;
    const double ticks = static_cast<double>(time.ticks) * time.rate.num * rate_ / time.rate.denom;
    if (lastTicks_) {
        // Less than half a quantum apart is the graph's own jitter, not a missed cycle.
        double missed = ticks - *lastTicks_ - cycleFrames_.load(std::memory_order_relaxed);
        if (missed >= kDefaultCycleFrames / 2) sampleTime_ += std::floor(missed);
    }
    lastTicks_ = ticks;
    return 0;
}

// A led output runs only when its capture does, and its sink on the
// capture's driver: the frames the capture counted since the output's last
// cycle are the time the output is to count, cycles it was not triggered in
// (disarmed while the server changed its state) included. The clock is not:
// it runs on while the graph runs neither (regrouping), and an output that
// counted that stretch would move the read window towards the capture, whose
// count stood, by all of it.
// Around a change of quantum the two exchange unequal cycles, which mostly
// even out in the next one or two (the capture hands over 512 frames, the
// output fills 1,024, and the sink's adapter keeps the rest and does not ask
// for the next). Not always: when the quantum grows, the sink's adapter may
// ask the output for more before its capture has counted the longer cycle,
// and the output stays a cycle ahead (measured: 512 frames at a change from
// 512 to 1,024). An imbalance that held over two cycles is settled: what
// the output fell behind is counted as missed, and what it ran ahead it sits
// out, at the start of this cycle (a moment of silence, where reading on
// would take the window past the capture's end for the seconds drift
// control needs to win the distance back). Returns the frames it sits out.
uint32_t NodeStream::catchUpWithTheCapture(uint32_t frames) {
    uint32_t sitOut = 0;
    if (const std::optional<double> counted = capturedSinceLastCycle()) {
        const double before = shortfall_;
        shortfall_ += *counted - frames;
        const double enough = frames / 2.0;
        if (before >= enough && shortfall_ >= enough) {
            const double missed = std::floor(shortfall_);
            sampleTime_ += missed;
            shortfall_ -= missed;
        } else if (before <= -enough && shortfall_ <= -enough) {
            sitOut = static_cast<uint32_t>(std::min<double>(frames, std::floor(-shortfall_)));
            shortfall_ += sitOut;
        }
    } else {
        shortfall_ = 0.0;
    }
    lastLeader_ = ledBy_.load(std::memory_order_relaxed);
    lastCaptured_ = ledAt_.load(std::memory_order_relaxed);
    return sitOut;
}

// The stand of a led output that was closed and reopened (its sink went and
// came back), parked, or made inactive while its capture ran on: the
// capture counted it exactly, and catching up with the capture counts it
// (the clock, measured at a pulse server's restart that took the output's
// sink away for 50-80 ms, counted 550-940 frames more than the capture). Only
// a stand the capture shared (idle) is the clock's to tell.
bool NodeStream::captureCountedStand(std::chrono::steady_clock::duration away) const {
    if (!triggered_) return false;
    const std::optional<double> counted = capturedSinceLastCycle();
    return counted && *counted >= 0.5 * std::chrono::duration<double>(away).count() * rate_;
}

std::optional<double> NodeStream::capturedSinceLastCycle() const {
    const NodeStream* leader = ledBy_.load(std::memory_order_relaxed);
    const double counted = ledAt_.load(std::memory_order_relaxed) - lastCaptured_;
    // Another capture's count (a new one at a freed one's address too) is no measure of this stretch.
    if (leader == nullptr || leader != lastLeader_ || counted < 0.0) return std::nullopt;
    return counted;
}

void NodeStream::playback(pw_buffer& buffer) {
    spa_data& data = buffer.buffer->datas[0];
    if (data.data == nullptr || data.chunk == nullptr) return;
    const uint32_t frameBytes = 4 * channels_;
    uint32_t frames = data.maxsize / frameBytes;
    if (buffer.requested > 0) frames = std::min<uint32_t>(frames, static_cast<uint32_t>(buffer.requested));
    resumeAfterInactivity(frames);
    const uint32_t sitOut = catchUpWithTheGraph(frames);
    cycleFrames_.store(frames, std::memory_order_relaxed);
    auto* out = static_cast<float*>(data.data);
    std::fill_n(out, size_t{sitOut} * channels_, 0.0f);
    for (uint32_t done = sitOut; done < frames;) {
        uint32_t block = std::min(frames - done, kMaxCycleFrames);
        play(out + size_t{done} * channels_, block);
        done += block;
    }
    data.chunk->offset = 0;
    data.chunk->stride = static_cast<int32_t>(frameBytes);
    data.chunk->size = frames * frameBytes;
}

// One block of the procedure's output, interleaved into the stream's buffer.
void NodeStream::play(float* out, uint32_t frames) {
    AudioBufferList* list = list_->get();
    for (uint32_t c = 0; c < channels_; ++c) {
        std::fill_n(samples_.data() + size_t{c} * kMaxCycleFrames, frames, 0.0f);
        list->buffer(c).mDataByteSize = frames * static_cast<uint32_t>(sizeof(float));
    }
    AudioTimeStamp time = timeStamp();
    proc_(device_, &time, nullptr, nullptr, list, &time, clientData_);
    for (uint32_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < channels_; ++c) {
            out[size_t{i} * channels_ + c] = samples_[size_t{c} * kMaxCycleFrames + i];
        }
    }
    sampleTime_ += frames;
}

}  // namespace pipewire
