#include "audio/CapturePath.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "audio/ControllerSlot.h"
#include "audio/Peak.h"
#include "audio/SamplePosition.h"
#include "controller/AudioController.h"

namespace {

// Frames one scratch block holds; a longer interleaved cycle is dropped.
constexpr int64_t kScratchFrames = 4096;

// The ring keeps two channels and ignores sources beyond its own channels, so
// a fixed list of this many sources carries everything that can be kept.
constexpr size_t kMaxSources = 8;

// Sample i of block c = input sample i * ch + c. Stereo, by far the
// commonest input, gets a loop of its own that the compiler vectorises.
void deinterleave(const float* input, uint64_t ch, int64_t frames, std::vector<std::vector<float>>& blocks) {
    if (ch == 2) {
        float* left = blocks[0].data();
        float* right = blocks[1].data();
        for (int64_t i = 0; i < frames; ++i) {
            left[i] = input[2 * i];
            right[i] = input[2 * i + 1];
        }
        return;
    }
    for (uint64_t c = 0; c < ch; ++c) {
        float* block = blocks[c].data();
        for (int64_t i = 0; i < frames; ++i) {
            block[i] = input[static_cast<uint64_t>(i) * ch + c];
        }
    }
}

}  // namespace

OSStatus captureIOCallback(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* inInputData,
                           const AudioTimeStamp* inInputTime, AudioBufferList*, const AudioTimeStamp*, void*) {
    const ControllerSlot::Borrow controller = audioController.borrow();
    if (controller && controller->captureRunning.load(std::memory_order_relaxed)) {
        controller->handleCaptureBuffers(inInputData, inInputTime);
    }
    return 0;
}

// The capture position is a count of the frames delivered, seeded once from
// the first time stamp; it advances even for a cycle that is then dropped, so
// the ring's timeline stays in step with the device and the next write clears
// the dropped stretch.
void AudioController::handleCaptureBuffers(const AudioBufferList* input, const AudioTimeStamp* inputTime) {
    if (input == nullptr || input->mNumberBuffers == 0 || input->buffer(0).mData == nullptr) {
        return;
    }
    const AudioBuffer& first = input->buffer(0);
    const uint64_t ch = first.mNumberChannels;
    const uint64_t bytes = first.mDataByteSize;
    const int64_t frames = static_cast<int64_t>(ch <= 1 ? bytes / 4 : bytes / (4 * ch));

    const double last = captureLastSampleTime.load(std::memory_order_relaxed);
    const double base = last == -1.0 ? inputTime->mSampleTime : last;
    const double position = base + static_cast<double>(frames);
    captureLastSampleTime.store(position, std::memory_order_relaxed);
    int64_t start = 0;
    if (__builtin_sub_overflow(positionFromSampleTime(position), frames, &start)) {
        start = -1;  // no position a write accepts
    }

    std::array<const float*, kMaxSources> sources{};
    size_t sourceCount = 0;
    float peak = 0.0f;
    if (ch >= 2) {
        if (4 * ch > bytes || frames > kScratchFrames) {
            return;
        }
        if (!deinterleaveScratch) {
            deinterleaveScratch.emplace(ch, std::vector<float>(kScratchFrames));
        }
        std::vector<std::vector<float>>& scratch = *deinterleaveScratch;
        if (ch > scratch.size()) {
            return;  // the blocks were sized by an earlier, narrower input
        }
        const float* interleaved = static_cast<const float*>(first.mData);
        deinterleave(interleaved, ch, frames, scratch);
        sourceCount = std::min<size_t>(ch, kMaxSources);
        for (size_t c = 0; c < sourceCount; ++c) {
            sources[c] = scratch[c].data();
        }
        // Every channel's samples are exactly the interleaved input's.
        peak = raisePeak(peak, interleaved, frames * static_cast<int64_t>(ch));
    } else {
        sources[sourceCount++] = static_cast<const float*>(first.mData);
        if (input->mNumberBuffers >= 2) {
            const AudioBuffer& second = input->buffer(1);
            // A second channel shorter than the first cannot supply the
            // cycle's frames: drop the cycle as if it had no data at all.
            if (second.mData == nullptr || second.mDataByteSize / 4 < static_cast<uint64_t>(frames)) {
                return;
            }
            sources[sourceCount++] = static_cast<const float*>(second.mData);
        }
        for (size_t c = 0; c < sourceCount; ++c) {
            peak = raisePeak(peak, sources[c], frames);
        }
    }

    if (frames < 1) {
        return;
    }
    ring->writeDeinterleaved(std::span<const float* const>(sources.data(), sourceCount), frames, start);
    // Only this thread writes the count and raises the peak; the statistics
    // line resets the peak, so a reset may race with a raise and lose it.
    captureFrames.store(captureFrames.load(std::memory_order_relaxed) + frames, std::memory_order_relaxed);
    if (capturePeak.load(std::memory_order_relaxed) < peak) {
        capturePeak.store(peak, std::memory_order_relaxed);
    }
}
