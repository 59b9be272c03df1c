// cvframes: reads a cvaudio frame stream (a file, or standard input) and says what is in it.
//
//   cvframes [--live] [--plot FILE.png] [--wav DIR] [FILE]
//
// For each kind: frames, samples, seconds, peak and RMS level in dBFS and the dominant frequency.
// With --live, meters of both streams are shown while the stream comes in (redrawn in place on a
// terminal, one line a second otherwise). With --plot, a picture of both streams' levels over
// time is written; with --wav, S.wav and M.wav (16 kHz mono float) are written to DIR. Exit
// status 1 when a frame header cannot be right or a file cannot be read or written; a stream
// that merely ends inside its last frame is reported but is no error, since a writer that is
// stopped ends that way. SIGINT ends the reading like the end of the input (a second one ends
// the program).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tools/frame_reader.h"
#include "tools/level_plot.h"
#include "tools/live_meter.h"
#include "tools/recording.h"
#include "tools/wav_file.h"

namespace {

using cv::frames::kindName;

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

int usage() {
    std::fprintf(stderr, "usage: cvframes [--live] [--plot FILE.png] [--wav DIR] [FILE]\n");
    return 2;
}

void printSummary(const cv::frames::Recording& recording, uint64_t total) {
    std::printf("%llu bytes read\n", static_cast<unsigned long long>(total));
    if (recording.streams().empty()) std::printf("no frames\n");
    for (const auto& [kind, stream] : recording.streams()) {
        const auto s = recording.summary(kind);
        std::printf("%s: %zu frames, %zu samples, %.3f s, peak %.1f dBFS, RMS %.1f dBFS",
                    kindName(kind).c_str(), s.frames, s.samples, s.seconds, s.peakDbfs, s.rmsDbfs);
        if (s.dominantHz > 0) {
            std::printf(", dominant %.1f Hz\n", s.dominantHz);
        } else {
            std::printf(", silent\n");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string wavDir;
    std::string plotPath;
    std::string path;
    bool live = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--wav" && i + 1 < argc) {
            wavDir = argv[++i];
        } else if (a == "--plot" && i + 1 < argc) {
            plotPath = argv[++i];
        } else if (a == "--live") {
            live = true;
        } else if (a == "-h" || a == "--help") {
            return usage();
        } else if (path.empty() && (a == "-" || a.empty() || a[0] != '-')) {
            path = a;
        } else {
            return usage();
        }
    }
    int fd = STDIN_FILENO;
    if (!path.empty() && path != "-") {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "cvframes: %s: %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
    }
    catchInterrupt();

    cv::frames::Reader reader;
    cv::frames::Recording recording;
    cv::frames::LiveMeter meter;
    std::optional<cv::frames::LiveView> view;
    if (live) {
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
            std::fprintf(stderr, "cvframes: read: %s\n", std::strerror(errno));
            status = 1;
            break;
        }
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
        reader.feed(std::span(chunk.data(), static_cast<std::size_t>(n)));
        for (const auto& frame : reader.take()) {
            recording.add(frame);
            if (live) meter.add(frame);
        }
        if (reader.badHeaderAt()) break;
    }
    if (view) view->finish();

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
    if (!wavDir.empty()) {
        for (uint8_t kind : {uint8_t('S'), uint8_t('M')}) {
            const std::string file = wavDir + "/" + char(kind) + ".wav";
            const auto* s = recording.stream(kind);
            if (!cv::frames::writeWav(file, s ? s->samples : std::vector<float>{})) {
                std::fprintf(stderr, "cvframes: cannot write %s\n", file.c_str());
                status = 1;
            } else {
                std::printf("wrote %s\n", file.c_str());
            }
        }
    }
    if (!plotPath.empty()) {
        const std::string title =
            "cvframes  " + (path.empty() || path == "-" ? std::string("standard input") : path);
        if (const auto error = cv::plot::writeLevelPlot(plotPath, recording, title)) {
            std::fprintf(stderr, "cvframes: cannot write %s: %s\n", plotPath.c_str(),
                         error->c_str());
            status = 1;
        } else {
            std::printf("wrote %s\n", plotPath.c_str());
        }
    }
    return status;
}
