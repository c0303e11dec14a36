// A new description of the virtual device ('shwn', 'kwan'): the recreation of its null sink.
//
// A node's description is fixed when the node is made, so a new description
// means a new null-audio-sink node of the same name, rate and channels, made
// to outlive this client (object.linger) so that the desktop keeps its
// device whatever becomes of kwAmp; the old node is destroyed once the new
// one is there. The device keeps its ID (the mirror's
// hand-over), the node gets its volume and mute back, the default stays on it
// when it was there, and the captures of its monitor are closed before and
// reopened after; the outputs they lead stand parked meanwhile (NodeStream.h).
// Showing keeps the description until a name is given;
// hiding sets "kwAmp (inactive)".

#include <spa/param/audio/raw.h>

#include <string>

#include "platform/pipewire/ServerState.h"
#include "platform/pulse/ModuleArguments.h"

namespace pipewire {

OSStatus PipeWireServer::State::recreateVirtualSink(const std::string& description) {
    // Waiting for the server is what this takes; the loop thread cannot.
    if (loop->inLoopThread()) return kAudioHardwareIllegalOperationError;
    AudioObjectID id;
    SinkState before;
    bool wasDefault;
    bool monitorCarriesVolume = false;
    {
        std::lock_guard lock(mutex);
        const SinkMirror::Device* device = mirror.virtualDevice();
        if (device == nullptr) return kAudioHardwareBadObjectError;
        id = device->id;
        before = device->sink;
        wasDefault = mirror.defaultSinkName() == before.name;
        mirror.beginHandOver(id);
        suspendStreams(before.name, true);
    }
    if (auto node = nodes.find(before.index); node != nodes.end()) {
        monitorCarriesVolume = node->second->monitorCarriesVolume;
    }

    auto make = [&](const std::string& text) {
        std::string rate = std::to_string(before.sampleSpec.rate);
        std::string channels = std::to_string(before.sampleSpec.channels);
        std::string shown = pulse::presentableDescription(text);
        pw_properties* props = pw_properties_new(
            PW_KEY_FACTORY_NAME, "support.null-audio-sink", PW_KEY_NODE_NAME, before.name.c_str(),
            PW_KEY_NODE_DESCRIPTION, shown.c_str(), PW_KEY_MEDIA_CLASS, "Audio/Sink", PW_KEY_AUDIO_RATE, rate.c_str(),
            PW_KEY_AUDIO_CHANNELS, channels.c_str(), PW_KEY_OBJECT_LINGER, "true", "monitor.channel-volumes",
            monitorCarriesVolume ? "true" : "false",
            // WirePlumber 0.4 arms a suspend timer on an idle sink and crashes
            // when the sink is gone before it fires; this one is remade on
            // every rename, so it is never suspended (a null sink holds nothing).
            "session.suspend-timeout-seconds", "0", nullptr);
        if (before.sampleSpec.channels == 2) pw_properties_set(props, SPA_KEY_AUDIO_POSITION, "FL,FR");
        created = static_cast<pw_proxy*>(
            pw_core_create_object(loop->core(), "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
        pw_properties_free(props);
        return created != nullptr;
    };
    // The new node comes before the old one goes (nodeChanged hands the
    // device over to it): a default that names the device never loses its
    // sink, so the session manager has nothing to move, and a failure leaves
    // the old node in place.
    replacing = before.index;
    bool made = make(description) || make(pulse::kInactiveDescription);
    // It is back once streams can be linked to it: the session manager
    // gives a new node its ports a moment after the node appears.
    bool back = made && loop->waitUntil([&] {
        std::lock_guard lock(mutex);
        const SinkMirror::Device* device = mirror.device(id);
        if (device == nullptr || device->detached || device->sink.index == before.index) return false;
        auto node = nodes.find(device->sink.index);
        return node != nodes.end() && node->second->linkable;
    });
    replacing.reset();
    if (created != nullptr) {
        // The node lingers; our handle on it is not needed.
        pw_proxy_destroy(created);
        created = nullptr;
    }
    OSStatus status = kAudioHardwareNoError;
    if (back) {
        uint32_t index;
        {
            std::lock_guard lock(mutex);
            index = mirror.device(id)->sink.index;
        }
        writeProps(index, &before.volume, &before.muted);
        // Until the old node is gone its name is listed twice.
        // The registry is gone with a connection lost meanwhile.
        bool gone = registry != nullptr && pw_registry_destroy(registry, before.index) >= 0 &&
                    loop->waitUntil([&] { return nodes.count(before.index) == 0; });
        if (!gone) status = loop->ready() ? kAudioHardwareUnspecifiedError : kAudioHardwareNotRunningError;
        std::lock_guard lock(mutex);
        if (const SinkMirror::Device* device = mirror.device(id); device != nullptr && !device->detached) {
            SinkState restored = device->sink;
            restored.volume = before.volume;
            restored.muted = before.muted;
            mirror.apply(restored);
        }
    } else {
        status = loop->ready() ? kAudioHardwareUnspecifiedError : kAudioHardwareNotRunningError;
    }
    if (wasDefault && status == kAudioHardwareNoError) writeConfiguredDefault(before.name);

    std::vector<PropertyChange> changes;
    {
        std::lock_guard lock(mutex);
        changes = mirror.endHandOver();
        reviveStreamsAndOutputs();
    }
    notify(changes);
    return status;
}

}  // namespace pipewire
