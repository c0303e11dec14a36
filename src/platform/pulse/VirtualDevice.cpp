// A new description of the virtual device ('shwn', 'kwan'): the recreation of its null sink.
//
// PulseAudio renames a sink in place only through its command-line
// interface ("update-sink-proplist"; its native protocol changes the
// properties of clients and streams alone): a module-cli-protocol-unix is
// loaded for the moment on a socket in the user's runtime directory, told the
// new description, and unloaded. PipeWire's pulse server has no such module,
// and where the rename in place fails a new description means a new
// null sink of the same name: the old module is unloaded and module-null-sink
// loaded again, at the old rate and channels. The device keeps its ID
// (the mirror's hand-over), the sink gets its volume and mute back, the
// default output stays on it when it was there, and the captures of its
// monitor are closed before and reopened after. Showing keeps the description
// until a name is given (so that a start renames once); hiding sets
// "kwAmp (inactive)".
//
// A sink no module owns (PipeWire's daemon made it) keeps its description,
// and the log says so: the pulse server has no way to rename or remake it.
//
// A process killed between the unload and the load of a recreation leaves no virtual
// device. While the server's configuration for it is installed, a lookup
// that finds none loads it again from that configuration: the device is
// never lost for good.

#include <pulse/introspect.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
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

// A connected socket to a path, or -1.
int connectTo(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path)) return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return -1;
    if (connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

bool writeAll(int descriptor, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        ssize_t count = send(descriptor, text.data() + written, text.size() - written, MSG_NOSIGNAL);
        if (count <= 0) return false;
        written += static_cast<size_t>(count);
    }
    return true;
}

constexpr const char* kCommandLineModule = "module-cli-protocol-unix";
constexpr const char* kRenameSocket = "/kwamp-rename";
// A rename asks for the server's default after it as a server event's
// rechecks do: as often, and for as long.
constexpr auto kDefaultSettleInterval = std::chrono::duration_cast<std::chrono::milliseconds>(
    std::chrono::microseconds{PulseAudioServer::State::kDefaultRecheckUsec});

// The command-line modules left by a rename cut short (a kill), by index.
struct LeftOver {
    const Connection* connection;
    std::vector<uint32_t> modules;
};

void collectLeftOver(pa_context*, const pa_module_info* info, int eol, void* userdata) {
    auto* found = static_cast<LeftOver*>(userdata);
    if (eol != 0) {
        found->connection->signal();
    } else if (info != nullptr && info->name != nullptr && info->argument != nullptr &&
               std::strcmp(info->name, kCommandLineModule) == 0 && std::strstr(info->argument, kRenameSocket) != nullptr) {
        found->modules.push_back(info->index);
    }
}

}  // namespace

bool PulseAudioServer::State::renameInPlace(const std::string& sinkName, const std::string& description) {
    {
        std::lock_guard lock(mutex);
        if (serverName.find("PipeWire") != std::string::npos) return false;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return false;
    std::string path = std::string(runtime) + kRenameSocket;
    // Module arguments and the command line take the path and the description
    // as they are: neither may hold what would end a value.
    if (path.find_first_of(" \"'\\") != std::string::npos) return false;
    const std::string text = presentableDescription(description);
    std::string arguments = "socket=" + path;
    pa_context* context = connection->context();
    auto unload = [&](uint32_t module) {
        connection->run([&](pa_context_success_cb_t done, void* userdata) {
            return pa_context_unload_module(context, module, done, userdata);
        });
    };
    // One left by a process killed meanwhile goes first: there is never more than one.
    LeftOver leftOver{connection.get(), {}};
    if (!connection->finish(pa_context_get_module_info_list(context, &collectLeftOver, &leftOver))) return false;
    for (uint32_t module : leftOver.modules) unload(module);
    Connection::Outcome loaded = connection->runIndexed([&](pa_context_index_cb_t done, void* userdata) {
        return pa_context_load_module(context, kCommandLineModule, arguments.c_str(), done, userdata);
    });
    if (!loaded.success) return false;
    bool renamed = false;
    if (int descriptor = connectTo(path); descriptor >= 0) {
        if (writeAll(descriptor, "update-sink-proplist " + sinkName + " device.description=\"" + text + "\"\n")) {
            // The server tells the change as it does any other; the socket stays
            // open until then, so the command is read before the connection ends.
            renamed = connection->waitUntil([&] {
                std::lock_guard lock(mutex);
                const SinkMirror::Device* device = mirror.deviceByName(sinkName);
                return device != nullptr && device->sink.description == text;
            }, std::chrono::milliseconds(2000));
        }
        close(descriptor);
    }
    unload(loaded.index);
    return renamed;
}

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
        if (before.ownerModule == PA_INVALID_INDEX) {
            // PipeWire's daemon made this sink (its pipewire.conf.d drop-in, or
            // a native client's node): the pulse server can neither rename it
            // nor unload it, and a second sink of the name would be a second
            // device. It stays as it is, which is said rather than left silent.
            SystemLog::log("kwamp: %s is not a module of the pulse server but a node of PipeWire's own: it keeps "
                           "the description \"%s\" (the native PipeWire backend renames it)",
                           kVirtualDeviceName, before.description.c_str());
            return kAudioHardwareUnsupportedOperationError;
        }
    }
    if (renameInPlace(before.name, description)) return kAudioHardwareNoError;
    {
        std::lock_guard lock(mutex);
        const SinkMirror::Device* device = mirror.device(id);
        if (device == nullptr || device->detached) return kAudioHardwareBadObjectError;
        before = device->sink;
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
    // for the default as it stands now. Where a session manager picks the
    // default (PipeWire's WirePlumber), the server answers with the sink it
    // moved to until the manager has taken our request in, and its news of
    // that was seen not to come: ask again until it names ours, for a while.
    reloadServerInfo();
    for (int ask = 0; wasDefault && status == kAudioHardwareNoError && ask < kDefaultRechecks; ++ask) {
        {
            std::lock_guard lock(mutex);
            if (mirror.defaultSinkName() == before.name) break;
        }
        if (connection->inLoopThread()) break;
        connection->waitUntil([] { return false; }, kDefaultSettleInterval);
        reloadServerInfo();
    }
    return status;
}

}  // namespace pulse
