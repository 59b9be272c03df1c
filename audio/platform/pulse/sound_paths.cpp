/*
 * Works out, from one SoundGraph snapshot, which sounds the tap must leave out. TapCapture keeps
 * the result of sinksIntoMicrophone beside its graph and asks passesOn about each sink input,
 * while sameFilters tells it whether a new graph calls for a full refresh. These functions ask the
 * server nothing and keep no state, so an answer is only as fresh as the graph passed in.
 */
#include "audio/platform/pulse/sound_paths.h"

#include <algorithm>
#include <tuple>

namespace cv::pulse {

namespace {

// Two parts of one filter: made by the same module, or in the same PipeWire link group.
template <class A, class B>
bool sameFilter(const A& a, const B& b) {
    // Unset values must not match each other, or all streams without a module or link group would
    // count as one filter.
    return (a.ownerModule != PA_INVALID_INDEX && a.ownerModule == b.ownerModule) ||
           (!a.linkGroup.empty() && a.linkGroup == b.linkGroup);
}

const SourceState* sourceAt(const SoundGraph& g, uint32_t index) {
    auto it = std::find_if(g.sources.begin(), g.sources.end(),
                           [index](const auto& s) { return s.index == index; });
    return it == g.sources.end() ? nullptr : &*it;
}

}  // namespace

std::set<uint32_t> sinksIntoMicrophone(const SoundGraph& g) {
    auto mic = std::find_if(g.sources.begin(), g.sources.end(),
                            [&](const auto& s) { return s.name == g.defaultSource; });
    std::set<uint32_t> sinks;
    if (mic == g.sources.end() || mic->monitor) return sinks;  // no microphone is recorded
    // Without the default sink (PipeWire's pulse server can leave a client without its name)
    // the speakers cannot be told from a microphone's sink: leaving them out would lose 'S'.
    if (std::none_of(g.sinks.begin(), g.sinks.end(),
                     [&](const auto& sink) { return sink.name == g.defaultSink; }))
        return sinks;
    // The filter names the monitor it reads: a master device equal to the name of sink 7's monitor
    // adds 7.
    for (const auto& s : g.sources)
        if (s.monitor && !mic->masterDevice.empty() && s.name == mic->masterDevice)
            sinks.insert(s.monitorOf);
    // Otherwise the filter's recording half shows it: with microphone and output both of module
    // 12, and the output reading sink 3's monitor, 3 is added.
    for (const auto& o : g.sourceOutputs) {
        if (!sameFilter(*mic, o)) continue;
        const SourceState* read = sourceAt(g, o.source);
        if (read && read->monitor) sinks.insert(read->monitorOf);
    }
    // Erased last, so it undoes an insert from either search above.
    for (const auto& sink : g.sinks)
        if (sink.name == g.defaultSink) sinks.erase(sink.index);
    return sinks;
}

bool passesOn(const SinkInputState& input, const SoundGraph& g) {
    if (input.ownerModule == PA_INVALID_INDEX && input.linkGroup.empty()) return false;
    if (std::any_of(g.sinks.begin(), g.sinks.end(),
                    [&](const auto& sink) { return sameFilter(input, sink); }))
        return true;
    // A loopback has no sink of its own, so its recording half decides: reading a monitor counts,
    // reading a real microphone does not.
    return std::any_of(g.sourceOutputs.begin(), g.sourceOutputs.end(), [&](const auto& o) {
        const SourceState* read = sourceAt(g, o.source);
        return sameFilter(input, o) && read && read->monitor;
    });
}

bool sameFilters(const SoundGraph& a, const SoundGraph& b) {
    using Part = std::tuple<uint32_t, uint32_t, uint32_t, std::string, std::string>;
    // Compared in list order, so a mere reordering also counts as a change.
    auto parts = [](const SoundGraph& g) {
        std::vector<Part> p;
        for (const auto& o : g.sourceOutputs)
            if (o.ownerModule != PA_INVALID_INDEX || !o.linkGroup.empty())
                p.emplace_back(o.index, o.source, o.ownerModule, o.linkGroup, "");
        for (const auto& s : g.sources)
            p.emplace_back(s.index, s.monitorOf, s.ownerModule, s.linkGroup, s.masterDevice);
        return p;
    };
    return a.defaultSource == b.defaultSource && a.defaultSink == b.defaultSink &&
           parts(a) == parts(b);
}

}  // namespace cv::pulse
