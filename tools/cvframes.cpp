// cvframes: reads a cvaudio frame stream (a file, or standard input) and says what is in it.
//
//   cvframes [--wav DIR] [FILE]
//
// For each kind: frames, samples, seconds, peak and RMS level in dBFS and the dominant frequency.
// With --wav, S.wav and M.wav (16 kHz mono float) are written to DIR. Exit status 1 when a frame
// header cannot be right or a file cannot be read or written; a stream that merely ends inside
// its last frame is reported but is no error, since a writer that is stopped ends that way.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tools/frame_reader.h"
#include "tools/signal_measure.h"

namespace {

constexpr double kRate = 16000.0;

struct Stats {
    std::size_t frames = 0;
    std::vector<float> samples;
};

void put16(std::ofstream& f, uint16_t v) {
    const char b[2] = {char(v & 0xff), char(v >> 8)};
    f.write(b, 2);
}
void put32(std::ofstream& f, uint32_t v) {
    const char b[4] = {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff),
                       char(v >> 24)};
    f.write(b, 4);
}

bool writeWav(const std::string& path, const std::vector<float>& samples) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    const uint64_t dataBytes64 = uint64_t{samples.size()} * 4;
    if (dataBytes64 > UINT32_MAX - 64) return false;  // RIFF sizes are 32 bits
    const auto dataBytes = static_cast<uint32_t>(dataBytes64);
    f.write("RIFF", 4);
    put32(f, 4 + (8 + 18) + (8 + 4) + (8 + dataBytes));
    f.write("WAVEfmt ", 8);
    put32(f, 18);
    put16(f, 3);  // IEEE float
    put16(f, 1);  // mono
    put32(f, static_cast<uint32_t>(kRate));
    put32(f, static_cast<uint32_t>(kRate) * 4);
    put16(f, 4);
    put16(f, 32);
    put16(f, 0);
    f.write("fact", 4);
    put32(f, 4);
    put32(f, static_cast<uint32_t>(samples.size()));
    f.write("data", 4);
    put32(f, dataBytes);
    f.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(dataBytes));
    return static_cast<bool>(f.flush());
}

std::string kindName(uint8_t kind) {
    if (kind == 'S') return "S (system audio)";
    if (kind == 'M') return "M (microphone)";
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%02X (unknown kind)", kind);
    return buf;
}

int usage() {
    std::fprintf(stderr, "usage: cvframes [--wav DIR] [FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string wavDir;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--wav" && i + 1 < argc) {
            wavDir = argv[++i];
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

    cv::frames::Reader reader;
    std::map<uint8_t, Stats> byKind;
    uint64_t total = 0;
    std::vector<std::byte> chunk(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::fprintf(stderr, "cvframes: read: %s\n", std::strerror(errno));
            return 1;
        }
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
        reader.feed(std::span(chunk.data(), static_cast<std::size_t>(n)));
        for (auto& frame : reader.take()) {
            Stats& s = byKind[frame.kind];
            ++s.frames;
            s.samples.insert(s.samples.end(), frame.samples.begin(), frame.samples.end());
        }
        if (reader.badHeaderAt()) break;
    }

    std::printf("%llu bytes read\n", static_cast<unsigned long long>(total));
    if (byKind.empty()) std::printf("no frames\n");
    for (const auto& [kind, s] : byKind) {
        const double seconds = static_cast<double>(s.samples.size()) / kRate;
        std::printf("%s: %zu frames, %zu samples, %.3f s, peak %.1f dBFS, RMS %.1f dBFS",
                    kindName(kind).c_str(), s.frames, s.samples.size(), seconds,
                    cv::signal::dbfs(cv::signal::peak(s.samples)),
                    cv::signal::dbfs(cv::signal::rms(s.samples)));
        const double f = cv::signal::dominantFrequency(s.samples, kRate);
        if (f > 0) {
            std::printf(", dominant %.1f Hz\n", f);
        } else {
            std::printf(", silent\n");
        }
    }
    int status = 0;
    if (reader.badHeaderAt()) {
        std::printf("bad frame header at byte %zu (count 0); the rest is not read\n",
                    *reader.badHeaderAt());
        status = 1;
    } else if (reader.pendingBytes() > 0) {
        std::printf("the stream ends inside a frame: %zu bytes of a last, truncated frame\n",
                    reader.pendingBytes());
    }
    if (!wavDir.empty()) {
        for (uint8_t kind : {uint8_t('S'), uint8_t('M')}) {
            const std::string file = wavDir + "/" + char(kind) + ".wav";
            const auto it = byKind.find(kind);
            if (!writeWav(file, it == byKind.end() ? std::vector<float>{} : it->second.samples)) {
                std::fprintf(stderr, "cvframes: cannot write %s\n", file.c_str());
                status = 1;
            } else {
                std::printf("wrote %s\n", file.c_str());
            }
        }
    }
    return status;
}
