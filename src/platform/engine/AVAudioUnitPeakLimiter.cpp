#include "platform/engine/AVAudioEngine.h"
#include "platform/engine/PeakLimiter.h"

// The limiter belongs to the render thread while the engine runs; the main
// thread sizes it only at a start, while nothing renders the node.
AVAudioUnitPeakLimiter::AVAudioUnitPeakLimiter() : limiter_(std::make_unique<PeakLimiter>()) {}
AVAudioUnitPeakLimiter::~AVAudioUnitPeakLimiter() = default;

uint32_t AVAudioUnitPeakLimiter::latencyFrames() const { return limiter_->latencyFrames(); }

// Mixers do not convert rates, so the node renders at its input's rate.
void AVAudioUnitPeakLimiter::prepareRender() { limiter_->prepare(inputRate()); }

void AVAudioUnitPeakLimiter::resetRenderState() { limiter_->reset(); }

void AVAudioUnitPeakLimiter::render(uint32_t frames, float* const* channels) {
    pullInput(frames, channels);
    limiter_->process(channels[0], channels[1], frames);
}
