// The engine's whole output render for one 512-frame device cycle
// (varispeed, gain mixer, peak limiter when on, main mixer, output node,
// channel mapping), beside the bare cost of the render callback it pulls (a
// trivial callback filling 512 frames), in the same run. The varispeed's
// resampler and the limiter are also timed on their own, per frame of the
// same cycle: the limiter should cost at most a quarter of the varispeed.
//
// The engine plays on a stand-in server that answers the device's nominal
// rate and keeps the I/O procedure the engine registers, so the benchmark
// calls that procedure itself, cycle after cycle, on its own thread.
// bench/engine_render_callgrind.sh counts the BM_EngineCycle cases in
// instructions per frame, which a shared machine's load does not move.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "platform/coreaudio/AudioServer.h"
#include "platform/engine/AVAudioEngine.h"
#include "platform/engine/PeakLimiter.h"
#include "platform/engine/Resampler.h"

namespace {

constexpr uint32_t kCycle = 512;
constexpr AudioObjectID kDevice = 2;

// One output device with a nominal rate; the registered procedure is kept
// for the benchmark to call.
class StandInServer final : public AudioServer {
public:
    double deviceRate = 48000.0;
    AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;

    bool hasProperty(AudioObjectID, const AudioObjectPropertyAddress&) override { return false; }
    OSStatus getPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress&, uint32_t, const void*,
                                 uint32_t&) override {
        return kAudioHardwareUnknownPropertyError;
    }
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t, const void*,
                             uint32_t& size, void* data) override {
        if (object != kDevice || address.mSelector != kAudioDevicePropertyNominalSampleRate || size < sizeof(double)) {
            return kAudioHardwareUnknownPropertyError;
        }
        *static_cast<double*>(data) = deviceRate;
        size = sizeof(double);
        return 0;
    }
    OSStatus setPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, uint32_t, const void*, uint32_t,
                             const void*) override {
        return kAudioHardwareUnknownPropertyError;
    }
    OSStatus addPropertyListener(AudioObjectID, const AudioObjectPropertyAddress&, DispatchQueue*,
                                 AudioObjectPropertyListenerBlock) override {
        return kAudioHardwareUnsupportedOperationError;
    }
    OSStatus removePropertyListener(AudioObjectID, const AudioObjectPropertyAddress&, DispatchQueue*,
                                    const AudioObjectPropertyListenerBlock&) override {
        return kAudioHardwareUnsupportedOperationError;
    }
    OSStatus createProcessTap(const CATapDescription&, AudioObjectID&) override {
        return kAudioHardwareUnsupportedOperationError;
    }
    OSStatus destroyProcessTap(AudioObjectID) override { return kAudioHardwareUnsupportedOperationError; }
    OSStatus createAggregateDevice(const CFDictionary&, AudioObjectID&) override {
        return kAudioHardwareUnsupportedOperationError;
    }
    OSStatus destroyAggregateDevice(AudioObjectID) override { return kAudioHardwareUnsupportedOperationError; }
    OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc p, void* data,
                            AudioDeviceIOProcID& outProcID) override {
        if (device != kDevice) return kAudioHardwareBadObjectError;
        proc = p;
        clientData = data;
        outProcID = &record_;
        return 0;
    }
    OSStatus destroyIOProcID(AudioObjectID, AudioDeviceIOProcID) override {
        proc = nullptr;
        return 0;
    }
    OSStatus deviceStart(AudioObjectID, AudioDeviceIOProcID) override { return 0; }
    OSStatus deviceStop(AudioObjectID, AudioDeviceIOProcID) override { return 0; }

private:
    AudioDeviceIOProcRecord record_{};
};

// The trivial render callback: a constant into every buffer.
OSStatus fillCallback(void*, AudioUnitRenderActionFlags*, const AudioTimeStamp*, uint32_t, uint32_t frames,
                      AudioBufferList* list) {
    for (uint32_t b = 0; b < list->mNumberBuffers; ++b) {
        std::fill_n(static_cast<float*>(list->buffer(b).mData), frames, 0.125f);
    }
    return 0;
}

// Two channels of one device cycle.
struct CycleBuffers {
    std::vector<float> samples = std::vector<float>(2 * kCycle);
    AudioBufferListStorage list{2};

    CycleBuffers() {
        list->mNumberBuffers = 2;
        for (uint32_t c = 0; c < 2; ++c) list->buffer(c) = {1, kCycle * 4, samples.data() + c * kCycle};
    }
};

void BM_BareCallback(benchmark::State& state) {
    CycleBuffers buffers;
    AudioTimeStamp time{};
    time.mFlags = kAudioTimeStampSampleTimeValid;
    AudioUnitRenderActionFlags flags = 0;
    for (auto _ : state) {
        fillCallback(nullptr, &flags, &time, 0, kCycle, buffers.list.get());
        time.mSampleTime += kCycle;
        benchmark::DoNotOptimize(buffers.samples.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kCycle);
}

// Seconds per frame, printed as ns per frame.
benchmark::Counter perFrame(const benchmark::State& state) {
    return benchmark::Counter(static_cast<double>(state.iterations()) * kCycle,
                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The varispeed's work on its own: one cycle resampled at a trimmed rate
// from the trivial callback's frames.
void BM_VarispeedResampler(benchmark::State& state) {
    Resampler resampler(kAudioEngineMaxBlockFrames);
    CycleBuffers buffers;
    float* out[2] = {buffers.samples.data(), buffers.samples.data() + kCycle};
    auto pull = [](void*, uint32_t frames, float* const* channels) {
        std::fill_n(channels[0], frames, 0.125f);
        std::fill_n(channels[1], frames, 0.125f);
    };
    for (auto _ : state) {
        resampler.render(out, kCycle, 1.0001, pull, nullptr);
        benchmark::DoNotOptimize(buffers.samples.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_frame"] = perFrame(state);
}

// The limiter on its own over one cycle: `range(0)` 0 plays a quiet tone it
// passes through, 1 full-scale noise at x10 that it limits all the time.
void BM_PeakLimiter(benchmark::State& state) {
    PeakLimiter limiter;
    limiter.prepare(48000.0);
    std::vector<float> source(2 * 48000);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> uniform(-10.0f, 10.0f);
    for (size_t n = 0; n < source.size(); ++n) {
        source[n] = state.range(0) == 0 ? 0.2f * static_cast<float>(n % 48) / 48.0f : uniform(random);
    }
    CycleBuffers buffers;
    size_t at = 0;
    for (auto _ : state) {
        // The copy (a few hundredths of a ns per frame) is timed too: pausing
        // the timer costs more than the cycle.
        std::copy_n(source.begin() + static_cast<long>(at), 2 * kCycle, buffers.samples.begin());
        at = at + 4 * kCycle <= source.size() ? at + 2 * kCycle : 0;
        limiter.process(buffers.samples.data(), buffers.samples.data() + kCycle, kCycle);
        benchmark::DoNotOptimize(buffers.samples.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_frame"] = perFrame(state);
}

// The controller's graph with the trivial callback on the varispeed's input,
// at varispeed rate `range(0)` / 100000, on a device at `range(1)` Hz, with
// the limiter when `range(2)` is 1.
void BM_EngineCycle(benchmark::State& state) {
    auto server = std::make_shared<StandInServer>();
    server->deviceRate = static_cast<double>(state.range(1));
    AudioServer::install(server);
    {
        AVAudioEngine engine;
        auto player = std::make_shared<AVAudioPlayerNode>();
        auto varispeed = std::make_shared<AVAudioUnitVarispeed>();
        auto mixer = std::make_shared<AVAudioMixerNode>();
        auto limiter = std::make_shared<AVAudioUnitPeakLimiter>();
        const bool limited = state.range(2) == 1;
        engine.attachNode(player);
        engine.attachNode(varispeed);
        engine.attachNode(mixer);
        if (limited) engine.attachNode(limiter);
        AudioObjectID device = kDevice;
        AudioUnitSetProperty(engine.outputNode().audioUnit(), kAudioOutputUnitProperty_CurrentDevice,
                             kAudioUnitScope_Output, 0, &device, sizeof device);
        AVAudioFormat format(48000.0, 2);
        engine.connect(player, varispeed, format);
        engine.connect(varispeed, mixer, format);
        if (limited) {
            engine.connect(mixer, limiter, format);
            engine.connect(limiter, engine.mainMixerNodePtr(), format);
        } else {
            engine.connect(mixer, engine.mainMixerNodePtr(), format);
        }
        AURenderCallbackStruct callback{&fillCallback, nullptr};
        AudioUnitSetProperty(varispeed->audioUnit(), kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0,
                             &callback, sizeof callback);
        varispeed->setRate(static_cast<float>(static_cast<double>(state.range(0)) / 100000.0));
        mixer->setOutputVolume(2.0f);
        std::optional<Error> error;
        if (!engine.startAndReturnError(&error) || server->proc == nullptr) {
            state.SkipWithError(error ? error->localizedDescription().c_str() : "no I/O procedure");
            return;
        }

        CycleBuffers buffers;
        AudioTimeStamp time{};
        time.mFlags = kAudioTimeStampSampleTimeValid;
        for (int i = 0; i < 16; ++i) {
            server->proc(kDevice, &time, nullptr, &time, buffers.list.get(), &time, server->clientData);
        }
        for (auto _ : state) {
            server->proc(kDevice, &time, nullptr, &time, buffers.list.get(), &time, server->clientData);
            time.mSampleTime += kCycle;
            benchmark::DoNotOptimize(buffers.samples.data());
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(state.iterations() * kCycle);
        state.counters["ns_per_frame"] = perFrame(state);
        engine.stop();
    }
    AudioServer::install(nullptr);
}

}  // namespace

BENCHMARK(BM_BareCallback);
BENCHMARK(BM_VarispeedResampler);
BENCHMARK(BM_PeakLimiter)->ArgNames({"limiting"})->Arg(0)->Arg(1);
BENCHMARK(BM_EngineCycle)
    ->ArgNames({"rate_e5", "deviceHz", "limiter"})
    ->Args({100000, 48000, 0})
    ->Args({100010, 48000, 0})
    ->Args({100010, 48000, 1})
    ->Args({91875, 48000, 0})
    ->Args({100000, 44100, 0});

BENCHMARK_MAIN();
