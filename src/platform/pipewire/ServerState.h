#pragma once
// The state behind PipeWireServer, shared by its parts (the registry's
// mirror, the writes, I/O objects, the virtual device). Not for use outside
// src/platform/pipewire.
//
// The loop lock of MirrorState is the thread loop's lock. `nodes`, the
// metadata and every proxy belong to the loop thread: they are touched with
// the loop lock held. `mutex` guards the procedure registrations too; a
// stream is opened, closed and destroyed with both locks held.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/pipewire/DefaultMetadata.h"
#include "platform/pipewire/Loop.h"
#include "platform/pipewire/NodeStream.h"
#include "platform/pipewire/PipeWireServer.h"
#include "platform/pulse/IOProcedures.h"

namespace pipewire {

using pulse::Aggregate;
using pulse::PropertyChange;
using pulse::SinkMirror;
using pulse::SinkState;

// One Audio/Sink node as the registry and its events describe it.
struct Node {
    PipeWireServer::State* owner = nullptr;
    uint32_t id = SPA_ID_INVALID;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    SinkState sink;           // index: the node's global ID
    bool described = false;   // its info has come
    bool controlled = false;  // its Props have come
    bool monitorCarriesVolume = false;
    // Its ports are there: the session manager has configured it, and streams can be linked to it.
    bool linkable = false;
    bool dropped = false;  // a duplicate of the virtual sink, asked to be destroyed
};

// Another client's node that may play into the virtual sink (a
// Stream/Output/Audio node), watched for its state: it plays while running.
struct Player {
    PipeWireServer::State* owner = nullptr;
    uint32_t id = SPA_ID_INVALID;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    bool running = false;
};

// A link of the graph, by the nodes it joins.
struct Link {
    uint32_t outputNode = SPA_ID_INVALID;
    uint32_t inputNode = SPA_ID_INVALID;
};

struct PipeWireServer::State final : pulse::IOProcedures<PipeWireServer::State, NodeStream, Loop>, Loop::Observer {
    std::map<uint32_t, std::unique_ptr<Node>> nodes;
    std::string serverDefault;  // default.audio.sink as the server last told it

    // Idle: while the virtual sink is captured and no other client's node
    // linked into it has run for pulse::kIdleHold, every stream of ours is
    // made inactive, so that the graph may suspend and nobody wakes for
    // silence; a node that starts running into it makes them active at once.
    // Kept on the loop thread.
    std::map<uint32_t, std::unique_ptr<Player>> players;
    std::map<uint32_t, Link> links;
    std::unique_ptr<Loop::Timer> idleTimer;

    // After a reconnection, the sinks of the server's clients (the session
    // manager, its pulse server) come a while after its core answers: a
    // device waits that long for a sink of its name before it is gone.
    static constexpr std::chrono::milliseconds kReturnWait{10000};
    std::unique_ptr<Loop::Timer> returnTimer;

    // A stream that the graph stopped running while it is meant to run is
    // opened anew. A node paused by the server and never started again runs
    // no cycle: its stream waits for good, and kwAmp plays nothing (a paused
    // output's capture runs on and its read window falls behind). Checked
    // every kStallCheck while a stream of ours is open and not idle; one
    // meant to run at NodeStream::kStallChecks checks in a row without a
    // cycle is closed and revived, re-paired as after a rename (a closed
    // capture parks its output).
    static constexpr std::chrono::milliseconds kStallCheck{500};
    std::unique_ptr<Loop::Timer> stallTimer;
    // On the loop thread, with the loop lock held.
    void checkForStalls();
    // Arms the check while it has streams to watch; both locks are held.
    void armStallCheck();

    // Made last and released first: no event outlives the state it uses.
    std::unique_ptr<Loop> loop;
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    std::unique_ptr<DefaultMetadata> defaultMetadata;
    pw_proxy* created = nullptr;  // a recreated virtual sink's node, until the registry lists it
    std::optional<uint32_t> replacing;  // the node a recreated virtual sink replaces, while it is made

    ~State() override;

    // Binds the registry and waits for the server's state; the loop lock is held, off its thread.
    void loadInitialState();
    // Binds the registry, whose globals then come as events; the loop lock is held.
    void bindRegistry();
    // Drops every proxy; the loop lock is held.
    void releaseProxies();

    // Loop::Observer. A lost connection closes every stream (its procedure
    // stays started and resumes with its sink) and, to listeners, every sink
    // goes; on its return the mirror is rebuilt from the registry's events.
    void connectionLost() override;
    void connectionRestored() override;

    // Registry and proxy events, on the loop thread.
    void nodeAppeared(uint32_t id);
    void nodeChanged(Node& node);
    void nodeRemoved(uint32_t id);
    void defaultChanged(const std::string& name);
    void defaultMetadataProperty(const char* key, const char* value);
    void playerAppeared(uint32_t id);
    void linkAppeared(uint32_t id, const Link& link);
    // A link or a player went; false when the ID was neither.
    bool graphObjectRemoved(uint32_t id);
    // A second node of the virtual sink's name that is no replacement of
    // ours (a server's own configuration loaded it again beside the one
    // listed): destroyed, so that one stays. True when it was.
    bool dropDuplicateVirtualSink(Node& node);

    // IOProcedures: what plays into the virtual sink now; both locks are held.
    void updateIdleLocked(bool holdOver = false);
    bool anotherClientPlays() const;  // `mutex` is held
    bool ownsNode(uint32_t node) const;  // one of our streams' nodes; `mutex` is held

    // Props of a node: linear channel volumes and mute; the loop lock is held.
    bool writeProps(uint32_t nodeID, const pa_cvolume* volume, const bool* muted);
    // The "default" metadata's default.configured.audio.sink; the loop lock is held.
    bool writeConfiguredDefault(const std::string& name);

    // IOProcedures.
    Loop& eventLoop() const { return *loop; }
    std::optional<NodeStream::Target> captureTarget(const Aggregate& aggregate) const;
    std::optional<NodeStream::Target> playbackTarget(AudioObjectID device) const;
    // A capture of the sink's node.
    bool captures(const NodeStream& stream, const SinkMirror::Device& sink) const {
        return stream.targetNode() == sink.sink.name;
    }
    // Opens a stream and pairs it: a playback is led by a capture that leads
    // none, opened triggered; a capture leads a playback that none leads,
    // reopened triggered. Both locks are held.
    bool open(NodeStream& stream, const NodeStream::Target& target, bool stopped);
    static void setStopped(NodeStream& stream, bool stopped) { stream.setActive(!stopped); }
    // Closes the streams on a sink's node (they stay started); both locks are
    // held. capturesOnly: the sink is made anew, and its captures come back
    // with it (reviveStreamsAndOutputs): the outputs they lead are parked.
    void suspendStreams(const std::string& node, bool capturesOnly);
    // reviveStreams, then hands back to the graph the parked outputs that no
    // capture leads again; both locks are held.
    void reviveStreamsAndOutputs();

    // MirrorState. None for a stream of a pair: its output runs right after
    // the capture in the same cycle, and the buffers the read window keeps
    // back cover it.
    uint32_t safetyOffsetFrames(AudioObjectID device, bool capture) const override;
    // The buffers of a pair, as the read window keeps them back. The led
    // playback runs after its capture's block has arrived whole, within the
    // same cycle, and reads that block: it keeps back no cycle of its own,
    // only kLedOutputMargin. A quarter cycle: where the graph does not run
    // the output at once after its capture, the distance the drift control
    // holds swings by up to about 200 frames (measured: 1,091 against 1,280),
    // and the window must not reach past the capture then. The leading capture
    // keeps back the longest cycle the graph runs their group at (the
    // latency both ask for), not the cycle of the moment: the window is tied
    // once, and a graph that later runs longer cycles must not read past the
    // capture.
    std::optional<uint32_t> cycleFrames(AudioObjectID device, bool capture) const override;
    static constexpr uint32_t kLedOutputMargin = NodeStream::kDefaultCycleFrames / 4;
    uint32_t requestedPlaybackCycleFrames() const override { return NodeStream::kDefaultCycleFrames; }
    bool serverReady() const override { return loop->ready(); }
    OSStatus withLoopLock(const std::function<OSStatus()>& write) override;
    OSStatus setDefaultDevice(AudioObjectID device) override;
    OSStatus writeSinkVolume(uint32_t index, const pa_cvolume& volume) override;
    OSStatus writeSinkMute(uint32_t index, bool muted) override;
    OSStatus recreateVirtualSink(const std::string& description) override;
    // The status of a Props write, by whether it was sent.
    OSStatus statusOfProps(bool written) const;
};

}  // namespace pipewire
