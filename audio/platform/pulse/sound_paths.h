#pragma once

#include <set>
#include <string>
#include <vector>

#include "audio/platform/pulse/server_queries.h"

// Where a sink's sound goes on from there, so that the tap records each sound once and never
// the user's own: a sink whose monitor the microphone reads carries what the meeting hears in
// 'M' (a soundboard's or a virtual microphone's input), and a filter's output stream (a
// combined, remapped or echo-cancelling sink, a loopback of a sink) plays again what was
// played on another sink, where it is recorded already.
namespace cv::pulse {

struct SoundGraph {
    std::vector<SinkState> sinks;
    std::vector<SourceState> sources;
    std::vector<SourceOutputState> sourceOutputs;
    std::string defaultSink;
    std::string defaultSource;
};

// The sinks whose monitor the default source reads through a filter, the default sink aside:
// a microphone made from the speakers' own monitor leaves the speakers what they are.
std::set<uint32_t> sinksIntoMicrophone(const SoundGraph& g);

// A sink input that a filter or loopback made to pass on another sink's sound.
bool passesOn(const SinkInputState& input, const SoundGraph& g);

// The same microphone and the same filters' parts in both (clients' recorders aside).
bool sameFilters(const SoundGraph& a, const SoundGraph& b);

}  // namespace cv::pulse
