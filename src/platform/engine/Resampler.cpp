#include "platform/engine/Resampler.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/foundation/Error.h"

namespace {

// The converter the render path uses; see the engine benchmarks for how it
// compares with the other libraries at the ratios this system plays at. The
// fastest sinc keeps 120 dB at 1 kHz and is flat to 16 kHz; it takes half the
// CPU of the medium one, which measured as most of kwAmp's own.
constexpr int kConverter = SRC_SINC_FASTEST;
constexpr int kChannels = 2;

}  // namespace

Resampler::Resampler(uint32_t maxBlockFrames)
    : state_(nullptr),
      maxBlock_(std::max<uint32_t>(maxBlockFrames, 1)),
      planar_(size_t{kChannels} * maxBlock_),
      input_(size_t{kChannels} * maxBlock_),
      output_(size_t{kChannels} * maxBlock_) {
    int error = 0;
    state_ = src_new(kConverter, kChannels, &error);
    if (state_ == nullptr) {
        throw Error("kwamp.engine", error,
                    std::string("kwamp.engine could not make a resampler: ") + src_strerror(error));
    }
}

Resampler::~Resampler() { src_delete(state_); }

void Resampler::reset() {
    src_reset(state_);
    inputStart_ = 0;
    inputFrames_ = 0;
    lastRatio_ = 0.0;
}

void Resampler::pullBlock(uint32_t frames, Pull pull, void* context) {
    float* const channels[kChannels] = {planar_.data(), planar_.data() + maxBlock_};
    pull(context, frames, channels);
    for (uint32_t i = 0; i < frames; ++i) {
        input_[2 * i] = channels[0][i];
        input_[2 * i + 1] = channels[1][i];
    }
    inputStart_ = 0;
    inputFrames_ = frames;
}

void Resampler::render(float* const* out, uint32_t frames, double inputPerOutput, Pull pull, void* context) {
    frames = std::min(frames, maxBlock_);
    double ratio = std::isnan(inputPerOutput) ? 1.0 : std::clamp(inputPerOutput, kMinRatio, kMaxRatio);
    // A fresh stream starts at its ratio; later changes glide (src_process
    // moves from the previous ratio to the new one across its output).
    if (lastRatio_ == 0.0) src_set_ratio(state_, 1.0 / ratio);
    lastRatio_ = ratio;

    uint32_t made = 0;
    while (made < frames) {
        if (inputFrames_ == 0) {
            double wanted = std::ceil(static_cast<double>(frames - made) * ratio);
            pullBlock(static_cast<uint32_t>(std::clamp(wanted, 1.0, static_cast<double>(maxBlock_))), pull,
                      context);
        }
        SRC_DATA data{};
        data.data_in = input_.data() + size_t{2} * inputStart_;
        data.input_frames = inputFrames_;
        data.data_out = output_.data() + size_t{2} * made;
        data.output_frames = frames - made;
        data.end_of_input = 0;
        data.src_ratio = 1.0 / ratio;
        if (src_process(state_, &data) != 0 || (data.input_frames_used == 0 && data.output_frames_gen == 0)) {
            // Cannot happen with a valid ratio; never spin on the render thread.
            std::fill(output_.begin() + 2 * made, output_.begin() + 2 * frames, 0.0f);
            break;
        }
        inputStart_ += static_cast<uint32_t>(data.input_frames_used);
        inputFrames_ -= static_cast<uint32_t>(data.input_frames_used);
        made += static_cast<uint32_t>(data.output_frames_gen);
    }
    for (uint32_t i = 0; i < frames; ++i) {
        out[0][i] = output_[2 * i];
        out[1][i] = output_[2 * i + 1];
    }
}
