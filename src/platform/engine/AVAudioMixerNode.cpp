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

namespace {

void applyGain(float* samples, uint32_t frames, float from, float to) {
    if (from == to) {
        if (to != 1.0f) std::transform(samples, samples + frames, samples, [to](float s) { return s * to; });
        return;
    }
    float step = (to - from) / static_cast<float>(frames);
    for (uint32_t i = 0; i < frames; ++i) samples[i] *= from + step * static_cast<float>(i + 1);
}

}  // namespace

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

void AVAudioMixerNode::render(uint32_t frames, float* const* channels) {
    pullInput(frames, channels);
    if (frames == 0) return;
    float left = 0.0f;
    float right = 0.0f;
    state_->targets(left, right);
    applyGain(channels[0], frames, state_->left, left);
    applyGain(channels[1], frames, state_->right, right);
    state_->left = left;
    state_->right = right;
}
