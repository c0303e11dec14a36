#include "platform/engine/Resampler.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/Error.h"

namespace {

// The converter the render path uses: the cheapest that keeps THD+N under
// -90 dB at the drift trimming's ratios and is flat within 0.1 dB to 18 kHz
// (see bench/engine_resampler_bench). A 32-tap half length is the shortest
// that stays flat to 18 kHz from 44.1 kHz into 48 kHz.
constexpr unsigned kHalfLength = 32;
constexpr unsigned kChannels = 2;

}  // namespace

Resampler::Resampler(uint32_t maxBlockFrames)
    : maxBlock_(std::max<uint32_t>(maxBlockFrames, 1)),
      planar_(size_t{kChannels} * maxBlock_),
      input_(size_t{kChannels} * maxBlock_),
      output_(size_t{kChannels} * maxBlock_) {
    prepare(1.0);
}

void Resampler::prepare(double inputPerOutput) {
    double ratio = std::isnan(inputPerOutput) ? 1.0 : std::clamp(inputPerOutput, kMinRatio, kMaxRatio);
    if (ratio != prepared_) {
        // zita's ratio is output frames per input frame.
        if (converter_.setup(1.0 / ratio, kChannels, kHalfLength) != 0) {
            throw Error("kwamp.engine", -1, "kwamp.engine could not make a resampler");
        }
        prepared_ = ratio;
    }
    reset();
}

// Half the filter's length of silence first, so that the first frame out is
// the first frame in, as with any converter that starts from silence.
void Resampler::reset() {
    converter_.reset();
    converter_.inp_data = nullptr;
    converter_.inp_count = static_cast<unsigned>(converter_.inpsize() / 2 - 1);
    converter_.out_data = nullptr;
    converter_.out_count = 1u << 16;
    converter_.process();
    inputStart_ = 0;
    inputFrames_ = 0;
    primed_ = false;
}

void Resampler::pullBlock(uint32_t frames, Pull pull, void* context) {
    float* const channels[kChannels] = {planar_.data(), planar_.data() + maxBlock_};
    pull(context, frames, channels);
    // A size_t index cannot wrap, which lets the loop vectorise.
    for (size_t i = 0; i < frames; ++i) {
        input_[2 * i] = channels[0][i];
        input_[2 * i + 1] = channels[1][i];
    }
    inputStart_ = 0;
    inputFrames_ = frames;
}

void Resampler::render(float* const* out, uint32_t frames, double inputPerOutput, Pull pull, void* context,
                       const BlockFinish& finish) {
    frames = std::min(frames, maxBlock_);
    double ratio = std::isnan(inputPerOutput) ? 1.0 : std::clamp(inputPerOutput, kMinRatio, kMaxRatio);
    converter_.set_rratio(prepared_ / ratio);

    converter_.out_data = output_.data();
    converter_.out_count = frames;
    while (converter_.out_count > 0) {
        if (inputFrames_ == 0) {
            // A fresh converter wants its look-ahead before its first frame
            // out: in the first pull, so that every render pulls once and the
            // source's time stamps step by whole renders from the first.
            double wanted = std::ceil(static_cast<double>(converter_.out_count) * ratio) + (primed_ ? 0 : kHalfLength);
            primed_ = true;
            pullBlock(static_cast<uint32_t>(std::clamp(wanted, 1.0, static_cast<double>(maxBlock_))), pull,
                      context);
        }
        converter_.inp_data = input_.data() + size_t{kChannels} * inputStart_;
        converter_.inp_count = inputFrames_;
        const unsigned before = converter_.out_count;
        if (converter_.process() != 0 || (converter_.inp_count == inputFrames_ && converter_.out_count == before)) {
            // Cannot happen once set up; never spin on the render thread.
            std::fill(output_.begin() + 2 * (frames - before), output_.begin() + 2 * frames, 0.0f);
            break;
        }
        inputStart_ += inputFrames_ - converter_.inp_count;
        inputFrames_ = converter_.inp_count;
    }
    finish.deinterleave(frames, output_.data(), out);
}
