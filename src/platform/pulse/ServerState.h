#pragma once
// The state behind PulseAudioServer, shared by its parts (server events and
// listeners, properties, I/O objects, the virtual device). Not for use
// outside src/platform/pulse.
//
// The loop lock of MirrorState is the connection's mainloop lock; `mutex`
// guards the procedure registrations too. A stream is opened,
// closed and destroyed with both the mainloop lock and `mutex` held, so a
// holder of either may look at it (its cycle figure is an atomic).

#include <pulse/sample.h>
#include <pulse/timeval.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/pulse/Connection.h"
#include "platform/pulse/IOStream.h"
#include "platform/pulse/Idle.h"
#include "platform/pulse/IOProcedures.h"
#include "platform/pulse/PulseAudioServer.h"
#include "platform/pulse/SinkMirror.h"

namespace pulse {

// What the server says of one sink input: the sink it plays into, and whether it is paused.
struct SinkInput {
    uint32_t sink = PA_INVALID_INDEX;
    bool corked = false;
};

struct PulseAudioServer::State final : IOProcedures<PulseAudioServer::State, IOStream, Connection>,
                                       Connection::Observer {
    std::string serverName;

    // Idle: while the virtual sink's monitor is captured and no other
    // client's sink input has played into the virtual sink for kIdleHold,
    // every stream of ours is corked, so that the sinks may suspend and
    // nobody wakes for silence. The hold lets what was
    // playing come through the routing first, so that what the streams hold
    // when corked, and play first when uncorked, is silence. Kept on the
    // mainloop thread (the sink inputs and the timer under its lock alone).
    static constexpr pa_usec_t kIdleHoldUsec =
        std::chrono::duration_cast<std::chrono::microseconds>(kIdleHold).count();
    std::map<uint32_t, SinkInput> sinkInputs;
    pa_time_event* idleTimer = nullptr;

    // The default after a server event. Where a session manager picks the
    // default (PipeWire's WirePlumber), the pulse server tells of a user's
    // choice when the choice is made, and answers with the sink the manager
    // has picked so far; its news of the manager's answer was seen not to
    // come. An event whose answer leaves the default as it was is asked
    // after again, every kDefaultRecheckUsec, until the default changes or
    // kDefaultRechecks asks have passed. On the mainloop thread.
    static constexpr int kDefaultRechecks = 20;
    static constexpr pa_usec_t kDefaultRecheckUsec = 100 * PA_USEC_PER_MSEC;
    int defaultRechecksLeft = 0;
    pa_time_event* defaultRecheck = nullptr;
    // Ends the rechecks and their timer, on the mainloop thread or under its lock.
    void stopDefaultRechecks();

    // Made last and released first: no callback outlives the state it uses.
    std::unique_ptr<Connection> connection;

    // Connection::Observer, on the mainloop thread.
    void serverEvent(pa_subscription_event_type_t type, uint32_t index) override;
    // Every stream ends (its procedure stays started and resumes with its
    // sink) and, to listeners, every sink goes.
    void connectionLost() override;
    // The mirror is rebuilt from the server's state, as at the first connection.
    void connectionRestored() override;

    // Subscribes and fetches the server's state, with the mainloop lock held:
    // off its thread it waits for each answer, on it it only asks.
    void loadInitialState();
    // Asks the server for its default sink again: off the mainloop thread
    // (its lock held) it waits for the answer, on it it only asks.
    void reloadServerInfo();
    // The status of a write the server was asked for.
    OSStatus statusOf(const Connection::Outcome& outcome) const;

    // IOProcedures.
    Connection& eventLoop() const { return *connection; }
    std::optional<IOStream::Target> captureTarget(const Aggregate& aggregate) const;
    std::optional<IOStream::Target> playbackTarget(AudioObjectID device) const;
    // A sink's capture is a capture of its monitor.
    bool captures(const IOStream& stream, const SinkMirror::Device& sink) const {
        return stream.targetName() == sink.sink.monitorSource;
    }
    // A playback opened beside a capture that leads none, or a capture beside
    // a playback that none leads, is paired with it, where the server's sizes
    // allow (IOStream: lead).
    bool open(IOStream& stream, const IOStream::Target& target, bool stopped);
    static void setStopped(IOStream& stream, bool stopped) { stream.setCorked(stopped); }
    // A sink input appeared, changed or went; on the mainloop thread.
    void sinkInputEvent(pa_subscription_event_type_t kind, uint32_t index);
    // Fetches the sink inputs; the mainloop lock is held, off its thread.
    void loadSinkInputs();
    // IOProcedures: what plays into the virtual sink now; both locks are held.
    void updateIdleLocked(bool holdOver = false);
    // Closes the captures of a sink's monitor, which stay started; both locks are held.
    void suspendCaptures(const std::string& monitorSource);

    // MirrorState. None for a stream of a pair: the led playback reads right
    // after its capture's block has arrived whole, and the buffers the read
    // window keeps back cover it.
    uint32_t safetyOffsetFrames(AudioObjectID device, bool capture) const override;
    // The led playback writes as many frames as its capture brought, right
    // after them: it keeps back no cycle of its own, only kLedOutputMargin,
    // for the varispeed's look-ahead and the fill's trim.
    std::optional<uint32_t> cycleFrames(AudioObjectID device, bool capture) const override;
    static constexpr uint32_t kLedOutputMargin = 256;
    uint32_t requestedPlaybackCycleFrames() const override { return IOStream::sizesFor(serverName).playbackRequest; }
    bool serverReady() const override { return connection->ready(); }
    OSStatus withLoopLock(const std::function<OSStatus()>& write) override;
    OSStatus setDefaultDevice(AudioObjectID device) override;
    OSStatus writeSinkVolume(uint32_t index, const pa_cvolume& volume) override;
    OSStatus writeSinkMute(uint32_t index, bool muted) override;
    // In place where the server can, else by recreating its null sink.
    OSStatus recreateVirtualSink(const std::string& description) override;
    // Sets a sink's description on a server that can do it in place, and
    // waits for the server's news of it; false where it cannot or did not.
    bool renameInPlace(const std::string& sinkName, const std::string& description);
    // Loads the virtual device again from its installed configuration when
    // its sink is missing (a recreation cut short by a kill, an unload), and
    // waits for it; off the mainloop thread, with no lock held.
    void restoreVirtualDevice();
    bool restoring = false;  // a restore runs; under `mutex`
};

}  // namespace pulse
