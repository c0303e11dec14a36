// The writes of sink properties: the default sink, a sink's volume and mute.

#include "platform/pulse/PulseAudioServer.h"
#include "platform/pulse/ServerState.h"

namespace pulse {

OSStatus PulseAudioServer::State::setDefaultDevice(AudioObjectID device) {
    std::string name;
    {
        std::lock_guard lock(mutex);
        const SinkMirror::Device* target = mirror.device(device);
        if (target == nullptr) return kAudioHardwareBadObjectError;
        if (mirror.isVirtual(device) && !mirror.virtualShown()) return kAudioHardwareIllegalOperationError;
        name = target->sink.name;
    }
    OSStatus status = statusOf(connection->run([&](pa_context_success_cb_t done, void* userdata) {
        return pa_context_set_default_sink(connection->context(), name.c_str(), done, userdata);
    }));
    if (status != kAudioHardwareNoError) return status;
    std::vector<PropertyChange> changes;
    {
        std::lock_guard lock(mutex);
        changes = mirror.setDefaultSinkName(name);
    }
    notify(changes);
    return kAudioHardwareNoError;
}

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
