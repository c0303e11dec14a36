#pragma once
// The state behind PulseAudioServer, shared by its parts (server events and
// listeners, properties, I/O objects, the virtual device). Not for use
// outside src/platform/pulse.
//
// Locks, always taken in this order: the connection's mainloop lock, then
// `mutex`, then `listenersMutex`. `mutex` guards the mirror, the taps, the
// aggregates, the procedure registrations and the virtual device's name; it is
// held only for short reads and updates, never while waiting on the server
// and never while a listener or an I/O procedure runs. A stream is opened,
// closed and destroyed with both the mainloop lock and `mutex` held, so a
// holder of either may look at it (its cycle figure is an atomic).
// Listeners are handed to their queues, never called inline.

#include <pulse/sample.h>
#include <pulse/timeval.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/pulse/Connection.h"
#include "platform/pulse/IOStream.h"
#include "platform/pulse/PulseAudioServer.h"
#include "platform/pulse/SinkMirror.h"

namespace pulse {

struct Tap {
    AudioObjectID id = kAudioObjectUnknown;
    std::string uid;
    std::string deviceUID;  // the sink it taps, by name
};

struct Aggregate {
    AudioObjectID id = kAudioObjectUnknown;
    AudioObjectID streamID = kAudioObjectUnknown;
    std::string uid;
    std::string name;
    bool isPrivate = false;
    AudioObjectID tap = kAudioObjectUnknown;  // 0 once the tap is destroyed: nothing is captured
};

// An I/O procedure registration; its address is the procedure ID handed out.
struct Proc final : AudioDeviceIOProcRecord {
    AudioObjectID device = kAudioObjectUnknown;
    bool started = false;            // started and not stopped, whether its stream runs or not
    std::unique_ptr<IOStream> stream;
};

// What the server says of one sink input: the sink it plays into, and whether it is paused.
struct SinkInput {
    uint32_t sink = PA_INVALID_INDEX;
    bool corked = false;
};

struct Listener {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    DispatchQueue* queue;
    AudioObjectPropertyListenerBlock block;
};

struct PulseAudioServer::State final : Connection::Observer {
    mutable std::mutex mutex;
    ObjectIDs ids;
    SinkMirror mirror{ids};
    std::string serverName;
    std::map<AudioObjectID, Tap> taps;
    std::map<AudioObjectID, Aggregate> aggregates;
    std::map<const AudioDeviceIOProcRecord*, std::unique_ptr<Proc>> procs;
    std::optional<std::string> customName;  // 'kwan' as written

    // Idle: while the virtual sink's monitor is captured and no other
    // client's sink input has played into the virtual sink for kIdleHold,
    // every stream of ours is corked, so that the sinks may suspend and
    // nobody wakes for silence. The hold lets what was
    // playing come through the routing first, so that what the streams hold
    // when corked, and play first when uncorked, is silence. Kept on the
    // mainloop thread (the sink inputs and the timer under its lock alone).
    static constexpr pa_usec_t kIdleHold = 2 * PA_USEC_PER_SEC;
    std::map<uint32_t, SinkInput> sinkInputs;
    pa_time_event* idleTimer = nullptr;
    bool idle = false;  // read under `mutex` too: the streams opened meanwhile start corked

    std::mutex listenersMutex;
    std::vector<Listener> listeners;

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
    // Asks the server for its default sink again and waits for the answer;
    // the mainloop lock is held, off its thread.
    void reloadServerInfo();
    // Hands each change to the listeners registered for it; `mutex` is not held.
    void notify(const std::vector<PropertyChange>& changes);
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
    // A sink input appeared, changed or went; on the mainloop thread.
    void sinkInputEvent(pa_subscription_event_type_t kind, uint32_t index);
    // Fetches the sink inputs; the mainloop lock is held, off its thread.
    void loadSinkInputs();
    // Takes what plays into the virtual sink now: uncorks at once, corks once
    // the hold is over. The mainloop lock is held, `mutex` is not.
    void updateIdle(bool holdOver = false);
    void updateIdleLocked(bool holdOver = false);  // both locks are held
    // Corks or uncorks every stream; both locks are held.
    void setIdle(bool quiet);
    // Closes the captures of a sink's monitor, which stay started; both locks are held.
    void suspendCaptures(const std::string& monitorSource);

    // The status of a property request before its value is looked at; `mutex` is held.
    OSStatus checkAddress(AudioObjectID object, const AudioObjectPropertyAddress& address) const;

    // Writes of sink properties; the mainloop lock is held.
    OSStatus setDefaultDevice(AudioObjectID device);
    OSStatus setSinkVolume(AudioObjectID device, float scalar);
    OSStatus setSinkMute(AudioObjectID device, bool muted);
    // The mirror takes a value the server accepted, before the server's own news of it.
    OSStatus applyWritten(AudioObjectID device, const std::function<void(SinkState&)>& write);

    // The virtual device's writes ('shwn', 'kwan'); the mainloop lock is held.
    OSStatus setVirtualShown(bool shown);
    OSStatus setVirtualName(const std::string& name);
    // Gives the virtual device's sink that description: in place where the
    // server can, else by recreating its null sink, keeping its ID, volume,
    // mute and default role.
    OSStatus recreateVirtualSink(const std::string& description);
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
