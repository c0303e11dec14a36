// End to end on the simulated server: an application plays into the virtual
// device, the controller routes it to a real device, and the tests measure
// what that device recorded: level, delay, continuity under clock drift and
// pitch after moving to a device of another rate.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include "controller/ControllerFixture.h"
#include "controller/ToneAnalysis.h"

namespace {

using ::testing::SizeIs;

constexpr double toneHz = 1000.0;
// Drift control may hold the varispeed up to 0.2 % off its starting rate.
constexpr double driftBandHz = toneHz * 0.002;

class RoutingTest : public ControllerTest {
protected:
    // The device's recording of `channel` from `fromSeconds` (of its own
    // nominal rate) on.
    std::vector<float> recorded(AudioObjectID device, uint32_t channel, double deviceRate, double fromSeconds) {
        std::vector<float> samples = server->recording(device, channel);
        const auto skip = static_cast<size_t>(fromSeconds * deviceRate);
        if (skip >= samples.size()) return {};
        return {samples.begin() + static_cast<long>(skip), samples.end()};
    }

    // The lowest and highest level of the 10 ms blocks of a tone, in dB
    // against `expected`.
    static std::pair<double, double> levelRangeDb(std::span<const float> samples, double cyclesPerSample,
                                                  double expected) {
        double quietest = INFINITY, loudest = -INFINITY;
        for (const tone::Fit& f : tone::blockFits(samples, 480, cyclesPerSample)) {
            quietest = std::min(quietest, tone::decibels(f.amplitude / expected));
            loudest = std::max(loudest, tone::decibels(f.amplitude / expected));
        }
        return {quietest, loudest};
    }

    static float largestMagnitude(std::span<const float> samples) {
        float largest = 0.0f;
        for (const float s : samples) largest = std::max(largest, std::fabs(s));
        return largest;
    }
};

struct GainCase {
    const char* name;
    std::optional<float> volume;  // absent: the virtual device's volume cannot be read
    bool muted;
    float boost;
    double gain;
};

class RoutedGainTest : public RoutingTest, public ::testing::WithParamInterface<GainCase> {};

TEST_P(RoutedGainTest, TheOutputIsTheToneAtTheGain) {
    const GainCase& c = GetParam();
    constexpr float amplitude = 0.05f;
    const AudioObjectID speakers = addOutput();
    addVirtualDevice();
    if (c.volume) {
        server->setVolume(driver, 0, *c.volume);
    } else {
        server->failProperty(driver, kAudioDevicePropertyVolumeScalar, sim::PropertyOp::read, -1);
    }
    server->setMuted(driver, 0, c.muted);
    startController(speakers, c.boost);
    server->play(driver, sim::Signal::tone(toneHz, amplitude));
    advanceSeconds(3.0);

    for (const uint32_t channel : {0u, 1u}) {
        SCOPED_TRACE(channel);
        const std::vector<float> out = recorded(speakers, channel, rate, 1.0);
        ASSERT_GE(out.size(), static_cast<size_t>(rate));
        if (c.gain == 0.0) {
            EXPECT_EQ(largestMagnitude(out), 0.0f);
            continue;
        }
        // Drift control trims the pitch by a few hundredths of a percent, so
        // the level is read block by block, at the pitch measured.
        const double pitch = tone::frequency(out, 480, toneHz / rate) * rate;
        const auto [quietest, loudest] = levelRangeDb(out, pitch / rate, amplitude * c.gain);
        std::printf("[figure] %s channel %u: level error %+.4f .. %+.4f dB, pitch %.3f Hz\n", c.name, channel,
                    quietest, loudest, pitch);
        EXPECT_GT(quietest, -0.1);
        EXPECT_LT(loudest, 0.1);
        EXPECT_NEAR(pitch, toneHz, driftBandHz);
    }
}

INSTANTIATE_TEST_SUITE_P(Gains, RoutedGainTest,
                         ::testing::Values(GainCase{"unity", 1.0f, false, 1.0f, 1.0},
                                           GainCase{"boosted", 0.5f, false, 3.0f, 1.5},
                                           GainCase{"capped", 1.0f, false, 20.0f, 16.0},
                                           GainCase{"muted", 1.0f, true, 4.0f, 0.0},
                                           GainCase{"volume_unreadable", std::nullopt, false, 4.0f, 0.0}),
                         CaseName());

TEST_F(RoutingTest, TheDelayIsSteadyAndCloseToTheSafetyOffset) {
    constexpr uint64_t period = 4800;
    const AudioObjectID speakers = addOutput();
    addVirtualDevice();
    startController(speakers);
    // Started with the capture: impulse k is at capture position k * period,
    // and at recording index k * period + the delay.
    server->play(driver, sim::Signal::impulses(period, 0.5f));
    advanceSeconds(40.0);

    const std::vector<float> out = recorded(speakers, 0, rate, 20.0);
    const std::vector<double> peaks = tone::impulsePositions(out, 0.25f);
    ASSERT_THAT(peaks, SizeIs(::testing::Ge(190u)));
    double lowest = INFINITY, highest = -INFINITY;
    for (const double peak : peaks) {
        const double delay = std::fmod(peak, static_cast<double>(period));
        lowest = std::min(lowest, delay);
        highest = std::max(highest, delay);
    }
    const double safety = controller->safetyOffset.load();
    std::printf("[figure] delay %.1f .. %.1f frames, safetyOffset %.0f\n", lowest, highest, safety);
    EXPECT_EQ(safety, 1056.0);  // 0 + 32 + 512 + 512 of the devices' latencies
    // Steady: only drift control's slow wander, no jumps.
    EXPECT_LT(highest - lowest, 128.0);
    // The margin is counted from the end of the last captured block, which
    // here arrives at the start of its cycle: a sample is played between
    // one block less than the margin and the margin after it was played in,
    // give or take drift control's wander around the margin (a few dozen frames).
    EXPECT_GE(lowest, safety - 512.0 - 64.0);
    EXPECT_LE(highest, safety);
}

// While nothing plays into the virtual device the server stops calling the
// I/O procedures, and the devices' time runs on. When a sound starts after a
// long silence the read window is tied to the capture afresh: the sound has
// the delay of a fresh start again, at most one capture cycle of its start is
// lost, and nothing from before the silence is played again. Safety offsets
// of 256 frames a side, as hardware reports them.
TEST_F(RoutingTest, AfterAnIdleSilenceASoundComesThroughFreshAndNothingStale) {
    constexpr float boost = 2.0f;
    constexpr uint64_t period = 4800;
    constexpr size_t trainPeriod = 128, clicks = 40;
    constexpr uint32_t captureCycle = 512;
    const AudioObjectID speakers = addOutput({.safetyOffset = 256});
    sim::VirtualDeviceSpec idling;
    idling.device.inputSafetyOffset = 256;
    idling.idleAfterSeconds = 1.0;
    driver = server->addVirtualDevice(idling);
    startController(speakers, boost);
    const sim::SimAudioServer::AppID before = server->play(driver, sim::Signal::impulses(period, 0.25f));
    advanceSeconds(3.0);
    server->stopPlaying(before);
    const std::vector<double> peaksBefore = tone::impulsePositions(server->recording(speakers, 0), 0.3f);
    ASSERT_THAT(peaksBefore, SizeIs(::testing::Ge(20u)));
    const double delayBefore = std::fmod(peaksBefore.back(), static_cast<double>(period));
    advanceSeconds(1.5);

    // Idle: neither capture nor render is called, and drift control, which
    // has nothing to measure, leaves the rate where the last sound left it.
    const int64_t pulls = controller->outputPulls.load();
    const double captured = controller->captureLastSampleTime.load();
    const float rateBefore = access().varispeed().rate();
    advanceSeconds(10.0);
    EXPECT_EQ(controller->outputPulls.load(), pulls);
    EXPECT_EQ(controller->captureLastSampleTime.load(), captured);
    EXPECT_EQ(access().varispeed().rate(), rateBefore);

    std::vector<float> train(clicks * trainPeriod, 0.0f);
    for (size_t k = 0; k < clicks; ++k) train[k * trainPeriod] = 0.25f;
    server->clearRecording(speakers);
    server->play(driver, sim::Signal::samples(train, false));
    advanceSeconds(2.0);
    EXPECT_GT(controller->outputPulls.load(), pulls);

    const std::vector<float> out = server->recording(speakers, 0);
    // The clicks that came, at the gain (0.25 unboosted), one train period
    // apart; the last is the train's last.
    const std::vector<double> peaks = tone::impulsePositions(out, 0.3f);
    ASSERT_THAT(peaks, SizeIs(::testing::AllOf(::testing::Ge(2u), ::testing::Le(clicks))));
    for (size_t k = 1; k < peaks.size(); ++k) {
        EXPECT_NEAR(peaks[k] - peaks[k - 1], static_cast<double>(trainPeriod), 1.0) << "click " << k;
    }
    const size_t lost = (clicks - peaks.size()) * trainPeriod;
    const double delayAfter = peaks.back() - static_cast<double>((clicks - 1) * trainPeriod);
    std::printf("[figure] delay %.1f frames before 10 s of idle, %.1f after; %zu frames of the sound lost\n",
                delayBefore, delayAfter, lost);
    EXPECT_LE(lost, captureCycle);
    EXPECT_NEAR(delayAfter, delayBefore, 128.0);
    // Before the first click nothing: no sound from before the silence.
    const auto beforeFirst = static_cast<size_t>(peaks.front()) - 64;
    EXPECT_EQ(largestMagnitude(std::span<const float>(out).first(beforeFirst)), 0.0f);
}

struct DriftCase {
    const char* name;
    double capturePpm;
    double outputPpm;
};

class DriftTest : public RoutingTest, public ::testing::WithParamInterface<DriftCase> {};

TEST_P(DriftTest, TheDistanceSettlesAndTheSoundHasNoGapOrRepeat) {
    const DriftCase& c = GetParam();
    constexpr float amplitude = 0.25f;
    // Safety offsets of 256 frames a side, as hardware reports them: the
    // margin beyond one block a side must hold drift control's wander of the
    // distance (about +-200 frames) at the worst alignment of the two cycles.
    const AudioObjectID speakers = addOutput({.ppm = c.outputPpm, .safetyOffset = 256});
    addVirtualDevice({.ppm = c.capturePpm, .safetyOffset = 256});
    startController(speakers);
    server->play(driver, sim::Signal::tone(toneHz, amplitude));
    const float lowestRate = access().lowestRate();
    const float highestRate = access().highestRate();

    // One minute to settle, then two measured: the rate at every tick, the
    // distance as drift control sees it, averaged per second.
    constexpr int ticksPerSecond = 10;
    constexpr int settleSeconds = 60, measureSeconds = 120;
    float minRate = access().varispeed().rate(), maxRate = minRate;
    double rateSum = 0.0, distanceSum = 0.0, secondSum = 0.0;
    double quietestSecond = INFINITY, busiestSecond = -INFINITY;
    for (int tick = 0; tick < (settleSeconds + measureSeconds) * ticksPerSecond; ++tick) {
        if (tick == settleSeconds * ticksPerSecond) server->clearRecording(speakers);
        advanceSeconds(0.1);
        const float r = access().varispeed().rate();
        minRate = std::min(minRate, r);
        maxRate = std::max(maxRate, r);
        if (tick < settleSeconds * ticksPerSecond) continue;
        rateSum += r;
        distanceSum += access().distance();
        secondSum += access().distance();
        if ((tick + 1) % ticksPerSecond == 0) {
            quietestSecond = std::min(quietestSecond, secondSum / ticksPerSecond);
            busiestSecond = std::max(busiestSecond, secondSum / ticksPerSecond);
            secondSum = 0.0;
        }
    }
    const double samples = measureSeconds * ticksPerSecond;
    const double settledDistance = distanceSum / samples;
    const double settledRate = rateSum / samples;
    const double safety = controller->safetyOffset.load();
    const double clockRatio = (1.0 + c.capturePpm * 1e-6) / (1.0 + c.outputPpm * 1e-6);
    std::printf("[figure] %s: distance %.1f (1 s means %.1f .. %.1f) vs safetyOffset %.0f; rate %.7f .. %.7f, "
                "mean %.7f, clock ratio %.7f\n",
                c.name, settledDistance, quietestSecond, busiestSecond, safety, minRate, maxRate, settledRate,
                clockRatio);

    EXPECT_GE(minRate, lowestRate);
    EXPECT_LE(maxRate, highestRate);
    EXPECT_NEAR(settledDistance, safety, 64.0);
    // A distance that stays within a few hundred frames over two minutes
    // leaves the mean rate within 5e-5 of the clocks' ratio.
    EXPECT_NEAR(settledRate, clockRatio, 5e-5);

    // The two minutes as recorded: the tone at the output's sample rate is
    // the capture's tone stretched by the clock ratio; its phase runs on
    // without a jump and its level without a dip.
    const std::vector<float> out = server->recording(speakers, 0);
    ASSERT_GE(out.size(), static_cast<size_t>(measureSeconds * rate * 0.99));
    const double cyclesPerSample = toneHz * clockRatio / rate;
    const double jump = tone::largestPhaseJump(tone::blockFits(out, 480, cyclesPerSample));
    const auto [quietest, loudest] = levelRangeDb(out, cyclesPerSample, amplitude);
    std::printf("[figure] %s: largest phase step %.5f rad; block level %+.4f .. %+.4f dB\n", c.name, jump,
                quietest, loudest);
    // One sample dropped or repeated moves the phase by at least
    // pi * 1000 / 48000 = 0.065 rad.
    EXPECT_LT(jump, 0.02);
    EXPECT_GT(quietest, -0.1);
    EXPECT_LT(loudest, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Clocks, DriftTest,
                         ::testing::Values(DriftCase{"capture_fast", 150.0, -150.0},
                                           DriftCase{"capture_slow", -150.0, 150.0}),
                         CaseName());

struct AdoptionCase {
    const char* name;
    double captureRate;    // the virtual device keeps this rate
    double firstRate;      // the device the controller starts on
    double adoptedRate;    // the device it moves to
    float startingRate;    // of the varispeed after the move
};

class AdoptionPitchTest : public RoutingTest, public ::testing::WithParamInterface<AdoptionCase> {};

TEST_P(AdoptionPitchTest, TheSoundGoesOnAtTheRightPitch) {
    const AdoptionCase& c = GetParam();
    constexpr float amplitude = 0.25f;
    // Hardware-like safety offsets, as in the drift test: cycles of two
    // lengths meet at every alignment within seconds.
    const AudioObjectID speakers = addOutput({.rate = c.firstRate, .safetyOffset = 256});
    const AudioObjectID headphones = addOutput({.name = "Headphones", .rate = c.adoptedRate, .safetyOffset = 256});
    addVirtualDevice({.rate = c.captureRate, .acceptsRateChange = false, .safetyOffset = 256});
    startController(speakers);
    server->play(driver, sim::Signal::tone(toneHz, amplitude));
    advanceSeconds(1.0);

    controller->adoptOutput(headphones);
    EXPECT_EQ(access().varispeed().rate(), c.startingRate);
    const size_t speakersFrames = server->recording(speakers, 0).size();
    advanceSeconds(4.0);
    EXPECT_EQ(server->recording(speakers, 0).size(), speakersFrames);

    const std::vector<float> out = recorded(headphones, 0, c.adoptedRate, 1.0);
    ASSERT_GE(out.size(), static_cast<size_t>(2 * c.adoptedRate));
    const double pitch = tone::frequency(out, 441, toneHz / c.adoptedRate) * c.adoptedRate;
    const auto [quietest, loudest] = levelRangeDb(out, pitch / c.adoptedRate, amplitude);
    std::printf("[figure] %s: pitch %.4f Hz, level %+.4f .. %+.4f dB, varispeed from %.6f\n", c.name, pitch,
                quietest, loudest, static_cast<double>(c.startingRate));
    EXPECT_NEAR(pitch, toneHz, driftBandHz);
    EXPECT_GT(quietest, -0.1);
    EXPECT_LT(loudest, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, AdoptionPitchTest,
    ::testing::Values(AdoptionCase{"capture_48000_to_44100", 48000, 48000, 44100,
                                   static_cast<float>(48000.0 / 44100.0)},
                      AdoptionCase{"capture_44100_to_48000", 44100, 44100, 48000, 0.91875f}),
    CaseName());

}  // namespace

// What reaches the speakers is a number, whatever the capture delivers: its
// infinities and NaN play as silence, samples the gain takes beyond any float
// never come out as infinities, and the tone after them plays at its level,
// with nothing of them left in the chain.
struct NonFiniteCase {
    const char* name;
    float (*bad)(uint64_t n);
    double outputRate;
    bool silent;  // the bad stretch plays as silence (a finite overflow may play loud, but finite)
};

class NonFiniteCaptureTest : public RoutingTest, public ::testing::WithParamInterface<NonFiniteCase> {};

TEST_P(NonFiniteCaptureTest, PlaysAsSilenceAndLeavesNothingBehind) {
    const NonFiniteCase& c = GetParam();
    constexpr float amplitude = 0.05f;
    constexpr float boost = 10.0f;
    constexpr uint64_t badFrames = static_cast<uint64_t>(rate / 2);
    const AudioObjectID speakers = addOutput({.rate = c.outputRate});
    addVirtualDevice({.rate = c.outputRate});
    startController(speakers, boost);
    const sim::Signal tone = sim::Signal::tone(toneHz, amplitude);
    server->play(driver, sim::Signal{[c, tone](uint64_t n, uint32_t channel, double deviceRate) {
                     return n < badFrames ? c.bad(n) : tone.sample(n, channel, deviceRate);
                 }});
    advanceSeconds(3.0);

    for (const uint32_t channel : {0u, 1u}) {
        SCOPED_TRACE(channel);
        const std::vector<float> all = server->recording(speakers, channel);
        ASSERT_GE(all.size(), static_cast<size_t>(2.5 * c.outputRate));
        EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](float s) { return std::isfinite(s); }));
        // The tone's own onset may ring a little above its level.
        if (c.silent) {
            EXPECT_LE(largestMagnitude(all), amplitude * boost * 1.25f);
        }

        const std::vector<float> after = recorded(speakers, channel, c.outputRate, 1.5);
        const double pitch = tone::frequency(after, 480, toneHz / c.outputRate) * c.outputRate;
        const auto [quietest, loudest] = levelRangeDb(after, pitch / c.outputRate, amplitude * boost);
        EXPECT_GT(quietest, -0.1);
        EXPECT_LT(loudest, 0.1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Captures, NonFiniteCaptureTest,
    ::testing::Values(
        NonFiniteCase{"infinities_and_nan",
                      [](uint64_t n) {
                          constexpr float values[] = {INFINITY, -INFINITY, NAN};
                          return values[n % 3];
                      },
                      48000.0, true},
        NonFiniteCase{"infinities_and_nan_resampled", [](uint64_t n) { return n % 2 == 0 ? NAN : INFINITY; },
                      44100.0, true},
        NonFiniteCase{"overflowing_the_gain", [](uint64_t) { return 3e38f; }, 48000.0, false}),
    CaseName());
