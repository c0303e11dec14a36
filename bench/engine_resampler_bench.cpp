// The resampling libraries the varispeed could stream through, side by side
// at the ratios this system plays at: 1.0002 (drift trimming near unity)
// and 44100/48000 (a 44.1 kHz capture played at 48 kHz).
//
// Before the timings the program prints a quality table: the SNR (THD+N) of
// sines after the converter and the passband gain at 20 Hz .. 20 kHz; and
// the heap calls each converter makes in steady state and while its ratio
// changes every block (the render path may make none). After the timings it
// prints them beside the quality and names the cheapest converter that clears
// the varispeed's bar.
// Each converter is driven the way the render path drives one: blocks of 512
// output frames of two planar channels, input pulled from a source as the
// converter asks for it, the ratio changeable between blocks.
//
// Run: engine_resampler_bench [--quality-only] [benchmark flags]

#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>
#include <speex/speex_resampler.h>
#include <zita-resampler/vresampler.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

// Heap calls are counted by interposing the C allocator (not possible under
// the sanitizers, which own it; the count then reads "n/a").
#include "support/counting/HeapCounting.h"

namespace {

constexpr uint32_t kBlock = 512;
constexpr uint32_t kMaxPull = 4096;

// A sine of a given frequency, the same on both channels, made by rotating a
// phasor (in double precision, renormalised every block) so that the source
// costs next to nothing beside the converters.
struct Sine {
    double step = 0.0;  // radians per input sample
    double amplitude = 0.5;
    double re = 1.0, im = 0.0;
    double cosStep, sinStep;

    Sine(double frequency, double rate)
        : step(2.0 * std::numbers::pi * frequency / rate), cosStep(std::cos(step)), sinStep(std::sin(step)) {}
    void fill(uint32_t frames, float* left, float* right) {
        for (uint32_t i = 0; i < frames; ++i) {
            auto s = static_cast<float>(amplitude * im);
            left[i] = s;
            right[i] = s;
            double r = re * cosStep - im * sinStep;
            im = re * sinStep + im * cosStep;
            re = r;
        }
        double norm = std::hypot(re, im);
        re /= norm;
        im /= norm;
    }
};

// One converter streaming two planar channels; `ratio` is input frames per
// output frame.
class Converter {
public:
    virtual ~Converter() = default;
    virtual void render(float* const* out, uint32_t frames, double ratio, Sine& source) = 0;
};

class SampleRateConverter final : public Converter {
public:
    explicit SampleRateConverter(int type) : input_(2 * kMaxPull), output_(2 * kBlock), planar_(2 * kMaxPull) {
        int error = 0;
        state_ = src_new(type, 2, &error);
    }
    ~SampleRateConverter() override { src_delete(state_); }

    void render(float* const* out, uint32_t frames, double ratio, Sine& source) override {
        if (fresh_) src_set_ratio(state_, 1.0 / ratio);
        fresh_ = false;
        uint32_t made = 0;
        while (made < frames) {
            if (pending_ == 0) {
                auto n = static_cast<uint32_t>(std::clamp(std::ceil((frames - made) * ratio), 1.0, double{kMaxPull}));
                source.fill(n, planar_.data(), planar_.data() + kMaxPull);
                for (uint32_t i = 0; i < n; ++i) {
                    input_[2 * i] = planar_[i];
                    input_[2 * i + 1] = planar_[kMaxPull + i];
                }
                start_ = 0;
                pending_ = n;
            }
            SRC_DATA data{};
            data.data_in = input_.data() + 2 * start_;
            data.input_frames = pending_;
            data.data_out = output_.data() + 2 * made;
            data.output_frames = frames - made;
            data.src_ratio = 1.0 / ratio;
            if (src_process(state_, &data) != 0) std::abort();
            start_ += static_cast<uint32_t>(data.input_frames_used);
            pending_ -= static_cast<uint32_t>(data.input_frames_used);
            made += static_cast<uint32_t>(data.output_frames_gen);
        }
        for (uint32_t i = 0; i < frames; ++i) {
            out[0][i] = output_[2 * i];
            out[1][i] = output_[2 * i + 1];
        }
    }

private:
    SRC_STATE* state_;
    std::vector<float> input_, output_, planar_;
    uint32_t start_ = 0, pending_ = 0;
    bool fresh_ = true;
};

// soxr's variable-rate mode, split channels in and out.
class SoxrConverter final : public Converter {
public:
    explicit SoxrConverter(unsigned long recipe) : planar_(2 * kMaxPull) {
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
        soxr_quality_spec_t quality = soxr_quality_spec(recipe, SOXR_VR);
        soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_error_t error = nullptr;
        // In variable-rate mode the creation ratio is the largest io ratio.
        state_ = soxr_create(4.0, 1.0, 2, &error, &io, &quality, &runtime);
        if (error != nullptr) {
            std::fprintf(stderr, "soxr: %s\n", error);
            std::abort();
        }
    }
    ~SoxrConverter() override { soxr_delete(state_); }

    void render(float* const* out, uint32_t frames, double ratio, Sine& source) override {
        if (ratio != ratio_) soxr_set_io_ratio(state_, ratio, fresh_ ? 0 : frames);
        ratio_ = ratio;
        fresh_ = false;
        uint32_t made = 0;
        while (made < frames) {
            if (pending_ == 0) {
                auto n = static_cast<uint32_t>(std::clamp(std::ceil((frames - made) * ratio), 1.0, double{kMaxPull}));
                source.fill(n, planar_.data(), planar_.data() + kMaxPull);
                start_ = 0;
                pending_ = n;
            }
            const void* in[2] = {planar_.data() + start_, planar_.data() + kMaxPull + start_};
            void* outs[2] = {out[0] + made, out[1] + made};
            size_t used = 0, gen = 0;
            if (soxr_process(state_, in, pending_, &used, outs, frames - made, &gen) != nullptr) std::abort();
            start_ += static_cast<uint32_t>(used);
            pending_ -= static_cast<uint32_t>(used);
            made += static_cast<uint32_t>(gen);
        }
    }

private:
    soxr_t state_;
    std::vector<float> planar_;
    uint32_t start_ = 0, pending_ = 0;
    double ratio_ = 0.0;
    bool fresh_ = true;
};

// speexdsp: the ratio as a fraction in/out over a fixed denominator.
class SpeexConverter final : public Converter {
public:
    SpeexConverter(int quality, uint32_t denominator) : denominator_(denominator), planar_(2 * kMaxPull) {
        int error = 0;
        state_ = speex_resampler_init_frac(2, denominator, denominator, 48000, 48000, quality, &error);
        speex_resampler_skip_zeros(state_);
    }
    ~SpeexConverter() override { speex_resampler_destroy(state_); }

    void render(float* const* out, uint32_t frames, double ratio, Sine& source) override {
        if (ratio != ratio_) {
            auto num = static_cast<spx_uint32_t>(std::lround(ratio * denominator_));
            speex_resampler_set_rate_frac(state_, num, denominator_, 48000, 48000);
            ratio_ = ratio;
        }
        uint32_t made = 0;
        while (made < frames) {
            if (pending_ == 0) {
                auto n = static_cast<uint32_t>(std::clamp(std::ceil((frames - made) * ratio), 1.0, double{kMaxPull}));
                source.fill(n, planar_.data(), planar_.data() + kMaxPull);
                start_ = 0;
                pending_ = n;
            }
            spx_uint32_t used = 0, gen = 0;
            for (spx_uint32_t c = 0; c < 2; ++c) {
                used = pending_;
                gen = frames - made;
                speex_resampler_process_float(state_, c, planar_.data() + c * kMaxPull + start_, &used,
                                              out[c] + made, &gen);
            }
            start_ += used;
            pending_ -= used;
            made += gen;
        }
    }

private:
    SpeexResamplerState* state_;
    uint32_t denominator_;
    std::vector<float> planar_;
    uint32_t start_ = 0, pending_ = 0;
    double ratio_ = 0.0;
};

// zita-resampler's VResampler: interleaved in and out, set up at the first
// ratio (output frames per input frame, the reverse of ours) and trimmed
// from there by its relative ratio.
class ZitaConverter final : public Converter {
public:
    explicit ZitaConverter(unsigned halfLength)
        : halfLength_(halfLength), input_(2 * kMaxPull), output_(2 * kBlock), planar_(2 * kMaxPull) {}

    void render(float* const* out, uint32_t frames, double ratio, Sine& source) override {
        if (base_ == 0.0) {
            base_ = ratio;
            if (resampler_.setup(1.0 / ratio, 2, halfLength_) != 0) std::abort();
        }
        if (ratio != ratio_) resampler_.set_rratio(base_ / ratio);
        ratio_ = ratio;
        resampler_.out_data = output_.data();
        resampler_.out_count = frames;
        while (resampler_.out_count > 0) {
            if (pending_ == 0) {
                auto n = static_cast<uint32_t>(
                    std::clamp(std::ceil(resampler_.out_count * ratio), 1.0, double{kMaxPull}));
                source.fill(n, planar_.data(), planar_.data() + kMaxPull);
                for (uint32_t i = 0; i < n; ++i) {
                    input_[2 * i] = planar_[i];
                    input_[2 * i + 1] = planar_[kMaxPull + i];
                }
                start_ = 0;
                pending_ = n;
            }
            resampler_.inp_data = input_.data() + 2 * start_;
            resampler_.inp_count = pending_;
            resampler_.process();
            start_ += pending_ - resampler_.inp_count;
            pending_ = resampler_.inp_count;
        }
        for (uint32_t i = 0; i < frames; ++i) {
            out[0][i] = output_[2 * i];
            out[1][i] = output_[2 * i + 1];
        }
    }

private:
    unsigned halfLength_;
    VResampler resampler_;
    std::vector<float> input_, output_, planar_;
    uint32_t start_ = 0, pending_ = 0;
    double base_ = 0.0, ratio_ = 0.0;
};

struct Candidate {
    const char* name;
    std::function<std::unique_ptr<Converter>()> make;
};

const std::vector<Candidate>& candidates() {
    static const std::vector<Candidate> all = {
        {"src-sinc-fastest", [] { return std::make_unique<SampleRateConverter>(SRC_SINC_FASTEST); }},
        {"src-sinc-medium", [] { return std::make_unique<SampleRateConverter>(SRC_SINC_MEDIUM_QUALITY); }},
        {"src-sinc-best", [] { return std::make_unique<SampleRateConverter>(SRC_SINC_BEST_QUALITY); }},
        {"soxr-vr-lq", [] { return std::make_unique<SoxrConverter>(SOXR_LQ); }},
        {"soxr-vr-hq", [] { return std::make_unique<SoxrConverter>(SOXR_HQ); }},
        {"speex-q3", [] { return std::make_unique<SpeexConverter>(3, 100000); }},
        {"speex-q5", [] { return std::make_unique<SpeexConverter>(5, 100000); }},
        {"speex-q10", [] { return std::make_unique<SpeexConverter>(10, 100000); }},
        {"zita-vr-h16", [] { return std::make_unique<ZitaConverter>(16); }},
        {"zita-vr-h24", [] { return std::make_unique<ZitaConverter>(24); }},
        {"zita-vr-h32", [] { return std::make_unique<ZitaConverter>(32); }},
    };
    return all;
}

struct Case {
    const char* name;
    double inputRate;
    double ratio;  // input frames per output frame
};
constexpr std::array kCases = {Case{"1.0002", 48000.0, 1.0002}, Case{"44100/48000", 44100.0, 44100.0 / 48000.0}};

// The bar a converter must clear to be the varispeed's: THD+N of a 1 kHz sine
// at ratio 1.0002 at most -90 dB, and a gain within 0.1 dB from 20 Hz to
// 18 kHz at both ratios. The cheapest at 1.0002 that clears it is chosen.
constexpr double kMinSnrDb = 90.0;
constexpr double kMaxDeviationDb = 0.1;
constexpr double kFlatToHz = 18000.0;

struct Verdict {
    double snr1k = 0.0;         // at kCases[0]
    double worstDeviation = 0.0;  // up to kFlatToHz, both cases
    bool clears() const { return snr1k >= kMinSnrDb && worstDeviation <= kMaxDeviationDb; }
};
std::map<std::string, Verdict> verdicts;

// Least-squares fit of a*sin + b*cos + c at a known frequency; gives the
// fitted amplitude and the rms of what the fit leaves (noise and distortion).
struct Fit {
    double amplitude;
    double residualRms;
};

Fit fitSine(const std::vector<float>& y, double omega) {
    double m[3][3] = {}, v[3] = {};
    for (size_t n = 0; n < y.size(); ++n) {
        double basis[3] = {std::sin(omega * static_cast<double>(n)), std::cos(omega * static_cast<double>(n)), 1.0};
        for (int i = 0; i < 3; ++i) {
            v[i] += basis[i] * y[n];
            for (int j = 0; j < 3; ++j) m[i][j] += basis[i] * basis[j];
        }
    }
    // Gaussian elimination on the 3x3 normal equations.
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
    double residual = 0.0;
    for (size_t n = 0; n < y.size(); ++n) {
        double t = static_cast<double>(n);
        double e = y[n] - (x[0] * std::sin(omega * t) + x[1] * std::cos(omega * t) + x[2]);
        residual += e * e;
    }
    return {std::hypot(x[0], x[1]), std::sqrt(residual / static_cast<double>(y.size()))};
}

// A sine of `frequency` through a fresh converter; the fit skips the start-up.
Fit measure(const Candidate& candidate, const Case& c, double frequency) {
    auto converter = candidate.make();
    Sine sine(frequency, c.inputRate);
    std::vector<float> left(kBlock), right(kBlock), kept;
    float* const out[2] = {left.data(), right.data()};
    constexpr uint32_t kWarmUp = 32, kMeasured = 128;
    for (uint32_t block = 0; block < kWarmUp + kMeasured; ++block) {
        converter->render(out, kBlock, c.ratio, sine);
        if (block >= kWarmUp) kept.insert(kept.end(), left.begin(), left.end());
    }
    // At ratio r the output advances r input samples per frame.
    return fitSine(kept, sine.step * c.ratio);
}

void printQuality() {
    const std::array frequencies = {20.0, 1000.0, 10000.0, 16000.0, 18000.0, 20000.0};
    const std::array snrFrequencies = {1000.0, 15000.0};
    std::printf("Quality of a sine at 0.5 through each converter: SNR (THD+N, dB) at 1 kHz and 15 kHz,\n"
                "and the gain (dB) from 20 Hz to 20 kHz\n");
    for (const Case& c : kCases) {
        std::printf("\nratio %s (input %.0f Hz)\n%-18s %8s %8s", c.name, c.inputRate, "converter", "SNR@1k", "SNR@15k");
        for (double f : frequencies) std::printf(" %8.0fHz", f);
        std::printf("\n");
        for (const Candidate& candidate : candidates()) {
            std::printf("%-18s", candidate.name);
            Verdict& verdict = verdicts[candidate.name];
            for (double f : snrFrequencies) {
                Fit tone = measure(candidate, c, f);
                double snr = 20.0 * std::log10(tone.amplitude / std::numbers::sqrt2 / tone.residualRms);
                if (f == 1000.0 && &c == &kCases[0]) verdict.snr1k = snr;
                std::printf(" %8.1f", snr);
            }
            for (double f : frequencies) {
                Fit fit = measure(candidate, c, f);
                double gain = 20.0 * std::log10(fit.amplitude / 0.5);
                if (f <= kFlatToHz) verdict.worstDeviation = std::max(verdict.worstDeviation, std::fabs(gain));
                std::printf(" %10.3f", gain);
            }
            std::printf("\n");
        }
    }
    std::printf("\nHeap calls per 1000 blocks of 512 frames, after 1000 blocks of warm-up\n%-18s %8s %14s\n",
                "converter", "steady", "rate changing");
    for (const Candidate& candidate : candidates()) {
        auto converter = candidate.make();
        Sine sine(1000.0, 48000.0);
        std::vector<float> left(kBlock), right(kBlock);
        float* const out[2] = {left.data(), right.data()};
        auto run = [&](bool changing) {
            for (int block = 0; block < 1000; ++block) {
                converter->render(out, kBlock, changing && block % 2 == 1 ? 1.002 : 0.998, sine);
            }
        };
        run(false);
        kwamptest::resetCountedHeapCalls();
        kwamptest::countHeapCallsOnThisThread(true);
        run(false);
        long steady = kwamptest::countedHeapCalls();
        kwamptest::resetCountedHeapCalls();
        run(true);
        long changing = kwamptest::countedHeapCalls();
        kwamptest::countHeapCallsOnThisThread(false);
        if (KWAMP_HEAP_COUNTING) {
            std::printf("%-18s %8ld %14ld\n", candidate.name, steady, changing);
        } else {
            std::printf("%-18s %8s %14s\n", candidate.name, "n/a", "n/a");
        }
    }
    std::printf("\n");
}

// Cost of one 512-frame block, reported per output frame; `changing` moves
// the ratio by 0.01 % every block, as drift control would at its busiest.
void BM_Resample(benchmark::State& state, const Candidate* candidate, const Case* c, bool changing) {
    auto converter = candidate->make();
    Sine sine(1000.0, c->inputRate);
    std::vector<float> left(kBlock), right(kBlock);
    float* const out[2] = {left.data(), right.data()};
    for (int i = 0; i < 16; ++i) converter->render(out, kBlock, c->ratio, sine);
    bool up = false;
    for (auto _ : state) {
        up = !up;
        converter->render(out, kBlock, changing && up ? c->ratio * 1.0001 : c->ratio, sine);
        benchmark::DoNotOptimize(left.data());
        benchmark::ClobberMemory();
    }
    // An inverted rate of frames x 1e-9 reads as nanoseconds per frame.
    state.counters["ns/frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock * 1e-9,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Keeps each run's ns/frame beside the console's output, for the closing table.
class Collector final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto found = run.counters.find("ns/frame");
            if (found != run.counters.end()) nsPerFrame[run.benchmark_name()] = found->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> nsPerFrame;
};

void printChoice(const Collector& collector) {
    auto ns = [&](const std::string& name) {
        auto found = collector.nsPerFrame.find(name);
        return found == collector.nsPerFrame.end() ? NAN : found->second;
    };
    std::printf("\nns per output frame (two channels, 512-frame blocks), quality, and the bar "
                "(THD+N at 1 kHz, ratio %s, <= -%.0f dB; gain within %.1f dB to %.0f Hz at both ratios)\n",
                kCases[0].name, kMinSnrDb, kMaxDeviationDb, kFlatToHz);
    std::printf("%-18s %10s %12s %10s %10s %12s %6s\n", "converter", kCases[0].name, kCases[1].name, "changing",
                "THD+N dB", "max dev dB", "clears");
    const Candidate* chosen = nullptr;
    for (const Candidate& candidate : candidates()) {
        const std::string base(candidate.name);
        const Verdict& verdict = verdicts[base];
        double cost = ns(base + "/" + kCases[0].name);
        std::printf("%-18s %10.1f %12.1f %10.1f %10.1f %12.3f %6s\n", candidate.name, cost,
                    ns(base + "/" + kCases[1].name), ns(base + "/" + kCases[0].name + "/changing"), -verdict.snr1k,
                    verdict.worstDeviation, verdict.clears() ? "yes" : "no");
        if (verdict.clears() && (chosen == nullptr || cost < ns(std::string(chosen->name) + "/" + kCases[0].name))) {
            chosen = &candidate;
        }
    }
    std::printf("cheapest that clears the bar: %s\n", chosen != nullptr ? chosen->name : "none");
}

}  // namespace

int main(int argc, char** argv) {
    printQuality();
    if (argc > 1 && std::strcmp(argv[1], "--quality-only") == 0) return 0;
    for (const Candidate& candidate : candidates()) {
        for (const Case& c : kCases) {
            benchmark::RegisterBenchmark((std::string(candidate.name) + "/" + c.name).c_str(), BM_Resample,
                                         &candidate, &c, false);
        }
        benchmark::RegisterBenchmark((std::string(candidate.name) + "/" + kCases[0].name + "/changing").c_str(),
                                     BM_Resample, &candidate, &kCases[0], true);
    }
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    printChoice(collector);
    benchmark::Shutdown();
    return 0;
}
