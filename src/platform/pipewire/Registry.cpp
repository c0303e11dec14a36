// The mirror kept by the registry's, the nodes' and the default metadata's events.

#include <spa/param/audio/raw.h>
#include <spa/param/props.h>
#include <spa/pod/iter.h>
#include <spa/utils/json.h>

#include <cmath>
#include <cstring>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/SystemLog.h"
#include "platform/pipewire/ServerState.h"

namespace pipewire {

namespace {

using State = PipeWireServer::State;

// Accepts a null dictionary, which an event may carry, so callers handle a missing dictionary and
// a missing key alike, as null.
const char* lookup(const spa_dict* props, const char* key) {
    return props != nullptr ? spa_dict_lookup(props, key) : nullptr;
}

// Reads a leading decimal number from 1 to 999999. Null, "0", "abc" and "1000000" give the
// fallback, while text after the digits is ignored, so "48000 Hz" gives 48000.
uint32_t number(const char* text, uint32_t fallback) {
    if (text == nullptr) return fallback;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    return end != text && value > 0 && value < 1000000 ? static_cast<uint32_t>(value) : fallback;
}

// The desktop's volume of a linear channel volume: its cube root, as pa_volume_t.
pa_volume_t desktopVolume(float linear) {
    // A linear 0.125 has the cube root 0.5 and becomes half of PA_VOLUME_NORM. Negative input
    // counts as 0, and the cap of 4.0 is reached at a linear 64.
    double shown = std::cbrt(std::max(0.0, static_cast<double>(linear)));
    return static_cast<pa_volume_t>(std::lround(std::min(shown, 4.0) * PA_VOLUME_NORM));
}

// Fills in the name, format and port half of a node's state; onNodeParam supplies volume and mute.
// Both end in nodeChanged, which lists the sink once each half has come.
void onNodeInfo(void* data, const pw_node_info* info) {
    auto* node = static_cast<Node*>(data);
    if (info == nullptr) return;
    // An info event repeats only what its change mask names, so the properties are read again only
    // when flagged. The first event is read in any case, since nothing is known before it.
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0 || !node->described) {
        const spa_dict* props = info->props;
        const char* name = lookup(props, PW_KEY_NODE_NAME);
        const char* description = lookup(props, PW_KEY_NODE_DESCRIPTION);
        // The description falls back to the nick, then to the node name, so a named sink has a
        // text to show.
        if (description == nullptr) description = lookup(props, PW_KEY_NODE_NICK);
        node->sink.name = name != nullptr ? name : "";
        node->sink.description = description != nullptr ? description : node->sink.name;
        node->sink.monitorSource = node->sink.name;
        // The present value is passed as the fallback: an event without a usable rate or channel
        // count keeps what was known.
        node->sink.sampleSpec.rate = number(lookup(props, PW_KEY_AUDIO_RATE), node->sink.sampleSpec.rate);
        node->sink.sampleSpec.channels = static_cast<uint8_t>(
            number(lookup(props, PW_KEY_AUDIO_CHANNELS), node->sink.sampleSpec.channels));
        const char* carries = lookup(props, "monitor.channel-volumes");
        node->monitorCarriesVolume = carries != nullptr && spa_atob(carries);
        node->described = true;
    }
    // Taken from each info event, outside the property check, because ports can appear without any
    // property changing.
    node->linkable = info->n_input_ports > 0;
    node->owner->nodeChanged(*node);
}

void onNodeParam(void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
    auto* node = static_cast<Node*>(data);
    if (id != SPA_PARAM_Props || param == nullptr || !spa_pod_is_object(param)) return;
    bool changed = false;
    const spa_pod_prop* prop;
    SPA_POD_OBJECT_FOREACH(reinterpret_cast<const spa_pod_object*>(param), prop) {
        if (prop->key == SPA_PROP_channelVolumes) {
            float volumes[SPA_AUDIO_MAX_CHANNELS];
            uint32_t count = spa_pod_copy_array(&prop->value, SPA_TYPE_Float, volumes, SPA_AUDIO_MAX_CHANNELS);
            // An empty or mismatched array keeps the previous volume and does not count as a
            // change.
            if (count == 0) continue;
            // pa_cvolume holds PA_CHANNELS_MAX values, so a longer array from the node is cut
            // before it is copied.
            count = std::min<uint32_t>(count, PA_CHANNELS_MAX);
            pa_cvolume volume{};
            volume.channels = static_cast<uint8_t>(count);
            for (uint32_t c = 0; c < count; ++c) volume.values[c] = desktopVolume(volumes[c]);
            node->sink.volume = volume;
            // The number of channel volumes also sets the sink's channel count, replacing the one
            // taken from the node's properties.
            node->sink.sampleSpec.channels = static_cast<uint8_t>(count);
            changed = true;
        } else if (prop->key == SPA_PROP_mute) {
            bool muted = false;
            if (spa_pod_get_bool(&prop->value, &muted) == 0) {
                node->sink.muted = muted;
                changed = true;
            }
        }
    }
    // Props that carry neither a volume nor a mute leave the node as it was; either one alone is
    // enough to mark it controlled.
    if (!changed) return;
    node->controlled = true;
    node->owner->nodeChanged(*node);
}

// Value initialisation leaves the callbacks not set here null, and PipeWire skips those. The table
// is static because a listener keeps a pointer to it.
const pw_node_events kNodeEvents = [] {
    pw_node_events events{};
    events.version = PW_VERSION_NODE_EVENTS;
    events.info = &onNodeInfo;
    events.param = &onNodeParam;
    return events;
}();

void onPlayerInfo(void* data, const pw_node_info* info) {
    auto* player = static_cast<Player*>(data);
    if (info == nullptr || (info->change_mask & PW_NODE_CHANGE_MASK_STATE) == 0) return;
    bool running = info->state == PW_NODE_STATE_RUNNING;
    // Only a real change between running and not running re-evaluates idleness; a move from idle
    // to suspended, for instance, ends here.
    if (running == player->running) return;
    player->running = running;
    player->owner->updateIdle();
}

const pw_node_events kPlayerEvents = [] {
    pw_node_events events{};
    events.version = PW_VERSION_NODE_EVENTS;
    events.info = &onPlayerInfo;
    return events;
}();

// {"name":"<sink>"}, as the metadata holds a default; "" when it holds none.
std::string nameInJSON(const char* value) {
    if (value == nullptr) return "";
    spa_json outer, object;
    spa_json_init(&outer, value, std::strlen(value));
    if (spa_json_enter_object(&outer, &object) <= 0) return "";
    char key[64];
    // Each pass reads a key and then consumes its value, so the next read lands on a key again.
    // With {"x":1,"name":"a"} the first pass skips 1 and the second returns "a".
    while (spa_json_get_string(&object, key, sizeof key) > 0) {
        if (std::strcmp(key, "name") == 0) {
            char name[1024];
            return spa_json_get_string(&object, name, sizeof name) > 0 ? name : "";
        }
        const char* skipped;
        if (spa_json_next(&object, &skipped) <= 0) break;
    }
    return "";
}

void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
    auto* state = static_cast<State*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        const char* mediaClass = lookup(props, PW_KEY_MEDIA_CLASS);
        if (mediaClass != nullptr && std::strcmp(mediaClass, "Audio/Sink") == 0) state->nodeAppeared(id);
        if (mediaClass != nullptr && std::strcmp(mediaClass, "Stream/Output/Audio") == 0) state->playerAppeared(id);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        // A link whose properties lack a usable node ID gets SPA_ID_INVALID for that end, which
        // matches no real node.
        state->linkAppeared(id, Link{number(lookup(props, PW_KEY_LINK_OUTPUT_NODE), SPA_ID_INVALID),
                                     number(lookup(props, PW_KEY_LINK_INPUT_NODE), SPA_ID_INVALID)});
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        const char* name = lookup(props, PW_KEY_METADATA_NAME);
        if (name != nullptr && std::strcmp(name, "default") == 0) state->defaultMetadata->appeared(state->registry, id);
    }
}

// A removal tells only the ID, not the type, so each holder is asked in turn until one knows it.
// IDs that were never tracked end in nodeRemoved, which ignores them.
void onGlobalRemove(void* data, uint32_t id) {
    auto* state = static_cast<State*>(data);
    if (state->defaultMetadata->removed(id)) return;
    if (!state->graphObjectRemoved(id)) state->nodeRemoved(id);
}

const pw_registry_events kRegistryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = &onGlobal;
    events.global_remove = &onGlobalRemove;
    return events;
}();

}  // namespace

// Used for the first connection and again after a reconnection. The same hook can serve again
// because releaseProxies has unlinked it from the previous registry by then.
void PipeWireServer::State::bindRegistry() {
    registry = pw_core_get_registry(loop->core(), PW_VERSION_REGISTRY, 0);
    if (registry != nullptr) pw_registry_add_listener(registry, &registryListener, &kRegistryEvents, this);
}

void PipeWireServer::State::loadInitialState() {
    bindRegistry();
    if (registry == nullptr) return;
    // The globals come before the first answer, their info and Props before the second.
    loop->sync();
    loop->sync();
}

// Each hook lives inside its Node or Player, so it is unlinked and the proxy destroyed before
// clear() frees that memory. Pointers are nulled as they go, so a second call, as when teardown
// follows a lost connection, finds nothing left to release.
void PipeWireServer::State::releaseProxies() {
    for (auto& [id, node] : nodes) {
        spa_hook_remove(&node->listener);
        pw_proxy_destroy(node->proxy);
    }
    nodes.clear();
    for (auto& [id, player] : players) {
        spa_hook_remove(&player->listener);
        pw_proxy_destroy(player->proxy);
    }
    players.clear();
    links.clear();
    if (defaultMetadata) defaultMetadata->release();
    if (created != nullptr) {
        pw_proxy_destroy(created);
        created = nullptr;
    }
    if (registry != nullptr) {
        spa_hook_remove(&registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        registry = nullptr;
    }
}

void PipeWireServer::State::nodeAppeared(uint32_t id) {
    auto node = std::make_unique<Node>();
    node->owner = this;
    node->id = id;
    node->sink.index = id;
    node->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (node->proxy == nullptr) return;
    // The listener keeps the raw Node pointer. It stays valid when the node moves into the map
    // below, as only the unique_ptr moves and not the object.
    pw_proxy_add_object_listener(node->proxy, &node->listener, &kNodeEvents, node.get());
    uint32_t params[] = {SPA_PARAM_Props};
    // Subscribing brings the current Props and each later change to onNodeParam; without it the
    // node would never become controlled and so never be listed.
    pw_node_subscribe_params(reinterpret_cast<pw_node*>(node->proxy), params, 1);
    nodes[id] = std::move(node);
}

// A player counts as not running until its first info event says otherwise, so idleness need not
// be re-evaluated here.
void PipeWireServer::State::playerAppeared(uint32_t id) {
    auto player = std::make_unique<Player>();
    player->owner = this;
    player->id = id;
    player->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (player->proxy == nullptr) return;
    pw_proxy_add_object_listener(player->proxy, &player->listener, &kPlayerEvents, player.get());
    players[id] = std::move(player);
}

void PipeWireServer::State::linkAppeared(uint32_t id, const Link& link) {
    links[id] = link;
    updateIdle();
}

// Idleness is updated after the entry is erased, so that it is judged by the graph without the
// link or player.
bool PipeWireServer::State::graphObjectRemoved(uint32_t id) {
    if (links.erase(id) != 0) {
        updateIdle();
        return true;
    }
    auto found = players.find(id);
    if (found == players.end()) return false;
    spa_hook_remove(&found->second->listener);
    pw_proxy_destroy(found->second->proxy);
    players.erase(found);
    updateIdle();
    return true;
}

bool PipeWireServer::State::dropDuplicateVirtualSink(Node& node) {
    // The destroy request takes a while to be answered. Until nodeRemoved runs, further events of
    // the node are swallowed here and it is not requested twice.
    if (node.dropped) return true;
    if (node.sink.name != pulse::kVirtualDeviceName || replacing) return false;
    {
        std::lock_guard lock(mutex);
        const SinkMirror::Device* listed = mirror.virtualDevice();
        // With node 40 listed, an event of node 52 under the same name goes on to be removed,
        // while events of node 40 itself return false. With no virtual device listed, the newcomer
        // may take the place.
        if (listed == nullptr || listed->sink.index == node.id || mirror.deviceByIndex(node.id) != nullptr) {
            return false;
        }
    }
    SystemLog::log("kwamp: a second %s appeared (node %u); removing it", pulse::kVirtualDeviceName, node.id);
    pw_registry_destroy(registry, node.id);
    node.dropped = true;
    return true;
}

void PipeWireServer::State::nodeChanged(Node& node) {
    // A sink is listed once it is fully known: its name and its volume.
    if (!node.described || !node.controlled) return;
    if (dropDuplicateVirtualSink(node)) return;
    std::vector<PropertyChange> changes;
    {
        std::lock_guard lock(mutex);
        // The replaced node, its device handed over to the new one, only
        // waits to be destroyed: news of it would list it as a second
        // device of the virtual sink's name, and its capture would go there.
        if (replacing && node.id == *replacing && mirror.deviceByIndex(node.id) == nullptr) return;
        // The replacement of the virtual sink takes its device over from the
        // node it replaces, which is still there.
        if (replacing && node.id != *replacing) {
            const SinkMirror::Device* replaced = mirror.deviceByIndex(*replacing);
            if (replaced != nullptr && mirror.handingOver(replaced->id) && replaced->sink.name == node.sink.name) {
                // Removing the old node first leaves its device free for apply() to give to the
                // new node; from then on, the check above ignores news of the old one.
                mirror.remove(*replacing);
            }
        }
        changes = mirror.apply(node.sink);
        // Streams are revived after apply(), since their targets are looked up among the mirrored
        // sinks.
        reviveStreams();
        updateIdleLocked();  // the virtual sink may be another one now
    }
    // Listeners are called after the mutex is released, so that they can read the mirror from
    // their callbacks.
    notify(changes);
    loop->signal();
}

void PipeWireServer::State::nodeRemoved(uint32_t id) {
    auto found = nodes.find(id);
    if (found == nodes.end()) return;
    // The node is taken out of the map but kept alive to the end of the function, as its name is
    // still needed to suspend the streams.
    std::unique_ptr<Node> node = std::move(found->second);
    nodes.erase(found);
    spa_hook_remove(&node->listener);
    pw_proxy_destroy(node->proxy);
    std::vector<PropertyChange> changes;
    {
        // Whatever plays on the sink waits for its return, and so does the
        // virtual device: a server that stops takes its clients' sinks (the
        // pulse server's null sinks) away before its core goes.
        std::lock_guard lock(mutex);
        // A node that was never fully described, or was dropped as a duplicate, has no device
        // here, and no stream is touched.
        if (const SinkMirror::Device* gone = mirror.deviceByIndex(id)) {
            suspendStreams(node->sink.name, false);
            // The second argument keeps the device waiting for a sink of its name; it is true when
            // something plays on it or it is the virtual one.
            changes = mirror.remove(id, playingOn(gone->id) || mirror.isVirtual(gone->id));
        }
        updateIdleLocked();
    }
    notify(changes);
    loop->signal();
}

void PipeWireServer::State::defaultMetadataProperty(const char* key, const char* value) {
    // A null key stands for all properties being cleared; with a null value it yields an empty
    // default name.
    if (key == nullptr || std::strcmp(key, "default.audio.sink") == 0) defaultChanged(nameInJSON(value));
}

void PipeWireServer::State::defaultChanged(const std::string& name) {
    std::vector<PropertyChange> changes;
    {
        std::lock_guard lock(mutex);
        // setDefaultDevice waits for this value to equal the name it asked for; the signal below
        // makes it check again.
        serverDefault = name;
        changes = mirror.setDefaultSinkName(name);
    }
    notify(changes);
    loop->signal();
}

}  // namespace pipewire
