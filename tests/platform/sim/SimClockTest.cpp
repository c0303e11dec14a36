// Device clocks: when cycles fall, what their time stamps say, and which
// procedures they call.

#include <gmock/gmock.h>

#include <cmath>

#include "SimFixture.h"

namespace simtest {
namespace {

using ClockTest = SimTest;

constexpr uint32_t kFlags =
    kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid | kAudioTimeStampRateScalarValid;

// Every cycle's sample times run on by the cycle's frames from `first`, without a gap.
void expectContiguous(const ProcLog& log, double first, uint32_t frames) {
    for (size_t k = 0; k < log.cycles.size(); ++k) {
        const double expected = first + static_cast<double>(k) * frames;
        ASSERT_EQ(log.cycles[k].inputSampleTime, expected) << "cycle " << k;
        ASSERT_EQ(log.cycles[k].outputSampleTime, expected) << "cycle " << k;
    }
}

TEST_F(ClockTest, DriftedClockDeliversItsRateOverTenSeconds) {
    sim::DeviceSpec deviceSpec;
    deviceSpec.bufferFrames = 64;
    const AudioObjectID nominal = addDevice("nominal", deviceSpec);
    deviceSpec.ppm = 150.0;
    const AudioObjectID drifted = addDevice("drifted", deviceSpec);
    ProcLog nominalLog;
    ProcLog driftedLog;
    const int64_t start = dispatch::clock().now();
    startRecording(nominal, nominalLog);
    startRecording(drifted, driftedLog);
    manualClock().advanceTo(start + 10'001'000'000);

    // Cycle k falls at k * 64 / (48000 * (1 + ppm / 1e6)) s. In 10.001 s: 7500.75 cycle
    // lengths at the nominal rate (cycles 0 to 7500), 7501.875 at +150 ppm (cycles 0 to 7501).
    ASSERT_EQ(nominalLog.cycles.size(), 7501u);
    ASSERT_EQ(driftedLog.cycles.size(), 7502u);
    expectContiguous(nominalLog, 0.0, 64);
    expectContiguous(driftedLog, 0.0, 64);
    EXPECT_EQ(server->sampleTime(drifted), 7502.0 * 64);

    // The last cycle is timed from its index alone: 480064 frames at 48007.2 Hz is
    // 9.999833358 s, to the nanosecond, with no rounding carried from cycle to cycle.
    const Cycle& last = driftedLog.cycles.back();
    EXPECT_EQ(last.hostTime, static_cast<uint64_t>(start + 9'999'833'358));
    EXPECT_EQ(last.clockNow, start + 9'999'833'358);
    EXPECT_EQ(nominalLog.cycles.back().hostTime, static_cast<uint64_t>(start + 10'000'000'000));
    EXPECT_EQ(last.flags, kFlags);
    EXPECT_TRUE(last.onIOThread);
}

TEST_F(ClockTest, ClockChangeTakesEffectFromTheNextCycleWithoutAJump) {
    sim::DeviceSpec deviceSpec;
    deviceSpec.bufferFrames = 64;
    const AudioObjectID device = addDevice("device", deviceSpec);
    ProcLog log;
    startRecording(device, log);
    advance(0.5);
    const size_t before = log.cycles.size();
    server->setClockPPM(device, 1000.0);
    advance(0.5);
    ASSERT_GT(log.cycles.size(), before + 2);

    // 64 frames: 1333333.3 ns at 48000 Hz, 1332001.3 ns at 48048 Hz.
    const auto gap = [&](size_t k) { return static_cast<double>(log.cycles[k].hostTime - log.cycles[k - 1].hostTime); };
    EXPECT_NEAR(gap(before - 1), 1333333.3, 1.0);
    EXPECT_NEAR(gap(before), 1333333.3, 1.0);  // already timed when the clock changed
    for (size_t k = before + 1; k < log.cycles.size(); ++k) ASSERT_NEAR(gap(k), 1332001.3, 1.0) << k;
    expectContiguous(log, 0.0, 64);
}

TEST_F(ClockTest, DeviceRunsWhileAnyProcedureIsStarted) {
    sim::DeviceSpec deviceSpec;
    deviceSpec.bufferFrames = 480;  // 10 ms
    const AudioObjectID device = addDevice("device", deviceSpec);
    ProcLog first;
    ProcLog second;
    AudioDeviceIOProcID a = nullptr;
    AudioDeviceIOProcID b = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(device, recordCycle, &first, &a), 0);
    ASSERT_EQ(AudioDeviceCreateIOProcID(device, recordCycle, &second, &b), 0);
    advance(0.1);
    EXPECT_TRUE(first.cycles.empty());

    ASSERT_EQ(AudioDeviceStart(device, a), 0);
    advance(0.095);  // cycles at 0, 10, ..., 90 ms
    EXPECT_EQ(first.cycles.size(), 10u);
    ASSERT_EQ(AudioDeviceStart(device, b), 0);
    advance(0.01);
    EXPECT_EQ(first.cycles.size(), 11u);
    ASSERT_EQ(second.cycles.size(), 1u);
    EXPECT_EQ(second.cycles[0].outputSampleTime, first.cycles.back().outputSampleTime);

    ASSERT_EQ(AudioDeviceStop(device, a), 0);
    advance(0.01);
    EXPECT_EQ(first.cycles.size(), 11u);
    EXPECT_EQ(second.cycles.size(), 2u);

    // Stopping the last one stops the device; a new start begins a new run at sample time 0.
    ASSERT_EQ(AudioDeviceStop(device, b), 0);
    advance(0.1);
    EXPECT_EQ(second.cycles.size(), 2u);
    ASSERT_EQ(AudioDeviceStart(device, a), 0);
    settle();
    ASSERT_EQ(first.cycles.size(), 12u);
    EXPECT_EQ(first.cycles.back().outputSampleTime, 0.0);

    // Destroying a started procedure stops it.
    ASSERT_EQ(AudioDeviceDestroyIOProcID(device, a), 0);
    advance(0.1);
    EXPECT_EQ(first.cycles.size(), 12u);
    EXPECT_EQ(server->ioProcCount(device), 1u);
    EXPECT_EQ(AudioDeviceStart(device, a), kAudioHardwareIllegalOperationError);
}

TEST_F(ClockTest, OutputDeviceHandsEachProcedureSilentBuffersAndNoInput) {
    sim::DeviceSpec deviceSpec;
    deviceSpec.bufferFrames = 128;
    deviceSpec.outputChannels = 3;
    const AudioObjectID device = addDevice("device", deviceSpec);
    ProcLog first;
    ProcLog second;
    first.outputLevel = 0.25f;
    second.outputLevel = 0.5f;
    startRecording(device, first);
    startRecording(device, second);
    advance(0.01);
    ASSERT_FALSE(first.cycles.empty());
    for (const ProcLog* log : {&first, &second}) {
        for (const Cycle& c : log->cycles) {
            EXPECT_TRUE(c.hadOutput);
            EXPECT_TRUE(c.outputWasSilent);
            EXPECT_TRUE(c.input.empty());
            EXPECT_EQ(c.device, device);
        }
    }
}

TEST_F(ClockTest, InputDeviceHandsItsInputBuffers) {
    sim::DeviceSpec deviceSpec;
    deviceSpec.bufferFrames = 100;
    deviceSpec.outputChannels = 0;
    deviceSpec.inputChannels = 2;
    const AudioObjectID microphone = addDevice("mic", deviceSpec);
    ProcLog log;
    startRecording(microphone, log);
    settle();
    ASSERT_EQ(log.cycles.size(), 1u);
    EXPECT_FALSE(log.cycles[0].hadOutput);
    ASSERT_EQ(log.cycles[0].input.size(), 2u);
    EXPECT_EQ(log.cycles[0].input[1].size(), 100u);
}

// A procedure that reads its device's buffer size every cycle, and at its third
// cycle stops and starts its own device again.
struct Reentrant {
    AudioDeviceIOProcID proc = nullptr;
    std::vector<double> sampleTimes;
    std::vector<uint32_t> frameSizes;
    OSStatus stopStatus = -1;
    OSStatus startStatus = -1;

    static OSStatus cycle(AudioObjectID device, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                          AudioBufferList*, const AudioTimeStamp* outputTime, void* clientData) {
        auto& self = *static_cast<Reentrant*>(clientData);
        self.sampleTimes.push_back(outputTime->mSampleTime);
        const AudioObjectPropertyAddress frames{kAudioDevicePropertyBufferFrameSize, kOutput, 0};
        uint32_t value = 0;
        uint32_t size = sizeof value;
        if (AudioObjectGetPropertyData(device, &frames, 0, nullptr, &size, &value) == 0) {
            self.frameSizes.push_back(value);
        }
        if (self.sampleTimes.size() == 3) {
            self.stopStatus = AudioDeviceStop(device, self.proc);
            self.startStatus = AudioDeviceStart(device, self.proc);
        }
        return 0;
    }
};

TEST_F(ClockTest, ProcedureMayCallTheServerFromItsCycle) {
    sim::DeviceSpec deviceSpec;
    deviceSpec.bufferFrames = 480;
    const AudioObjectID device = addDevice("device", deviceSpec);
    Reentrant reentrant;
    ASSERT_EQ(AudioDeviceCreateIOProcID(device, Reentrant::cycle, &reentrant, &reentrant.proc), 0);
    ASSERT_EQ(AudioDeviceStart(device, reentrant.proc), 0);
    advance(0.045);

    EXPECT_EQ(reentrant.stopStatus, 0);
    EXPECT_EQ(reentrant.startStatus, 0);
    // Cycles at 0, 10 and 20 ms; the new run starts at 20 ms from sample time 0.
    EXPECT_THAT(reentrant.sampleTimes, ::testing::ElementsAre(0.0, 480.0, 960.0, 0.0, 480.0, 960.0));
    EXPECT_THAT(reentrant.frameSizes, ::testing::Each(480u));
    EXPECT_EQ(reentrant.frameSizes.size(), reentrant.sampleTimes.size());
    EXPECT_EQ(server->sampleTime(device), 1440.0);
}

TEST_F(ClockTest, StoppedServerStartsNothing) {
    const AudioObjectID device = addDevice("device");
    ProcLog log;
    const AudioDeviceIOProcID proc = startRecording(device, log);
    settle();
    ASSERT_EQ(log.cycles.size(), 1u);
    // Installing another server stops the previous one's devices.
    auto previous = server;
    server = sim::SimAudioServer::install();
    advance(0.1);
    EXPECT_EQ(log.cycles.size(), 1u);
    EXPECT_EQ(previous->deviceStart(device, proc), kAudioHardwareNotRunningError);
}

}  // namespace
}  // namespace simtest
