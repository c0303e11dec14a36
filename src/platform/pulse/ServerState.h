#pragma once
// The state behind PulseAudioServer, shared by its parts (server events and
// listeners, properties, I/O objects, the virtual device). Not for use
// outside src/platform/pulse.
//
// The loop lock of MirrorState is the connection's mainloop lock; `mutex`
// guards the procedure registrations too. A stream is opened,
// closed and destroyed with both the mainloop lock and `mutex` held, so a
// holder of either may look at it (its cycle figure is an atomic).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/pulse/Connection.h"
#include "platform/pulse/IOStream.h"
#include "platform/pulse/MirrorState.h"
#include "platform/pulse/PulseAudioServer.h"
#include "platform/pulse/SinkMirror.h"

namespace pulse {

// An I/O procedure registration; its address is the procedure ID handed out.
struct Proc final : AudioDeviceIOProcRecord {
    AudioObjectID device = kAudioObjectUnknown;
    bool started = false;            // started and not stopped, whether its stream runs or not
    std::unique_ptr<IOStream> stream;
};

struct PulseAudioServer::State final : MirrorState, Connection::Observer {
    std::string serverName;
    std::map<const AudioDeviceIOProcRecord*, std::unique_ptr<Proc>> procs;

    // Made last and released first: no callback outlives the state it uses.
    std::unique_ptr<Connection> connection;

    // Connection::Observer, on the mainloop thread.
    void serverEvent(pa_subscription_event_type_t type, uint32_t index) override;

    // Fetches the server's state; the mainloop lock is held, off its thread.
    void loadInitialState();
    // Asks the server for its default sink again and waits for the answer;
    // the mainloop lock is held, off its thread.
    void reloadServerInfo();
    // The status of a write the server was asked for.
    OSStatus statusOf(const Connection::Outcome& outcome) const;

    // The stream running in `direction` on a device, if any; `mutex` is held.
    // A sink's capture is a capture of its monitor, through any aggregate.
    const IOStream* streamOn(AudioObjectID device, IOStream::Direction direction) const;
    // What a capture of the aggregate records from; nothing while its sink is
    // gone or being recreated. `mutex` is held.
    std::optional<IOStream::Target> captureTarget(const Aggregate& aggregate) const;
    // Reopens the started procedures whose stream is not running and whose
    // sink is there (a capture's tapped sink, a playback's own, back after it
    // went); the mainloop lock and `mutex` are held.
    void reviveStreams();
    // Whether a started procedure plays on the device; `mutex` is held.
    bool playingOn(AudioObjectID device) const;
    // Closes the captures of a sink's monitor, which stay started; both locks are held.
    void suspendCaptures(const std::string& monitorSource);

    // MirrorState.
    std::optional<uint32_t> cycleFrames(AudioObjectID device, bool capture) const override;
    uint32_t requestedPlaybackCycleFrames() const override { return IOStream::kPlaybackRequestFrames; }
    bool serverReady() const override { return connection->ready(); }
    OSStatus withLoopLock(const std::function<OSStatus()>& write) override;
    OSStatus setDefaultDevice(AudioObjectID device) override;
    OSStatus setSinkVolume(AudioObjectID device, float scalar) override;
    OSStatus setSinkMute(AudioObjectID device, bool muted) override;
    // The virtual device's writes ('shwn', 'kwan').
    OSStatus setVirtualShown(bool shown) override;
    OSStatus setVirtualName(const std::string& name) override;
    // Recreates the virtual device's null sink with that description, keeping
    // its ID, volume, mute and default role.
    OSStatus recreateVirtualSink(const std::string& description);
};

}  // namespace pulse
