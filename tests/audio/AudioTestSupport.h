#pragma once
// What the audio path's tests share: reach into the controller's private
// state, and buffer lists over owned sample blocks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "controller/AudioController.h"
#include "platform/coreaudio/CoreAudioTypes.h"

class AudioControllerTestAccess {
public:
    static double driverRate(AudioController& c) { return c.driverRate; }
    static double outputRate(AudioController& c) { return c.outputRate; }
    static auto& deinterleaveScratch(AudioController& c) { return c.deinterleaveScratch; }
    static auto& statsTimer(AudioController& c) { return c.statsTimer; }
    static auto& outputEngine(AudioController& c) { return c.outputEngine; }
    static auto& player(AudioController& c) { return c.player; }
    static auto& gainMixer(AudioController& c) { return c.gainMixer; }
    static bool nodesAttached(AudioController& c) { return c.nodesAttached; }
    static int64_t pidCyclesPerSecond(AudioController& c) { return c.pidCyclesPerSecond; }
    static auto& integral(AudioController& c) { return c.integral; }
    static auto& prevError(AudioController& c) { return c.prevError; }
    static float& initialRate(AudioController& c) { return c.initialRate; }
    static auto& lowestRate(AudioController& c) { return c.lowestRate; }
    static auto& highestRate(AudioController& c) { return c.highestRate; }
    static std::vector<double>& safetyHistory(AudioController& c) { return c.safetyHistory; }
    static std::shared_ptr<DispatchSourceTimer>& pidTimer(AudioController& c) { return c.pidTimer; }
    static AVAudioUnitVarispeed& varispeed(AudioController& c) { return *c.varispeed; }
    static void startPID(AudioController& c) { c.startPID(); }
    static void driftTick(AudioController& c) { c.driftTick(); }
};

// A buffer list of `buffers` buffers, each over a block of its own. A block
// is longer than its buffer by a guard of sentinel samples, so that a test
// can tell whether anything was written past a buffer's end.
class TestBufferList {
public:
    static constexpr float kSentinel = 12345.0f;
    static constexpr uint32_t kGuardSamples = 16;

    // Each buffer holds `samples[b]` Float32 samples and `channels` channels.
    TestBufferList(std::vector<uint32_t> samples, uint32_t channels = 1, float fill = 0.0f)
        : storage_(static_cast<uint32_t>(samples.size())), samples_(std::move(samples)) {
        for (uint32_t b = 0; b < buffers(); ++b) {
            blocks_.emplace_back(samples_[b] + kGuardSamples, kSentinel);
            std::fill(blocks_[b].begin(), blocks_[b].begin() + samples_[b], fill);
            storage_->buffer(b) = AudioBuffer{channels, samples_[b] * 4, blocks_[b].data()};
        }
    }
    // `buffers` mono buffers of `frames` frames each.
    static TestBufferList mono(uint32_t buffers, uint32_t frames, float fill = 0.0f) {
        return TestBufferList(std::vector<uint32_t>(buffers, frames), 1, fill);
    }

    AudioBufferList* get() { return storage_.get(); }
    uint32_t buffers() const { return static_cast<uint32_t>(samples_.size()); }
    float* data(uint32_t b) { return blocks_[b].data(); }
    std::vector<float> samples(uint32_t b) const {
        return {blocks_[b].begin(), blocks_[b].begin() + samples_[b]};
    }
    void fill(uint32_t b, float value) { std::fill(blocks_[b].begin(), blocks_[b].begin() + samples_[b], value); }
    void removeData(uint32_t b) { storage_->buffer(b).mData = nullptr; }
    // True when no guard sample after buffer b was touched.
    bool guardIntact(uint32_t b) const {
        for (uint32_t i = samples_[b]; i < blocks_[b].size(); ++i) {
            if (blocks_[b][i] != kSentinel) return false;
        }
        return true;
    }

private:
    AudioBufferListStorage storage_;
    std::vector<uint32_t> samples_;
    std::vector<std::vector<float>> blocks_;
};

// Names parameterised cases after their `name` field.
struct CaseName {
    template <typename Case>
    std::string operator()(const testing::TestParamInfo<Case>& tested) const {
        return tested.param.name;
    }
};

inline AudioTimeStamp timeStampAt(double sampleTime) {
    return AudioTimeStamp{sampleTime, 0, 1.0, 0, kAudioTimeStampSampleTimeValid, 0};
}
