#include <algorithm>
#include <cmath>

#include "platform/engine/AVAudioEngine.h"

// `volume` and `pan` cross threads; `left` and `right` are the gains the
// render thread applied last, from which a change glides over one block.
struct AVAudioMixerNode::State {
    std::atomic<float> volume{1.0f};
    std::atomic<float> pan{0.0f};
    float left = 1.0f;
    float right = 1.0f;

    // The gains of both channels from one reading of volume and pan.
    void targets(float& l, float& r) const {
        float v = volume.load(std::memory_order_relaxed);
        float p = pan.load(std::memory_order_relaxed);
        l = v * (p > 0.0f ? 1.0f - p : 1.0f);
        r = v * (p < 0.0f ? 1.0f + p : 1.0f);
    }
};

AVAudioMixerNode::AVAudioMixerNode() : state_(std::make_unique<State>()) {}
AVAudioMixerNode::~AVAudioMixerNode() = default;

float AVAudioMixerNode::outputVolume() const { return state_->volume.load(std::memory_order_relaxed); }

void AVAudioMixerNode::setOutputVolume(float volume) {
    if (!std::isfinite(volume)) return;
    state_->volume.store(std::max(volume, 0.0f), std::memory_order_relaxed);
}

float AVAudioMixerNode::pan() const { return state_->pan.load(std::memory_order_relaxed); }

void AVAudioMixerNode::setPan(float pan) {
    if (std::isnan(pan)) return;
    state_->pan.store(std::clamp(pan, -1.0f, 1.0f), std::memory_order_relaxed);
}

void AVAudioMixerNode::resetRenderState() {
    state_->targets(state_->left, state_->right);
}

// The gain is done by the input's last pass: a gain of its own joins a
// consumer's only when one of the two is unity, since a product of two
// glides is no glide; otherwise the consumer's finish comes after it.
void AVAudioMixerNode::render(uint32_t frames, float* const* channels, const BlockFinish& finish) {
    if (frames == 0) {
        pullInput(frames, channels, finish);
        return;
    }
    BlockFinish own;
    own.from[0] = state_->left;
    own.from[1] = state_->right;
    state_->targets(own.to[0], own.to[1]);
    if (own.unityGain()) {
        pullInput(frames, channels, finish);
    } else if (finish.unityGain()) {
        own.finite = finish.finite;
        pullInput(frames, channels, own);
    } else {
        pullInput(frames, channels, own);
        finish.apply(frames, channels);
    }
    state_->left = own.to[0];
    state_->right = own.to[1];
}
