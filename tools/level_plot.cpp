#include "tools/level_plot.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>

#include "tools/plot_layout.h"

namespace cv::plot {

namespace {

using cv::frames::kRate;

struct SurfaceFree {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextFree {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;
using Context = std::unique_ptr<cairo_t, ContextFree>;

constexpr Rgb kInk{0.15, 0.15, 0.15};
constexpr Rgb kMuted{0.40, 0.40, 0.40};
constexpr Rgb kAreaBack{0.965, 0.965, 0.965};
constexpr Rgb kGrid{0.84, 0.84, 0.84};
constexpr Rgb kNoData{0.90, 0.90, 0.90};
constexpr Rgb kHatch{0.80, 0.80, 0.80};
constexpr const char* kFont = "DejaVu Sans";

void colour(cairo_t* c, Rgb rgb) {
    cairo_set_source_rgb(c, rgb.r, rgb.g, rgb.b);
}

void font(cairo_t* c, double size, bool bold) {
    cairo_select_font_face(c, kFont, CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(c, size);
}

double textWidth(cairo_t* c, const std::string& text) {
    cairo_text_extents_t e;
    cairo_text_extents(c, text.c_str(), &e);
    return e.x_advance;
}

// Text with its left end (align 0), middle (0.5) or right end (1) at x, baseline at y. Returns
// the x where it ends.
double text(cairo_t* c, const std::string& s, double x, double y, double align = 0) {
    const double w = textWidth(c, s);
    cairo_move_to(c, x - align * w, y);
    cairo_show_text(c, s.c_str());
    return x - align * w + w;
}

// Figures with a real minus sign, as a person reads them.
std::string number(const char* format, double v) {
    char buf[48];
    std::snprintf(buf, sizeof buf, format, v);
    std::string s = buf;
    if (!s.empty() && s[0] == '-') s.replace(0, 1, "\u2212");
    return s;
}

double dbOf(double linear) {
    return linear > 1e-20 ? 20 * std::log10(linear) : -400;
}

// The height within an area of h for a level in dBFS.
double heightOf(double db, double h) {
    return std::clamp((db - kFloorDb) / -kFloorDb, 0.0, 1.0) * h;
}

// A step for the time axis that gives at most about a dozen ticks.
double tickStep(double seconds) {
    constexpr std::array kSteps = {0.1,  0.2,   0.5,   1.0,   2.0,   5.0,    10.0,   15.0,  30.0,
                                   60.0, 120.0, 300.0, 600.0, 900.0, 1800.0, 3600.0, 7200.0};
    for (double step : kSteps) {
        if (seconds / step <= 12) return step;
    }
    return std::ceil(seconds / 12 / 3600) * 3600;
}

std::string summaryText(const cv::frames::StreamSummary& s) {
    if (s.samples == 0) return "no samples";
    std::string t = number("%.3f s", s.seconds) + "  \u00b7  " + std::to_string(s.frames) +
                    (s.frames == 1 ? " frame" : " frames");
    if (s.peakDbfs <= -400) return t + "  \u00b7  silent";
    t += "  \u00b7  peak " + number("%.1f", s.peakDbfs) + " dBFS  \u00b7  RMS " +
         number("%.1f", s.rmsDbfs) + " dBFS";
    if (s.dominantHz > 0) t += "  \u00b7  strongest " + number("%.1f", s.dominantHz) + " Hz";
    return t;
}

void drawGrid(cairo_t* c, Rect a, double seconds, double step) {
    colour(c, kAreaBack);
    cairo_rectangle(c, a.x, a.y, a.w, a.h);
    cairo_fill(c);
    colour(c, kGrid);
    cairo_set_line_width(c, 1);
    for (int k = 1; - 20.0 * k > kFloorDb; ++k) {
        const double db = -20.0 * k;
        const double y = std::round(a.y + a.h - heightOf(db, a.h)) + 0.5;
        cairo_move_to(c, a.x, y);
        cairo_line_to(c, a.x + a.w, y);
    }
    for (int k = 1; k * step < seconds - 1e-9; ++k) {
        const double x = std::round(a.x + k * step / seconds * a.w) + 0.5;
        cairo_move_to(c, x, a.y);
        cairo_line_to(c, x, a.y + a.h);
    }
    cairo_stroke(c);
}

void drawNoData(cairo_t* c, Rect a, double x0, double x1) {
    if (x1 <= x0) return;
    colour(c, kNoData);
    cairo_rectangle(c, x0, a.y, x1 - x0, a.h);
    cairo_fill(c);
    cairo_save(c);
    cairo_rectangle(c, x0, a.y, x1 - x0, a.h);
    cairo_clip(c);
    colour(c, kHatch);
    cairo_set_line_width(c, 1);
    for (int k = 0; x0 - a.h + 12 * k < x1; ++k) {
        const double x = x0 - a.h + 12 * k;
        cairo_move_to(c, x, a.y + a.h);
        cairo_line_to(c, x + a.h, a.y);
    }
    cairo_stroke(c);
    cairo_restore(c);
    if (x1 - x0 > 110) {
        font(c, 13, false);
        colour(c, kMuted);
        text(c, "no samples", (x0 + x1) / 2, a.y + a.h / 2 + 5, 0.5);
    }
}

void drawLevels(cairo_t* c, const Lane& lane, Rect a, const cv::frames::StreamRecord* s,
                double seconds) {
    const uint64_t have = s ? s->levels.samples() : 0;
    const double samplesPerColumn = seconds * kRate / kColumns;
    int firstEmpty = kColumns;
    for (int col = 0; col < kColumns; ++col) {
        const auto from = static_cast<uint64_t>(col * samplesPerColumn);
        const auto to = std::max(from + 1, static_cast<uint64_t>((col + 1) * samplesPerColumn));
        if (from >= have) {
            firstEmpty = col;
            break;
        }
        const auto level = s->levels.over(from, to);
        if (!level) continue;
        const double x = a.x + col, bottom = a.y + a.h;
        const double peak = heightOf(dbOf(level->peak), a.h);
        const double rms = heightOf(dbOf(level->rms), a.h);
        if (peak > 0) {
            colour(c, lane.peak);
            cairo_rectangle(c, x, bottom - peak, 1, peak);
            cairo_fill(c);
        }
        if (rms > 0) {
            colour(c, lane.rms);
            cairo_rectangle(c, x, bottom - rms, 1, rms);
            cairo_fill(c);
        }
    }
    drawNoData(c, a, a.x + firstEmpty, a.x + a.w);
}

void drawLane(cairo_t* c, int i, const cv::frames::Recording& recording, double seconds,
              double step) {
    const Lane& lane = kLanes[i];
    const Rect a = laneArea(i);
    const double baseline = a.y - 9;

    font(c, 15, true);
    colour(c, lane.rms);
    const std::string name = std::string(1, char(lane.kind)) + "  " + lane.name;
    const double end = text(c, name, a.x, baseline);
    font(c, 13, false);
    colour(c, kInk);
    text(c, summaryText(recording.summary(lane.kind)), end + 18, baseline);

    drawGrid(c, a, seconds, step);
    drawLevels(c, lane, a, recording.stream(lane.kind), seconds);

    colour(c, kMuted);
    cairo_set_line_width(c, 1);
    cairo_rectangle(c, a.x - 0.5, a.y - 0.5, a.w + 1, a.h + 1);
    cairo_stroke(c);

    font(c, 12, false);
    for (int k = 0; - 20.0 * k >= kFloorDb; ++k) {
        const double db = -20.0 * k;
        const double y = a.y + a.h - heightOf(db, a.h);
        const std::string label = db == 0 ? "0 dBFS" : number("%.0f", db);
        text(c, label, a.x - 7, y + 4, 1);
    }
}

void drawTimeAxis(cairo_t* c, double seconds, double step) {
    const Rect a = laneArea(1);
    const double y = a.y + a.h;
    colour(c, kMuted);
    cairo_set_line_width(c, 1);
    font(c, 12, false);
    const char* format = step < 1 ? "%.1f" : "%.0f";
    for (int k = 0; k * step <= seconds + 1e-9; ++k) {
        const double t = k * step;
        const double x = std::round(a.x + t / seconds * a.w) + 0.5;
        cairo_move_to(c, x, y + 1);
        cairo_line_to(c, x, y + 6);
        cairo_stroke(c);
        text(c, number(format, t), x, y + 20, 0.5);
    }
    font(c, 13, false);
    colour(c, kInk);
    text(c, "seconds (16 000 samples each)", a.x + a.w / 2, y + 42, 0.5);
}

void drawTitle(cairo_t* c, const cv::frames::Recording& recording, const std::string& title) {
    font(c, 17, true);
    colour(c, kInk);
    text(c, title, 16, 31);
    const auto s = recording.summary('S'), m = recording.summary('M');
    const double ms =
        (static_cast<double>(s.samples) - static_cast<double>(m.samples)) / (kRate / 1000);
    font(c, 13, false);
    colour(c, kMuted);
    text(c, "S \u2212 M at the end: " + number("%+.1f", ms) + " ms", kWidth - kRight, 31, 1);
}

}  // namespace

namespace {

std::optional<std::string> draw(const std::string& path, const cv::frames::Recording& recording,
                                const std::string& title) {
    const Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight));
    const Context c(cairo_create(surface.get()));
    if (cairo_status(c.get()) != CAIRO_STATUS_SUCCESS) {
        return cairo_status_to_string(cairo_status(c.get()));
    }
    const auto s = recording.summary('S'), m = recording.summary('M');
    const double longest = std::max(s.seconds, m.seconds);
    const double seconds = longest > 0 ? longest : 1;
    const double step = tickStep(seconds);

    colour(c.get(), {1, 1, 1});
    cairo_paint(c.get());
    drawTitle(c.get(), recording, title);
    for (int i = 0; i < 2; ++i) drawLane(c.get(), i, recording, seconds, step);
    drawTimeAxis(c.get(), seconds, step);

    cairo_surface_flush(surface.get());
    const cairo_status_t status = cairo_surface_write_to_png(surface.get(), path.c_str());
    if (status != CAIRO_STATUS_SUCCESS) return cairo_status_to_string(status);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> writeLevelPlot(const std::string& path,
                                          const cv::frames::Recording& recording,
                                          const std::string& title) {
    auto result = draw(path, recording, title);
    // One picture per run: the font caches of cairo and fontconfig are let go once it is drawn,
    // so that they are not left for the end of the process.
    cairo_debug_reset_static_data();
    FcFini();
    return result;
}

}  // namespace cv::plot
