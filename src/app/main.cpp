// kwAmp on the desktop's sound server: natively in PipeWire's graph where a
// PipeWire server runs, through libpulse (PulseAudio, or PipeWire's pulse
// server) otherwise.
#include <cstdlib>
#include <string>

#include "app/ProcessEntry.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/SystemLog.h"
#include "platform/pipewire/PipeWireServer.h"
#include "platform/pulse/PulseAudioServer.h"

namespace {

// Installs the backend that KWAMP_AUDIO_BACKEND names ("pipewire" or
// "pulse"), or else the native one when a PipeWire server answers on its
// socket and the libpulse one when not. A backend asked for by name that is
// not there ends the process with status 1: the user wanted that one.
void connectAudioServer() {
    const char* named = std::getenv("KWAMP_AUDIO_BACKEND");
    const std::string forced = named != nullptr ? named : "";
    if (!forced.empty() && forced != "pipewire" && forced != "pulse") {
        SystemLog::log("kwamp: KWAMP_AUDIO_BACKEND is \"%s\"; it must be \"pipewire\" or \"pulse\"", forced.c_str());
        std::exit(1);
    }
    if (forced != "pulse") {
        try {
            AudioServer::install(pipewire::PipeWireServer::connect("kwAmp"));
            return;
        } catch (const Error& error) {
            if (forced == "pipewire") {
                SystemLog::log("%s (KWAMP_AUDIO_BACKEND=pipewire)", error.localizedDescription().c_str());
                std::exit(1);
            }
        }
    }
    try {
        AudioServer::install(pulse::PulseAudioServer::connect("kwAmp"));
    } catch (const Error& error) {
        if (forced == "pulse") {
            SystemLog::log("%s (KWAMP_AUDIO_BACKEND=pulse)", error.localizedDescription().c_str());
            std::exit(1);
        }
        // Without a server no device is found, and start-up says so.
        SystemLog::log("kwamp: no sound server: %s", error.description().c_str());
    }
}

}  // namespace

int main(int argc, char** argv) { return kwampMain(argc, argv, connectAudioServer); }
