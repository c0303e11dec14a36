// Feeds the audio path what no well-behaved device sends: buffer lists of any
// shape (missing data, odd byte sizes, channel counts from 0 to absurd),
// frame counts and positions across the whole Int64 range, time stamps and
// offsets that are not numbers, and arbitrary read windows. Every buffer is
// allocated to exactly its stated size, so the sanitizers catch any access
// past one; the ring's bounds invariant is checked after every operation.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "audio/CapturePath.h"
#include "audio/ControllerSlot.h"
#include "audio/RenderPath.h"
#include "audio/RingBuffer.h"
#include "audio/SamplePosition.h"
#include "controller/AudioController.h"

namespace {

// Capacity in frames of the largest ring made here. anyPosition and anyTime derive their ranges
// from it, so raising it also spreads the positions further apart.
constexpr int64_t kMaxCapacity = 4096;
// 40000 bytes, or 5000 stereo frames of 4-byte floats, so one buffer can hold more than the
// largest ring's 4096 frames.
constexpr uint32_t kMaxBufferBytes = 5000 * 4 * 2;

// Unlike assert, this still fires in a build with NDEBUG, and the abort makes the fuzzer keep the
// input.
void check(bool condition) {
    if (!condition) std::abort();
}

// The order of the terms matters: once 0 <= start <= end is known, end - start cannot overflow.
void checkBounds(const RingBuffer& ring) {
    const RingBuffer::Bounds bounds = ring.currentBoundsForDiagnostics();
    check(bounds.start >= 0 && bounds.start <= bounds.end && bounds.end - bounds.start <= ring.capacity);
}

// Draws from four ranges, because a plain 64-bit draw would hardly ever land near the ring or the
// limits. Case 1 stays within 8192 of the maximum, where adding a frame count of a few thousand
// can overflow; case 2 does the same at the minimum.
int64_t anyPosition(FuzzedDataProvider& data) {
    switch (data.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: return data.ConsumeIntegralInRange<int64_t>(-16, 3 * kMaxCapacity);
        case 1: return std::numeric_limits<int64_t>::max() - data.ConsumeIntegralInRange<int64_t>(0, 2 * kMaxCapacity);
        case 2: return std::numeric_limits<int64_t>::min() + data.ConsumeIntegralInRange<int64_t>(0, 2 * kMaxCapacity);
        default: return data.ConsumeIntegral<int64_t>();
    }
}

// NaN and the infinities have cases of their own because ConsumeFloatingPoint yields finite values
// only. Case 0 gives whole sample times from -8192 to 1048576, and the default case gives
// fractional ones of moderate size.
double anyTime(FuzzedDataProvider& data) {
    switch (data.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: return static_cast<double>(data.ConsumeIntegralInRange<int64_t>(-2 * kMaxCapacity, 1 << 20));
        case 1: return std::numeric_limits<double>::quiet_NaN();
        case 2: return std::numeric_limits<double>::infinity();
        case 3: return -std::numeric_limits<double>::infinity();
        case 4: return data.ConsumeFloatingPoint<double>();
        default: return data.ConsumeFloatingPointInRange<double>(-1e6, 1e6);
    }
}

// A buffer list whose buffers own exactly mDataByteSize bytes each.
class FuzzBufferList {
public:
    explicit FuzzBufferList(FuzzedDataProvider& data)
        : list_(data.ConsumeIntegralInRange<uint32_t>(0, 4)) {
        for (uint32_t b = 0; b < list_->mNumberBuffers; ++b) {
            AudioBuffer& buffer = list_->buffer(b);
            // Chosen independently of the byte size, so the two need not agree. The large range
            // reaches counts whose bytes per frame wrap in 32 bits: 2^30 channels of 4 bytes come
            // to 2^32, which wraps to 0.
            buffer.mNumberChannels = data.ConsumeBool() ? data.ConsumeIntegralInRange<uint32_t>(0, 8)
                                                        : data.ConsumeIntegralInRange<uint32_t>(1u << 20, ~0u);
            buffer.mDataByteSize = data.ConsumeIntegralInRange<uint32_t>(0, kMaxBufferBytes);
            // About one buffer in eight has null data but keeps its stated size, so a reader has
            // to test the pointer and not just the size.
            if (data.ConsumeIntegralInRange<int>(0, 7) == 0) {
                buffer.mData = nullptr;
                continue;
            }
            // Each block is a separate allocation, so growth of the vector moves only the owning
            // pointers and the mData values already handed out stay valid.
            blocks_.push_back(std::make_unique<std::byte[]>(buffer.mDataByteSize));
            std::byte* block = blocks_.back().get();
            const float fill = data.ConsumeFloatingPoint<float>();
            // Writes whole floats only: with a size of 10, samples go to bytes 0 and 4, and bytes
            // 8 and 9 keep the zeros from make_unique.
            for (uint32_t i = 0; i + 4 <= buffer.mDataByteSize; i += 4) {
                // i is a byte offset, so the pattern changes every 16 samples: bytes 0 to 63 hold
                // a small ramp, bytes 64 to 127 the fill value, which may be as large as a float
                // allows.
                const float sample = (i & 64) != 0 ? fill : static_cast<float>(i) * 1e-5f;
                std::memcpy(block + i, &sample, sizeof sample);
            }
            buffer.mData = block;
        }
    }
    // The pointer and the blocks it leads to last only as long as this object.
    AudioBufferList* get() { return list_.get(); }

private:
    AudioBufferListStorage list_;
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
};

// Makes one write in either layout, with a frame count from just below zero to just above the
// capacity. At a capacity of 100, a request for 103 frames comes with a source of only 100, so
// reading the full request would run past the block.
void writeBlock(FuzzedDataProvider& data, RingBuffer& ring) {
    const int64_t frames = data.ConsumeIntegralInRange<int64_t>(-4, ring.capacity + 4);
    const int64_t start = anyPosition(data);
    // Sources hold only what a valid write may read: never more than the capacity.
    const auto held = static_cast<size_t>(std::clamp<int64_t>(frames, 0, ring.capacity));
    if (data.ConsumeBool()) {
        const int64_t sourceChannels = data.ConsumeIntegralInRange<int64_t>(-2, 6);
        // The maximum is taken before the cast, since -2 as a size_t would ask for a gigantic
        // vector. Zero or negative channels give an empty source.
        std::vector<float> source(held * static_cast<size_t>(std::max<int64_t>(sourceChannels, 0)), 0.5f);
        ring.writeInterleaved(source.data(), frames, sourceChannels, start);
    } else {
        const size_t count = data.ConsumeIntegralInRange<size_t>(0, 4);
        std::vector<std::vector<float>> sources(count, std::vector<float>(held, -0.5f));
        std::vector<const float*> pointers;
        for (const auto& source : sources) pointers.push_back(source.data());
        ring.writeDeinterleaved(pointers, frames, start);
    }
}

}  // namespace

// One controller for the whole run (making its engine objects costs more than
// a whole input), brought back to its constructed audio-path state before
// every input, so that each input replays alone.
class AudioControllerTestAccess {
public:
    // Any controller field that the fuzzed operations change must be reset here, or an input's
    // result would depend on the inputs run before it. The sample and safety offsets, for one, are
    // overwritten in the render case.
    static AudioController& fresh(int64_t ringCapacity) {
        static const std::shared_ptr<AudioController> controller = std::make_shared<AudioController>();
        AudioController& c = *controller;
        c.ring = std::make_shared<RingBuffer>(2, ringCapacity);
        c.deinterleaveScratch.reset();
        c.captureLastSampleTime = -1.0;
        c.captureFrames = 0;
        c.capturePeak = 0.0f;
        c.outputLastSampleTime = -1.0;
        c.outputPulls = 0;
        c.outputPeak = 0.0f;
        c.lastReadFrom = 0;
        c.lastReadTo = 0;
        c.sampleOffset = 0.0;
        c.safetyOffset = 0.0;
        c.captureRunning = true;
        // The callbacks are called with null client data, so the controller has to be in the
        // process-wide slot before the first of them runs.
        audioController.set(controller);
        return c;
    }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    RingBuffer ring(data.ConsumeIntegralInRange<int64_t>(0, 4), data.ConsumeIntegralInRange<int64_t>(-2, kMaxCapacity));

    AudioController* const controller =
        &AudioControllerTestAccess::fresh(data.ConsumeIntegralInRange<int64_t>(1, kMaxCapacity));

    // Ends because each round's choice uses up at least one byte. An operation begun on the last
    // byte still runs: the provider then returns the low end of each range, so writeBlock gets -4
    // frames.
    while (data.remaining_bytes() > 0) {
        switch (data.ConsumeIntegralInRange<int>(0, 4)) {
            case 0:
                writeBlock(data, ring);
                break;
            case 1: {
                FuzzBufferList list(data);
                const int64_t from = anyPosition(data);
                // The end is either unrelated to the start, and so possibly before it, or 512
                // frames on, held at the Int64 maximum. The read must report 0 in each case.
                check(ring.read(list.get(), from, data.ConsumeBool() ? anyPosition(data) : saturatingAdd(from, 512)) == 0);
                break;
            }
            case 2: {
                FuzzBufferList list(data);
                // The stamp is flagged as valid even when its sample time is NaN or infinite, so
                // the flag alone does not vouch for the number.
                const AudioTimeStamp time{anyTime(data), 0, 1.0, 0, kAudioTimeStampSampleTimeValid, 0};
                captureIOCallback(1, &time, list.get(), &time, nullptr, &time, nullptr);
                checkBounds(*controller->ring);
                break;
            }
            case 3: {
                FuzzBufferList list(data);
                if (data.ConsumeBool()) {
                    controller->sampleOffset = anyTime(data);
                    controller->safetyOffset = anyTime(data);
                }
                // Now and then puts the last output time back to its constructed value in mid-run,
                // while the ring and the offsets keep what earlier operations left.
                if (data.ConsumeIntegralInRange<int>(0, 15) == 0) controller->outputLastSampleTime = -1.0;
                const AudioTimeStamp time{anyTime(data), 0, 1.0, 0, kAudioTimeStampSampleTimeValid, 0};
                AudioUnitRenderActionFlags flags = 0;
                // Any 32-bit count, with no relation to the sizes of the buffers. The callback
                // must return 0 even so, and also when it is given no list.
                const auto frames = data.ConsumeIntegral<uint32_t>();
                check(outputRenderCallback(nullptr, &flags, &time, 0, frames,
                                           data.ConsumeIntegralInRange<int>(0, 7) == 0 ? nullptr : list.get()) == 0);
                break;
            }
            default:
                // The temporary list lives until the end of the full expression, so its buffers
                // outlast the call.
                fillSilent(FuzzBufferList(data).get());
                break;
        }
        checkBounds(ring);
    }
    return 0;
}
