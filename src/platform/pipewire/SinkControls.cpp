// The writes of sink properties: the default sink, a node's volume and mute.

#include <pipewire/extensions/metadata.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/utils/json.h>

#include <chrono>

#include "platform/pipewire/ServerState.h"

namespace pipewire {

namespace {

// How long the session manager gets to follow a configured default.
constexpr std::chrono::milliseconds kFollowTimeout{2000};
constexpr std::chrono::milliseconds kFollowRecheck{250};

}  // namespace

bool PipeWireServer::State::writeProps(uint32_t nodeID, const pa_cvolume* volume, const bool* muted) {
    auto found = nodes.find(nodeID);
    if (found == nodes.end()) return false;
    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_pod_frame frame;
    spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    if (volume != nullptr) {
        // The server's volumes are linear; the desktop's are their cube roots.
        float linear[PA_CHANNELS_MAX];
        for (uint32_t c = 0; c < volume->channels; ++c) linear[c] = static_cast<float>(pa_sw_volume_to_linear(volume->values[c]));
        spa_pod_builder_prop(&builder, SPA_PROP_channelVolumes, 0);
        spa_pod_builder_array(&builder, sizeof(float), SPA_TYPE_Float, volume->channels, linear);
    }
    if (muted != nullptr) {
        spa_pod_builder_prop(&builder, SPA_PROP_mute, 0);
        spa_pod_builder_bool(&builder, *muted);
    }
    auto* props = static_cast<spa_pod*>(spa_pod_builder_pop(&builder, &frame));
    if (pw_node_set_param(reinterpret_cast<pw_node*>(found->second->proxy), SPA_PARAM_Props, 0, props) < 0) {
        return false;
    }
    return loop->inLoopThread() || loop->sync();
}

bool PipeWireServer::State::writeConfiguredDefault(const std::string& name) {
    pw_metadata* metadata = defaultMetadata->writable();
    if (metadata == nullptr) return false;
    char quoted[1024];
    if (spa_json_encode_string(quoted, sizeof quoted, name.c_str()) >= static_cast<int>(sizeof quoted)) return false;
    std::string value = std::string("{ \"name\": ") + quoted + " }";
    return pw_metadata_set_property(metadata, PW_ID_CORE,
                                    "default.configured.audio.sink", "Spa:String:JSON", value.c_str()) >= 0;
}

OSStatus PipeWireServer::State::setDefaultDevice(AudioObjectID device) {
    std::string name;
    if (OSStatus status = defaultSinkName(device, name); status != kAudioHardwareNoError) return status;
    if (!writeConfiguredDefault(name)) return kAudioHardwareUnspecifiedError;
    applyDefault(name);
    // The session manager makes the configured default the default; until it
    // has, other clients still see the old one. Where the metadata has gone
    // deaf its answer reaches us only through a fresh binding, so one is made
    // at each recheck of the wait.
    if (!loop->inLoopThread()) {
        const auto deadline = std::chrono::steady_clock::now() + kFollowTimeout;
        auto followed = [&] {
            std::lock_guard lock(mutex);
            return serverDefault == name;
        };
        while (!loop->waitUntil(followed, kFollowRecheck) && loop->ready() &&
               std::chrono::steady_clock::now() < deadline) {
            defaultMetadata->rebindNow();
        }
    }
    return loop->ready() ? kAudioHardwareNoError : kAudioHardwareNotRunningError;
}

OSStatus PipeWireServer::State::writeSinkVolume(uint32_t index, const pa_cvolume& volume) {
    return statusOfProps(writeProps(index, &volume, nullptr));
}

OSStatus PipeWireServer::State::writeSinkMute(uint32_t index, bool muted) {
    return statusOfProps(writeProps(index, nullptr, &muted));
}

OSStatus PipeWireServer::State::statusOfProps(bool written) const {
    if (written) return kAudioHardwareNoError;
    return loop->ready() ? kAudioHardwareUnspecifiedError : kAudioHardwareNotRunningError;
}

}  // namespace pipewire
