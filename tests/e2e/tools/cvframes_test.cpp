// cvframes over the built program: the picture of a recording, read back pixel by pixel, and
// the live meters on a terminal (a pseudo-terminal) and into a pipe.
#include <gtest/gtest.h>

#include <cairo.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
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

TEST(CvframesPlot, EmptyInputGivesAPictureAndAnUnwritablePathAnError) {
    TempDir dir;
    const fs::path png = dir.path / "empty.png";
    auto r = cv::test::run({CVFRAMES_PATH, "--plot", png.string()}, withInput(""));
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    const Png picture(png);
    EXPECT_EQ(picture.width, cv::plot::kWidth);
    for (int col = 0; col < cv::plot::kColumns; ++col) {
        ASSERT_FALSE(showsSignal(picture, 0, col) || showsSignal(picture, 1, col)) << col;
    }

    const fs::path missing = dir.path / "no-such-dir" / "x.png";
    r = cv::test::run({CVFRAMES_PATH, "--plot", missing.string()}, withInput(koe("0.5")));
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find("cvframes: cannot write " + missing.string()), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("S (system audio): 1 frames, 8000 samples"), std::string::npos) << r.out;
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
