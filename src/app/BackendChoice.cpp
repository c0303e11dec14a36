/*
 * Picks the audio backend from what answered, telling PipeWire's pulse server from others by a
 * case-sensitive search for "PipeWire" in its name.
 */
#include "app/BackendChoice.h"

bool isPipeWirePulseServer(const std::string& serverName) {
    // "PulseAudio (on PipeWire 0.3.65)"
    return serverName.find("PipeWire") != std::string::npos;
}

AudioBackend chooseAudioBackend(const AnsweringServers& answering) {
    if (!answering.pipeWire) return AudioBackend::pulse;
    if (answering.pulseServerName && !isPipeWirePulseServer(*answering.pulseServerName)) return AudioBackend::pulse;
    return AudioBackend::pipewire;
}
