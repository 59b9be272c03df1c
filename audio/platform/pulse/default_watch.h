#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "audio/platform/pulse/connection.h"

namespace cv::pulse {

// Follows one default of the server, the default sink or the default source: after each event
// of the server itself or of a device of that kind it asks for the default again, and calls
// changed when the answer differs from what it saw last, also when the default or the server
// went away. Touched with the loop locked; query and changed run on the loop.
template <class Key>
class DefaultWatch {
  public:
    using Answer = std::function<void(std::optional<Key>)>;
    // Asks for the default without waiting; answers exactly once, on the loop.
    using Query = std::function<void(pa_context*, Answer)>;
    // The default of now, waiting for the server; never called on the loop.
    using Current = std::function<std::optional<Key>()>;

    DefaultWatch(uint32_t facility, Query query, Current current, std::function<void()> changed)
        : facility_(facility),
          query_(std::move(query)),
          current_(std::move(current)),
          changed_(std::move(changed)) {}
    DefaultWatch(const DefaultWatch&) = delete;
    DefaultWatch& operator=(const DefaultWatch&) = delete;

    // Starts listening, once. When nothing was seen yet, the default of now, if a server
    // answers, is what the first change is told against.
    void start() {
        if (id_) return;
        if (!last_ && Connection::instance().context()) last_ = current_();
        id_ = Connection::instance().addObserver([this](const ServerEvent& e) {
            if (e.kind == ServerEvent::Changed && e.facility != PA_SUBSCRIPTION_EVENT_SERVER &&
                e.facility != facility_)
                return;
            check();
        });
    }
    void stop() {
        if (id_) Connection::instance().removeObserver(id_);
        id_ = 0;
    }
    bool started() const { return id_ != 0; }

    // What the owner found out by itself and built on: the next change is told against it.
    // The server is asked again at once, as the owner's look may already be out of date (a
    // default that changed twice in a moment, a server that answered with the one before): a
    // default other than the one built on is then told as a change.
    void saw(std::optional<Key> key) {
        last_ = std::move(key);
        if (id_) check();
    }
    // What the owner had of the default ended while the default may be the same (the server
    // ended our stream): the next answer is told as a change, even when it is the same.
    void lost() {
        forced_ = true;
        check();
    }

  private:
    void check() {
        pa_context* c = Connection::instance().current();
        if (!c) return seen(std::nullopt);
        query_(c, [this](std::optional<Key> key) { seen(std::move(key)); });
    }
    void seen(std::optional<Key> key) {
        if (key == last_ && !forced_) return;
        forced_ = false;
        last_ = std::move(key);
        changed_();
    }

    uint32_t facility_;
    Query query_;
    Current current_;
    std::function<void()> changed_;
    int id_ = 0;
    std::optional<Key> last_;
    bool forced_ = false;
};

}  // namespace cv::pulse
