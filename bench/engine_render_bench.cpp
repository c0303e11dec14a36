// The engine's whole output render for one 512-frame device cycle
// (varispeed, gain mixer, main mixer, output node, channel mapping), beside
// the bare cost of the render callback it pulls (a trivial callback filling
// 512 frames), in the same run.
//
// The engine plays on a stand-in server that answers the device's nominal
// rate and keeps the I/O procedure the engine registers, so the benchmark
// calls that procedure itself, cycle after cycle, on its own thread.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/coreaudio/AudioServer.h"
#include "platform/engine/AVAudioEngine.h"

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

// The controller's graph with the trivial callback on the varispeed's input,
// at varispeed rate `range(0)` / 100000, on a device at `range(1)` Hz.
void BM_EngineCycle(benchmark::State& state) {
    auto server = std::make_shared<StandInServer>();
    server->deviceRate = static_cast<double>(state.range(1));
    AudioServer::install(server);
    {
        AVAudioEngine engine;
        auto player = std::make_shared<AVAudioPlayerNode>();
        auto varispeed = std::make_shared<AVAudioUnitVarispeed>();
        auto mixer = std::make_shared<AVAudioMixerNode>();
        engine.attachNode(player);
        engine.attachNode(varispeed);
        engine.attachNode(mixer);
        AudioObjectID device = kDevice;
        AudioUnitSetProperty(engine.outputNode().audioUnit(), kAudioOutputUnitProperty_CurrentDevice,
                             kAudioUnitScope_Output, 0, &device, sizeof device);
        AVAudioFormat format(48000.0, 2);
        engine.connect(player, varispeed, format);
        engine.connect(varispeed, mixer, format);
        engine.connect(mixer, engine.mainMixerNodePtr(), format);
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
        engine.stop();
    }
    AudioServer::install(nullptr);
}

}  // namespace

BENCHMARK(BM_BareCallback);
BENCHMARK(BM_EngineCycle)
    ->ArgNames({"rate_e5", "deviceHz"})
    ->Args({100000, 48000})
    ->Args({100010, 48000})
    ->Args({91875, 48000})
    ->Args({100000, 44100});

BENCHMARK_MAIN();
