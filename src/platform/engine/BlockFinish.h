#pragma once
// What a node's consumer wants done to the node's output on its way out, so
// that the node's own last pass over the samples does it instead of another
// pass after it: a gain per channel that glides in a straight line over the
// block (frame i of n gets from + (to - from) / n * (i + 1); a steady gain
// when from == to), then, when `finite` is set, silence for every sample
// that is not a finite number.
//
// Invariant: a sample comes out as exactly the float that multiplying it by
// its gain and then silencing a non-finite product gives, whichever pass
// does it, so folding a finish into another pass changes no output bit.
//
// Real-time safe: nothing here allocates, locks or calls out.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

struct BlockFinish {
    float from[2] = {1.0f, 1.0f};
    float to[2] = {1.0f, 1.0f};
    bool finite = false;

    // A finish that guards and leaves the gain alone.
    static BlockFinish finiteOnly() {
        BlockFinish finish;
        finish.finite = true;
        return finish;
    }

    bool unityGain() const { return from[0] == 1.0f && to[0] == 1.0f && from[1] == 1.0f && to[1] == 1.0f; }
    bool nothing() const { return !finite && unityGain(); }

    // Finishes both channels in place.
    void apply(uint32_t frames, float* const* channels) const {
        if (nothing()) return;
        for (uint32_t c = 0; c < 2; ++c) {
            float* samples = channels[c];
            finishChannel(c, frames, samples, [samples](size_t i) { return samples[i]; });
        }
    }

    // Finishes `frames` interleaved two-channel frames into two channels.
    void deinterleave(uint32_t frames, const float* interleaved, float* const* channels) const {
        if (from[0] == to[0] && from[1] == to[1]) {
            // The steady gain, the path every block but a change's takes:
            // one pass over both channels.
            if (finite) {
                steadyPair<true>(frames, interleaved, channels);
            } else {
                steadyPair<false>(frames, interleaved, channels);
            }
            return;
        }
        for (uint32_t c = 0; c < 2; ++c) {
            const float* in = interleaved + c;
            finishChannel(c, frames, channels[c], [in](size_t i) { return in[2 * i]; });
        }
    }

private:
    // A NaN compares false, so it is silenced with the infinities.
    static float keepFinite(float s) { return std::fabs(s) <= std::numeric_limits<float>::max() ? s : 0.0f; }

    template <bool Finite>
    void steadyPair(uint32_t frames, const float* interleaved, float* const* channels) const {
        const float left = to[0];
        const float right = to[1];
        float* out0 = channels[0];
        float* out1 = channels[1];
        for (size_t i = 0; i < frames; ++i) {
            const float l = interleaved[2 * i] * left;
            const float r = interleaved[2 * i + 1] * right;
            out0[i] = Finite ? keepFinite(l) : l;
            out1[i] = Finite ? keepFinite(r) : r;
        }
    }

    // Channel `c` of `frames` frames into `out`, sample i taken from
    // `source(i)`, which may read `out` itself at i.
    template <typename Source>
    void finishChannel(uint32_t c, uint32_t frames, float* out, Source source) const {
        if (finite) {
            pass<true>(from[c], to[c], frames, out, source);
        } else {
            pass<false>(from[c], to[c], frames, out, source);
        }
    }

    // Indices are size_t, whose arithmetic cannot wrap, so that the loops
    // vectorise; the frame index becomes a float through a signed integer,
    // which vector conversions take (a block's frame count fits it).
    template <bool Finite, typename Source>
    static void pass(float gainFrom, float gainTo, uint32_t frames, float* out, Source source) {
        if (gainFrom == gainTo) {
            for (size_t i = 0; i < frames; ++i) {
                const float s = source(i) * gainTo;
                out[i] = Finite ? keepFinite(s) : s;
            }
            return;
        }
        const float step = (gainTo - gainFrom) / static_cast<float>(frames);
        for (size_t i = 0; i < frames; ++i) {
            const float s = source(i) * (gainFrom + step * static_cast<float>(static_cast<int32_t>(i + 1)));
            out[i] = Finite ? keepFinite(s) : s;
        }
    }
};
