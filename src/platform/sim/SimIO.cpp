// I/O procedures and the device clocks. A device runs while at least one of
// its procedures is started. Cycle k of a run is timed from k alone (no
// accumulated rounding): it falls at the run's anchor plus the frames of the
// cycles since the anchor at the device's actual rate, nominal rate times
// (1 + ppm / 1e6). The clock's call for a cycle only hands it to the device's
// own serial queue, whose thread is the device's IO thread; the cycle then
// times the next one.
//
// Stopping or destroying a procedure waits for a cycle in progress on another
// thread to end, so that once the call returns the procedure is not running
// and will not be called again.

#include <algorithm>
#include <cmath>

#include "platform/sim/SimState.h"

namespace sim {

using detail::Device;
using detail::SimProc;
using detail::State;

namespace detail {

bool State::idle(int64_t now) const {
    if (!idleAfterNs) return false;
    for (const auto& [id, app] : apps) {
        const Device* device = liveDevice(app.device);
        if (device != nullptr && device->kind == Kind::virtualDevice) return false;
    }
    return now - quietSinceNs >= *idleAfterNs;
}

namespace {

int64_t cycleDeadline(const Device& d, uint64_t cycle) {
    const double actualRate = d.rate * (1.0 + d.ppm * 1e-6);
    const double frames = static_cast<double>(cycle - d.io.anchorCycle) * d.bufferFrames;
    return d.io.anchorNs + std::llround(frames * 1e9 / actualRate);
}

void runCycle(State& s, Device& d, uint64_t generation);

// Times the run's next cycle on the platform clock.
void scheduleNext(State& s, Device& d) {
    Io& io = d.io;
    State* state = &s;
    Device* device = &d;
    io.pending = dispatch::clock().callAt(
        cycleDeadline(d, io.cycle), [gate = io.gate, state, device, generation = io.generation] {
            std::lock_guard lock(gate->mutex);
            if (gate->queue) gate->queue->async([state, device, generation] { runCycle(*state, *device, generation); });
        });
}

// The aggregate's input for this cycle: what the apps play into the tapped
// device, each continuing from the frames it has already delivered here.
void renderTappedApps(State& s, Device& d) {
    Io& io = d.io;
    std::fill(io.inputData.begin(), io.inputData.end(), 0.0f);
    if (d.tap == kAudioObjectUnknown || !s.liveDevice(d.tappedDevice)) return;
    const uint32_t frames = d.bufferFrames;
    const uint32_t channels = d.inputChannels;
    for (auto& [appID, app] : s.apps) {
        if (app.device != d.tappedDevice) continue;
        auto position = std::find_if(io.appFrames.begin(), io.appFrames.end(),
                                     [id = appID](const auto& entry) { return entry.first == id; });
        if (position == io.appFrames.end()) position = io.appFrames.emplace(io.appFrames.end(), appID, 0);
        const uint64_t first = position->second;
        for (uint32_t i = 0; i < frames; ++i) {
            for (uint32_t c = 0; c < channels; ++c) {
                const float v = app.signal.sample(first + i, c, d.rate);
                const size_t at = d.inputInterleaved ? size_t{i} * channels + c : size_t{c} * frames + i;
                io.inputData[at] += v;
            }
        }
        position->second = first + frames;
    }
}

void resetOutputList(Device& d) {
    AudioBufferList& list = *d.io.outputList->get();
    const uint32_t frames = d.bufferFrames;
    for (uint32_t c = 0; c < d.outputChannels; ++c) {
        list.buffer(c) = AudioBuffer{1, frames * 4, d.io.outputData.data() + size_t{c} * frames};
    }
    std::fill(d.io.outputData.begin(), d.io.outputData.end(), 0.0f);
}

void runCycle(State& s, Device& d, uint64_t generation) {
    std::unique_lock lock(s.mutex);
    Io& io = d.io;
    if (!io.running || io.generation != generation) return;
    const uint64_t k = io.cycle;
    // An idle cycle passes as a missed one: the device's time runs on.
    const bool idle = s.idle(dispatch::clock().now());
    if (io.missedCycles > 0 || idle) {
        if (!idle) --io.missedCycles;
        for (auto& channel : io.recording) channel.insert(channel.end(), d.bufferFrames, 0.0f);
        io.cycle = k + 1;
        scheduleNext(s, d);
        return;
    }
    AudioTimeStamp stamp{};
    stamp.mSampleTime = d.initialSampleTime + static_cast<double>(k) * d.bufferFrames;
    stamp.mHostTime = static_cast<uint64_t>(cycleDeadline(d, k));
    stamp.mRateScalar = 1.0 + d.ppm * 1e-6;
    stamp.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid | kAudioTimeStampRateScalarValid;

    if (d.kind == Kind::aggregate) renderTappedApps(s, d);
    std::fill(io.mix.begin(), io.mix.end(), 0.0f);
    io.calls.clear();
    io.calls.reserve(io.procs.size());  // grows only when a procedure was added
    for (const auto& proc : io.procs) {
        if (proc->started.load()) io.calls.push_back({proc->proc, proc->clientData, proc.get()});
    }
    io.inCycle = true;
    lock.unlock();

    const AudioBufferList* input = io.inputList ? io.inputList->get() : nullptr;
    AudioBufferList* output = io.outputList ? io.outputList->get() : nullptr;
    for (const ProcCall& call : io.calls) {
        if (!call.record->started.load()) continue;  // stopped by an earlier procedure of this cycle
        if (output) resetOutputList(d);
        call.proc(d.id, &stamp, input, &stamp, output, &stamp, call.clientData);
        if (output) {
            std::transform(io.mix.begin(), io.mix.end(), io.outputData.begin(), io.mix.begin(),
                           [](float sum, float v) { return sum + v; });
        }
    }

    lock.lock();
    io.inCycle = false;
    io.retired.clear();
    s.cycleEnded.notify_all();
    for (uint32_t c = 0; c < io.recording.size(); ++c) {
        const float* channel = io.mix.data() + size_t{c} * d.bufferFrames;
        io.recording[c].insert(io.recording[c].end(), channel, channel + d.bufferFrames);
    }
    // A procedure may have stopped the device during the cycle, or stopped and
    // started it again: a new run keeps its own count.
    const bool sameRun = io.generation == generation;
    if (sameRun || !io.running) io.cycle = k + 1;
    if (sameRun && io.running) scheduleNext(s, d);
}

}  // namespace

void allocateBuffers(Device& d) {
    Io& io = d.io;
    const size_t frames = d.bufferFrames;
    if (d.inputChannels > 0) {
        const uint32_t buffers = d.inputInterleaved ? 1 : d.inputChannels;
        const uint32_t channelsPerBuffer = d.inputInterleaved ? d.inputChannels : 1;
        io.inputData.assign(frames * d.inputChannels, 0.0f);
        io.inputList = std::make_unique<AudioBufferListStorage>(buffers);
        for (uint32_t b = 0; b < buffers; ++b) {
            const auto bytes = static_cast<uint32_t>(frames * 4 * channelsPerBuffer);
            io.inputList->get()->buffer(b) = AudioBuffer{channelsPerBuffer, bytes, io.inputData.data() + b * frames};
        }
    }
    if (d.outputChannels > 0) {
        io.outputData.assign(frames * d.outputChannels, 0.0f);
        io.mix.assign(frames * d.outputChannels, 0.0f);
        io.outputList = std::make_unique<AudioBufferListStorage>(d.outputChannels);
        io.recording.resize(d.outputChannels);
    }
}

void startRun(State& s, Device& d) {
    Io& io = d.io;
    if (!io.queue) {
        io.queue = DispatchQueue::makeSerial("kwamp.sim.io." + d.uid);
        io.gate = std::make_shared<Gate>();
        std::lock_guard gateLock(io.gate->mutex);
        io.gate->queue = io.queue.get();
    }
    io.running = true;
    ++io.generation;
    io.cycle = 0;
    io.anchorCycle = 0;
    io.anchorNs = dispatch::clock().now();
    scheduleNext(s, d);
}

void stopRun(Device& d) {
    Io& io = d.io;
    if (!io.running) return;
    io.running = false;
    ++io.generation;
    if (io.pending) dispatch::clock().cancel(*io.pending);
    io.pending.reset();
}

void waitForCycle(State& s, Device& d, std::unique_lock<std::mutex>& lock) {
    if (d.io.queue && d.io.queue->isCurrent()) return;
    s.cycleEnded.wait(lock, [&] { return !d.io.inCycle; });
}

void reanchor(Device& d) {
    Io& io = d.io;
    if (!io.running) return;
    io.anchorNs = cycleDeadline(d, io.cycle);
    io.anchorCycle = io.cycle;
}

std::shared_ptr<DispatchQueue> retire(State& s, Device& d, std::unique_lock<std::mutex>& lock) {
    stopRun(d);
    for (auto& proc : d.io.procs) proc->started.store(false);
    waitForCycle(s, d, lock);
    if (d.io.inCycle) {
        // Called from the device's own cycle: its procedures are freed when it ends.
        for (auto& proc : d.io.procs) d.io.retired.push_back(std::move(proc));
    }
    d.io.procs.clear();
    if (!d.io.queue) return nullptr;
    {
        std::lock_guard gateLock(d.io.gate->mutex);
        d.io.gate->queue = nullptr;
    }
    // A queue cannot be released from its own thread; the server keeps it until it goes.
    if (d.io.queue->isCurrent()) return nullptr;
    return std::move(d.io.queue);
}

}  // namespace detail

namespace {

// The registration `id` names on the device, or null: an ID is never dereferenced before it is found.
SimProc* findProc(Device& d, AudioDeviceIOProcID id) {
    auto found = std::find_if(d.io.procs.begin(), d.io.procs.end(),
                              [&](const auto& p) { return static_cast<AudioDeviceIOProcID>(p.get()) == id; });
    return found == d.io.procs.end() ? nullptr : found->get();
}

// The procedure is stopped; the device stops with its last started procedure.
void stopProc(State& s, Device& d, SimProc& proc, std::unique_lock<std::mutex>& lock) {
    proc.started.store(false);
    if (std::none_of(d.io.procs.begin(), d.io.procs.end(), [](const auto& p) { return p->started.load(); })) {
        detail::stopRun(d);
    }
    detail::waitForCycle(s, d, lock);
}

}  // namespace

OSStatus SimAudioServer::createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                        AudioDeviceIOProcID& outProcID) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    s.callLog.push_back("createIOProc " + std::to_string(device));
    if (proc == nullptr) return kAudio_ParamError;
    Device* d = s.liveDevice(device);
    if (!d) return kAudioHardwareBadObjectError;
    if (const auto fault = s.callFault(Call::createIOProc, device)) {
        if (*fault == kAudioHardwareNoError) outProcID = nullptr;
        return *fault;
    }
    auto record = std::make_unique<SimProc>();
    record->proc = proc;
    record->clientData = clientData;
    outProcID = record.get();
    d->io.procs.push_back(std::move(record));
    return kAudioHardwareNoError;
}

OSStatus SimAudioServer::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::unique_lock lock(state_->mutex);
    State& s = *state_;
    s.callLog.push_back("destroyIOProc " + std::to_string(device));
    Device* d = s.liveDevice(device);
    if (!d) return kAudioHardwareBadObjectError;
    SimProc* proc = findProc(*d, procID);
    if (!proc) return kAudioHardwareIllegalOperationError;
    stopProc(s, *d, *proc, lock);
    // The lock was let go while the cycle ended: another call may have taken the registration meanwhile.
    auto& procs = d->io.procs;
    auto found = std::find_if(procs.begin(), procs.end(), [&](const auto& p) { return p.get() == proc; });
    if (found == procs.end()) return kAudioHardwareNoError;
    if (d->io.inCycle) d->io.retired.push_back(std::move(*found));
    procs.erase(found);
    return kAudioHardwareNoError;
}

OSStatus SimAudioServer::deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    s.callLog.push_back("start " + std::to_string(device));
    if (s.shutDown) return kAudioHardwareNotRunningError;
    Device* d = s.liveDevice(device);
    if (!d) return kAudioHardwareBadDeviceError;
    SimProc* proc = findProc(*d, procID);
    if (!proc) return kAudioHardwareIllegalOperationError;
    if (const auto fault = s.callFault(Call::start, device)) return *fault;
    proc->started.store(true);
    if (!d->io.running) detail::startRun(s, *d);
    return kAudioHardwareNoError;
}

OSStatus SimAudioServer::deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::unique_lock lock(state_->mutex);
    State& s = *state_;
    s.callLog.push_back("stop " + std::to_string(device));
    Device* d = s.liveDevice(device);
    if (!d) return kAudioHardwareBadObjectError;
    SimProc* proc = findProc(*d, procID);
    if (!proc) return kAudioHardwareIllegalOperationError;
    stopProc(s, *d, *proc, lock);
    return kAudioHardwareNoError;
}

}  // namespace sim
