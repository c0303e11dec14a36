// The connection's life, and the mirror kept by the server's events.

#include "platform/pulse/PulseAudioServer.h"

#include <pulse/introspect.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <cstring>

#include "platform/dispatch/Dispatch.h"
#include "platform/pulse/ServerState.h"

namespace pulse {

namespace {

// Copies everything the mirror needs, since libpulse's info and its strings are valid only during
// the callback. Missing strings become empty ones.
SinkState stateOf(const pa_sink_info& info) {
    SinkState sink;
    sink.index = info.index;
    sink.name = info.name != nullptr ? info.name : "";
    sink.description = info.description != nullptr ? info.description : "";
    sink.monitorSource = info.monitor_source_name != nullptr ? info.monitor_source_name : "";
    sink.ownerModule = info.owner_module;
    sink.sampleSpec = info.sample_spec;
    sink.channelMap = info.channel_map;
    sink.volume = info.volume;
    sink.muted = info.mute != 0;
    return sink;
}

// Serves both the query for one sink and, through onSinkList, the entries of the whole list.
// libpulse calls it with eol 0 for each sink and once more with a nonzero eol and no sink to
// finish.
void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* state = static_cast<PulseAudioServer::State*>(userdata);
    if (eol == 0 && info != nullptr) {
        std::vector<PropertyChange> changes;
        {
            std::lock_guard lock(state->mutex);
            changes = state->mirror.apply(stateOf(*info));
            // Under the same lock as the apply, so no other thread sees the sink back in the
            // mirror before its streams have been dealt with.
            state->reviveStreams();
        }
        state->notify(changes);
        state->updateIdle();  // the virtual sink may be another one now
    }
    state->connection->signal();
}

// The whole list: once it is in, a device whose sink is not in it is gone,
// unless something plays on it.
void onSinkList(pa_context* context, const pa_sink_info* info, int eol, void* userdata) {
    auto* state = static_cast<PulseAudioServer::State*>(userdata);
    if (eol != 0) {
        std::lock_guard lock(state->mutex);
        // The predicate runs with the mutex already held, so playingOn must not lock it.
        state->mirror.reconnected([state](AudioObjectID device) { return state->playingOn(device); });
    }
    onSinkInfo(context, info, eol, userdata);
}

// Whether a UID lookup's qualifier is the virtual device's UID.
bool namesVirtualDevice(uint32_t qualifierSize, const void* qualifier) {
    // This runs ahead of the ordinary checks, so a malformed qualifier just means no match here,
    // and the regular read is left to report it.
    if (qualifierSize < sizeof(CFStringRef) || qualifier == nullptr) return false;
    CFStringRef uid;
    std::memcpy(&uid, qualifier, sizeof uid);
    return CFIsString(uid) && CFStringGetUTF8(uid) == kVirtualDeviceName;
}

// Fires once. The pointer must be cleared before the reload, because onServerInfo arms a new timer
// only when there is none.
void onDefaultRecheck(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* userdata) {
    auto* state = static_cast<PulseAudioServer::State*>(userdata);
    api->time_free(event);
    state->defaultRecheck = nullptr;
    state->reloadServerInfo();
}

void onServerInfo(pa_context* context, const pa_server_info* info, void* userdata) {
    auto* state = static_cast<PulseAudioServer::State*>(userdata);
    if (info != nullptr) {
        std::vector<PropertyChange> changes;
        {
            std::lock_guard lock(state->mutex);
            state->serverName = info->server_name != nullptr ? info->server_name : "";
            changes = state->mirror.setDefaultSinkName(info->default_sink_name != nullptr ? info->default_sink_name
                                                                                            : "");
        }
        // An answer that changes something ends the rechecks. One that changes nothing uses up one
        // of those left and asks again after kDefaultRecheckUsec, so the repeats stop at the
        // latest when the count reaches 0. Outside a server event the count is normally 0 and no
        // timer is armed.
        if (!changes.empty()) {
            state->stopDefaultRechecks();
        } else if (state->defaultRechecksLeft > 0 && state->defaultRecheck == nullptr) {
            --state->defaultRechecksLeft;
            state->defaultRecheck = pa_context_rttime_new(
                context, pa_rtclock_now() + PulseAudioServer::State::kDefaultRecheckUsec, &onDefaultRecheck, state);
        }
        state->notify(changes);
    }
    state->connection->signal();
}

}  // namespace

// The event names only a sink's index, so for a new or changed sink the details are queried and
// reach the mirror through onSinkInfo. A removal is handled at once, as there is nothing left to
// query.
void PulseAudioServer::State::serverEvent(pa_subscription_event_type_t type, uint32_t index) {
    auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    pa_context* context = connection->context();
    if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            std::vector<PropertyChange> changes;
            {
                // Whatever plays on the sink waits for its return.
                std::lock_guard lock(mutex);
                // The device must be looked up before remove, while the index still leads to it.
                const SinkMirror::Device* gone = mirror.deviceByIndex(index);
                changes = mirror.remove(index, gone != nullptr && playingOn(gone->id));
            }
            notify(changes);
            updateIdle();
            connection->signal();
        } else {
            connection->finish(pa_context_get_sink_info_by_index(context, index, &onSinkInfo, this));
        }
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
        sinkInputEvent(static_cast<pa_subscription_event_type_t>(kind), index);
    } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        // Each server event grants the full number of rechecks again, even if an earlier round is
        // still under way.
        defaultRechecksLeft = kDefaultRechecks;
        reloadServerInfo();
    }
}

// Can be called with no timer armed, and clearing the pointer prevents a second free. It must not
// lock the mutex, which connectionLost and the destructor already hold when they call it.
void PulseAudioServer::State::stopDefaultRechecks() {
    defaultRechecksLeft = 0;
    if (defaultRecheck != nullptr) connection->api()->time_free(defaultRecheck);
    defaultRecheck = nullptr;
}

// Empties the state under the mutex and tells the resulting changes only after releasing it.
void PulseAudioServer::State::connectionLost() {
    std::vector<PropertyChange> changes;
    {
        std::lock_guard lock(mutex);
        changes = closeForLostConnection();
        // The next connection starts awake, from its own list of sink inputs:
        // the old indices and a hold counted for the old streams mean nothing there.
        if (idleTimer != nullptr) connection->api()->time_free(idleTimer);
        idleTimer = nullptr;
        stopDefaultRechecks();
        sinkInputs.clear();
    }
    notify(changes);
}

// A new connection has no subscription and may meet other sinks, so everything is loaded as at the
// first connect.
void PulseAudioServer::State::connectionRestored() { loadInitialState(); }

void PulseAudioServer::State::reloadServerInfo() {
    connection->finish(pa_context_get_server_info(connection->context(), &onServerInfo, this));
}

// Subscribes before querying: a change made while the lists are being read then still arrives as
// an event. The other way round, it could fall between the two and be missed.
void PulseAudioServer::State::loadInitialState() {
    pa_context* context = connection->context();
    auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                    PA_SUBSCRIPTION_MASK_SERVER);
    connection->run([&](pa_context_success_cb_t done, void* userdata) {
        return pa_context_subscribe(context, mask, done, userdata);
    });
    connection->finish(pa_context_get_server_info(context, &onServerInfo, this));
    connection->finish(pa_context_get_sink_info_list(context, &onSinkList, this));
    loadSinkInputs();
}

// Maps a request's outcome to a status: never issued means not running, and refused by the server
// means an illegal operation.
OSStatus PulseAudioServer::State::statusOf(const Connection::Outcome& outcome) const {
    if (!outcome.issued) return kAudioHardwareNotRunningError;
    // On the mainloop thread a write is only issued; elsewhere it is waited for.
    if (connection->inLoopThread()) return kAudioHardwareNoError;
    // No reply has two readings: with the connection still up the cause is unknown, otherwise the
    // server has gone.
    if (!outcome.completed) return connection->ready() ? kAudioHardwareUnspecifiedError : kAudioHardwareNotRunningError;
    return outcome.success ? kAudioHardwareNoError : kAudioHardwareIllegalOperationError;
}

// The base keeps a reference to the State, which stays valid because moving the unique_ptr does
// not move the object it points to.
PulseAudioServer::PulseAudioServer(std::unique_ptr<State> state) : MirroredServer(*state), state_(std::move(state)) {}

std::shared_ptr<PulseAudioServer> PulseAudioServer::connect(const std::string& appName) {
    std::shared_ptr<PulseAudioServer> server(new PulseAudioServer(std::make_unique<State>()));
    State& state = *server->state_;
    // Created once the State has its final place, as the connection is given a reference to it for
    // its events.
    state.connection = std::make_unique<Connection>(appName, state);
    // Holds the mainloop still during the first load.
    Connection::Lock lock(*state.connection);
    state.loadInitialState();
    return server;
}

PulseAudioServer::~PulseAudioServer() {
    // The connection is null if creating it threw in connect; there is then nothing to take down.
    if (!state_->connection) return;
    {
        // The loop lock is taken before the mutex, the order in which callbacks on the mainloop
        // thread get them too. Streams and timers belong to the mainloop and must go while it
        // exists. The block ends before close because a threaded mainloop must not be stopped by a
        // thread holding its lock.
        Connection::Lock lock(*state_->connection);
        std::lock_guard guard(state_->mutex);
        for (auto& [record, proc] : state_->procs) proc->stream.reset();
        if (state_->idleTimer != nullptr) state_->connection->api()->time_free(state_->idleTimer);
        state_->idleTimer = nullptr;
        state_->stopDefaultRechecks();
    }
    // Closed while `connection` still points at it: until its mainloop has
    // stopped, a server event may come and its callback use the connection
    // (reset alone clears the pointer first, then waits for the loop's lock).
    state_->connection->close();
    state_->connection.reset();
}

bool PulseAudioServer::connected() const { return state_->connection->ready(); }

std::string PulseAudioServer::serverName() const {
    std::lock_guard lock(state_->mutex);
    return state_->serverName;
}

OSStatus PulseAudioServer::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                           uint32_t qualifierSize, const void* qualifier, uint32_t& ioSize,
                                           void* outData) {
    // Looking up the virtual device's UID first gives restoreVirtualDevice its chance, so the
    // lookup that follows can already find the device. It is called before the mutex is taken for
    // the read.
    if (object == kAudioObjectSystemObject && address.mSelector == kAudioHardwarePropertyTranslateUIDToDevice &&
        namesVirtualDevice(qualifierSize, qualifier)) {
        state_->restoreVirtualDevice();
    }
    return MirroredServer::getPropertyData(object, address, qualifierSize, qualifier, ioSize, outData);
}

}  // namespace pulse
