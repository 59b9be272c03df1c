// Property listeners: the default output device of the system object. The server tells us of
// changes to the server and its sinks; a listener fires when the default sink is another one
// than before, also when the current one went away or the server did.
#include <memory>
#include <optional>
#include <vector>

#include "audio/platform/hal.h"
#include "audio/platform/pulse/backend.h"
#include "audio/platform/pulse/connection.h"
#include "audio/platform/pulse/default_sink_watch.h"
#include "audio/platform/pulse/default_watch.h"
#include "audio/platform/pulse/server_queries.h"

namespace cv::pulse {

namespace {

struct Listener {
    std::shared_ptr<dispatch::Queue> queue;
    hal::ListenerBlock block;
};

std::optional<uint32_t> indexOf(const std::optional<SinkState>& sink) {
    return sink ? std::optional<uint32_t>(sink->index) : std::nullopt;
}

// Touched with the loop locked only.
struct DefaultSinkWatch {
    std::vector<Listener> listeners;
    // The index of the default sink.
    DefaultWatch<uint32_t> sink{
        PA_SUBSCRIPTION_EVENT_SINK,
        [](pa_context* c, DefaultWatch<uint32_t>::Answer answer) {
            queryDefaultSink(c, [answer](std::optional<SinkState> s) { answer(indexOf(s)); });
        },
        [] { return indexOf(defaultSink()); }, [this] { fire(); }};

    void fire() {
        for (const auto& l : listeners) {
            l.queue->async([block = l.block] {
                const hal::PropertyAddress address{hal::kPropertyDefaultOutputDevice};
                block(1, &address);
            });
        }
    }
};

DefaultSinkWatch& watch() {
    static DefaultSinkWatch w;
    return w;
}

}  // namespace

void sawDefaultSink(std::optional<uint32_t> index) {
    watch().sink.saw(index);
}

}  // namespace cv::pulse

namespace cv::pulse {

using namespace cv::hal;

Status Backend::addPropertyListenerBlock(ObjectID object, const PropertyAddress& address,
                                         std::shared_ptr<dispatch::Queue> queue,
                                         ListenerBlock block) {
    if (!queue || !block) return kStatusIllegalOperation;
    if (object != kSystemObject) return kStatusBadObject;
    if (!(address == PropertyAddress{kPropertyDefaultOutputDevice})) return kStatusUnknownProperty;
    pulse::Connection::Lock lock;
    auto& w = pulse::watch();
    if (!w.sink.started()) {
        w.sink.start();
    } else {
        // Changes are heard only while connected: connect again if the server went away since.
        pulse::Connection::instance().context();
    }
    w.listeners.push_back({std::move(queue), std::move(block)});
    return kStatusOK;
}

}  // namespace cv::pulse
