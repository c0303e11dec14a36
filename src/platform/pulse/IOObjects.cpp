// What the I/O procedures' streams run on: their targets, and the idle state from the sink inputs.

#include <algorithm>

#include <pulse/rtclock.h>

#include "platform/pulse/PulseAudioServer.h"
#include "platform/pulse/ServerState.h"

namespace pulse {

namespace {

using State = PulseAudioServer::State;

void onSinkInputInfo(pa_context* context, const pa_sink_input_info* info, int eol, void* userdata) {
    // Answers both the lookup of one sink input and the listing of all. Each entry only updates
    // the map; the closing call, with eol set, works out the idle state once from the whole. A
    // failed lookup also ends there, with the map unchanged.
    auto* state = static_cast<State*>(userdata);
    if (eol == 0 && info != nullptr) {
        // Our own playback is no sound of the desktop's, wherever it goes.
        if (info->client != PA_INVALID_INDEX && info->client == pa_context_get_index(context)) return;
        state->sinkInputs[info->index] = SinkInput{info->sink, info->corked != 0};
        return;
    }
    state->updateIdle();
    state->connection->signal();
}

void onIdleHold(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    // The timer is spent but not freed here: updateIdleLocked frees it and clears idleTimer, so
    // that a later silence can start a new one.
    static_cast<State*>(userdata)->updateIdle(true);
}

}  // namespace

void PulseAudioServer::State::sinkInputEvent(pa_subscription_event_type_t kind, uint32_t index) {
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        // A removed input can no longer be looked up, so its entry goes here; for other events the
        // reply rewrites the entry.
        sinkInputs.erase(index);
        updateIdle();
    } else {
        connection->finish(pa_context_get_sink_input_info(connection->context(), index, &onSinkInputInfo, this));
    }
}

void PulseAudioServer::State::loadSinkInputs() {
    // The listing adds and overwrites but removes nothing, so inputs that are gone would otherwise
    // stay and could count as playing.
    sinkInputs.clear();
    connection->finish(pa_context_get_sink_input_info_list(connection->context(), &onSinkInputInfo, this));
}

void PulseAudioServer::State::updateIdleLocked(bool holdOver) {
    const SinkMirror::Device* sink = mirror.virtualDevice();
    const bool routing = sink != nullptr && streamOn(sink->id, IOStream::Direction::capture) != nullptr;
    const bool playing =
        sink != nullptr && std::any_of(sinkInputs.begin(), sinkInputs.end(), [&](const auto& entry) {
            return entry.second.sink == sink->sink.index && !entry.second.corked;
        });
    // Idle takes a capture of the virtual sink, no uncorked input on it, and the hold over. When
    // the last input corks, a first pass only starts the timer; onIdleHold then comes with
    // holdOver and setIdle(true) follows. Sound before that frees the timer and keeps the streams
    // running.
    if (playing || !routing || holdOver) {
        if (idleTimer != nullptr) connection->api()->time_free(idleTimer);
        idleTimer = nullptr;
        setIdle(routing && !playing);
    } else if (!idle && idleTimer == nullptr) {
        // The hold counts from the end of the last sound, or from the start of the routing.
        idleTimer = pa_context_rttime_new(connection->context(), pa_rtclock_now() + kIdleHoldUsec, &onIdleHold, this);
    }
}

OSStatus PulseAudioServer::State::withLoopLock(const std::function<OSStatus()>& write) {
    // The loop lock comes first in the lock order, so `write` may take `mutex` inside it but not a
    // second Connection::Lock.
    Connection::Lock lock(*connection);
    return write();
}

std::optional<IOStream::Target> PulseAudioServer::State::playbackTarget(AudioObjectID device) const {
    const SinkMirror::Device* sink = playbackSink(device);
    if (sink == nullptr) return std::nullopt;
    // Playback uses the sink's own sample spec and channel map; the null stands where a capture
    // passes the sink's level.
    return IOStream::Target{sink->sink.name, sink->sink.sampleSpec, sink->sink.channelMap, nullptr,
                            IOStream::sizesFor(serverName)};
}

std::optional<IOStream::Target> PulseAudioServer::State::captureTarget(const Aggregate& aggregate) const {
    const SinkMirror::Device* sink = tappedSink(aggregate);
    if (sink == nullptr) return std::nullopt;
    // The rate is the sink's, the rest is fixed: a sink of six channels at 48000 Hz is recorded as
    // float stereo at 48000 Hz. The channel count must agree with the stereo map below, or pulse
    // refuses the stream.
    pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, sink->sink.sampleSpec.rate, MonitorLevel::kChannels};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    return IOStream::Target{sink->sink.monitorSource, sampleSpec, map, sink->level, IOStream::sizesFor(serverName)};
}

bool PulseAudioServer::State::open(IOStream& stream, const IOStream::Target& target, bool stopped) {
    if (!stream.open(target, stopped)) return false;
    // Without a led fill the streams are not paired, and each runs by itself.
    if (target.sizes.ledFill == 0) return true;
    const bool playback = stream.direction() == IOStream::Direction::playback;
    IOStream* other =
        unpaired(playback ? IOStream::Direction::capture : IOStream::Direction::playback, &stream);
    if (other == nullptr) return true;
    IOStream& capture = playback ? *other : stream;
    IOStream& output = playback ? stream : *other;
    // An output that answered the server holds the server's whole target:
    // made anew, it holds only the led fill.
    if (output.primed() && !output.reopen()) return true;
    // The capture leads whichever of the two was opened first.
    capture.lead(&output);
    return true;
}

uint32_t PulseAudioServer::State::safetyOffsetFrames(AudioObjectID device, bool capture) const {
    const IOStream* stream = streamOn(device, capture ? IOStream::Direction::capture : IOStream::Direction::playback);
    if (stream == nullptr) return 0;
    // The condition covers both tests: a capture with a follower and a led output report 0, an
    // unpaired stream its own offset.
    return stream->follower() != nullptr || stream->led() ? 0 : stream->safetyOffsetFrames();
}

std::optional<uint32_t> PulseAudioServer::State::cycleFrames(AudioObjectID device, bool capture) const {
    const IOStream* stream = streamOn(device, capture ? IOStream::Direction::capture : IOStream::Direction::playback);
    if (stream == nullptr) return std::nullopt;
    // Only the led output reports the fixed margin; the capture that leads it keeps its own cycle.
    return stream->led() ? kLedOutputMargin : stream->cycleFrames();
}

void PulseAudioServer::State::suspendCaptures(const std::string& monitorSource) {
    for (auto& [record, proc] : procs) {
        IOStream* stream = proc->stream.get();
        if (stream != nullptr && stream->direction() == IOStream::Direction::capture &&
            stream->targetName() == monitorSource) {
            // Closed but not destroyed, and `started` stays set: that is what lets reviveStreams
            // open it again. Closing needs the loop lock and `mutex` both held.
            stream->close();
        }
    }
}

}  // namespace pulse
