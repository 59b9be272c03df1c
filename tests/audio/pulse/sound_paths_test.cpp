#include "audio/platform/pulse/sound_paths.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace cv::pulse {
namespace {

constexpr uint32_t kNone = PA_INVALID_INDEX;

// Sinks 0 "spk" (the default), 1 "headset" and 2 "micsink", their monitors sources 0 to 2, and
// a real microphone, source 3.
SoundGraph desktop() {
    SoundGraph g;
    const char* names[] = {"spk", "headset", "micsink"};
    for (uint32_t i = 0; i < 3; ++i) {
        SinkState sink;
        sink.index = i;
        sink.name = names[i];
        sink.ownerModule = 10 + i;  // each a module's null or hardware sink
        g.sinks.push_back(sink);
        SourceState monitor;
        monitor.index = i;
        monitor.name = std::string(names[i]) + ".monitor";
        monitor.monitor = true;
        monitor.monitorOf = i;
        monitor.ownerModule = 10 + i;
        g.sources.push_back(monitor);
    }
    SourceState mic;
    mic.index = 3;
    mic.name = "alsa_input.mic";
    g.sources.push_back(mic);
    g.defaultSink = "spk";
    g.defaultSource = "alsa_input.mic";
    // Recorders of clients (ours among them) are no filter's parts.
    g.sourceOutputs.push_back(SourceOutputState{50, 0, kNone, ""});
    g.sourceOutputs.push_back(SourceOutputState{51, 3, kNone, ""});
    return g;
}

// A filter source `name` made by `module` (or in link group `group`), reading source `reads`.
void addFilterSource(SoundGraph& g, const std::string& name, uint32_t module,
                     const std::string& group, uint32_t reads, bool master) {
    SourceState s;
    s.index = 20 + uint32_t(g.sources.size());
    s.name = name;
    s.ownerModule = module;
    s.linkGroup = group;
    if (master) s.masterDevice = g.sources[reads].name;
    g.sources.push_back(s);
    g.sourceOutputs.push_back(
        SourceOutputState{60 + uint32_t(g.sourceOutputs.size()), reads, module, group});
}

struct MicCase {
    const char* what;
    uint32_t reads;       // the source the default source is made from
    bool masterProperty;  // PulseAudio's "device.master_device"
    bool linkGroup;       // PipeWire's, in place of a module
    std::set<uint32_t> left;
};

TEST(SinksIntoMicrophone, AFilterMicrophoneOverASinksMonitorTakesThatSinkOnlyIfNotTheDefault) {
    const MicCase cases[] = {
        {"PulseAudio remap over micsink", 2, true, false, {2}},
        {"pulse server remap over micsink", 2, false, false, {2}},
        {"PipeWire filter over headset", 1, false, true, {1}},
        {"remap over the default sink's monitor", 0, true, false, {}},
        {"echo cancel over the real microphone", 3, true, false, {}},
    };
    for (const auto& c : cases) {
        SoundGraph g = desktop();
        addFilterSource(g, "filtered_mic", c.linkGroup ? kNone : 77,
                        c.linkGroup ? "filter-chain-1" : "", c.reads, c.masterProperty);
        g.defaultSource = "filtered_mic";
        EXPECT_EQ(sinksIntoMicrophone(g), c.left) << c.what;
    }
}

TEST(SinksIntoMicrophone, NoneWithARealMicrophoneAMonitorAsDefaultOrNoDefault) {
    SoundGraph g = desktop();
    EXPECT_TRUE(sinksIntoMicrophone(g).empty());
    g.defaultSource = "micsink.monitor";  // recorded as silence, so it takes nothing
    EXPECT_TRUE(sinksIntoMicrophone(g).empty());
    g.defaultSource = "";
    EXPECT_TRUE(sinksIntoMicrophone(g).empty());
}

TEST(SinksIntoMicrophone, NoneWhileTheDefaultSinkIsUnknown) {
    for (const char* sink : {"", "@DEFAULT_SINK@", "gone"}) {
        SoundGraph g = desktop();
        addFilterSource(g, "filtered_mic", 77, "", 2, true);
        g.defaultSource = "filtered_mic";
        g.defaultSink = sink;
        EXPECT_TRUE(sinksIntoMicrophone(g).empty()) << sink;
    }
}

TEST(PassesOn, AFiltersOrLoopbacksOutputStreamButNoPlayersNorAMicrophonesLoopback) {
    SoundGraph g = desktop();
    // A combined (or echo-cancelling, or remapped) sink: module 80 made the sink and its streams.
    SinkState combined;
    combined.index = 5;
    combined.name = "combined";
    combined.ownerModule = 80;
    g.sinks.push_back(combined);
    // PipeWire's filter chain: a sink and its output stream in one link group.
    SinkState chain;
    chain.index = 6;
    chain.name = "effect_input.eq";
    chain.linkGroup = "filter-chain-7";
    g.sinks.push_back(chain);
    // Loopbacks: module 81 from the headset's monitor, module 82 from the microphone.
    g.sourceOutputs.push_back(SourceOutputState{70, 1, 81, ""});
    g.sourceOutputs.push_back(SourceOutputState{71, 3, 82, ""});

    struct Case {
        const char* what;
        uint32_t module;
        const char* group;
        bool passesOn;
    } cases[] = {
        {"a player", kNone, "", false},
        {"the combined sink's stream", 80, "", true},
        {"the filter chain's output", kNone, "filter-chain-7", true},
        {"a loopback of the headset", 81, "", true},
        {"a loopback of the microphone", 82, "", false},
        {"a module's stream of its own", 83, "", false},
    };
    for (const auto& c : cases) {
        SinkInputState in;
        in.index = 40;
        in.sink = 0;
        in.ownerModule = c.module;
        in.linkGroup = c.group;
        EXPECT_EQ(passesOn(in, g), c.passesOn) << c.what;
    }
}

TEST(SameFilters, OurOwnRecordersChangeNothingAFilterOrTheMicrophoneDoes) {
    const SoundGraph before = desktop();
    SoundGraph g = before;
    g.sourceOutputs.push_back(SourceOutputState{52, 1, kNone, ""});  // one more monitor of ours
    EXPECT_TRUE(sameFilters(before, g));
    g.sourceOutputs.push_back(SourceOutputState{53, 1, 81, ""});  // a loopback of the headset
    EXPECT_FALSE(sameFilters(before, g));
    g = before;
    g.defaultSource = "micsink.monitor";
    EXPECT_FALSE(sameFilters(before, g));
    g = before;
    addFilterSource(g, "filtered_mic", 77, "", 2, true);
    EXPECT_FALSE(sameFilters(before, g));
}

}  // namespace
}  // namespace cv::pulse
