// One 512-frame stereo cycle of each real-time step of the audio path, each
// timed beside a memcpy of the cycle's 4096 bytes in the same run, so that the
// ratio (counter x_memcpy) means the same on any machine. Both are timed in
// batches of 64, alternately, with the steady clock; the reported time is
// the step's, per cycle. Each runs a fixed number of batches: with manual
// timing a time-bounded run would spend most of its time in the memcpy.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/ControllerSlot.h"
#include "audio/RenderPath.h"
#include "audio/RingBuffer.h"
#include "controller/AudioController.h"
#include "platform/coreaudio/CoreAudioTypes.h"

namespace {

constexpr uint32_t kFrames = 512;
constexpr uint32_t kChannels = 2;
constexpr size_t kCycleBytes = kFrames * kChannels * sizeof(float);
constexpr int kBatch = 64;

using Clock = std::chrono::steady_clock;

// Runs `step` in batches beside batches of a memcpy of kCycleBytes.
template <typename Step>
void besideMemcpy(benchmark::State& state, Step&& step) {
    std::vector<std::byte> from(kCycleBytes, std::byte{1});
    std::vector<std::byte> to(kCycleBytes);
    double stepSeconds = 0.0;
    double copySeconds = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) step();
        const auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            std::memcpy(to.data(), from.data(), kCycleBytes);
            benchmark::DoNotOptimize(to.data());
            benchmark::ClobberMemory();
        }
        const auto t2 = Clock::now();
        const double batch = std::chrono::duration<double>(t1 - t0).count();
        stepSeconds += batch;
        copySeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(batch / kBatch);
    }
    const double cycles = static_cast<double>(state.iterations()) * kBatch;
    state.counters["memcpy_ns"] = copySeconds / cycles * 1e9;
    state.counters["x_memcpy"] = stepSeconds / copySeconds;
}

struct Buffers {
    explicit Buffers(uint32_t buffers, uint32_t samplesEach, uint32_t channelsEach)
        : list(buffers), blocks(buffers, std::vector<float>(samplesEach, 0.25f)) {
        for (uint32_t b = 0; b < buffers; ++b) {
            list->buffer(b) = AudioBuffer{channelsEach, samplesEach * 4, blocks[b].data()};
        }
    }
    AudioBufferListStorage list;
    std::vector<std::vector<float>> blocks;
};

void BM_RingWrite(benchmark::State& state) {
    RingBuffer ring(kChannels, 96000);
    std::vector<float> left(kFrames, 0.5f);
    std::vector<float> right(kFrames, -0.5f);
    const float* sources[kChannels] = {left.data(), right.data()};
    int64_t position = 0;
    besideMemcpy(state, [&] {
        ring.writeDeinterleaved(sources, kFrames, position);
        position += kFrames;
    });
}

void BM_RingRead(benchmark::State& state) {
    RingBuffer ring(kChannels, 96000);
    std::vector<float> samples(kFrames, 0.5f);
    const float* sources[kChannels] = {samples.data(), samples.data()};
    for (int64_t p = 0; p < 96000; p += kFrames) ring.writeDeinterleaved(sources, kFrames, p);
    Buffers out(kChannels, kFrames, 1);
    int64_t from = 40000;
    besideMemcpy(state, [&] {
        ring.read(out.list.get(), from, from + kFrames);
        benchmark::DoNotOptimize(out.blocks[0].data());
        from = from + kFrames < 95000 ? from + kFrames : 40000;  // inside what is held, wrapping slots too
    });
}

// handleCaptureBuffers on one interleaved stereo buffer: de-interleave,
// ring write, peak.
void BM_CaptureCycle(benchmark::State& state) {
    const auto controller = std::make_shared<AudioController>();
    controller->ring = std::make_shared<RingBuffer>(kChannels, 96000);
    controller->captureRunning = true;
    Buffers input(1, kFrames * kChannels, kChannels);
    AudioTimeStamp time{0.0, 0, 1.0, 0, kAudioTimeStampSampleTimeValid, 0};
    controller->handleCaptureBuffers(input.list.get(), &time);  // makes the scratch blocks
    besideMemcpy(state, [&] { controller->handleCaptureBuffers(input.list.get(), &time); });
}

// The render callback in steady state, through the process-wide slot: the
// window, one ring read and the peak over both buffers.
void BM_RenderCycle(benchmark::State& state) {
    const auto controller = std::make_shared<AudioController>();
    controller->ring = std::make_shared<RingBuffer>(kChannels, 96000);
    std::vector<float> samples(kFrames, 0.5f);
    const float* sources[kChannels] = {samples.data(), samples.data()};
    for (int64_t p = 0; p < 96000; p += kFrames) controller->ring->writeDeinterleaved(sources, kFrames, p);
    controller->captureLastSampleTime = 96000.0;
    controller->captureRunning = true;
    audioController.set(controller);

    Buffers out(kChannels, kFrames, 1);
    AudioUnitRenderActionFlags flags = 0;
    AudioTimeStamp time{0.0, 0, 1.0, 0, kAudioTimeStampSampleTimeValid, 0};
    outputRenderCallback(nullptr, &flags, &time, 0, kFrames, out.list.get());  // computes the offsets
    controller->sampleOffset = 40000.0;
    besideMemcpy(state, [&] {
        time.mSampleTime = time.mSampleTime + kFrames < 50000.0 ? time.mSampleTime + kFrames : 0.0;
        outputRenderCallback(nullptr, &flags, &time, 0, kFrames, out.list.get());
        benchmark::DoNotOptimize(out.blocks[0].data());
    });
    audioController.reset();
}

constexpr int64_t kBatches = 4000;
BENCHMARK(BM_RingWrite)->UseManualTime()->Iterations(kBatches);
BENCHMARK(BM_RingRead)->UseManualTime()->Iterations(kBatches);
BENCHMARK(BM_CaptureCycle)->UseManualTime()->Iterations(kBatches);
BENCHMARK(BM_RenderCycle)->UseManualTime()->Iterations(kBatches);

}  // namespace

BENCHMARK_MAIN();
