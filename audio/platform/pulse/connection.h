#pragma once

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

// The process's one connection to the sound server, on one threaded main loop. Every libpulse
// call outside the loop's own thread is made with the loop locked (Connection::Lock).
namespace cv::pulse {

// What observers of the connection hear, on the loop thread with the lock held.
struct ServerEvent {
    enum Kind { Connected, Changed, Lost };
    Kind kind = Changed;
    uint32_t facility = 0;  // PA_SUBSCRIPTION_EVENT_SINK ... for Changed
    uint32_t type = 0;      // PA_SUBSCRIPTION_EVENT_NEW, _CHANGE or _REMOVE
    uint32_t index = PA_INVALID_INDEX;
};

inline constexpr std::chrono::milliseconds kCallTimeout{5000};

// The wall-clock moment `after` from now, as libpulse's timer events take it (never earlier than
// now).
inline timeval timeFromNow(std::chrono::microseconds after) {
    timeval tv;
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, pa_usec_t(std::max<std::chrono::microseconds::rep>(0, after.count())));
    return tv;
}
// After a working connection was lost, how often a new one is tried until the server is back.
inline constexpr std::chrono::milliseconds kReconnectEvery{1000};

class Connection {
  public:
    // Lives until the process ends: audio threads may still use it while exit() runs.
    static Connection& instance();

    class Lock {
      public:
        Lock();
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        bool held_;
    };

    pa_threaded_mainloop* loop() const { return loop_; }
    bool inLoopThread() const { return pa_threaded_mainloop_in_thread(loop_) != 0; }

    // The context of a working connection, connecting first when there is none or the last one
    // failed; null when no server answers. Never starts a server. Lock held, not on the loop.
    // Once a working connection is lost, the loop itself tries again every kReconnectEvery, and
    // observers hear Connected when the server is back.
    pa_context* context();
    // The context when it is connected now, else null; never waits. Lock held.
    pa_context* current() const;
    // The libpulse error of the last failed connection attempt.
    int lastError() const { return lastError_; }

    // Waits, lock held and not on the loop, until done() holds or the deadline passes; the lock
    // is released while waiting. Callbacks that change what done() looks at call wake().
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    void wake() { pa_threaded_mainloop_signal(loop_, 0); }

    // Observers run on the loop thread with the lock held; they must not wait.
    using Observer = std::function<void(const ServerEvent&)>;
    int addObserver(Observer observer);  // lock held
    void removeObserver(int id);         // lock held

  private:
    Connection();
    static void onState(pa_context* c, void* self);
    static void onEvent(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* self);
    void fanOut(const ServerEvent& event);
    void dropContext();
    // Starts connecting without waiting; the state callback tells the rest. False at once when
    // the attempt cannot even start.
    bool beginConnect();
    void armRetry();
    static void onRetry(pa_mainloop_api* api, pa_time_event* e, const timeval*, void* self);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool wasReady_ = false;
    pa_time_event* retry_ = nullptr;
    int retryTicks_ = 0;  // retries seen by the attempt still under way
    int lastError_ = 0;
    int nextObserver_ = 1;
    std::map<int, Observer> observers_;
};

}  // namespace cv::pulse
