// The graph as the registry tells it, and the rules read from it: which pid a client's sound
// counts to, the defaults' names, which nodes are played streams, sinks and real sources.
#include "audio/platform/pipewire/graph.h"

#include <gtest/gtest.h>

namespace cv::pipewire {
namespace {

TEST(PipeWireGraph, APidIsADecimalAboveZeroAndNothingElse) {
    EXPECT_EQ(pidOf("4242"), 4242);
    for (const char* bad : {"", "0", "-5", "12x", " 12", "99999999999", "2147483648"})
        EXPECT_FALSE(pidOf(bad)) << bad;
}

TEST(PipeWireGraph, TheDefaultsNameIsReadFromItsJson) {
    EXPECT_EQ(defaultName(R"({"name":"alsa_output.pci-0000_00_1f.3.analog-stereo"})"),
              "alsa_output.pci-0000_00_1f.3.analog-stereo");
    EXPECT_EQ(defaultName(R"({ "other": { "name": "inner" }, "name": "outer" })"), "outer");
    EXPECT_EQ(defaultName(R"({"name":"with \"quotes\""})"), "with \"quotes\"");
    for (const char* bad : {"", "speaker", "[\"name\"]", "{\"name\":3}", "{}", "{\"nam\":\"x\"}"})
        EXPECT_FALSE(defaultName(bad)) << bad;
}

// A native client is known by its socket's credential whatever it states; a client of the pulse
// translation shares the translation's credential, so there the stated pid counts, but only
// when that credential really is a PipeWire server's process.
TEST(PipeWireGraph, AClientsSoundCountsToItsVerifiedPidUnlessThePulseServerSpeaksForIt) {
    const pid_t server = 500, host = 600, other = 700;
    auto isServer = [&](pid_t pid) { return pid == server; };
    struct Case {
        const char* what;
        Props props;
        std::optional<pid_t> counted;
    } cases[] = {
        {"a native client stating another pid",
         {{"pipewire.sec.pid", "700"}, {"application.process.id", "600"}},
         other},
        {"a native client stating the pulse api and another pid",
         {{"pipewire.sec.pid", "700"},
          {"application.process.id", "600"},
          {"client.api", "pipewire-pulse"}},
         other},
        {"a client of the pulse translation",
         {{"pipewire.sec.pid", "500"},
          {"application.process.id", "600"},
          {"client.api", "pipewire-pulse"}},
         host},
        {"the translation's own connection",
         {{"pipewire.sec.pid", "500"}, {"application.process.id", "500"}},
         server},
        {"a pulse client stating nothing",
         {{"pipewire.sec.pid", "500"}, {"client.api", "pipewire-pulse"}},
         server},
        {"no credential at all", {{"application.process.id", "600"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(attributedPid(clientOf(7, c.props), isServer), c.counted);
    }
    EXPECT_TRUE(isServerExecutable("pipewire-pulse"));
    // In a PID namespace of our own the server's credentials name nobody we see: what a client
    // states is all there is, as on the pulse path.
    EXPECT_EQ(attributedPid(clientOf(7, cases[0].props), isServer, false), host);
    EXPECT_EQ(attributedPid(clientOf(7, {{"pipewire.sec.pid", "700"}}), isServer, false),
              std::nullopt);
    EXPECT_TRUE(isServerExecutable("pipewire"));
    EXPECT_FALSE(isServerExecutable("pipewire-pulse-fake"));
    EXPECT_FALSE(isServerExecutable("wireplumber"));
}

// Whether the server's pids are ours: our own client's credential against our pid.
TEST(PipeWireGraph, CredentialsAreOursWhenOurOwnClientCarriesOurPid) {
    Graph g;
    EXPECT_TRUE(g.credentialsOurs(42));  // not known yet
    g.add(clientOf(3, {{"pipewire.sec.pid", "42"}}));
    g.add(clientOf(4, {{"pipewire.sec.pid", "9042"}}));
    g.setSelf(3);
    EXPECT_TRUE(g.credentialsOurs(42));
    g.setSelf(4);
    EXPECT_FALSE(g.credentialsOurs(42));
}

TEST(PipeWireGraph, DefaultsAreNodesOfTheirKindWhileTheyExist) {
    Graph g;
    g.add(nodeOf(40, {{"node.name", "speaker"}, {"media.class", "Audio/Sink"}}));
    g.add(nodeOf(41, {{"node.name", "mic"}, {"media.class", "Audio/Source"}}));
    g.add(nodeOf(42, {{"node.name", "player"},
                      {"media.class", "Stream/Output/Audio"},
                      {"client.id", "30"},
                      {"object.serial", "77"}}));
    g.add(nodeOf(43, {{"node.name", "recorder"}, {"media.class", "Stream/Input/Audio"}}));

    EXPECT_EQ(g.defaultSink(), nullptr);
    g.setDefault("default.audio.sink", "speaker");
    g.setDefault("default.audio.source", "mic");
    ASSERT_NE(g.defaultSink(), nullptr);
    EXPECT_EQ(g.defaultSink()->id, 40u);
    ASSERT_NE(g.defaultSource(), nullptr);
    EXPECT_EQ(g.defaultSource()->id, 41u);

    // A default naming a node of another kind is none: a sink is no microphone.
    g.setDefault("default.audio.source", "speaker");
    EXPECT_EQ(g.defaultSource(), nullptr);

    const auto played = g.playedStreams();
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0]->client, 30u);
    EXPECT_EQ(played[0]->serial, 77u);
    EXPECT_EQ(g.nodeBySerial(77), played[0]);

    g.remove(40);
    EXPECT_EQ(g.defaultSink(), nullptr);
    g.clear();
    EXPECT_FALSE(g.defaultSinkName());
    EXPECT_TRUE(g.playedStreams().empty());
}

}  // namespace
}  // namespace cv::pipewire
