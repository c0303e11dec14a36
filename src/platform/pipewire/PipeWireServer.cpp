// The connection's life.

#include "platform/pipewire/PipeWireServer.h"

#include "platform/pipewire/ServerState.h"

namespace pipewire {

PipeWireServer::State::~State() {
    if (!loop) return;
    {
        // A metadata binding that goes before the session manager has
        // answered it leaves that metadata deaf for every client (see
        // DefaultMetadata); the answer to a sync comes after those.
        Loop::Lock lock(*loop);
        loop->sync();
    }
    // A loop event in the middle of the teardown would find the timers, the
    // proxies or the loop itself gone.
    loop->stop();
    {
        Loop::Lock lock(*loop);
        std::lock_guard guard(mutex);
        for (auto& [record, proc] : procs) proc->stream.reset();
        releaseProxies();
        defaultMetadata.reset();
        idleTimer.reset();
        returnTimer.reset();
        stallTimer.reset();
    }
    loop.reset();
}

void PipeWireServer::State::connectionLost() {
    std::vector<PropertyChange> changes;
    {
        std::lock_guard lock(mutex);
        changes = closeForLostConnection();
        serverDefault.clear();
        replacing.reset();
        // The next connection starts awake, from its own graph.
        idleTimer->cancel();
        returnTimer->cancel();
        stallTimer->cancel();
    }
    releaseProxies();
    notify(changes);
}

void PipeWireServer::State::connectionRestored() {
    bindRegistry();
    returnTimer->arm(kReturnWait);
}

OSStatus PipeWireServer::State::withLoopLock(const std::function<OSStatus()>& write) {
    Loop::Lock lock(*loop);
    return write();
}

PipeWireServer::PipeWireServer(std::unique_ptr<State> state) : MirroredServer(*state), state_(std::move(state)) {}

std::shared_ptr<PipeWireServer> PipeWireServer::connect(const std::string& appName) {
    std::shared_ptr<PipeWireServer> server(new PipeWireServer(std::make_unique<State>()));
    State& state = *server->state_;
    state.loop = std::make_unique<Loop>(appName, state);
    state.loop->shareWithDataThread(state.mutex);
    Loop::Lock lock(*state.loop);
    state.idleTimer = std::make_unique<Loop::Timer>(*state.loop, [&state] { state.updateIdle(true); });
    state.returnTimer = std::make_unique<Loop::Timer>(*state.loop, [&state] {
        std::lock_guard guard(state.mutex);
        state.mirror.reconnected([&state](AudioObjectID device) { return state.playingOn(device); });
    });
    state.stallTimer = std::make_unique<Loop::Timer>(*state.loop, [&state] { state.checkForStalls(); });
    state.defaultMetadata = std::make_unique<DefaultMetadata>(
        *state.loop, [&state](const char* key, const char* value) { state.defaultMetadataProperty(key, value); });
    state.loadInitialState();
    return server;
}

PipeWireServer::~PipeWireServer() = default;

bool PipeWireServer::connected() const { return state_->loop->ready(); }

}  // namespace pipewire
