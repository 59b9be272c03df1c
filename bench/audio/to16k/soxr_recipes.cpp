// Measures libsoxr quality recipes for our conversions (44.1, 48 and 96 kHz to 16 kHz): passband
// flatness, rejection of tones above 8 kHz, delay and cost. The figures behind the converter's
// choice of recipe; run it again when that choice is revisited.
#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <span>
#include <vector>

#include "tools/signal_measure.h"

namespace {

struct Recipe {
    const char* name;
    unsigned long recipe;
    unsigned log2MinDft;    // libsoxr's default is 10
    unsigned log2LargeDft;  // libsoxr's default is 17
    double precision = 0;   // bits; 0 keeps the recipe's own
};

constexpr Recipe kRecipes[] = {
    // libsoxr's own recipes with its default DFT sizes
    {"MQ linear", SOXR_MQ | SOXR_LINEAR_PHASE, 10, 17},
    {"HQ linear", SOXR_HQ | SOXR_LINEAR_PHASE, 10, 17},  // libsoxr's default
    {"HQ minimum", SOXR_HQ | SOXR_MINIMUM_PHASE, 10, 17},
    {"VHQ linear", SOXR_VHQ | SOXR_LINEAR_PHASE, 10, 17},
    // the smallest DFT blocks, which hold back far less
    {"HQ linear dft8", SOXR_HQ | SOXR_LINEAR_PHASE, 8, 8},
    {"HQ minimum dft8", SOXR_HQ | SOXR_MINIMUM_PHASE, 8, 8},
    {"VHQ minimum dft8", SOXR_VHQ | SOXR_MINIMUM_PHASE, 8, 8},
    {"18-bit min dft8", SOXR_HQ | SOXR_MINIMUM_PHASE, 8, 8, 18},
    {"19-bit lin dft8", SOXR_HQ | SOXR_LINEAR_PHASE, 8, 8, 19},
    {"19-bit min dft8", SOXR_HQ | SOXR_MINIMUM_PHASE, 8, 8, 19},  // the converter's
};

constexpr double kOutRate = 16000;

struct Run {
    std::vector<float> out;
    // For each output sample, how many input samples had been pushed when it came out.
    std::vector<size_t> pushedAt;
    double delayMs = 0;  // the largest soxr_delay seen after a push
};

Run resample(const Recipe& recipe, double rate, std::span<const float> in) {
    soxr_error_t err = nullptr;
    soxr_quality_spec_t q = soxr_quality_spec(recipe.recipe, 0);
    if (recipe.precision > 0) q.precision = recipe.precision;
    soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    rt.log2_min_dft_size = recipe.log2MinDft;
    rt.log2_large_dft_size = recipe.log2LargeDft;
    soxr_t s = soxr_create(rate, kOutRate, 1, &err, nullptr, &q, &rt);
    Run run;
    if (err) {
        std::fprintf(stderr, "soxr_create: %s\n", err);
        return run;
    }
    run.out.resize(static_cast<size_t>(in.size() * kOutRate / rate) + 64);
    size_t pos = 0, produced = 0;
    // Streamed in 10 ms blocks, as a device would deliver.
    const size_t block = static_cast<size_t>(rate / 100);
    while (pos < in.size()) {
        const size_t n = std::min(block, in.size() - pos);
        size_t idone = 0, odone = 0;
        soxr_process(s, in.data() + pos, n, &idone, run.out.data() + produced,
                     run.out.size() - produced, &odone);
        pos += idone;
        produced += odone;
        run.pushedAt.resize(produced, pos);
        run.delayMs = std::max(run.delayMs, soxr_delay(s) / kOutRate * 1000);
    }
    run.out.resize(produced);
    soxr_delete(s);
    return run;
}

std::vector<float> tone(double freq, double rate, double seconds, double amplitude) {
    std::vector<float> x(static_cast<size_t>(rate * seconds));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * freq * i / rate));
    return x;
}

// The steady part of an output: the onset of the tone (a broadband edge) left out.
double steadyRms(const std::vector<float>& out) {
    const size_t skip = std::min(out.size(), size_t{4000});
    return cv::signal::rms(std::span(out).subspan(skip));
}

}  // namespace

int main() {
    const double rates[] = {44100, 48000, 96000, 192000};
    std::printf(
        "ripple: largest level error from 20 Hz to 7 kHz; -0.1/-3 dB: first frequency (10 Hz\n"
        "steps) that falls that far; reject: the loudest output of any tone from 8.01 kHz to the\n"
        "input's Nyquist, below a 440 Hz tone of the same level; held: the most output libsoxr\n"
        "holds back (soxr_delay) while fed 10 ms blocks; peak: the most input, after the 10 ms\n"
        "block holding an impulse, needed before the impulse's peak comes out; x realtime: one\n"
        "core, mono, 10 ms blocks.\n\n");
    std::printf("%-18s %6s %9s %9s %9s %9s %8s %8s %10s\n", "recipe", "rate", "ripple dB",
                "-0.1 dB", "-3 dB", "reject dB", "held ms", "peak ms", "x realtime");
    for (const Recipe& r : kRecipes) {
        for (double rate : rates) {
            const double amp = 0.5;
            const double ref = steadyRms(resample(r, rate, tone(440, rate, 1.0, amp)).out);
            // Passband: deviation from 20 Hz to 7 kHz, and where the response falls by 3 dB.
            double ripple = 0, minus01 = 0, minus3 = 0;
            for (double f = 20; f <= 7990; f += 10) {
                const double lvl = cv::signal::dbfs(
                    steadyRms(resample(r, rate, tone(f, rate, 0.5, amp)).out) / ref);
                if (f <= 7000) ripple = std::max(ripple, std::fabs(lvl));
                if (minus01 == 0 && lvl < -0.1) minus01 = f;
                if (minus3 == 0 && lvl < -3) minus3 = f;
            }
            // Stopband: the loudest trace of a tone between 8.01 kHz and the input's Nyquist.
            double worst = -400;
            for (double f = 8010; f < rate / 2; f += (f < 9000 ? 10 : 250)) {
                const auto out = resample(r, rate, tone(f, rate, 1.0, amp)).out;
                worst = std::max(worst, cv::signal::dbfs(steadyRms(out) / ref));
            }
            // Latency: an impulse in a 10 ms block; how much more input had to be pushed after
            // that block before the peak of the impulse came out. The worst of many positions.
            double pushLatencyMs = 0;
            const size_t block = static_cast<size_t>(rate / 100);
            for (size_t at = block * 20 + 7; at < static_cast<size_t>(rate); at += 397) {
                std::vector<float> click(static_cast<size_t>(rate * 1.5), 0.0f);
                click[at] = 1;
                const Run c = resample(r, rate, click);
                const auto peakAt = static_cast<size_t>(
                    std::max_element(c.out.begin(), c.out.end(),
                                     [](float a, float b) { return std::fabs(a) < std::fabs(b); }) -
                    c.out.begin());
                const double blockEnd = static_cast<double>((at / block + 1) * block);
                pushLatencyMs =
                    std::max(pushLatencyMs,
                             (static_cast<double>(c.pushedAt[peakAt]) - blockEnd) / rate * 1000);
            }
            // Cost: one minute of input, streamed.
            const auto minute = tone(440, rate, 60, amp);
            const auto t0 = std::chrono::steady_clock::now();
            const Run run = resample(r, rate, minute);
            const double secs =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::printf("%-18s %6.0f %9.3f %9.0f %9.0f %9.1f %8.2f %8.2f %10.0f\n", r.name, rate,
                        ripple, minus01, minus3, -worst, run.delayMs, pushLatencyMs, 60 / secs);
        }
    }
}
