#include "platform/pulse/IOStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/pulse/Connection.h"
#include "platform/pulse/Idle.h"

namespace pulse {

namespace {

uint32_t framesOf(pa_usec_t usec, uint32_t rate) {
    return static_cast<uint32_t>(std::llround(static_cast<double>(usec) * rate / 1e6));
}

// A led playback's fill. The sinks' wakeups make it swing by hundreds of
// frames, and the phase of one sink's wakeups against the other's makes the
// swing's mean wander for tens of seconds: the error is smoothed over
// kFillSmoothing writes (11 s at PulseAudio's fragment), and the trim is
// kFillGain of it, so that the wander moves the read window by a few frames
// a second, which drift control follows with a rate off 1 by 0.01 %. The
// sinks' clocks part by a steady few frames a second, which the trim's
// integral (kFillIntegralGain a write) takes over in minutes, so that the
// fill comes back to its aim.
constexpr double kFillSmoothing = 1024.0;
constexpr double kFillGain = 1.0 / 4096.0;
constexpr double kFillIntegralGain = 1.0 / (1 << 28);

}  // namespace

IOStream::BufferSizes IOStream::sizesFor(std::string_view serverName) {
    return serverName.find("PipeWire") != std::string_view::npos ? kPipeWireSizes : kPulseAudioSizes;
}

IOStream::IOStream(const Connection& connection, Direction direction, AudioObjectID device, AudioDeviceIOProc proc,
                   void* clientData)
    : connection_(connection), direction_(direction), device_(device), proc_(proc), clientData_(clientData) {}

IOStream::~IOStream() { close(); }

bool IOStream::open(const Target& target, bool corked) {
    close();
    targetName_ = target.name;
    // Kept for the stream, made once its connection is ready.
    sampleSpec_ = target.sampleSpec;
    sampleSpec_.format = PA_SAMPLE_FLOAT32LE;
    if (direction_ == Direction::capture) sampleSpec_.channels = MonitorLevel::kChannels;
    if (!pa_sample_spec_valid(&sampleSpec_)) return false;
    rate_ = sampleSpec_.rate;
    primed_ = false;
    map_ = target.map;
    if (!pa_channel_map_compatible(&map_, &sampleSpec_)) {
        pa_channel_map_init_auto(&map_, sampleSpec_.channels, PA_CHANNEL_MAP_DEFAULT);
    }
    sizes_ = target.sizes;

    // Sized before the stream can call back: the callbacks never allocate.
    channels_ = sampleSpec_.channels;
    frameBytes_ = static_cast<uint32_t>(pa_frame_size(&sampleSpec_));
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
    for (MonitorGain& gain : gains_) gain.reset();
    halfCycleSafety_.store(sizes_.halfCycleSafety, std::memory_order_relaxed);
    cycleFrames_.store(direction_ == Direction::capture ? sizes_.captureFragment : sizes_.playbackRequest,
                       std::memory_order_relaxed);

    corked_ = corked;
    ledPlaying_ = ledPlayed_ = false;
    staged_ = 0;
    if (corked) noteEnd();
    context_ = connection_.connectStreamContext();
    if (context_ == nullptr) return false;
    failed_.store(false, std::memory_order_relaxed);
    pa_context_set_state_callback(context_, &IOStream::onContextState, this);
    return true;
}

void IOStream::onContextState(pa_context* context, void* self) {
    auto* io = static_cast<IOStream*>(self);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            if (io->stream_ == nullptr && !io->connectStream()) io->fail();
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            io->fail();
            break;
        default:
            return;
    }
    io->connection_.signal();
}

bool IOStream::connectStream() {
    const char* role = direction_ == Direction::capture ? "kwAmp capture" : "kwAmp output";
    stream_ = pa_stream_new(context_, role, &sampleSpec_, &map_);
    if (stream_ == nullptr) return false;
    pa_stream_set_state_callback(stream_, &IOStream::onState, this);
    if (direction_ == Direction::capture) pa_stream_set_latency_update_callback(stream_, &IOStream::onLatency, this);

    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<uint32_t>(-1);
    // A playback stream never waits for a refill: after an underrun the
    // server's read index runs on, so it keeps the sink's time and what comes
    // late is dropped rather than played later. (With pre-buffering each
    // underrun would add its length to the delay for good.)
    attributes.prebuf = direction_ == Direction::capture ? static_cast<uint32_t>(-1) : 0;
    // A stream stays on its device: one that goes fails instead of moving.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                (corked_ ? PA_STREAM_START_CORKED : 0));
    int result;
    if (direction_ == Direction::capture) {
        flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_AUTO_TIMING_UPDATE);
        attributes.fragsize = sizes_.captureFragment * frameBytes_;
        attributes.tlength = attributes.minreq = static_cast<uint32_t>(-1);
        pa_stream_set_read_callback(stream_, &IOStream::onRead, this);
        result = pa_stream_connect_record(stream_, targetName_.c_str(), &attributes, flags);
    } else {
        attributes.tlength = sizes_.playbackTarget * frameBytes_;
        attributes.minreq = sizes_.playbackRequest * frameBytes_;
        attributes.fragsize = static_cast<uint32_t>(-1);
        pa_stream_set_write_callback(stream_, &IOStream::onWrite, this);
        result = pa_stream_connect_playback(stream_, targetName_.c_str(), &attributes, flags, nullptr, nullptr);
    }
    return result >= 0;
}

void IOStream::fail() {
    noteEnd();
    failed_.store(true, std::memory_order_relaxed);
}

void IOStream::close() {
    unpair();
    if (context_ == nullptr) return;
    forgetUncorking();
    noteEnd();
    pa_context_set_state_callback(context_, nullptr, nullptr);
    if (stream_ != nullptr) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
    }
    // The server ends whatever it has made of the stream with its
    // connection, a stream it has not answered for yet included.
    pa_context_disconnect(context_);
    if (stream_ != nullptr) pa_stream_unref(stream_);
    stream_ = nullptr;
    pa_context_unref(context_);
    context_ = nullptr;
}

bool IOStream::reopen() {
    Target target{targetName_, sampleSpec_, map_, level_, sizes_};
    return open(target, corked_);
}

void IOStream::lead(IOStream* output) {
    if (follower_ != nullptr) follower_->leader_ = nullptr;
    follower_ = output;
    if (output == nullptr) return;
    if (output->leader_ != nullptr) output->leader_->follower_ = nullptr;
    output->leader_ = this;
    output->ledError_ = output->ledIntegral_ = output->ledOwed_ = 0.0;
}

void IOStream::unpair() {
    if (follower_ != nullptr) follower_->leader_ = nullptr;
    if (leader_ != nullptr) leader_->follower_ = nullptr;
    follower_ = leader_ = nullptr;
}

void IOStream::setCorked(bool corked) {
    if (context_ == nullptr || corked == corked_) return;
    corked_ = corked;
    if (corked) {
        noteEnd();
        ledPlaying_ = ledPlayed_ = false;
        staged_ = 0;
    }
    // A stream still to be made once its connection is ready starts as corked_ says.
    if (stream_ == nullptr || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) return;
    forgetUncorking();
    // The requests that came while corked are answered once the server has
    // uncorked the stream, from its reply: never from here, where the
    // caller's locks are held.
    const bool answer = !corked && direction_ == Direction::playback;
    pa_operation* operation =
        pa_stream_cork(stream_, corked ? 1 : 0, answer ? &IOStream::onUncorked : nullptr, answer ? this : nullptr);
    if (operation == nullptr) return;
    if (answer) {
        uncorking_ = operation;
    } else {
        pa_operation_unref(operation);
    }
}

void IOStream::onUncorked(pa_stream* stream, int success, void* self) {
    auto* io = static_cast<IOStream*>(self);
    pa_operation_unref(io->uncorking_);
    io->uncorking_ = nullptr;
    if (success == 0 || io->corked_ || io->led() || pa_stream_get_state(stream) != PA_STREAM_READY) return;
    size_t asked = pa_stream_writable_size(stream);
    if (asked != static_cast<size_t>(-1)) io->render(asked);
}

void IOStream::forgetUncorking() {
    if (uncorking_ == nullptr) return;
    pa_operation_cancel(uncorking_);
    pa_operation_unref(uncorking_);
    uncorking_ = nullptr;
}

bool IOStream::opening() const {
    return !dead() && (stream_ == nullptr || pa_stream_get_state(stream_) == PA_STREAM_CREATING);
}

bool IOStream::ready() const {
    return !dead() && stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY;
}

void IOStream::onState(pa_stream* stream, void* self) {
    auto* io = static_cast<IOStream*>(self);
    switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            io->takeBufferAttributes();
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            io->fail();
            break;
        default:
            break;
    }
    io->connection_.signal();
}

void IOStream::noteEnd() {
    if (direction_ != Direction::playback || endedAt_) return;
    endedAt_ = std::chrono::steady_clock::now();
    endedSampleTime_ = sampleTime_;
}

// The sink's time went on for as long as the stream was away.
void IOStream::resumeTime() {
    sampleTime_ = sampleTimeAfterAway(sampleTime_, endedSampleTime_, std::chrono::steady_clock::now() - *endedAt_, rate_);
    endedAt_.reset();
}

void IOStream::takeBufferAttributes() {
    const pa_buffer_attr* attributes = pa_stream_get_buffer_attr(stream_);
    if (attributes == nullptr || frameBytes_ == 0) return;
    uint32_t bytes = direction_ == Direction::capture ? attributes->fragsize : attributes->minreq;
    if (bytes != static_cast<uint32_t>(-1) && bytes >= frameBytes_) {
        cycleFrames_.store(bytes / frameBytes_, std::memory_order_relaxed);
    }
}

// A lower volume waits until the audio mixed before it has come through:
// the capture's latency, and two fragments to spare.
void IOStream::onLatency(pa_stream* stream, void* self) {
    auto* io = static_cast<IOStream*>(self);
    const pa_sample_spec* sampleSpec = pa_stream_get_sample_spec(stream);
    pa_usec_t latency = 0;
    int negative = 0;
    if (sampleSpec == nullptr || pa_stream_get_latency(stream, &latency, &negative) != 0 || negative != 0) return;
    for (MonitorGain& gain : io->gains_) gain.setHoldFrames(framesOf(latency, sampleSpec->rate) + 2 * io->cycleFrames());
}

AudioTimeStamp IOStream::timeStamp() const {
    AudioTimeStamp time{};
    time.mSampleTime = sampleTime_;
    time.mRateScalar = 1.0;
    time.mFlags = kAudioTimeStampSampleTimeValid;
    return time;
}

// What arrived is handed over in blocks of the stream's cycle, whatever
// pieces the server holds it in, the rest kept for the next callback: a led
// playback follows each block with as many frames, and a read window tied
// in one of its calls keeps its distance in the next only if the blocks are
// of one size.
void IOStream::onRead(pa_stream* stream, size_t, void* self) {
    auto* io = static_cast<IOStream*>(self);
    const uint32_t block = std::clamp(io->cycleFrames(), 1u, kMaxCycleFrames);
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        auto frames = static_cast<uint32_t>(bytes / io->frameBytes_);
        for (uint32_t done = 0; done < frames;) {
            uint32_t piece = std::min(frames - done, block - std::min(io->staged_, block));
            float* into = io->samples_.data() + size_t{io->staged_} * io->channels_;
            if (data == nullptr) {
                std::fill_n(into, size_t{piece} * io->channels_, 0.0f);  // a hole: nothing was played there
            } else {
                std::memcpy(into, static_cast<const char*>(data) + size_t{done} * io->frameBytes_,
                            size_t{piece} * io->frameBytes_);
            }
            io->staged_ += piece;
            done += piece;
            if (io->staged_ >= block) io->deliver(std::exchange(io->staged_, 0));
        }
        pa_stream_drop(stream);
    }
}

void IOStream::deliver(uint32_t frames) {
    float* samples = samples_.data();
    for (uint32_t c = 0; c < channels_; ++c) {
        float attenuation = level_ ? level_->attenuation[c].load(std::memory_order_relaxed) : 1.0f;
        float factor = gains_[c].factor(attenuation, frames);
        if (factor == 1.0f) continue;
        for (uint32_t i = 0; i < frames; ++i) samples[size_t{i} * channels_ + c] *= factor;
    }
    AudioBufferList* list = list_->get();
    list->buffer(0).mDataByteSize = static_cast<uint32_t>(size_t{frames} * channels_ * sizeof(float));
    AudioTimeStamp time = timeStamp();
    proc_(device_, &time, list, &time, nullptr, nullptr, clientData_);
    sampleTime_ += frames;
    if (follower_ != nullptr) follower_->follow(frames, rate_);
}

void IOStream::onWrite(pa_stream*, size_t bytes, void* self) {
    auto* io = static_cast<IOStream*>(self);
    if (io->leader_ == nullptr) {
        io->render(bytes);
        return;
    }
    // A request after the first write: the sink plays the stream.
    if (io->primed_) io->ledPlaying_ = true;
    // The sink may have run dry (its capture stalled, say): it is fed again, the read window where it is.
    if (io->ledPlaying_ && !io->corked_) io->topUp();
}

double IOStream::topUp() {
    const double fill = ledFillFrames();
    if (fill > 0.0) return fill;
    write(static_cast<uint32_t>(-fill), Content::silence);
    // Before the procedure's first frames since it (re)started, the fill is
    // the first one's, in the sink's time: the read window is still to be tied.
    write(sizes_.ledFill, ledPlayed_ ? Content::padding : Content::silence);
    return sizes_.ledFill;
}

double IOStream::ledFillFrames() const {
    const pa_buffer_attr* attributes = pa_stream_get_buffer_attr(stream_);
    const size_t asked = pa_stream_writable_size(stream_);
    if (attributes == nullptr || asked == static_cast<size_t>(-1)) return sizes_.ledFill;
    return (static_cast<double>(attributes->tlength) - static_cast<double>(asked)) / frameBytes_;
}

void IOStream::follow(uint32_t captured, uint32_t rate) {
    if (corked_ || !ready()) return;
    if (!primed_) {
        primed_ = true;
        write(sizes_.ledFill, Content::silence);
    }
    if (!ledPlaying_) return;
    ledError_ += (topUp() - sizes_.ledFill - ledError_) / kFillSmoothing;
    const double frames = static_cast<double>(captured) * rate_ / rate;
    const double most = kLedTrim * frames;
    ledIntegral_ = std::clamp(ledIntegral_ + ledError_ * kFillIntegralGain, -most, most);
    const double trim = std::clamp(ledError_ * kFillGain + ledIntegral_, -most, most);
    const double wanted = frames - trim + ledOwed_;
    const double whole = std::floor(wanted);
    ledOwed_ = wanted - whole;
    write(static_cast<uint32_t>(whole), Content::played);
}

// One block of the procedure's output, interleaved into the stream's buffer.
void IOStream::play(char* out, uint32_t frames) {
    if (endedAt_) resumeTime();
    AudioBufferList* list = list_->get();
    std::fill(samples_.begin(), samples_.end(), 0.0f);
    for (uint32_t c = 0; c < channels_; ++c) {
        list->buffer(c).mDataByteSize = frames * static_cast<uint32_t>(sizeof(float));
    }
    AudioTimeStamp time = timeStamp();
    proc_(device_, &time, nullptr, nullptr, list, &time, clientData_);
    for (uint32_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < channels_; ++c) {
            float sample = samples_[size_t{c} * kMaxCycleFrames + i];
            std::memcpy(out + (size_t{i} * channels_ + c) * sizeof(float), &sample, sizeof(float));
        }
    }
}

void IOStream::render(size_t bytes) {
    if (corked_) return;
    const bool prefill = !primed_;
    primed_ = true;
    write(static_cast<uint32_t>(bytes / frameBytes_), prefill ? Content::silence : Content::played);
}

void IOStream::write(uint32_t frames, Content content) {
    while (frames > 0) {
        size_t wanted = size_t{std::min(frames, kMaxCycleFrames)} * frameBytes_;
        size_t room = wanted;
        void* data = nullptr;
        if (pa_stream_begin_write(stream_, &data, &room) < 0 || data == nullptr) return;
        auto block = static_cast<uint32_t>(std::min(room, wanted) / frameBytes_);
        if (block == 0) {
            pa_stream_cancel_write(stream_);
            return;
        }
        if (content == Content::played) {
            play(static_cast<char*>(data), block);
        } else {
            std::memset(data, 0, size_t{block} * frameBytes_);
        }
        pa_stream_write(stream_, data, size_t{block} * frameBytes_, nullptr, 0, PA_SEEK_RELATIVE);
        if (content != Content::padding) sampleTime_ += block;
        if (content == Content::played) ledPlayed_ = true;
        frames -= block;
    }
}

}  // namespace pulse
