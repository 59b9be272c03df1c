// cvframes: reads a cvaudio frame stream (a file, or standard input) and says what is in it.
//
//   cvframes [--live] [--plot FILE.png] [--wav DIR] [FILE]
//
// For each kind: frames, samples, seconds, peak and RMS level in dBFS, the dominant frequency,
// and the stretches of exact zeros (no sound data); then how far 'S' and 'M' are apart. With
// --live, meters of both streams are shown while the stream comes in (redrawn in place on a
// terminal, one line a second otherwise). With --plot, a picture of both streams' levels over
// time is written; with --wav, S.wav and M.wav (16 kHz mono float) are written to DIR. Every
// target is opened before the input is read, so that one that cannot be written fails at once.
// The stream is read piece by piece and nothing of it is kept whole, so memory stays flat for
// any length. Exit status 1 when the input is no frame stream, a frame header cannot be right
// or a file cannot be read or written; a stream that merely ends inside its last frame is
// reported but is no error, since a writer that is stopped ends that way. SIGINT ends the
// reading like the end of the input (a second one ends the program).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/program_info.h"
#include "common/write_all.h"
#include "tools/frame_reader.h"
#include "tools/level_plot.h"
#include "tools/live_meter.h"
#include "tools/output_file.h"
#include "tools/recording.h"
#include "tools/wav_file.h"

namespace {

using cv::frames::kindName;
using cv::frames::kRate;

constexpr const char* kUsage = "usage: cvframes [--live] [--plot FILE.png] [--wav DIR] [FILE]\n";

constexpr const char* kHelp = R"(usage: cvframes [--live] [--plot FILE.png] [--wav DIR] [FILE]

Reads a frame stream of cvaudio from FILE, or from standard input when FILE is missing or -,
to its end, and says what is in it: per kind ('S' system audio, 'M' microphone) the frames,
samples, seconds, peak and RMS level in dBFS (-inf for silence) and the dominant frequency;
the stretches of exact zeros of 1 ms or more ("no sound data": a hole or filled-in silence);
and how far S and M are apart at the end, with a warning beyond two frames.

Options:
  --live           meters of S and M while the stream comes in
  --plot FILE.png  a picture of both streams' levels over time, with a legend
  --wav DIR        write DIR/S.wav and DIR/M.wav (16 kHz mono 32-bit float)
  -h, --help       print this help and exit
  --version        print the version and exit
The targets of --plot and --wav are opened before anything is read: one that cannot be
written ends the program at once (status 1). Ctrl-C ends the reading as the end of the input
would; a second Ctrl-C ends the program at once.

Exit status: 0 the stream was read; 1 the input is not a frame stream, a frame header cannot
be right, or a file cannot be read or written; 2 the command line was not understood.

Examples:
  cvaudio --koe | cvframes
  sleep 5 | cvaudio | cvframes --live --plot levels.png --wav .

See cvframes(1).
)";

volatile std::sig_atomic_t interrupted = 0;

void onInterrupt(int) {
    interrupted = 1;
}

// Without SA_RESTART, so that a read waiting for input returns; the handler is reset on the
// first signal, so a second one ends the program as usual.
void catchInterrupt() {
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
}

int badUsage(const std::string& why) {
    std::fprintf(stderr, "cvframes: %s\n%s", why.c_str(), kUsage);
    return 2;
}

struct Options {
    std::string wavDir;
    std::string plotPath;
    std::string path;
    bool live = false;
};

// The command line; the status to end with when it is not understood.
std::optional<int> parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--wav" || a == "--plot") {
            if (i + 1 >= argc) {
                return badUsage(a + (a == "--wav" ? " needs a directory" : " needs a file"));
            }
            (a == "--wav" ? o.wavDir : o.plotPath) = argv[++i];
        } else if (a == "--live") {
            o.live = true;
        } else if (a == "-" || a.empty() || a[0] != '-') {
            if (!o.path.empty()) {
                return badUsage("one input only ('" + o.path + "' and '" + a + "')");
            }
            o.path = a;
        } else {
            return badUsage("unknown option '" + a + "'");
        }
    }
    return std::nullopt;
}

std::string dbText(double db) {
    if (std::isinf(db)) return "-inf";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", db);
    return buf;
}

std::string firstByteText(unsigned char b) {
    char buf[16];
    if (b >= 0x20 && b < 0x7f && b != '\'') {
        std::snprintf(buf, sizeof buf, "'%c'", b);
    } else {
        std::snprintf(buf, sizeof buf, "0x%02X", b);
    }
    return buf;
}

void printSummary(const cv::frames::Recording& recording, uint64_t total) {
    std::printf("%llu bytes read\n", static_cast<unsigned long long>(total));
    if (recording.kinds().empty()) std::printf("no frames\n");
    for (const uint8_t kind : recording.kinds()) {
        const auto s = recording.summary(kind);
        std::printf("%s: %zu %s, %llu samples, %.3f s, peak %s dBFS, RMS %s dBFS",
                    kindName(kind).c_str(), s.frames, s.frames == 1 ? "frame" : "frames",
                    static_cast<unsigned long long>(s.samples), s.seconds,
                    dbText(s.peakDbfs).c_str(), dbText(s.rmsDbfs).c_str());
        if (s.dominantHz > 0) {
            std::printf(", dominant %.1f Hz\n", s.dominantHz);
        } else {
            std::printf(", silent\n");
        }
        if (s.runs == 0) continue;
        std::printf("  no sound data (exact zeros for 1 ms or more): %llu %s, %.3f s in all\n",
                    static_cast<unsigned long long>(s.runs), s.runs == 1 ? "run" : "runs",
                    s.runSeconds);
        for (const auto& run : s.listedRuns) {
            std::printf("    at %.3f s for %.3f s\n", static_cast<double>(run.start) / kRate,
                        static_cast<double>(run.length) / kRate);
        }
        if (s.runs > s.listedRuns.size()) {
            std::printf("    and %llu more\n",
                        static_cast<unsigned long long>(s.runs - s.listedRuns.size()));
        }
    }
    if (!recording.stream('S') || !recording.stream('M')) return;
    const double ms = recording.difference() / (kRate / 1000);
    if (!recording.drifted()) {
        std::printf("S - M at the end: %+.1f ms\n", ms);
        return;
    }
    std::printf(
        "warning: S and M drift apart: S - M at the end is %+.1f ms, more than two "
        "frames (%.1f ms)",
        ms, recording.driftLimit() / (kRate / 1000));
    if (const auto from = recording.driftFrom()) {
        std::printf("; beyond that since %.3f s", static_cast<double>(*from) / kRate);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    switch (cv::infoRequest(std::vector<std::string>(argv, argv + argc))) {
        case cv::InfoRequest::help:
            return cv::writeAll(STDOUT_FILENO, kHelp) ? 0 : 1;
        case cv::InfoRequest::version:
            return cv::writeAll(STDOUT_FILENO, cv::versionLine("cvframes")) ? 0 : 1;
        case cv::InfoRequest::none:
            break;
    }
    Options options;
    if (const auto status = parse(argc, argv, options)) return *status;
    const bool fromFile = !options.path.empty() && options.path != "-";
    const std::string inputName = fromFile ? options.path : "standard input";

    int fd = STDIN_FILENO;
    if (fromFile) {
        fd = ::open(options.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "cvframes: %s: %s\n", options.path.c_str(), std::strerror(errno));
            return 1;
        }
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "cvframes: %s: %s\n", inputName.c_str(), std::strerror(EISDIR));
        return 1;
    }

    // Every target, before a byte is read.
    std::vector<std::unique_ptr<cv::frames::WavWriter>> wavs;  // 'S', then 'M'
    std::unique_ptr<cv::frames::OutputFile> plot;
    if (!options.wavDir.empty()) {
        for (const char kind : {'S', 'M'}) {
            wavs.push_back(
                std::make_unique<cv::frames::WavWriter>(options.wavDir + "/" + kind + ".wav"));
        }
    }
    if (!options.plotPath.empty()) {
        plot = std::make_unique<cv::frames::OutputFile>(options.plotPath);
    }
    const auto discardTargets = [&] {
        for (auto& w : wavs) w->file().discard();
        if (plot) plot->discard();
    };
    bool targetsOk = true;
    for (auto& w : wavs) {
        if (!w->file().ok()) {
            std::fprintf(stderr, "cvframes: cannot write %s: %s\n", w->file().path().c_str(),
                         w->file().error().c_str());
            targetsOk = false;
        }
    }
    if (plot && !plot->ok()) {
        std::fprintf(stderr, "cvframes: cannot write %s: %s\n", plot->path().c_str(),
                     plot->error().c_str());
        targetsOk = false;
    }
    if (!targetsOk) {
        discardTargets();
        return 1;
    }
    catchInterrupt();

    cv::frames::Recording recording;
    cv::frames::LiveMeter meter;
    cv::frames::PieceReader reader([&](const cv::frames::FramePiece& piece) {
        recording.add(piece);
        if (options.live) meter.add(piece.kind, piece.samples);
        if (!wavs.empty() && (piece.kind == 'S' || piece.kind == 'M')) {
            wavs[piece.kind == 'S' ? 0 : 1]->append(piece.samples);
        }
    });
    std::optional<cv::frames::LiveView> view;
    if (options.live) {
        std::fflush(stdout);
        view.emplace(meter, STDOUT_FILENO, ::isatty(STDOUT_FILENO) == 1);
    }
    uint64_t total = 0;
    int status = 0;
    std::vector<std::byte> chunk(1 << 16);
    while (!interrupted) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::fprintf(stderr, "cvframes: %s: %s\n", inputName.c_str(), std::strerror(errno));
            status = 1;
            break;
        }
        if (n == 0) break;
        if (total == 0) {
            const auto first = static_cast<unsigned char>(chunk[0]);
            if (first != 'S' && first != 'M') {
                if (view) view->finish();
                std::fprintf(stderr, "cvframes: %s: not a frame stream (first byte %s)\n",
                             inputName.c_str(), firstByteText(first).c_str());
                discardTargets();
                return 1;
            }
        }
        total += static_cast<uint64_t>(n);
        reader.feed(std::span(chunk.data(), static_cast<std::size_t>(n)));
        if (reader.badHeaderAt()) break;
    }
    if (view) view->finish();
    recording.finish();

    printSummary(recording, total);
    if (reader.badHeaderAt()) {
        std::printf("bad frame header at byte %zu (count 0); the rest is not read\n",
                    *reader.badHeaderAt());
        status = 1;
    } else if (reader.pendingBytes() > 0) {
        std::printf("the stream ends inside a frame: %zu bytes of a last, truncated frame\n",
                    reader.pendingBytes());
    }
    if (interrupted) std::printf("stopped by SIGINT before the end of the input\n");
    for (auto& w : wavs) {
        if (w->finish()) {
            std::printf("wrote %s\n", w->file().path().c_str());
        } else if (w->tooLong()) {
            std::fprintf(stderr,
                         "cvframes: %s: longer than a WAVE file holds; its first %.1f hours "
                         "are written\n",
                         w->file().path().c_str(),
                         static_cast<double>(w->samples()) / kRate / 3600);
            status = 1;
        } else {
            std::fprintf(stderr, "cvframes: cannot write %s: %s\n", w->file().path().c_str(),
                         w->file().error().c_str());
            status = 1;
        }
    }
    if (plot) {
        const std::string title = "cvframes  " + inputName;
        if (const auto error = cv::plot::writeLevelPlot(*plot, recording, title)) {
            std::fprintf(stderr, "cvframes: cannot write %s: %s\n", plot->path().c_str(),
                         error->c_str());
            status = 1;
        } else {
            std::printf("wrote %s\n", plot->path().c_str());
        }
    }
    return status;
}
