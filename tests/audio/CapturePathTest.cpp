/*
 * Feeds hand-made capture cycles to the controller and checks what reaches the ring buffer, the
 * running position, the frame count and the peak. Most tests call handleCaptureBuffers directly
 * through the fixture; the last ones go through captureIOCallback, which finds the controller in a
 * global slot. Samples carry their channel and index in their value, so a block read back from the
 * ring shows at once whether it was misplaced or swapped. The position is taken from the first
 * cycle's time stamp and then only counts frames, which is why later cycles may pass any time.
 */
#include "audio/CapturePath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "AudioTestSupport.h"
#include "audio/ControllerSlot.h"
#include "audio/RingBuffer.h"

namespace {

// A controller whose capture is running on a ring of its own, as the
// controller's start leaves it.
class CapturePath : public testing::Test {
protected:
    void SetUp() override {
        controller->ring = std::make_shared<RingBuffer>(2, 96000);
        // Set by hand because no start is run here; captureIOCallback ignores cycles while this is
        // false.
        controller->captureRunning = true;
    }

    // `sampleTime` matters only while captureLastSampleTime is still -1.0.
    void capture(TestBufferList& list, double sampleTime) {
        const AudioTimeStamp time = timeStampAt(sampleTime);
        controller->handleCaptureBuffers(list.get(), &time);
    }

    // Reads the half-open range [from, to). The ring fills one mono buffer per channel starting at
    // channel 0, so reaching channel 1 takes a list of two buffers, of which the last is returned.
    std::vector<float> ringChannel(int64_t from, int64_t to, uint32_t channel) {
        TestBufferList out = TestBufferList::mono(channel + 1, static_cast<uint32_t>(to - from));
        controller->ring->read(out.get(), from, to);
        return out.samples(channel);
    }

    RingBuffer::Bounds bounds() const { return controller->ring->currentBoundsForDiagnostics(); }

    std::shared_ptr<AudioController> controller = std::make_shared<AudioController>();
};

// One interleaved buffer of `frames` frames of `channels` channels; sample
// i * channels + c is (c + 1) * 1000 + i.
TestBufferList interleaved(uint32_t channels, uint32_t frames) {
    TestBufferList list({channels * frames}, channels);
    for (uint32_t i = 0; i < frames; ++i) {
        // With 2 channels, frame 3 of channel 1 is sample 7 and holds 2003. Up to 1000 frames the
        // channels' values don't overlap, and whole numbers this small are exact as floats, so the
        // tests can compare with ==.
        for (uint32_t c = 0; c < channels; ++c) list.data(0)[i * channels + c] = static_cast<float>((c + 1) * 1000 + i);
    }
    return list;
}

// `buffers` mono buffers of `frames` frames; buffer b's sample i is (b + 1) * 1000 + i.
TestBufferList monoBuffers(uint32_t buffers, uint32_t frames, uint32_t channelsField = 1) {
    // `channelsField` goes only into the buffer's header; the data stays `frames` samples long,
    // which allows a header that says 0 channels.
    TestBufferList list(std::vector<uint32_t>(buffers, frames), channelsField);
    for (uint32_t b = 0; b < buffers; ++b) {
        for (uint32_t i = 0; i < frames; ++i) list.data(b)[i] = static_cast<float>((b + 1) * 1000 + i);
    }
    return list;
}

// What a channel from either builder must read back as: ramp(1, 512) runs from 2000 to 2511.
std::vector<float> ramp(uint32_t channel, uint32_t frames) {
    std::vector<float> samples;
    for (uint32_t i = 0; i < frames; ++i) samples.push_back(static_cast<float>((channel + 1) * 1000 + i));
    return samples;
}

TEST_F(CapturePath, PositionIsSeededOnceThenCountsFrames) {
    TestBufferList first = interleaved(2, 512);
    capture(first, 1000.0);
    EXPECT_EQ(controller->captureLastSampleTime, 1512.0);
    // The bounds start at 0 although the first block lands at 1000: the frames before it count as
    // held, and are silent.
    EXPECT_EQ(bounds(), (RingBuffer::Bounds{0, 1512}));
    EXPECT_EQ(ringChannel(1000, 1512, 0), ramp(0, 512));

    TestBufferList second = interleaved(2, 512);
    capture(second, 5000.0);  // the time stamp no longer counts
    EXPECT_EQ(controller->captureLastSampleTime, 2024.0);
    EXPECT_EQ(bounds(), (RingBuffer::Bounds{0, 2024}));
    EXPECT_EQ(ringChannel(1512, 2024, 1), ramp(1, 512));
    EXPECT_EQ(controller->captureFrames, 1024);
}

TEST_F(CapturePath, InterleavedInputIsSplitIntoScratchBlocksMadeOnce) {
    TestBufferList list = interleaved(2, 512);  // 4096 bytes
    capture(list, 0.0);
    auto& scratch = AudioControllerTestAccess::deinterleaveScratch(*controller);
    ASSERT_TRUE(scratch.has_value());
    ASSERT_EQ(scratch->size(), 2u);
    // Kept to show further down that a second cycle writes into the same memory and allocates no
    // new block.
    const float* block0 = (*scratch)[0].data();
    for (uint32_t c = 0; c < 2; ++c) {
        // A block has room for 4096 samples of one channel, so these 512 frames fill only its
        // start, and a cycle of 4097 frames, as in the drop table below, doesn't fit.
        EXPECT_EQ((*scratch)[c].size(), 4096u);
        EXPECT_EQ(std::vector<float>((*scratch)[c].begin(), (*scratch)[c].begin() + 512), ramp(c, 512));
        EXPECT_EQ(ringChannel(0, 512, c), ramp(c, 512));
    }
    TestBufferList next = interleaved(2, 256);
    capture(next, 0.0);
    EXPECT_EQ((*scratch)[0].data(), block0);
    EXPECT_EQ(ringChannel(512, 768, 1), ramp(1, 256));
}

struct MonoCase {
    std::string name;
    uint32_t buffers;
    uint32_t channelsField;
    int64_t ringChannels;
    // Lets gtest print the row's name in a failure instead of the bytes of the struct.
    friend std::ostream& operator<<(std::ostream& os, const MonoCase& row) { return os << row.name; }
};

class CapturePathMono : public CapturePath, public testing::WithParamInterface<MonoCase> {};

// Mono buffers are the sources as they are; only the first two are used.
TEST_P(CapturePathMono, FirstTwoBuffersAreTheSources) {
    const MonoCase& row = GetParam();
    // Replaces the two-channel ring from SetUp, since the number of ring channels varies by row.
    controller->ring = std::make_shared<RingBuffer>(row.ringChannels, 96000);
    TestBufferList list = monoBuffers(row.buffers, 512, row.channelsField);  // 2048 bytes each
    capture(list, 0.0);
    EXPECT_EQ(controller->captureLastSampleTime, 512.0);
    EXPECT_EQ(controller->captureFrames, 512);
    for (uint32_t c = 0; c < row.ringChannels; ++c) {
        // Ring channels without a source must be silent: channel 1 when there is one buffer, and
        // channel 2 even when a third buffer holds samples for it.
        const std::vector<float> want = c < std::min<uint32_t>(row.buffers, 2) ? ramp(c, 512) : std::vector<float>(512, 0.0f);
        EXPECT_EQ(ringChannel(0, 512, c), want) << "ring channel " << c;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CapturePathMono,
                         testing::Values(MonoCase{"OneBuffer", 1, 1, 2}, MonoCase{"TwoBuffers", 2, 1, 2},
                                         MonoCase{"ThreeBuffersIntoThreeChannels", 3, 1, 3},
                                         MonoCase{"ChannelCountZeroIsMono", 2, 0, 2}),
                         CaseName());

// Cycles that cannot be used are dropped. The position still advances by the
// cycle's frames (seeded from the time stamp on a first cycle), so the next
// block lands after a gap of silence.
struct DropCase {
    std::string name;
    // A function, so that the test builds the list itself: gtest copies parameter rows, and a
    // list's buffers point into blocks the list owns.
    std::function<TestBufferList()> input;
    double positionAfter;  // captureLastSampleTime after a first cycle at 1000.0
    friend std::ostream& operator<<(std::ostream& os, const DropCase& row) { return os << row.name; }
};

class CapturePathDrops : public CapturePath, public testing::WithParamInterface<DropCase> {};

TEST_P(CapturePathDrops, NothingIsWrittenAndTheNextBlockFollowsTheGap) {
    const DropCase& row = GetParam();
    TestBufferList dropped = row.input();
    capture(dropped, 1000.0);
    EXPECT_EQ(controller->captureLastSampleTime, row.positionAfter);
    EXPECT_EQ(controller->captureFrames, 0);
    EXPECT_EQ(controller->capturePeak, 0.0f);
    EXPECT_EQ(bounds(), (RingBuffer::Bounds{0, 0}));

    TestBufferList next = interleaved(2, 512);
    capture(next, 0.0);
    // The next block starts where the dropped cycle ended. After the 4097 frames that is 5097, so
    // the ring ends at 5609 and everything before 5097 reads as zeros.
    const auto start = static_cast<int64_t>(row.positionAfter);
    EXPECT_EQ(bounds(), (RingBuffer::Bounds{0, start + 512}));
    EXPECT_EQ(ringChannel(start, start + 512, 0), ramp(0, 512));
    EXPECT_EQ(ringChannel(0, start, 1), std::vector<float>(static_cast<size_t>(start), 0.0f));
}

// The position moves by the whole frames in the first buffer, starting from 1000. No bytes, or one
// sample where a stereo frame needs two, make 0 frames and leave 1000; 4097 frames give 5097. When
// the second buffer is at fault, the first still counts its 512 frames, giving 1512.
INSTANTIATE_TEST_SUITE_P(
    Table, CapturePathDrops,
    testing::Values(
        DropCase{"ZeroBytes", [] { return TestBufferList({0}, 1); }, 1000.0},
        DropCase{"LessThanOneInterleavedFrame", [] { return TestBufferList({1}, 2); }, 1000.0},
        DropCase{"MoreFramesThanTheScratchHolds", [] { return interleaved(2, 4097); }, 5097.0},
        DropCase{"SecondBufferWithoutData",
                 [] {
                     TestBufferList list = monoBuffers(2, 512);
                     list.removeData(1);
                     return list;
                 },
                 1512.0},
        DropCase{"SecondBufferShorterThanTheFirst",
                 [] {
                     TestBufferList list({512, 511}, 1);
                     return list;
                 },
                 1512.0}),
    CaseName());

// Unlike the dropped cycles above, these have no first buffer to count frames from, so not even
// the position is seeded and the next cycle's time stamp would still be used.
TEST_F(CapturePath, CyclesWithoutInputLeaveEverythingAlone) {
    const AudioTimeStamp time = timeStampAt(1000.0);
    controller->handleCaptureBuffers(nullptr, &time);
    TestBufferList none(std::vector<uint32_t>{}, 1);
    controller->handleCaptureBuffers(none.get(), &time);
    TestBufferList noData = monoBuffers(2, 512);
    noData.removeData(0);
    controller->handleCaptureBuffers(noData.get(), &time);
    EXPECT_EQ(controller->captureLastSampleTime, -1.0);
    EXPECT_EQ(bounds(), (RingBuffer::Bounds{0, 0}));
}

// Scratch blocks are sized by the first interleaved input; a wider one later
// would run past the last block, so it is dropped.
TEST_F(CapturePath, InputWiderThanTheScratchBlocksIsDropped) {
    TestBufferList stereo = interleaved(2, 256);
    capture(stereo, 0.0);
    TestBufferList wide = interleaved(4, 256);
    capture(wide, 0.0);
    EXPECT_EQ(AudioControllerTestAccess::deinterleaveScratch(*controller)->size(), 2u);
    // The dropped cycle moves the position from 256 to 512, while captureFrames and the ring's end
    // stay at 256. The stereo cycle that follows therefore lands at [512, 768).
    EXPECT_EQ(controller->captureLastSampleTime, 512.0);
    EXPECT_EQ(controller->captureFrames, 256);
    EXPECT_EQ(bounds(), (RingBuffer::Bounds{0, 256}));

    TestBufferList narrow = interleaved(2, 256);  // narrower than the blocks is fine
    capture(narrow, 0.0);
    EXPECT_EQ(bounds(), (RingBuffer::Bounds{0, 768}));
}

TEST_F(CapturePath, WideInputKeepsTheRingsChannels) {
    TestBufferList wide = interleaved(6, 128);
    capture(wide, 0.0);
    // The scratch gets a block for each input channel because this is the first interleaved input,
    // though the ring keeps only two of the six.
    EXPECT_EQ(AudioControllerTestAccess::deinterleaveScratch(*controller)->size(), 6u);
    EXPECT_EQ(ringChannel(0, 128, 0), ramp(0, 128));
    EXPECT_EQ(ringChannel(0, 128, 1), ramp(1, 128));
    // The loudest sample is the last frame of the sixth channel, 6127, which never reaches the
    // two-channel ring.
    EXPECT_EQ(controller->capturePeak, static_cast<float>(6 * 1000 + 127));  // every channel counts
}

// A negative first time stamp gives positions the ring does not accept; once
// the count passes zero the blocks land again.
TEST_F(CapturePath, NegativePositionsWriteNothingUntilTheyPassZero) {
    TestBufferList block = interleaved(2, 512);
    capture(block, -1000.0);
    // Only -1.0 means "not seeded": -488 is a real position, and counting goes on from it rather
    // than from the next time stamp. The block from -488 to 24 straddles zero and is dropped
    // whole, so its last 24 frames are not stored either.
    EXPECT_EQ(controller->captureLastSampleTime, -488.0);
    EXPECT_EQ(bounds(), (RingBuffer::Bounds{0, 0}));
    capture(block, 0.0);  // [-488, 24)
    EXPECT_EQ(bounds(), (RingBuffer::Bounds{0, 0}));
    capture(block, 0.0);  // [24, 536)
    EXPECT_EQ(bounds(), (RingBuffer::Bounds{0, 536}));
    EXPECT_EQ(ringChannel(24, 536, 0), ramp(0, 512));
}

TEST_F(CapturePath, SampleTimesThatAreNoPositionWriteNothing) {
    for (const double time : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), 1e300}) {
        // Makes each value act as a first time stamp; otherwise the second round would go on
        // counting from the first one's result. Converting NaN, an infinity or 1e300 to a 64-bit
        // integer is undefined in C++, so such a position must be turned away before it becomes a
        // frame number.
        controller->captureLastSampleTime = -1.0;
        TestBufferList block = interleaved(2, 64);
        capture(block, time);
        EXPECT_EQ(bounds(), (RingBuffer::Bounds{0, 0})) << time;
    }
}

struct PeakCase {
    std::string name;
    float before;
    std::vector<float> samples;
    float after;
    friend std::ostream& operator<<(std::ostream& os, const PeakCase& row) { return os << row.name; }
};

class CapturePathPeak : public CapturePath, public testing::WithParamInterface<PeakCase> {};

TEST_P(CapturePathPeak, RaisesThePeakToTheLoudestSample) {
    const PeakCase& row = GetParam();
    controller->capturePeak = row.before;
    // The samples are interleaved stereo, so a row needs an even number of them: four make two
    // frames.
    TestBufferList list({static_cast<uint32_t>(row.samples.size())}, 2);
    std::copy(row.samples.begin(), row.samples.end(), list.data(0));
    capture(list, 0.0);
    EXPECT_EQ(controller->capturePeak, row.after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CapturePathPeak,
    testing::Values(PeakCase{"Raised", 0.3f, {0.1f, -0.8f, 0.5f, 0.0f}, 0.8f},
                    PeakCase{"KeptWhenQuieter", 0.8f, {0.2f, -0.1f}, 0.8f},
                    PeakCase{"NotANumberNeverRaises", 0.1f, {std::nanf(""), 0.05f}, 0.1f},
                    PeakCase{"NotANumberBesideALoudSample", 0.0f, {std::nanf(""), -0.6f, 0.2f, std::nanf("")}, 0.6f}),
    CaseName());

class CaptureIOCallback : public CapturePath {
protected:
    // The slot is global and would carry this test's controller into the next one, where the
    // empty-slot check needs it to be clear.
    void TearDown() override { audioController.reset(); }

    OSStatus call(TestBufferList& list) {
        const AudioTimeStamp time = timeStampAt(1000.0);
        // The client data is null, so the callback can reach a controller only through the slot.
        // One stamp serves for all three times.
        return captureIOCallback(7, &time, list.get(), &time, nullptr, &time, nullptr);
    }
};

TEST_F(CaptureIOCallback, HandsTheCycleToTheControllerInTheSlot) {
    audioController.set(controller);
    TestBufferList list = interleaved(2, 512);
    EXPECT_EQ(call(list), 0);
    EXPECT_EQ(controller->captureLastSampleTime, 1512.0);
    EXPECT_EQ(controller->captureFrames, 512);
}

TEST_F(CaptureIOCallback, IgnoresCyclesWithoutARunningCapture) {
    TestBufferList list = interleaved(2, 512);
    EXPECT_EQ(call(list), 0);  // empty slot
    audioController.set(controller);
    // The slot is filled by now, so the cleared flag alone is the reason the cycle is skipped; the
    // callback still returns 0.
    controller->captureRunning = false;
    EXPECT_EQ(call(list), 0);
    EXPECT_EQ(controller->captureLastSampleTime, -1.0);
    EXPECT_EQ(controller->captureFrames, 0);
    // No scratch blocks means the cycle was turned away before any of its input was split.
    EXPECT_FALSE(AudioControllerTestAccess::deinterleaveScratch(*controller).has_value());
    EXPECT_EQ(bounds(), (RingBuffer::Bounds{0, 0}));
}

}  // namespace
