#include <algorithm>
#include <cmath>

#include "platform/engine/AVAudioEngine.h"
#include "platform/engine/Resampler.h"

// The unit's render callback is set on the main thread and taken in at each
// start; the render thread uses only that copy. `rate` is the one value
// that crosses threads while rendering.
struct AVAudioUnitVarispeed::Unit final : AudioUnitInstance {
    explicit Unit(AVAudioUnitVarispeed& owner) : node(owner) {}

    OSStatus setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, const void* data,
                         uint32_t dataSize) override {
        if (id != kAudioUnitProperty_SetRenderCallback) return kAudioUnitErr_InvalidProperty;
        if (scope != kAudioUnitScope_Input) return kAudioUnitErr_InvalidScope;
        if (element != 0) return kAudioUnitErr_InvalidElement;
        if (dataSize != sizeof(AURenderCallbackStruct)) return kAudioUnitErr_InvalidPropertyValue;
        callback = *static_cast<const AURenderCallbackStruct*>(data);
        return 0;
    }

    // The resampler's source: the render callback when one is installed,
    // else the connected node.
    static void pull(void* context, uint32_t frames, float* const* channels) {
        auto* self = static_cast<Unit*>(context);
        if (self->rendering.inputProc != nullptr) {
            AudioBufferList* list = self->list.get();
            list->mNumberBuffers = 2;
            for (uint32_t c = 0; c < 2; ++c) list->buffer(c) = {1, frames * uint32_t{sizeof(float)}, channels[c]};
            AudioTimeStamp time{};
            time.mSampleTime = self->inputSampleTime;
            time.mFlags = kAudioTimeStampSampleTimeValid;
            AudioUnitRenderActionFlags flags = 0;
            if (self->rendering.inputProc(self->rendering.inputProcRefCon, &flags, &time, 0, frames, list) != 0) {
                std::fill_n(channels[0], frames, 0.0f);
                std::fill_n(channels[1], frames, 0.0f);
            }
        } else {
            self->node.pullInput(frames, channels);
        }
        self->inputSampleTime += frames;
    }

    AVAudioUnitVarispeed& node;
    std::atomic<float> rate{1.0f};
    AURenderCallbackStruct callback{nullptr, nullptr};
    AURenderCallbackStruct rendering{nullptr, nullptr};
    Resampler resampler{kAudioEngineMaxBlockFrames};
    AudioBufferListStorage list{2};
    double inputSampleTime = 0.0;
};

AVAudioUnitVarispeed::AVAudioUnitVarispeed() : unit_(std::make_unique<Unit>(*this)) {}
AVAudioUnitVarispeed::~AVAudioUnitVarispeed() = default;

float AVAudioUnitVarispeed::rate() const { return unit_->rate.load(std::memory_order_relaxed); }

void AVAudioUnitVarispeed::setRate(float rate) {
    if (std::isnan(rate)) return;
    unit_->rate.store(std::clamp(rate, 0.25f, 4.0f), std::memory_order_relaxed);
}

AudioUnit AVAudioUnitVarispeed::audioUnit() { return unit_.get(); }

// The converter is set up for the ratio the unit starts at; the drift
// trimming moves only a little away from it.
void AVAudioUnitVarispeed::prepareRender() {
    unit_->rendering = unit_->callback;
    unit_->resampler.prepare(inputPerOutput());
}

void AVAudioUnitVarispeed::resetRenderState() {
    unit_->resampler.reset();
    unit_->inputSampleTime = 0.0;
}

// Connections at different rates add their ratio to the unit's own.
double AVAudioUnitVarispeed::inputPerOutput() const {
    double in = inputRate();
    double out = outputRate();
    double formats = in > 0.0 && out > 0.0 ? in / out : 1.0;
    return static_cast<double>(rate()) * formats;
}

void AVAudioUnitVarispeed::render(uint32_t frames, float* const* channels, const BlockFinish& finish) {
    unit_->resampler.render(channels, frames, inputPerOutput(), &Unit::pull, unit_.get(), finish);
}

// The time skipped passes on the input side too, so that the callback's time
// stamps keep to the device's clock; a connected source skips with it.
void AVAudioUnitVarispeed::skip(double frames) {
    double input = frames * inputPerOutput();
    unit_->inputSampleTime += input;
    if (unit_->rendering.inputProc == nullptr) skipInput(input);
}
