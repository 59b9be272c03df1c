#pragma once

#include <pipewire/pipewire.h>

#include <chrono>
#include <functional>

#include "audio/platform/pipewire/connection.h"

// A one-shot timer on the connection's loop that lets a default settle before it is told as a
// change: WirePlumber may clear a default and set it again within a moment (a stream of a device
// killed, a node remade), which is no change to the user. Armed once until it fires. Lock held.
namespace cv::pipewire {

inline constexpr std::chrono::milliseconds kSettle{100};

class SettleTimer {
  public:
    explicit SettleTimer(std::function<void()> fired) : fired_(std::move(fired)) {}
    ~SettleTimer() {
        if (source_) pw_loop_destroy_source(loop(), source_);
    }
    SettleTimer(const SettleTimer&) = delete;
    SettleTimer& operator=(const SettleTimer&) = delete;

    void arm(std::chrono::nanoseconds after = kSettle) {
        if (armed_) return;
        if (!source_) source_ = pw_loop_add_timer(loop(), &SettleTimer::onTimer, this);
        if (!source_) return fired_();
        const int64_t ns = std::max<int64_t>(1, after.count());
        timespec once{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
        timespec never{0, 0};
        pw_loop_update_timer(loop(), source_, &once, &never, false);
        armed_ = true;
    }

  private:
    static pw_loop* loop() { return pw_thread_loop_get_loop(Connection::instance().loop()); }
    static void onTimer(void* self, uint64_t) {
        auto* t = static_cast<SettleTimer*>(self);
        t->armed_ = false;
        t->fired_();
    }

    std::function<void()> fired_;
    spa_source* source_ = nullptr;
    bool armed_ = false;
};

}  // namespace cv::pipewire
