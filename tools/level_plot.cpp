/*
 * Draws a recording as a PNG: one lane of peak and RMS bars for each of 'S' and 'M', a drift band,
 * a time axis and a legend. draw() derives one time scale from the longer stream and passes it to
 * each part that depends on time, so that the parts line up. The parts paint over each other,
 * which makes the order of the calls matter. The finished image goes through writeTo() into the
 * caller's OutputFile, and an error comes back as text, none meaning success.
 */
#include "tools/level_plot.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>

#include "tools/plot_layout.h"
#include "tools/signal_measure.h"

namespace cv::plot {

namespace {

using cv::frames::kRate;

// These deleters drop cairo's references on whichever path draw() returns.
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
    // The advance, unlike the inked width, includes trailing spaces, so text placed after this one
    // keeps its distance.
    return e.x_advance;
}

// Text with its left end (align 0), middle (0.5) or right end (1) at x, baseline at y. Returns
// the x where it ends.
double text(cairo_t* c, const std::string& s, double x, double y, double align = 0) {
    // For x 100, width 40 and align 0.5 the text starts at 80 and 120 is returned.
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
    // Just a leading ASCII hyphen is replaced; the plus sign that a "%+.1f" format gives stays as
    // it is.
    if (!s.empty() && s[0] == '-') s.replace(0, 1, "\u2212");
    return s;
}

// The height within an area of h for a level in dBFS.
double heightOf(double db, double h) {
    // With the floor at -60, a level of -15 dBFS fills 0.75 of h. Silence, at minus infinity, is
    // clamped to 0, and a level above 0 dBFS to the full height.
    return std::clamp((db - kFloorDb) / -kFloorDb, 0.0, 1.0) * h;
}

// A step for the time axis that gives at most about a dozen ticks.
double tickStep(double seconds) {
    constexpr std::array kSteps = {0.1,  0.2,   0.5,   1.0,   2.0,   5.0,    10.0,   15.0,  30.0,
                                   60.0, 120.0, 300.0, 600.0, 900.0, 1800.0, 3600.0, 7200.0};
    // The first step that fits wins: 95 s would need 19 steps of 5 s but 9.5 of 10 s, so the step
    // is 10.
    for (double step : kSteps) {
        if (seconds / step <= 12) return step;
    }
    // Past 24 hours no listed step fits, and the step becomes a whole number of hours: 100000 s
    // gives 3 hours.
    return std::ceil(seconds / 12 / 3600) * 3600;
}

std::string summaryText(const cv::frames::StreamSummary& s) {
    if (s.samples == 0) return "no samples";
    constexpr const char* dot = "  \u00b7  ";
    std::string t = number("%.3f s", s.seconds) + dot + std::to_string(s.frames) +
                    (s.frames == 1 ? " frame" : " frames");
    // An infinite peak level means that there is nothing but zeros, so RMS and frequency are left
    // out. The zero runs below are still reported.
    if (std::isinf(s.peakDbfs)) {
        t += std::string(dot) + "silent (\u2212inf dBFS)";
    } else {
        t += dot + std::string("peak ") + number("%.1f", s.peakDbfs) + " dBFS" + dot + "RMS " +
             number("%.1f", s.rmsDbfs) + " dBFS";
        if (s.dominantHz > 0)
            t += dot + std::string("strongest ") + number("%.1f", s.dominantHz) + " Hz";
    }
    if (s.runs > 0) t += dot + std::string("no sound data ") + number("%.3f s", s.runSeconds);
    return t;
}

void drawGrid(cairo_t* c, Rect a, double seconds, double step) {
    colour(c, kAreaBack);
    cairo_rectangle(c, a.x, a.y, a.w, a.h);
    cairo_fill(c);
    colour(c, kGrid);
    cairo_set_line_width(c, 1);
    // The floor itself gets no line, since it is the lane's bottom edge.
    for (int k = 1; - 20.0 * k > kFloorDb; ++k) {
        const double db = -20.0 * k;
        // The half pixel centres a line of width 1 on one pixel row; on a whole coordinate it
        // would blur over two.
        const double y = std::round(a.y + a.h - heightOf(db, a.h)) + 0.5;
        cairo_move_to(c, a.x, y);
        cairo_line_to(c, a.x + a.w, y);
    }
    // The small tolerance keeps rounding in k * step from putting a line on the right edge when
    // the length is a multiple of the step.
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
    // A clip can be narrowed but not widened again, so the state is saved here and restored below;
    // otherwise later drawing would be cut to this stretch.
    cairo_save(c);
    cairo_rectangle(c, x0, a.y, x1 - x0, a.h);
    cairo_clip(c);
    colour(c, kHatch);
    cairo_set_line_width(c, 1);
    // Each hatch line leans right by the lane's height, so the first starts that far left of x0 to
    // cover the upper left corner as well. The clip trims what sticks out.
    for (int k = 0; x0 - a.h + 12 * k < x1; ++k) {
        const double x = x0 - a.h + 12 * k;
        cairo_move_to(c, x, a.y + a.h);
        cairo_line_to(c, x + a.h, a.y);
    }
    cairo_stroke(c);
    cairo_restore(c);
    // A narrower stretch stays without its label, which would run over the neighbouring columns.
    if (x1 - x0 > 110) {
        font(c, 13, false);
        colour(c, kMuted);
        text(c, "no samples", (x0 + x1) / 2, a.y + a.h / 2 + 5, 0.5);
    }
}

// To be called once the columns of the stretch are painted, since their backgrounds would cover
// the text.
void drawNoSoundLabel(cairo_t* c, Rect a, double x0, double x1) {
    if (x1 - x0 < 110) return;
    font(c, 13, false);
    colour(c, kMuted);
    text(c, "no sound data", (x0 + x1) / 2, a.y + 18, 0.5);
}

// The x of the line where 'S' and 'M' first are more than two frames apart; 0 when they never
// are.
double driftX(const cv::frames::Recording& recording, double seconds) {
    const auto from = recording.driftFrom();
    if (!from) return 0;
    const Rect band = driftBand();
    // Samples become seconds, then a fraction of the band's width. The result goes to the lanes
    // and to the band, so the line is continuous.
    return std::round(band.x + static_cast<double>(*from) / kRate / seconds * band.w) + 0.5;
}

void drawDriftLine(cairo_t* c, Rect a, double x) {
    if (x <= 0) return;
    colour(c, kDrift);
    cairo_set_line_width(c, 1.5);
    cairo_move_to(c, x, a.y);
    cairo_line_to(c, x, a.y + a.h);
    cairo_stroke(c);
}

// Paints the lane one pixel column at a time, each from the history bins its slice of time
// touches: zero-run background first, then peak, then RMS. A null s means the stream has no
// record; have is then 0 and the loop ends before s is used.
void drawLevels(cairo_t* c, const Lane& lane, Rect a, const cv::frames::StreamRecord* s,
                double seconds) {
    const uint64_t have = s ? s->levels.samples() : 0;
    const double samplesPerColumn = seconds * kRate / kColumns;
    int firstEmpty = kColumns;
    int silentFrom = -1;  // the first column of a stretch that holds nothing but zeros
    for (int col = 0; col < kColumns; ++col) {
        const auto from = static_cast<uint64_t>(col * samplesPerColumn);
        // In a short recording a column can cover less than one sample; the minimum of one keeps
        // the span from being empty, and neighbouring columns then repeat a level.
        const auto to = std::max(from + 1, static_cast<uint64_t>((col + 1) * samplesPerColumn));
        // The stream ends before this column; from here on the lane is marked as having no
        // samples.
        if (from >= have) {
            firstEmpty = col;
            break;
        }
        const auto level = s->levels.over(from, to);
        if (!level) continue;
        const double x = a.x + col, bottom = a.y + a.h;
        // Zeros in part of the column are enough for the background, but the label needs columns
        // that are zeros throughout.
        const bool allZeros = level->zeros > 0 && level->zeros == level->count;
        if (level->zeros > 0) {
            colour(c, kNoSound);
            cairo_rectangle(c, x, a.y, 1, a.h);
            cairo_fill(c);
        }
        if (allZeros && silentFrom < 0) silentFrom = col;
        // The first column with sound closes the stretch, which is labelled over its whole width.
        if (!allZeros && silentFrom >= 0) {
            drawNoSoundLabel(c, a, a.x + silentFrom, x);
            silentFrom = -1;
        }
        const double peak = heightOf(cv::signal::dbfs(level->peak), a.h);
        const double rms = heightOf(cv::signal::dbfs(level->rms), a.h);
        // RMS cannot exceed peak, so the RMS bar painted second leaves the lighter top of the peak
        // bar visible.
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
    // A silent stretch that lasts to the stream's end meets no column that closes it, so it is
    // labelled here. firstEmpty is still kColumns when the stream fills the lane.
    if (silentFrom >= 0) drawNoSoundLabel(c, a, a.x + silentFrom, a.x + firstEmpty);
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

    // The grid comes first because it also fills the lane's background, which would hide anything
    // drawn earlier.
    drawGrid(c, a, seconds, step);
    drawDriftLine(c, a, driftX(recording, seconds));
    drawLevels(c, lane, a, recording.stream(lane.kind), seconds);

    colour(c, kMuted);
    cairo_set_line_width(c, 1);
    // Half a pixel outside the area, so that the border covers none of the level columns.
    cairo_rectangle(c, a.x - 0.5, a.y - 0.5, a.w + 1, a.h + 1);
    cairo_stroke(c);

    font(c, 12, false);
    // Unlike the grid, the labels include 0 and the floor.
    for (int k = 0; - 20.0 * k >= kFloorDb; ++k) {
        const double db = -20.0 * k;
        const double y = a.y + a.h - heightOf(db, a.h);
        const std::string label = db == 0 ? "0 dBFS" : number("%.0f", db);
        text(c, label, a.x - 7, y + 4, 1);
    }
}

void drawTimeAxis(cairo_t* c, double seconds, double step) {
    // The axis hangs below the lower lane and serves both, as they share one time scale.
    const Rect a = laneArea(1);
    const double y = a.y + a.h;
    colour(c, kMuted);
    cairo_set_line_width(c, 1);
    font(c, 12, false);
    const char* format = step < 1 ? "%.1f" : "%.0f";
    // The tolerance keeps the tick at the very end: 3 * 0.1 comes out slightly above 0.3 in
    // floating point, which would drop the last tick of a 0.3 s recording.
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
    // The difference is in samples, 16 to the millisecond: 640 samples are 40 ms.
    const double ms = recording.difference() / (kRate / 1000);
    if (recording.drifted()) {
        font(c, 13, true);
        colour(c, kDrift);
        text(c,
             "S and M drift apart: S \u2212 M " + number("%+.1f", ms) +
                 " ms at the end, more than two frames (" +
                 number("%.1f", recording.driftLimit() / (kRate / 1000)) + " ms)",
             kWidth - kRight, 31, 1);
    } else {
        font(c, 13, false);
        colour(c, kMuted);
        text(c, "S \u2212 M at the end: " + number("%+.1f", ms) + " ms", kWidth - kRight, 31, 1);
    }
}

// Where 'S' and 'M' are more than two frames apart: a band between the lanes, and a line where
// it begins (drawn into the lanes behind their levels, so that it hides none).
void drawDrift(cairo_t* c, const cv::frames::Recording& recording, double seconds) {
    const auto from = recording.driftFrom();
    if (!from) return;
    const double limit = recording.driftLimit();
    const Rect band = driftBand();
    const double samplesPerColumn = seconds * kRate / kColumns;
    colour(c, kDrift);
    double last = 0;  // a difference holds until the next frame: columns between frames keep it
    for (int col = 0; col < kColumns; ++col) {
        const auto a = static_cast<uint64_t>(col * samplesPerColumn);
        const auto b = std::max(a + 1, static_cast<uint64_t>((col + 1) * samplesPerColumn));
        // Also followed before the drift begins, so that last is up to date when the first marked
        // column is reached.
        if (const auto d = recording.drift().over(a, b)) last = *d;
        // Testing against *from leaves out earlier moments beyond the limit that passed again. The
        // rectangles collect in one path, filled once after the loop.
        if (b > *from && std::abs(last) > limit) {
            cairo_rectangle(c, band.x + col, band.y, 1, band.h);
        }
    }
    cairo_fill(c);
    const double x = driftX(recording, seconds);
    cairo_set_line_width(c, 1.5);
    cairo_move_to(c, x, band.y - 5);
    cairo_line_to(c, x, band.y + band.h + 5);
    cairo_stroke(c);
    font(c, 12, true);
    const std::string label =
        "S and M apart from " + number("%.2f s", static_cast<double>(*from) / kRate) + " on";
    // The label stands right of the line unless it would run past the band's end; then it is
    // right-aligned on the other side.
    const bool right = x + 8 + textWidth(c, label) < band.x + band.w;
    text(c, label, right ? x + 6 : x - 6, band.y + band.h + 10, right ? 0 : 1);
}

// y is the baseline of the text beside the swatch, which reaches 10 pixels above it and 2 below.
void swatch(cairo_t* c, double x, double y, Rgb rgb) {
    colour(c, rgb);
    cairo_rectangle(c, x, y - 10, 14, 12);
    cairo_fill(c);
}

// The same words as the manual page's.
void drawLegend(cairo_t* c) {
    font(c, 12, false);
    const double y1 = kLegendTop + 16, y2 = kLegendTop + 36;
    // x moves along the row: text() returns where each entry ends, and the next starts a gap
    // further on, so the entries adapt to the font's real widths.
    double x = kLeft;
    swatch(c, x, y1, kLanes[0].rms);
    swatch(c, x + 16, y1, kLanes[1].rms);
    colour(c, kInk);
    x = text(c, "RMS (dark)", x + 36, y1) + 14;
    swatch(c, x, y1, kLanes[0].peak);
    swatch(c, x + 16, y1, kLanes[1].peak);
    colour(c, kInk);
    x = text(c,
             "peak (light): the level of each pixel column's slice of time, in dBFS, from "
             "\u221260 at a lane's bottom to 0 dBFS at its top",
             x + 36, y1);
    x = kLeft;
    swatch(c, x, y2, kNoSound);
    colour(c, kInk);
    x = text(c, "no sound data: exact zeros for 1 ms or more", x + 20, y2) + 18;
    swatch(c, x, y2, kHatch);
    colour(c, kInk);
    x = text(c, "no samples: the stream has ended", x + 20, y2) + 18;
    swatch(c, x, y2, kDrift);
    colour(c, kInk);
    text(c, "S and M more than two frames apart", x + 20, y2);
}

}  // namespace

namespace {

// Called by cairo for each chunk of PNG data. An error status makes cairo stop; the reason itself
// stays in the OutputFile, where draw() looks for it.
cairo_status_t writeTo(void* closure, const unsigned char* data, unsigned int length) {
    auto* file = static_cast<cv::frames::OutputFile*>(closure);
    return file->write(data, length) ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

std::optional<std::string> draw(cv::frames::OutputFile& file,
                                const cv::frames::Recording& recording, const std::string& title) {
    const Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight));
    const Context c(cairo_create(surface.get()));
    // cairo_create() returns a context in an error state rather than null, also when the surface
    // could not be made, so this one check covers both.
    if (cairo_status(c.get()) != CAIRO_STATUS_SUCCESS) {
        return cairo_status_to_string(cairo_status(c.get()));
    }
    const auto s = recording.summary('S'), m = recording.summary('M');
    const double longest = std::max(s.seconds, m.seconds);
    // An empty recording gets a scale of one second, because the drawing divides by this value.
    const double seconds = longest > 0 ? longest : 1;
    const double step = tickStep(seconds);

    colour(c.get(), {1, 1, 1});
    cairo_paint(c.get());
    drawTitle(c.get(), recording, title);
    // The lanes come before the drift band, whose line and label reach a little beyond the band
    // and must not be painted over.
    for (int i = 0; i < 2; ++i) drawLane(c.get(), i, recording, seconds, step);
    drawDrift(c.get(), recording, seconds);
    drawTimeAxis(c.get(), seconds, step);
    drawLegend(c.get());

    // Completes any pending drawing before the pixels are read for the PNG.
    cairo_surface_flush(surface.get());
    if (!file.begin()) return file.error();
    const cairo_status_t status = cairo_surface_write_to_png_stream(surface.get(), writeTo, &file);
    // The file's own error is checked first, since cairo would report a failed write only in
    // general terms.
    if (!file.ok()) return file.error();
    if (status != CAIRO_STATUS_SUCCESS) return cairo_status_to_string(status);
    if (!file.close()) return file.error();
    return std::nullopt;
}

}  // namespace

std::optional<std::string> writeLevelPlot(cv::frames::OutputFile& file,
                                          const cv::frames::Recording& recording,
                                          const std::string& title) {
    // draw() is a function of its own so that its surface and context are gone by now: cairo's
    // static data may be reset only when no cairo object is left. Fontconfig follows, because
    // cairo's font caches refer to its objects.
    auto result = draw(file, recording, title);
    // One picture per run: the font caches of cairo and fontconfig are let go once it is drawn,
    // so that they are not left for the end of the process.
    cairo_debug_reset_static_data();
    FcFini();
    return result;
}

}  // namespace cv::plot
