// What the I/O procedures' streams run on: their targets, and the idle state from the graph.

#include <algorithm>

#include "platform/foundation/SystemLog.h"
#include "platform/pipewire/ServerState.h"
#include "platform/pulse/Idle.h"

namespace pipewire {

std::optional<NodeStream::Target> PipeWireServer::State::playbackTarget(AudioObjectID device) const {
    const SinkMirror::Device* sink = playbackSink(device);
    if (sink == nullptr) return std::nullopt;
    return NodeStream::Target{sink->sink.name, sink->sink.sampleSpec.rate, sink->sink.sampleSpec.channels, nullptr};
}

std::optional<NodeStream::Target> PipeWireServer::State::captureTarget(const Aggregate& aggregate) const {
    const SinkMirror::Device* sink = tappedSink(aggregate);
    if (sink == nullptr) return std::nullopt;
    auto node = nodes.find(sink->sink.index);
    // With a level, the capture multiplies each channel by a gain that follows it. A sink whose
    // node is not in nodes counts as not attenuated: its target gets nullptr and the samples pass
    // unchanged.
    bool attenuated = node != nodes.end() && node->second->monitorCarriesVolume;
    return NodeStream::Target{sink->sink.name, sink->sink.sampleSpec.rate, NodeStream::kCaptureChannels,
                              attenuated ? sink->level : nullptr};
}

// Opens the stream and pairs it with an unpaired one of the other direction. An output is opened
// as triggered only if a capture is there to lead it. A capture opens first, then has a waiting
// output reopened as triggered and leads it if that succeeds. The result speaks for `stream`
// alone: a capture whose output could not be reopened still returns true.
bool PipeWireServer::State::open(NodeStream& stream, const NodeStream::Target& target, bool stopped) {
    if (stream.direction() == NodeStream::Direction::playback) {
        NodeStream* capture = unpaired(NodeStream::Direction::capture, &stream);
        if (!stream.open(target, !stopped, capture != nullptr)) return false;
        if (capture != nullptr) capture->lead(&stream);
        return true;
    }
    if (!stream.open(target, !stopped)) return false;
    NodeStream* output = unpaired(NodeStream::Direction::playback, &stream);
    if (output != nullptr && output->reopen(true)) stream.lead(output);
    return true;
}

uint32_t PipeWireServer::State::safetyOffsetFrames(AudioObjectID device, bool capture) const {
    const NodeStream* stream =
        streamOn(device, capture ? NodeStream::Direction::capture : NodeStream::Direction::playback);
    if (stream == nullptr) return 0;
    // Either half of a pair needs no offset. An unpaired stream reports its latest cycle, so one
    // that last ran 512 frames gives 512.
    return stream->follower() != nullptr || stream->led() ? 0 : stream->cycleFrames();
}

std::optional<uint32_t> PipeWireServer::State::cycleFrames(AudioObjectID device, bool capture) const {
    const NodeStream* stream =
        streamOn(device, capture ? NodeStream::Direction::capture : NodeStream::Direction::playback);
    if (stream == nullptr) return std::nullopt;
    if (stream->led()) return kLedOutputMargin;
    const uint32_t cycle = stream->cycleFrames();
    // A capture that leads an output never reports less than kDefaultCycleFrames, however short
    // its latest cycle was; an unpaired stream reports the cycle as it is.
    return stream->follower() != nullptr ? std::max(cycle, NodeStream::kDefaultCycleFrames) : cycle;
}

void PipeWireServer::State::updateIdleLocked(bool holdOver) {
    const SinkMirror::Device* sink = mirror.virtualDevice();
    const bool routing = sink != nullptr && streamOn(sink->id, NodeStream::Direction::capture) != nullptr;
    const bool playing = routing && anotherClientPlays();
    if (playing || !routing || holdOver) {
        idleTimer->cancel();
        // Playing, or no routing, gives false here. Only holdOver, with the capture routed and
        // nothing playing, gives true; without it that same case just arms the timer, and a timer
        // already armed is left alone so that repeated calls do not lengthen the hold.
        setIdle(routing && !playing);
    } else if (!idle && !idleTimer->armed()) {
        // The hold counts from the end of the last sound, or from the start of the routing.
        idleTimer->arm(std::chrono::duration_cast<std::chrono::milliseconds>(pulse::kIdleHold));
    }
    // Comes after setIdle because armStallCheck does nothing while idle: leaving idle has to start
    // the checks again.
    armStallCheck();
}

void PipeWireServer::State::checkForStalls() {
    std::lock_guard guard(mutex);
    bool stalled = false;
    for (auto& [record, proc] : procs) {
        NodeStream* stream = proc->stream.get();
        // stalledSinceChecks does the counting itself: each call that finds the cycle count
        // unchanged on a running stream adds a quiet check. Call it once per turn, or a stream
        // would pass for stalled too early.
        if (stream == nullptr || !stream->stalledSinceChecks()) continue;
        SystemLog::log("kwamp: the sound server stopped running kwAmp's %s stream; opening it again",
                       stream->direction() == NodeStream::Direction::capture ? "capture" : "output");
        // If this is a capture, its triggered output is paused but keeps its stream, ready to be
        // led again; handBack would reopen it untriggered at once.
        stream->close(NodeStream::Follower::park);
        stalled = true;
    }
    // Waits until the loop has closed every stalled stream, so that none is paired with one about
    // to be closed.
    if (stalled) reviveStreamsAndOutputs();
    armStallCheck();
}

// The checks end by themselves when idle or when no live stream is left, so whatever ends either
// state must arm them again.
void PipeWireServer::State::armStallCheck() {
    if (idle || stallTimer->armed()) return;
    const bool watched = std::any_of(procs.begin(), procs.end(), [](const auto& entry) {
        return entry.second->stream && !entry.second->stream->dead();
    });
    if (watched) stallTimer->arm(kStallCheck);
}

bool PipeWireServer::State::anotherClientPlays() const {
    const SinkMirror::Device* sink = mirror.virtualDevice();
    if (sink == nullptr) return false;
    return std::any_of(links.begin(), links.end(), [&](const auto& entry) {
        // The sink's index is compared as a graph node id. A link counts only when its source is a
        // known player that is running, so a paused player that stays linked does not keep the
        // desktop awake.
        if (entry.second.inputNode != sink->sink.index) return false;
        auto player = players.find(entry.second.outputNode);
        // Our own playback is no sound of the desktop's, wherever it goes.
        return player != players.end() && player->second->running && !ownsNode(entry.second.outputNode);
    });
}

bool PipeWireServer::State::ownsNode(uint32_t node) const {
    // A closed stream reports SPA_ID_INVALID, which matches no node of the graph.
    return std::any_of(procs.begin(), procs.end(), [&](const auto& entry) {
        return entry.second->stream && entry.second->stream->nodeID() == node;
    });
}

// Closes the streams that target `node` but leaves their NodeStream objects in procs, so their
// sample counts carry on when they are opened again.
void PipeWireServer::State::suspendStreams(const std::string& node, bool capturesOnly) {
    for (auto& [record, proc] : procs) {
        NodeStream* stream = proc->stream.get();
        if (stream == nullptr || stream->targetNode() != node) continue;
        if (capturesOnly && stream->direction() != NodeStream::Direction::capture) continue;
        // Captures that are coming back with their sink keep their outputs' streams.
        stream->close(capturesOnly ? NodeStream::Follower::park : NodeStream::Follower::handBack);
    }
}

void PipeWireServer::State::reviveStreamsAndOutputs() {
    // Goes first, since a capture that comes back and leads a parked output clears its parked
    // state. Outputs still parked afterwards have no capture to trigger them, so they are reopened
    // for the graph to schedule.
    reviveStreams();
    for (auto& [record, proc] : procs) {
        if (proc->stream && proc->stream->parked()) proc->stream->reopen(false);
    }
}

}  // namespace pipewire
