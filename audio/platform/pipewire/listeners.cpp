// Property listeners: the default output device of the system object, from the "default"
// metadata. A listener fires when the default sink is another node than before, also when it
// went away or the server did.
#include <memory>
#include <optional>
#include <vector>

#include "audio/platform/hal.h"
#include "audio/platform/pipewire/backend.h"
#include "audio/platform/pipewire/connection.h"
#include "audio/platform/pipewire/default_sink_watch.h"
#include "audio/platform/pipewire/settle_timer.h"

namespace cv::pipewire {

namespace {

struct Listener {
    std::shared_ptr<dispatch::Queue> queue;
    hal::ListenerBlock block;
};

std::optional<uint64_t> currentDefault() {
    Connection& c = Connection::instance();
    const Node* sink = c.current() ? c.graph().defaultSink() : nullptr;
    return sink ? std::optional<uint64_t>(sink->serial) : std::nullopt;
}

// Touched with the loop locked only.
struct DefaultSinkWatch {
    std::vector<Listener> listeners;
    std::optional<uint64_t> last;
    bool seen = false;  // the owner read the default itself
    int observer = 0;

    // A change is told once the default has settled.
    SettleTimer settle{[this] { tell(); }};
    void check() {
        if (currentDefault() != last) settle.arm();
    }
    void tell() {
        const auto now = currentDefault();
        if (now == last) return;
        last = now;
        for (const auto& l : listeners) {
            l.queue->async([block = l.block] {
                const hal::PropertyAddress address{hal::kPropertyDefaultOutputDevice};
                block(1, &address);
            });
        }
    }
};

DefaultSinkWatch& watch() {
    static DefaultSinkWatch& w = *std::make_unique<DefaultSinkWatch>().release();
    return w;
}

}  // namespace

void sawDefaultSink(std::optional<uint64_t> serial) {
    DefaultSinkWatch& w = watch();
    w.last = serial;
    w.seen = true;
    // The look may already be out of date: a default other than the one built on is a change.
    if (w.observer) w.check();
}

hal::Status Backend::addPropertyListenerBlock(hal::ObjectID object,
                                              const hal::PropertyAddress& address,
                                              std::shared_ptr<dispatch::Queue> queue,
                                              hal::ListenerBlock block) {
    if (!queue || !block) return hal::kStatusIllegalOperation;
    if (object != hal::kSystemObject) return hal::kStatusBadObject;
    if (!(address == hal::PropertyAddress{hal::kPropertyDefaultOutputDevice}))
        return hal::kStatusUnknownProperty;
    Connection::Lock lock;
    DefaultSinkWatch& w = watch();
    if (!w.observer) {
        if (!w.seen && Connection::instance().core()) w.last = currentDefault();
        w.observer = Connection::instance().addObserver([](const GraphEvent&) { watch().check(); });
    }
    w.listeners.push_back({std::move(queue), std::move(block)});
    return hal::kStatusOK;
}

}  // namespace cv::pipewire
