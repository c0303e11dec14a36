/*
 * Measures recorded tones and clicks using only the samples and a known or nominal frequency. A
 * least-squares fit gives one block's amplitude and phase; repeating it over consecutive blocks
 * yields phases that all refer to the start of the recording. Those phases are unwrapped into a
 * continuous series, whose slope corrects the nominal frequency and whose second difference
 * exposes discontinuities. Impulse positions come from a separate search for local peaks. Nothing
 * is kept between calls.
 */
#include "controller/ToneAnalysis.h"

#include <cmath>
#include <numbers>

namespace tone {

namespace {

constexpr double twoPi = 2.0 * std::numbers::pi;

// The remainder is taken from the nearest multiple, so the result lies within half a turn of 0:
// 3.5 becomes about -2.783.
double wrap(double radians) { return std::remainder(radians, twoPi); }

std::vector<double> unwrappedPhases(const std::vector<Fit>& fits) {
    std::vector<double> phases;
    for (const Fit& f : fits) {
        // Picks the multiple of a full turn that lands nearest the previous phase: after 3.0, a
        // phase of -3.0 becomes about 3.283. A real change of more than half a turn between blocks
        // therefore can't be recognised.
        phases.push_back(phases.empty() ? f.phase : phases.back() + wrap(f.phase - phases.back()));
    }
    return phases;
}

}  // namespace

Fit fit(std::span<const float> block, double cyclesPerSample) {
    // x[n] ~ s * sin(wn) + c * cos(wn): solve the 2x2 normal equations.
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
    for (size_t n = 0; n < block.size(); ++n) {
        const double w = twoPi * cyclesPerSample * static_cast<double>(n);
        const double s = std::sin(w), c = std::cos(w), x = block[n];
        ss += s * s;
        cc += c * c;
        sc += s * c;
        xs += x * s;
        xc += x * c;
    }
    const double det = ss * cc - sc * sc;
    // An empty block, a single sample or a frequency of 0 makes every sine term 0, leaving nothing
    // to solve; the result is then zero amplitude and phase.
    if (det == 0.0) return {};
    const double a = (xs * cc - xc * sc) / det;  // sin coefficient
    const double b = (xc * ss - xs * sc) / det;  // cos coefficient
    return {std::hypot(a, b), std::atan2(b, a)};
}

std::vector<Fit> blockFits(std::span<const float> samples, size_t blockLength, double cyclesPerSample) {
    std::vector<Fit> fits;
    // Only full blocks are fitted; a shorter tail is dropped. The block length must be above 0,
    // because it is what advances the loop.
    for (size_t begin = 0; begin + blockLength <= samples.size(); begin += blockLength) {
        Fit f = fit(samples.subspan(begin, blockLength), cyclesPerSample);
        // Phase of the block's first sample on the whole recording's time axis.
        f.phase = wrap(f.phase - twoPi * cyclesPerSample * static_cast<double>(begin));
        fits.push_back(f);
    }
    return fits;
}

double frequency(std::span<const float> samples, size_t blockLength, double nominalCyclesPerSample) {
    const std::vector<double> phases = unwrappedPhases(blockFits(samples, blockLength, nominalCyclesPerSample));
    // Least-squares slope of phase over block index.
    const auto count = static_cast<double>(phases.size());
    double sumK = 0, sumP = 0, sumKK = 0, sumKP = 0;
    for (size_t k = 0; k < phases.size(); ++k) {
        const auto x = static_cast<double>(k);
        sumK += x;
        sumP += phases[k];
        sumKK += x * x;
        sumKP += x * phases[k];
    }
    // Needs at least two full blocks, since one point leaves both numerator and denominator at 0.
    const double slope = (count * sumKP - sumK * sumP) / (count * sumKK - sumK * sumK);
    // The slope is in radians per block: 0.0628 over blocks of 100 samples adds about 0.0001
    // cycles per sample.
    return nominalCyclesPerSample + slope / (twoPi * static_cast<double>(blockLength));
}

double largestPhaseJump(const std::vector<Fit>& fits) {
    const std::vector<double> phases = unwrappedPhases(fits);
    double largest = 0.0;
    for (size_t k = 2; k < phases.size(); ++k) {
        // A steady slope, meaning a constant frequency offset, cancels here. Phases 0, 0.1, 0.2,
        // 0.7 give 0 and then 0.4.
        largest = std::fmax(largest, std::fabs(phases[k] - 2.0 * phases[k - 1] + phases[k - 2]));
    }
    return largest;
}

std::vector<double> impulsePositions(std::span<const float> samples, float threshold) {
    std::vector<double> positions;
    for (size_t i = 1; i + 1 < samples.size(); ++i) {
        const double left = samples[i - 1], peak = samples[i], right = samples[i + 1];
        // The unequal comparisons make a flat top count once, at its last sample. A peak equal to
        // the threshold is accepted.
        if (peak < threshold || peak < left || peak <= right) continue;
        const double curvature = left - 2.0 * peak + right;
        // The vertex leans towards the higher neighbour: 0.5, 1, 0 gives 0.25 / -1.5, about -0.17
        // samples.
        const double shift = curvature == 0.0 ? 0.0 : 0.5 * (left - right) / curvature;
        positions.push_back(static_cast<double>(i) + shift);
    }
    return positions;
}

double decibels(double ratio) { return 20.0 * std::log10(ratio); }

}  // namespace tone
