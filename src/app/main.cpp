// kwAmp on the desktop's sound server (PulseAudio, or PipeWire's pulse server).
#include <cstdlib>
#include <string>

#include "BuildInfo.h"
#include "app/ProcessEntry.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/SystemLog.h"
#include "platform/pulse/PulseAudioServer.h"

namespace {

// The address libpulse tries first: the one the environment names, else the
// socket in the user's runtime directory.
std::string pulseServerAddress() {
    if (const char* named = std::getenv("PULSE_SERVER"); named && named[0]) return named;
    if (const char* runtime = std::getenv("PULSE_RUNTIME_PATH"); runtime && runtime[0]) {
        return std::string("unix:") + runtime + "/native";
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0]) {
        return std::string("unix:") + runtime + "/pulse/native";
    }
    return "libpulse's default socket (XDG_RUNTIME_DIR is not set)";
}

// The one place that picks the audio-server backend and connects it.
SoundServer connectAudioServer() {
    const std::string address = pulseServerAddress();
    try {
        auto server = pulse::PulseAudioServer::connect("kwAmp");
        const bool onPipeWire = server->serverName().find("PipeWire") != std::string::npos;
        AudioServer::install(server);
        return {.answered = true,
                .address = address,
                .virtualDeviceConfiguration = onPipeWire ? kwamp::kPipeWireDropIn : kwamp::kPulseAudioDropIn};
    } catch (const Error& error) {
        // Without a server no device is found, and start-up says so.
        SystemLog::log("kwamp: no sound server: %s", error.description().c_str());
        return {.answered = false, .address = address};
    }
}

}  // namespace

int main(int argc, char** argv) { return kwampMain(argc, argv, connectAudioServer); }
