#include "platform/engine/PeakLimiter.h"

#include <algorithm>
#include <cmath>

namespace {

// Fixed-point unit of the released gain: a gain of 1 is exactly kUnit.
constexpr double kUnit = 16777216.0;  // 2^24
// A release closer than one unit to its target has arrived; without this an
// exponential return would never quite reach 1 and the gain never be exact.
constexpr double kArrived = 1.0 / kUnit;
// The ceiling as a double that a float holds exactly: an output a few double
// roundings above it still rounds to it as a float, never past it.
constexpr double kTarget = static_cast<double>(PeakLimiter::kCeiling);

}  // namespace

void PeakLimiter::prepare(double sampleRate) {
    const double rate = sampleRate > 0.0 && std::isfinite(sampleRate) ? sampleRate : 48000.0;
    lookAhead_ = static_cast<uint32_t>(std::max(1.0, std::round(rate * kLookAheadSeconds)));
    window_ = lookAhead_ + 1;
    release_ = -std::expm1(-1.0 / (kReleaseSeconds * rate));
    for (auto& channel : delay_) channel.assign(lookAhead_, 0.0f);
    minima_.assign(window_, Needed{0, 1.0});
    smoothed_.assign(window_, 0);
    reset();
}

void PeakLimiter::reset() {
    for (auto& channel : delay_) std::fill(channel.begin(), channel.end(), 0.0f);
    delayAt_ = 0;
    minimaFirst_ = 0;
    minimaCount_ = 0;
    std::fill(smoothed_.begin(), smoothed_.end(), static_cast<int64_t>(kUnit));
    smoothedAt_ = 0;
    smoothedSum_ = static_cast<int64_t>(window_) * static_cast<int64_t>(kUnit);
    released_ = 1.0;
    frame_ = 0;
}

void PeakLimiter::process(float* left, float* right, uint32_t frames) {
    if (lookAhead_ == 0) return;
    const int64_t fullSum = static_cast<int64_t>(window_) * static_cast<int64_t>(kUnit);
    // A product in place of a division: one more double rounding, which the
    // float output absorbs as above.
    const double perSum = 1.0 / static_cast<double>(fullSum);
    for (uint32_t i = 0; i < frames; ++i, ++frame_) {
        const float l = std::isfinite(left[i]) ? left[i] : 0.0f;
        const float r = std::isfinite(right[i]) ? right[i] : 0.0f;
        const double peak = std::max(std::fabs(static_cast<double>(l)), std::fabs(static_cast<double>(r)));
        const double needed = peak > kTarget ? kTarget / peak : 1.0;

        // The window's minimum: a ring of needed gains rising from its first
        // entry, each newer than the one before; a lower newcomer makes the
        // higher ones behind it irrelevant. The oldest leaves first, so that
        // the ring never holds more than the window.
        if (minimaCount_ > 0 && minima_[minimaFirst_].frame + window_ <= frame_) {
            minimaFirst_ = ringIndex(minimaFirst_ + 1);
            --minimaCount_;
        }
        while (minimaCount_ > 0 && minima_[ringIndex(minimaFirst_ + minimaCount_ - 1)].gain >= needed) {
            --minimaCount_;
        }
        minima_[ringIndex(minimaFirst_ + minimaCount_)] = {frame_, needed};
        ++minimaCount_;
        const double minimum = minima_[minimaFirst_].gain;

        // Down at once, up slowly, never above the window's minimum.
        if (minimum <= released_ || minimum - released_ < kArrived) {
            released_ = minimum;
        } else {
            released_ += release_ * (minimum - released_);
        }

        // Truncating rounds down, which keeps every averaged value at or
        // below its bound.
        const auto fixed = static_cast<int64_t>(released_ * kUnit);
        smoothedSum_ += fixed - smoothed_[smoothedAt_];
        smoothed_[smoothedAt_] = fixed;
        smoothedAt_ = ringIndex(smoothedAt_ + 1);
        const double gain = smoothedSum_ == fullSum ? 1.0 : static_cast<double>(smoothedSum_) * perSum;

        left[i] = static_cast<float>(static_cast<double>(delay_[0][delayAt_]) * gain);
        right[i] = static_cast<float>(static_cast<double>(delay_[1][delayAt_]) * gain);
        delay_[0][delayAt_] = l;
        delay_[1][delayAt_] = r;
        delayAt_ = delayAt_ + 1 == lookAhead_ ? 0 : delayAt_ + 1;
    }
}
