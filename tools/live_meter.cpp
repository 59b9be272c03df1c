#include "tools/live_meter.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "common/write_all.h"
#include "tools/recording.h"
#include "tools/signal_measure.h"

namespace cv::frames {

namespace {

constexpr int kBarWidth = 22;
constexpr double kBarFloorDb = -60;
constexpr int kLines = 3;

std::string dbText(double db) {
    if (std::isinf(db)) return "-inf";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.1f", db);
    return buf;
}

std::string differenceText(const MeterSnapshot& s) {
    const double ms =
        (static_cast<double>(s.system.samples) - static_cast<double>(s.microphone.samples)) /
        (kRate / 1000);
    char buf[48];
    std::snprintf(buf, sizeof buf, "S-M %+.1f ms", ms);
    return buf;
}

// '#' up to the RMS level, '-' on to the peak, on a scale from -60 dBFS to 0.
std::string bar(const std::optional<Level>& level, int width) {
    std::string b(static_cast<std::size_t>(width), ' ');
    if (level) {
        const auto cells = [width](double linear) {
            const double db = cv::signal::dbfs(linear);
            const double f = std::clamp((db - kBarFloorDb) / -kBarFloorDb, 0.0, 1.0);
            return static_cast<int>(std::lround(f * width));
        };
        const int rms = cells(level->rms), peak = cells(level->peak);
        for (int i = 0; i < peak; ++i) b[static_cast<std::size_t>(i)] = i < rms ? '#' : '-';
    }
    return "[" + b + "]";
}

// A row without its bar is this wide with the long name; the short name ("S") saves 14, and a
// bar takes its width and 3 more (a space and the brackets).
constexpr int kRowWithoutBar = 53;
constexpr int kShortNameSaves = 14;
constexpr int kNarrowestBar = 8;

std::string meterRow(const std::string& name, const MeterReading& r, int barWidth) {
    const double peak = r.level ? cv::signal::dbfs(r.level->peak) : cv::signal::dbfs(0);
    const double rms = r.level ? cv::signal::dbfs(r.level->rms) : cv::signal::dbfs(0);
    // Appended rather than `" " + bar(...)`: g++ 12 at -O3 takes that for an overlapping copy.
    std::string shownBar;
    if (barWidth > 0) shownBar.append(" ").append(bar(r.level, barWidth));
    char buf[256];
    std::snprintf(buf, sizeof buf, "%-*s peak %6s RMS %6s dBFS%s %7.2f s", name.size() > 1 ? 15 : 1,
                  name.c_str(), dbText(peak).c_str(), dbText(rms).c_str(), shownBar.c_str(),
                  static_cast<double>(r.samples) / kRate);
    return buf;
}

std::string plainPart(char kind, const MeterReading& r) {
    const double peak = r.level ? cv::signal::dbfs(r.level->peak) : cv::signal::dbfs(0);
    const double rms = r.level ? cv::signal::dbfs(r.level->rms) : cv::signal::dbfs(0);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%c %.2f s peak %s RMS %s dBFS", kind,
                  static_cast<double>(r.samples) / kRate, dbText(peak).c_str(),
                  dbText(rms).c_str());
    return buf;
}

int terminalColumns(int fd) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

}  // namespace

void LiveMeter::add(uint8_t kind, std::span<const float> samples) {
    if (kind != 'S' && kind != 'M') return;
    const std::lock_guard hold(lock_);
    (kind == 'S' ? system_ : microphone_).add(samples);
}

MeterSnapshot LiveMeter::snapshot() const {
    const std::lock_guard hold(lock_);
    MeterSnapshot s;
    s.system = {system_.samples(), system_.last(kWindowSamples)};
    s.microphone = {microphone_.samples(), microphone_.last(kWindowSamples)};
    return s;
}

std::string meterLines(const MeterSnapshot& s, int columns) {
    // The last column stays free: a line that fills it wraps on some terminals.
    const int room = columns - 1;
    std::string system = "S system audio", microphone = "M microphone";
    int barWidth = std::min(kBarWidth, room - kRowWithoutBar - 3);
    if (barWidth < kNarrowestBar) {
        system = "S";
        microphone = "M";
        barWidth = std::min(kBarWidth, room - (kRowWithoutBar - kShortNameSaves) - 3);
        if (barWidth < kNarrowestBar) barWidth = 0;
    }
    return meterRow(system, s.system, barWidth) + "\n" +
           meterRow(microphone, s.microphone, barWidth) + "\n" + differenceText(s) + "\n";
}

std::string meterLine(const MeterSnapshot& s) {
    return plainPart('S', s.system) + " | " + plainPart('M', s.microphone) + " | " +
           differenceText(s) + "\n";
}

LiveView::LiveView(const LiveMeter& meter, int fd, bool terminal)
    : meter_(meter), fd_(fd), terminal_(terminal) {
    // The new thread inherits the mask; the caller's is put back whatever happens.
    struct BlockInterrupt {
        sigset_t old{};
        BlockInterrupt() {
            sigset_t block;
            sigemptyset(&block);
            sigaddset(&block, SIGINT);
            pthread_sigmask(SIG_BLOCK, &block, &old);
        }
        ~BlockInterrupt() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
        BlockInterrupt(const BlockInterrupt&) = delete;
        BlockInterrupt& operator=(const BlockInterrupt&) = delete;
    } const blocked;
    thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

LiveView::~LiveView() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

void LiveView::finish() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
    if (terminal_) draw();
}

void LiveView::run(const std::stop_token& stop) {
    using clock = std::chrono::steady_clock;
    const auto period =
        terminal_ ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
    const auto start = clock::now();
    auto next = start + period;
    std::unique_lock hold(waitLock_);
    for (;;) {
        wake_.wait_until(hold, stop, next, [] { return false; });
        if (stop.stop_requested()) return;
        hold.unlock();
        draw();
        hold.lock();
        // Ticks stay on the start's grid; those that passed while the output was slow are
        // dropped.
        const auto now = clock::now();
        while (next <= now) next += period;
    }
}

void LiveView::draw() {
    if (failed_) return;
    const MeterSnapshot s = meter_.snapshot();
    std::string text;
    if (!terminal_) {
        text = meterLine(s);
    } else {
        if (drawn_) text = "\x1b[" + std::to_string(kLines) + "A";
        // Lines fit the window's width, and are cut where they still would not: a wrapped
        // line would break the redraw.
        const int columns = terminalColumns(fd_);
        const auto width = static_cast<std::size_t>(std::max(1, columns - 1));
        std::istringstream lines(meterLines(s, columns));
        for (std::string line; std::getline(lines, line);) {
            if (line.size() > width) line.resize(width);
            text += "\r\x1b[2K" + line + "\n";
        }
    }
    failed_ = !cv::writeAll(fd_, text);
    drawn_ = true;
}

}  // namespace cv::frames
