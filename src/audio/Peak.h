#pragma once
// The level meters' peak: the largest absolute sample value of a run, never
// raised by a sample that is not a number (it compares false).
//
// Eight running peaks, folded at the end, let the compiler use vector
// maximum instructions: `level > lane ? level : lane` is exactly their
// meaning, NaN included, and the maximum does not depend on the order.

#include <cmath>
#include <cstdint>

inline float raisePeak(float peak, const float* samples, int64_t count) {
    constexpr int64_t kLanes = 8;
    float lanes[kLanes];
    for (float& lane : lanes) lane = peak;
    int64_t i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        for (int64_t j = 0; j < kLanes; ++j) {
            const float level = std::fabs(samples[i + j]);
            lanes[j] = level > lanes[j] ? level : lanes[j];
        }
    }
    for (; i < count; ++i) {
        const float level = std::fabs(samples[i]);
        lanes[0] = level > lanes[0] ? level : lanes[0];
    }
    for (const float lane : lanes) peak = lane > peak ? lane : peak;
    return peak;
}
