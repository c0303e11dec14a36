#pragma once
// Which audio-server backend the process entry connects when none is forced:
// the native one where PipeWire answers on its native socket, unless a pulse
// server answers that is not PipeWire's own. That is a PulseAudio desktop
// with a PipeWire beside it (for screen sharing): its sound is on PulseAudio.
// Where PipeWire does not answer, libpulse, whatever answers there (or does
// not: start-up then says that no server answers).

#include <optional>
#include <string>

enum class AudioBackend { pulse, pipewire };

struct AnsweringServers {
    // PipeWire answers on its native socket.
    bool pipeWire = false;
    // The name the pulse server gives itself, when one answers.
    std::optional<std::string> pulseServerName;
};

AudioBackend chooseAudioBackend(const AnsweringServers& answering);

// True for the name PipeWire's pulse server gives itself.
bool isPipeWirePulseServer(const std::string& serverName);
