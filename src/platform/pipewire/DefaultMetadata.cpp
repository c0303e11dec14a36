/*
 * Keeps one or two bindings of a metadata global and passes the properties of its core subject to
 * a handler. appeared makes the first binding and arms the timer. Each turn of rebindNow promotes
 * the pending binding once the loop has seen its answer, binds another if none is pending, and
 * arms the timer again. release drops both bindings and stops the timer, so a later appeared
 * starts from nothing.
 */
#include "platform/pipewire/DefaultMetadata.h"

#include <utility>

namespace pipewire {

const pw_metadata_events DefaultMetadata::kEvents = [] {
    pw_metadata_events events{};
    events.version = PW_VERSION_METADATA_EVENTS;
    events.property = &DefaultMetadata::onProperty;
    return events;
}();

DefaultMetadata::DefaultMetadata(Loop& loop, PropertyHandler handler)
    : loop_(loop), handler_(std::move(handler)), timer_(loop, [this] { rebindNow(); }) {}

DefaultMetadata::~DefaultMetadata() { release(); }

DefaultMetadata::Binding::~Binding() {
    if (proxy == nullptr) return;  // a bind the client library refused
    // The hook lives inside this Binding, so it must leave the proxy's listener list before the
    // memory goes.
    spa_hook_remove(&listener);
    pw_proxy_destroy(proxy);
}

int DefaultMetadata::onProperty(void* data, uint32_t subject, const char* key, const char*, const char* value) {
    auto* binding = static_cast<Binding*>(data);
    if (subject == PW_ID_CORE) binding->owner->handler_(key, value);
    return 0;
}

std::unique_ptr<DefaultMetadata::Binding> DefaultMetadata::bind() {
    auto binding = std::make_unique<Binding>();
    binding->owner = this;
    binding->proxy =
        static_cast<pw_proxy*>(pw_registry_bind(registry_, id_, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    // Destroys the Binding on return; its null proxy tells the destructor that no hook was added.
    if (binding->proxy == nullptr) return nullptr;
    pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(binding->proxy), &binding->listener, &kEvents,
                             binding.get());
    binding->confirmation = loop_.requestAnswer();
    return binding;
}

void DefaultMetadata::appeared(pw_registry* registry, uint32_t id) {
    if (current_) return;
    registry_ = registry;
    id_ = id;
    current_ = bind();
    if (!current_) return;
    timer_.arm(kRebind);
}

void DefaultMetadata::rebindNow() {
    if (!current_) return;
    // The newer binding's confirmation confirms every one made before it.
    if (next_ && loop_.answered(next_->confirmation)) current_ = std::move(next_);
    // Also true right after a promotion, so a fresh binding follows in the same turn. An
    // unconfirmed one is kept instead, which limits the bindings to two.
    if (!next_) next_ = bind();
    timer_.arm(kRebind);
}

bool DefaultMetadata::removed(uint32_t id) {
    if (id != id_ || id == SPA_ID_INVALID) return false;
    release();
    return true;
}

void DefaultMetadata::release() {
    timer_.cancel();
    next_.reset();
    current_.reset();
    registry_ = nullptr;
    id_ = SPA_ID_INVALID;
}

pw_metadata* DefaultMetadata::writable() const {
    return current_ ? reinterpret_cast<pw_metadata*>(current_->proxy) : nullptr;
}

}  // namespace pipewire
