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

// A prepared limiter's output is finite already; a gain after it may not be.
void AVAudioUnitPeakLimiter::render(uint32_t frames, float* const* channels, const BlockFinish& finish) {
    pullInput(frames, channels);
    limiter_->process(channels[0], channels[1], frames);
    BlockFinish rest = finish;
    if (limiter_->latencyFrames() > 0 && finish.unityGain()) rest.finite = false;
    rest.apply(frames, channels);
}
