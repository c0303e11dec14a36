// Process taps, aggregate devices, and the I/O procedures that run through streams.

#include <algorithm>

#include <pulse/rtclock.h>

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

void onSinkInputInfo(pa_context* context, const pa_sink_input_info* info, int eol, void* userdata) {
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
    static_cast<State*>(userdata)->updateIdle(true);
}

}  // namespace

void PulseAudioServer::State::sinkInputEvent(pa_subscription_event_type_t kind, uint32_t index) {
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        sinkInputs.erase(index);
        updateIdle();
    } else {
        connection->finish(pa_context_get_sink_input_info(connection->context(), index, &onSinkInputInfo, this));
    }
}

void PulseAudioServer::State::loadSinkInputs() {
    sinkInputs.clear();
    connection->finish(pa_context_get_sink_input_info_list(connection->context(), &onSinkInputInfo, this));
}

void PulseAudioServer::State::updateIdle(bool holdOver) {
    std::lock_guard lock(mutex);
    updateIdleLocked(holdOver);
}

void PulseAudioServer::State::updateIdleLocked(bool holdOver) {
    const SinkMirror::Device* sink = mirror.virtualDevice();
    const bool routing = sink != nullptr && streamOn(sink->id, IOStream::Direction::capture) != nullptr;
    const bool playing =
        sink != nullptr && std::any_of(sinkInputs.begin(), sinkInputs.end(), [&](const auto& entry) {
            return entry.second.sink == sink->sink.index && !entry.second.corked;
        });
    if (playing || !routing || holdOver) {
        if (idleTimer != nullptr) connection->api()->time_free(idleTimer);
        idleTimer = nullptr;
        setIdle(routing && !playing);
    } else if (!idle && idleTimer == nullptr) {
        // The hold counts from the end of the last sound, or from the start of the routing.
        idleTimer = pa_context_rttime_new(connection->context(), pa_rtclock_now() + kIdleHoldUsec, &onIdleHold, this);
    }
}

void PulseAudioServer::State::setIdle(bool quiet) {
    if (quiet == idle) return;
    idle = quiet;
    for (auto& [record, proc] : procs) {
        if (proc->stream) proc->stream->setCorked(quiet);
    }
}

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
        proc->stream->open(*target, idle);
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
    state_->updateIdleLocked();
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
    state_->updateIdleLocked();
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
    state_->updateIdleLocked();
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
        if (!proc.stream->open(*target, s.idle)) {
            proc.stream.reset();
            return kAudioHardwareUnspecifiedError;
        }
        proc.started = true;
        s.updateIdleLocked();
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
    state_->updateIdleLocked();
    return kAudioHardwareNoError;
}

}  // namespace pulse
