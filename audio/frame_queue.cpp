#include "audio/frame_queue.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "audio/frame_stream.h"

namespace cv {

FrameQueue::FrameQueue(std::size_t boundSamples) : bound_(std::max<std::size_t>(boundSamples, 1)) {
    // Filled, not merely reserved, so the pages are ours before a stall needs them.
    s_.data.assign(bound_, 0.0f);
    m_.data.assign(bound_, 0.0f);
    writer_ = std::thread([this] { writeLoop(); });
}

FrameQueue::~FrameQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    writer_.join();
}

void FrameQueue::open() {
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    wake_.notify_all();
}

uint64_t FrameQueue::droppedPerStream() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

std::size_t FrameQueue::pending(uint8_t kind) const {
    std::lock_guard lock(mutex_);
    return ring(kind).size;
}

void FrameQueue::put(uint8_t kind, const float* samples, std::size_t count) {
    if (kind != 'S' && kind != 'M') return;
    {
        std::lock_guard lock(mutex_);
        Ring& r = ring(kind);
        // A span dropped from the other stream that this one did not hold yet.
        const std::size_t skip = std::min(r.owed, count);
        r.owed -= skip;
        samples += skip;
        count -= skip;
        if (count > bound_) {
            // Larger than the whole room: only its newest part can be kept, and the other
            // stream loses as much.
            const std::size_t excess = count - bound_;
            Ring& other = ring(kind == 'M' ? 'S' : 'M');
            const std::size_t now = std::min(excess, other.size);
            dropFront(kind == 'M' ? 'S' : 'M', now);
            other.owed += excess - now;
            dropped_ += excess;
            samples += excess;
            count = bound_;
        }
        if (count == 0) return;
        if (r.size + count > bound_) dropSpan(r.size + count - bound_);
        std::size_t at = (r.head + r.size) % bound_;
        const std::size_t first = std::min(count, bound_ - at);
        std::memcpy(r.data.data() + at, samples, first * sizeof(float));
        std::memcpy(r.data.data(), samples + first, (count - first) * sizeof(float));
        r.size += count;
        records_.push_back({kind, uint32_t(count)});
    }
    wake_.notify_one();
}

void FrameQueue::dropSpan(std::size_t n) {
    dropped_ += n;
    for (uint8_t kind : {uint8_t('S'), uint8_t('M')}) {
        Ring& r = ring(kind);
        const std::size_t now = std::min(n, r.size);
        dropFront(kind, now);
        r.owed += n - now;
    }
}

void FrameQueue::dropFront(uint8_t kind, std::size_t n) {
    Ring& r = ring(kind);
    r.head = (r.head + n) % bound_;
    r.size -= n;
    // The oldest frames of this kind lose their samples; a frame cut in part keeps its newest.
    for (auto it = records_.begin(); n > 0 && it != records_.end();) {
        if (it->kind != kind) {
            ++it;
            continue;
        }
        if (it->count <= n) {
            n -= it->count;
            it = records_.erase(it);
        } else {
            it->count -= uint32_t(n);
            n = 0;
        }
    }
}

void FrameQueue::writeLoop() {
    std::vector<float> frame;
    for (;;) {
        Record record{};
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || (open_ && !records_.empty()); });
            if (stopping_) return;
            record = records_.front();
            records_.pop_front();
            // Copied out, so the ring may take new samples (and drop old ones) during the write.
            Ring& r = ring(record.kind);
            frame.resize(record.count);
            const std::size_t first = std::min<std::size_t>(record.count, bound_ - r.head);
            std::memcpy(frame.data(), r.data.data() + r.head, first * sizeof(float));
            std::memcpy(frame.data() + first, r.data.data(),
                        (record.count - first) * sizeof(float));
            r.head = (r.head + record.count) % bound_;
            r.size -= record.count;
        }
        writeLock.lock();
        if (!writeFrame(record.kind, frame.data(), frame.size(), nullptr, 0)) {
            // The parent went away: end as emit does, without static destructors.
            _exit(0);
        }
        writeLock.unlock();
    }
}

}  // namespace cv
