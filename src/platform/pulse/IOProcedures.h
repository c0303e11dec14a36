#pragma once
// What both real servers' backends keep of the I/O procedures, and the
// requests on them, their aggregates and taps that both answer alike. A
// procedure is started from deviceStart to deviceStop whether its stream runs
// or not: a sink or a server that goes closes the stream, and reviveStreams
// opens it again once its sink is back. While `idle`, every stream stands
// stopped (corked, inactive), the ones opened meanwhile included. A stream is
// opened, closed and destroyed with the loop lock and `mutex` both held, so a
// holder of either may look at it.
//
// `Backend` derives from IOProcedures<Backend, Stream, EventLoop> and supplies
// what depends on its server:
//   EventLoop& eventLoop() const;  // its Lock is the loop lock
//   std::optional<typename Stream::Target> captureTarget(const Aggregate&) const;
//   std::optional<typename Stream::Target> playbackTarget(AudioObjectID device) const;
//   bool captures(const Stream&, const SinkMirror::Device&) const;  // records that sink's sound
//   bool open(Stream&, const typename Stream::Target&, bool stopped);
//   static void setStopped(Stream&, bool stopped);
//   void updateIdleLocked(bool holdOver);  // both locks are held
// (each under `mutex`, the opening and stopping with the loop lock too).

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/pulse/MirrorState.h"

namespace pulse {

// An I/O procedure registration; its address is the procedure ID handed out.
template <typename Stream>
struct Proc final : AudioDeviceIOProcRecord {
    AudioObjectID device = kAudioObjectUnknown;
    bool started = false;  // started and not stopped, whether its stream runs or not
    std::unique_ptr<Stream> stream;
};

template <typename Backend, typename Stream, typename EventLoop>
struct IOProcedures : MirrorState {
    using Direction = typename Stream::Direction;
    using Target = typename Stream::Target;

    std::map<const AudioDeviceIOProcRecord*, std::unique_ptr<Proc<Stream>>> procs;
    bool idle = false;  // kept on the loop thread, read under `mutex` too

    // MirrorState: the AudioServer's requests, with no lock held.
    OSStatus destroyProcessTap(AudioObjectID tapID) override {
        typename EventLoop::Lock lock(backend().eventLoop());
        std::lock_guard guard(mutex);
        if (taps.erase(tapID) == 0) return kAudioHardwareBadObjectError;
        // An aggregate built on the tap stays, capturing nothing.
        for (auto& [id, aggregate] : aggregates) {
            if (aggregate.tap != tapID) continue;
            aggregate.tap = kAudioObjectUnknown;
            for (auto& [record, proc] : procs) {
                if (proc->device == id && proc->stream) proc->stream->close();
            }
        }
        backend().updateIdleLocked();
        return kAudioHardwareNoError;
    }

    OSStatus destroyAggregateDevice(AudioObjectID deviceID) override {
        typename EventLoop::Lock lock(backend().eventLoop());
        std::lock_guard guard(mutex);
        if (aggregates.erase(deviceID) == 0) return kAudioHardwareBadObjectError;
        std::erase_if(procs, [&](const auto& entry) { return entry.second->device == deviceID; });
        backend().updateIdleLocked();
        return kAudioHardwareNoError;
    }

    OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                            AudioDeviceIOProcID& outProcID) override {
        if (proc == nullptr) return kAudio_ParamError;
        std::lock_guard lock(mutex);
        if (!known(device)) return kAudioHardwareBadObjectError;
        auto record = std::make_unique<Proc<Stream>>();
        record->proc = proc;
        record->clientData = clientData;
        record->device = device;
        outProcID = record.get();
        procs.emplace(record.get(), std::move(record));
        return kAudioHardwareNoError;
    }

    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) override {
        return withRegistration(device, procID, [&](auto found) { procs.erase(found); });
    }

    // Opens the procedure's stream and, off the loop thread, waits until the
    // server has it running or has refused it.
    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) override {
        EventLoop& loop = backend().eventLoop();
        if (!loop.ready()) return kAudioHardwareNotRunningError;
        typename EventLoop::Lock lock(loop);
        // Lost while the lock was waited for: there is no connection to open a stream on.
        if (!loop.ready()) return kAudioHardwareNotRunningError;
        {
            std::lock_guard guard(mutex);
            if (!known(device)) return kAudioHardwareBadDeviceError;
            auto found = procs.find(procID);
            if (found == procs.end() || found->second->device != device) return kAudioHardwareIllegalOperationError;
            Proc<Stream>& proc = *found->second;
            if (proc.started && proc.stream && !proc.stream->dead()) return kAudioHardwareNoError;
            std::optional<Target> target = streamFor(proc);
            if (!target) return kAudioHardwareBadDeviceError;
            if (!backend().open(*proc.stream, *target, idle)) {
                proc.stream.reset();
                return kAudioHardwareUnspecifiedError;
            }
            proc.started = true;
            backend().updateIdleLocked();
        }
        if (loop.inLoopThread()) return kAudioHardwareNoError;

        // The procedure's registration may go while the wait gives the lock up: look it up anew.
        auto settled = [&] {
            std::lock_guard guard(mutex);
            auto found = procs.find(procID);
            return found == procs.end() || !found->second->stream || !found->second->stream->opening();
        };
        loop.waitUntil(settled);
        std::lock_guard guard(mutex);
        auto found = procs.find(procID);
        if (found == procs.end()) return kAudioHardwareIllegalOperationError;
        Proc<Stream>& proc = *found->second;
        if (proc.stream && proc.stream->ready()) return kAudioHardwareNoError;
        proc.stream.reset();
        proc.started = false;
        return loop.ready() ? kAudioHardwareUnspecifiedError : kAudioHardwareNotRunningError;
    }

    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) override {
        return withRegistration(device, procID, [](auto found) {
            found->second->started = false;
            found->second->stream.reset();
        });
    }

    // The stream running in `direction` on a device, if any; `mutex` is held.
    // A sink's capture is a capture of its sound, through any aggregate.
    const Stream* streamOn(AudioObjectID device, Direction direction) const {
        const SinkMirror::Device* sink = mirror.device(device);
        for (const auto& [record, proc] : procs) {
            const Stream* stream = proc->stream.get();
            if (!proc->started || stream == nullptr || stream->dead() || stream->direction() != direction) continue;
            bool on = proc->device == device ||
                      (sink != nullptr && direction == Direction::capture && backend().captures(*stream, *sink));
            if (on) return stream;
        }
        return nullptr;
    }

    // A stream open in `direction`, other than `except`, that leads none and
    // is led by none; `mutex` is held.
    Stream* unpaired(Direction direction, const Stream* except) {
        for (auto& [record, proc] : procs) {
            Stream* other = proc->stream.get();
            if (other == nullptr || other == except || other->dead() || other->direction() != direction) continue;
            if (other->follower() == nullptr && !other->led()) return other;
        }
        return nullptr;
    }

    // Reopens the started procedures whose stream is not running and whose
    // sink is there (a capture's tapped sink, a playback's own, back after it
    // went); both locks are held.
    void reviveStreams() {
        for (auto& [record, proc] : procs) {
            if (!proc->started || (proc->stream && !proc->stream->dead())) continue;
            if (std::optional<Target> target = streamFor(*proc)) backend().open(*proc->stream, *target, idle);
        }
    }

    // Whether a started procedure plays on the device; `mutex` is held.
    bool playingOn(AudioObjectID device) const {
        return std::any_of(procs.begin(), procs.end(),
                           [&](const auto& entry) { return entry.second->started && entry.second->device == device; });
    }

    // Takes what plays into the virtual sink now: restarts the streams at
    // once, stops them once the hold is over (holdOver: it is). The loop lock
    // is held, `mutex` is not.
    void updateIdle(bool holdOver = false) {
        std::lock_guard lock(mutex);
        backend().updateIdleLocked(holdOver);
    }

    // The connection is lost: every stream closes (its procedure stays
    // started, to resume with its sink), the next connection starts awake,
    // and the virtual device's name is the next server's to tell. The changes
    // to tell listeners: every sink goes. `mutex` is held.
    std::vector<PropertyChange> closeForLostConnection() {
        for (auto& [record, proc] : procs) {
            if (proc->stream) proc->stream->close();
        }
        customName.reset();
        idle = false;
        return mirror.disconnect();
    }

    // Stops or restarts every stream; both locks are held.
    void setIdle(bool quiet) {
        if (quiet == idle) return;
        idle = quiet;
        for (auto& [record, proc] : procs) {
            if (proc->stream) Backend::setStopped(*proc->stream, quiet);
        }
    }

    // The sink a stream on the device would play to, and the sink the
    // aggregate's tap records: none while it is gone or being recreated.
    // `mutex` is held.
    const SinkMirror::Device* playbackSink(AudioObjectID device) const {
        const SinkMirror::Device* sink = mirror.device(device);
        return sink == nullptr || sink->detached || mirror.handingOver(device) ? nullptr : sink;
    }
    const SinkMirror::Device* tappedSink(const Aggregate& aggregate) const {
        auto tap = taps.find(aggregate.tap);
        if (tap == taps.end()) return nullptr;
        const SinkMirror::Device* sink = mirror.deviceByName(tap->second.deviceUID);
        return sink == nullptr || sink->detached || mirror.handingOver(sink->id) ? nullptr : sink;
    }

private:
    Backend& backend() { return static_cast<Backend&>(*this); }
    const Backend& backend() const { return static_cast<const Backend&>(*this); }

    // A sink or an aggregate of ours; `mutex` is held.
    bool known(AudioObjectID device) const { return mirror.device(device) != nullptr || aggregates.count(device) != 0; }

    // What a procedure on its device records from or plays to, with a stream
    // made for it (not opened) if it had none; nothing while its sink is gone
    // or being recreated. `mutex` is held.
    std::optional<Target> streamFor(Proc<Stream>& proc) {
        auto aggregate = aggregates.find(proc.device);
        bool capture = aggregate != aggregates.end();
        std::optional<Target> target =
            capture ? backend().captureTarget(aggregate->second) : backend().playbackTarget(proc.device);
        if (target && !proc.stream) {
            proc.stream = std::make_unique<Stream>(backend().eventLoop(),
                                                   capture ? Direction::capture : Direction::playback, proc.device,
                                                   proc.proc, proc.clientData);
        }
        return target;
    }

    // Runs `change` on a procedure's registration with both locks held, then
    // lets the device go from the mirror when nothing plays on it any more.
    template <typename Change>
    OSStatus withRegistration(AudioObjectID device, AudioDeviceIOProcID procID, Change change) {
        typename EventLoop::Lock lock(backend().eventLoop());
        std::lock_guard guard(mutex);
        auto found = procs.find(procID);
        if (found == procs.end() || found->second->device != device) {
            return known(device) ? kAudioHardwareIllegalOperationError : kAudioHardwareBadObjectError;
        }
        change(found);
        if (!playingOn(device)) mirror.forget(device);
        backend().updateIdleLocked();
        return kAudioHardwareNoError;
    }
};

}  // namespace pulse
