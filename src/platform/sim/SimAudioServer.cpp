// The server's life, its devices, taps and aggregates, the scripting calls of
// the tests and what they inspect. Misuse of the scripting calls (an unknown
// device, impossible device values) throws std::invalid_argument, so that a
// broken test fails loudly; the AudioServer calls never throw and answer with
// a status.

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "platform/sim/SimState.h"

namespace sim {

using detail::Device;
using detail::Kind;
using detail::State;

namespace {

constexpr AudioObjectPropertyScope kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr AudioObjectPropertyAddress kDevicesAddress{kAudioHardwarePropertyDevices, kGlobal, 0};

// The server's methods call this while a scoped lock holds the mutex, so the throw also unlocks
// it.
void require(bool condition, const char* what) {
    if (!condition) throw std::invalid_argument(what);
}

// Hidden virtual devices and private aggregates exist without being listed, so removing one sends
// no change of the device list.
bool listed(const Device& d) {
    return !(d.kind == Kind::virtualDevice && !d.shown) && !(d.kind == Kind::aggregate && d.isPrivate);
}

// Checks the whole spec before it takes an ID, so a rejected spec leaves the model as it was. The
// device comes back without buffers and unannounced: the caller first sets the fields that differ,
// then calls allocateBuffers and notifies. The reference stays good after the move into the map,
// which takes over the pointer and not the object.
Device& makeDevice(State& s, Kind kind, const DeviceSpec& deviceSpec) {
    require(!deviceSpec.uid.empty(), "a device needs a UID");
    require(!s.liveDevice(deviceSpec.uid), "a device with this UID exists");
    // Infinity would pass the comparison with 0, hence the test for a finite value.
    require(std::isfinite(deviceSpec.nominalRate) && deviceSpec.nominalRate > 0.0, "the nominal rate must be positive");
    // The clock runs at the nominal rate times 1 + ppm / 1e6: 100 ppm makes 48000 Hz into 48004.8
    // Hz, and -1e6 ppm would make it 0.
    require(std::isfinite(deviceSpec.ppm) && deviceSpec.ppm > -1e6, "the clock error must leave a positive rate");
    require(deviceSpec.bufferFrames > 0, "a cycle needs at least one frame");
    for (uint32_t e : deviceSpec.volumeElements) require(e <= 31, "volume elements are 0 to 31");
    for (uint32_t e : deviceSpec.muteElements) require(e <= 31, "mute elements are 0 to 31");

    auto owned = std::make_unique<Device>();
    Device& d = *owned;
    d.id = s.newID();
    d.kind = kind;
    d.uid = deviceSpec.uid;
    d.name = deviceSpec.name;
    d.rate = deviceSpec.nominalRate;
    d.ppm = deviceSpec.ppm;
    d.bufferFrames = deviceSpec.bufferFrames;
    d.inputSafetyOffset = deviceSpec.inputSafetyOffset;
    d.outputSafetyOffset = deviceSpec.outputSafetyOffset;
    d.outputChannels = deviceSpec.outputChannels;
    d.inputChannels = deviceSpec.inputChannels;
    d.acceptsRateChange = deviceSpec.acceptsRateChange;
    for (uint32_t e : deviceSpec.volumeElements) d.volumes.emplace_back(e, deviceSpec.volume);
    for (uint32_t e : deviceSpec.muteElements) d.mutes.emplace_back(e, deviceSpec.muted);
    // By default a tap delivers as many channels as the device plays; addVirtualDevice replaces
    // this with its own count.
    d.tapChannels = deviceSpec.outputChannels;
    if (d.outputChannels > 0) {
        // Streams take their IDs from the same source as devices. The streams map leads from a
        // stream back to its device.
        d.outputStream = s.newID();
        s.streams.emplace(d.outputStream, d.id);
    }
    if (d.inputChannels > 0) {
        d.inputStream = s.newID();
        s.streams.emplace(d.inputStream, d.id);
    }
    s.devices.emplace(d.id, std::move(owned));
    return d;
}

// Takes the device out of the model; the caller releases the returned queue
// once the mutex is unlocked.
std::shared_ptr<DispatchQueue> removeLocked(State& s, Device& d, std::unique_lock<std::mutex>& lock) {
    // The device's own listeners are dropped without a word, while those of the system object stay
    // and hear of the changed list. The entry itself is not erased here: it stays in the devices
    // map marked as removed, which is why loops over that map test the flag. The lock goes to
    // retire by reference and must be held on entry.
    const bool wasListed = listed(d);
    d.removed = true;
    s.listeners.erase(d.id);
    s.releaseDefault(d);
    if (wasListed) s.notify(kAudioObjectSystemObject, kDevicesAddress);
    return detail::retire(s, d, lock);
}

// Makes a distinct UID from each tap ID, written as 12 upper-case hex digits: ID 26 ends in
// 00000000001A. The text has 36 characters and its terminator, which fit the 40 bytes.
std::string tapUID(AudioObjectID id) {
    char text[40];
    std::snprintf(text, sizeof text, "5A17A900-0000-4000-8000-%012X", id);
    return text;
}

// Null when the key is missing or its value has another type. The pointer leads into the
// description and is good only as long as that lives.
template <class T>
const T* entry(const CFDictionary& description, const std::string& key) {
    auto found = description.find(key);
    return found == description.end() ? nullptr : std::get_if<T>(&found->second);
}

// Every key of the description has its own type; "uid" and exactly one tap
// are required.
OSStatus createAggregateLocked(State& s, const CFDictionary& description, AudioObjectID& created) {
    // Checks types for the known keys and lets unknown keys pass. After this loop, a null from
    // entry for one of the known keys can only mean that the key is missing.
    for (const auto& [key, value] : description) {
        const bool text = std::holds_alternative<std::string>(value);
        const bool list = std::holds_alternative<std::vector<CFSubDictionary>>(value);
        if ((key == "uid" || key == "name" || key == "master") && !text) return kAudio_ParamError;
        if (key == "private" && !std::holds_alternative<bool>(value)) return kAudio_ParamError;
        if ((key == "subdevices" || key == "taps") && !list) return kAudio_ParamError;
    }
    const auto* uid = entry<std::string>(description, "uid");
    const auto* taps = entry<std::vector<CFSubDictionary>>(description, "taps");
    // The order of the tests matters: each pointer is checked before it is followed, and the size
    // before front() is taken.
    if (!uid || uid->empty() || !taps || taps->size() != 1 || !taps->front().count("uid")) return kAudio_ParamError;
    const std::string& wanted = taps->front().at("uid");
    const detail::Tap* tap = nullptr;
    for (const auto& [id, t] : s.taps) {
        if (t.uid == wanted) tap = &t;
    }
    // A missing tap is reported before a UID already in use, so a description with both errors
    // answers with the bad object.
    if (!tap) return kAudioHardwareBadObjectError;
    if (s.liveDevice(*uid)) return kAudioHardwareIllegalOperationError;

    // The tap holds only the ID of its device, and at() throws if the map has no such entry.
    const Device& tapped = *s.devices.at(tap->device);
    auto owned = std::make_unique<Device>();
    Device& d = *owned;
    d.id = s.newID();
    d.kind = Kind::aggregate;
    d.uid = *uid;
    const auto* name = entry<std::string>(description, "name");
    d.name = name ? *name : std::string();
    const auto* isPrivate = entry<bool>(description, "private");
    d.isPrivate = isPrivate && *isPrivate;
    // Kept whole, unknown keys included, for aggregateDescription to hand back.
    d.description = description;
    d.tap = tap->id;
    d.tappedDevice = tapped.id;
    // The aggregate copies the clock and the cycle size of the tapped device so that both run
    // alike. These are copies: a later change to the device must be carried over, as setClockPPM
    // does for the clock error.
    d.rate = tapped.rate;
    d.ppm = tapped.ppm;
    d.bufferFrames = tapped.bufferFrames;
    d.inputSafetyOffset = tapped.inputSafetyOffset;
    d.outputSafetyOffset = tapped.outputSafetyOffset;
    // What the tap delivers is the aggregate's input, in the tap's channel count and layout, which
    // may differ from what the device plays.
    d.inputChannels = tapped.tapChannels;
    d.inputInterleaved = tapped.tapInterleaved;
    d.initialSampleTime = tapped.initialSampleTime;
    d.inputStream = s.newID();
    s.streams.emplace(d.inputStream, d.id);
    // The buffers depend on the channel counts, layout and cycle size, so they are allocated after
    // those are set.
    detail::allocateBuffers(d);
    s.devices.emplace(d.id, std::move(owned));
    if (!d.isPrivate) s.notify(kAudioObjectSystemObject, kDevicesAddress);
    // Written on success alone: after an error the caller's value stands, and the call log shows
    // the unknown object.
    created = d.id;
    return kAudioHardwareNoError;
}

}  // namespace

SimAudioServer::SimAudioServer() : state_(std::make_shared<State>()) {}

// A server that install has replaced was shut down there already, so shutdown can run a second
// time here.
SimAudioServer::~SimAudioServer() { shutdown(); }

// The previous simulated server is shut down before the new one takes its place, so its devices
// stop first. A current server of another type is not shut down here.
std::shared_ptr<SimAudioServer> SimAudioServer::install() {
    if (auto previous = std::dynamic_pointer_cast<SimAudioServer>(AudioServer::current())) previous->shutdown();
    std::shared_ptr<SimAudioServer> server(new SimAudioServer);
    AudioServer::install(server);
    return server;
}

// Collects the queues under the mutex but releases them after the inner scope has unlocked it.
// Releasing waits for pending work, and work that needs the mutex could never finish if this
// thread still held it.
void SimAudioServer::shutdown() {
    std::vector<std::shared_ptr<DispatchQueue>> queues;
    {
        std::unique_lock lock(state_->mutex);
        // Set before the first device is retired, so whoever gets the mutex from then on sees that
        // the server is ending.
        state_->shutDown = true;
        for (auto& [id, d] : state_->devices) {
            // A device may have no queue to give back; retire then returns null.
            if (auto queue = detail::retire(*state_, *d, lock)) queues.push_back(std::move(queue));
        }
    }
    // Releasing a queue waits for what it was handed (stale cycles that do nothing).
    queues.clear();
}

AudioObjectID SimAudioServer::addDevice(const DeviceSpec& deviceSpec) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    Device& d = makeDevice(s, Kind::real, deviceSpec);
    detail::allocateBuffers(d);
    s.notify(kAudioObjectSystemObject, kDevicesAddress);
    // The first device with an output becomes the default, but one that is already set is left
    // alone. The list change is announced before the default moves.
    if (s.defaultOutput == kAudioObjectUnknown && d.hasOutput()) s.setDefault(d.id);
    return d.id;
}

// Adds the driver's device, of which one at a time may exist; a removed one does not count, so a
// test can add it again. Unlike addDevice, it does not make the device the default output.
AudioObjectID SimAudioServer::addVirtualDevice(const VirtualDeviceSpec& deviceSpec) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    for (const auto& [id, d] : s.devices) {
        require(d->removed || d->kind != Kind::virtualDevice, "the virtual device exists");
    }
    require(deviceSpec.device.outputChannels > 0, "the virtual device plays: it needs an output stream");
    require(deviceSpec.tapChannels > 0, "the tap delivers at least one channel");
    Device& d = makeDevice(s, Kind::virtualDevice, deviceSpec.device);
    // These replace what makeDevice filled in and must be set before allocateBuffers, which sizes
    // the buffers by them.
    d.tapChannels = deviceSpec.tapChannels;
    d.tapInterleaved = deviceSpec.tapInterleaved;
    d.initialSampleTime = deviceSpec.initialSampleTime;
    detail::allocateBuffers(d);
    // Hidden, it is not listed yet; but the server has a device more, as a
    // real server tells when a sink is loaded.
    s.notify(kAudioObjectSystemObject, kDevicesAddress);
    return d.id;
}

void SimAudioServer::removeDevice(AudioObjectID device) {
    // Declared before the lock and therefore destroyed after it: even on an early exit the queue
    // is released with the mutex free.
    std::shared_ptr<DispatchQueue> queue;
    std::unique_lock lock(state_->mutex);
    Device* d = state_->liveDevice(device);
    require(d != nullptr, "no such device");
    queue = removeLocked(*state_, *d, lock);
    lock.unlock();
}

std::optional<AudioObjectID> SimAudioServer::device(const std::string& uid) const {
    std::lock_guard lock(state_->mutex);
    const Device* d = state_->liveDevice(uid);
    if (!d) return std::nullopt;
    return d->id;
}

void SimAudioServer::setDefaultOutput(AudioObjectID device) {
    std::lock_guard lock(state_->mutex);
    // Turns the model's status into an exception: a test that picks an unfit device fails here,
    // before anything changes.
    require(state_->defaultCandidate(device) == kAudioHardwareNoError, "the device cannot be the default output");
    state_->setDefault(device);
}

// The element must be one of the volumeElements the device was made with. The scalar is stored as
// given, without clamping, and listeners are notified for this element even if the value stays the
// same.
void SimAudioServer::setVolume(AudioObjectID device, uint32_t element, float scalar) {
    std::lock_guard lock(state_->mutex);
    Device* d = state_->liveDevice(device);
    require(d != nullptr, "no such device");
    auto control =
        std::find_if(d->volumes.begin(), d->volumes.end(), [&](const auto& c) { return c.first == element; });
    require(control != d->volumes.end(), "the device has no volume on this element");
    control->second = scalar;
    state_->notify(device, {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, element});
}

// Works as setVolume does, on the elements listed in muteElements; volume and mute elements need
// not be the same.
void SimAudioServer::setMuted(AudioObjectID device, uint32_t element, bool muted) {
    std::lock_guard lock(state_->mutex);
    Device* d = state_->liveDevice(device);
    require(d != nullptr, "no such device");
    auto control = std::find_if(d->mutes.begin(), d->mutes.end(), [&](const auto& c) { return c.first == element; });
    require(control != d->mutes.end(), "the device has no mute on this element");
    control->second = muted;
    state_->notify(device, {kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput, element});
}

// Changes the clock of a device together with the aggregates that tap it. They copied the error
// when they were created and would otherwise drift away from the device.
void SimAudioServer::setClockPPM(AudioObjectID device, double ppm) {
    std::lock_guard lock(state_->mutex);
    Device* d = state_->liveDevice(device);
    require(d != nullptr, "no such device");
    require(std::isfinite(ppm) && ppm > -1e6, "the clock error must leave a positive rate");
    for (auto& [id, other] : state_->devices) {
        const bool follows = other->kind == Kind::aggregate && other->tappedDevice == device;
        if (other.get() != d && !follows) continue;
        // Must come before the new value is stored: the time up to now passed at the old rate, and
        // the new rate counts from the new anchor.
        detail::reanchor(*other);
        other->ppm = ppm;
    }
}

void SimAudioServer::missCycles(AudioObjectID device, uint32_t cycles) {
    std::lock_guard lock(state_->mutex);
    Device* d = state_->liveDevice(device);
    require(d != nullptr, "no such device");
    // Adds to what is still to be missed: calls with 2 and 3, with no cycle between them, leave 5.
    d->io.missedCycles += cycles;
}

bool SimAudioServer::driverShown() const {
    std::lock_guard lock(state_->mutex);
    for (const auto& [id, d] : state_->devices) {
        // addVirtualDevice admits one live virtual device, so the first match is the answer.
        // Without one the result is false, the same as for a hidden one.
        if (!d->removed && d->kind == Kind::virtualDevice) return d->shown;
    }
    return false;
}

std::string SimAudioServer::driverCustomName() const {
    std::lock_guard lock(state_->mutex);
    for (const auto& [id, d] : state_->devices) {
        // An empty string stands both for a device without a custom name and for no virtual device
        // at all.
        if (!d->removed && d->kind == Kind::virtualDevice) return d->customName.value_or(std::string());
    }
    return {};
}

SimAudioServer::AppID SimAudioServer::play(AudioObjectID device, Signal signal) {
    std::lock_guard lock(state_->mutex);
    require(state_->liveDevice(device) != nullptr, "no such device");
    require(static_cast<bool>(signal.sample), "a signal needs samples");
    // The number goes up with each app and is not given back by stopPlaying, so an old ID does not
    // come to mean another app.
    const AppID app = ++state_->lastApp;
    state_->apps.emplace(app, detail::App{device, std::move(signal)});
    return app;
}

void SimAudioServer::stopPlaying(AppID app) {
    std::lock_guard lock(state_->mutex);
    // An app that is unknown or already stopped is ignored.
    state_->apps.erase(app);
}

// Returns a copy made under the mutex, so the caller can read it while the device goes on playing.
// Channels count from 0. The map is searched without testing the removed flag, so a removed
// device's recording can still be read.
std::vector<float> SimAudioServer::recording(AudioObjectID device, uint32_t channel) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->devices.find(device);
    require(found != state_->devices.end(), "no such device");
    const auto& recording = found->second->io.recording;
    require(channel < recording.size(), "the device has no such output channel");
    return recording[channel];
}

void SimAudioServer::clearRecording(AudioObjectID device) {
    std::lock_guard lock(state_->mutex);
    auto found = state_->devices.find(device);
    require(found != state_->devices.end(), "no such device");
    // Empties each channel but keeps the channels themselves; otherwise recording would reject
    // them until the next cycle.
    for (auto& channel : found->second->io.recording) channel.clear();
}

double SimAudioServer::sampleTime(AudioObjectID device) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->devices.find(device);
    require(found != state_->devices.end(), "no such device");
    const Device& d = *found->second;
    // The time at a cycle's boundary, not within it: from an initial time of 1000, 3 cycles of 512
    // frames give 2536.
    return d.initialSampleTime + static_cast<double>(d.io.cycle) * d.bufferFrames;
}

void SimAudioServer::failProperty(AudioObjectID object, AudioObjectPropertySelector selector, PropertyOp op,
                                  OSStatus status, std::optional<uint32_t> element) {
    std::lock_guard lock(state_->mutex);
    // Property faults add up in a list, so several can be set for one object; clearFailures drops
    // them together.
    state_->propertyFaults.push_back({object, selector, op, status, element});
}

void SimAudioServer::failCall(Call call, OSStatus status, AudioObjectID onDevice) {
    std::lock_guard lock(state_->mutex);
    // There is one fault per kind of call: setting another replaces the first, even if it names a
    // different device.
    state_->callFaults[call] = {status, onDevice};
}

void SimAudioServer::clearFailures() {
    std::lock_guard lock(state_->mutex);
    state_->propertyFaults.clear();
    state_->callFaults.clear();
}

// Counts registrations, so one address registered twice on the object gives 2. An object without
// listeners, or an unknown one, gives 0 instead of throwing.
size_t SimAudioServer::listenerCount(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->listeners.find(object);
    if (found == state_->listeners.end()) return 0;
    return static_cast<size_t>(std::count_if(found->second.begin(), found->second.end(),
                                             [&](const detail::Listener& l) { return l.address == address; }));
}

size_t SimAudioServer::listenerCount() const {
    std::lock_guard lock(state_->mutex);
    size_t count = 0;
    for (const auto& [object, list] : state_->listeners) count += list.size();
    return count;
}

std::vector<AudioObjectID> SimAudioServer::taps() const {
    std::lock_guard lock(state_->mutex);
    std::vector<AudioObjectID> ids;
    for (const auto& [id, tap] : state_->taps) ids.push_back(id);
    return ids;
}

std::vector<AudioObjectID> SimAudioServer::aggregates() const {
    std::lock_guard lock(state_->mutex);
    std::vector<AudioObjectID> ids;
    for (const auto& [id, d] : state_->devices) {
        // Private aggregates are included, although the device list leaves them out, so a test can
        // find one that was not destroyed.
        if (!d->removed && d->kind == Kind::aggregate) ids.push_back(id);
    }
    return ids;
}

size_t SimAudioServer::ioProcCount() const {
    std::lock_guard lock(state_->mutex);
    size_t count = 0;
    // Removed devices are counted too, so a proc still registered on one shows up in the sum.
    for (const auto& [id, d] : state_->devices) count += d->io.procs.size();
    return count;
}

size_t SimAudioServer::ioProcCount(AudioObjectID device) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->devices.find(device);
    return found == state_->devices.end() ? 0 : found->second->io.procs.size();
}

std::vector<std::string> SimAudioServer::callLog() const {
    std::lock_guard lock(state_->mutex);
    return state_->callLog;
}

CFDictionary SimAudioServer::aggregateDescription(AudioObjectID aggregate) const {
    std::lock_guard lock(state_->mutex);
    const Device* d = state_->liveDevice(aggregate);
    // An empty description means that the ID is unknown or belongs to a device that is not an
    // aggregate.
    if (!d || d->kind != Kind::aggregate) return {};
    return d->description;
}

std::optional<CATapDescription> SimAudioServer::tapDescription(AudioObjectID tap) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->taps.find(tap);
    if (found == state_->taps.end()) return std::nullopt;
    return found->second.description;
}

// An injected fault wins over the checks of the description, so a test gets its status whatever it
// passes. Failed calls are logged too, with the unknown object as ID, and outTapID is written only
// on success.
OSStatus SimAudioServer::createProcessTap(const CATapDescription& description, AudioObjectID& outTapID) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    AudioObjectID created = kAudioObjectUnknown;
    OSStatus status = kAudioHardwareNoError;
    if (const auto fault = s.callFault(Call::createTap, kAudioObjectUnknown)) {
        // The device found in the next condition stays in scope in the branches after it; the last
        // one takes its ID for the tap.
        status = *fault;
    } else if (const Device* d = s.liveDevice(description.deviceUID());
               !d || d->kind == Kind::aggregate || !d->hasOutput()) {
        status = kAudioHardwareBadDeviceError;
    } else if (description.stream() != 0) {
        status = kAudioHardwareBadStreamError;  // a device has one output stream
    } else {
        created = s.newID();
        s.taps.emplace(created, detail::Tap{created, description, d->id, tapUID(created)});
    }
    s.callLog.push_back("createTap " + std::to_string(created));
    if (status == kAudioHardwareNoError) outTapID = created;
    return status;
}

OSStatus SimAudioServer::destroyProcessTap(AudioObjectID tapID) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    // Logged before the lookup, so an attempt on an unknown tap also appears in the log.
    s.callLog.push_back("destroyTap " + std::to_string(tapID));
    if (s.taps.erase(tapID) == 0) return kAudioHardwareBadObjectError;
    // An aggregate built on the tap goes on running, on silence.
    for (auto& [id, d] : s.devices) {
        // Only the link to the tap is cut. The aggregate keeps its tappedDevice, so setClockPPM
        // still reaches it.
        if (d->tap == tapID) d->tap = kAudioObjectUnknown;
    }
    return kAudioHardwareNoError;
}

OSStatus SimAudioServer::createAggregateDevice(const CFDictionary& description, AudioObjectID& outDeviceID) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    AudioObjectID created = kAudioObjectUnknown;
    OSStatus status = kAudioHardwareNoError;
    // With an injected fault the description is not looked at and no aggregate is made; the call
    // is logged all the same.
    if (const auto fault = s.callFault(Call::createAggregate, kAudioObjectUnknown)) {
        status = *fault;
    } else {
        status = createAggregateLocked(s, description, created);
    }
    s.callLog.push_back("createAggregate " + std::to_string(created));
    if (status == kAudioHardwareNoError) outDeviceID = created;
    return status;
}

OSStatus SimAudioServer::destroyAggregateDevice(AudioObjectID deviceID) {
    std::shared_ptr<DispatchQueue> queue;
    std::unique_lock lock(state_->mutex);
    State& s = *state_;
    s.callLog.push_back("destroyAggregate " + std::to_string(deviceID));
    Device* d = s.liveDevice(deviceID);
    // Real and virtual devices are refused here, since removeDevice is the call for those. The
    // early return unlocks through the lock's destructor.
    if (!d || d->kind != Kind::aggregate) return kAudioHardwareBadObjectError;
    // Retires the aggregate as removeDevice does a device: the queue outlives the lock and is
    // released once the mutex is free.
    queue = removeLocked(s, *d, lock);
    lock.unlock();
    return kAudioHardwareNoError;
}

}  // namespace sim
