// kwAmp on the desktop's sound server: through libpulse (PulseAudio, or
// PipeWire's pulse server), or, when asked for, natively in PipeWire's graph.
#include <cstdlib>
#include <string>

#include "BuildInfo.h"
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

// The one place that picks the audio-server backend and connects it: the
// libpulse one, unless KWAMP_AUDIO_BACKEND is "pipewire". The native one is
// not the default yet: the native routing's level under load is not yet
// held as the libpulse one's is. A backend asked for by name that is
// not there ends the process with status 1: the user wanted that one.
SoundServer connectAudioServer() {
    const std::string forced = environment("KWAMP_AUDIO_BACKEND");
    if (!forced.empty() && forced != "pipewire" && forced != "pulse") {
        SystemLog::log("kwamp: KWAMP_AUDIO_BACKEND is \"%s\"; it must be \"pipewire\" or \"pulse\"", forced.c_str());
        std::exit(1);
    }
    if (forced == "pipewire") {
        try {
            AudioServer::install(pipewire::PipeWireServer::connect("kwAmp"));
            return {.answered = true, .address = pipeWireSocket(), .virtualDeviceConfiguration = kwamp::kPipeWireDropIn};
        } catch (const Error& error) {
            SystemLog::log("%s (KWAMP_AUDIO_BACKEND=pipewire)", error.localizedDescription().c_str());
            std::exit(1);
        }
    }
    const std::string address = pulseServerAddress();
    try {
        auto server = pulse::PulseAudioServer::connect("kwAmp");
        const bool onPipeWire = server->serverName().find("PipeWire") != std::string::npos;
        AudioServer::install(server);
        return {.answered = true,
                .address = address,
                .virtualDeviceConfiguration = onPipeWire ? kwamp::kPipeWireDropIn : kwamp::kPulseAudioDropIn};
    } catch (const Error& error) {
        if (forced == "pulse") {
            SystemLog::log("%s (KWAMP_AUDIO_BACKEND=pulse)", error.localizedDescription().c_str());
            std::exit(1);
        }
        // Without a server no device is found, and start-up says so.
        SystemLog::log("kwamp: no sound server: %s", error.description().c_str());
        return {.answered = false, .address = address};
    }
}

}  // namespace

int main(int argc, char** argv) { return kwampMain(argc, argv, connectAudioServer); }
