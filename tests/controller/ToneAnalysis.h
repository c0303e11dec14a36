#pragma once
// Measurements on recorded sound: the amplitude and phase of a sine of known
// frequency (a least-squares fit, exact over any block length), the frequency
// of a tone from the slope of its block phases, the largest jump in that
// phase (a gap or a repeated stretch shows as one), and the positions of
// impulses.

#include <cstddef>
#include <span>
#include <vector>

namespace tone {

struct Fit {
    double amplitude = 0.0;
    double phase = 0.0;  // radians, of sample 0 of the block
};

// Fits a * sin(2 pi f n + phase) to the block, f in cycles per sample.
Fit fit(std::span<const float> block, double cyclesPerSample);

// Per block of `blockLength` samples: the fit at `cyclesPerSample`.
std::vector<Fit> blockFits(std::span<const float> samples, size_t blockLength, double cyclesPerSample);

// The tone's frequency in cycles per sample, from the slope of the unwrapped
// block phases measured at `nominalCyclesPerSample`.
double frequency(std::span<const float> samples, size_t blockLength, double nominalCyclesPerSample);

// The largest |second difference| of the unwrapped block phases, radians. A
// smooth change of pitch keeps it near 0; a dropped or repeated sample of a
// tone at f cycles per sample moves it by at least pi * f.
double largestPhaseJump(const std::vector<Fit>& fits);

// Indices of the samples that are local maxima above `threshold`, refined to
// a fraction of a sample by a parabola through the peak and its neighbours.
std::vector<double> impulsePositions(std::span<const float> samples, float threshold);

double decibels(double ratio);

}  // namespace tone
