#pragma once
// A fresh simulated server per test on the manual clock, the graph the
// controller builds (player -> varispeed -> gain mixer -> main mixer ->
// output, a render callback on the varispeed's input), a tone-making render
// callback that checks the time stamps it is given, and a sine fit that
// reads level and pitch back from a device's recording.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/engine/AVAudioEngine.h"
#include "platform/sim/SimAudioServer.h"

namespace enginetest {

inline dispatch::ManualClock& manualClock() { return static_cast<dispatch::ManualClock&>(dispatch::clock()); }

// The render callback's reference value: input sample n is
// amplitude * sin(2 pi frequency n / rate + phase), n taken from the time
// stamp.
// Time stamps must carry a valid sample time that starts at 0 and then
// continues where the previous pull ended; `starts` counts the pulls at 0
// and `gaps` those that neither start nor continue.
struct ToneSource {
    double rate = 48000.0;
    double frequency = 1000.0;
    float amplitude = 0.25f;
    double phase = 0.0;

    std::atomic<int64_t> calls{0};
    std::atomic<int64_t> framesPulled{0};       // since the latest start
    std::atomic<int64_t> starts{0};
    std::atomic<int64_t> gaps{0};
    std::atomic<double> end{0.0};               // sample time after the latest pull
    std::atomic<uint32_t> largestPull{0};

    static OSStatus render(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp* time, uint32_t,
                           uint32_t frames, AudioBufferList* list) {
        auto& self = *static_cast<ToneSource*>(refCon);
        self.calls.fetch_add(1, std::memory_order_relaxed);
        bool valid = (time->mFlags & kAudioTimeStampSampleTimeValid) != 0;
        if (valid && time->mSampleTime == 0.0) {
            self.starts.fetch_add(1, std::memory_order_relaxed);
            self.framesPulled.store(0, std::memory_order_relaxed);
        } else if (!valid || time->mSampleTime != self.end.load(std::memory_order_relaxed)) {
            self.gaps.fetch_add(1, std::memory_order_relaxed);
        }
        self.end.store(time->mSampleTime + frames, std::memory_order_relaxed);
        self.framesPulled.fetch_add(frames, std::memory_order_relaxed);
        if (frames > self.largestPull.load(std::memory_order_relaxed)) {
            self.largestPull.store(frames, std::memory_order_relaxed);
        }
        double step = 2.0 * std::numbers::pi * self.frequency / self.rate;
        for (uint32_t b = 0; b < list->mNumberBuffers; ++b) {
            auto* out = static_cast<float*>(list->buffer(b).mData);
            for (uint32_t i = 0; i < frames; ++i) {
                out[i] = self.amplitude * static_cast<float>(std::sin(step * (time->mSampleTime + i) + self.phase));
            }
        }
        return 0;
    }
};

// Least-squares fit of a sine of known frequency (plus an offset) to
// samples[from, to): its amplitude and the rms of what it leaves. A small
// residual shows the recording holds that very frequency.
struct ToneFit {
    double amplitude;
    double residual;
};

inline ToneFit fitTone(const std::vector<float>& samples, size_t from, size_t to, double frequency, double rate) {
    double w = 2.0 * std::numbers::pi * frequency / rate;
    double m[3][3] = {}, v[3] = {};
    for (size_t n = from; n < to; ++n) {
        double t = static_cast<double>(n - from);
        double basis[3] = {std::sin(w * t), std::cos(w * t), 1.0};
        for (int i = 0; i < 3; ++i) {
            v[i] += basis[i] * samples[n];
            for (int j = 0; j < 3; ++j) m[i][j] += basis[i] * basis[j];
        }
    }
    for (int i = 0; i < 3; ++i) {
        for (int k = i + 1; k < 3; ++k) {
            double f = m[k][i] / m[i][i];
            for (int j = i; j < 3; ++j) m[k][j] -= f * m[i][j];
            v[k] -= f * v[i];
        }
    }
    double x[3];
    for (int i = 2; i >= 0; --i) {
        double s = v[i];
        for (int j = i + 1; j < 3; ++j) s -= m[i][j] * x[j];
        x[i] = s / m[i][i];
    }
    double sum = 0.0;
    for (size_t n = from; n < to; ++n) {
        double t = static_cast<double>(n - from);
        double e = samples[n] - (x[0] * std::sin(w * t) + x[1] * std::cos(w * t) + x[2]);
        sum += e * e;
    }
    return {std::hypot(x[0], x[1]), std::sqrt(sum / static_cast<double>(to - from))};
}

inline double decibels(double ratio) { return 20.0 * std::log10(ratio); }

// The controller's graph on a fresh engine; with `limiter` set, that node
// sits between the mixer and the main mixer.
struct Graph {
    std::shared_ptr<AVAudioEngine> engine = std::make_shared<AVAudioEngine>();
    std::shared_ptr<AVAudioPlayerNode> player = std::make_shared<AVAudioPlayerNode>();
    std::shared_ptr<AVAudioUnitVarispeed> varispeed = std::make_shared<AVAudioUnitVarispeed>();
    std::shared_ptr<AVAudioMixerNode> mixer = std::make_shared<AVAudioMixerNode>();
    std::shared_ptr<AVAudioUnitPeakLimiter> limiter;

    void attach() {
        engine->attachNode(player);
        engine->attachNode(varispeed);
        engine->attachNode(mixer);
        if (limiter) engine->attachNode(limiter);
    }
    void bind(AudioObjectID device) {
        AudioUnitSetProperty(engine->outputNode().audioUnit(), kAudioOutputUnitProperty_CurrentDevice,
                             kAudioUnitScope_Output, 0, &device, sizeof device);
    }
    void connect(double rate) {
        AVAudioFormat format(rate, 2);
        engine->connect(player, varispeed, format);
        engine->connect(varispeed, mixer, format);
        if (limiter) {
            engine->connect(mixer, limiter, format);
            engine->connect(limiter, engine->mainMixerNodePtr(), format);
        } else {
            engine->connect(mixer, engine->mainMixerNodePtr(), format);
        }
    }
    void install(ToneSource& source) {
        AURenderCallbackStruct callback{&ToneSource::render, &source};
        AudioUnitSetProperty(varispeed->audioUnit(), kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0,
                             &callback, sizeof callback);
    }
    // Attaches, binds, connects at `rate` and installs `source`, as a build does.
    void build(AudioObjectID device, double rate, ToneSource& source) {
        attach();
        bind(device);
        connect(rate);
        install(source);
        engine->prepare();
    }
    std::optional<Error> start() {
        std::optional<Error> error;
        bool started = engine->startAndReturnError(&error);
        EXPECT_EQ(started, !error.has_value());
        return error;
    }
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override { server = sim::SimAudioServer::install(); }
    void TearDown() override {
        graph.engine->stop();
        manualClock().settle();
    }

    static void advance(double seconds) { manualClock().advance(DispatchTimeInterval::seconds(seconds).nanoseconds); }

    AudioObjectID addDevice(double rate = 48000.0, uint32_t channels = 2) {
        return server->addDevice({.uid = "out-" + std::to_string(++devices), .name = "Speakers",
                                  .nominalRate = rate, .outputChannels = channels});
    }

    std::shared_ptr<sim::SimAudioServer> server;
    Graph graph;  // made after the server, so it goes first
    int devices = 0;
};

}  // namespace enginetest
