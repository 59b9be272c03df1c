/*
 * Keeps one connection to the PipeWire server and a Graph of what its registry announces. core()
 * connects through beginConnect(), which asks for the globals and a sync; onGlobal fills the graph
 * and binds clients, source nodes and the default metadata, whose details arrive in later
 * callbacks. onDone marks the connection ready once the latest sync is answered, and from then on
 * changes go to the observers. After a core error, lost() arms a timer that drops the core and, if
 * a connection had worked before, makes a new one. Callers and the loop thread share this state
 * under the loop's lock.
 */
#include "audio/platform/pipewire/connection.h"

#include "audio/platform/pipewire/backend.h"

#include <pipewire/extensions/metadata.h>

#include <cerrno>
#include <cstring>

namespace cv::pipewire {

namespace {

// Copies the strings, since the dictionary belongs to the library and is good only during the
// callback.
Props propsOf(const spa_dict* dict) {
    Props p;
    if (!dict) return p;
    const spa_dict_item* item;
    spa_dict_for_each(item, dict) {
        if (item->key && item->value) p[item->key] = item->value;
    }
    return p;
}

// An absolute time, so a wait that is woken early and resumed still ends at the moment first set.
timespec deadlineOf(pw_thread_loop* loop, std::chrono::milliseconds timeout) {
    timespec abstime{};
    pw_thread_loop_get_time(loop, &abstime, int64_t(timeout.count()) * SPA_NSEC_PER_MSEC);
    return abstime;
}

}  // namespace

// A client bound for its info, which alone carries what it states; a source node for its info,
// which alone carries its own rate.
struct BoundClient {
    Connection* connection = nullptr;
    uint32_t id = 0;
    pw_proxy* proxy = nullptr;
    spa_hook hook{};
    ~BoundClient() {
        if (proxy) pw_proxy_destroy(proxy);
    }
};

// Hooks are linked into the listener lists of the core and the proxies, so this must outlive them.
// The map holds bound source nodes as well as clients; one key serves both, as a global id names
// one object at a time.
struct Connection::Listeners {
    spa_hook core{};
    spa_hook registry{};
    spa_hook metadata{};
    std::map<uint32_t, std::unique_ptr<BoundClient>> clients;
};

Connection& Connection::instance() {
    static Connection& connection = *std::unique_ptr<Connection>(new Connection).release();
    return connection;
}

Connection::Connection() {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("cvaudio-pw", nullptr);
    // The loop runs only once the context is made, so nothing else can touch it yet.
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    pw_thread_loop_start(loop_);
}

Connection::Lock::Lock() {
    pw_thread_loop_lock(Connection::instance().loop());
}

Connection::Lock::~Lock() {
    pw_thread_loop_unlock(Connection::instance().loop());
}

// The timed wait releases the loop's lock while it sleeps, so callbacks can change the graph, the
// core or a stream before this returns; callers must read such pointers again. Any wake() ends a
// sleep, whatever it was for, hence the loop around done(). After the deadline done() is asked
// once more, so a condition met at the last moment counts.
bool Connection::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    timespec abstime = deadlineOf(loop_, timeout);
    while (!done()) {
        if (pw_thread_loop_timed_wait_full(loop_, &abstime) != 0) return done();
    }
    return true;
}

pw_core* Connection::core() {
    if (ready_) return core_;
    if (!context_) return nullptr;
    if (!core_ && !beginConnect()) return nullptr;
    waitUntil([this] { return ready_ || !core_; }, kCallTimeout);
    if (!ready_) {
        // With core_ already gone, the error recorded earlier is kept; only an attempt still open
        // counts as timed out.
        if (core_) lastError_ = ETIMEDOUT;
        dropCore();
        return nullptr;
    }
    return core_;
}

bool Connection::beginConnect() {
    // Static, because libpipewire keeps a pointer to the event table and does not copy it.
    static const pw_core_events coreEvents = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = &Connection::onDone;
        e.error = &Connection::onError;
        return e;
    }();
    static const pw_registry_events registryEvents = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = &Connection::onGlobal;
        e.global_remove = &Connection::onGlobalRemove;
        return e;
    }();
    core_ = pw_context_connect(context_, nullptr, 0);
    if (!core_) {
        lastError_ = errno;
        return false;
    }
    listeners_ = std::make_unique<Listeners>();
    pw_core_add_listener(core_, &listeners_->core, &coreEvents, this);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(registry_, &listeners_->registry, &registryEvents, this);
    // Done comes back once every global that exists now has been announced.
    syncSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
    return true;
}

// Proxies belong to the core, so they are destroyed before it is disconnected, and the hooks go
// after both. Observers, wasReady_ and lastError_ survive for the next connection. No event is
// sent from here.
void Connection::dropCore() {
    if (metadata_) pw_proxy_destroy(metadata_);
    metadata_ = nullptr;
    if (listeners_) listeners_->clients.clear();
    if (registry_) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    registry_ = nullptr;
    if (core_) pw_core_disconnect(core_);
    core_ = nullptr;
    listeners_.reset();
    ready_ = false;
    graph_.clear();
}

void Connection::fanOut(GraphEvent::Kind kind) {
    // A copy: an observer may remove itself.
    const auto observers = observers_;
    for (const auto& [_, o] : observers) o(GraphEvent{kind});
}

int Connection::addObserver(Observer observer) {
    // Numbers start at 1, which leaves 0 for a holder to mean no observer, as Engine does.
    const int id = nextObserver_++;
    observers_[id] = std::move(observer);
    return id;
}

void Connection::removeObserver(int id) {
    observers_.erase(id);
}

void Connection::onDone(void* self, uint32_t id, int seq) {
    auto* c = static_cast<Connection*>(self);
    // Only the answer to the latest sync counts. If the first sync got number 5 and a client bound
    // meanwhile asked for another, numbered 6, answer 5 is passed over and 6 makes the connection
    // ready.
    if (id != PW_ID_CORE || seq != c->syncSeq_) return;
    // Our own client, which the server knows by the credential of our socket.
    if (pw_client* own = pw_core_get_client(c->core_)) {
        const uint32_t ownID = pw_proxy_get_bound_id(reinterpret_cast<pw_proxy*>(own));
        if (ownID != SPA_ID_INVALID) c->graph_.setSelf(ownID);
    }
    c->ready_ = true;
    c->wake();
    // The first connection is not announced, since wasReady_ is still false; Connected means a
    // return after a loss.
    if (c->wasReady_) c->fanOut(GraphEvent::Connected);
    c->wasReady_ = true;
}

void Connection::onError(void* self, uint32_t id, int, int res, const char*) {
    auto* c = static_cast<Connection*>(self);
    // An error of the core itself (the server went away) ends the connection; errors of other
    // objects belong to them.
    if (id != PW_ID_CORE) return;
    c->lastError_ = -res;
    c->lost();
}

void Connection::lost() {
    // Not here and now: the core is being called from within. The retry timer's first tick
    // drops it.
    const bool working = ready_;
    // Cleared before the fan-out, so that current() is already null for the observers, although
    // the graph stays filled until dropCore(). A further error on the same core finds ready_ false
    // and tells no second Lost.
    ready_ = false;
    wake();
    if (working) fanOut(GraphEvent::Lost);
    armRetry();
}

void Connection::armRetry() {
    pw_loop* l = pw_thread_loop_get_loop(loop_);
    if (!retry_) retry_ = pw_loop_add_timer(l, &Connection::onRetry, this);
    // One nanosecond, because a first time of zero would disarm the timer. The interval splits
    // 1000 ms into 1 s and 0 ns; 1500 ms would give 1 s and 500000000 ns.
    timespec first{0, 1};
    const auto every = std::chrono::duration_cast<std::chrono::nanoseconds>(kReconnectEvery);
    timespec interval{time_t(every.count() / 1'000'000'000), long(every.count() % 1'000'000'000)};
    pw_loop_update_timer(l, retry_, &first, &interval, false);
}

// Once the connection is ready, the tick turns the timer off. Until then a tick drops the attempt
// it finds, so a retry has one interval to finish its round trip before the next replaces it.
void Connection::onRetry(void* self, uint64_t) {
    auto* c = static_cast<Connection*>(self);
    if (c->ready_) {
        timespec off{0, 0};
        pw_loop_update_timer(pw_thread_loop_get_loop(c->loop_), c->retry_, &off, &off, false);
        return;
    }
    if (c->core_) c->dropCore();
    // Only after a working connection: a first attempt that failed is left to the next call.
    if (c->wasReady_) c->beginConnect();
}

void Connection::onGlobal(void* self, uint32_t id, uint32_t, const char* type, uint32_t,
                          const spa_dict* dict) {
    auto* c = static_cast<Connection*>(self);
    if (!type) return;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        const Node node = nodeOf(id, propsOf(dict));
        c->graph_.add(node);
        if (node.isSource()) c->bindNode(id);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
        c->graph_.add(clientOf(id, propsOf(dict)));
        c->bindClient(id);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        const char* name = dict ? spa_dict_lookup(dict, PW_KEY_METADATA_NAME) : nullptr;
        if (!name || std::strcmp(name, "default") != 0 || c->metadata_) return;
        static const pw_metadata_events metadataEvents = [] {
            pw_metadata_events e{};
            e.version = PW_VERSION_METADATA_EVENTS;
            e.property = &Connection::onMetadata;
            return e;
        }();
        c->metadata_ = static_cast<pw_proxy*>(
            pw_registry_bind(c->registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (c->metadata_)
            pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(c->metadata_),
                                     &c->listeners_->metadata, &metadataEvents, c);
        // The defaults come after the first round trip; another one waits for them.
        if (!c->ready_) c->syncSeq_ = pw_core_sync(c->core_, PW_ID_CORE, 0);
        // No Changed from here: the values arrive through onMetadata, which sends it.
        return;
    } else {
        return;
    }
    if (c->ready_) c->fanOut(GraphEvent::Changed);
}

void Connection::bindClient(uint32_t id) {
    static const pw_client_events clientEvents = [] {
        pw_client_events e{};
        e.version = PW_VERSION_CLIENT_EVENTS;
        e.info = [](void* data, const pw_client_info* info) {
            auto* bound = static_cast<BoundClient*>(data);
            Connection* c = bound->connection;
            // Info also comes for changes other than the properties; those leave the graph alone
            // and wake no observer.
            if (!info || !(info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS)) return;
            c->graph_.describe(bound->id, propsOf(info->props));
            if (c->ready_) c->fanOut(GraphEvent::Changed);
        };
        return e;
    }();
    // On the heap, so the addresses given to the listener stay the same when the pointer moves
    // into the map.
    auto bound = std::make_unique<BoundClient>();
    bound->connection = this;
    bound->id = id;
    bound->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0));
    if (!bound->proxy) return;
    pw_proxy_add_object_listener(bound->proxy, &bound->hook, &clientEvents, bound.get());
    listeners_->clients[id] = std::move(bound);
    // Before the first round trip is done, it waits for this client's info too.
    if (!ready_) syncSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
}

void Connection::bindNode(uint32_t id) {
    static const pw_node_events nodeEvents = [] {
        pw_node_events e{};
        e.version = PW_VERSION_NODE_EVENTS;
        e.info = [](void* data, const pw_node_info* info) {
            auto* bound = static_cast<BoundClient*>(data);
            Connection* c = bound->connection;
            if (!info || !(info->change_mask & PW_NODE_CHANGE_MASK_PROPS)) return;
            c->graph_.describeNode(bound->id, propsOf(info->props));
            if (c->ready_) c->fanOut(GraphEvent::Changed);
        };
        return e;
    }();
    auto bound = std::make_unique<BoundClient>();
    bound->connection = this;
    bound->id = id;
    bound->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (!bound->proxy) return;
    pw_proxy_add_object_listener(bound->proxy, &bound->hook, &nodeEvents, bound.get());
    // Kept in the same map as the clients, so onGlobalRemove frees either by id alone.
    listeners_->clients[id] = std::move(bound);
    if (!ready_) syncSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
}

void Connection::onGlobalRemove(void* self, uint32_t id) {
    auto* c = static_cast<Connection*>(self);
    // The server can use an id again, so graph entry and proxy both go now. An id that was never
    // bound erases nothing from the map.
    c->graph_.remove(id);
    if (c->listeners_) c->listeners_->clients.erase(id);
    if (c->ready_) c->fanOut(GraphEvent::Changed);
}

int Connection::onMetadata(void* self, uint32_t subject, const char* key, const char*,
                           const char* value) {
    auto* c = static_cast<Connection*>(self);
    if (subject != PW_ID_CORE) return 0;
    if (!key) {
        // Everything cleared.
        c->graph_.setDefault("default.audio.sink", std::nullopt);
        c->graph_.setDefault("default.audio.source", std::nullopt);
    } else {
        // A null value means the key was removed, so that default is unset.
        c->graph_.setDefault(key, value ? defaultName(value) : std::nullopt);
    }
    if (c->ready_) c->fanOut(GraphEvent::Changed);
    return 0;
}

// Runs on the calling thread with its own loop, context and core, apart from Connection, so it
// needs no lock. A core that was made is not yet an answer: the server counts as answering when
// the sync comes back.
bool serverAnswers(std::chrono::milliseconds timeout) {
    pw_init(nullptr, nullptr);
    pw_loop* loop = pw_loop_new(nullptr);
    if (!loop) return false;
    bool answered = false;
    pw_context* context = pw_context_new(loop, nullptr, 0);
    pw_core* core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
    if (core) {
        struct Wait {
            int seq = -1;
            bool done = false;
            bool failed = false;
        } wait;
        static const pw_core_events events = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.done = [](void* data, uint32_t id, int seq) {
                auto* w = static_cast<Wait*>(data);
                if (id == PW_ID_CORE && seq == w->seq) w->done = true;
            };
            e.error = [](void* data, uint32_t id, int, int, const char*) {
                if (id == PW_ID_CORE) static_cast<Wait*>(data)->failed = true;
            };
            return e;
        }();
        spa_hook hook{};
        pw_core_add_listener(core, &hook, &events, &wait);
        wait.seq = pw_core_sync(core, PW_ID_CORE, 0);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        pw_loop_enter(loop);
        while (!wait.done && !wait.failed) {
            // Worked out anew each round, as one iteration can return after any event: with 1000
            // ms allowed and 300 used, the next waits at most 700. Less than 1 ms left is cut to 0
            // and ends the loop.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pw_loop_iterate(loop, int(left.count()));
        }
        pw_loop_leave(loop);
        answered = wait.done;
        // The hook lives on this stack, so it comes off first; then core, context and loop go,
        // each before what it was made from.
        spa_hook_remove(&hook);
        pw_core_disconnect(core);
    }
    if (context) pw_context_destroy(context);
    pw_loop_destroy(loop);
    return answered;
}

}  // namespace cv::pipewire
