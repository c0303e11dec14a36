// The backend in force is owned here and also published as a plain atomic
// pointer, which the object-API front reads on every call without touching a
// reference count; replacing the backend while calls run is outside the
// contract, so the pointer never outlives its owner in use.

#include "platform/coreaudio/AudioServer.h"

#include <atomic>

#include "platform/coreaudio/ServerSlot.h"

namespace {

std::atomic<std::shared_ptr<AudioServer>>& owner() {
    static auto* instance = new std::atomic<std::shared_ptr<AudioServer>>;
    return *instance;
}

std::atomic<AudioServer*> published{nullptr};

}  // namespace

void AudioServer::install(std::shared_ptr<AudioServer> server) {
    published.store(server.get(), std::memory_order_release);
    // The previous backend is released here, once calls no longer reach it.
    owner().store(std::move(server));
}

std::shared_ptr<AudioServer> AudioServer::current() { return owner().load(); }

AudioServer* installedAudioServer() { return published.load(std::memory_order_acquire); }
