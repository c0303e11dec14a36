#include "audio/RenderPath.h"

#include <cmath>
#include <cstring>

#include "audio/ControllerSlot.h"
#include "audio/Peak.h"
#include "audio/SamplePosition.h"
#include "controller/AudioController.h"
#include "device/CA.h"

void fillSilent(AudioBufferList* list) {
    for (uint32_t b = 0; b < list->mNumberBuffers; ++b) {
        AudioBuffer& buffer = list->buffer(b);
        if (buffer.mData != nullptr) {
            std::memset(buffer.mData, 0, buffer.mDataByteSize);
        }
    }
}

namespace {

// Whatever an application played, the chain after this point sees only
// numbers: a NaN or an infinity from the capture becomes silence here, so it
// neither reaches the speakers nor lingers in the varispeed's history.
void silenceNonFinite(float* samples, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (!std::isfinite(samples[i])) samples[i] = 0.0f;
    }
}

}  // namespace

// The window is tied to the capture once, and drift control then steers the
// distance only slowly, within 0.2 %. Two stretches of time it cannot close:
// - A capture that stalls for longer than the margin lets the window run past
//   everything captured; when the capture resumes, its position carries on
//   from where it stopped, so the window stays ahead for good (drift control
//   only steers a positive distance). Once the capture is seen moving again
//   with the window still ahead, the next render ties the timelines afresh,
//   as the first render after an engine build does. While the capture stands
//   still nothing is re-read.
// - An output that stands while the capture runs on leaves the window more
//   than the ring's capacity behind: nothing it reads is held any more, and
//   closing the distance would take hours of silence. The next render ties
//   the timelines afresh at once.
void AudioController::resynchroniseStrayWindow(int64_t readFrom) {
    const double captured = captureLastSampleTime.load(std::memory_order_relaxed);
    const double overtaken = overtakenAtCapture.load(std::memory_order_relaxed);
    const auto from = static_cast<double>(readFrom);
    if (from < captured - static_cast<double>(ring->capacity)) {
        overtakenAtCapture.store(-1.0, std::memory_order_relaxed);
        outputLastSampleTime.store(-1.0, std::memory_order_relaxed);
    } else if (from < captured) {
        overtakenAtCapture.store(-1.0, std::memory_order_relaxed);
    } else if (overtaken != -1.0 && captured > overtaken) {
        overtakenAtCapture.store(-1.0, std::memory_order_relaxed);
        outputLastSampleTime.store(-1.0, std::memory_order_relaxed);
    } else {
        overtakenAtCapture.store(captured, std::memory_order_relaxed);
    }
}

// The borrowed controller keeps its ring alive for the call, so the ring is
// used through a plain pointer: the render thread never owns, and so never
// frees, anything.
OSStatus outputRenderCallback(void*, AudioUnitRenderActionFlags*, const AudioTimeStamp* inTimeStamp, uint32_t,
                              uint32_t inNumberFrames, AudioBufferList* ioData) {
    const ControllerSlot::Borrow controller = audioController.borrow();
    if (!controller || !controller->captureRunning.load(std::memory_order_relaxed) ||
        controller->captureLastSampleTime.load(std::memory_order_relaxed) == -1.0) {
        if (ioData != nullptr) {
            fillSilent(ioData);
        }
        return 0;
    }
    if (ioData == nullptr) {
        return 0;
    }

    const double t = inTimeStamp->mSampleTime;
    const double previous = controller->outputLastSampleTime.load(std::memory_order_relaxed);
    controller->outputLastSampleTime.store(t, std::memory_order_relaxed);
    if (previous == -1.0) {
        // First render since the engine was built: tie the output timeline to
        // the capture position and play silence.
        controller->computeOffset();
        fillSilent(ioData);
        return 0;
    }

    controller->outputPulls.store(controller->outputPulls.load(std::memory_order_relaxed) + 1,
                                  std::memory_order_relaxed);
    const double fromTime = (t + controller->sampleOffset.load(std::memory_order_relaxed)) -
                            controller->safetyOffset.load(std::memory_order_relaxed);
    const int64_t from = positionFromSampleTime(fromTime);
    const int64_t to = saturatingAdd(from, inNumberFrames);
    controller->lastReadFrom.store(from, std::memory_order_relaxed);
    controller->lastReadTo.store(to, std::memory_order_relaxed);
    controller->resynchroniseStrayWindow(from);
    controller->ring->read(ioData, from, to);

    float peak = 0.0f;
    for (uint32_t b = 0; b < ioData->mNumberBuffers; ++b) {
        const AudioBuffer& buffer = ioData->buffer(b);
        if (buffer.mData != nullptr) {
            silenceNonFinite(static_cast<float*>(buffer.mData), buffer.mDataByteSize / 4);
            peak = raisePeak(peak, static_cast<const float*>(buffer.mData), buffer.mDataByteSize / 4);
        }
    }
    if (controller->outputPeak.load(std::memory_order_relaxed) < peak) {
        controller->outputPeak.store(peak, std::memory_order_relaxed);
    }
    return 0;
}

// The four latencies are added in 64 bits: a device that reports absurd
// values yields a large margin, not one that wrapped around.
void AudioController::computeOffset() {
    overtakenAtCapture.store(-1.0, std::memory_order_relaxed);
    const AudioObjectID aggregate = captureAggID.load(std::memory_order_relaxed);
    const AudioObjectID capture = aggregate != 0 ? aggregate : driverID.load(std::memory_order_relaxed);
    const AudioObjectID output = outputID.load(std::memory_order_relaxed);
    const uint64_t inputSafety = CA::safetyOffset(capture, kAudioObjectPropertyScopeInput);
    const uint64_t inputBuffer = CA::bufferFrameSize(capture, kAudioObjectPropertyScopeInput);
    const uint64_t outputSafety = CA::safetyOffset(output, kAudioObjectPropertyScopeOutput);
    const uint64_t outputBuffer = CA::bufferFrameSize(output, kAudioObjectPropertyScopeOutput);
    safetyOffset.store(static_cast<double>(inputSafety + outputSafety + inputBuffer + outputBuffer),
                       std::memory_order_relaxed);
    sampleOffset.store(captureLastSampleTime.load(std::memory_order_relaxed) -
                           outputLastSampleTime.load(std::memory_order_relaxed),
                       std::memory_order_relaxed);
}

void AudioController::resetOffsets() {
    integral.store(0.0, std::memory_order_relaxed);
    varispeed->setRate(initialRate);
    computeOffset();
}
