// Sound through the server: applications playing into the virtual device,
// its process tap and an aggregate device delivering what they play, and real
// devices recording what their procedures give them.

#include <gmock/gmock.h>

#include <cmath>
#include <numbers>

#include "SimFixture.h"

namespace simtest {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

// Takes the sine in double precision, rounds it to float and only then scales it by the float
// amplitude. The layout test compares samples for exact equality, so another order of rounding
// could miss by the last bit. At 1000 Hz, a rate of 48000 and amplitude 0.5, n = 12 is a quarter
// period and gives 0.5.
float toneAt(uint64_t n, double frequency, float amplitude, double rate) {
    return amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(n) / rate));
}

// The capture chain the controller builds: a tap on the virtual device and an
// aggregate device around it.
class CaptureTest : public SimTest {
protected:
    // Builds the chain in order of need: the UID is read from the finished tap, and the
    // aggregate's description is made from that UID. The ASSERT macros need a function returning
    // void, so the results are left in the fields.
    void build(const sim::VirtualDeviceSpec& deviceSpec, bool isPrivate = true) {
        driver = server->addVirtualDevice(deviceSpec);
        ASSERT_EQ(AudioHardwareCreateProcessTap(&tapDescription, &tap), 0);
        tapUID = readString(tap, global(kAudioTapPropertyUID)).value_or("");
        ASSERT_FALSE(tapUID.empty());
        // The tap's UID stands in three places, as master and as the sole entry of both lists, so
        // the description names no real device.
        const std::vector<CFSubDictionary> tapOnly{{{"uid", tapUID}}};
        const CFDictionary description{{"uid", std::string("capture-1")},
                                       {"name", std::string("capture")},
                                       {"private", isPrivate},
                                       {"master", tapUID},
                                       {"subdevices", tapOnly},
                                       {"taps", tapOnly}};
        ASSERT_EQ(AudioHardwareCreateAggregateDevice(&description, &aggregate), 0);
    }

    CATapDescription tapDescription{{}, "KWAmpDevice", 0};
    AudioObjectID driver = 0;
    AudioObjectID tap = 0;
    AudioObjectID aggregate = 0;
    std::string tapUID;
};

struct LayoutCase {
    const char* name;
    uint32_t channels;
    bool interleaved;
};

// CaptureTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class TapLayoutTest : public CaptureTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(TapLayoutTest, AggregateDeliversWhatAppsPlayInTheTapFormat) {
    const LayoutCase& c = GetParam();
    sim::VirtualDeviceSpec deviceSpec;
    deviceSpec.device.bufferFrames = 256;
    deviceSpec.tapChannels = c.channels;
    deviceSpec.tapInterleaved = c.interleaved;
    // A start other than 0 tells device time from the app's sample index: cycle 2 is stamped 1512
    // while its first frame is app sample 512.
    deviceSpec.initialSampleTime = 1000.0;
    build(deviceSpec);

    // What the aggregate says of its input.
    AudioStreamBasicDescription format{};
    ASSERT_EQ(read(aggregate, {kAudioDevicePropertyStreamFormat, kInput, 0}, format), 0);
    EXPECT_EQ(format.mSampleRate, 48000.0);
    EXPECT_EQ(format.mChannelsPerFrame, c.channels);
    // With one channel the two layouts coincide, and the format is expected to carry the
    // non-interleaved flag even though the mono case sets interleaved to true.
    const bool monoBuffers = !c.interleaved || c.channels == 1;
    EXPECT_EQ((format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0, monoBuffers);
    AudioStreamBasicDescription tapFormat{};
    ASSERT_EQ(read(tap, global(kAudioTapPropertyFormat), tapFormat), 0);
    EXPECT_EQ(std::memcmp(&tapFormat, &format, sizeof format), 0);
    const AudioObjectPropertyAddress layout{kAudioDevicePropertyStreamConfiguration, kInput, 0};
    uint32_t size = 0;
    ASSERT_EQ(AudioObjectGetPropertyDataSize(aggregate, &layout, 0, nullptr, &size), 0);
    AudioBufferListStorage list(c.channels);
    ASSERT_EQ(AudioObjectGetPropertyData(aggregate, &layout, 0, nullptr, &size, list.get()), 0);
    const uint32_t buffers = c.interleaved ? 1 : c.channels;
    ASSERT_EQ(list->mNumberBuffers, buffers);
    for (uint32_t b = 0; b < buffers; ++b) {
        EXPECT_EQ(list->buffer(b).mNumberChannels, c.interleaved ? c.channels : 1);
        EXPECT_EQ(list->buffer(b).mData, nullptr);
    }

    // A tone and an impulse train, summed; each sample index counts from the app's first frame.
    server->play(driver, sim::Signal::tone(1000.0, 0.5f));
    server->play(driver, sim::Signal::impulses(300, 0.25f));
    ProcLog log;
    startRecording(aggregate, log);
    advance(0.05);
    ASSERT_GE(log.cycles.size(), 4u);
    for (size_t k = 0; k < log.cycles.size(); ++k) {
        const Cycle& cycle = log.cycles[k];
        EXPECT_FALSE(cycle.hadOutput);
        EXPECT_EQ(cycle.inputSampleTime, 1000.0 + 256.0 * static_cast<double>(k));
        ASSERT_EQ(cycle.input.size(), buffers);
        for (uint32_t i = 0; i < 256; ++i) {
            // The index runs on across cycles, so a dropped or repeated buffer would not match.
            // Frame 44 of cycle 1 is n = 300: the tone is 6.25 periods in, at its peak of 0.5, and
            // the second impulse adds 0.25, giving 0.75.
            const uint64_t n = k * 256 + i;
            const float expected = toneAt(n, 1000.0, 0.5f, 48000.0) + (n % 300 == 0 ? 0.25f : 0.0f);
            for (uint32_t ch = 0; ch < c.channels; ++ch) {
                // For stereo, channel 1 of frame 3 is sample 7 of the single buffer, or sample 3
                // of buffer 1.
                const float got = c.interleaved ? cycle.input[0][i * c.channels + ch] : cycle.input[ch][i];
                ASSERT_EQ(got, expected) << "cycle " << k << " frame " << i << " channel " << ch;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, TapLayoutTest,
                         ::testing::Values(LayoutCase{"interleavedStereo", 2, true},
                                           LayoutCase{"monoBuffers", 2, false}, LayoutCase{"mono", 1, true}),
                         CaseName());

TEST_F(CaptureTest, StoppedAppAndDestroyedTapLeaveSilence) {
    build({});
    const sim::SimAudioServer::AppID app = server->play(driver, sim::Signal::tone(440.0, 0.5f));
    ProcLog log;
    startRecording(aggregate, log);
    settle();
    ASSERT_EQ(log.cycles.size(), 1u);
    EXPECT_GT(*std::max_element(log.cycles[0].input[0].begin(), log.cycles[0].input[0].end()), 0.4f);

    server->stopPlaying(app);
    // The aggregate keeps its cycles going with no app playing; the procedure is still called and
    // gets zeros.
    advance(0.011);
    ASSERT_EQ(log.cycles.size(), 2u);
    EXPECT_THAT(log.cycles[1].input[0], Each(0.0f));

    // A second app plays here so that the silence below comes from the missing tap and not from a
    // lack of sound.
    server->play(driver, sim::Signal::tone(440.0, 0.5f));
    ASSERT_EQ(AudioHardwareDestroyProcessTap(tap), 0);
    advance(0.011);
    ASSERT_EQ(log.cycles.size(), 3u);
    EXPECT_THAT(log.cycles[2].input[0], Each(0.0f));
}

TEST_F(CaptureTest, AggregateRunsOnTheVirtualDeviceClock) {
    sim::VirtualDeviceSpec deviceSpec;
    deviceSpec.device.bufferFrames = 480;
    deviceSpec.device.inputSafetyOffset = 11;
    build(deviceSpec);
    uint32_t offset = 0;
    ASSERT_EQ(read(aggregate, {kAudioDevicePropertySafetyOffset, kInput, 0}, offset), 0);
    EXPECT_EQ(offset, 11u);
    ProcLog log;
    startRecording(aggregate, log);
    // Stopping 0.1 ms short of the cycle at 100 ms means that cycle is already timed when the rate
    // changes below.
    advance(0.0999);  // 10 ms cycles at 48000 Hz: 0 .. 90 ms
    EXPECT_EQ(log.cycles.size(), 10u);

    // The virtual device takes a new rate: the aggregate's format and clock follow.
    ASSERT_EQ(write(driver, global(kAudioDevicePropertyNominalSampleRate), 96000.0), 0);
    AudioStreamBasicDescription format{};
    ASSERT_EQ(read(aggregate, {kAudioDevicePropertyStreamFormat, kInput, 0}, format), 0);
    EXPECT_EQ(format.mSampleRate, 96000.0);
    // The clock goes from 99.9 to 199.9 ms, so 20 cycles of 480 / 96000 s = 5 ms join the 10
    // before them.
    advance(0.1);  // 5 ms cycles from the one timed before, at 100 ms, to 195 ms
    EXPECT_EQ(log.cycles.size(), 30u);

    // Its clock error too.
    server->setClockPPM(driver, 100.0);
    double rate = 0;
    ASSERT_EQ(read(aggregate, global(kAudioDevicePropertyNominalSampleRate), rate), 0);
    // The nominal rate stays at 96000, although an error of 100 ppm amounts to 9.6 Hz.
    EXPECT_EQ(rate, 96000.0);
    EXPECT_EQ(write(aggregate, global(kAudioDevicePropertyNominalSampleRate), 48000.0),
              kAudioHardwareIllegalOperationError);
}

TEST_F(CaptureTest, OnlyPublicAggregatesAreListed) {
    build({}, false);
    const AudioObjectID speakers = addDevice("speakers");
    // ElementsAre checks the order too. The virtual device is absent because it starts out hidden.
    EXPECT_THAT(listedDevices(), ElementsAre(aggregate, speakers));
    EXPECT_EQ(translate("capture-1"), aggregate);
    EXPECT_EQ(readString(aggregate, global(kAudioObjectPropertyName)), "capture");
    // An aggregate has no output to play on.
    EXPECT_EQ(write(kAudioObjectSystemObject, kDefaultOutput, aggregate), kAudioHardwareIllegalOperationError);

    ProcLog log;
    startRecording(aggregate, log);
    settle();
    // The aggregate is destroyed with its procedure still started. The cycle count staying at 1
    // and an ioProcCount() of 0 show that the procedure goes with it.
    ASSERT_EQ(AudioHardwareDestroyAggregateDevice(aggregate), 0);
    advance(0.1);
    EXPECT_EQ(log.cycles.size(), 1u);
    EXPECT_THAT(listedDevices(), ElementsAre(speakers));
    EXPECT_TRUE(server->aggregates().empty());
    EXPECT_EQ(server->ioProcCount(), 0u);
}

TEST_F(SimTest, RealDeviceRecordsTheSumOfItsProcedures) {
    sim::DeviceSpec deviceSpec;
    deviceSpec.bufferFrames = 100;
    const AudioObjectID speakers = addDevice("speakers", deviceSpec);
    ProcLog first;
    ProcLog second;
    // Both levels and their sums are exact in float, so the mix can be compared without a
    // tolerance: 0.25 + 0.125 = 0.375 on the left. The right channel is expected at twice the
    // left, so swapped channels would show.
    first.outputLevel = 0.25f;
    second.outputLevel = 0.125f;
    startRecording(speakers, first);
    startRecording(speakers, second);
    advance(0.01);  // cycles at 0 and 2.083 ms ... 3 more: 5 cycles in 10 ms
    ASSERT_EQ(first.cycles.size(), 5u);

    const std::vector<float> left = server->recording(speakers, 0);
    const std::vector<float> right = server->recording(speakers, 1);
    ASSERT_EQ(left.size(), 500u);
    ASSERT_EQ(right.size(), 500u);
    EXPECT_THAT(left, Each(0.375f));
    EXPECT_THAT(right, Each(0.75f));

    server->clearRecording(speakers);
    EXPECT_TRUE(server->recording(speakers, 0).empty());
    // Clearing empties the recording but leaves the procedures running. Between 10 and 12.1 ms
    // only the cycle at 10.417 ms falls due, as the next one comes at 12.5 ms.
    advance(0.0021);
    EXPECT_EQ(server->recording(speakers, 0).size(), 100u);
    EXPECT_THROW(server->recording(speakers, 2), std::invalid_argument);
}

struct SignalCase {
    const char* name;
    sim::Signal signal;
    std::vector<float> expected;  // samples 0, 1, 2, ...
};

class SignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalTest, SamplesAreAFunctionOfTheIndex) {
    const SignalCase& c = GetParam();
    for (size_t n = 0; n < c.expected.size(); ++n) {
        for (uint32_t channel : {0u, 1u}) {
            // The tolerance is needed for the sine: at n = 2 the quarter-rate tone is sin(pi),
            // which does not come out as exactly 0 in floating point.
            EXPECT_NEAR(c.signal.sample(n, channel, 48000.0), c.expected[n], 1e-6) << n;
        }
    }
}

// The edge cases are a period of 0, which gives a single impulse at index 0, and an empty looped
// list, which gives silence where a plain modulo by its length would divide by zero. The 12000 Hz
// tone takes four samples per period at 48000.
INSTANTIATE_TEST_SUITE_P(
    Signals, SignalTest,
    ::testing::Values(SignalCase{"toneQuarterRate", sim::Signal::tone(12000.0, 0.5f), {0.0f, 0.5f, 0.0f, -0.5f, 0.0f}},
                      SignalCase{"impulseTrain", sim::Signal::impulses(3, 0.75f), {0.75f, 0, 0, 0.75f, 0, 0, 0.75f}},
                      SignalCase{"singleImpulse", sim::Signal::impulses(0, 1.0f), {1.0f, 0, 0, 0, 0}},
                      SignalCase{"samplesOnce", sim::Signal::samples({0.1f, 0.2f}, false), {0.1f, 0.2f, 0, 0}},
                      SignalCase{"samplesLooped", sim::Signal::samples({0.1f, 0.2f}, true), {0.1f, 0.2f, 0.1f, 0.2f}},
                      SignalCase{"noSamples", sim::Signal::samples({}, true), {0, 0}}),
    CaseName());

}  // namespace
}  // namespace simtest
