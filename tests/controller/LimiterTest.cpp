// The limiter in the routing, end to end on the simulated server: loud
// signals boosted far past full scale come out at or below its ceiling (a
// loud tone clean, at the ceiling), quiet ones exactly as without it but for
// its delay, the quiet part after a burst soon comes back, and switching it
// while running rebuilds the output without and with it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "controller/ControllerFixture.h"
#include "controller/ToneAnalysis.h"
#include "platform/engine/PeakLimiter.h"

namespace {

using ::testing::SizeIs;
using ::testing::StartsWith;

// At 48000 frames a second one period is exactly 48 samples, so the 480-sample blocks used for the
// fits hold ten whole periods.
constexpr double toneHz = 1000.0;
constexpr float ceiling = PeakLimiter::kCeiling;

sim::Signal sineOf(float amplitude) { return sim::Signal::tone(toneHz, amplitude); }

class LimiterTest : public ControllerTest {
protected:
    // The device's recording of `channel` from `fromSeconds` on.
    std::vector<float> recorded(AudioObjectID device, uint32_t channel, double fromSeconds) const {
        // Skipping the start leaves out the time in which the output and the limiter settle. A
        // recording shorter than the skip gives an empty vector, which callers that need sound
        // catch with a check on the size.
        std::vector<float> samples = server->recording(device, channel);
        const auto skip = static_cast<size_t>(fromSeconds * rate);
        if (skip >= samples.size()) return {};
        return {samples.begin() + static_cast<long>(skip), samples.end()};
    }

    static float largestMagnitude(std::span<const float> samples) {
        float largest = 0.0f;
        for (const float s : samples) largest = std::max(largest, std::fabs(s));
        return largest;
    }

    // A tone's level and its THD+N (the rms of what a sine fit leaves over
    // the rms of the whole), from fits to 10 ms blocks at the pitch measured:
    // drift control trims the pitch a little.
    struct ToneMeasure {
        double level;
        double thdN;
    };
    // Frequencies here are in cycles per sample, so the search starts from 1000 / 48000. Fitting
    // each block by itself lets the phase follow small pitch changes that one long fit would count
    // as distortion.
    static ToneMeasure measureTone(std::span<const float> samples) {
        constexpr size_t block = 480;
        const double f = tone::frequency(samples, block, toneHz / rate);
        const std::vector<tone::Fit> fits = tone::blockFits(samples, block, f);
        double residual = 0.0, total = 0.0, level = 0.0;
        for (size_t b = 0; b < fits.size(); ++b) {
            for (size_t i = 0; i < block; ++i) {
                const double s = samples[b * block + i];
                // Counted from the start of the whole span, not of the block, because that is what
                // the phases from blockFits are used against here.
                const double n = static_cast<double>(b * block + i);
                const double fitted = fits[b].amplitude * std::sin(2.0 * std::numbers::pi * f * n + fits[b].phase);
                residual += (s - fitted) * (s - fitted);
                total += s * s;
            }
            level += fits[b].amplitude;
        }
        return {level / static_cast<double>(fits.size()), std::sqrt(residual / total)};
    }

    // Starts routing with the limiter as asked, plays `signal` for `seconds`.
    AudioObjectID route(sim::Signal signal, float boost, double seconds, bool limiter = true) {
        const AudioObjectID speakers = addOutput();
        addVirtualDevice();
        controller = std::make_shared<AudioController>();
        controller->boost = boost;
        controller->setLimiterEnabled(limiter);
        audioController.set(controller);
        controller->start(speakers);
        server->play(driver, std::move(signal));
        advanceSeconds(seconds);
        return speakers;
    }
};

TEST_F(LimiterTest, ALoudToneBoostedTenTimesComesOutCleanAtTheCeiling) {
    // 0.5 x 10 asks for a peak of 5, far above the ceiling, so the limiter works all the time.
    const AudioObjectID speakers = route(sineOf(0.5f), 10.0f, 3.0);
    for (const uint32_t channel : {0u, 1u}) {
        SCOPED_TRACE(channel);
        const std::vector<float> out = recorded(speakers, channel, 1.0);
        ASSERT_GE(out.size(), static_cast<size_t>(rate));
        const ToneMeasure m = measureTone(out);
        std::printf("[figure] sine 0.5 x10 channel %u: peak %.5f, level %+.3f dB of the ceiling, THD+N %.4f %%\n",
                    channel, largestMagnitude(out), tone::decibels(m.level / ceiling), 100.0 * m.thdN);
        EXPECT_LE(largestMagnitude(out), ceiling);
        // thdN is a ratio, so 0.01 allows one percent; the printed figure is already multiplied by
        // 100. The level may be half a decibel off, about 6 percent.
        EXPECT_LE(m.thdN, 0.01);
        EXPECT_NEAR(tone::decibels(m.level / ceiling), 0.0, 0.5);
    }
}

struct LoudCase {
    const char* name;
    std::vector<float> period;  // one period, looped
};

class LoudSignalTest : public LimiterTest, public ::testing::WithParamInterface<LoudCase> {};

TEST_P(LoudSignalTest, NoSampleIsAboveTheCeilingAtTenTimes) {
    const AudioObjectID speakers = route(sim::Signal::samples(GetParam().period, true), 10.0f, 2.0);
    for (const uint32_t channel : {0u, 1u}) {
        // Read from the very first frame, because the onset, before the limiter has settled, must
        // not overshoot either.
        const std::vector<float> out = recorded(speakers, channel, 0.0);
        ASSERT_GE(out.size(), static_cast<size_t>(rate));
        std::printf("[figure] %s x10 channel %u: peak %.5f\n", GetParam().name, channel, largestMagnitude(out));
        EXPECT_LE(largestMagnitude(out), ceiling) << "channel " << channel;
        // Silence would pass the upper check, so the peak also has to come close to the ceiling.
        EXPECT_GT(largestMagnitude(out), 0.8f * ceiling) << "channel " << channel << ": the signal did not arrive";
    }
}

// The fixed seed gives the same noise on each run. 48000 samples make a loop of one second at the
// simulated rate.
std::vector<float> fullScaleNoise() {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> noise(48000);
    for (float& s : noise) s = uniform(random);
    return noise;
}

// 24 samples up and 24 down make one period of 48, which is 1 kHz at 48000. The jumps between
// full-scale values give the limiter no slope to follow.
std::vector<float> fullScaleSquare() {
    std::vector<float> square(48, 1.0f);
    std::fill(square.begin() + 24, square.end(), -1.0f);
    return square;
}

INSTANTIATE_TEST_SUITE_P(Signals, LoudSignalTest,
                         ::testing::Values(LoudCase{"white_noise", fullScaleNoise()},
                                           LoudCase{"square_1kHz", fullScaleSquare()}),
                         CaseName());

// 0.05 at x4 is 0.2: well below the ceiling, so the output is what the
// plain graph gives, sample for sample, one look-ahead later.
TEST_F(LimiterTest, AQuietToneIsThePlainOutputDelayedByTheLookAhead) {
    const AudioObjectID limitedOn = route(sineOf(0.05f), 4.0f, 3.0);
    // Read now, because the controller that owns this limiter is released below.
    const uint32_t latency = access().limiter().latencyFrames();
    const std::vector<float> limited = server->recording(limitedOn, 0);
    // The first run has to be gone before the new server is installed: stop, let go of both
    // references, then let the clock finish pending work. Anything left over could act on the
    // second server and spoil the comparison.
    controller->stop();
    audioController.reset();
    controller.reset();
    clock().settle();

    server = sim::SimAudioServer::install();
    const AudioObjectID plainOn = route(sineOf(0.05f), 4.0f, 3.0, false);
    const std::vector<float> plain = server->recording(plainOn, 0);

    ASSERT_GT(latency, 0u);
    ASSERT_GE(plain.size(), static_cast<size_t>(2.5 * rate));
    ASSERT_GE(limited.size(), plain.size());
    // The limited recording is at least as long as the plain one, so this bound keeps both indexes
    // in range. The comparison is exact: below the ceiling the limiter may delay samples but not
    // alter a single bit.
    for (size_t n = 0; n + latency < plain.size(); ++n) {
        ASSERT_EQ(limited[n + latency], plain[n]) << "frame " << n;
    }
    const ToneMeasure m = measureTone(std::span<const float>(limited).subspan(static_cast<size_t>(rate)));
    std::printf("[figure] sine 0.05 x4: level %+.5f dB of 0.2, delay %u frames\n", tone::decibels(m.level / 0.2),
                latency);
    EXPECT_NEAR(tone::decibels(m.level / 0.2), 0.0, 0.01);
}

// 0.05 for 1 s, 0.9 for 0.2 s, 0.05 again, at x4.
TEST_F(LimiterTest, AfterABurstTheQuietPartIsBackWithinAFewTenthsOfASecond) {
    // Computes each sample from its frame number, so the burst begins and ends at exact times. At
    // x4 the quiet part peaks at 0.2 and the burst would reach 3.6.
    const sim::Signal burst{[](uint64_t n, uint32_t, double deviceRate) {
        const double t = static_cast<double>(n) / deviceRate;
        const double amplitude = t >= 1.0 && t < 1.2 ? 0.9 : 0.05;
        return static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * toneHz * t));
    }};
    const AudioObjectID speakers = route(burst, 4.0f, 3.0);
    const std::vector<float> out = recorded(speakers, 0, 0.0);
    EXPECT_LE(largestMagnitude(out), ceiling);

    // The burst is where the output is above what the quiet part can reach.
    const auto loud = [](float s) { return std::fabs(s) > 0.3f; };
    const auto first = std::find_if(out.begin(), out.end(), loud);
    const auto last = std::find_if(out.rbegin(), out.rend(), loud);
    ASSERT_NE(first, out.end());
    const auto burstStart = static_cast<size_t>(first - out.begin());
    // The reverse distance counts the samples after the last loud one, so this is the index just
    // past it. With 10 samples and the last loud one at index 6, the distance is 3 and the end is
    // 7.
    const auto burstEnd = out.size() - static_cast<size_t>(last - out.rbegin());
    // The 2 ms of slack cover the ends of the burst, where the sine may still be below the 0.3
    // threshold.
    EXPECT_NEAR(static_cast<double>(burstEnd - burstStart) / rate, 0.2, 0.002);

    const auto levelAt = [&](size_t from) {
        return tone::fit(std::span<const float>(out).subspan(from, 480), toneHz / rate).amplitude;
    };
    const double before = tone::decibels(levelAt(burstStart - 4800) / 0.2);
    // The fitted window is 10 ms long and starts 0.29 s after the burst, so it ends at 0.3 s. The
    // level before is taken 0.1 s ahead of the burst.
    const double after = tone::decibels(levelAt(burstEnd + static_cast<size_t>(0.29 * rate)) / 0.2);
    std::printf("[figure] burst x4: peak %.5f, quiet part %+.4f dB before, %+.3f dB 0.3 s after\n",
                largestMagnitude(out), before, after);
    EXPECT_NEAR(before, 0.0, 0.01);
    // At most 1 dB may still be missing, so the quiet part is back to at least 89 percent of 0.2.
    // The upper limit rules out an overshoot on recovery.
    EXPECT_GT(after, -1.0);
    EXPECT_LT(after, 0.01);
}

TEST_F(LimiterTest, SwitchingItWhileRunningRebuildsTheOutputWithoutAndWithIt) {
    const AudioObjectID speakers = route(sineOf(0.5f), 10.0f, 1.0);
    EXPECT_LE(largestMagnitude(recorded(speakers, 0, 0.0)), ceiling);
    SystemLog::clearCaptured();

    controller->setLimiterEnabled(false);
    // Checked without advancing the clock: the rebuild is finished by the time setLimiterEnabled
    // returns.
    EXPECT_THAT(SystemLog::captured(), ::testing::ElementsAre("kwamp: output engine started"));
    // Drops the limited samples, so that the peak below comes from the plain graph alone.
    server->clearRecording(speakers);
    advanceSeconds(1.0);
    EXPECT_NEAR(largestMagnitude(recorded(speakers, 0, 0.1)), 5.0f, 0.01f) << "the plain graph: 0.5 x10";

    controller->setLimiterEnabled(false);
    EXPECT_THAT(SystemLog::captured(), SizeIs(1)) << "no change, no rebuild";

    controller->setLimiterEnabled(true);
    server->clearRecording(speakers);
    advanceSeconds(1.0);
    const std::vector<float> out = recorded(speakers, 0, 0.1);
    EXPECT_LE(largestMagnitude(out), ceiling);
    EXPECT_GT(largestMagnitude(out), 0.99f * ceiling);
    // Two starts since the log was cleared, one for off and one for on; the repeated off in
    // between added none.
    EXPECT_THAT(linesStartingWith("kwamp: output engine started"), SizeIs(2));
}

TEST_F(LimiterTest, AFailedRebuildIsLoggedAndCaptureGoesOn) {
    route(sineOf(0.5f), 10.0f, 0.5);
    SystemLog::clearCaptured();
    server->failCall(sim::Call::start, -9);
    // The failure is logged and not thrown, so the caller goes on with the output stopped and
    // capture running.
    controller->setLimiterEnabled(false);
    const std::vector<std::string> lines = SystemLog::captured();
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_THAT(lines[0], StartsWith("kwamp: failed to rebuild the output with the limiter off: Error Domain="));
    EXPECT_FALSE(access().engine().isRunning());
    EXPECT_TRUE(controller->isRunning());

    // The next change that works plays again.
    server->clearFailures();
    // This counts as a change only because the failed switch kept the setting at off. Had it gone
    // back to on, the call would change nothing and the engine would stay silent.
    controller->setLimiterEnabled(true);
    EXPECT_TRUE(access().engine().isRunning());
}

// Before a start the setting only waits for the build.
TEST_F(LimiterTest, SwitchingItBeforeTheStartStartsNothing) {
    addOutput();
    addVirtualDevice();
    controller = std::make_shared<AudioController>();
    controller->setLimiterEnabled(false);
    EXPECT_FALSE(controller->isLimiterEnabled());
    EXPECT_FALSE(access().engine().isRunning());
    EXPECT_TRUE(server->callLog().empty());
}

}  // namespace
