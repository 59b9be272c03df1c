/*
 * Gathers running figures per kind as pieces arrive, then turns them into a summary. add() updates
 * the sums, levels, spectrum and the run of zeros still open; finish() must close that run before
 * the totals are read, or zeros at the very end are missed. For 'S' and 'M', add() also notes how
 * far apart their sample counts are, and drifted() and driftFrom() judge that against a limit
 * taken from the mean frame lengths.
 */
#include "tools/recording.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tools/signal_measure.h"

namespace cv::frames {

void Recording::add(const FramePiece& piece) {
    StreamRecord& s = streams_[piece.kind];
    // A frame may come in several pieces; counting the first alone keeps the mean frame length in
    // driftLimit() right.
    if (piece.first) ++s.frames;
    for (std::size_t i = 0; i < piece.samples.size(); ++i) {
        const float v = piece.samples[i];
        s.peak = std::max(s.peak, static_cast<double>(std::fabs(v)));
        s.sumSquares += static_cast<double>(v) * v;
        if (v == 0.0f) {
            ++s.zerosSoFar;
        } else if (s.zerosSoFar > 0) {
            // s.samples still holds the count before this piece, so the sum is a position in the
            // whole stream. Ten zeros ending a first piece of 100 samples and ten opening the next
            // close at 110, as one run of 20 from 90.
            closeRun(s, s.samples + i);
        }
    }
    s.levels.add(piece.samples);
    s.spectrum.add(piece.samples);
    s.samples += piece.samples.size();

    if (piece.kind == 'S' || piece.kind == 'M') {
        // find() rather than [], which would insert an empty record and make kinds() list a kind
        // that never came.
        const auto sIt = streams_.find('S'), mIt = streams_.find('M');
        const double sn = sIt == streams_.end() ? 0 : static_cast<double>(sIt->second.samples);
        const double mn = mIt == streams_.end() ? 0 : static_cast<double>(mIt->second.samples);
        drift_.note(static_cast<uint64_t>(std::max(sn, mn)), sn - mn);
    }
}

// The run of zeros that ends at sample `end`.
void Recording::closeRun(StreamRecord& s, uint64_t end) {
    const uint64_t length = s.zerosSoFar;
    // Cleared even when the run is too short to count, so a second finish() finds nothing to
    // close.
    s.zerosSoFar = 0;
    if (length < kMinZeroRun) return;
    const uint64_t start = end - length;
    ++s.runs;
    s.runSamples += length;
    if (s.listedRuns.size() < kListedRuns) s.listedRuns.push_back({start, length});
    s.levels.markZeros(start, length);
}

void Recording::finish() {
    for (auto& [kind, s] : streams_) closeRun(s, s.samples);
}

std::vector<uint8_t> Recording::kinds() const {
    std::vector<uint8_t> out;
    for (const uint8_t k : {uint8_t('S'), uint8_t('M')}) {
        if (streams_.count(k)) out.push_back(k);
    }
    for (const auto& [kind, s] : streams_) {
        if (kind != 'S' && kind != 'M') out.push_back(kind);
    }
    return out;
}

const StreamRecord* Recording::stream(uint8_t kind) const {
    const auto it = streams_.find(kind);
    return it == streams_.end() ? nullptr : &it->second;
}

StreamSummary Recording::summary(uint8_t kind) const {
    StreamSummary out;
    const StreamRecord* s = stream(kind);
    // The default of 0 dBFS would read as full scale, so silence is set first.
    out.peakDbfs = out.rmsDbfs = cv::signal::dbfs(0);
    if (!s) return out;
    out.frames = s->frames;
    out.samples = s->samples;
    out.seconds = static_cast<double>(s->samples) / kRate;
    out.peakDbfs = cv::signal::dbfs(s->peak);
    // Empty pieces leave a record without samples, which must not be divided by.
    if (s->samples > 0) {
        out.rmsDbfs = cv::signal::dbfs(std::sqrt(s->sumSquares / static_cast<double>(s->samples)));
    }
    out.dominantHz = out.peakDbfs > -INFINITY ? s->spectrum.dominant() : 0;
    out.runs = s->runs;
    out.runSeconds = static_cast<double>(s->runSamples) / kRate;
    out.listedRuns = s->listedRuns;
    return out;
}

double Recording::difference() const {
    const StreamRecord *s = stream('S'), *m = stream('M');
    if (!s || !m) return 0;
    return static_cast<double>(s->samples) - static_cast<double>(m->samples);
}

double Recording::driftLimit() const {
    const StreamRecord *s = stream('S'), *m = stream('M');
    if (!s || !m || s->frames == 0 || m->frames == 0) return 0;
    const double meanS = static_cast<double>(s->samples) / static_cast<double>(s->frames);
    const double meanM = static_cast<double>(m->samples) / static_cast<double>(m->frames);
    // Mean frames of 320 and 480 samples give a limit of 960.
    return 2 * std::max(meanS, meanM);
}

bool Recording::drifted() const {
    const double limit = driftLimit();
    return limit > 0 && std::abs(difference()) > limit;
}

std::optional<uint64_t> Recording::driftFrom() const {
    if (!drifted()) return std::nullopt;
    return drift_.beyondSince(driftLimit());
}

std::string kindName(uint8_t kind) {
    if (kind == 'S') return "S (system audio)";
    if (kind == 'M') return "M (microphone)";
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%02X (unknown kind)", kind);
    return buf;
}

}  // namespace cv::frames
