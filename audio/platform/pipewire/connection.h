#pragma once

#include <pipewire/pipewire.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "audio/platform/pipewire/graph.h"

// The process's one connection to the PipeWire server, on one pw_thread_loop: the core, the
// registry and the "default" metadata, read into a Graph. Every libpipewire call outside the
// loop's own thread is made with the loop locked (Connection::Lock).
namespace cv::pipewire {

inline constexpr std::chrono::milliseconds kCallTimeout{5000};
// After a working connection was lost, how often a new one is tried until the server is back.
inline constexpr std::chrono::milliseconds kReconnectEvery{1000};

// What observers hear, on the loop thread with the lock held.
struct GraphEvent {
    enum Kind { Connected, Changed, Lost };
    Kind kind = Changed;
};

class Connection {
  public:
    // Lives until the process ends: the data threads may still use it while the process ends.
    static Connection& instance();

    class Lock {
      public:
        Lock();
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
    };

    pw_thread_loop* loop() const { return loop_; }
    pw_context* context() const { return context_; }

    // The core of a working connection whose registry has been read once, connecting first when
    // there is none; null when no server answers within kCallTimeout. Lock held, not on the loop.
    pw_core* core();
    // The core when connected now, else null; never waits. Lock held.
    pw_core* current() const { return ready_ ? core_ : nullptr; }
    // The errno of the last failed attempt.
    int lastError() const { return lastError_; }

    // The graph as the registry told it; lock held.
    const Graph& graph() const { return graph_; }

    // Waits, lock held and not on the loop, until done() holds or the deadline passes.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    void wake() { pw_thread_loop_signal(loop_, false); }

    using Observer = std::function<void(const GraphEvent&)>;
    int addObserver(Observer observer);  // lock held
    void removeObserver(int id);         // lock held

  private:
    Connection();
    struct Listeners;

    bool beginConnect();
    void dropCore();
    void bindClient(uint32_t id);
    void bindNode(uint32_t id);
    void lost();
    void fanOut(GraphEvent::Kind kind);
    void armRetry();

    static void onGlobal(void* self, uint32_t id, uint32_t permissions, const char* type,
                         uint32_t version, const spa_dict* props);
    static void onGlobalRemove(void* self, uint32_t id);
    static void onDone(void* self, uint32_t id, int seq);
    static void onError(void* self, uint32_t id, int seq, int res, const char* message);
    static int onMetadata(void* self, uint32_t subject, const char* key, const char* type,
                          const char* value);
    static void onRetry(void* self, uint64_t expirations);

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    pw_proxy* metadata_ = nullptr;  // the "default" metadata, bound
    std::unique_ptr<Listeners> listeners_;
    int syncSeq_ = -1;
    bool ready_ = false;     // the first round trip after connecting came back
    bool wasReady_ = false;  // a working connection was lost: the loop retries on its own
    spa_source* retry_ = nullptr;
    int lastError_ = 0;
    Graph graph_;
    int nextObserver_ = 1;
    std::map<int, Observer> observers_;
};

}  // namespace cv::pipewire
