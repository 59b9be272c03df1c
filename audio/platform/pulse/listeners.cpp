// Property listeners: the default output device of the system object. The server tells us of
// changes to the server and its sinks; a listener fires when the default sink is another one
// than before, also when the current one went away or the server did.
#include <memory>
#include <optional>
#include <vector>

#include "audio/platform/hal.h"
#include "audio/platform/pulse/connection.h"
#include "audio/platform/pulse/server_queries.h"

namespace cv::pulse {

namespace {

struct Listener {
    std::shared_ptr<dispatch::Queue> queue;
    hal::ListenerBlock block;
};

// Touched with the loop locked only.
struct DefaultSinkWatch {
    bool watching = false;
    std::optional<uint32_t> current;  // index of the default sink we last saw
    std::vector<Listener> listeners;

    void fire() {
        for (const auto& l : listeners) {
            l.queue->async([block = l.block] {
                const hal::PropertyAddress address{hal::kPropertyDefaultOutputDevice};
                block(1, &address);
            });
        }
    }

    void check() {
        pa_context* c = Connection::instance().current();
        if (!c) return seen(std::nullopt);
        queryDefaultSink(c, [this](std::optional<SinkState> sink) {
            seen(sink ? std::optional<uint32_t>(sink->index) : std::nullopt);
        });
    }

    void seen(std::optional<uint32_t> sink) {
        if (sink == current) return;
        current = sink;
        fire();
    }

    void start() {
        watching = true;
        if (Connection::instance().context()) {
            if (auto sink = defaultSink()) current = sink->index;
        }
        Connection::instance().addObserver([this](const ServerEvent& e) {
            if (e.kind == ServerEvent::Changed && e.facility != PA_SUBSCRIPTION_EVENT_SERVER &&
                e.facility != PA_SUBSCRIPTION_EVENT_SINK)
                return;
            check();
        });
    }
};

DefaultSinkWatch& watch() {
    static DefaultSinkWatch w;
    return w;
}

}  // namespace

}  // namespace cv::pulse

namespace cv::hal {

Status addPropertyListenerBlock(ObjectID object, const PropertyAddress& address,
                                std::shared_ptr<dispatch::Queue> queue, ListenerBlock block) {
    if (!queue || !block) return kStatusIllegalOperation;
    if (object != kSystemObject) return kStatusBadObject;
    if (!(address == PropertyAddress{kPropertyDefaultOutputDevice})) return kStatusUnknownProperty;
    pulse::Connection::Lock lock;
    auto& w = pulse::watch();
    if (!w.watching) {
        w.start();
    } else {
        // Changes are heard only while connected: connect again if the server went away since.
        pulse::Connection::instance().context();
    }
    w.listeners.push_back({std::move(queue), std::move(block)});
    return kStatusOK;
}

}  // namespace cv::hal
