// kwAmp on the desktop's sound server: natively in PipeWire's graph where
// PipeWire runs the desktop's sound, else through libpulse (PulseAudio).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "BuildInfo.h"
#include "app/BackendChoice.h"
#include "app/ProcessEntry.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/SystemLog.h"
#include "platform/pipewire/PipeWireServer.h"
#include "platform/pulse/PulseAudioServer.h"

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The address libpulse tries first: the one the environment names, else the
// socket in the user's runtime directory.
std::string pulseServerAddress() {
    if (std::string named = environment("PULSE_SERVER"); !named.empty()) return named;
    if (std::string runtime = environment("PULSE_RUNTIME_PATH"); !runtime.empty()) return "unix:" + runtime + "/native";
    if (std::string runtime = environment("XDG_RUNTIME_DIR"); !runtime.empty()) return "unix:" + runtime + "/pulse/native";
    return "libpulse's default socket (XDG_RUNTIME_DIR is not set)";
}

// The socket libpipewire connects to: the remote's name in PipeWire's runtime directory.
std::string pipeWireSocket() {
    std::string remote = environment("PIPEWIRE_REMOTE");
    if (remote.empty()) remote = "pipewire-0";
    if (remote.front() == '/') return remote;
    std::string runtime = environment("PIPEWIRE_RUNTIME_DIR");
    if (runtime.empty()) runtime = environment("XDG_RUNTIME_DIR");
    if (runtime.empty()) return remote + " (XDG_RUNTIME_DIR is not set)";
    return runtime + "/" + remote;
}

// True when a server accepts a connection on the Unix socket at `path`: a
// socket file left by a server that died accepts none.
bool socketAnswers(const std::string& path) {
    sockaddr_un address{};
    if (path.empty() || path.front() != '/' || path.size() >= sizeof(address.sun_path)) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return false;
    bool answered = connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(descriptor);
    return answered;
}

SoundServer connectNative() {
    AudioServer::install(pipewire::PipeWireServer::connect("kwAmp"));
    return {.answered = true, .address = pipeWireSocket(), .virtualDeviceConfiguration = kwamp::kPipeWireDropIn};
}

// The one place that picks the audio-server backend and connects it:
// chooseAudioBackend's pick from what answers, unless KWAMP_AUDIO_BACKEND
// names one. A backend asked for by name that is not there ends the process
// with status 1: the user wanted that one.
SoundServer connectAudioServer() {
    const std::string forced = environment("KWAMP_AUDIO_BACKEND");
    if (!forced.empty() && forced != "pipewire" && forced != "pulse") {
        SystemLog::log("kwamp: KWAMP_AUDIO_BACKEND is \"%s\"; it must be \"pipewire\" or \"pulse\"", forced.c_str());
        std::exit(1);
    }
    if (forced == "pipewire") {
        try {
            return connectNative();
        } catch (const Error& error) {
            SystemLog::log("%s (KWAMP_AUDIO_BACKEND=pipewire)", error.localizedDescription().c_str());
            std::exit(1);
        }
    }
    const std::string address = pulseServerAddress();
    std::shared_ptr<pulse::PulseAudioServer> server;
    std::optional<Error> pulseError;
    auto connectPulse = [&] {
        try {
            server = pulse::PulseAudioServer::connect("kwAmp");
            pulseError.reset();
        } catch (const Error& error) {
            server.reset();
            pulseError = error;
        }
    };
    // Only the pulse server tells whose it is: it is asked even where
    // PipeWire answers, and kept when it is the one chosen.
    connectPulse();
    AnsweringServers answering;
    answering.pipeWire = forced.empty() && socketAnswers(pipeWireSocket());
    if (server) answering.pulseServerName = server->serverName();
    if (forced.empty() && chooseAudioBackend(answering) == AudioBackend::pipewire) {
        server.reset();
        try {
            return connectNative();
        } catch (const Error& error) {
            // Gone between the two looks: as though it had not answered.
            SystemLog::log("%s; trying libpulse", error.localizedDescription().c_str());
            connectPulse();
        }
    }
    if (!server) {
        if (forced == "pulse") {
            SystemLog::log("%s (KWAMP_AUDIO_BACKEND=pulse)", pulseError->localizedDescription().c_str());
            std::exit(1);
        }
        // Without a server no device is found, and start-up says so.
        SystemLog::log("kwamp: no sound server: %s", pulseError->description().c_str());
        return {.answered = false, .address = address};
    }
    const bool onPipeWire = isPipeWirePulseServer(server->serverName());
    AudioServer::install(server);
    return {.answered = true,
            .address = address,
            .virtualDeviceConfiguration = onPipeWire ? kwamp::kPipeWireDropIn : kwamp::kPulseAudioDropIn};
}

}  // namespace

int main(int argc, char** argv) { return kwampMain(argc, argv, connectAudioServer); }
