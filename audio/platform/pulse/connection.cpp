#include "audio/platform/pulse/connection.h"

#include <memory>
#include <vector>

namespace cv::pulse {

namespace {

// A one-shot timer on the loop: sets `expired` and wakes the waiters when the deadline passes.
class Deadline {
  public:
    Deadline(pa_threaded_mainloop* loop, std::chrono::milliseconds timeout) : loop_(loop) {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        const timeval tv = timeFromNow(timeout);
        event_ = api->time_new(api, &tv, &Deadline::fire, this);
    }
    ~Deadline() {
        if (event_) pa_threaded_mainloop_get_api(loop_)->time_free(event_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    bool expired() const { return expired_; }

  private:
    static void fire(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
        auto* d = static_cast<Deadline*>(self);
        d->expired_ = true;
        pa_threaded_mainloop_signal(d->loop_, 0);
    }
    pa_threaded_mainloop* loop_;
    pa_time_event* event_ = nullptr;
    bool expired_ = false;
};

constexpr auto kSubscriptionMask = pa_subscription_mask_t(
    PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK_INPUT |
    PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);

}  // namespace

Connection& Connection::instance() {
    static Connection& connection = *std::unique_ptr<Connection>(new Connection).release();
    return connection;
}

Connection::Connection() {
    loop_ = pa_threaded_mainloop_new();
    if (loop_) {
        pa_threaded_mainloop_set_name(loop_, "cvaudio.pulse");
        pa_threaded_mainloop_start(loop_);
    }
}

// On the loop thread the lock is already held (callbacks run inside it).
Connection::Lock::Lock() : held_(!Connection::instance().inLoopThread()) {
    if (held_) pa_threaded_mainloop_lock(Connection::instance().loop());
}

Connection::Lock::~Lock() {
    if (held_) pa_threaded_mainloop_unlock(Connection::instance().loop());
}

pa_context* Connection::current() const {
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return context_;
    return nullptr;
}

void Connection::dropContext() {
    if (!context_) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

pa_context* Connection::context() {
    if (!loop_ || inLoopThread()) return current();
    if (pa_context* c = current()) return c;
    if (!context_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
        if (!beginConnect()) return nullptr;
    }
    waitUntil(
        [this] {
            return !context_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) ||
                   pa_context_get_state(context_) == PA_CONTEXT_READY;
        },
        kCallTimeout);
    if (pa_context* c = current()) return c;
    if (context_) {
        lastError_ = pa_context_errno(context_);
        if (lastError_ == PA_OK) lastError_ = PA_ERR_TIMEOUT;
        // A connection that did not come up in time is given up, so the next call starts afresh.
        dropContext();
    }
    return nullptr;
}

bool Connection::beginConnect() {
    dropContext();
    wasReady_ = false;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "cvaudio");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "cvaudio", props);
    pa_proplist_free(props);
    if (!context_) {
        lastError_ = PA_ERR_INTERNAL;
        return false;
    }
    pa_context_set_state_callback(context_, &Connection::onState, this);
    pa_context_set_subscribe_callback(context_, &Connection::onEvent, this);
    // Only a server that already runs counts: never spawn one.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        lastError_ = pa_context_errno(context_);
        dropContext();
        return false;
    }
    return true;
}

void Connection::armRetry() {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    const timeval tv = timeFromNow(kReconnectEvery);
    if (retry_) {
        api->time_restart(retry_, &tv);
    } else {
        retry_ = api->time_new(api, &tv, &Connection::onRetry, this);
    }
}

void Connection::onRetry(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
    auto* conn = static_cast<Connection*>(self);
    if (conn->current()) return;  // back: the state callback has told the observers
    const bool underWay =
        conn->context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(conn->context_));
    // An attempt still under way gets as long as a call would; then it starts afresh.
    if (!underWay || ++conn->retryTicks_ * kReconnectEvery >= kCallTimeout) {
        conn->retryTicks_ = 0;
        (void)conn->beginConnect();
    }
    conn->armRetry();
}

bool Connection::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    if (!loop_ || inLoopThread()) return done();
    Deadline deadline(loop_, timeout);
    while (!done()) {
        if (deadline.expired()) return false;
        pa_threaded_mainloop_wait(loop_);
    }
    return true;
}

int Connection::addObserver(Observer observer) {
    const int id = nextObserver_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void Connection::removeObserver(int id) {
    observers_.erase(id);
}

void Connection::fanOut(const ServerEvent& event) {
    // An observer may add or remove observers: call only those still registered.
    std::vector<int> ids;
    for (const auto& [id, _] : observers_) ids.push_back(id);
    for (int id : ids) {
        auto it = observers_.find(id);
        if (it == observers_.end()) continue;
        Observer observer = it->second;  // a copy: the observer may remove itself
        observer(event);
    }
}

void Connection::onState(pa_context* c, void* self) {
    auto* conn = static_cast<Connection*>(self);
    const pa_context_state_t state = pa_context_get_state(c);
    if (state == PA_CONTEXT_READY && !conn->wasReady_) {
        conn->wasReady_ = true;
        if (pa_operation* op = pa_context_subscribe(c, kSubscriptionMask, nullptr, nullptr))
            pa_operation_unref(op);
        conn->fanOut(ServerEvent{ServerEvent::Connected});
    } else if (!PA_CONTEXT_IS_GOOD(state) && conn->wasReady_) {
        conn->wasReady_ = false;
        // A server that restarts (an upgrade, a crash) comes back at the same address: look for
        // it every second, without waiting in anybody's call.
        conn->retryTicks_ = 0;
        conn->armRetry();
        conn->fanOut(ServerEvent{ServerEvent::Lost});
    }
    pa_threaded_mainloop_signal(conn->loop_, 0);
}

void Connection::onEvent(pa_context*, pa_subscription_event_type_t t, uint32_t index, void* self) {
    auto* conn = static_cast<Connection*>(self);
    conn->fanOut(ServerEvent{ServerEvent::Changed,
                             uint32_t(t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK),
                             uint32_t(t & PA_SUBSCRIPTION_EVENT_TYPE_MASK), index});
}

}  // namespace cv::pulse

// Under ThreadSanitizer only. libpulse publishes its lazily made internal mutexes through atomics
// of its own, which the sanitizer cannot see (the library is not instrumented), so it takes the
// first lock of such a mutex on another thread for a race. Reports whose stacks pass through the
// library's common code are about its internals, not ours.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:libpulsecommon\n";
}
#endif
