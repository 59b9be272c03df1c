// The native connection against a private PipeWire: whether a server answers on the user's
// socket, the graph and its defaults as the registry tells them, and whose sound a client's
// nodes count to.
#include "audio/platform/pipewire/connection.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "audio/platform/pipewire/backend.h"
#include "audio/platform/pipewire/exclusion.h"
#include "tests/audio/pulse/sound_server.h"

namespace cv::pipewire {
namespace {

using namespace std::chrono_literals;
using testpulse::ServerKind;
using testpulse::SoundServer;
using testpulse::waitFor;

// Reads the graph under the loop lock.
template <class F>
auto withGraph(F f) {
    Connection::Lock lock;
    return f(Connection::instance().graph());
}

TEST(PipeWireConnection, ANativeServerAnswersOnlyOnItsOwnSocket) {
    {
        SoundServer pulse(ServerKind::PulseAudio);
        pulse.exportToThisProcess();
        unsetenv("PIPEWIRE_REMOTE");
        EXPECT_FALSE(serverAnswers());
    }
    SoundServer server(ServerKind::PipeWire);
    server.exportToThisProcess();
    unsetenv("PIPEWIRE_REMOTE");
    EXPECT_TRUE(serverAnswers());
    // Hidden the way a user or a test hides it: libpulse still reaches the pulse server.
    setenv("PIPEWIRE_REMOTE", "no-such-remote", 1);
    EXPECT_FALSE(serverAnswers());
    // An absolute path is taken as it is.
    setenv("PIPEWIRE_REMOTE", (server.dir() + "/run/pipewire-0").c_str(), 1);
    EXPECT_TRUE(serverAnswers());
    unsetenv("PIPEWIRE_REMOTE");
}

class PipeWireGraphLive : public ::testing::Test {
  protected:
    void SetUp() override {
        server = std::make_unique<SoundServer>(ServerKind::PipeWire);
        server->exportToThisProcess();
        unsetenv("PIPEWIRE_REMOTE");
        server->loadNullSink("speaker", 48000);
        server->setDefaultSink("speaker");
        Connection::Lock lock;
        ASSERT_NE(Connection::instance().core(), nullptr);
    }
    std::unique_ptr<SoundServer> server;
};

TEST_F(PipeWireGraphLive, DefaultsAndPlayersAreSeenAndAPulsePlayerCountsToItsOwnPid) {
    ASSERT_TRUE(waitFor(
        [] {
            return withGraph([](const Graph& g) {
                return g.defaultSink() && g.defaultSink()->name == "speaker";
            });
        },
        5s));

    const std::string tone = testpulse::makeTone(server->dir(), "tone", 10, 48000, {{440, 0.3}});
    auto player = server->play("speaker", tone);
    std::optional<Node> played;
    ASSERT_TRUE(waitFor(
        [&] {
            played = withGraph([](const Graph& g) -> std::optional<Node> {
                auto streams = g.playedStreams();
                if (streams.empty()) return std::nullopt;
                return *streams.front();
            });
            return played.has_value();
        },
        5s));

    // The player reaches PipeWire through its pulse server: its node's client has the pulse
    // server's credential, and the player's own pid is what it stated.
    Exclusion ofPlayer(std::make_shared<platform::ProcessFamily>(std::vector{player.pid()}));
    cv::test::Process sibling({"sleep", "30"});
    Exclusion ofSibling(std::make_shared<platform::ProcessFamily>(std::vector{sibling.pid()}));
    withGraph([&](const Graph& g) {
        EXPECT_EQ(ofPlayer.pidOf(g, *played), player.pid());
        EXPECT_TRUE(ofPlayer.excludes(g, *played));
        EXPECT_FALSE(ofSibling.excludes(g, *played));
        return 0;
    });
}

TEST_F(PipeWireGraphLive, ANativeClientStatingAnotherPidCountsToItsOwn) {
    // A child that stands for the host whose pid the client states.
    cv::test::Process host({"sleep", "30"});
    const std::string stated = std::to_string(host.pid());
    pw_core* liar = nullptr;
    {
        Connection::Lock lock;
        liar = pw_context_connect(Connection::instance().context(),
                                  pw_properties_new(PW_KEY_APP_PROCESS_ID, stated.c_str(),
                                                    PW_KEY_CLIENT_API, "pipewire-pulse", nullptr),
                                  0);
        ASSERT_NE(liar, nullptr);
        // Stated again after connecting, as any client may.
        const spa_dict_item items[] = {{PW_KEY_APP_PROCESS_ID, stated.c_str()},
                                       {PW_KEY_CLIENT_API, "pipewire-pulse"}};
        const spa_dict dict = SPA_DICT_INIT_ARRAY(items);
        pw_core_update_properties(liar, &dict);
    }
    std::optional<Client> seen;
    ASSERT_TRUE(waitFor(
        [&] {
            seen = withGraph([&](const Graph& g) -> std::optional<Client> {
                for (uint32_t id = 0; id < 10000; ++id) {
                    const Client* c = g.client(id);
                    if (c && c->statedPid == host.pid()) return *c;
                }
                return std::nullopt;
            });
            return seen.has_value();
        },
        5s));
    EXPECT_EQ(seen->verifiedPid, getpid());

    // A node of that client is not the host's, however the client names itself.
    Exclusion ofHost(std::make_shared<platform::ProcessFamily>(std::vector{host.pid()}));
    Node node;
    node.id = 1;
    node.client = seen->id;
    node.mediaClass = "Stream/Output/Audio";
    withGraph([&](const Graph& g) {
        EXPECT_EQ(ofHost.pidOf(g, node), getpid());
        EXPECT_FALSE(ofHost.excludes(g, node));
        return 0;
    });
    Connection::Lock lock;
    pw_core_disconnect(liar);
}

}  // namespace
}  // namespace cv::pipewire
