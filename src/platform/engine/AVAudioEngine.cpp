/*
 * Keeps an audio graph in two forms: connections that can be edited at leisure, and a compiled
 * chain that rendering follows. Attaching, detaching and connecting change only the editable form;
 * a start compiles it into per-node links and rates, resets and prepares each node in the chain,
 * then starts the output device. Rendering is a pull: each node asks its input for a block through
 * `pullInput`, and a missing input yields silence. A reset on a running engine travels through an
 * atomic flag that the pulling side consumes. Edits made while running take effect at the next
 * start.
 */
#include "platform/engine/AVAudioEngine.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/coreaudio/CoreAudioTypes.h"

namespace {

constexpr const char* kDomain = "kwamp.engine";

// Two channels are assumed throughout; `compile` refuses any other count in the rendered chain.
void silence(uint32_t frames, float* const* channels) {
    std::fill_n(channels[0], frames, 0.0f);
    std::fill_n(channels[1], frames, 0.0f);
}

}  // namespace

// Values are stored unchecked; a bad rate or channel count surfaces only when the engine compiles
// a chain that uses it.
AVAudioFormat::AVAudioFormat(double sampleRate, uint32_t channels) : sampleRate_(sampleRate), channels_(channels) {}

// ---------------------------------------------------------------------------
// Nodes. A node's links are written by the engine's start while nothing
// renders the node, and read only by the render thread after that.

struct AVAudioNode::Impl {
    // Not owning. Null means unattached, which is what `attachNode` tests, so a node belongs to
    // one engine at a time.
    AVAudioEngine* engine = nullptr;
    // Not owning either: the engine's `chain` keeps the target alive while it renders, even after
    // a detach.
    AVAudioNode* renderInput = nullptr;
    // Both rates are 0.0 until a compile finds a connection on that side.
    double inputRate = 0.0;
    double outputRate = 0.0;
    std::atomic<bool> resetPending{false};
};

AVAudioNode::AVAudioNode() : impl_(std::make_unique<Impl>()) {}
AVAudioNode::~AVAudioNode() = default;

AVAudioEngine* AVAudioNode::engine() const { return impl_->engine; }
double AVAudioNode::inputRate() const { return impl_->inputRate; }
double AVAudioNode::outputRate() const { return impl_->outputRate; }

// The plain load comes first so that the usual case, no reset pending, costs no atomic
// read-modify-write on every block.
bool AVAudioNode::takePendingReset() {
    return impl_->resetPending.load(std::memory_order_relaxed) &&
           impl_->resetPending.exchange(false, std::memory_order_relaxed);
}

// Silence needs no finish: gains are finite numbers.
void AVAudioNode::pullInput(uint32_t frames, float* const* channels, const BlockFinish& finish) {
    AVAudioNode* input = impl_->renderInput;
    if (input == nullptr) {
        silence(frames, channels);
        return;
    }
    // The reset runs here, between blocks and on the pulling thread, so render state is never
    // cleared in the middle of a render.
    if (input->takePendingReset()) input->resetRenderState();
    input->render(frames, channels, finish);
}

// Passes the skip upstream without consuming a pending reset; that waits for the next pull.
void AVAudioNode::skipInput(double frames) {
    if (AVAudioNode* input = impl_->renderInput) input->skip(frames);
}

AVAudioPlayerNode::AVAudioPlayerNode() = default;

// Silence needs no finish.
void AVAudioPlayerNode::render(uint32_t frames, float* const* channels, const BlockFinish&) {
    silence(frames, channels);
}

// ---------------------------------------------------------------------------
// The engine. `attached` owns every node of the engine (its own two first);
// `connections` is the graph as the main thread last shaped it; `chain` is
// what the running engine renders, from the output node upstream, kept alive
// until the next start.

struct AVAudioEngine::Impl {
    // The raw pointers stay valid because both ends must be attached, and detaching a node removes
    // its connections first.
    struct Connection {
        AVAudioNode* from;
        AVAudioNode* to;
        AVAudioFormat format;
    };

    std::shared_ptr<AVAudioMixerNode> mainMixer = std::make_shared<AVAudioMixerNode>();
    std::shared_ptr<AVAudioOutputNode> output = std::make_shared<AVAudioOutputNode>();
    std::vector<std::shared_ptr<AVAudioNode>> attached;
    std::vector<Connection> connections;
    std::vector<std::shared_ptr<AVAudioNode>> chain;
    std::atomic<bool> running{false};

    bool isAttached(const AVAudioNode* node) const {
        return std::any_of(attached.begin(), attached.end(), [node](const auto& n) { return n.get() == node; });
    }
    bool isOwn(const AVAudioNode* node) const { return node == mainMixer.get() || node == output.get(); }
    std::shared_ptr<AVAudioNode> owner(const AVAudioNode* node) const {
        auto it = std::find_if(attached.begin(), attached.end(), [node](const auto& n) { return n.get() == node; });
        return it == attached.end() ? nullptr : *it;
    }

    // Links every attached node as `connections` say and collects the chain
    // the output node pulls. An error when that chain cannot be rendered.
    std::optional<Error> compile();
};

// For a player connected to the main mixer at 44100 Hz, the player's output rate, both mixer rates
// and the output node's input rate all become 44100, and the chain is output, mixer, player. With
// nothing connected to the mixer the compile still succeeds, and the output rate is 0.
std::optional<Error> AVAudioEngine::Impl::compile() {
    // Old links are wiped first, since a connection removed after the last compile would otherwise
    // still be followed.
    for (const auto& node : attached) {
        node->impl_->renderInput = nullptr;
        node->impl_->inputRate = 0.0;
        node->impl_->outputRate = 0.0;
    }
    for (const auto& c : connections) {
        c.to->impl_->renderInput = c.from;
        c.to->impl_->inputRate = c.format.sampleRate();
        c.from->impl_->outputRate = c.format.sampleRate();
    }
    // The main mixer renders at the rate of what is connected into it.
    mainMixer->impl_->outputRate = mainMixer->impl_->inputRate;
    output->impl_->renderInput = mainMixer.get();
    output->impl_->inputRate = mainMixer->impl_->inputRate;

    // Every node feeds at most one other, the main mixer feeds only the
    // output node and the output node feeds none, so the walk up from the
    // output node cannot meet a cycle.
    chain.clear();
    for (AVAudioNode* node = output.get(); node != nullptr; node = node->impl_->renderInput) {
        chain.push_back(owner(node));
    }
    for (const auto& c : connections) {
        bool rendered = std::any_of(chain.begin(), chain.end(), [&c](const auto& n) { return n.get() == c.to; });
        double rate = c.format.sampleRate();
        // Connections outside the chain may have any format. `!(rate > 0.0)` also catches NaN,
        // which `rate <= 0.0` would let through; infinity needs the separate test.
        if (rendered && (c.format.channelCount() != 2 || !(rate > 0.0) || !std::isfinite(rate))) {
            chain.clear();
            return Error(kDomain, kAudioUnitErr_FormatNotSupported,
                         "kwamp.engine cannot render a connection of " + std::to_string(c.format.channelCount()) +
                             " channels at " + std::to_string(rate) + " Hz (only 2 channels at a positive rate)");
        }
    }
    return std::nullopt;
}

AVAudioEngine::AVAudioEngine() : impl_(std::make_unique<Impl>()) {
    impl_->attached = {impl_->mainMixer, impl_->output};
    impl_->mainMixer->impl_->engine = this;
    impl_->output->impl_->engine = this;
}

// Rendering stops before the nodes are let go. Nodes the caller still holds lose their engine
// pointer and can be attached elsewhere.
AVAudioEngine::~AVAudioEngine() {
    stop();
    for (const auto& node : impl_->attached) node->impl_->engine = nullptr;
}

void AVAudioEngine::attachNode(const std::shared_ptr<AVAudioNode>& node) {
    if (!node || node->impl_->engine != nullptr) return;
    node->impl_->engine = this;
    impl_->attached.push_back(node);
}

// The engine's own two nodes cannot be detached. On a running engine the compiled links stay as
// they are.
void AVAudioEngine::detachNode(const std::shared_ptr<AVAudioNode>& node) {
    if (!node || node->impl_->engine != this || impl_->isOwn(node.get())) return;
    auto& c = impl_->connections;
    c.erase(std::remove_if(c.begin(), c.end(),
                           [&node](const Impl::Connection& k) { return k.from == node.get() || k.to == node.get(); }),
            c.end());
    auto& a = impl_->attached;
    a.erase(std::remove(a.begin(), a.end(), node), a.end());
    node->impl_->engine = nullptr;
}

void AVAudioEngine::connect(const std::shared_ptr<AVAudioNode>& from, const std::shared_ptr<AVAudioNode>& to,
                            const AVAudioFormat& format) {
    if (!from || !to || !impl_->isAttached(from.get()) || !impl_->isAttached(to.get())) return;
    // The link from main mixer to output is fixed by `compile`, so callers can neither replace nor
    // duplicate it.
    if (from == impl_->mainMixer || from == impl_->output || to == impl_->output) return;
    auto& c = impl_->connections;
    // A node has one input and one output: connecting A to the mixer and then B to the mixer
    // leaves only B.
    c.erase(std::remove_if(c.begin(), c.end(),
                           [&](const Impl::Connection& k) { return k.from == from.get() || k.to == to.get(); }),
            c.end());
    c.push_back({from.get(), to.get(), format});
}

AVAudioMixerNode& AVAudioEngine::mainMixerNode() { return *impl_->mainMixer; }
std::shared_ptr<AVAudioMixerNode> AVAudioEngine::mainMixerNodePtr() { return impl_->mainMixer; }
AVAudioOutputNode& AVAudioEngine::outputNode() { return *impl_->output; }

void AVAudioEngine::reset() {
    bool running = isRunning();
    for (const auto& node : impl_->attached) {
        if (running) {
            // The render thread may be using this state, so the node is only marked.
            node->impl_->resetPending.store(true, std::memory_order_relaxed);
        } else {
            node->resetRenderState();
        }
    }
}

void AVAudioEngine::prepare() {
    // An error is dropped here; a start compiles again and reports it.
    if (!isRunning()) impl_->compile();
}

bool AVAudioEngine::startAndReturnError(std::optional<Error>* outError) {
    if (isRunning()) return true;
    std::optional<Error> error = impl_->compile();
    if (!error) {
        // All of this precedes `startDevice`, because rendering may begin as soon as the device
        // runs. Clearing the flag keeps a reset left from an earlier run from firing in the new
        // one.
        for (const auto& node : impl_->chain) {
            node->impl_->resetPending.store(false, std::memory_order_relaxed);
            node->resetRenderState();
            node->prepareRender();
        }
        error = impl_->output->startDevice(impl_->output->impl_->inputRate);
    }
    // `outError` is written only on failure, and the engine then stays not running.
    if (error) {
        if (outError != nullptr) *outError = std::move(error);
        return false;
    }
    impl_->running.store(true, std::memory_order_relaxed);
    return true;
}

void AVAudioEngine::stop() {
    if (!isRunning()) return;
    impl_->output->stopDevice();
    impl_->running.store(false, std::memory_order_relaxed);
}

bool AVAudioEngine::isRunning() const { return impl_->running.load(std::memory_order_relaxed); }
