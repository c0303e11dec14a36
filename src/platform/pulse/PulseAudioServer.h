#pragma once
// The audio server over libpulse: PulseAudio, or PipeWire's pulse server.
//
// Sinks are devices (SinkMirror): 'lnam' is the description, 'uid ' the sink
// name, 'nsrt' the rate, 'volm' and 'mute' (output scope, element 0) the
// volume as the desktop shows it and the mute; 'dOut' of the system object is
// the default sink and 'dev#' the sinks. The sink "KWAmpDevice" is the
// virtual output device: 'shwn' and 'kwan' give it the description the
// desktop lists ("<name> (kwAmp)" while shown, "kwAmp (inactive)" while
// hidden), in place on PulseAudio, and on PipeWire's pulse server, which
// cannot rename a sink, by recreating its null sink under the same name and
// ID; hidden, it is left out of 'dev#'
// and cannot become the default. Looked up by its UID while its sink is
// missing, it is loaded again from its installed server configuration. A sink that goes while an I/O procedure
// plays on it leaves its device waiting: out of 'dev#' and lookups, it comes
// back under the same ID with the next sink of its name, and the procedure
// plays on.
// A process tap names a sink by UID; an aggregate device built on the tap is
// a record stream on that sink's monitor, and an I/O procedure started on a
// sink is a playback stream to it (IOStream). 'fsiz' is the cycle, in
// frames, of the stream running on the device in that scope (a sink's input
// scope is its monitor), a playback request while none runs; 'saft' is that
// cycle again (the server hands over and asks in whole cycles, so a sample
// can land up to one cycle later than its time), or half of it where the
// stream's sizes say the server keeps steadier time (IOStream::BufferSizes),
// 0 while none runs. The servers'
// own device latencies are left out: a PulseAudio null sink reports up to
// its 2 s idle block for the first seconds of a stream, which as a safety
// offset would hold the output that far behind.
//
// Every read answers from the mirror under one short lock, so no thread ever
// waits on the server to read, the audio threads included. Writes ask the
// server and, off the mainloop thread, wait for its reply; the mirror takes
// the written value at once. Listeners are told of every change, from the
// server or from a write, on their queues. When the connection is lost
// (the server killed or restarted) every stream ends and, to listeners, every
// sink goes: 'dev#' is empty and 'dOut' is 0; writes and starts fail at once
// with kAudioHardwareNotRunningError. Once the server is back (Connection
// tries again every half second) the mirror is rebuilt and told as sinks
// coming back, each under the ID its name had, and the started procedures
// resume on their sinks.

#include <memory>
#include <string>

#include "platform/pulse/MirroredServer.h"

namespace pulse {

class PulseAudioServer final : public MirroredServer {
public:
    // Connects and waits for the server's state (sinks, default sink). Throws
    // an Error (domain "kwamp.pulse") when no server answers.
    static std::shared_ptr<PulseAudioServer> connect(const std::string& appName);
    ~PulseAudioServer() override;

    bool connected() const;
    // The server's own name ("pulseaudio", "PulseAudio (on PipeWire 0.3.65)").
    std::string serverName() const;

    // A lookup of the virtual device by its UID first loads it again where its sink is missing.
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             uint32_t qualifierSize, const void* qualifier, uint32_t& ioSize,
                             void* outData) override;

    struct State;

private:
    explicit PulseAudioServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace pulse
