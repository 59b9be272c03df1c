/*
 * Asks the sound server about sinks, sources, clients and sink inputs, and copies the replies into
 * plain state structs. The `query...` functions are asynchronous: they go through `run`, which
 * ties a heap-allocated `Pending` to one libpulse operation, and pass the result to an `Answer`,
 * empty on failure. The blocking functions at the end wrap such a query in `waitFor`, which sleeps
 * until the answer arrives or the call times out. Default devices take two steps, name first and
 * then device, with a short-lived second connection when the name is a placeholder.
 */
#include "audio/platform/pulse/server_queries.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "audio/platform/pulse/connection.h"

namespace cv::pulse {

namespace {

// The callbacks of one libpulse info operation, kept alive until the operation is done or
// cancelled (a lost connection cancels it), so that `done` is called exactly once.
template <class Info>
struct Pending {
    std::function<void(const Info&)> each;
    std::function<void(bool ok)> done;
    bool finished = false;

    // The first call wins. After a normal reply `item` has already finished with true, so the
    // false that `state` passes later changes nothing.
    void finish(bool ok) {
        if (finished) return;
        finished = true;
        if (done) done(ok);
    }
    static void item(pa_context*, const Info* info, int eol, void* self) {
        auto* p = static_cast<Pending*>(self);
        // libpulse passes eol 0 with an entry, a positive value after the last one and a negative
        // one on error. So eol 1 finishes with true and eol -1 with false.
        if (eol != 0 || !info) return p->finish(eol > 0);
        if (p->each) p->each(*info);
    }
    // Server information comes as one struct with no end marker. It is replayed as a list of one,
    // the entry with eol 0 and then an end with eol 1, so that both kinds of reply share `item`.
    static void single(pa_context* c, const Info* info, void* self) {
        if (!info) return static_cast<Pending*>(self)->finish(false);
        item(c, info, 0, self);
        item(c, nullptr, 1, self);
    }
    static void state(pa_operation* op, void* self) {
        // Past this point the operation is done or cancelled and no more entries come, so the
        // `Pending` can be taken back and freed. The false below reaches `done` only when no end
        // marker did, as after a cancel.
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) return;
        std::unique_ptr<Pending> p(static_cast<Pending*>(self));
        p->finish(false);
        // Comes after `done`, so that a waiting thread finds the result in place when it looks
        // again.
        Connection::instance().wake();
    }
};

// Starts an operation through `start(context, pending)`; false (and `done` not called) when it
// could not start.
template <class Info, class Start>
bool run(pa_context* c, Start start, std::function<void(const Info&)> each,
         std::function<void(bool)> done) {
    if (!c) return false;
    auto pending = std::make_unique<Pending<Info>>();
    pending->each = std::move(each);
    pending->done = std::move(done);
    pa_operation* op = start(c, pending.get());
    // `pending` still owns the object here, so a failed start frees it without calling `done`; the
    // caller has to answer by itself.
    if (!op) return false;
    // Ownership passes to the state callback, which deletes the object when the operation leaves
    // the running state.
    pa_operation_set_state_callback(op, &Pending<Info>::state, pending.release());
    // Drops just our reference; libpulse holds its own while the operation runs.
    pa_operation_unref(op);
    return true;
}

SinkState sinkState(const pa_sink_info& i) {
    SinkState s;
    s.index = i.index;
    // The info struct and its strings belong to libpulse and last only for the callback, hence the
    // copies. A null name becomes an empty string.
    s.name = i.name ? i.name : "";
    s.monitorSource = i.monitor_source_name ? i.monitor_source_name : "";
    s.spec = i.sample_spec;
    s.map = i.channel_map;
    return s;
}

SourceState sourceState(const pa_source_info& i) {
    SourceState s;
    s.index = i.index;
    s.name = i.name ? i.name : "";
    s.spec = i.sample_spec;
    s.map = i.channel_map;
    // libpulse sets `monitor_of_sink` to PA_INVALID_INDEX for a source that monitors no sink, such
    // as a microphone.
    s.monitor = i.monitor_of_sink != PA_INVALID_INDEX;
    return s;
}

// PipeWire's pulse server keeps the defaults for each client apart, and a client connected for
// a while can be left without the default that a new client sees (seen when a new sink took
// the place of its dummy one): its server information then names "@DEFAULT_SINK@" or
// "@DEFAULT_SOURCE@", which resolves to nothing. A client of a moment is asked the name then.
bool unresolvedDefault(const std::string& name) {
    return name.starts_with("@DEFAULT_");
}

// The default sink's or source's name in a server's answer; none when it names nothing.
std::optional<std::string> defaultNameOf(const pa_server_info& i, bool sink) {
    const char* n = sink ? i.default_sink_name : i.default_source_name;
    if (!n || !*n) return std::nullopt;
    return std::string(n);
}

// Asks for a default name over a second context on the same loop. Once `start` has connected, the
// object owns itself: its timer is both the time limit and the place where it is deleted. The
// answer is given once, by whichever comes first of the server information, a context failure or
// the timer.
class FreshLookup {
  public:
    static void start(pa_context* current, bool sink, Answer<std::string> answer) {
        // The second context must reach the same server as the current one, or the name could
        // belong to another machine's devices.
        const char* server = pa_context_get_server(current);
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(Connection::instance().loop());
        auto self = std::make_unique<FreshLookup>(sink, std::move(answer));
        self->context_ = pa_context_new(api, "cvaudio");
        // `self` still owns the object, so it is deleted on return; the timer is not made yet,
        // which the destructor allows for.
        if (!self->context_ || !server) return self->tell(std::nullopt);
        const timeval tv = timeFromNow(kCallTimeout);
        // Made before connecting, since `endSoon` needs a timer to restart and a state callback
        // may call it.
        self->timer_ = api->time_new(api, &tv, &FreshLookup::onTimer, self.get());
        pa_context_set_state_callback(self->context_, &FreshLookup::onState, self.get());
        if (pa_context_connect(self->context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            self->tell(std::nullopt);
            // Released although the connect failed: the state callback may have run already, and
            // deletion is left to the timer as on the other paths.
            return self.release()->endSoon();
        }
        self.release();  // ends itself, from its timer
    }

    FreshLookup(bool sink, Answer<std::string> answer) : sink_(sink), answer_(std::move(answer)) {}
    FreshLookup(const FreshLookup&) = delete;
    FreshLookup& operator=(const FreshLookup&) = delete;
    ~FreshLookup() {
        if (context_) {
            // Cleared first, because disconnecting changes the state and would call `onState` on
            // an object that is being destroyed.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (timer_) pa_threaded_mainloop_get_api(Connection::instance().loop())->time_free(timer_);
    }

  private:
    void tell(std::optional<std::string> name) {
        // Several paths can end a lookup, for example the server information and then the timer
        // that deletes it. Whoever comes second is ignored.
        if (told_) return;
        told_ = true;
        answer_(std::move(name));
    }
    // The context is let go from the timer, never inside its own callbacks.
    void endSoon() {
        // No delay: the timer fires on a coming turn of the loop, after the present callback has
        // returned.
        const timeval tv = timeFromNow(std::chrono::microseconds(0));
        pa_threaded_mainloop_get_api(Connection::instance().loop())->time_restart(timer_, &tv);
    }
    static void onTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
        // Takes the object back and deletes it on return. After `endSoon` the answer has been
        // given and the `tell` below does nothing.
        std::unique_ptr<FreshLookup> lookup(static_cast<FreshLookup*>(self));
        lookup->tell(std::nullopt);  // no answer in time
    }
    static void onState(pa_context* c, void* self) {
        auto* lookup = static_cast<FreshLookup*>(self);
        const pa_context_state_t state = pa_context_get_state(c);
        if (state == PA_CONTEXT_READY) {
            pa_operation* op = pa_context_get_server_info(c, &FreshLookup::onInfo, lookup);
            // With the request under way, `onInfo` ends the lookup. If it could not start, control
            // falls through to the failure below.
            if (op) return pa_operation_unref(op);
        } else if (PA_CONTEXT_IS_GOOD(state)) {
            // Still connecting or authenticating: wait for the next state. A failed or terminated
            // context falls through.
            return;
        }
        lookup->tell(std::nullopt);
        lookup->endSoon();
    }
    static void onInfo(pa_context*, const pa_server_info* i, void* self) {
        auto* lookup = static_cast<FreshLookup*>(self);
        std::optional<std::string> name = i ? defaultNameOf(*i, lookup->sink_) : std::nullopt;
        // A new client that gets the placeholder too has no real name to offer. Answering none
        // avoids both a useless device lookup and a further round of connections.
        if (name && unresolvedDefault(*name)) name.reset();
        lookup->tell(std::move(name));
        lookup->endSoon();
    }

    bool sink_;
    Answer<std::string> answer_;
    bool told_ = false;
    pa_context* context_ = nullptr;
    pa_time_event* timer_ = nullptr;
};

// Answers with the default sink's or source's name, or none. A real name is passed on directly;
// "@DEFAULT_SINK@" goes to `FreshLookup`, which then gives the answer in its place.
void queryDefaultName(pa_context* c, bool sink, Answer<std::string> answer) {
    // Shared by the two callbacks below, which run after this function has returned.
    auto name = std::make_shared<std::optional<std::string>>();
    const bool started = run<pa_server_info>(
        c,
        [](pa_context* c, void* p) {
            return pa_context_get_server_info(c, &Pending<pa_server_info>::single, p);
        },
        [name, sink](const pa_server_info& i) { *name = defaultNameOf(i, sink); },
        [name, answer, sink](bool) {
            // The context is read anew, as the connection may have changed since the question was
            // put. Without one the name is passed on as it stands.
            pa_context* current = Connection::instance().current();
            if (*name && unresolvedDefault(**name) && current) {
                return FreshLookup::start(current, sink, answer);
            }
            answer(*name);
        });
    // `done` is not called when the start fails, so this is the one answer. The other queries end
    // the same way.
    if (!started) answer(std::nullopt);
}

void querySourceByName(pa_context* c, const std::string& name, Answer<SourceState> answer) {
    auto found = std::make_shared<std::optional<SourceState>>();
    const bool started = run<pa_source_info>(
        c,
        [&name](pa_context* c, void* p) {
            return pa_context_get_source_info_by_name(c, name.c_str(),
                                                      &Pending<pa_source_info>::item, p);
        },
        [found](const pa_source_info& i) { *found = sourceState(i); },
        [found, answer](bool) { answer(*found); });
    if (!started) answer(std::nullopt);
}

// The process id a client or stream states of itself, if a plain positive number.
std::optional<pid_t> pidProperty(const pa_proplist* props) {
    if (!props) return std::nullopt;
    const char* text = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID);
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    // strtol reports overflow through errno alone, and a success does not reset it.
    errno = 0;
    const long pid = std::strtol(text, &end, 10);
    // "1234" gives 1234; "12a" stops at the 'a' and is refused, as are "0" and "-5".
    if (errno != 0 || *end != '\0' || pid <= 0) return std::nullopt;
    return pid_t(pid);
}

void queryClients(pa_context* c, Answer<std::vector<ClientState>> answer) {
    auto list = std::make_shared<std::vector<ClientState>>();
    const bool started = run<pa_client_info>(
        c,
        [](pa_context* c, void* p) {
            return pa_context_get_client_info_list(c, &Pending<pa_client_info>::item, p);
        },
        [list](const pa_client_info& i) {
            list->push_back(ClientState{i.index, pidProperty(i.proplist)});
        },
        [list, answer](bool ok) {
            // An empty list is a valid answer, no clients; a failure is reported as none, even if
            // some entries had come.
            if (ok) return answer(std::move(*list));
            answer(std::nullopt);
        });
    if (!started) answer(std::nullopt);
}

// Runs an asynchronous query from another thread and waits for its answer.
template <class T, class Start>
std::optional<T> waitFor(Start start) {
    Connection& conn = Connection::instance();
    pa_context* c = conn.context();
    if (!c) return std::nullopt;
    struct Result {
        bool answered = false;
        std::optional<T> value;
    };
    // Shared with the callback, not kept on the stack: after a timeout the answer may still arrive
    // and must have somewhere to write.
    auto result = std::make_shared<Result>();
    start(c, [result](std::optional<T> v) {
        result->value = std::move(v);
        result->answered = true;
        // `waitUntil` tests its condition again when woken, so the flag is set before this.
        Connection::instance().wake();
    });
    // No answer within the limit looks the same to the caller as a failed query.
    if (!conn.waitUntil([&] { return result->answered; }, kCallTimeout)) return std::nullopt;
    return std::move(result->value);
}

}  // namespace

void querySinkByName(pa_context* c, const std::string& name, Answer<SinkState> answer) {
    auto found = std::make_shared<std::optional<SinkState>>();
    const bool started = run<pa_sink_info>(
        c,
        [&name](pa_context* c, void* p) {
            return pa_context_get_sink_info_by_name(c, name.c_str(), &Pending<pa_sink_info>::item,
                                                    p);
        },
        [found](const pa_sink_info& i) { *found = sinkState(i); },
        [found, answer](bool) { answer(*found); });
    if (!started) answer(std::nullopt);
}

void querySinkByIndex(pa_context* c, uint32_t index, Answer<SinkState> answer) {
    auto found = std::make_shared<std::optional<SinkState>>();
    const bool started = run<pa_sink_info>(
        c,
        [index](pa_context* c, void* p) {
            return pa_context_get_sink_info_by_index(c, index, &Pending<pa_sink_info>::item, p);
        },
        [found](const pa_sink_info& i) { *found = sinkState(i); },
        [found, answer](bool) { answer(*found); });
    if (!started) answer(std::nullopt);
}

void querySinks(pa_context* c, Answer<std::vector<SinkState>> answer) {
    auto all = std::make_shared<std::vector<SinkState>>();
    const bool started = run<pa_sink_info>(
        c,
        [](pa_context* c, void* p) {
            return pa_context_get_sink_info_list(c, &Pending<pa_sink_info>::item, p);
        },
        [all](const pa_sink_info& i) { all->push_back(sinkState(i)); },
        [all, answer](bool ok) {
            // Tells "no sinks" (an empty list) from "could not ask" (none), and drops a list that
            // broke off part way.
            if (ok) {
                answer(std::move(*all));
            } else {
                answer(std::nullopt);
            }
        });
    if (!started) answer(std::nullopt);
}

void queryServer(pa_context* c, Answer<ServerState> answer) {
    auto found = std::make_shared<std::optional<ServerState>>();
    const bool started = run<pa_server_info>(
        c,
        [](pa_context* c, void* p) {
            return pa_context_get_server_info(c, &Pending<pa_server_info>::single, p);
        },
        [found](const pa_server_info& i) {
            ServerState s;
            s.spec = i.sample_spec;
            // Recognised by a substring, since PipeWire's pulse server puts its own name inside a
            // longer server name.
            s.pipeWire =
                i.server_name && std::string(i.server_name).find("PipeWire") != std::string::npos;
            *found = s;
        },
        [found, answer](bool) { answer(*found); });
    if (!started) answer(std::nullopt);
}

// The name may come later than the context's own answer (from a client of a moment): the
// device is then looked up on the context of now.
void queryDefaultSink(pa_context* c, Answer<SinkState> answer) {
    queryDefaultName(c, true, [answer](std::optional<std::string> name) {
        pa_context* current = Connection::instance().current();
        // Without a name there is nothing to look up; without a context, nobody to ask.
        if (!name || !current) return answer(std::nullopt);
        querySinkByName(current, *name, answer);
    });
}

void queryDefaultSource(pa_context* c, Answer<SourceState> answer) {
    queryDefaultName(c, false, [answer](std::optional<std::string> name) {
        pa_context* current = Connection::instance().current();
        if (!name || !current) return answer(std::nullopt);
        querySourceByName(current, *name, answer);
    });
}

// Lists the playing streams with the pid of their owner. A pid stated by the stream itself comes
// first; the client list is fetched only if some stream lacks one.
void querySinkInputs(pa_context* c, Answer<std::vector<SinkInputState>> answer) {
    auto list = std::make_shared<std::vector<SinkInputState>>();
    const bool started = run<pa_sink_input_info>(
        c,
        [](pa_context* c, void* p) {
            return pa_context_get_sink_input_info_list(c, &Pending<pa_sink_input_info>::item, p);
        },
        [list](const pa_sink_input_info& i) {
            list->push_back(SinkInputState{i.index, i.sink, i.client, pidProperty(i.proplist)});
        },
        [c, list, answer](bool ok) {
            if (!ok) return answer(std::nullopt);
            bool complete = true;
            // An empty list counts as complete and is answered without the second query.
            for (const auto& s : *list) complete = complete && s.pid.has_value();
            if (complete) return answer(std::move(*list));
            // Some stream does not say whose it is: ask its client.
            queryClients(c, [list, answer](std::optional<std::vector<ClientState>> clients) {
                // If the client list fails, the streams are still answered, some without a pid, so
                // a caller must expect that.
                if (clients) {
                    for (auto& s : *list) {
                        if (s.pid) continue;
                        // With streams of pid 500 and of no pid, the second from client 7, the
                        // first is skipped and the second takes the pid of the client with index
                        // 7, which may itself be missing.
                        for (const auto& cl : *clients)
                            if (cl.index == s.client) s.pid = cl.pid;
                    }
                }
                answer(std::move(*list));
            });
        });
    if (!started) answer(std::nullopt);
}

void querySinkInput(pa_context* c, uint32_t index, Answer<SinkInputState> answer) {
    auto found = std::make_shared<std::optional<SinkInputState>>();
    const bool started = run<pa_sink_input_info>(
        c,
        [index](pa_context* c, void* p) {
            return pa_context_get_sink_input_info(c, index, &Pending<pa_sink_input_info>::item, p);
        },
        [found](const pa_sink_input_info& i) {
            *found = SinkInputState{i.index, i.sink, i.client, pidProperty(i.proplist)};
        },
        [c, found, answer](bool) {
            // No second question when the sink input is gone, already has its pid, or belongs to
            // no client.
            if (!*found || (*found)->pid || (*found)->client == PA_INVALID_INDEX)
                return answer(*found);
            const bool asked = run<pa_client_info>(
                c,
                [client = (*found)->client](pa_context* c, void* p) {
                    return pa_context_get_client_info(c, client, &Pending<pa_client_info>::item, p);
                },
                [found](const pa_client_info& i) { (*found)->pid = pidProperty(i.proplist); },
                [found, answer](bool) { answer(*found); });
            // The sink input itself was found, so it is answered without its pid and not dropped.
            if (!asked) answer(*found);
        });
    if (!started) answer(std::nullopt);
}

// This and the functions below block for up to `kCallTimeout`; none means no connection, no such
// device or no answer in time.
std::optional<SinkState> defaultSink() {
    return waitFor<SinkState>([](pa_context* c, Answer<SinkState> a) { queryDefaultSink(c, a); });
}

std::optional<SinkState> sinkByName(const std::string& name) {
    return waitFor<SinkState>(
        [&name](pa_context* c, Answer<SinkState> a) { querySinkByName(c, name, a); });
}

std::optional<SinkState> sinkByIndex(uint32_t index) {
    return waitFor<SinkState>(
        [index](pa_context* c, Answer<SinkState> a) { querySinkByIndex(c, index, a); });
}

std::optional<SourceState> defaultSource() {
    return waitFor<SourceState>(
        [](pa_context* c, Answer<SourceState> a) { queryDefaultSource(c, a); });
}

}  // namespace cv::pulse
