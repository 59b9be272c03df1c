// cvframes over the built program: the picture of a recording, read back pixel by pixel, and
// the live meters on a terminal (a pseudo-terminal) and into a pipe.
#include <gtest/gtest.h>

#include <cairo.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tools/plot_layout.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kRate = 16000;

// --- streams ---------------------------------------------------------------------------------

std::vector<float> tone(double seconds, double hz = 440, double amplitude = 0.1) {
    std::vector<float> x(static_cast<std::size_t>(seconds * kRate));
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<float>(
            amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
    }
    return x;
}

std::vector<float> silence(double seconds) {
    return std::vector<float>(static_cast<std::size_t>(seconds * kRate), 0.0f);
}

std::vector<float> operator+(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void appendFrame(std::string& out, char kind, const float* samples, std::size_t n) {
    const auto count = static_cast<uint32_t>(n);
    out += kind;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((count >> (8 * i)) & 0xff);
    out.append(reinterpret_cast<const char*>(samples), n * 4);
}

// Both streams in 20 ms frames, interleaved as cvaudio writes them.
std::string interleaved(const std::vector<float>& s, const std::vector<float>& m) {
    constexpr std::size_t kFrame = 320;
    std::string out;
    for (std::size_t at = 0; at < std::max(s.size(), m.size()); at += kFrame) {
        if (at < s.size()) appendFrame(out, 'S', s.data() + at, std::min(kFrame, s.size() - at));
        if (at < m.size()) appendFrame(out, 'M', m.data() + at, std::min(kFrame, m.size() - at));
    }
    return out;
}

struct TempDir {
    fs::path path;
    TempDir() {
        std::string t = (fs::temp_directory_path() / "cvframes.XXXXXX").string();
        if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
        path = t;
    }
    ~TempDir() { fs::remove_all(path); }
};

// --- the picture -----------------------------------------------------------------------------

struct Png {
    int width = 0, height = 0, stride = 0;
    std::vector<uint8_t> data;

    explicit Png(const fs::path& file) {
        cairo_surface_t* s = cairo_image_surface_create_from_png(file.c_str());
        if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
            cairo_surface_flush(s);
            width = cairo_image_surface_get_width(s);
            height = cairo_image_surface_get_height(s);
            stride = cairo_image_surface_get_stride(s);
            const uint8_t* p = cairo_image_surface_get_data(s);
            data.assign(p, p + static_cast<std::ptrdiff_t>(stride) * height);
        }
        cairo_surface_destroy(s);
    }
    // Cairo's 32-bit pixels, 0x..RRGGBB in native order.
    uint32_t at(int x, int y) const {
        uint32_t v;
        std::memcpy(&v, data.data() + static_cast<std::ptrdiff_t>(y) * stride + x * 4, 4);
        return v;
    }
};

bool near(uint32_t pixel, cv::plot::Rgb c) {
    const auto close = [](uint32_t byte, double want) {
        return std::abs(static_cast<double>(byte) - want * 255) <= 12;
    };
    return close((pixel >> 16) & 0xff, c.r) && close((pixel >> 8) & 0xff, c.g) &&
           close(pixel & 0xff, c.b);
}

// Whether a column of a lane shows level: a pixel of the lane's colours anywhere in it.
bool showsSignal(const Png& png, int lane, int column) {
    const cv::plot::Rect a = cv::plot::laneArea(lane);
    const cv::plot::Lane& style = cv::plot::kLanes[lane];
    const int x = static_cast<int>(a.x) + column;
    for (int y = static_cast<int>(a.y); y < static_cast<int>(a.y + a.h); ++y) {
        const uint32_t p = png.at(x, y);
        if (near(p, style.rms) || near(p, style.peak)) return true;
    }
    return false;
}

// The times (column middles) on an axis of `seconds` where a lane's showing is not `want`
// within [from, to), as a short text for the failure message; empty when all agree.
std::string disagreements(const Png& png, int lane, double seconds, double from, double to,
                          bool want) {
    std::string bad;
    int count = 0;
    for (int col = 0; col < cv::plot::kColumns; ++col) {
        const double t = cv::plot::columnTime(col, seconds);
        if (t < from || t >= to || showsSignal(png, lane, col) == want) continue;
        if (++count <= 5) bad += std::to_string(t) + " ";
    }
    return count ? std::to_string(count) + " columns, first at " + bad : "";
}

struct Stretch {
    int lane;  // 0 'S', 1 'M'
    double from, to;
    bool signal;
};

struct PlotCase {
    const char* name;
    std::string stream;
    double seconds;  // the axis
    std::vector<Stretch> expect;
};

cv::test::RunOptions withInput(std::string input) {
    cv::test::RunOptions o;
    o.input = std::move(input);
    return o;
}

std::string koe(const char* seconds) {
    const auto r = cv::test::run({CVAUDIO_PATH, "--koe", seconds});
    EXPECT_EQ(r.exitStatus, 0);
    return r.out;
}

TEST(CvframesPlot, LanesShowWhereEachStreamHasSignal) {
    const PlotCase cases[] = {
        {"the 3 s test tone of cvaudio", koe("3"), 3, {{0, 0, 3, true}, {1, 0, 3, true}}},
        {"M silent for its first second",
         interleaved(tone(3), silence(1) + tone(2)),
         3,
         {{0, 0, 3, true}, {1, 0, 0.95, false}, {1, 1.05, 3, true}}},
        // A stream that ends early shows no level past its end, and the axis is the longer one.
        {"M ends after 2 s of 4",
         interleaved(tone(4), tone(2, 1000)),
         4,
         {{0, 0, 4, true}, {1, 0, 1.95, true}, {1, 2.05, 4, false}}},
        {"S quiet at -50 dBFS, M at 0 dBFS",
         interleaved(tone(2, 440, 0.00316), tone(2, 440, 1.0)),
         2,
         {{0, 0, 2, true}, {1, 0, 2, true}}},
    };
    for (const PlotCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path png = dir.path / "levels.png";
        const auto r = cv::test::run({CVFRAMES_PATH, "--plot", png.string()}, withInput(c.stream));
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("wrote " + png.string()), std::string::npos) << r.out;
        const Png picture(png);
        ASSERT_EQ(picture.width, cv::plot::kWidth);
        ASSERT_EQ(picture.height, cv::plot::kHeight);
        for (const Stretch& s : c.expect) {
            EXPECT_EQ(disagreements(picture, s.lane, c.seconds, s.from, s.to, s.signal), "")
                << "lane " << s.lane << " from " << s.from << " to " << s.to << " should "
                << (s.signal ? "" : "not ") << "show signal";
        }
    }
}

TEST(CvframesPlot, EmptyInputGivesAnEmptyPicture) {
    TempDir dir;
    const fs::path png = dir.path / "empty.png";
    auto r = cv::test::run({CVFRAMES_PATH, "--plot", png.string()}, withInput(""));
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    const Png picture(png);
    EXPECT_EQ(picture.width, cv::plot::kWidth);
    for (int col = 0; col < cv::plot::kColumns; ++col) {
        ASSERT_FALSE(showsSignal(picture, 0, col) || showsSignal(picture, 1, col)) << col;
    }
}

// Whether a column of a lane is shaded as having no sound data: the shade fills the column,
// so its top shows it, above any level below 0 dBFS (and clear of the edges of levels).
bool showsNoSoundData(const Png& png, int lane, int column) {
    const cv::plot::Rect a = cv::plot::laneArea(lane);
    return near(png.at(static_cast<int>(a.x) + column, static_cast<int>(a.y) + 3),
                cv::plot::kNoSound);
}

// Whether the band between the lanes marks S and M as apart at a column.
bool showsDrift(const Png& png, int column) {
    const cv::plot::Rect b = cv::plot::driftBand();
    return near(png.at(static_cast<int>(b.x) + column, static_cast<int>(b.y + b.h / 2)),
                cv::plot::kDrift);
}

// Columns in [from, to) of an axis `seconds` long where `shows` is not `want`, as text.
template <class Shows>
std::string columnsWhere(double seconds, double from, double to, bool want, Shows shows) {
    std::string bad;
    int count = 0;
    for (int col = 0; col < cv::plot::kColumns; ++col) {
        const double t = cv::plot::columnTime(col, seconds);
        if (t < from || t >= to || shows(col) == want) continue;
        if (++count <= 5) bad += std::to_string(t) + " ";
    }
    return count ? std::to_string(count) + " columns, first at " + bad : "";
}

// Filled-in silence and holes are exact zeros: they are shaded and listed, quiet sound is not.
TEST(CvframesHoles, RunsOfExactZerosAreShadedAndListed) {
    std::vector<float> s = tone(4);
    std::fill(s.begin() + 16000, s.begin() + 16320, 0.0f);  // 20 ms at 1 s
    std::fill(s.begin() + 48000, s.begin() + 48010, 0.0f);  // 10 samples: shorter than 1 ms
    // 'M': quiet sound (-80 dBFS) for its first second, then exact zeros from 2 to 2.5 s.
    std::vector<float> m = tone(1, 1000, 0.0001) + tone(3, 1000);
    std::fill(m.begin() + 32000, m.begin() + 40000, 0.0f);
    TempDir dir;
    const fs::path png = dir.path / "holes.png";
    const auto r =
        cv::test::run({CVFRAMES_PATH, "--plot", png.string()}, withInput(interleaved(s, m)));
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("S (system audio): 200 frames, 64000 samples, 4.000 s, peak -20.0 dBFS, "
                         "RMS -23.0 dBFS, dominant 440.0 Hz\n"
                         "  no sound data (exact zeros for 1 ms or more): 1 run, 0.020 s in all\n"
                         "    at 1.000 s for 0.020 s\n"
                         "M (microphone): "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  no sound data (exact zeros for 1 ms or more): 1 run, 0.500 s in all\n"
                         "    at 2.000 s for 0.500 s\n"
                         "S - M at the end: +0.0 ms\n"),
              std::string::npos)
        << r.out;

    const Png picture(png);
    ASSERT_EQ(picture.height, cv::plot::kHeight);
    const auto noSound = [&](int lane) {
        return [&, lane](int col) { return showsNoSoundData(picture, lane, col); };
    };
    // Shaded to within a 10 ms bin of the hole, and nowhere else.
    EXPECT_EQ(columnsWhere(4, 1.0, 1.02, true, noSound(0)), "");
    EXPECT_EQ(columnsWhere(4, 0, 0.99, false, noSound(0)), "");
    EXPECT_EQ(columnsWhere(4, 1.03, 4, false, noSound(0)), "");
    EXPECT_EQ(columnsWhere(4, 2.0, 2.5, true, noSound(1)), "");
    EXPECT_EQ(columnsWhere(4, 0, 1.99, false, noSound(1)), "");
    EXPECT_EQ(columnsWhere(4, 2.51, 4, false, noSound(1)), "");
    EXPECT_EQ(
        columnsWhere(4, 2.01, 2.49, false, [&](int col) { return showsSignal(picture, 1, col); }),
        "");
}

// 1.5 s of 'M' lost from 1.5 s on: warned about in the summary and on the picture from where it
// was lost; S and M within a frame of each other are not.
TEST(CvframesDrift, StreamsApartByMoreThanTwoFramesAreWarnedAbout) {
    const std::vector<float> s = tone(5), m = tone(5, 1000);
    std::string lost;
    constexpr std::size_t kFrame = 320;
    for (std::size_t at = 0; at < s.size(); at += kFrame) {
        appendFrame(lost, 'S', s.data() + at, kFrame);
        if (at < 24000 || at >= 48000) appendFrame(lost, 'M', m.data() + at, kFrame);
    }
    TempDir dir;
    const fs::path png = dir.path / "drift.png";
    auto r = cv::test::run({CVFRAMES_PATH, "--plot", png.string()}, withInput(lost));
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("warning: S and M drift apart: S - M at the end is +1500.0 ms, more "
                         "than two frames (40.0 ms); beyond that since 1.5"),
              std::string::npos)
        << r.out;
    Png picture(png);
    const auto drift = [&](int col) { return showsDrift(picture, col); };
    EXPECT_EQ(columnsWhere(5, 0, 1.5, false, drift), "");
    EXPECT_EQ(columnsWhere(5, 1.6, 5, true, drift), "");

    r = cv::test::run({CVFRAMES_PATH, "--plot", png.string()}, withInput(interleaved(s, m)));
    EXPECT_NE(r.out.find("S - M at the end: +0.0 ms\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
    picture = Png(png);
    EXPECT_EQ(columnsWhere(5, 0, 5, false, drift), "");

    // 'M' held back for 200 ms at 1 s, then all of it at once: apart for a moment, no drift.
    std::string burst;
    std::vector<std::size_t> held;
    for (std::size_t at = 0; at < s.size(); at += kFrame) {
        appendFrame(burst, 'S', s.data() + at, kFrame);
        if (at >= 16000 && at < 19200) {
            held.push_back(at);
            continue;
        }
        for (const std::size_t h : held) appendFrame(burst, 'M', m.data() + h, kFrame);
        held.clear();
        appendFrame(burst, 'M', m.data() + at, kFrame);
    }
    r = cv::test::run({CVFRAMES_PATH, "--plot", png.string()}, withInput(burst));
    EXPECT_NE(r.out.find("S - M at the end: +0.0 ms\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
    picture = Png(png);
    EXPECT_EQ(columnsWhere(5, 0, 5, false, drift), "");
}

// --- the summary and the WAVE files ----------------------------------------------------------

TEST(CvframesSummary, SFirstOneFrameAndSilenceAsMinusInfinity) {
    std::string stream;
    const std::vector<float> quiet = silence(1), m = tone(1);
    appendFrame(stream, 'M', m.data(), m.size());  // 'M' comes first in the stream
    appendFrame(stream, 'S', quiet.data(), quiet.size());
    const auto r = cv::test::run({CVFRAMES_PATH}, withInput(stream));
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out,
              "128010 bytes read\n"
              "S (system audio): 1 frame, 16000 samples, 1.000 s, peak -inf dBFS, RMS -inf dBFS, "
              "silent\n"
              "  no sound data (exact zeros for 1 ms or more): 1 run, 1.000 s in all\n"
              "    at 0.000 s for 1.000 s\n"
              "M (microphone): 1 frame, 16000 samples, 1.000 s, peak -20.0 dBFS, RMS -23.0 dBFS, "
              "dominant 440.0 Hz\n"
              "S - M at the end: +0.0 ms\n");
}

std::string fileBytes(const fs::path& p);

// Written as the stream comes, with the sizes filled in at the end; a stream longer than the
// reader's buffer and than one frame of the tone is split across reads.
TEST(CvframesWav, TheSamplesOfEachKindInOneFile) {
    const std::vector<float> s = tone(3), m = tone(2, 1000);
    TempDir dir;
    const auto r =
        cv::test::run({CVFRAMES_PATH, "--wav", dir.path.string()}, withInput(interleaved(s, m)));
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    for (const auto& [kind, samples] : {std::pair{'S', &s}, std::pair{'M', &m}}) {
        SCOPED_TRACE(kind);
        const std::string wav = fileBytes(dir.path / (std::string(1, kind) + ".wav"));
        ASSERT_EQ(wav.size(), 58 + samples->size() * 4);
        uint32_t riff, format, rate, data;
        uint16_t tag, channels;
        std::memcpy(&riff, wav.data() + 4, 4);
        std::memcpy(&format, wav.data() + 16, 4);
        std::memcpy(&tag, wav.data() + 20, 2);
        std::memcpy(&channels, wav.data() + 22, 2);
        std::memcpy(&rate, wav.data() + 24, 4);
        std::memcpy(&data, wav.data() + 54, 4);
        EXPECT_EQ(wav.substr(0, 4), "RIFF");
        EXPECT_EQ(riff, wav.size() - 8);
        EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
        EXPECT_EQ(tag, 3);  // IEEE float
        EXPECT_EQ(channels, 1);
        EXPECT_EQ(rate, 16000u);
        EXPECT_EQ(wav.substr(50, 4), "data");
        EXPECT_EQ(data, samples->size() * 4);
        EXPECT_EQ(std::memcmp(wav.data() + 58, samples->data(), samples->size() * 4), 0);
    }
}

// --- targets and inputs that cannot work -----------------------------------------------------

// A target that cannot be written ends the program before a byte is read: the input stays
// open and unread, as an hour of capture would be.
TEST(CvframesTargets, AnUnwritableTargetFailsBeforeTheInputIsRead) {
    TempDir dir;
    const std::string missing = (dir.path / "no-such-dir").string();
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"--wav", missing},
         "cvframes: cannot write " + missing +
             "/S.wav: No such file or directory\n"
             "cvframes: cannot write " +
             missing + "/M.wav: No such file or directory\n"},
        {{"--plot", missing + "/levels.png"},
         "cvframes: cannot write " + missing + "/levels.png: No such file or directory\n"},
        {{"--plot", dir.path.string()},
         "cvframes: cannot write " + dir.path.string() + ": Is a directory\n"},
        {{"--wav", "/dev/null"},
         "cvframes: cannot write /dev/null/S.wav: Not a directory\n"
         "cvframes: cannot write /dev/null/M.wav: Not a directory\n"},
        // One good target of two: the good one is not left behind.
        {{"--plot", (dir.path / "good.png").string(), "--wav", missing},
         "cvframes: cannot write " + missing +
             "/S.wav: No such file or directory\n"
             "cvframes: cannot write " +
             missing + "/M.wav: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> argv{CVFRAMES_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        cv::test::ProcessOptions o;
        o.in = cv::test::Redirect::pipe();  // held open, never written
        o.out = cv::test::Redirect::pipe();
        o.err = cv::test::Redirect::pipe();
        cv::test::Process p(argv, o);
        const auto status = p.wait(10s);
        ASSERT_TRUE(status.has_value()) << "waits for the input";
        p.finish(10s);
        EXPECT_EQ(*status, 1);
        EXPECT_EQ(p.error(), c.err);
        EXPECT_EQ(p.output(), "");
        EXPECT_FALSE(fs::exists(dir.path / "good.png"));
    }
}

std::string fileBytes(const fs::path& p) {
    std::string out;
    if (FILE* f = std::fopen(p.c_str(), "rb")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

TEST(CvframesInput, WhatIsNoFrameStreamIsRefused) {
    TempDir dir;
    // A WAVE file that cvframes itself wrote, a text file, a directory, and text on a pipe.
    ASSERT_EQ(cv::test::run({CVFRAMES_PATH, "--wav", dir.path.string()}, withInput(koe("0.1")))
                  .exitStatus,
              0);
    const fs::path text = dir.path / "notes.md";
    std::ofstream(text) << "# Notes\n";
    const fs::path bytes = dir.path / "zero.bin";
    std::ofstream(bytes) << std::string(8, '\0');
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string err;
    };
    const std::string wav = (dir.path / "S.wav").string();
    const Case cases[] = {
        {{wav}, "", "cvframes: " + wav + ": not a frame stream (first byte 'R')\n"},
        {{text.string()},
         "",
         "cvframes: " + text.string() + ": not a frame stream (first byte '#')\n"},
        {{bytes.string()},
         "",
         "cvframes: " + bytes.string() + ": not a frame stream (first byte 0x00)\n"},
        {{dir.path.string()}, "", "cvframes: " + dir.path.string() + ": Is a directory\n"},
        {{}, "hello\n", "cvframes: standard input: not a frame stream (first byte 'h')\n"},
        {{(dir.path / "missing").string()},
         "",
         "cvframes: " + (dir.path / "missing").string() + ": No such file or directory\n"},
        // The targets that this run made are gone again.
        {{"--plot", (dir.path / "x.png").string(), "-"},
         fileBytes(wav),
         "cvframes: standard input: not a frame stream (first byte 'R')\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        std::vector<std::string> argv{CVFRAMES_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = cv::test::run(argv, withInput(c.input));
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(dir.path / "x.png"));
}

// --- live ------------------------------------------------------------------------------------

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// A pseudo-terminal for the program's standard output (the test keeps the master side).
struct Pty {
    Fd master, slave;
    Pty() {
        int m = -1, s = -1;
        if (::openpty(&m, &s, nullptr, nullptr, nullptr) != 0) return;
        master.fd = m;
        slave.fd = s;
        ::fcntl(m, F_SETFD, FD_CLOEXEC);
        ::fcntl(s, F_SETFD, FD_CLOEXEC);
    }
};

// cvframes --live with its standard input on a pipe that the test writes and holds open, and its
// standard output on `out`, which the test lets go of once the program has it; standard error
// goes to a file, which must stay empty.
class LiveRun {
  public:
    LiveRun(Fd& out, const fs::path& errFile)
        : process_({CVFRAMES_PATH, "--live"}, options(out, errFile)) {
        out.reset();
    }

    void write(const std::string& bytes) {
        ASSERT_TRUE(process_.writeInput(bytes)) << std::strerror(errno);
    }
    // Writes bytes unless that takes longer than `limit` (the program stopped reading).
    bool writeWithin(const std::string& bytes, std::chrono::milliseconds limit) {
        const int fd = process_.inputFd();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        std::size_t off = 0;
        while (off < bytes.size() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
            if (n > 0) off += static_cast<std::size_t>(n);
        }
        return off == bytes.size();
    }
    void closeInput() { process_.closeInput(); }
    pid_t pid() const { return process_.pid(); }

    // The exit status, -1 when it did not exit normally.
    int wait() {
        const cv::test::Exit e = process_.finish(120s);
        return e.exited ? e.status : -1;
    }

  private:
    static cv::test::ProcessOptions options(const Fd& out, const fs::path& errFile) {
        cv::test::ProcessOptions o;
        o.in = cv::test::Redirect::pipe();
        o.out = cv::test::Redirect::descriptor(out.fd);
        o.err = cv::test::Redirect::file(errFile.string());
        return o;
    }

    cv::test::Process process_;
};

// What is readable on fd until `until` has appeared in it (empty: until its end, or EIO on a
// pseudo-terminal whose other side closed), or until the deadline.
std::string readUntil(int fd, const std::string& until,
                      std::chrono::steady_clock::time_point deadline) {
    std::string out;
    char buf[4096];
    while ((until.empty() || out.find(until) == std::string::npos) &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string readToEnd(int fd, std::chrono::steady_clock::time_point deadline) {
    return readUntil(fd, "", deadline);
}

std::string fileText(const fs::path& p) {
    std::string out;
    if (FILE* f = std::fopen(p.c_str(), "rb")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// What both live tests feed: 1 s of 'S' and 0.5 s of 'M' at once, then nothing for a while.
const std::string& liveInput() {
    static const std::string input = interleaved(tone(1), tone(0.5, 1000));
    return input;
}

TEST(CvframesLive, OnATerminalRedrawsInPlaceThenPrintsTheSummary) {
    Pty pty;
    ASSERT_GE(pty.master.fd, 0);
    Fd& m = pty.master;
    TempDir dir;
    LiveRun live(pty.slave, dir.path / "err");
    std::string out;
    std::thread reader([&] { out = readToEnd(m.fd, std::chrono::steady_clock::now() + 60s); });
    live.write(liveInput());
    std::this_thread::sleep_for(1200ms);
    live.closeInput();
    const int status = live.wait();
    reader.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fileText(dir.path / "err"), "");

    // Every draw after the first goes back up over the three lines of the one before.
    const std::string row = "\r\x1b[2KS system audio";
    const std::size_t draws = countOf(out, row);
    EXPECT_GE(draws, 3u) << out;
    EXPECT_EQ(countOf(out, "\x1b[3A" + row), draws - 1) << out;
    EXPECT_EQ(out.find("\x1b[3A"), out.find(row, out.find(row) + 1) - 4) << out;

    // The last draw shows what came, and the summary follows it.
    const std::size_t last = out.rfind(row);
    ASSERT_NE(last, std::string::npos);
    const std::string tail = out.substr(last);
    EXPECT_NE(tail.find("S system audio  peak  -20.0 RMS  -23.0 dBFS "), std::string::npos) << tail;
    EXPECT_NE(tail.find("]    1.00 s"), std::string::npos) << tail;
    EXPECT_NE(tail.find("]    0.50 s"), std::string::npos) << tail;
    EXPECT_NE(tail.find("S-M +500.0 ms"), std::string::npos) << tail;
    const std::size_t summary = tail.find("S (system audio): 50 frames, 16000 samples, 1.000 s");
    EXPECT_NE(summary, std::string::npos) << tail;
    EXPECT_NE(tail.find("M (microphone): 25 frames, 8000 samples, 0.500 s"), std::string::npos)
        << tail;
    EXPECT_EQ(tail.find('\x1b', summary), std::string::npos) << "drawn after the summary: " << tail;
}

// Ctrl-C while the producer still runs ends the reading as the end of the input would.
TEST(CvframesLive, SigintEndsWithTheSummary) {
    Pty pty;
    ASSERT_GE(pty.master.fd, 0);
    Fd& m = pty.master;
    TempDir dir;
    LiveRun live(pty.slave, dir.path / "err");
    live.write(liveInput());
    // The first draw comes after the handler is in place.
    std::string out = readUntil(m.fd, "S-M", std::chrono::steady_clock::now() + 30s);
    ASSERT_EQ(::kill(live.pid(), SIGINT), 0);
    std::thread reader([&] { out += readToEnd(m.fd, std::chrono::steady_clock::now() + 30s); });
    EXPECT_EQ(live.wait(), 0);
    reader.join();
    EXPECT_NE(out.find("S (system audio): 50 frames, 16000 samples, 1.000 s"), std::string::npos)
        << out;
    EXPECT_NE(out.find("stopped by SIGINT before the end of the input"), std::string::npos) << out;
}

// A terminal that takes no output (XOFF, as after Ctrl-S) holds up the drawing, but the stream
// is still read as fast as it comes: 30 s of audio, many times what the pipe holds, goes in.
TEST(CvframesLive, AStoppedTerminalDoesNotHoldUpTheReading) {
    Pty pty;
    ASSERT_GE(pty.master.fd, 0);
    Fd& m = pty.master;
    termios t{};
    ASSERT_EQ(::tcgetattr(pty.slave.fd, &t), 0);
    t.c_iflag |= IXON;
    ASSERT_EQ(::tcsetattr(pty.slave.fd, TCSANOW, &t), 0);
    const char xoff = 0x13, xon = 0x11;
    ASSERT_EQ(::write(m.fd, &xoff, 1), 1);

    TempDir dir;
    LiveRun live(pty.slave, dir.path / "err");
    std::this_thread::sleep_for(300ms);  // a draw or more is now waiting for the terminal
    const std::string stream = interleaved(tone(30), {});
    EXPECT_TRUE(live.writeWithin(stream, 30s)) << "the reading waits for the terminal";
    ASSERT_EQ(::write(m.fd, &xon, 1), 1);
    live.closeInput();
    std::string out;
    std::thread reader([&] { out = readToEnd(m.fd, std::chrono::steady_clock::now() + 60s); });
    EXPECT_EQ(live.wait(), 0);
    reader.join();
    EXPECT_NE(out.find(std::to_string(stream.size()) + " bytes read"), std::string::npos) << out;
    EXPECT_NE(out.find("S (system audio): 1500 frames, 480000 samples, 30.000 s"),
              std::string::npos)
        << out;
}

// The meters fit the window: the names shorten, then the bars narrow and go; nothing is cut.
TEST(CvframesLive, MeterLinesFitTheTerminalsWidth) {
    struct Case {
        unsigned short columns;
        const char* rowStart;  // of the 'S' row
        bool bar;
    };
    for (const Case c : {Case{80, "S system audio  peak  -20.0 RMS  -23.0 dBFS [", true},
                         Case{60, "S peak  -20.0 RMS  -23.0 dBFS [", true},
                         Case{45, "S peak  -20.0 RMS  -23.0 dBFS    1.00 s", false}}) {
        SCOPED_TRACE(c.columns);
        Pty pty;
        ASSERT_GE(pty.master.fd, 0);
        winsize ws{};
        ws.ws_row = 24;
        ws.ws_col = c.columns;
        ASSERT_EQ(::ioctl(pty.slave.fd, TIOCSWINSZ, &ws), 0);
        Fd& m = pty.master;
        TempDir dir;
        LiveRun live(pty.slave, dir.path / "err");
        std::string out;
        std::thread reader([&] { out = readToEnd(m.fd, std::chrono::steady_clock::now() + 60s); });
        live.write(liveInput());
        std::this_thread::sleep_for(400ms);
        live.closeInput();
        EXPECT_EQ(live.wait(), 0);
        reader.join();
        const std::string redraw = "\r\x1b[2K";
        std::size_t rows = 0;
        for (auto at = out.find(redraw); at != std::string::npos; at = out.find(redraw, at + 1)) {
            const std::size_t from = at + redraw.size();
            const std::string row = out.substr(from, out.find('\r', from) - from);
            EXPECT_LE(row.size(), c.columns - 1u) << row;
            EXPECT_EQ(row.find('[') != std::string::npos, c.bar && row.find("peak") != row.npos)
                << row;
            ++rows;
        }
        EXPECT_GE(rows, 3u);
        EXPECT_NE(out.find(redraw + c.rowStart), std::string::npos) << out;
    }
}

TEST(CvframesLive, IntoAPipePrintsOnePlainLineASecond) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    Fd r(p[0]), w(p[1]);
    TempDir dir;
    LiveRun live(w, dir.path / "err");
    live.write(liveInput());
    // The input ends half a second after the second line is due, timed from the first line, so
    // that a slow start of the program does not count.
    std::string out = readUntil(r.fd, "\n", std::chrono::steady_clock::now() + 30s);
    std::this_thread::sleep_for(1500ms);
    live.closeInput();
    out += readToEnd(r.fd, std::chrono::steady_clock::now() + 60s);
    EXPECT_EQ(live.wait(), 0);
    EXPECT_EQ(fileText(dir.path / "err"), "");

    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    const std::string line =
        "S 1.00 s peak -20.0 RMS -23.0 dBFS | M 0.50 s peak -20.0 RMS -23.0 dBFS | S-M +500.0 "
        "ms\n";
    const std::size_t lines = countOf(out, line);
    // At 1 s and 2 s; a third only if the machine held the input's end back by half a second.
    EXPECT_GE(lines, 2u) << out;
    EXPECT_LE(lines, 3u) << out;
    EXPECT_EQ(out.find(line), 0u) << out;
    // Then the summary, and no meter line after it.
    const std::string rest = out.substr(lines * line.size());
    EXPECT_NE(rest.find(" bytes read\n"), std::string::npos) << out;
    EXPECT_EQ(rest.find(" | S-M "), std::string::npos) << out;
    EXPECT_NE(out.find("S (system audio): 50 frames, 16000 samples, 1.000 s"), std::string::npos)
        << out;
}

}  // namespace
