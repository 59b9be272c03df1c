#include "audio/platform/dispatch.h"

#include <pthread.h>

#include <utility>

namespace cv::dispatch {

struct Queue::State {
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<Work> items;
    bool closing = false;
    std::thread::id worker;
};

Queue::Queue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
    std::unique_lock lock(state_->mutex);
    worker_ = std::thread(&Queue::serve, state_);
    state_->worker = worker_.get_id();
    // Thread names are limited to 15 bytes; the label is for debuggers only.
    pthread_setname_np(worker_.native_handle(), label_.substr(0, 15).c_str());
}

Queue::~Queue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
    }
    state_->cond.notify_all();
    if (isCurrent()) {
        worker_.detach();
    } else {
        worker_.join();
    }
}

void Queue::async(Work work) {
    // The item may be the one that lets go of this queue: touch only our own reference to the
    // shared state once it is queued.
    const std::shared_ptr<State> state = state_;
    {
        std::lock_guard lock(state->mutex);
        state->items.push_back(std::move(work));
    }
    state->cond.notify_one();
}

bool Queue::isCurrent() const {
    std::lock_guard lock(state_->mutex);
    return state_->worker == std::this_thread::get_id();
}

void Queue::serve(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->cond.wait(lock, [&] { return state->closing || !state->items.empty(); });
        if (state->items.empty()) return;  // closing and drained
        Work work = std::move(state->items.front());
        state->items.pop_front();
        lock.unlock();
        work();
        work = nullptr;  // release what the item held before taking the lock again
        lock.lock();
    }
}

namespace {

struct MainQueue {
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<Work> items;
};

MainQueue& mainQueue() {
    static MainQueue queue;
    return queue;
}

}  // namespace

void mainAsync(Work work) {
    MainQueue& q = mainQueue();
    {
        std::lock_guard lock(q.mutex);
        q.items.push_back(std::move(work));
    }
    q.cond.notify_one();
}

void dispatchMain() {
    MainQueue& q = mainQueue();
    for (;;) {
        Work work;
        {
            std::unique_lock lock(q.mutex);
            q.cond.wait(lock, [&] { return !q.items.empty(); });
            work = std::move(q.items.front());
            q.items.pop_front();
        }
        work();
    }
}

std::size_t drainMainQueue() {
    MainQueue& q = mainQueue();
    std::size_t count = 0;
    for (;;) {
        Work work;
        {
            std::lock_guard lock(q.mutex);
            if (q.items.empty()) return count;
            work = std::move(q.items.front());
            q.items.pop_front();
        }
        work();
        ++count;
    }
}

void globalAsync(Work work) {
    std::thread(std::move(work)).detach();
}

void Semaphore::signal() {
    // Notify under the lock: a waiter that wakes may destroy the semaphore right away.
    std::lock_guard lock(mutex_);
    ++value_;
    cond_.notify_one();
}

bool Semaphore::wait(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!cond_.wait_until(lock, deadline, [&] { return value_ > 0; })) return false;
    --value_;
    return true;
}

}  // namespace cv::dispatch
