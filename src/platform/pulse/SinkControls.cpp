// The writes of sink properties: the default sink, a sink's volume and mute.

#include "platform/pulse/PulseAudioServer.h"
#include "platform/pulse/ServerState.h"

namespace pulse {

OSStatus PulseAudioServer::State::setDefaultDevice(AudioObjectID device) {
    std::string name;
    // A device this check turns down never reaches the server, and the mirrored default keeps its
    // old name.
    if (OSStatus status = defaultSinkName(device, name); status != kAudioHardwareNoError) return status;
    OSStatus status = statusOf(connection->run([&](pa_context_success_cb_t done, void* userdata) {
        return pa_context_set_default_sink(connection->context(), name.c_str(), done, userdata);
    }));
    if (status != kAudioHardwareNoError) return status;
    // Reached only once the server has agreed, so a refused or failed request leaves the mirror
    // showing the default that still holds.
    applyDefault(name);
    return kAudioHardwareNoError;
}

// The sink is named by the server's own index, not by an object ID. Nothing here touches the
// mirror: the new volume is the caller's to record.
OSStatus PulseAudioServer::State::writeSinkVolume(uint32_t index, const pa_cvolume& volume) {
    return statusOf(connection->run([&](pa_context_success_cb_t done, void* userdata) {
        return pa_context_set_sink_volume_by_index(connection->context(), index, &volume, done, userdata);
    }));
}

OSStatus PulseAudioServer::State::writeSinkMute(uint32_t index, bool muted) {
    return statusOf(connection->run([&](pa_context_success_cb_t done, void* userdata) {
        return pa_context_set_sink_mute_by_index(connection->context(), index, muted ? 1 : 0, done, userdata);
    }));
}

}  // namespace pulse
