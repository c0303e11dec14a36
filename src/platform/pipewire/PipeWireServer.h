#pragma once
// The audio server over libpipewire, native in PipeWire's graph.
//
// The same contract as the libpulse backend's (pulse::PulseAudioServer),
// from the server's own objects: devices are the Audio/Sink nodes, by
// node.name (UID) and node.description ('lnam'), their rate from audio.rate;
// 'volm' and 'mute' are the node's Props (channelVolumes, mute), the volume
// as the desktop shows it: the cube root of the loudest linear channel
// volume. 'dOut' is the "default" metadata's default.audio.sink, followed as
// it changes and written as the desktop's settings write it
// (default.configured.audio.sink, which the session manager then follows).
// The node "KWAmpDevice" is the virtual output device, shown, hidden and
// named as the libpulse backend does it; a node's description cannot change
// in place, so a new one is a new null-audio-sink node of the same name and ID.
// The capture of an aggregate is a stream from the tapped sink's monitor
// (stream.capture.sink); an I/O procedure on a sink is a playback stream to it.
// Both are nodes of the graph whose process callbacks run the procedure on
// PipeWire's data thread.
//
// Every read answers from the mirror, kept by the loop thread. Writes ask the
// server and, off the loop thread, wait until it has handled them. Once the
// connection is lost, reads answer from the last mirror and nothing can be started.

#include <memory>
#include <string>

#include "platform/pulse/MirroredServer.h"

namespace pipewire {

class PipeWireServer final : public pulse::MirroredServer {
public:
    // Connects and waits for the server's state (sinks, default). Throws an
    // Error (domain "kwamp.pipewire") when no PipeWire server answers on its
    // native socket.
    static std::shared_ptr<PipeWireServer> connect(const std::string& appName);
    ~PipeWireServer() override;

    bool connected() const;

    struct State;

private:
    explicit PipeWireServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace pipewire
