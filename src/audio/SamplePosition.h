#pragma once
// Sample times are Float64; ring positions are Int64 frame numbers. The
// conversion truncates toward zero (9696.75 -> 9696, -0.5 -> 0). A time that
// is not a number or lies outside the Int64 range has no position: it gives
// the lowest value, which no ring write accepts, so a device that reports
// nonsense yields silence rather than undefined arithmetic.

#include <cstdint>
#include <limits>

inline int64_t positionFromSampleTime(double sampleTime) {
    constexpr double twoTo63 = 9223372036854775808.0;
    if (!(sampleTime > -twoTo63 && sampleTime < twoTo63)) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(sampleTime);
}

// a + b, or the largest value when that would not fit; b >= 0.
inline int64_t saturatingAdd(int64_t a, int64_t b) {
    return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}
