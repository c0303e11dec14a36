#pragma once
// A stereo-linked look-ahead peak limiter for the render path.
//
// Invariant: every output sample is an input sample delayed by
// latencyFrames(), times a gain in [0, 1] shared by both channels, and its
// magnitude is at most kCeiling. While no input sample within the look-ahead
// around it is above the ceiling and the gain has come all the way back, the
// gain is exactly 1: the output is the delayed input, sample for sample. A
// sample that is not finite enters as 0.
//
// How the bound holds: each frame's needed gain (ceiling / its peak, or 1)
// enters a window of latencyFrames() + 1 frames ending at the newest frame.
// The window's minimum, released slowly upwards but never above it, is
// averaged over a window as long. Every value in that average comes from a
// window that holds the frame now leaving the delay line, so the average is
// at most that frame's needed gain; and the gain falls in a straight ramp
// that ends exactly at the peak. The average is a sum of integers, so it
// cannot drift however long the stream runs.
//
// prepare() takes all memory, on a thread that may allocate; process() and
// reset() allocate nothing, lock nothing and call nothing.

#include <cstdint>
#include <vector>

class PeakLimiter {
public:
    static constexpr float kCeiling = 0.891f;        // just under -1 dBFS
    static constexpr double kLookAheadSeconds = 0.0015;
    static constexpr double kReleaseSeconds = 0.1;   // time constant of the gain's return

    // Sizes the look-ahead for `sampleRate` (> 0) frames per second and
    // starts a fresh stream.
    void prepare(double sampleRate);
    // Starts a fresh stream: silence in the delay line, the gain at 1.
    void reset();
    // Limits `frames` frames of both channels in place. Before the first
    // prepare() it passes them through unchanged.
    void process(float* left, float* right, uint32_t frames);

    uint32_t latencyFrames() const { return lookAhead_; }

private:
    struct Needed {
        uint64_t frame;
        double gain;
    };

    // An index of the window's rings from one below 2 x window_.
    uint32_t ringIndex(uint32_t i) const { return i < window_ ? i : i - window_; }

    uint32_t lookAhead_ = 0;
    uint32_t window_ = 0;                 // lookAhead_ + 1
    double release_ = 0.0;                // share of the gap the gain closes each frame
    std::vector<float> delay_[2];         // lookAhead_ frames, written at delayAt_
    uint32_t delayAt_ = 0;
    std::vector<Needed> minima_;          // rising needed gains of the window, a ring of window_
    uint32_t minimaFirst_ = 0;
    uint32_t minimaCount_ = 0;
    std::vector<int64_t> smoothed_;       // the released gains of the window in fixed point, a ring of window_
    uint32_t smoothedAt_ = 0;
    int64_t smoothedSum_ = 0;
    double released_ = 1.0;
    uint64_t frame_ = 0;
};
