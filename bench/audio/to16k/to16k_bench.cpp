// push of To16k for 48 kHz stereo float, next to libsoxr driven directly on the same buffers with
// the same recipe: the downmix a direct caller needs, then soxr_process into a buffer of the same
// size. push runs as capture runs it, into the capture timeline and the frame queue, and also
// straight to emit (one writev per frame, as without a timeline). A second baseline resamples
// both channels with libsoxr, as a caller without our downmix would. The converter alone and
// emit alone show where push's time goes. At the end it prints push's throughput as a share of
// the direct one, and as a multiple of real time, in both forms. Frames go to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <soxr.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "audio/frame_queue.h"
#include "audio/frame_stream.h"
#include "audio/platform/av.h"
#include "audio/timeline.h"
#include "audio/to16k.h"

namespace {

constexpr double kRate = 48000;
const cv::av::AudioFormat kStereo{cv::av::CommonFormat::Float32, kRate, 2, false, 0};

// One second of a two-tone stereo signal, cut into buffers of `frames` frames.
std::vector<cv::av::PCMBuffer> buffers(uint32_t frames) {
    std::vector<cv::av::PCMBuffer> list;
    for (uint64_t at = 0; at + frames <= static_cast<uint64_t>(kRate); at += frames) {
        auto b = cv::av::PCMBuffer::make(kStereo, frames);
        b->setFrameLength(frames);
        for (uint32_t c = 0; c < 2; ++c) {
            float* p = b->floatChannelData()[c];
            const double freq = c == 0 ? 440 : 1000;
            for (uint32_t i = 0; i < frames; ++i)
                p[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * freq *
                                                         static_cast<double>(at + i) / kRate));
        }
        list.push_back(std::move(*b));
    }
    return list;
}

uint32_t capacity(uint32_t frames) {
    return static_cast<uint32_t>(16000.0 * frames / kRate) + 64;
}

void framesPerSecond(benchmark::State& state, uint32_t frames) {
    state.counters["frames_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * frames, benchmark::Counter::kIsRate);
}

void BM_Push(benchmark::State& state) {
    const auto frames = static_cast<uint32_t>(state.range(0));
    const auto list = buffers(frames);
    const int saved = cv::out.fd;
    cv::out.fd = open("/dev/null", O_WRONLY);
    cv::To16k to16k('S');
    size_t i = 0;
    for (auto _ : state) {
        to16k.push(list[i]);
        if (++i == list.size()) i = 0;
    }
    close(cv::out.fd);
    cv::out.fd = saved;
    framesPerSecond(state, frames);
}

// push as capture runs it: into the capture timeline (on a clock that moves with the audio) and
// the frame queue. Buffers come far faster than in real time here, so the queue's writer thread
// writes them in batches; at capture's pace the pushing thread writes each frame itself.
void BM_PushCapture(benchmark::State& state) {
    const auto frames = static_cast<uint32_t>(state.range(0));
    const auto list = buffers(frames);
    const int saved = cv::out.fd;
    cv::out.fd = open("/dev/null", O_WRONLY);
    {
        int64_t nowUs = 0;
        auto queue = std::make_shared<cv::FrameQueue>();
        auto timeline = std::make_shared<cv::Timeline>(queue, [&nowUs] { return nowUs; });
        timeline->start();
        queue->open();
        cv::To16k to16k('S', cv::av::makeConverter, timeline);
        const auto step = static_cast<int64_t>(1e6 * frames / kRate);
        size_t i = 0;
        for (auto _ : state) {
            nowUs += step;
            to16k.push(list[i]);
            if (++i == list.size()) i = 0;
        }
        framesPerSecond(state, frames);
    }
    close(cv::out.fd);
    cv::out.fd = saved;
}

// The recipe the converter uses (see audio/platform/converter.cpp).
soxr_t createSoxr(unsigned channels, soxr_datatype_t type) {
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ | SOXR_MINIMUM_PHASE, 0);
    q.precision = 19;
    soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    rt.log2_min_dft_size = rt.log2_large_dft_size = 8;
    const soxr_io_spec_t io = soxr_io_spec(type, type);
    return soxr_create(kRate, 16000, channels, nullptr, &io, &q, &rt);
}

void BM_DirectSoxrMono(benchmark::State& state) {
    const auto frames = static_cast<uint32_t>(state.range(0));
    const auto list = buffers(frames);
    soxr_t s = createSoxr(1, SOXR_FLOAT32_I);
    std::vector<float> mono(frames), out(capacity(frames));
    size_t i = 0;
    for (auto _ : state) {
        const float* l = list[i].floatChannelData()[0];
        const float* r = list[i].floatChannelData()[1];
        for (uint32_t k = 0; k < frames; ++k) mono[k] = (l[k] + r[k]) * 0.5f;
        size_t idone = 0, odone = 0;
        soxr_process(s, mono.data(), frames, &idone, out.data(), out.size(), &odone);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        if (++i == list.size()) i = 0;
    }
    soxr_delete(s);
    framesPerSecond(state, frames);
}

void BM_DirectSoxrStereo(benchmark::State& state) {
    const auto frames = static_cast<uint32_t>(state.range(0));
    const auto list = buffers(frames);
    soxr_t s = createSoxr(2, SOXR_FLOAT32_S);
    std::vector<float> left(capacity(frames)), right(capacity(frames));
    void* outs[] = {left.data(), right.data()};
    size_t i = 0;
    for (auto _ : state) {
        const void* ins[] = {list[i].floatChannelData()[0], list[i].floatChannelData()[1]};
        size_t idone = 0, odone = 0;
        soxr_process(s, ins, frames, &idone, outs, left.size(), &odone);
        benchmark::DoNotOptimize(left.data());
        benchmark::ClobberMemory();
        if (++i == list.size()) i = 0;
    }
    soxr_delete(s);
    framesPerSecond(state, frames);
}

// The converter alone, fed as push feeds it, into one reused output buffer: push without the
// frame stream and without its per-buffer allocation.
void BM_Convert(benchmark::State& state) {
    const auto frames = static_cast<uint32_t>(state.range(0));
    const auto list = buffers(frames);
    auto converter = cv::av::makeConverter(kStereo, cv::monoOut);
    converter->setDownmix(true);
    auto output = cv::av::PCMBuffer::make(cv::monoOut, capacity(frames));
    size_t i = 0;
    for (auto _ : state) {
        bool handedOver = false;
        const cv::av::PCMBuffer* buffer = &list[i];
        std::optional<cv::Error> error;
        converter->convert(
            *output, error,
            [&](uint32_t, cv::av::ConverterInputStatus& status) -> const cv::av::PCMBuffer* {
                status = handedOver ? cv::av::ConverterInputStatus::NoDataNow
                                    : cv::av::ConverterInputStatus::HaveData;
                return handedOver ? nullptr : (handedOver = true, buffer);
            });
        benchmark::DoNotOptimize(output->frameLength());
        if (++i == list.size()) i = 0;
    }
    framesPerSecond(state, frames);
}

// emit alone, of as many samples as push emits per buffer: the part of push that is the frame
// stream's (one writev), not the conversion's.
void BM_Emit(benchmark::State& state) {
    const auto frames = static_cast<uint32_t>(state.range(0));
    const std::vector<float> samples(static_cast<size_t>(16000.0 * frames / kRate), 0.25f);
    const int saved = cv::out.fd;
    cv::out.fd = open("/dev/null", O_WRONLY);
    for (auto _ : state) cv::emit('S', samples.data(), static_cast<std::ptrdiff_t>(samples.size()));
    close(cv::out.fd);
    cv::out.fd = saved;
    framesPerSecond(state, frames);
}

BENCHMARK(BM_Push)->Arg(480)->Arg(4096);
BENCHMARK(BM_PushCapture)->Arg(480)->Arg(4096);
BENCHMARK(BM_Convert)->Arg(480)->Arg(4096);
BENCHMARK(BM_Emit)->Arg(480)->Arg(4096);
BENCHMARK(BM_DirectSoxrMono)->Arg(480)->Arg(4096);
BENCHMARK(BM_DirectSoxrStereo)->Arg(480)->Arg(4096);

// Console output as usual, then the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // The median of the repetitions when there are several, else the one run.
        for (const Run& r : runs) {
            const auto counter = r.counters.find("frames_per_s");
            if (counter == r.counters.end()) continue;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                rates_[r.run_name.str()] = counter->second.value;
            else if (r.run_type == Run::RT_Iteration && !rates_.count(r.run_name.str()))
                rates_[r.run_name.str()] = counter->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* size : {"480", "4096"}) {
            const std::string s = size;
            const double capture = rates_["BM_PushCapture/" + s];
            const double push = rates_["BM_Push/" + s];
            const double mono = rates_["BM_DirectSoxrMono/" + s];
            const double stereo = rates_["BM_DirectSoxrStereo/" + s];
            const double emit = rates_["BM_Emit/" + s];
            const double convert = rates_["BM_Convert/" + s];
            if (capture == 0 || mono == 0) continue;
            std::printf(
                "%5s-frame buffers: push %.0fx real time; push / direct libsoxr (mono mix) "
                "%.3f; push / direct libsoxr (stereo) %.3f",
                size, capture / kRate, capture / mono, stereo > 0 ? capture / stereo : 0.0);
            if (push > 0) std::printf("; push straight to emit %.3f", push / mono);
            // Rates are frames per second; their inverses are seconds per frame, which add.
            if (push > 0 && emit > 0 && 1 / push > 1 / emit)
                std::printf(" (without emit's writes %.3f)", (1 / mono) / (1 / push - 1 / emit));
            if (convert > 0) std::printf("; converter alone %.3f", convert / mono);
            std::printf("\n");
        }
    }

  private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    // The machine may be busy with other work: by default each benchmark runs several times,
    // interleaved with the others, and the ratios use medians. Flags given override these.
    std::vector<char*> args{argv[0]};
    std::string defaults[] = {"--benchmark_repetitions=7",
                              "--benchmark_enable_random_interleaving=true",
                              "--benchmark_report_aggregates_only=true"};
    for (std::string& d : defaults) args.push_back(d.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
