// Process taps, aggregate devices, and the I/O procedures that run through streams.

#include <algorithm>

#include "platform/pulse/PulseAudioServer.h"
#include "platform/pulse/ServerState.h"

namespace pulse {

namespace {

using State = PulseAudioServer::State;

std::optional<IOStream::Target> playbackTarget(const State& s, AudioObjectID device) {
    const SinkMirror::Device* sink = s.mirror.device(device);
    if (sink == nullptr || sink->detached || s.mirror.handingOver(device)) return std::nullopt;
    return IOStream::Target{sink->sink.name, sink->sink.sampleSpec, sink->sink.channelMap, nullptr};
}

}  // namespace

const IOStream* PulseAudioServer::State::streamOn(AudioObjectID device, IOStream::Direction direction) const {
    const SinkMirror::Device* sink = mirror.device(device);
    for (const auto& [record, proc] : procs) {
        const IOStream* stream = proc->stream.get();
        if (!proc->started || stream == nullptr || stream->dead() || stream->direction() != direction) continue;
        bool on = proc->device == device ||
                  (sink != nullptr && direction == IOStream::Direction::capture &&
                   stream->targetName() == sink->sink.monitorSource);
        if (on) return stream;
    }
    return nullptr;
}

std::optional<uint32_t> PulseAudioServer::State::cycleFrames(AudioObjectID device, bool capture) const {
    const IOStream* stream = streamOn(device, capture ? IOStream::Direction::capture : IOStream::Direction::playback);
    if (stream == nullptr) return std::nullopt;
    return stream->cycleFrames();
}

OSStatus PulseAudioServer::State::withLoopLock(const std::function<OSStatus()>& write) {
    Connection::Lock lock(*connection);
    return write();
}

std::optional<IOStream::Target> PulseAudioServer::State::captureTarget(const Aggregate& aggregate) const {
    auto tap = taps.find(aggregate.tap);
    if (tap == taps.end()) return std::nullopt;
    const SinkMirror::Device* sink = mirror.deviceByName(tap->second.deviceUID);
    if (sink == nullptr || sink->detached || mirror.handingOver(sink->id)) return std::nullopt;
    pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, sink->sink.sampleSpec.rate, MonitorLevel::kChannels};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    return IOStream::Target{sink->sink.monitorSource, sampleSpec, map, sink->level};
}

void PulseAudioServer::State::reviveStreams() {
    for (auto& [record, proc] : procs) {
        if (!proc->started || (proc->stream && !proc->stream->dead())) continue;
        auto aggregate = aggregates.find(proc->device);
        bool capture = aggregate != aggregates.end();
        std::optional<IOStream::Target> target =
            capture ? captureTarget(aggregate->second) : playbackTarget(*this, proc->device);
        if (!target) continue;
        if (!proc->stream) {
            proc->stream = std::make_unique<IOStream>(
                *connection, capture ? IOStream::Direction::capture : IOStream::Direction::playback, proc->device,
                proc->proc, proc->clientData);
        }
        proc->stream->open(*target);
    }
}

bool PulseAudioServer::State::playingOn(AudioObjectID device) const {
    return std::any_of(procs.begin(), procs.end(),
                       [&](const auto& entry) { return entry.second->started && entry.second->device == device; });
}

void PulseAudioServer::State::suspendCaptures(const std::string& monitorSource) {
    for (auto& [record, proc] : procs) {
        IOStream* stream = proc->stream.get();
        if (stream != nullptr && stream->direction() == IOStream::Direction::capture &&
            stream->targetName() == monitorSource) {
            stream->close();
        }
    }
}

OSStatus PulseAudioServer::createProcessTap(const CATapDescription& description, AudioObjectID& outTapID) {
    return state_->createProcessTap(description, outTapID);
}

OSStatus PulseAudioServer::destroyProcessTap(AudioObjectID tapID) {
    Connection::Lock lock(*state_->connection);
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
    return kAudioHardwareNoError;
}

OSStatus PulseAudioServer::createAggregateDevice(const CFDictionary& description, AudioObjectID& outDeviceID) {
    return state_->createAggregateDevice(description, outDeviceID);
}

OSStatus PulseAudioServer::destroyAggregateDevice(AudioObjectID deviceID) {
    Connection::Lock lock(*state_->connection);
    std::lock_guard guard(state_->mutex);
    if (state_->aggregates.erase(deviceID) == 0) return kAudioHardwareBadObjectError;
    std::erase_if(state_->procs, [&](const auto& entry) { return entry.second->device == deviceID; });
    return kAudioHardwareNoError;
}

OSStatus PulseAudioServer::createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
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

OSStatus PulseAudioServer::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    Connection::Lock lock(*state_->connection);
    std::lock_guard guard(state_->mutex);
    auto found = state_->procs.find(procID);
    if (found == state_->procs.end() || found->second->device != device) {
        bool known = state_->mirror.device(device) != nullptr || state_->aggregates.count(device) != 0;
        return known ? kAudioHardwareIllegalOperationError : kAudioHardwareBadObjectError;
    }
    state_->procs.erase(found);
    if (!state_->playingOn(device)) state_->mirror.forget(device);
    return kAudioHardwareNoError;
}

OSStatus PulseAudioServer::deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
    State& s = *state_;
    if (!s.connection->ready()) return kAudioHardwareNotRunningError;
    Connection::Lock lock(*s.connection);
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
        std::optional<IOStream::Target> target =
            capture ? s.captureTarget(aggregate->second) : playbackTarget(s, device);
        if (!target) return kAudioHardwareBadDeviceError;
        if (!proc.stream) {
            proc.stream = std::make_unique<IOStream>(
                *s.connection, capture ? IOStream::Direction::capture : IOStream::Direction::playback, device,
                proc.proc, proc.clientData);
        }
        if (!proc.stream->open(*target)) {
            proc.stream.reset();
            return kAudioHardwareUnspecifiedError;
        }
        proc.started = true;
    }
    if (s.connection->inLoopThread()) return kAudioHardwareNoError;

    // The procedure's registration may go while the wait gives the lock up: look it up anew.
    auto settled = [&] {
        std::lock_guard guard(s.mutex);
        auto found = s.procs.find(procID);
        return found == s.procs.end() || !found->second->stream || !found->second->stream->opening();
    };
    s.connection->waitUntil(settled);
    std::lock_guard guard(s.mutex);
    auto found = s.procs.find(procID);
    if (found == s.procs.end()) return kAudioHardwareIllegalOperationError;
    Proc& proc = *found->second;
    if (proc.stream && proc.stream->ready()) return kAudioHardwareNoError;
    proc.stream.reset();
    proc.started = false;
    return s.connection->ready() ? kAudioHardwareUnspecifiedError : kAudioHardwareNotRunningError;
}

OSStatus PulseAudioServer::deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
    Connection::Lock lock(*state_->connection);
    std::lock_guard guard(state_->mutex);
    auto found = state_->procs.find(procID);
    if (found == state_->procs.end() || found->second->device != device) {
        bool known = state_->mirror.device(device) != nullptr || state_->aggregates.count(device) != 0;
        return known ? kAudioHardwareIllegalOperationError : kAudioHardwareBadObjectError;
    }
    found->second->started = false;
    found->second->stream.reset();
    if (!state_->playingOn(device)) state_->mirror.forget(device);
    return kAudioHardwareNoError;
}

}  // namespace pulse
