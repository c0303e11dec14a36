// The limiter on its own, fed whole signals in device-sized blocks: the
// ceiling holds for anything, below it the output is the input delayed,
// loud tones come out clean at the ceiling, the gain comes back after a
// burst, both channels share one gain, and non-finite samples become silence.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "EngineFixture.h"
#include "platform/engine/PeakLimiter.h"

namespace enginetest {
namespace {

struct Stereo {
    std::vector<float> left;
    std::vector<float> right;
};

// `seconds` of `sample(n)` on both channels at `rate`.
Stereo make(double rate, double seconds, const std::function<float(size_t)>& sample) {
    Stereo s;
    const auto frames = static_cast<size_t>(std::lround(rate * seconds));
    for (size_t n = 0; n < frames; ++n) s.left.push_back(sample(n));
    s.right = s.left;
    return s;
}

// The signal through a fresh limiter, in blocks of `block` frames.
Stereo limit(Stereo s, double rate, uint32_t block = 512) {
    PeakLimiter limiter;
    limiter.prepare(rate);
    for (size_t at = 0; at < s.left.size(); at += block) {
        const auto frames = static_cast<uint32_t>(std::min<size_t>(block, s.left.size() - at));
        limiter.process(s.left.data() + at, s.right.data() + at, frames);
    }
    return s;
}

float largest(const std::vector<float>& samples) {
    float m = 0.0f;
    for (float s : samples) m = std::max(m, std::fabs(s));
    return m;
}

std::function<float(size_t)> sine(double amplitude, double frequency, double rate) {
    return [=](size_t n) {
        return static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(n) / rate));
    };
}

uint32_t latencyAt(double rate) {
    PeakLimiter limiter;
    limiter.prepare(rate);
    return limiter.latencyFrames();
}

TEST(PeakLimiterTest, TheLookAheadIsAtMostTwoMillisecondsAtAnyRate) {
    for (double rate : {8000.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0}) {
        const uint32_t latency = latencyAt(rate);
        EXPECT_GE(latency, 1u) << rate;
        EXPECT_LE(static_cast<double>(latency), 0.002 * rate) << rate;
    }
}

// Anything at or below the ceiling: the output is the input, delayed.
TEST(PeakLimiterTest, BelowTheCeilingTheOutputIsTheDelayedInputSampleForSample) {
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        SCOPED_TRACE(rate);
        std::mt19937 random(7);
        std::uniform_real_distribution<float> uniform(-PeakLimiter::kCeiling, PeakLimiter::kCeiling);
        Stereo in = make(rate, 0.5, sine(0.2, 1000.0, rate));
        for (float& s : in.right) s = uniform(random);
        in.left[1000] = PeakLimiter::kCeiling;
        in.right[2000] = -PeakLimiter::kCeiling;

        const Stereo out = limit(in, rate, 441);
        const uint32_t latency = latencyAt(rate);
        for (size_t n = 0; n < latency; ++n) {
            ASSERT_EQ(out.left[n], 0.0f);
            ASSERT_EQ(out.right[n], 0.0f);
        }
        for (size_t n = latency; n < in.left.size(); ++n) {
            ASSERT_EQ(out.left[n], in.left[n - latency]) << n;
            ASSERT_EQ(out.right[n], in.right[n - latency]) << n;
        }
    }
}

struct LoudCase {
    const char* name;
    std::function<float(size_t)> sample;
};

// No sample passes the ceiling, whatever comes in and however it is cut
// into blocks.
TEST(PeakLimiterTest, NoSampleIsAboveTheCeiling) {
    constexpr double rate = 48000.0;
    std::mt19937 random(11);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> noise(48000);
    for (float& s : noise) s = 10.0f * uniform(random);
    const LoudCase cases[] = {
        {"noise_x10", [&noise](size_t n) { return noise[n]; }},
        {"square_x10", [](size_t n) { return (n / 24) % 2 == 0 ? 10.0f : -10.0f; }},
        {"sine_0.5_x16", sine(8.0, 1000.0, rate)},
        {"sine_50Hz_x10", sine(10.0, 50.0, rate)},
        {"lone_impulses", [](size_t n) { return n % 9000 == 4000 ? 16.0f : (n % 9000 == 4001 ? -16.0f : 0.01f); }},
        {"steps", [](size_t n) { return n % 4800 < 2400 ? 0.1f : 12.0f; }},
    };
    for (const LoudCase& c : cases) {
        for (uint32_t block : {1u, 64u, 512u, 4096u}) {
            const Stereo out = limit(make(rate, 1.0, c.sample), rate, block);
            EXPECT_LE(largest(out.left), PeakLimiter::kCeiling) << c.name << " in blocks of " << block;
            EXPECT_LE(largest(out.right), PeakLimiter::kCeiling) << c.name << " in blocks of " << block;
        }
    }
}

TEST(PeakLimiterTest, TheOutputDoesNotDependOnHowTheStreamIsCutIntoBlocks) {
    constexpr double rate = 48000.0;
    const Stereo in = make(rate, 0.5, [](size_t n) { return n % 7000 < 300 ? 9.0f * std::sin(0.3f * static_cast<float>(n)) : 0.3f; });
    const Stereo whole = limit(in, rate, 24000);
    for (uint32_t block : {1u, 37u, 512u}) {
        const Stereo cut = limit(in, rate, block);
        EXPECT_EQ(cut.left, whole.left) << block;
        EXPECT_EQ(cut.right, whole.right) << block;
    }
}

// A 0.5 sine boosted x10: a steady gain, so the tone keeps its shape at the
// ceiling instead of turning square.
TEST(PeakLimiterTest, ALoudSineComesOutCleanAtTheCeiling) {
    for (double rate : {44100.0, 48000.0}) {
        SCOPED_TRACE(rate);
        const Stereo out = limit(make(rate, 1.0, sine(5.0, 1000.0, rate)), rate);
        const auto settled = static_cast<size_t>(0.05 * rate);
        const ToneFit fit = fitTone(out.left, settled, out.left.size(), 1000.0, rate);
        const double thdN = fit.residual / (fit.amplitude / std::numbers::sqrt2);
        std::printf("[figure] %.0f Hz: sine 5.0 -> level %+.3f dB of the ceiling, THD+N %.4f %%\n", rate,
                    decibels(fit.amplitude / PeakLimiter::kCeiling), 100.0 * thdN);
        EXPECT_LT(thdN, 0.01);
        EXPECT_NEAR(decibels(fit.amplitude / PeakLimiter::kCeiling), 0.0, 0.5);
        EXPECT_LE(largest(out.left), PeakLimiter::kCeiling);
    }
}

// 0.2 for 1 s, 3.6 for 0.2 s, 0.2 again: the gain comes down before the
// burst reaches the output, is back within 1 dB 0.3 s after it, and in the
// end all the way back to 1.
TEST(PeakLimiterTest, AfterABurstTheGainComesBackWithinAFewTenthsOfASecond) {
    constexpr double rate = 48000.0;
    auto level = [](size_t n) { return n >= 48000 && n < 57600 ? 3.6 : 0.2; };
    const Stereo in = make(rate, 3.5, [&level](size_t n) {
        return static_cast<float>(level(n) * std::sin(2.0 * std::numbers::pi * static_cast<double>(n) / 48.0));
    });
    const Stereo out = limit(in, rate);
    const uint32_t latency = latencyAt(rate);
    EXPECT_LE(largest(out.left), PeakLimiter::kCeiling);

    // Levels of 10 ms blocks of the output, at the input's times.
    auto blockLevel = [&](double seconds) {
        const auto from = static_cast<size_t>(seconds * rate) + latency;
        return fitTone(out.left, from, from + 480, 1000.0, rate).amplitude;
    };
    EXPECT_NEAR(blockLevel(0.9), 0.2, 1e-6) << "untouched before the burst";
    EXPECT_NEAR(decibels(blockLevel(1.1) / PeakLimiter::kCeiling), 0.0, 0.5) << "at the ceiling during it";
    const double back = decibels(blockLevel(1.2 + 0.3) / 0.2);
    const double early = decibels(blockLevel(1.2 + 0.05) / 0.2);
    std::printf("[figure] burst: %.2f dB 0.05 s after, %.3f dB 0.3 s after\n", early, back);
    EXPECT_GT(back, -1.0);
    EXPECT_LT(early, back - 1.0) << "the gain came back at once: a release that short pumps";
    for (size_t n = static_cast<size_t>(3.2 * rate); n < out.left.size(); ++n) {
        ASSERT_EQ(out.left[n], in.left[n - latency]) << "not yet the delayed input at " << n;
    }
}

// The gain begins to fall at most the look-ahead before the loud sample
// reaches the output, and not earlier.
TEST(PeakLimiterTest, TheAttackStaysWithinTheLookAhead) {
    constexpr double rate = 48000.0;
    constexpr size_t step = 10000;
    const Stereo out = limit(make(rate, 0.3, [](size_t n) { return n < step ? 0.5f : 5.0f; }), rate, 128);
    const uint32_t latency = latencyAt(rate);
    size_t firstReduced = out.left.size();
    for (size_t n = latency; n < out.left.size(); ++n) {
        if (out.left[n] != 0.5f) {
            firstReduced = n;
            break;
        }
    }
    EXPECT_EQ(firstReduced, step) << "the ramp starts one look-ahead before the step leaves the delay";
    EXPECT_LE(out.left[step + latency], PeakLimiter::kCeiling);
    EXPECT_GT(out.left[step + latency], PeakLimiter::kCeiling * 0.999f) << "fully down exactly at the step";
    // A straight ramp: the gain falls by the same small step each frame,
    // not at once.
    const double floor = static_cast<double>(PeakLimiter::kCeiling) / 5.0;
    const double perFrame = (1.0 - floor) / (latency + 1);
    for (size_t n = step; n <= step + latency; ++n) {
        const double before = out.left[n - 1] / 0.5;
        const double now = n < step + latency ? out.left[n] / 0.5 : out.left[n] / 5.0;
        EXPECT_NEAR(before - now, perFrame, 1e-6) << n;
    }
}

// Stereo-linked: a loud left channel lowers the right one by the same gain,
// so the image does not move.
TEST(PeakLimiterTest, BothChannelsShareOneGain) {
    constexpr double rate = 48000.0;
    Stereo in = make(rate, 0.5, sine(4.0, 1000.0, rate));
    for (size_t n = 0; n < in.right.size(); ++n) in.right[n] = in.left[n] * 0.1f;
    const Stereo out = limit(in, rate);
    for (size_t n = 4800; n < out.left.size(); n += 97) {
        if (std::fabs(out.left[n]) > 0.1f) {
            ASSERT_NEAR(out.right[n] / out.left[n], 0.1f, 1e-5f) << n;
        }
    }
    EXPECT_LE(largest(out.left), PeakLimiter::kCeiling);
    EXPECT_LT(largest(out.right), 0.1f * PeakLimiter::kCeiling * 1.0001f);
}

TEST(PeakLimiterTest, NonFiniteSamplesComeOutAsSilence) {
    constexpr double rate = 48000.0;
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    Stereo in = make(rate, 0.2, sine(0.3, 1000.0, rate));
    in.left[1000] = nan;
    in.right[1000] = inf;
    in.left[2000] = -inf;
    for (size_t n = 3000; n < 3100; ++n) in.right[n] = nan;
    const Stereo out = limit(in, rate);
    const uint32_t latency = latencyAt(rate);

    for (size_t n = 0; n < out.left.size(); ++n) {
        ASSERT_TRUE(std::isfinite(out.left[n]) && std::isfinite(out.right[n])) << n;
    }
    EXPECT_EQ(out.left[1000 + latency], 0.0f);
    EXPECT_EQ(out.right[1000 + latency], 0.0f);
    EXPECT_EQ(out.left[2000 + latency], 0.0f);
    EXPECT_EQ(out.right[3050 + latency], 0.0f);
    // The rest passes untouched: a bad sample neither lowers the gain nor
    // spreads to its neighbours or the other channel.
    EXPECT_EQ(out.right[2000 + latency], in.right[2000]);
    EXPECT_EQ(out.left[3050 + latency], in.left[3050]);
    EXPECT_EQ(out.left[1001 + latency], in.left[1001]);
}

TEST(PeakLimiterTest, ResetStartsAFreshStreamAndAnUnpreparedLimiterPassesThrough) {
    constexpr double rate = 48000.0;
    PeakLimiter limiter;
    std::vector<float> left = {5.0f, -5.0f, 0.25f};
    std::vector<float> right = left;
    limiter.process(left.data(), right.data(), 3);
    EXPECT_EQ(left, (std::vector<float>{5.0f, -5.0f, 0.25f}));

    limiter.prepare(rate);
    Stereo loud = make(rate, 0.1, sine(5.0, 1000.0, rate));
    limiter.process(loud.left.data(), loud.right.data(), static_cast<uint32_t>(loud.left.size()));
    limiter.reset();
    Stereo quiet = make(rate, 0.1, sine(0.2, 1000.0, rate));
    const Stereo expected = quiet;
    limiter.process(quiet.left.data(), quiet.right.data(), static_cast<uint32_t>(quiet.left.size()));
    const uint32_t latency = limiter.latencyFrames();
    for (size_t n = 0; n < quiet.left.size(); ++n) {
        ASSERT_EQ(quiet.left[n], n < latency ? 0.0f : expected.left[n - latency]) << n;
    }
}

}  // namespace
}  // namespace enginetest
