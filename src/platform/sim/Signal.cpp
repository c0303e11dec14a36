// The signals that simulated applications play. Each is a pure function of the
// sample index, so a cycle renders the same samples whatever thread runs it.

#include <cmath>
#include <memory>
#include <numbers>

#include "platform/sim/SimAudioServer.h"

namespace sim {

Signal Signal::tone(double frequency, float amplitude) {
    return {[frequency, amplitude](uint64_t n, uint32_t, double rate) {
        const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(n) / rate;
        return amplitude * static_cast<float>(std::sin(phase));
    }};
}

Signal Signal::impulses(uint64_t period, float amplitude) {
    // Period 0: one impulse, at the first sample.
    return {[period, amplitude](uint64_t n, uint32_t, double) {
        const bool impulse = period == 0 ? n == 0 : n % period == 0;
        return impulse ? amplitude : 0.0f;
    }};
}

Signal Signal::samples(std::vector<float> mono, bool loop) {
    auto shared = std::make_shared<const std::vector<float>>(std::move(mono));
    return {[shared, loop](uint64_t n, uint32_t, double) {
        const std::vector<float>& s = *shared;
        if (n < s.size()) return s[n];
        return loop && !s.empty() ? s[n % s.size()] : 0.0f;
    }};
}

}  // namespace sim
