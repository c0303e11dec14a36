#pragma once
// A streaming two-channel resampler for the render path, over
// zita-resampler's variable-rate converter (VResampler, 32-tap half length).
//
// Invariant: every input frame pulled is consumed exactly once and in order;
// the frames pulled so far exceed the frames consumed by at most the
// converter's look-ahead (twice the half length) plus one pull. The
// converter is set up for one ratio (prepare) and follows others from there
// by its relative ratio, which it keeps within 0.95 and 16 times the
// prepared one and glides to, so the pitch moves without a click.
//
// render() and reset() are real-time safe: all memory is taken by the
// constructor and by prepare(), which run on other threads.

#include <zita-resampler/vresampler.h>

#include "platform/engine/BlockFinish.h"

#include <cstdint>
#include <vector>

class Resampler {
public:
    // Fills `frames` frames of both channels; called on the render thread.
    using Pull = void (*)(void* context, uint32_t frames, float* const* channels);

    // Pulls and renders at most `maxBlockFrames` frames at a time, prepared
    // for a ratio of 1. Throws an Error when the converter cannot be made.
    explicit Resampler(uint32_t maxBlockFrames);
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Sets the converter up for streams at about `inputPerOutput` (kept
    // within [1/64, 64]) and starts a fresh stream; allocates, so never on
    // the render thread. Throws an Error when the converter cannot be made.
    void prepare(double inputPerOutput);

    // Renders `frames` (<= maxBlockFrames) output frames into `out`, with
    // `finish` done to them as they leave the converter's interleaved
    // output, consuming `inputPerOutput` input frames per output frame and
    // pulling input from `pull` as the converter asks for it.
    void render(float* const* out, uint32_t frames, double inputPerOutput, Pull pull, void* context,
                const BlockFinish& finish = {});

    // Forgets the history and the buffered input: the next render starts a
    // fresh stream.
    void reset();

    static constexpr double kMinRatio = 1.0 / 64.0;
    static constexpr double kMaxRatio = 64.0;

private:
    void pullBlock(uint32_t frames, Pull pull, void* context);

    VResampler converter_;
    uint32_t maxBlock_;
    double prepared_ = 0.0;           // input per output frame the converter is set up for
    std::vector<float> planar_;       // one pull, channel after channel
    std::vector<float> input_;        // the pulled block, interleaved
    std::vector<float> output_;       // one render, interleaved
    uint32_t inputStart_ = 0;         // first unconsumed frame of input_
    uint32_t inputFrames_ = 0;        // unconsumed frames in input_
    bool primed_ = false;             // the converter has had its look-ahead since reset()
};
