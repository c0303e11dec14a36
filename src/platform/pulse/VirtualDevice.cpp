// The virtual device's 'shwn' and 'kwan', and the recreation of its null sink.
//
// Neither server renames a sink in place, so a new description means a new
// null sink of the same name: the old module is unloaded and module-null-sink
// loaded again, at the old rate and channels. The device keeps its ID
// (the mirror's hand-over), the sink gets its volume and mute back, the
// default output stays on it when it was there, and the captures of its
// monitor are closed before and reopened after. Showing keeps the description
// until a name is given (so that a start renames once); hiding sets
// "kwAmp (inactive)". (PulseAudio changes a sink's properties only through
// its command-line interface, a module not loaded by default, and neither
// server has a message handler for it.)
//
// A process killed between the unload and the load leaves no virtual
// device. While the server's configuration for it is installed, a lookup
// that finds none loads it again from that configuration: the device is
// never lost for good.

#include <pulse/introspect.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/foundation/SystemLog.h"
#include "platform/pulse/ModuleArguments.h"
#include "platform/pulse/PulseAudioServer.h"
#include "platform/pulse/ServerState.h"

namespace pulse {

namespace {

// Where the configuration of the virtual device is installed: a file the
// environment names (KWAMP_VIRTUAL_DEVICE_CONFIG), a user's pipewire-pulse
// drop-in, the system's drop-ins of either server.
std::vector<std::string> configurationPaths() {
    std::vector<std::string> paths;
    if (const char* named = std::getenv("KWAMP_VIRTUAL_DEVICE_CONFIG"); named != nullptr && *named != '\0') {
        paths.emplace_back(named);
    }
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    std::string userConfig = config != nullptr && *config != '\0' ? config
                             : home != nullptr                     ? std::string(home) + "/.config"
                                                                   : std::string();
    constexpr const char* kDropIn = "pipewire/pipewire-pulse.conf.d/50-kwamp-virtual-device.conf";
    if (!userConfig.empty()) paths.push_back(userConfig + "/" + kDropIn);
    paths.push_back(std::string("/etc/") + kDropIn);
    paths.push_back(std::string("/usr/share/") + kDropIn);
    paths.emplace_back("/etc/pulse/default.pa.d/kwamp-virtual-device.pa");
    return paths;
}

struct Configuration {
    std::string path;
    std::string arguments;
};

std::optional<Configuration> installedConfiguration() {
    for (const std::string& path : configurationPaths()) {
        std::ifstream file(path);
        if (!file) continue;
        std::stringstream text;
        text << file.rdbuf();
        if (std::optional<std::string> arguments = virtualDeviceArgumentsIn(text.str())) return Configuration{path, *arguments};
    }
    return std::nullopt;
}

}  // namespace

void PulseAudioServer::State::restoreVirtualDevice() {
    if (connection->inLoopThread() || !connection->ready()) return;
    {
        std::lock_guard lock(mutex);
        if (mirror.virtualDevice() != nullptr) return;
    }
    std::optional<Configuration> configuration = installedConfiguration();
    if (!configuration) return;  // not installed: the device is missing as the user chose

    Connection::Lock lock(*connection);
    bool load;
    {
        std::lock_guard guard(mutex);
        if (mirror.virtualDevice() != nullptr) return;
        // A second lookup meanwhile waits for the first one's sink, not for one of its own.
        load = !restoring;
        restoring = true;
    }
    if (load) {
        Connection::Outcome loaded = connection->runIndexed([&](pa_context_index_cb_t done, void* userdata) {
            return pa_context_load_module(connection->context(), "module-null-sink", configuration->arguments.c_str(),
                                          done, userdata);
        });
        SystemLog::log("kwamp: %s was missing; %s it from %s", kVirtualDeviceName,
                       loaded.success ? "loaded" : "could not load", configuration->path.c_str());
        if (!loaded.success) {
            std::lock_guard guard(mutex);
            restoring = false;
            return;
        }
    }
    connection->waitUntil([&] {
        std::lock_guard guard(mutex);
        return mirror.virtualDevice() != nullptr || (!load && !restoring);
    });
    if (load) {
        std::lock_guard guard(mutex);
        restoring = false;
    }
}

OSStatus PulseAudioServer::State::setVirtualShown(bool shown) {
    std::optional<std::string> description;
    std::vector<PropertyChange> changes;
    {
        std::lock_guard lock(mutex);
        const SinkMirror::Device* device = mirror.virtualDevice();
        if (device == nullptr) return kAudioHardwareBadObjectError;
        changes = mirror.setVirtualShown(shown);
        std::optional<std::string> wanted = shown ? customName : std::optional<std::string>(kInactiveDescription);
        if (wanted && presentableDescription(*wanted) != device->sink.description) description = *wanted;
    }
    notify(changes);
    return description ? recreateVirtualSink(*description) : kAudioHardwareNoError;
}

OSStatus PulseAudioServer::State::setVirtualName(const std::string& name) {
    bool rename = false;
    {
        std::lock_guard lock(mutex);
        const SinkMirror::Device* device = mirror.virtualDevice();
        if (device == nullptr) return kAudioHardwareBadObjectError;
        customName = name;
        rename = mirror.virtualShown() && presentableDescription(name) != device->sink.description;
    }
    return rename ? recreateVirtualSink(name) : kAudioHardwareNoError;
}

OSStatus PulseAudioServer::State::recreateVirtualSink(const std::string& description) {
    // Waiting for the server is what this takes; the mainloop thread cannot.
    if (connection->inLoopThread()) return kAudioHardwareIllegalOperationError;
    pa_context* context = connection->context();
    AudioObjectID id;
    SinkState before;
    bool wasDefault;
    {
        std::lock_guard lock(mutex);
        const SinkMirror::Device* device = mirror.virtualDevice();
        if (device == nullptr) return kAudioHardwareBadObjectError;
        id = device->id;
        before = device->sink;
        if (before.ownerModule == PA_INVALID_INDEX) return kAudioHardwareUnsupportedOperationError;
        wasDefault = mirror.defaultSinkName() == before.name;
        mirror.beginHandOver(id);
        suspendCaptures(before.monitorSource);
    }

    OSStatus status = statusOf(connection->run([&](pa_context_success_cb_t done, void* userdata) {
        return pa_context_unload_module(context, before.ownerModule, done, userdata);
    }));
    // The server answers an unload before it has unloaded: until the old sink
    // is gone its name is taken, and a sink loaded meanwhile gets another one
    // ("KWAmpDevice.2").
    if (status == kAudioHardwareNoError && !connection->waitUntil([&] {
            std::lock_guard lock(mutex);
            const SinkMirror::Device* device = mirror.device(id);
            return device == nullptr || device->detached;
        })) {
        status = kAudioHardwareUnspecifiedError;
    }
    if (status == kAudioHardwareNoError) {
        auto load = [&](const std::string& text) {
            std::string arguments =
                nullSinkArguments({before.name, text, before.sampleSpec.rate, before.sampleSpec.channels});
            return connection->runIndexed([&](pa_context_index_cb_t done, void* userdata) {
                return pa_context_load_module(context, "module-null-sink", arguments.c_str(), done, userdata);
            });
        };
        Connection::Outcome loaded = load(description);
        // Without its description the device is still better than gone.
        if (!loaded.success) loaded = load(kInactiveDescription);
        status = statusOf(loaded);
        bool back = loaded.success && connection->waitUntil([&] {
            std::lock_guard lock(mutex);
            const SinkMirror::Device* device = mirror.device(id);
            return device != nullptr && !device->detached && device->sink.index != before.index;
        });
        if (back) {
            connection->run([&](pa_context_success_cb_t done, void* userdata) {
                return pa_context_set_sink_volume_by_name(context, before.name.c_str(), &before.volume, done,
                                                          userdata);
            });
            connection->run([&](pa_context_success_cb_t done, void* userdata) {
                return pa_context_set_sink_mute_by_name(context, before.name.c_str(), before.muted ? 1 : 0, done,
                                                        userdata);
            });
            if (wasDefault) {
                connection->run([&](pa_context_success_cb_t done, void* userdata) {
                    return pa_context_set_default_sink(context, before.name.c_str(), done, userdata);
                });
            }
            std::lock_guard lock(mutex);
            if (const SinkMirror::Device* device = mirror.device(id); device != nullptr && !device->detached) {
                SinkState restored = device->sink;
                restored.volume = before.volume;
                restored.muted = before.muted;
                mirror.apply(restored);
            }
            if (wasDefault) mirror.setDefaultSinkName(before.name);
        } else if (status == kAudioHardwareNoError) {
            status = kAudioHardwareUnspecifiedError;
        }
    }

    std::vector<PropertyChange> changes;
    {
        std::lock_guard lock(mutex);
        changes = mirror.endHandOver();
        reviveStreams();
    }
    notify(changes);
    // The server moved its default away while the sink was gone and back when
    // it returned, and its news of those moves may come in after ours: ask
    // for the default as it stands now.
    reloadServerInfo();
    return status;
}

}  // namespace pulse
