// Process taps, aggregate devices, and the I/O procedures that run through streams.

#include <algorithm>

#include "platform/pipewire/ServerState.h"
#include "platform/pulse/Idle.h"

namespace pipewire {

std::optional<NodeStream::Target> PipeWireServer::State::playbackTarget(AudioObjectID device) const {
    const SinkMirror::Device* sink = mirror.device(device);
    if (sink == nullptr || sink->detached || mirror.handingOver(device)) return std::nullopt;
    return NodeStream::Target{sink->sink.name, sink->sink.sampleSpec.rate, sink->sink.sampleSpec.channels, nullptr};
}

std::optional<NodeStream::Target> PipeWireServer::State::captureTarget(const Aggregate& aggregate) const {
    auto tap = taps.find(aggregate.tap);
    if (tap == taps.end()) return std::nullopt;
    const SinkMirror::Device* sink = mirror.deviceByName(tap->second.deviceUID);
    if (sink == nullptr || sink->detached || mirror.handingOver(sink->id)) return std::nullopt;
    auto node = nodes.find(sink->sink.index);
    bool attenuated = node != nodes.end() && node->second->monitorCarriesVolume;
    return NodeStream::Target{sink->sink.name, sink->sink.sampleSpec.rate, NodeStream::kCaptureChannels,
                              attenuated ? sink->level : nullptr};
}

const NodeStream* PipeWireServer::State::streamOn(AudioObjectID device, NodeStream::Direction direction) const {
    const SinkMirror::Device* sink = mirror.device(device);
    for (const auto& [record, proc] : procs) {
        const NodeStream* stream = proc->stream.get();
        if (!proc->started || stream == nullptr || stream->dead() || stream->direction() != direction) continue;
        bool on = proc->device == device || (sink != nullptr && direction == NodeStream::Direction::capture &&
                                             stream->targetNode() == sink->sink.name);
        if (on) return stream;
    }
    return nullptr;
}

std::optional<uint32_t> PipeWireServer::State::cycleFrames(AudioObjectID device, bool capture) const {
    const NodeStream* stream =
        streamOn(device, capture ? NodeStream::Direction::capture : NodeStream::Direction::playback);
    if (stream == nullptr) return std::nullopt;
    return stream->cycleFrames();
}

void PipeWireServer::State::updateIdle(bool holdOver) {
    std::lock_guard lock(mutex);
    updateIdleLocked(holdOver);
}

void PipeWireServer::State::updateIdleLocked(bool holdOver) {
    const SinkMirror::Device* sink = mirror.virtualDevice();
    const bool routing = sink != nullptr && streamOn(sink->id, NodeStream::Direction::capture) != nullptr;
    const bool playing = routing && anotherClientPlays();
    if (playing || !routing || holdOver) {
        idleTimer->cancel();
        setIdle(routing && !playing);
    } else if (!idle && !idleTimer->armed()) {
        // The hold counts from the end of the last sound, or from the start of the routing.
        idleTimer->arm(std::chrono::duration_cast<std::chrono::milliseconds>(pulse::kIdleHold));
    }
}

bool PipeWireServer::State::anotherClientPlays() const {
    const SinkMirror::Device* sink = mirror.virtualDevice();
    if (sink == nullptr) return false;
    return std::any_of(links.begin(), links.end(), [&](const auto& entry) {
        if (entry.second.inputNode != sink->sink.index) return false;
        auto player = players.find(entry.second.outputNode);
        // Our own playback is no sound of the desktop's, wherever it goes.
        return player != players.end() && player->second->running && !ownsNode(entry.second.outputNode);
    });
}

bool PipeWireServer::State::ownsNode(uint32_t node) const {
    return std::any_of(procs.begin(), procs.end(), [&](const auto& entry) {
        return entry.second->stream && entry.second->stream->nodeID() == node;
    });
}

void PipeWireServer::State::setIdle(bool quiet) {
    if (quiet == idle) return;
    idle = quiet;
    for (auto& [record, proc] : procs) {
        if (proc->stream) proc->stream->setActive(!quiet);
    }
}

void PipeWireServer::State::reviveStreams() {
    for (auto& [record, proc] : procs) {
        if (!proc->started || (proc->stream && !proc->stream->dead())) continue;
        auto aggregate = aggregates.find(proc->device);
        bool capture = aggregate != aggregates.end();
        std::optional<NodeStream::Target> target =
            capture ? captureTarget(aggregate->second) : playbackTarget(proc->device);
        if (!target) continue;
        if (!proc->stream) {
            proc->stream = std::make_unique<NodeStream>(
                *loop, capture ? NodeStream::Direction::capture : NodeStream::Direction::playback, proc->device,
                proc->proc, proc->clientData);
        }
        proc->stream->open(*target, !idle);
    }
}

bool PipeWireServer::State::playingOn(AudioObjectID device) const {
    return std::any_of(procs.begin(), procs.end(),
                       [&](const auto& entry) { return entry.second->started && entry.second->device == device; });
}

void PipeWireServer::State::suspendStreams(const std::string& node, bool capturesOnly) {
    for (auto& [record, proc] : procs) {
        NodeStream* stream = proc->stream.get();
        if (stream == nullptr || stream->targetNode() != node) continue;
        if (capturesOnly && stream->direction() != NodeStream::Direction::capture) continue;
        stream->close();
    }
}

OSStatus PipeWireServer::destroyProcessTap(AudioObjectID tapID) {
    Loop::Lock lock(*state_->loop);
    std::lock_guard guard(state_->mutex);
    if (state_->taps.erase(tapID) == 0) return kAudioHardwareBadObjectError;
    // An aggregate built on the tap stays, capturing nothing.
    for (auto& [id, aggregate] : state_->aggregates) {
        if (aggregate.tap != tapID) continue;
        aggregate.tap = kAudioObjectUnknown;
        for (auto& [record, proc] : state_->procs) {
            if (proc->device == id && proc->stream) proc->stream->close();
        }
    }
    state_->updateIdleLocked();
    return kAudioHardwareNoError;
}

OSStatus PipeWireServer::destroyAggregateDevice(AudioObjectID deviceID) {
    Loop::Lock lock(*state_->loop);
    std::lock_guard guard(state_->mutex);
    if (state_->aggregates.erase(deviceID) == 0) return kAudioHardwareBadObjectError;
    std::erase_if(state_->procs, [&](const auto& entry) { return entry.second->device == deviceID; });
    state_->updateIdleLocked();
    return kAudioHardwareNoError;
}

OSStatus PipeWireServer::createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                        AudioDeviceIOProcID& outProcID) {
    if (proc == nullptr) return kAudio_ParamError;
    std::lock_guard lock(state_->mutex);
    if (state_->mirror.device(device) == nullptr && state_->aggregates.count(device) == 0) {
        return kAudioHardwareBadObjectError;
    }
    auto record = std::make_unique<Proc>();
    record->proc = proc;
    record->clientData = clientData;
    record->device = device;
    outProcID = record.get();
    state_->procs.emplace(record.get(), std::move(record));
    return kAudioHardwareNoError;
}

OSStatus PipeWireServer::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    Loop::Lock lock(*state_->loop);
    std::lock_guard guard(state_->mutex);
    auto found = state_->procs.find(procID);
    if (found == state_->procs.end() || found->second->device != device) {
        bool known = state_->mirror.device(device) != nullptr || state_->aggregates.count(device) != 0;
        return known ? kAudioHardwareIllegalOperationError : kAudioHardwareBadObjectError;
    }
    state_->procs.erase(found);
    if (!state_->playingOn(device)) state_->mirror.forget(device);
    state_->updateIdleLocked();
    return kAudioHardwareNoError;
}

OSStatus PipeWireServer::deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
    State& s = *state_;
    if (!s.loop->ready()) return kAudioHardwareNotRunningError;
    Loop::Lock lock(*s.loop);
    // Lost while the lock was waited for: there is no core to open a stream on.
    if (!s.loop->ready()) return kAudioHardwareNotRunningError;
    {
        std::lock_guard guard(s.mutex);
        bool known = s.mirror.device(device) != nullptr || s.aggregates.count(device) != 0;
        if (!known) return kAudioHardwareBadDeviceError;
        auto found = s.procs.find(procID);
        if (found == s.procs.end() || found->second->device != device) return kAudioHardwareIllegalOperationError;
        Proc& proc = *found->second;
        if (proc.started && proc.stream && !proc.stream->dead()) return kAudioHardwareNoError;

        auto aggregate = s.aggregates.find(device);
        bool capture = aggregate != s.aggregates.end();
        std::optional<NodeStream::Target> target =
            capture ? s.captureTarget(aggregate->second) : s.playbackTarget(device);
        if (!target) return kAudioHardwareBadDeviceError;
        if (!proc.stream) {
            proc.stream = std::make_unique<NodeStream>(
                *s.loop, capture ? NodeStream::Direction::capture : NodeStream::Direction::playback, device,
                proc.proc, proc.clientData);
        }
        if (!proc.stream->open(*target, !s.idle)) {
            proc.stream.reset();
            return kAudioHardwareUnspecifiedError;
        }
        proc.started = true;
        s.updateIdleLocked();
    }
    if (s.loop->inLoopThread()) return kAudioHardwareNoError;

    // The procedure's registration may go while the wait gives the lock up: look it up anew.
    auto settled = [&] {
        std::lock_guard guard(s.mutex);
        auto found = s.procs.find(procID);
        return found == s.procs.end() || !found->second->stream || !found->second->stream->opening();
    };
    s.loop->waitUntil(settled);
    std::lock_guard guard(s.mutex);
    auto found = s.procs.find(procID);
    if (found == s.procs.end()) return kAudioHardwareIllegalOperationError;
    Proc& proc = *found->second;
    if (proc.stream && proc.stream->ready()) return kAudioHardwareNoError;
    proc.stream.reset();
    proc.started = false;
    return s.loop->ready() ? kAudioHardwareUnspecifiedError : kAudioHardwareNotRunningError;
}

OSStatus PipeWireServer::deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
    Loop::Lock lock(*state_->loop);
    std::lock_guard guard(state_->mutex);
    auto found = state_->procs.find(procID);
    if (found == state_->procs.end() || found->second->device != device) {
        bool known = state_->mirror.device(device) != nullptr || state_->aggregates.count(device) != 0;
        return known ? kAudioHardwareIllegalOperationError : kAudioHardwareBadObjectError;
    }
    found->second->started = false;
    found->second->stream.reset();
    if (!state_->playingOn(device)) state_->mirror.forget(device);
    state_->updateIdleLocked();
    return kAudioHardwareNoError;
}

}  // namespace pipewire
