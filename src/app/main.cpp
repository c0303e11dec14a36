// kwAmp on the desktop's sound server (PulseAudio, or PipeWire's pulse server).
#include "app/ProcessEntry.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/SystemLog.h"
#include "platform/pulse/PulseAudioServer.h"

int main(int argc, char** argv) {
    return kwampMain(argc, argv, [] {
        try {
            AudioServer::install(pulse::PulseAudioServer::connect("kwAmp"));
        } catch (const Error& error) {
            // Without a server no device is found, and start-up says so.
            SystemLog::log("kwamp: no sound server: %s", error.description().c_str());
        }
    });
}
