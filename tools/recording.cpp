#include "tools/recording.h"

#include <cstdio>

#include "tools/signal_measure.h"

namespace cv::frames {

void Recording::add(const Frame& frame) {
    StreamRecord& s = streams_[frame.kind];
    ++s.frames;
    s.samples.insert(s.samples.end(), frame.samples.begin(), frame.samples.end());
    s.levels.add(frame.samples);
}

const StreamRecord* Recording::stream(uint8_t kind) const {
    const auto it = streams_.find(kind);
    return it == streams_.end() ? nullptr : &it->second;
}

StreamSummary Recording::summary(uint8_t kind) const {
    StreamSummary out;
    const StreamRecord* s = stream(kind);
    if (!s) return out;
    out.frames = s->frames;
    out.samples = s->samples.size();
    out.seconds = static_cast<double>(s->samples.size()) / kRate;
    out.peakDbfs = cv::signal::dbfs(cv::signal::peak(s->samples));
    out.rmsDbfs = cv::signal::dbfs(cv::signal::rms(s->samples));
    out.dominantHz = cv::signal::dominantFrequency(s->samples, kRate);
    return out;
}

std::string kindName(uint8_t kind) {
    if (kind == 'S') return "S (system audio)";
    if (kind == 'M') return "M (microphone)";
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%02X (unknown kind)", kind);
    return buf;
}

}  // namespace cv::frames
