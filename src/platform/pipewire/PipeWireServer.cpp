// The connection's life, and the requests the mirror answers.

#include "platform/pipewire/PipeWireServer.h"

#include "platform/pipewire/ServerState.h"

namespace pipewire {

PipeWireServer::State::~State() {
    if (!loop) return;
    {
        Loop::Lock lock(*loop);
        std::lock_guard guard(mutex);
        for (auto& [record, proc] : procs) proc->stream.reset();
        releaseProxies();
        idleTimer.reset();
        returnTimer.reset();
    }
    loop.reset();
}

void PipeWireServer::State::connectionLost() {
    std::vector<PropertyChange> changes;
    {
        std::lock_guard lock(mutex);
        for (auto& [record, proc] : procs) {
            if (proc->stream) proc->stream->close();
        }
        changes = mirror.disconnect();
        customName.reset();
        serverDefault.clear();
        replacing.reset();
        // The next connection starts awake, from its own graph.
        idleTimer->cancel();
        returnTimer->cancel();
        idle = false;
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

PipeWireServer::PipeWireServer() : state_(std::make_unique<State>()) {}

std::shared_ptr<PipeWireServer> PipeWireServer::connect(const std::string& appName) {
    std::shared_ptr<PipeWireServer> server(new PipeWireServer());
    State& state = *server->state_;
    state.loop = std::make_unique<Loop>(appName, state);
    Loop::Lock lock(*state.loop);
    state.idleTimer = std::make_unique<Loop::Timer>(*state.loop, [&state] { state.updateIdle(true); });
    state.returnTimer = std::make_unique<Loop::Timer>(*state.loop, [&state] {
        std::lock_guard guard(state.mutex);
        state.mirror.reconnected([&state](AudioObjectID device) { return state.playingOn(device); });
    });
    state.loadInitialState();
    return server;
}

PipeWireServer::~PipeWireServer() = default;

bool PipeWireServer::connected() const { return state_->loop->ready(); }

bool PipeWireServer::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    return state_->hasProperty(object, address);
}

OSStatus PipeWireServer::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             uint32_t, const void*, uint32_t& outSize) {
    return state_->getPropertyDataSize(object, address, outSize);
}

OSStatus PipeWireServer::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         uint32_t qualifierSize, const void* qualifier, uint32_t& ioSize,
                                         void* outData) {
    return state_->getPropertyData(object, address, qualifierSize, qualifier, ioSize, outData);
}

OSStatus PipeWireServer::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t,
                                         const void*, uint32_t size, const void* data) {
    return state_->setPropertyData(object, address, size, data);
}

OSStatus PipeWireServer::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             DispatchQueue* queue, AudioObjectPropertyListenerBlock listener) {
    return state_->addPropertyListener(object, address, queue, std::move(listener));
}

OSStatus PipeWireServer::removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                DispatchQueue* queue,
                                                const AudioObjectPropertyListenerBlock& listener) {
    return state_->removePropertyListener(object, address, queue, listener);
}

OSStatus PipeWireServer::createProcessTap(const CATapDescription& description, AudioObjectID& outTapID) {
    return state_->createProcessTap(description, outTapID);
}

OSStatus PipeWireServer::createAggregateDevice(const CFDictionary& description, AudioObjectID& outDeviceID) {
    return state_->createAggregateDevice(description, outDeviceID);
}

}  // namespace pipewire
