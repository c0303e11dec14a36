#pragma once
// A streaming two-channel resampler for the render path, over libsamplerate's
// band-limited sinc converter.
//
// Invariant: every input frame pulled is consumed exactly once and in order;
// the frames pulled so far exceed the frames consumed by at most the
// converter's look-ahead plus one pull. A ratio change glides linearly over
// the next block the converter makes, so the pitch moves without a click.
//
// render() is real-time safe: all memory is taken by the constructor, and
// reset() frees nothing.

#include <cstdint>
#include <vector>

struct SRC_STATE_tag;

class Resampler {
public:
    // Fills `frames` frames of both channels; called on the render thread.
    using Pull = void (*)(void* context, uint32_t frames, float* const* channels);

    // Pulls and renders at most `maxBlockFrames` frames at a time. Throws an
    // Error when the converter cannot be made.
    explicit Resampler(uint32_t maxBlockFrames);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Renders `frames` (<= maxBlockFrames) output frames into `out`,
    // consuming `inputPerOutput` input frames per output frame (kept within
    // [1/64, 64]) and pulling input from `pull` as the converter asks for it.
    void render(float* const* out, uint32_t frames, double inputPerOutput, Pull pull, void* context);

    // Forgets the history and the buffered input: the next render starts a
    // fresh stream at the ratio it is given.
    void reset();

    static constexpr double kMinRatio = 1.0 / 64.0;
    static constexpr double kMaxRatio = 64.0;

private:
    void pullBlock(uint32_t frames, Pull pull, void* context);

    SRC_STATE_tag* state_;
    uint32_t maxBlock_;
    std::vector<float> planar_;       // one pull, channel after channel
    std::vector<float> input_;        // the pulled block, interleaved
    std::vector<float> output_;       // one render, interleaved
    uint32_t inputStart_ = 0;         // first unconsumed frame of input_
    uint32_t inputFrames_ = 0;        // unconsumed frames in input_
    double lastRatio_ = 0.0;          // 0: fresh stream
};
