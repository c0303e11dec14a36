/*
 * Checks the ring buffer by writing blocks whose samples encode their tag, position and channel,
 * then reading windows back and comparing them with the same formula, so a sample in the wrong
 * place shows up as a wrong value. Most tests go through `write`, which builds the tagged sources,
 * and `expectHolds`, which reads stretches of the timeline channel by channel. Bounds are compared
 * separately, because slots are reused and old samples stay in storage after their positions are
 * given up. Tables of named rows cover planar writes, interleaved writes and reads; single tests
 * cover ignored calls, missing sources or buffers, and the number of lock acquisitions.
 */
#include "audio/RingBuffer.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "AudioTestSupport.h"

namespace {

// The two ends of the timeline, for windows and blocks whose end or length does not fit in a
// signed 64-bit integer.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The sample a write tagged `tag` puts at position p of channel c: never 0,
// exact in Float32, different per tag and channel.
float sampleOf(int tag, int64_t p, int64_t c) {
    // Tag 2 at position 512 gives 200513 on channel 0 and -200513 on channel 1. Tags here stay at
    // 9 or below, so magnitudes reach at most 1000000, well under the 2^24 up to which Float32
    // holds every integer. Positions 100000 apart share a value.
    const auto magnitude = static_cast<float>(tag * 100000 + p % 100000 + 1);
    return c == 0 ? magnitude : -magnitude;
}

struct Block {
    int64_t start;
    int64_t frames;
    int tag;
};

// Per-channel source blocks of a tagged write.
std::vector<std::vector<float>> sourcesFor(const Block& block, int64_t channels) {
    // A block of zero frames still gets one vector per channel, each of them empty.
    std::vector<std::vector<float>> sources(static_cast<size_t>(channels));
    for (int64_t c = 0; c < channels; ++c) {
        for (int64_t i = 0; i < block.frames; ++i) {
            // Wraps rather than overflows for the blocks that end past the timeline.
            const auto p = static_cast<int64_t>(static_cast<uint64_t>(block.start) + static_cast<uint64_t>(i));
            sources[static_cast<size_t>(c)].push_back(sampleOf(block.tag, p, c));
        }
    }
    return sources;
}

void write(RingBuffer& ring, const Block& block, int64_t sourceChannels = 2) {
    // The pointers borrow from these vectors, which end with this function, so the ring has to
    // copy the samples during the call.
    const std::vector<std::vector<float>> sources = sourcesFor(block, sourceChannels);
    std::vector<const float*> pointers;
    for (const auto& source : sources) pointers.push_back(source.data());
    ring.writeDeinterleaved(pointers, block.frames, block.start);
}

std::vector<float> readChannel(RingBuffer& ring, int64_t from, int64_t to, uint32_t channel) {
    // Makes just enough mono buffers for index `channel` to exist. The -7 filler is neither
    // silence nor a value a tagged write produces, so a frame the read skips cannot pass. The
    // length is narrowed to 32 bits, so callers must keep `from` at or below `to` and the window
    // short.
    TestBufferList list = TestBufferList::mono(channel + 1, static_cast<uint32_t>(to - from), -7.0f);
    EXPECT_EQ(ring.read(list.get(), from, to), 0);
    return list.samples(channel);
}

// A stretch of positions and the tag of the write they hold (0: silence).
struct Segment {
    int64_t from;
    // One past the last position, so neighbouring stretches share a border, as {0, 512, 1} and
    // {512, 1024, 2} do.
    int64_t to;
    int tag;
};

// Counts mismatches and reports them once per channel and segment, so one misplaced block does not
// print hundreds of failures.
void expectHolds(RingBuffer& ring, const std::vector<Segment>& segments) {
    for (const Segment& segment : segments) {
        for (uint32_t c = 0; c < ring.channels; ++c) {
            const std::vector<float> got = readChannel(ring, segment.from, segment.to, c);
            int64_t wrong = 0;
            int64_t firstWrong = -1;
            for (int64_t i = 0; i < segment.to - segment.from; ++i) {
                const int64_t p = segment.from + i;
                const float want = segment.tag == 0 ? 0.0f : sampleOf(segment.tag, p, c);
                if (got[static_cast<size_t>(i)] != want) {
                    // The old count is 0 only at the first mismatch, so later ones leave the
                    // reported position alone.
                    if (wrong++ == 0) firstWrong = p;
                }
            }
            EXPECT_EQ(wrong, 0) << "channel " << c << " segment [" << segment.from << ", " << segment.to
                                << ") first wrong position " << firstWrong;
        }
    }
}

TEST(RingBuffer, NewRingHoldsNothingAndReadsZeros) {
    RingBuffer ring(2, 96000);
    EXPECT_EQ(ring.currentBoundsForDiagnostics(), (RingBuffer::Bounds{0, 0}));
    // The second window crosses position 96000, where storage wraps, and the third lies far beyond
    // one capacity.
    expectHolds(ring, {{0, 512, 0}, {95900, 96100, 0}, {1'000'000, 1'000'016, 0}});
}

// With a single slot, positions 6, 7 and 8 share the same storage. The zeros expected around
// position 7 can therefore come only from the bounds check, not from what the slot contains.
TEST(RingBuffer, CapacityBelowOneIsRaisedToOne) {
    for (const int64_t requested : {int64_t{0}, int64_t{-5}, int64_t{1}}) {
        RingBuffer ring(2, requested);
        EXPECT_EQ(ring.capacity, 1) << requested;
        write(ring, {7, 1, 3});
        EXPECT_EQ(ring.currentBoundsForDiagnostics(), (RingBuffer::Bounds{7, 8})) << requested;
        expectHolds(ring, {{6, 7, 0}, {7, 8, 3}, {8, 9, 0}});
    }
}

// EXPECT_DEATH runs the constructor in a child process and matches the text against what that
// process prints to stderr, so the wording of the message is part of the test.
TEST(RingBufferDeathTest, NegativeChannelCountIsFatal) {
    EXPECT_DEATH(RingBuffer(-1, 16), "negative channel count");
}

struct WriteCase {
    std::string name;
    int64_t capacity;
    std::vector<Block> writes;
    RingBuffer::Bounds bounds;
    std::vector<Segment> holds;
    // GoogleTest prints parameters through this operator, so a failing row is reported by its
    // name.
    friend std::ostream& operator<<(std::ostream& os, const WriteCase& row) { return os << row.name; }
};

class RingBufferWrites : public testing::TestWithParam<WriteCase> {};

TEST_P(RingBufferWrites, BoundsAndContents) {
    const WriteCase& row = GetParam();
    RingBuffer ring(2, row.capacity);
    // The order matters: each write's effect on the bounds depends on what the ones before it
    // left.
    for (const Block& block : row.writes) write(ring, block);
    EXPECT_EQ(ring.currentBoundsForDiagnostics(), row.bounds);
    expectHolds(ring, row.holds);
}

// The end is the last block's end. When a block starts at or after the held end, the start moves
// up only as far as the capacity demands: 200512 - 96000 = 104512, or 0 while everything still
// fits. Skipped positions must read as silence, as in GapThatWraps, where [1000, 1900) is cleared
// across the wrap at 1024. A block that starts before the held end drops the earlier contents, so
// the step back to 100 leaves [100, 612). In ManySmallWraps the start is 40 - 10 = 30, which keeps
// the last two frames of tag 8.
INSTANTIATE_TEST_SUITE_P(
    Table, RingBufferWrites,
    testing::Values(
        WriteCase{"FirstWriteAfterTheOrigin", 96000, {{1000, 512, 1}}, {0, 1512}, {{0, 1000, 0}, {1000, 1512, 1}}},
        WriteCase{"FirstWriteFarAhead", 96000, {{200000, 512, 1}}, {104512, 200512},
                  {{104512, 200000, 0}, {200000, 200512, 1}}},
        WriteCase{"FarAheadOfAFullRingClearsTheGap", 96000, {{0, 96000, 1}, {200000, 512, 2}}, {104512, 200512},
                  {{104512, 200000, 0}, {200000, 200512, 2}}},
        WriteCase{"BackToBack", 96000, {{0, 512, 1}, {512, 512, 2}}, {0, 1024}, {{0, 512, 1}, {512, 1024, 2}}},
        WriteCase{"SlidesOnceFull", 96000, {{0, 96000, 1}, {96000, 512, 2}}, {512, 96512},
                  {{512, 96000, 1}, {96000, 96512, 2}}},
        WriteCase{"StepBackGivesUpWhatWasHeld", 96000, {{0, 512, 1}, {512, 512, 1}, {100, 512, 2}}, {100, 612},
                  {{100, 612, 2}}},
        WriteCase{"BlockWrapsPastTheEnd", 96000, {{95800, 512, 1}}, {312, 96312},
                  {{312, 95800, 0}, {95800, 96312, 1}}},
        WriteCase{"OverlapThatWraps", 96000, {{0, 96000, 1}, {95800, 512, 2}}, {95800, 96312}, {{95800, 96312, 2}}},
        WriteCase{"BlockEndsOnAMultipleOfTheCapacity", 1024, {{512, 512, 1}}, {0, 1024},
                  {{0, 512, 0}, {512, 1024, 1}}},
        WriteCase{"GapAfterAFullRing", 1024, {{0, 1024, 1}, {1536, 512, 2}}, {1024, 2048},
                  {{1024, 1536, 0}, {1536, 2048, 2}}},
        WriteCase{"GapThatWraps", 1024, {{0, 1000, 1}, {1900, 100, 2}}, {976, 2000},
                  {{976, 1000, 1}, {1000, 1900, 0}, {1900, 2000, 2}}},
        WriteCase{"WholeCapacityAtAWrappedSlot", 1024, {{300, 1024, 1}}, {300, 1324}, {{300, 1324, 1}}},
        WriteCase{"ManySmallWraps", 10,
                  {{0, 4, 1}, {4, 4, 2}, {8, 4, 3}, {12, 4, 4}, {16, 4, 5}, {20, 4, 6}, {24, 4, 7}, {28, 4, 8},
                   {32, 4, 9}, {36, 4, 1}},
                  {30, 40}, {{30, 32, 8}, {32, 36, 9}, {36, 40, 1}}}),
    CaseName());

// Writes no caller issues: they must neither read past their source nor
// touch the storage. They are ignored.
TEST(RingBuffer, WritesOutsideTheDesignChangeNothing) {
    const std::vector<Block> ignored = {
        {600, 0, 2},          // no frames
        {600, 1025, 2},       // more than the capacity
        {-1, 16, 2},          // a negative position
        {-512, 512, 2},       // a block that ends at the origin
        {kMax - 10, 512, 2},  // an end that does not fit
    };
    for (const Block& block : ignored) {
        // A new ring for every block, so a write that was wrongly accepted cannot affect the
        // result of the next one.
        RingBuffer ring(2, 1024);
        write(ring, {0, 512, 1});
        write(ring, block);
        EXPECT_EQ(ring.currentBoundsForDiagnostics(), (RingBuffer::Bounds{0, 512})) << block.start;
        expectHolds(ring, {{0, 512, 1}});
    }
}

TEST(RingBuffer, ChannelsWithoutASourceKeepTheirSlots) {
    RingBuffer ring(2, 1024);
    write(ring, {0, 1024, 1});
    // The bounds advance for the whole ring even though channel 1 gets no data, so its old samples
    // become readable at the new positions. Position 1024 falls on slot 0, where channel 1 still
    // holds -100001 from position 0.
    write(ring, {1024, 512, 2}, /*sourceChannels=*/1);
    EXPECT_EQ(ring.currentBoundsForDiagnostics(), (RingBuffer::Bounds{512, 1536}));
    const std::vector<float> left = readChannel(ring, 1024, 1536, 0);
    const std::vector<float> right = readChannel(ring, 1024, 1536, 1);
    for (int64_t i = 0; i < 512; ++i) {
        ASSERT_EQ(left[static_cast<size_t>(i)], sampleOf(2, 1024 + i, 0)) << i;
        // Slot 0 + i last held position i of the first write.
        ASSERT_EQ(right[static_cast<size_t>(i)], sampleOf(1, i, 1)) << i;
    }
}

TEST(RingBuffer, ExtraSourcesAreIgnored) {
    RingBuffer ring(2, 1024);
    write(ring, {100, 256, 4}, /*sourceChannels=*/5);
    // The end is 100 + 256 = 356 whatever the number of sources, and the 100 positions skipped at
    // the origin count as held silence.
    EXPECT_EQ(ring.currentBoundsForDiagnostics(), (RingBuffer::Bounds{0, 356}));
    expectHolds(ring, {{0, 100, 0}, {100, 356, 4}});
}

struct InterleavedCase {
    std::string name;
    int64_t sourceChannels;
    // Must be at least 1024, since the test first fills the 1024 positions before it and a
    // negative start would be ignored. 2848 falls on slot 800, so its 512 frames wrap after 224.
    int64_t start;
    friend std::ostream& operator<<(std::ostream& os, const InterleavedCase& row) { return os << row.name; }
};

class RingBufferInterleaved : public testing::TestWithParam<InterleavedCase> {};

// Ring channel c takes source element i * sourceChannels + c; channels the
// source lacks keep what they held.
TEST_P(RingBufferInterleaved, TakesTheRingsChannelsFromEachFrame) {
    const InterleavedCase& row = GetParam();
    constexpr int64_t kFrames = 512;
    RingBuffer ring(2, 1024);
    write(ring, {row.start - 1024, 1024, 1});  // fills every slot the block will use
    std::vector<float> source;
    for (int64_t i = 0; i < kFrames; ++i) {
        // The tag, not the sign, tells source channels apart here: element c of a frame carries
        // tag 2 + c. A wrong stride or offset therefore yields another tag or position, and the
        // third channel's tag 4 must not turn up in the ring.
        for (int64_t c = 0; c < row.sourceChannels; ++c) source.push_back(sampleOf(2 + static_cast<int>(c), row.start + i, 0));
    }
    ring.writeInterleaved(source.data(), kFrames, row.sourceChannels, row.start);
    EXPECT_EQ(ring.currentBoundsForDiagnostics(), (RingBuffer::Bounds{row.start + kFrames - 1024, row.start + kFrames}));
    for (uint32_t c = 0; c < 2; ++c) {
        const std::vector<float> got = readChannel(ring, row.start, row.start + kFrames, c);
        for (int64_t i = 0; i < kFrames; ++i) {
            const int64_t p = row.start + i;
            // Position p - 1024 used the same slot as p. In the Mono row, channel 1 at 2048 must
            // still give the first write's sample for 1024, which is -101025.
            const float want = c < row.sourceChannels ? sampleOf(2 + static_cast<int>(c), p, 0)
                                                      : sampleOf(1, p - 1024, c);
            ASSERT_EQ(got[static_cast<size_t>(i)], want) << "channel " << c << " position " << p;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RingBufferInterleaved,
                         testing::Values(InterleavedCase{"Stereo", 2, 2048}, InterleavedCase{"StereoWrapped", 2, 2848},
                                         InterleavedCase{"ThreeChannelsWrapped", 3, 2848},
                                         InterleavedCase{"Mono", 1, 2048}),
                         CaseName());

struct ReadCase {
    std::string name;
    int64_t from;
    int64_t to;
    std::vector<uint32_t> bufferFrames;  // three buffers: the third has no ring channel
    friend std::ostream& operator<<(std::ostream& os, const ReadCase& row) { return os << row.name; }
};

class RingBufferReads : public testing::TestWithParam<ReadCase> {};

// The ring holds [40, 104) in a capacity of 64: the held range fills the
// storage and wraps at slot 40.
TEST_P(RingBufferReads, CopiesWhatIsHeldAndZerosTheRest) {
    const ReadCase& row = GetParam();
    RingBuffer ring(2, 64);
    write(ring, {40, 64, 1});
    ASSERT_EQ(ring.currentBoundsForDiagnostics(), (RingBuffer::Bounds{40, 104}));

    constexpr float kUntouched = -7.0f;
    TestBufferList list(row.bufferFrames, 1, kUntouched);
    EXPECT_EQ(ring.read(list.get(), row.from, row.to), 0);

    // A negative `from` moves to 0 while the window keeps its length: -5 to 5 delivers ten frames,
    // for positions 0 to 9.
    const int64_t f = std::max<int64_t>(row.from, 0);
    // Subtracted as unsigned because kMax - kMin is 2^64 - 1, which overflows a signed type.
    const uint64_t n = static_cast<uint64_t>(row.to) - static_cast<uint64_t>(row.from);
    for (uint32_t b = 0; b < list.buffers(); ++b) {
        const std::vector<float> got = list.samples(b);
        for (uint64_t i = 0; i < got.size(); ++i) {
            const int64_t p = f + static_cast<int64_t>(i);
            float want = kUntouched;
            // Frames past the window keep the filler, while frames inside it are written even when
            // nothing is held there. With the window 50 to 60, a buffer of 32 frames changes only
            // in its first 10.
            if (i < n) want = (b < 2 && p >= 40 && p < 104) ? sampleOf(1, p, b) : 0.0f;
            ASSERT_EQ(got[i], want) << "buffer " << b << " frame " << i;
        }
        EXPECT_TRUE(list.guardIntact(b)) << "buffer " << b;
    }
}

// StraddlesTheStart expects ten zeros, then the samples from 40 on. AcrossTheStorageEnd reads
// slots 60 to 63 and then 0 to 5. WidestWindow is cut to the 128 frames of its buffers, so it
// covers positions 0 to 127 and finds samples at 40 to 103.
INSTANTIATE_TEST_SUITE_P(
    Table, RingBufferReads,
    testing::Values(ReadCase{"StraddlesTheStart", 30, 50, {20, 20, 20}},
                    ReadCase{"StraddlesTheEnd", 94, 114, {20, 20, 20}},
                    ReadCase{"EndsExactlyAtTheStart", 0, 40, {40, 40, 40}},
                    ReadCase{"WhollyBefore", 5, 25, {20, 20, 20}},
                    ReadCase{"WhollyAfter", 104, 124, {20, 20, 20}},
                    ReadCase{"FarAfter", 100000, 100020, {20, 20, 20}},
                    ReadCase{"NegativeFromKeepsTheLength", -5, 5, {10, 10, 10}},
                    ReadCase{"WholeWrappedRange", 40, 104, {64, 64, 64}},
                    ReadCase{"AcrossTheStorageEnd", 60, 70, {10, 10, 10}},
                    ReadCase{"WindowLongerThanTheBuffers", 30, 130, {16, 70, 100}},
                    ReadCase{"BuffersLongerThanTheWindow", 50, 60, {32, 10, 32}},
                    ReadCase{"WidestWindow", kMin, kMax, {128, 128, 128}},
                    ReadCase{"WindowAtTheTopOfTheTimeline", kMax - 8, kMax, {8, 8, 8}}),
    CaseName());

TEST(RingBuffer, EmptyOrReversedWindowLeavesTheListAlone) {
    RingBuffer ring(2, 64);
    write(ring, {40, 64, 1});
    // For {kMax, kMin} the unsigned difference wraps to 1, so a length computed that way looks
    // valid; only comparing the two ends shows that the window is reversed.
    const std::vector<std::pair<int64_t, int64_t>> windows = {{50, 50}, {60, 50}, {kMax, kMin}, {0, 0}};
    for (const auto& [from, to] : windows) {
        // Filled with 3 rather than 0, so that clearing the buffers would also be noticed.
        TestBufferList list = TestBufferList::mono(2, 16, 3.0f);
        EXPECT_EQ(ring.read(list.get(), from, to), 0);
        EXPECT_EQ(list.samples(0), std::vector<float>(16, 3.0f)) << from << ", " << to;
        EXPECT_EQ(list.samples(1), std::vector<float>(16, 3.0f)) << from << ", " << to;
    }
}

TEST(RingBuffer, BuffersWithoutDataAreSkipped) {
    RingBuffer ring(2, 64);
    write(ring, {40, 64, 1});
    TestBufferList list = TestBufferList::mono(3, 8, 3.0f);
    list.removeData(0);
    // The window starts four frames before the held range, so the buffers after the skipped one
    // must still get both zeros and samples. Buffer 2 has no ring channel and becomes silent.
    ring.read(list.get(), 36, 44);
    const std::vector<float> right = list.samples(1);
    for (int64_t i = 0; i < 8; ++i) {
        EXPECT_EQ(right[static_cast<size_t>(i)], i < 4 ? 0.0f : sampleOf(1, 36 + i, 1)) << i;
    }
    EXPECT_EQ(list.samples(2), std::vector<float>(8, 0.0f));
    EXPECT_EQ(list.samples(0), std::vector<float>(8, 3.0f));  // its block, never reached
}

// The lock guards only the bounds: a write loads, publishes the interim pair,
// reloads and publishes the final pair; a read and the diagnostics load once.
TEST(RingBuffer, LockIsTakenFourTimesPerWriteAndOncePerRead) {
    RingBuffer ring(2, 1024);
    std::vector<float> samples(512, 0.5f);
    const float* sources[2] = {samples.data(), samples.data()};
    TestBufferList list = TestBufferList::mono(2, 512);

    // Visits the different paths of a write: the first block, one that follows on, a step back, a
    // jump over a gap, and an overlap with the block at 5000. The count must not depend on the
    // path; RealTimeSafetyTest expects the same 4 and 1 through the audio callbacks.
    for (const int64_t start : {int64_t{0}, int64_t{512}, int64_t{100}, int64_t{5000}, int64_t{5300}}) {
        // The counter is a running total for this thread, so only the difference across a call
        // says anything.
        const uint64_t before = SpinLock::acquisitionsOnThisThread();
        ring.writeDeinterleaved(sources, 512, start);
        EXPECT_EQ(SpinLock::acquisitionsOnThisThread() - before, 4u) << start;
    }
    const uint64_t beforeInterleaved = SpinLock::acquisitionsOnThisThread();
    // Follows on from 5300 + 512 = 5812, and 256 frames of 2 channels use exactly the 512 samples
    // available.
    ring.writeInterleaved(samples.data(), 256, 2, 5812);
    EXPECT_EQ(SpinLock::acquisitionsOnThisThread() - beforeInterleaved, 4u);

    // By now the ring holds [5300, 6068), so these windows fall before it, inside it, across its
    // end and after it. A read that finds nothing held still loads the bounds once.
    for (const int64_t from : {int64_t{0}, int64_t{5500}, int64_t{5800}, int64_t{9000}}) {
        const uint64_t before = SpinLock::acquisitionsOnThisThread();
        ring.read(list.get(), from, from + 512);
        EXPECT_EQ(SpinLock::acquisitionsOnThisThread() - before, 1u) << from;
    }
    const uint64_t beforeBounds = SpinLock::acquisitionsOnThisThread();
    ring.currentBoundsForDiagnostics();
    EXPECT_EQ(SpinLock::acquisitionsOnThisThread() - beforeBounds, 1u);
}

}  // namespace
