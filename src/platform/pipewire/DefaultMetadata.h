#pragma once
// The "default" metadata (the session manager's defaults), bound afresh
// every kRebind so that its values reach us even when its changes no longer do.
//
// libpipewire 0.3.65's server holds back the changes of a metadata that a
// client exports (the session manager's "default" is one) from every binding
// while any binding waits for the exporter's answer to the ping of its bind;
// a binding that goes before that answer (a short-lived pactl or pw-metadata
// while the session manager is busy) leaves it waiting for good. From then
// on a binding hears the values it was given when it was made, and nothing
// after. So a new binding is made every kRebind and the one before it goes
// once the new one is confirmed: the server answers a sync sent after a bind
// only once the exporter has answered its ping, so no binding of ours ever
// goes while the metadata waits for it.
//
// Invariant: `next`, while there is one, was bound after `current`, and
// `current` goes only once `next` is confirmed (which confirms every binding
// made before it). Both report their properties. Everything runs on the loop
// thread, or with the loop lock held.

#include <pipewire/extensions/metadata.h>

#include <chrono>
#include <functional>
#include <memory>

#include "platform/pipewire/Loop.h"

namespace pipewire {

class DefaultMetadata {
public:
    static constexpr std::chrono::milliseconds kRebind{2000};

    // A property of subject PW_ID_CORE (key null: every property cleared).
    using PropertyHandler = std::function<void(const char* key, const char* value)>;

    DefaultMetadata(Loop& loop, PropertyHandler handler);
    ~DefaultMetadata();  // with the loop lock held
    DefaultMetadata(const DefaultMetadata&) = delete;
    DefaultMetadata& operator=(const DefaultMetadata&) = delete;

    // The registry's global of the "default" metadata: bound, unless one is already.
    void appeared(pw_registry* registry, uint32_t id);
    // A global went: true when it was the metadata's, whose bindings then go.
    bool removed(uint32_t id);
    // Every binding goes (the connection is lost, or is being closed).
    void release();

    // A new binding now rather than at the next kRebind (the newest one once
    // it is confirmed), for a wait that expects a change.
    void rebindNow();

    // Where writes go; nullptr while the metadata is not bound.
    pw_metadata* writable() const;

private:
    struct Binding {
        DefaultMetadata* owner = nullptr;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        int confirmation = -1;  // the sync that follows its bind
        ~Binding();
    };

    std::unique_ptr<Binding> bind();
    static int onProperty(void* data, uint32_t subject, const char* key, const char* type, const char* value);
    static const pw_metadata_events kEvents;

    Loop& loop_;
    PropertyHandler handler_;
    pw_registry* registry_ = nullptr;
    uint32_t id_ = SPA_ID_INVALID;
    std::unique_ptr<Binding> current_;
    std::unique_ptr<Binding> next_;
    Loop::Timer timer_;
};

}  // namespace pipewire
