// The engine as the controller uses it, played on simulated devices: what
// the device records (level, pitch, channel mapping, smoothness), what the
// render callback is asked for (time stamps, frames), how start fails, and
// how the graph behaves across stop, restart and rebuild.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "EngineFixture.h"
#include "platform/engine/PeakLimiter.h"

namespace enginetest {
namespace {

using ::testing::HasSubstr;

// Names a parameterised case after its `name` field.
struct CaseName {
    // A template, so it serves every case struct here. The test framework accepts only letters,
    // digits and underscores in these names and wants them unique within a suite, hence names such
    // as "panLeft".
    template <class P>
    std::string operator()(const ::testing::TestParamInfo<P>& c) const {
        return c.param.name;
    }
};

// Skips the start of a recording: the converter's delay and the first pulls.
constexpr size_t kSettled = 4096;

// One mixer setting and the gain it should give on each side.
struct GainCase {
    const char* name;
    float volume;
    float pan;
    double left;   // expected gain of each channel
    double right;
};

class MixerGainTest : public EngineTest, public ::testing::WithParamInterface<GainCase> {};

// Plays a 1 kHz tone through the whole graph and measures what the device recorded, so the
// expected gain covers the complete chain and not just the mixer's arithmetic.
TEST_P(MixerGainTest, DeviceRecordsTheToneAtTheMixerGain) {
    const GainCase& c = GetParam();
    AudioObjectID device = addDevice();
    ToneSource source;
    graph.build(device, 48000.0, source);
    graph.mixer->setOutputVolume(c.volume);
    graph.mixer->setPan(c.pan);
    // start() returns an optional error, so false means that it worked. This holds for the other
    // tests as well.
    ASSERT_FALSE(graph.start());
    advance(0.5);

    const double expected[2] = {c.left, c.right};
    for (uint32_t channel = 0; channel < 2; ++channel) {
        std::vector<float> recorded = server->recording(device, channel);
        // Half a second at 48000 is about 24000 frames; requiring 20000 leaves plenty for the fit
        // after the skipped beginning.
        ASSERT_GT(recorded.size(), 20000u);
        ToneFit fit = fitTone(recorded, kSettled, recorded.size(), 1000.0, 48000.0);
        double want = source.amplitude * expected[channel];
        // Silence has no level in decibels, so a muted channel is held to an absolute bound.
        // Adding the residual catches sound at other frequencies too.
        if (want == 0.0) {
            EXPECT_LT(fit.amplitude + fit.residual, 1e-6) << "channel " << channel;
        } else {
            // A tolerance of 0.1 dB is a little over 1% of the amplitude.
            EXPECT_NEAR(decibels(fit.amplitude / want), 0.0, 0.1) << "channel " << channel;
            EXPECT_LT(fit.residual / fit.amplitude, 1e-3) << "channel " << channel << ": not a clean 1 kHz tone";
        }
    }
    EXPECT_EQ(source.gaps.load(), 0);
}

// Pan turns down the side it moves away from and leaves the other alone. In "panHalfRight" the
// left is 2.0 * (1 - 0.5) = 1.0 and the right stays 2.0. "boosted" shows that volume is not capped
// at 1.
INSTANTIATE_TEST_SUITE_P(Gains, MixerGainTest,
                         ::testing::Values(GainCase{"unity", 1.0f, 0.0f, 1.0, 1.0},
                                           GainCase{"half", 0.5f, 0.0f, 0.5, 0.5},
                                           GainCase{"boosted", 3.5f, 0.0f, 3.5, 3.5},
                                           GainCase{"muted", 0.0f, 0.0f, 0.0, 0.0},
                                           GainCase{"panLeft", 1.0f, -1.0f, 1.0, 0.0},
                                           GainCase{"panHalfRight", 2.0f, 0.5f, 1.0, 2.0}),
                         CaseName());

TEST_F(EngineTest, VarispeedPlaysA44100CaptureAtPitchAndConsumesRateFramesPerOutputFrame) {
    AudioObjectID device = addDevice();
    ToneSource source;
    source.rate = 44100.0;
    graph.build(device, 48000.0, source);
    // 44100 / 48000 = 0.91875 source frames for each output frame, which makes up for the source's
    // lower rate.
    graph.varispeed->setRate(static_cast<float>(44100.0 / 48000.0));
    ASSERT_FALSE(graph.start());
    advance(1.0);

    std::vector<float> recorded = server->recording(device, 0);
    // Fitted at the device's rate. Without the rate set above, the tone would play at about 1088
    // Hz and end up in the residual.
    ToneFit fit = fitTone(recorded, kSettled, recorded.size(), 1000.0, 48000.0);
    EXPECT_NEAR(decibels(fit.amplitude / source.amplitude), 0.0, 0.1);
    EXPECT_LT(fit.residual / fit.amplitude, 1e-3) << "the tone is not at 1 kHz";

    // Pulls continue one another from 0; what they total runs ahead of
    // rate x output frames by no more than the converter's look-ahead and
    // one pull.
    EXPECT_EQ(source.starts.load(), 1);
    EXPECT_EQ(source.gaps.load(), 0);
    // Uses the rate read back, which is a float, so the rounding of the setting doesn't count as
    // an error.
    double consumed = graph.varispeed->rate() * static_cast<double>(recorded.size());
    double pulled = static_cast<double>(source.framesPulled.load());
    EXPECT_GE(pulled, consumed);
    EXPECT_LE(pulled, consumed + 128.0 + source.largestPull.load());
    // At a rate below 1, a pull needs no more source frames than the 512 of a device cycle.
    EXPECT_LE(source.largestPull.load(), 512u);
}

// At a steady rate the source is pulled once a device cycle from the first
// (the converter's look-ahead comes with the first pull), so the time stamp
// of a render's latest pull always stands for the same point of the cycle.
TEST_F(EngineTest, AtASteadyRateTheSourceIsPulledOnceADeviceCycleFromTheFirst) {
    AudioObjectID device = addDevice();
    ToneSource source;
    graph.build(device, 48000.0, source);
    ASSERT_FALSE(graph.start());
    advance(0.5);

    const size_t cycles = server->recording(device, 0).size() / 512;  // the simulated device's cycle
    // Half a second holds 48000 * 0.5 / 512, about 46 whole cycles; the bound makes sure that the
    // comparison below isn't made over a handful.
    ASSERT_GT(cycles, 40u);
    EXPECT_EQ(source.calls.load(), static_cast<int64_t>(cycles));
    EXPECT_EQ(source.gaps.load(), 0);
}

// Cycles the device misses (an overload, a device away for a while) go by
// for the source too: its time stamps jump once, by the time missed at the
// varispeed's rate, and then keep to the device's clock again.
TEST_F(EngineTest, MissedDeviceCyclesMoveTheSourcesTimeOnByTheTimeMissed) {
    AudioObjectID device = addDevice();
    ToneSource source;
    graph.build(device, 48000.0, source);
    // A rate other than 1 shows that the jump is measured in source time: ten missed cycles are
    // 5120 device frames but 2560 source frames.
    graph.varispeed->setRate(0.5f);
    ASSERT_FALSE(graph.start());
    advance(0.5);
    server->missCycles(device, 10);
    advance(1.0);

    std::vector<float> recorded = server->recording(device, 0);
    // A jump forward within one run, not a restart: the source sees a single start and a single
    // gap.
    EXPECT_EQ(source.starts.load(), 1);
    EXPECT_EQ(source.gaps.load(), 1);
    // Every device frame, the missed ones too, is half a source frame.
    double consumed = 0.5 * static_cast<double>(recorded.size());
    // The position the source has reached, not the number of frames pulled, because the skipped
    // frames move time on without being asked for.
    double end = source.end.load();
    EXPECT_GE(end, consumed);
    EXPECT_LE(end, consumed + 128.0 + source.largestPull.load());
}

TEST_F(EngineTest, RateChangesWhilePlayingDoNotClick) {
    AudioObjectID device = addDevice();
    ToneSource source;
    graph.build(device, 48000.0, source);
    ASSERT_FALSE(graph.start());
    advance(0.2);
    // The steps are at most 0.4%, made while the tone plays, so a converter that dropped its
    // position or history would show as a jump.
    for (float rate : {1.002f, 0.998f, 1.0f, 0.998f}) {
        graph.varispeed->setRate(rate);
        advance(0.1);
    }

    // A sine's second difference is at most A * w^2; a jump in time or phase
    // shows as a sample-to-sample step of the order of A * w, several times more.
    std::vector<float> recorded = server->recording(device, 0);
    // Taken at the highest rate, 1.002, where the tone is steepest: w is about 0.131 a sample. The
    // bound is then about 0.018 of the amplitude with its 5% margin, against a possible 0.131 for
    // a jump.
    double w = 2.0 * std::numbers::pi * 1000.0 * 1.002 / 48000.0;
    double bound = source.amplitude * w * w * 1.05;
    double largest = 0.0;
    // Written as n + 2 < size and not n < size - 2, since the size is unsigned and a subtraction
    // would wrap round on a very short recording.
    for (size_t n = kSettled; n + 2 < recorded.size(); ++n) {
        largest = std::max(largest, std::abs(double{recorded[n + 2]} - 2.0 * recorded[n + 1] + recorded[n]));
    }
    EXPECT_LT(largest, bound);
    EXPECT_EQ(source.gaps.load(), 0);
}

TEST_F(EngineTest, OutputNodeResamplesToADeviceAtAnotherRate) {
    // The device runs at 44100 while the graph below is built at 48000, so the conversion falls to
    // the output node.
    AudioObjectID device = addDevice(44100.0);
    ToneSource source;
    graph.build(device, 48000.0, source);
    ASSERT_FALSE(graph.start());
    advance(0.5);

    std::vector<float> recorded = server->recording(device, 1);
    // The recording is in device frames, so the fit uses 44100; the tone must still come out at
    // 1000 Hz.
    ToneFit fit = fitTone(recorded, kSettled, recorded.size(), 1000.0, 44100.0);
    EXPECT_NEAR(decibels(fit.amplitude / source.amplitude), 0.0, 0.1);
    EXPECT_LT(fit.residual / fit.amplitude, 1e-3);
    // The chain runs at 48000: 48000 / 44100 chain frames per device frame.
    EXPECT_NEAR(static_cast<double>(source.framesPulled.load()) / static_cast<double>(recorded.size()),
                48000.0 / 44100.0, 0.02);
}

// A device layout and the gain that the tone should have on each of its channels.
struct ChannelCase {
    const char* name;
    uint32_t channels;
    std::vector<double> gains;  // of the tone on each device channel; pan 0.5 halves the left
};

class ChannelMapTest : public EngineTest, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(ChannelMapTest, TwoChannelsMapOntoTheDevicesChannels) {
    const ChannelCase& c = GetParam();
    AudioObjectID device = addDevice(48000.0, c.channels);
    ToneSource source;
    graph.build(device, 48000.0, source);
    // Makes the two sides differ, 0.5 and 1.0, so that swapped, averaged and copied channels give
    // different results.
    graph.mixer->setPan(0.5f);
    ASSERT_FALSE(graph.start());
    advance(0.3);

    for (uint32_t channel = 0; channel < c.channels; ++channel) {
        std::vector<float> recorded = server->recording(device, channel);
        ToneFit fit = fitTone(recorded, kSettled, recorded.size(), 1000.0, 48000.0);
        // An absolute tolerance, because some channels are expected to be silent and a ratio would
        // divide by zero.
        EXPECT_NEAR(fit.amplitude, source.amplitude * c.gains[channel], 1e-3) << "channel " << channel;
    }
}

// One channel gets the average of both sides, (0.5 + 1.0) / 2 = 0.75. On four channels the first
// two carry the sound and the others stay silent.
INSTANTIATE_TEST_SUITE_P(Devices, ChannelMapTest,
                         ::testing::Values(ChannelCase{"mono", 1, {0.75}}, ChannelCase{"stereo", 2, {0.5, 1.0}},
                                           ChannelCase{"quad", 4, {0.5, 1.0, 0.0, 0.0}}),
                         CaseName());

// A device records finite numbers only, whatever the chain's arithmetic
// does: each row takes one source of non-finite samples past the largest
// float, and the sound around them still comes through.
struct OverflowCase {
    const char* name;
    double deviceRate;
    uint32_t deviceChannels;
    double frequency;
    double phase;
    float amplitude;
    float volume;  // the gain mixer's
};

class OverflowTest : public EngineTest, public ::testing::WithParamInterface<OverflowCase> {};

// The tone's peaks sit close to or past the largest float, about 3.4e38, so intermediate results
// overflow. The recording must hold neither infinities nor NaN, and must not fall silent either.
TEST_P(OverflowTest, TheDeviceRecordsOnlyFiniteSamples) {
    const OverflowCase& c = GetParam();
    AudioObjectID device = addDevice(c.deviceRate, c.deviceChannels);
    ToneSource source;
    source.frequency = c.frequency;
    source.phase = c.phase;
    source.amplitude = c.amplitude;
    graph.build(device, 48000.0, source);
    graph.mixer->setOutputVolume(c.volume);
    ASSERT_FALSE(graph.start());
    advance(0.3);

    for (uint32_t channel = 0; channel < c.deviceChannels; ++channel) {
        SCOPED_TRACE(channel);
        const std::vector<float> recorded = server->recording(device, channel);
        ASSERT_GT(recorded.size(), 10000u);
        EXPECT_TRUE(std::all_of(recorded.begin(), recorded.end(), [](float s) { return std::isfinite(s); }));
        float loudest = 0.0f;
        // Passes over non-finite samples, so an infinity can't satisfy the loudness check below.
        for (float s : recorded) loudest = std::isfinite(s) ? std::max(loudest, std::fabs(s)) : loudest;
        // Guards against the easy way out: replacing the whole signal with zeros would be finite
        // too.
        EXPECT_GT(loudest, 1e38f);
    }
}

// The first row asks for 1e38 * 10 = 1e39. In the last, both channels peak at 3e38, so their sum
// of 6e38 overflows although their average fits.
INSTANTIATE_TEST_SUITE_P(
    Sources, OverflowTest,
    ::testing::Values(
        // The gain takes the tone's peaks past any float.
        OverflowCase{"gain", 48000.0, 2, 1000.0, 0.0, 1e38f, 10.0f},
        // ... on their way into the output converter, whose history they would spoil.
        OverflowCase{"gainBeforeTheConverter", 44100.0, 2, 1000.0, 0.0, 1e38f, 10.0f},
        // Samples of 3e38 at 12 kHz, sampled 45 degrees off the tone's peaks of
        // 4.2e38, which the output converter's frames between them reach.
        OverflowCase{"converterBetweenSamples", 44100.0, 2, 12000.0, std::numbers::pi / 4, 3e38f,
                     static_cast<float>(std::numbers::sqrt2)},
        // Two channels near full scale averaged onto one.
        OverflowCase{"monoAverage", 48000.0, 1, 1000.0, 0.0, 3e38f, 1.0f}),
    CaseName());

// ---------------------------------------------------------------------------
// Start failures.

struct StartFailure {
    // A fault to plant and the error that must come of it.
    const char* name;
    // A plain function pointer, which the table's lambdas convert to because they capture nothing.
    void (*inject)(sim::SimAudioServer& server, AudioObjectID device);
    OSStatus code;
    const char* says;
};

class StartFailureTest : public EngineTest, public ::testing::WithParamInterface<StartFailure> {};

// Whatever the fault, the error must carry the status and name the device, and the failed start
// must leave nothing registered or running.
TEST_P(StartFailureTest, StartFailsWithAnErrorNamingDeviceAndStatus) {
    const StartFailure& c = GetParam();
    AudioObjectID device = addDevice();
    ToneSource source;
    graph.build(device, 48000.0, source);
    // Planted after the graph is built, so that building succeeds and the fault shows in start().
    c.inject(*server, device);

    std::optional<Error> error = graph.start();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "kwamp.engine");
    EXPECT_EQ(error->code(), c.code);
    EXPECT_THAT(error->localizedDescription(), HasSubstr(c.says));
    EXPECT_THAT(error->localizedDescription(), HasSubstr("device " + std::to_string(device)));
    EXPECT_THAT(error->localizedDescription(), HasSubstr("status " + std::to_string(c.code)));
    EXPECT_FALSE(graph.engine->isRunning());
    EXPECT_EQ(server->ioProcCount(), 0u);
    // Lets device time pass after the failure. A procedure left behind would now pull the source,
    // and the call count would not stay at 0.
    advance(0.1);
    EXPECT_EQ(source.calls.load(), 0);
}

// In "procMissing" the creation call reports success but yields no procedure, so checking its
// status is not enough. There is no failing status to pass on, and the error falls back to the
// unspecified one.
INSTANTIATE_TEST_SUITE_P(
    Faults, StartFailureTest,
    ::testing::Values(
        StartFailure{"deviceGone", [](sim::SimAudioServer& s, AudioObjectID d) { s.removeDevice(d); },
                     kAudioHardwareBadObjectError, "is gone"},
        StartFailure{"startRefused",
                     [](sim::SimAudioServer& s, AudioObjectID) {
                         s.failCall(sim::Call::start, kAudioHardwareIllegalOperationError);
                     },
                     kAudioHardwareIllegalOperationError, "refused to start"},
        StartFailure{"procRefused",
                     [](sim::SimAudioServer& s, AudioObjectID) {
                         s.failCall(sim::Call::createIOProc, kAudioHardwareUnsupportedOperationError);
                     },
                     kAudioHardwareUnsupportedOperationError, "refused an I/O procedure"},
        StartFailure{"procMissing",
                     [](sim::SimAudioServer& s, AudioObjectID) { s.failCall(sim::Call::createIOProc, 0); },
                     kAudioHardwareUnspecifiedError, "gave no I/O procedure"}),
    CaseName());

TEST_F(EngineTest, StartFailsWithoutABoundDeviceAndSucceedsOnceTheFaultIsGone) {
    AudioObjectID device = addDevice();
    ToneSource source;
    // The steps of build() taken one by one, leaving out the binding to a device.
    graph.attach();
    graph.connect(48000.0);
    graph.install(source);
    std::optional<Error> error = graph.start();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kAudioHardwareBadDeviceError);
    EXPECT_THAT(error->localizedDescription(), HasSubstr("no output device"));

    server->failCall(sim::Call::start, kAudioHardwareIllegalOperationError);
    graph.bind(device);
    // True means an error came back: the device is bound now, but the server refuses to start it.
    EXPECT_TRUE(graph.start());
    server->clearFailures();
    // The same graph is tried again without being rebuilt, so the two failed starts must have left
    // it usable. The single registered procedure below shows that they left none of their own.
    EXPECT_FALSE(graph.start());
    EXPECT_TRUE(graph.engine->isRunning());
    EXPECT_EQ(server->ioProcCount(), 1u);
}

// A connection format that the engine is expected to refuse.
struct FormatCase {
    const char* name;
    double rate;
    uint32_t channels;
};

class UnrenderableFormatTest : public EngineTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(UnrenderableFormatTest, StartRefusesIt) {
    AudioObjectID device = addDevice();
    ToneSource source;
    graph.build(device, 48000.0, source);
    // Connects the same two nodes again, which replaces the good format set by build(). The
    // connection itself reports nothing; start() is where the format is refused, before any
    // procedure is registered.
    graph.engine->connect(graph.varispeed, graph.mixer, AVAudioFormat(GetParam().rate, GetParam().channels));
    std::optional<Error> error = graph.start();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "kwamp.engine");
    EXPECT_EQ(error->code(), kAudioUnitErr_FormatNotSupported);
    EXPECT_EQ(server->ioProcCount(), 0u);
}

// The NaN row needs its own case, because every ordered comparison with NaN is false and a test
// such as "rate <= 0" lets it through.
INSTANTIATE_TEST_SUITE_P(Formats, UnrenderableFormatTest,
                         ::testing::Values(FormatCase{"mono", 48000.0, 1}, FormatCase{"sixChannels", 48000.0, 6},
                                           FormatCase{"zeroRate", 0.0, 2},
                                           FormatCase{"nanRate", std::numeric_limits<double>::quiet_NaN(), 2}),
                         CaseName());

// ---------------------------------------------------------------------------
// Lifecycle and graph.

TEST_F(EngineTest, StopEndsTheRegistrationAndRestartPlaysFromSampleTimeZero) {
    AudioObjectID device = addDevice();
    ToneSource source;
    graph.build(device, 48000.0, source);
    ASSERT_FALSE(graph.start());
    advance(0.25);
    graph.engine->stop();
    EXPECT_FALSE(graph.engine->isRunning());
    EXPECT_EQ(server->ioProcCount(), 0u);
    // Taken after the stop, so any later pull shows as a difference once the clock has moved on.
    int64_t calls = source.calls.load();
    size_t recorded = server->recording(device, 0).size();
    advance(0.25);
    EXPECT_EQ(source.calls.load(), calls);

    ASSERT_FALSE(graph.start());
    EXPECT_EQ(server->ioProcCount(), 1u);
    advance(0.25);
    // The second run begins at sample time 0 again. That counts as a new start and not as a gap,
    // although the source saw its time go back.
    EXPECT_EQ(source.starts.load(), 2);
    EXPECT_EQ(source.gaps.load(), 0);
    std::vector<float> after = server->recording(device, 0);
    // The recording carries on after the first run's frames. A further quarter second adds about
    // 12000, so the last 8192 lie wholly within the second run.
    ASSERT_GT(after.size(), recorded + 8192);
    ToneFit fit = fitTone(after, after.size() - 8192, after.size(), 1000.0, 48000.0);
    EXPECT_NEAR(decibels(fit.amplitude / source.amplitude), 0.0, 0.1);
}

TEST_F(EngineTest, RebuildOnAnotherDeviceGivesTheSameGraph) {
    AudioObjectID first = addDevice();
    AudioObjectID second = addDevice();
    ToneSource source;
    graph.build(first, 48000.0, source);
    graph.mixer->setOutputVolume(2.0f);
    ASSERT_FALSE(graph.start());
    advance(0.25);

    // The controller's rebuild: stop, detach the mixer and the varispeed,
    // reset, attach all three again, bind, connect, install, start.
    graph.engine->stop();
    // Only these two are taken out, and the player stays attached, so the repeated build has to
    // cope with a node that the engine already has.
    graph.engine->detachNode(graph.mixer);
    graph.engine->detachNode(graph.varispeed);
    EXPECT_EQ(graph.mixer->engine(), nullptr);
    EXPECT_EQ(graph.varispeed->engine(), nullptr);
    EXPECT_EQ(graph.player->engine(), graph.engine.get());
    graph.engine->reset();
    graph.build(second, 48000.0, source);
    EXPECT_EQ(graph.mixer->engine(), graph.engine.get());
    ASSERT_FALSE(graph.start());
    advance(0.25);

    EXPECT_EQ(source.starts.load(), 2);
    EXPECT_EQ(source.gaps.load(), 0);
    // Both devices must show the gain of 2. It was set once, before the first start, so the mixer
    // has to keep its volume through detaching and attaching.
    for (AudioObjectID device : {first, second}) {
        std::vector<float> recorded = server->recording(device, 0);
        // A quarter second gives about 12000 frames, enough for the skipped beginning and at least
        // 4096 to fit.
        ASSERT_GT(recorded.size(), kSettled + 4096) << "device " << device;
        ToneFit fit = fitTone(recorded, kSettled, recorded.size(), 1000.0, 48000.0);
        EXPECT_NEAR(decibels(fit.amplitude / (2.0 * source.amplitude)), 0.0, 0.1) << "device " << device;
        EXPECT_LT(fit.residual / fit.amplitude, 1e-3) << "device " << device;
    }
}

TEST_F(EngineTest, ResetWhileRunningRestartsTheInputSampleTime) {
    AudioObjectID device = addDevice();
    ToneSource source;
    graph.build(device, 48000.0, source);
    ASSERT_FALSE(graph.start());
    advance(0.2);
    EXPECT_EQ(source.starts.load(), 1);
    // Resets without stopping: the source sees its time begin again at 0, counted as a second
    // start with no gap, while the engine keeps running.
    graph.engine->reset();
    advance(0.2);
    EXPECT_EQ(source.starts.load(), 2);
    EXPECT_EQ(source.gaps.load(), 0);
    EXPECT_TRUE(graph.engine->isRunning());
}

TEST_F(EngineTest, ConnectReplacesTheInputAndDetachRemovesTheConnections) {
    AudioObjectID device = addDevice();
    ToneSource low;
    ToneSource high;
    // Another frequency, so the recording itself tells which of the two sources was heard.
    high.frequency = 3000.0;
    graph.build(device, 48000.0, low);
    auto other = std::make_shared<AVAudioUnitVarispeed>();
    graph.engine->attachNode(other);
    // Pairs the render function with the source it is to work on. The unit will call it with this
    // address, so `high` must exist for as long as the graph plays.
    AURenderCallbackStruct callback{&ToneSource::render, &high};
    AudioUnitSetProperty(other->audioUnit(), kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0,
                         &callback, sizeof callback);
    // The mixer's input already comes from the graph's own varispeed. The new connection takes its
    // place, so `low` must not be pulled even once.
    graph.engine->connect(other, graph.mixer, AVAudioFormat(48000.0, 2));
    ASSERT_FALSE(graph.start());
    advance(0.25);
    EXPECT_EQ(low.calls.load(), 0);
    std::vector<float> recorded = server->recording(device, 0);
    ToneFit fit = fitTone(recorded, kSettled, recorded.size(), 3000.0, 48000.0);
    EXPECT_NEAR(decibels(fit.amplitude / high.amplitude), 0.0, 0.1);

    graph.engine->stop();
    // Drops the tone recorded so far, so that the silence check at the end sees only what follows
    // the detach.
    server->clearRecording(device);
    // Takes the mixer's connections with it on both sides. The engine still starts with nothing
    // feeding its output, and then plays zeros.
    graph.engine->detachNode(graph.mixer);
    ASSERT_FALSE(graph.start());
    advance(0.25);
    int64_t highCalls = high.calls.load();
    advance(0.1);
    EXPECT_EQ(high.calls.load(), highCalls) << "the detached mixer's input is still pulled";
    std::vector<float> silent = server->recording(device, 0);
    ASSERT_FALSE(silent.empty());
    EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](float s) { return s == 0.0f; }));
}

TEST_F(EngineTest, WithoutACallbackTheVarispeedPlaysThePlayersSilence) {
    AudioObjectID device = addDevice();
    // Attaches, binds and connects but installs no callback, which leaves the player as the
    // varispeed's input.
    graph.attach();
    graph.bind(device);
    graph.connect(48000.0);
    ASSERT_FALSE(graph.start());
    advance(0.2);
    std::vector<float> recorded = server->recording(device, 0);
    ASSERT_FALSE(recorded.empty());
    // Exactly zero, not merely quiet: silence must pass through the converter and the mixer
    // without leaving a trace.
    EXPECT_TRUE(std::all_of(recorded.begin(), recorded.end(), [](float s) { return s == 0.0f; }));
}

// The limiter node between the mixer and the main mixer: below its ceiling
// the device records what the plain graph gives, one look-ahead later; a
// mixer gain that drives the tone past full scale is held at the ceiling.
TEST_F(EngineTest, TheLimiterNodeDelaysQuietSoundExactlyAndHoldsLoudSoundAtItsCeiling) {
    for (double rate : {48000.0, 44100.0}) {
        SCOPED_TRACE(rate);
        // The same tone through the graph with and without the limiter.
        auto play = [&](bool limited, float volume, uint32_t* latency) {
            // Each run gets a device and a graph of its own, so the recordings start empty and at
            // the same point of the tone and can be compared sample by sample.
            AudioObjectID device = addDevice(rate);
            ToneSource source;
            // The same rate for source, graph and device, so no conversion takes place and an
            // exact comparison is possible.
            source.rate = rate;
            Graph g;
            // Set before the build, which is when the graph makes its connections.
            if (limited) g.limiter = std::make_shared<AVAudioUnitPeakLimiter>();
            g.build(device, rate, source);
            g.mixer->setOutputVolume(volume);
            EXPECT_FALSE(g.start());
            advance(0.5);
            g.engine->stop();
            // Asked for only in limited runs; the plain graph has no limiter, and its caller
            // passes null.
            if (latency != nullptr) *latency = g.limiter->latencyFrames();
            return server->recording(device, 0);
        };
        uint32_t latency = 0;
        const std::vector<float> plain = play(false, 2.0f, nullptr);
        const std::vector<float> limited = play(true, 2.0f, &latency);
        EXPECT_EQ(latency, static_cast<uint32_t>(std::lround(rate * PeakLimiter::kLookAheadSeconds)));
        ASSERT_GT(plain.size(), 20000u);
        ASSERT_EQ(limited.size(), plain.size());
        // Exact equality on purpose: below the ceiling the limiter may delay a sample but not
        // change it, not even by rounding. The shifted index stays within both recordings, which
        // have equal length.
        for (size_t n = 0; n + latency < plain.size(); ++n) ASSERT_EQ(limited[n + latency], plain[n]) << n;

        // Four times the volume of the quiet runs, enough to drive the tone past the ceiling.
        const std::vector<float> loud = play(true, 8.0f, nullptr);
        float peak = 0.0f;
        for (float sample : loud) peak = std::max(peak, std::fabs(sample));
        EXPECT_LE(peak, PeakLimiter::kCeiling);
        ToneFit fit = fitTone(loud, kSettled, loud.size(), 1000.0, rate);
        // Holding the peaks down is not enough. The tone must also stay within 0.5 dB of the
        // ceiling, so a limiter that turned it down much too far would fail here.
        EXPECT_NEAR(decibels(fit.amplitude / PeakLimiter::kCeiling), 0.0, 0.5);
    }
}

// ---------------------------------------------------------------------------
// Units and values.

struct PropertyCase {
    const char* name;
    bool varispeed;  // which unit: the varispeed's or the output node's
    AudioUnitPropertyID id;
    AudioUnitScope scope;
    AudioUnitElement element;
    uint32_t size;
    OSStatus expected;
};

class UnitPropertyTest : public EngineTest, public ::testing::WithParamInterface<PropertyCase> {};

// Refusals are told apart by status: a property the unit doesn't have, a wrong scope, a wrong
// element or a wrong size.
TEST_P(UnitPropertyTest, SetPropertyChecksTheAddressAndSize) {
    const PropertyCase& c = GetParam();
    // Both units exist as soon as the fixture's graph does, so nothing has to be built or started
    // first.
    AudioUnit unit = c.varispeed ? graph.varispeed->audioUnit() : graph.engine->outputNode().audioUnit();
    // Sixteen bytes cover the largest size in the table. They are all zero, so an accepted row
    // sets device 0 or a callback without a function, which does no harm because nothing is
    // rendered.
    unsigned char data[16] = {};
    EXPECT_EQ(AudioUnitSetProperty(unit, c.id, c.scope, c.element, data, c.size), c.expected);
}

// Each refused row differs in one respect from an accepted one, so the status names that one
// fault. The device is an ID of 4 bytes, and the callback struct is two pointers, 16 bytes. The
// device may be set in output or global scope, but not in input scope.
INSTANTIATE_TEST_SUITE_P(
    Addresses, UnitPropertyTest,
    ::testing::Values(
        PropertyCase{"deviceOutputScope", false, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Output, 0,
                     4, 0},
        PropertyCase{"deviceGlobalScope", false, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                     4, 0},
        PropertyCase{"deviceInputScope", false, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Input, 0, 4,
                     kAudioUnitErr_InvalidScope},
        PropertyCase{"deviceElement1", false, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Output, 1, 4,
                     kAudioUnitErr_InvalidElement},
        PropertyCase{"deviceSize8", false, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Output, 0, 8,
                     kAudioUnitErr_InvalidPropertyValue},
        PropertyCase{"callbackOnOutputUnit", false, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0,
                     16, kAudioUnitErr_InvalidProperty},
        PropertyCase{"callback", true, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, 16, 0},
        PropertyCase{"callbackOutputScope", true, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Output, 0,
                     16, kAudioUnitErr_InvalidScope},
        PropertyCase{"callbackBus1", true, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 1, 16,
                     kAudioUnitErr_InvalidElement},
        PropertyCase{"callbackSize8", true, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, 8,
                     kAudioUnitErr_InvalidPropertyValue},
        PropertyCase{"deviceOnVarispeed", true, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Output, 0, 4,
                     kAudioUnitErr_InvalidProperty}),
    CaseName());

// The property, scope, element and size are ones the varispeed accepts, so the null unit and the
// null data are each the only thing wrong.
TEST(AudioUnitSetPropertyTest, NullUnitOrDataIsAParameterError) {
    AVAudioUnitVarispeed varispeed;
    AURenderCallbackStruct callback{};
    EXPECT_EQ(AudioUnitSetProperty(nullptr, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0,
                                   &callback, sizeof callback),
              kAudio_ParamError);
    EXPECT_EQ(AudioUnitSetProperty(varispeed.audioUnit(), kAudioUnitProperty_SetRenderCallback,
                                   kAudioUnitScope_Input, 0, nullptr, sizeof callback),
              kAudio_ParamError);
}

// Out-of-range values are pulled to the nearest limit, while NaN leaves the old value in place.
TEST(NodeValueTest, RateVolumeAndPanKeepTheirRangesAndIgnoreNonNumbers) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float set;
        float rate, volume, pan;  // what each reads back after `set`, starting from 1.0, 1.0, 0.0
    };
    // Rate stays within 0.25 to 4 and pan within -1 to 1, while volume has a floor of 0 and takes
    // 5.0 as it is. Infinity is therefore cut to 4 for the rate and 1 for the pan, but ignored by
    // the volume, which has no upper limit to cut it to.
    for (const Case& c : {Case{0.1f, 0.25f, 0.1f, 0.1f}, Case{5.0f, 4.0f, 5.0f, 1.0f}, Case{-2.0f, 0.25f, 0.0f, -1.0f},
                          Case{nan, 1.0f, 1.0f, 0.0f}, Case{inf, 4.0f, 1.0f, 1.0f}}) {
        // New objects for each row, so an ignored value reads back as the default and not as what
        // the row before had set.
        AVAudioUnitVarispeed varispeed;
        AVAudioMixerNode mixer;
        varispeed.setRate(c.set);
        mixer.setOutputVolume(c.set);
        mixer.setPan(c.set);
        // NaN equals nothing, itself included, so this comparison would also fail if a NaN had
        // been stored.
        EXPECT_EQ(varispeed.rate(), c.rate) << "set " << c.set;
        EXPECT_EQ(mixer.outputVolume(), c.volume) << "set " << c.set;
        EXPECT_EQ(mixer.pan(), c.pan) << "set " << c.set;
    }
}

}  // namespace
}  // namespace enginetest
