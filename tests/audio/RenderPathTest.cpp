#include "audio/RenderPath.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "AudioTestSupport.h"
#include "audio/ControllerSlot.h"
#include "audio/RingBuffer.h"
#include "platform/sim/SimAudioServer.h"

namespace {

// Position p of the ring holds p + 1 in channel 0 and -(p + 1) in channel 1.
float heldAt(int64_t p, uint32_t channel) {
    const auto value = static_cast<float>(p + 1);
    return channel == 0 ? value : -value;
}

// A running controller in the slot, with the virtual device (input safety
// offset 0, buffers of 512) and a real output device (output safety offset
// 32, buffers of 512) on a fresh simulated server. The ring holds [9000, 10240).
class RenderPath : public testing::Test {
protected:
    void SetUp() override {
        server = sim::SimAudioServer::install();
        driver = server->addVirtualDevice();
        output = server->addDevice({.uid = "speakers", .name = "Speakers"});
        controller->driverID = driver;
        controller->outputID = output;
        controller->ring = std::make_shared<RingBuffer>(2, 96000);
        std::vector<float> left, right;
        for (int64_t p = 9000; p < 10240; ++p) {
            left.push_back(heldAt(p, 0));
            right.push_back(heldAt(p, 1));
        }
        const float* sources[2] = {left.data(), right.data()};
        controller->ring->writeDeinterleaved(sources, 1240, 9000);
        controller->captureRunning = true;
        audioController.set(controller);
    }
    void TearDown() override { audioController.reset(); }

    OSStatus render(double sampleTime, uint32_t frames, AudioBufferList* list) {
        const AudioTimeStamp time = timeStampAt(sampleTime);
        AudioUnitRenderActionFlags flags = 0;
        return outputRenderCallback(nullptr, &flags, &time, 0, frames, list);
    }

    // A controller past its first render, with these offsets.
    void synchronised(double sampleOffset, double safetyOffset) {
        controller->captureLastSampleTime = 10240.0;
        controller->outputLastSampleTime = 0.0;
        controller->sampleOffset = sampleOffset;
        controller->safetyOffset = safetyOffset;
    }

    std::shared_ptr<sim::SimAudioServer> server;
    AudioObjectID driver = 0;
    AudioObjectID output = 0;
    std::shared_ptr<AudioController> controller = std::make_shared<AudioController>();
};

TEST_F(RenderPath, SilenceUntilSomethingWasCaptured) {
    for (const double t : {0.0, 512.0, 1024.0}) {
        TestBufferList list = TestBufferList::mono(2, 512, 0.5f);
        EXPECT_EQ(render(t, 512, list.get()), 0);
        EXPECT_EQ(list.samples(0), std::vector<float>(512, 0.0f));
        EXPECT_EQ(list.samples(1), std::vector<float>(512, 0.0f));
    }
    EXPECT_EQ(controller->outputPulls, 0);
    EXPECT_EQ(controller->outputLastSampleTime, -1.0);
    EXPECT_EQ(controller->safetyOffset, 0.0);
}

TEST_F(RenderPath, SilenceWithoutARunningCaptureOrWithoutAController) {
    controller->captureLastSampleTime = 10240.0;
    controller->captureRunning = false;
    TestBufferList list = TestBufferList::mono(2, 512, 0.5f);
    EXPECT_EQ(render(0.0, 512, list.get()), 0);
    EXPECT_EQ(list.samples(0), std::vector<float>(512, 0.0f));
    EXPECT_EQ(controller->outputLastSampleTime, -1.0);

    controller->captureRunning = true;
    audioController.reset();
    list.fill(0, 0.5f);
    EXPECT_EQ(render(0.0, 512, list.get()), 0);
    EXPECT_EQ(list.samples(0), std::vector<float>(512, 0.0f));
    EXPECT_EQ(controller->outputLastSampleTime, -1.0);
    EXPECT_EQ(render(0.0, 512, nullptr), 0);
}

TEST_F(RenderPath, NoListDoesNothing) {
    controller->captureLastSampleTime = 10240.0;
    EXPECT_EQ(render(0.0, 512, nullptr), 0);
    EXPECT_EQ(controller->outputLastSampleTime, -1.0);
    EXPECT_EQ(controller->safetyOffset, 0.0);
}

// The worked example: the first render ties the timelines and plays silence,
// the next reads the window a margin behind the capture position.
TEST_F(RenderPath, FirstRenderComputesTheOffsetsThenRendersReadTheWindow) {
    controller->captureLastSampleTime = 10240.0;
    TestBufferList list = TestBufferList::mono(2, 512, 0.5f);
    EXPECT_EQ(render(0.0, 512, list.get()), 0);
    EXPECT_EQ(controller->safetyOffset, 1056.0);
    EXPECT_EQ(controller->sampleOffset, 10240.0);
    EXPECT_EQ(controller->outputLastSampleTime, 0.0);
    EXPECT_EQ(controller->outputPulls, 0);
    EXPECT_EQ(list.samples(0), std::vector<float>(512, 0.0f));

    EXPECT_EQ(render(512.0, 512, list.get()), 0);
    EXPECT_EQ(controller->outputPulls, 1);
    EXPECT_EQ(controller->lastReadFrom, 9696);
    EXPECT_EQ(controller->lastReadTo, 10208);
    EXPECT_EQ(controller->outputLastSampleTime, 512.0);
    for (uint32_t c = 0; c < 2; ++c) {
        const std::vector<float> got = list.samples(c);
        for (int64_t i = 0; i < 512; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], heldAt(9696 + i, c)) << i;
    }
    EXPECT_EQ(controller->outputPeak, 10208.0f);
}

TEST_F(RenderPath, EveryEngineBuildStartsWithAnOffsetComputation) {
    controller->captureLastSampleTime = 10240.0;
    TestBufferList list = TestBufferList::mono(2, 512);
    render(0.0, 512, list.get());
    render(512.0, 512, list.get());
    ASSERT_EQ(controller->outputPulls, 1);

    controller->captureLastSampleTime = 20000.0;
    controller->outputLastSampleTime = -1.0;  // what a rebuild does
    list.fill(0, 0.5f);
    render(100.0, 512, list.get());
    EXPECT_EQ(controller->sampleOffset, 19900.0);
    EXPECT_EQ(controller->outputPulls, 1);
    EXPECT_EQ(list.samples(0), std::vector<float>(512, 0.0f));
}

struct WindowCase {
    std::string name;
    double sampleTime;
    double sampleOffset;
    double safetyOffset;
    int64_t from;
    friend std::ostream& operator<<(std::ostream& os, const WindowCase& row) { return os << row.name; }
};

class RenderPathWindow : public RenderPath, public testing::WithParamInterface<WindowCase> {};

// from = (t + sampleOffset) - safetyOffset, truncated toward zero.
TEST_P(RenderPathWindow, StartTruncatesTowardZero) {
    const WindowCase& row = GetParam();
    synchronised(row.sampleOffset, row.safetyOffset);
    TestBufferList list = TestBufferList::mono(2, 256);
    render(row.sampleTime, 256, list.get());
    EXPECT_EQ(controller->lastReadFrom, row.from);
    EXPECT_EQ(controller->lastReadTo, row.from + 256);
}

INSTANTIATE_TEST_SUITE_P(Table, RenderPathWindow,
                         testing::Values(WindowCase{"WholeFrames", 512.0, 10240.0, 1056.0, 9696},
                                         WindowCase{"FractionDropped", 512.75, 10240.0, 1056.0, 9696},
                                         WindowCase{"SmallNegativeGivesZero", 0.0, 0.5, 1.0, 0},
                                         WindowCase{"NegativeTruncatesUp", 0.0, 0.0, 1.5, -1},
                                         WindowCase{"BeyondTheTimelineHasNoPosition", 1e300, 0.0, 0.0,
                                                    std::numeric_limits<int64_t>::min()}),
                         CaseName());

TEST_F(RenderPath, WindowOutsideTheRingIsSilentButStillCounted) {
    synchronised(10240.0, 1056.0);
    TestBufferList list = TestBufferList::mono(2, 512, 0.5f);
    render(50000.0, 512, list.get());
    EXPECT_EQ(list.samples(0), std::vector<float>(512, 0.0f));
    EXPECT_EQ(list.samples(1), std::vector<float>(512, 0.0f));
    EXPECT_EQ(controller->outputPulls, 1);
    EXPECT_EQ(controller->lastReadFrom, 59184);
    EXPECT_EQ(controller->lastReadTo, 59696);
}

TEST_F(RenderPath, BuffersBeyondTheRingsChannelsAreSilent) {
    synchronised(10240.0, 1056.0);
    TestBufferList list = TestBufferList::mono(3, 512, 0.5f);
    render(512.0, 512, list.get());
    EXPECT_EQ(list.samples(0)[0], heldAt(9696, 0));
    EXPECT_EQ(list.samples(1)[0], heldAt(9696, 1));
    EXPECT_EQ(list.samples(2), std::vector<float>(512, 0.0f));
}

// The peak covers each buffer's whole length, not only the frames asked for.
TEST_F(RenderPath, PeakCoversWholeBuffers) {
    synchronised(10240.0, 1056.0);
    controller->outputPeak = 0.25f;
    TestBufferList list = TestBufferList::mono(2, 1024, 0.0f);
    list.data(1)[1000] = -20000.0f;
    render(512.0, 16, list.get());
    EXPECT_EQ(list.samples(1)[1000], -20000.0f);
    EXPECT_EQ(controller->outputPeak, 20000.0f);

    controller->outputPeak = 50000.0f;
    render(528.0, 16, list.get());
    EXPECT_EQ(controller->outputPeak, 50000.0f);
}

struct OffsetCase {
    std::string name;
    bool throughAggregate;                // else the virtual device is read
    std::vector<AudioObjectPropertySelector> failedOnCapture;
    std::vector<AudioObjectPropertySelector> failedOnOutput;
    double safetyOffset;
    friend std::ostream& operator<<(std::ostream& os, const OffsetCase& row) { return os << row.name; }
};

class ComputeOffset : public RenderPath, public testing::WithParamInterface<OffsetCase> {};

// safetyOffset = input safety offset + output safety offset + both buffer
// frame sizes; an unreadable safety offset counts 0, a buffer size 512.
TEST_P(ComputeOffset, SumsTheLatenciesOfBothSides) {
    const OffsetCase& row = GetParam();
    const AudioObjectID aggregate =
        server->addDevice({.uid = "agg", .name = "agg", .bufferFrames = 256, .inputSafetyOffset = 7,
                           .outputSafetyOffset = 1000, .inputChannels = 2});
    if (row.throughAggregate) controller->captureAggID = aggregate;
    const AudioObjectID capture = row.throughAggregate ? aggregate : driver;
    for (const auto selector : row.failedOnCapture)
        server->failProperty(capture, selector, sim::PropertyOp::read, kAudioHardwareUnknownPropertyError);
    for (const auto selector : row.failedOnOutput)
        server->failProperty(output, selector, sim::PropertyOp::read, kAudioHardwareUnknownPropertyError);

    controller->captureLastSampleTime = 3000.0;
    controller->outputLastSampleTime = 1000.0;
    controller->computeOffset();
    EXPECT_EQ(controller->safetyOffset, row.safetyOffset);
    EXPECT_EQ(controller->sampleOffset, 2000.0);
}

constexpr AudioObjectPropertySelector kSaft = kAudioDevicePropertySafetyOffset;
constexpr AudioObjectPropertySelector kFsiz = kAudioDevicePropertyBufferFrameSize;

INSTANTIATE_TEST_SUITE_P(
    Table, ComputeOffset,
    testing::Values(OffsetCase{"VirtualDeviceWithoutAggregate", false, {}, {}, 0 + 32 + 512 + 512},
                    OffsetCase{"AggregateWhenThereIsOne", true, {}, {}, 7 + 32 + 256 + 512},
                    OffsetCase{"UnreadableSafetyOffsetsCountZero", true, {kSaft}, {kSaft}, 256 + 512},
                    OffsetCase{"UnreadableBufferSizesCount512", true, {kFsiz}, {kFsiz}, 7 + 32 + 512 + 512},
                    OffsetCase{"EveryReadFailing", true, {kSaft, kFsiz}, {kSaft, kFsiz}, 1024}),
    CaseName());

TEST_F(RenderPath, ResetOffsetsRestoresTheRateAndRecomputes) {
    AudioControllerTestAccess::initialRate(*controller) = 0.91875f;
    AudioControllerTestAccess::varispeed(*controller).setRate(1.001f);
    AudioControllerTestAccess::integral(*controller) = 3.5;
    controller->captureLastSampleTime = 4096.0;
    controller->outputLastSampleTime = 96.0;
    controller->resetOffsets();
    EXPECT_EQ(AudioControllerTestAccess::integral(*controller), 0.0);
    EXPECT_EQ(AudioControllerTestAccess::varispeed(*controller).rate(), 0.91875f);
    EXPECT_EQ(controller->safetyOffset, 1056.0);
    EXPECT_EQ(controller->sampleOffset, 4000.0);
}

TEST(FillSilent, ClearsEveryBufferWithData) {
    TestBufferList list({8, 3, 5}, 1, 0.5f);
    list.removeData(1);
    fillSilent(list.get());
    EXPECT_EQ(list.samples(0), std::vector<float>(8, 0.0f));
    EXPECT_EQ(list.samples(1), std::vector<float>(3, 0.5f));  // its block, not reachable through the list
    EXPECT_EQ(list.samples(2), std::vector<float>(5, 0.0f));
    EXPECT_TRUE(list.guardIntact(0));
    EXPECT_TRUE(list.guardIntact(2));
}

}  // namespace

// A capture that stalls for longer than the margin lets the window run past
// everything captured; silence while it stands still, and once it moves again
// the render ties the timelines afresh instead of staying ahead for good.
TEST_F(RenderPath, AWindowLeftAheadOfTheCaptureStartsOverOnceTheCaptureMoves) {
    synchronised(10240.0, 1056.0);
    TestBufferList list = TestBufferList::mono(2, 512, 0.5f);
    render(512.0, 512, list.get());  // [9696, 10208): in step
    EXPECT_EQ(controller->outputLastSampleTime, 512.0);

    render(1536.0, 512, list.get());  // the capture stalled at 10240: [10720, 11232)
    render(2048.0, 512, list.get());
    EXPECT_EQ(controller->outputLastSampleTime, 2048.0);  // nothing re-read while it stands still
    EXPECT_EQ(list.samples(0), std::vector<float>(512, 0.0f));

    controller->captureLastSampleTime = 10752.0;  // the capture resumes where it stopped
    render(2560.0, 512, list.get());
    EXPECT_EQ(controller->outputLastSampleTime, -1.0);

    render(3072.0, 512, list.get());  // ties the timelines and plays silence
    EXPECT_EQ(controller->sampleOffset, 10752.0 - 3072.0);
    render(3584.0, 512, list.get());
    EXPECT_EQ(controller->lastReadFrom, 10752 - 1056 + 512);
}

// An output that stood while the capture ran on leaves its window behind
// everything the ring can hold: a window still within the capacity reads on,
// one frame further and the next render ties the timelines afresh.
TEST_F(RenderPath, AWindowFallenBehindTheRingsCapacityStartsOverAtOnce) {
    synchronised(10240.0, 1056.0);
    TestBufferList list = TestBufferList::mono(2, 512, 0.5f);
    const double edge = 9696.0 + 96000.0;  // the window [9696, 10208) at 512, the ring's capacity behind
    controller->captureLastSampleTime = edge;
    render(512.0, 512, list.get());
    EXPECT_EQ(controller->outputLastSampleTime, 512.0);
    EXPECT_EQ(list.samples(0)[0], heldAt(9696, 0));  // still held: read as it is

    controller->captureLastSampleTime = edge + 513.0;
    render(1024.0, 512, list.get());  // [10208, 10720): one frame too far behind
    EXPECT_EQ(controller->outputLastSampleTime, -1.0);

    render(1536.0, 512, list.get());  // ties the timelines and plays silence
    EXPECT_EQ(controller->sampleOffset, edge + 513.0 - 1536.0);
    EXPECT_EQ(list.samples(0), std::vector<float>(512, 0.0f));
}
