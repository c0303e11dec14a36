#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/CFTypes.h"
#include "platform/engine/AVAudioEngine.h"
#include "platform/engine/Resampler.h"

namespace {

constexpr const char* kDomain = "kwamp.engine";

double nominalRate(AudioObjectID device) {
    AudioObjectPropertyAddress address{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    double rate = 0.0;
    uint32_t size = sizeof(rate);
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &rate) != 0 || size != sizeof(rate)) return 0.0;
    return std::isfinite(rate) && rate > 0.0 ? rate : 0.0;
}

std::string deviceName(AudioObjectID device) {
    AudioObjectPropertyAddress address{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    CFStringRef name = nullptr;
    uint32_t size = sizeof(name);
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &name) != 0 || name == nullptr) return "?";
    std::string text = CFStringGetUTF8(name);
    CFRelease(reinterpret_cast<CFTypeRef>(name));  // a string is an object at the same address
    return text;
}

Error deviceError(AudioObjectID device, OSStatus status, const std::string& what) {
    return Error(kDomain, status,
                 "kwamp.engine: output device " + std::to_string(device) + " \"" + deviceName(device) + "\" " + what +
                     " (status " + std::to_string(status) + ")");
}

}  // namespace

// The device binding is set on the main thread and taken in by each start.
// While the I/O procedure runs, the render thread alone touches `block` and
// the resampler; the main thread touches them only before the start and
// after the stop.
struct AVAudioOutputNode::Unit final : AudioUnitInstance {
    explicit Unit(AVAudioOutputNode& owner) : node(owner) {}

    OSStatus setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, const void* data,
                         uint32_t dataSize) override {
        if (id != kAudioOutputUnitProperty_CurrentDevice) return kAudioUnitErr_InvalidProperty;
        if (scope != kAudioUnitScope_Output && scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
        if (element != 0) return kAudioUnitErr_InvalidElement;
        if (dataSize != sizeof(AudioObjectID)) return kAudioUnitErr_InvalidPropertyValue;
        device = *static_cast<const AudioObjectID*>(data);
        return 0;
    }

    // What reaches a device is a finite number: a NaN or an infinity (an
    // overflow upstream, a capture gone wrong) becomes silence in the
    // chain's last pass, before the converter, whose history one such
    // sample would spoil for good, and in the converter's last pass, which
    // a filter's overshoot near full scale can take past any float.
    static void pullChain(void* context, uint32_t frames, float* const* channels) {
        static_cast<Unit*>(context)->node.pullInput(frames, channels, BlockFinish::finiteOnly());
    }

    void renderBlock(uint32_t frames, float* const* channels) {
        if (resampler && ratio != 1.0) {
            resampler->render(channels, frames, ratio, &pullChain, this, BlockFinish::finiteOnly());
        } else {
            pullChain(this, frames, channels);
        }
    }

    // Two buffers that do not overlap take the chain's channels as they are
    // rendered, with no copy.
    static bool takesChannels(const AudioBufferList* output, uint32_t frames) {
        if (output->mNumberBuffers != 2) return false;
        const auto left = reinterpret_cast<uintptr_t>(output->buffer(0).mData);
        const auto right = reinterpret_cast<uintptr_t>(output->buffer(1).mData);
        const uintptr_t bytes = uintptr_t{frames} * sizeof(float);
        return left != 0 && right != 0 && (left + bytes <= right || right + bytes <= left);
    }

    // One device cycle: the chain rendered block by block into every buffer
    // of the output list (one channel per buffer). Device time that went by
    // since the last cycle without one (a cycle missed, a device away for a
    // while) goes by for the chain too, unrendered.
    static OSStatus ioProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                           AudioBufferList* output, const AudioTimeStamp* outputTime, void* clientData) {
        if (output == nullptr || output->mNumberBuffers == 0) return 0;
        auto* self = static_cast<Unit*>(clientData);
        if (self->node.takePendingReset()) self->node.resetRenderState();
        uint32_t buffers = output->mNumberBuffers;
        uint32_t frames = UINT32_MAX;
        for (uint32_t b = 0; b < buffers; ++b) {
            const AudioBuffer& buffer = output->buffer(b);
            if (buffer.mData != nullptr) frames = std::min<uint32_t>(frames, buffer.mDataByteSize / sizeof(float));
        }
        if (frames == UINT32_MAX) return 0;
        if (outputTime != nullptr && (outputTime->mFlags & kAudioTimeStampSampleTimeValid) != 0) {
            double time = outputTime->mSampleTime;
            if (self->nextDeviceTime >= 0.0 && time > self->nextDeviceTime) {
                self->node.skipInput((time - self->nextDeviceTime) * self->ratio);
            }
            self->nextDeviceTime = time + frames;
        }

        const bool direct = takesChannels(output, frames);
        float* const block[2] = {self->block.data(), self->block.data() + kAudioEngineMaxBlockFrames};
        for (uint32_t done = 0; done < frames;) {
            uint32_t n = std::min(frames - done, kAudioEngineMaxBlockFrames);
            if (direct) {
                float* const channels[2] = {static_cast<float*>(output->buffer(0).mData) + done,
                                            static_cast<float*>(output->buffer(1).mData) + done};
                self->renderBlock(n, channels);
                done += n;
                continue;
            }
            self->renderBlock(n, block);
            for (uint32_t b = 0; b < buffers; ++b) {
                auto* out = static_cast<float*>(output->buffer(b).mData);
                if (out == nullptr) continue;
                out += done;
                if (buffers == 1) {
                    // Halves first: the sum of two finite samples may not be.
                    for (uint32_t i = 0; i < n; ++i) out[i] = 0.5f * block[0][i] + 0.5f * block[1][i];
                } else if (b < 2) {
                    std::copy_n(block[b], n, out);
                } else {
                    std::fill_n(out, n, 0.0f);
                }
            }
            done += n;
        }
        for (uint32_t b = 0; b < buffers; ++b) {
            AudioBuffer& buffer = output->buffer(b);
            if (buffer.mData == nullptr) continue;
            auto* out = static_cast<float*>(buffer.mData);
            std::fill(out + frames, out + buffer.mDataByteSize / sizeof(float), 0.0f);
        }
        return 0;
    }

    AVAudioOutputNode& node;
    AudioObjectID device = kAudioObjectUnknown;
    AudioObjectID playing = 0;
    AudioDeviceIOProcID procID = nullptr;
    std::unique_ptr<Resampler> resampler;  // made by the first start whose rates differ
    double ratio = 1.0;                     // chain frames per device frame
    double nextDeviceTime = -1.0;           // the device time the next cycle should start at; -1: none yet
    std::vector<float> block = std::vector<float>(2 * size_t{kAudioEngineMaxBlockFrames});
};

AVAudioOutputNode::AVAudioOutputNode() : unit_(std::make_unique<Unit>(*this)) {}
AVAudioOutputNode::~AVAudioOutputNode() { stopDevice(); }

AudioUnit AVAudioOutputNode::audioUnit() { return unit_.get(); }

void AVAudioOutputNode::render(uint32_t frames, float* const* channels, const BlockFinish& finish) {
    pullInput(frames, channels, finish);
}

void AVAudioOutputNode::resetRenderState() {
    if (unit_->resampler) unit_->resampler->reset();
}

std::optional<Error> AVAudioOutputNode::startDevice(double chainRate) {
    AudioObjectID device = unit_->device;
    if (device == kAudioObjectUnknown) {
        return Error(kDomain, kAudioHardwareBadDeviceError,
                     "kwamp.engine: no output device is bound to the output unit (status " +
                         std::to_string(kAudioHardwareBadDeviceError) + ")");
    }
    // The chain plays at its connection rate; the device may run at another.
    double deviceRate = nominalRate(device);
    unit_->ratio = chainRate > 0.0 && deviceRate > 0.0 ? chainRate / deviceRate : 1.0;
    if (unit_->ratio != 1.0 && !unit_->resampler) {
        unit_->resampler = std::make_unique<Resampler>(kAudioEngineMaxBlockFrames);
    }
    if (unit_->resampler) unit_->resampler->prepare(unit_->ratio);
    unit_->nextDeviceTime = -1.0;

    AudioDeviceIOProcID procID = nullptr;
    OSStatus status = AudioDeviceCreateIOProcID(device, &Unit::ioProc, unit_.get(), &procID);
    if (status == kAudioHardwareBadObjectError || status == kAudioHardwareBadDeviceError) {
        return deviceError(device, status, "is gone");
    }
    if (status != 0) return deviceError(device, status, "refused an I/O procedure");
    if (procID == nullptr) {
        return deviceError(device, kAudioHardwareUnspecifiedError, "gave no I/O procedure");
    }
    status = AudioDeviceStart(device, procID);
    if (status != 0) {
        AudioDeviceDestroyIOProcID(device, procID);
        return deviceError(device, status, "refused to start");
    }
    unit_->playing = device;
    unit_->procID = procID;
    return std::nullopt;
}

void AVAudioOutputNode::stopDevice() {
    if (unit_->procID == nullptr) return;
    AudioDeviceStop(unit_->playing, unit_->procID);
    AudioDeviceDestroyIOProcID(unit_->playing, unit_->procID);
    unit_->procID = nullptr;
    unit_->playing = kAudioObjectUnknown;
}
