#include "audio/frame_queue.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "audio/frame_stream.h"

namespace cv {

namespace {

int64_t steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Frames one non-blocking writev takes at most (three pieces each, within IOV_MAX).
constexpr std::size_t kWriteFrames = 64;

}  // namespace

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
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        direct_ = std::make_unique<NonBlockingOut>(out.fd);
        creditAt_ = steadyMicros();
        wake = writeOrHandOver(false);
    }
    if (wake) wake_.notify_one();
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
    bool wake = false;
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
        wake = writeOrHandOver(true);
    }
    if (wake) wake_.notify_one();
}

bool FrameQueue::takeCredit() {
    const int64_t now = steadyMicros();
    credit_ = std::min(kCreditUs, credit_ + (now - creditAt_));
    creditAt_ = now;
    if (credit_ < kWriteCostUs) return false;
    credit_ -= kWriteCostUs;
    return true;
}

bool FrameQueue::writeOrHandOver(bool spendCredit) {
    if (!open_ || writerOwns_ || records_.empty()) return false;
    if (!direct_->usable()) {
        writerOwns_ = true;
        return true;
    }
    if (spendCredit && !takeCredit()) {
        // Kept for the next put with credit; the writer looks in case none comes.
        if (writerLooks_) return false;
        writerLooks_ = true;
        return true;
    }
    if (writeKept()) return false;
    writerOwns_ = true;
    return true;
}

bool FrameQueue::writeKept() {
    std::array<unsigned char, kWriteFrames * kFrameHeaderBytes> headers;
    std::array<iovec, kWriteFrames * 3> pieces;
    const std::lock_guard writing(writeLock);
    while (!records_.empty()) {
        // Straight from the rings: nothing changes them while mutex_ is held.
        const std::size_t frames = std::min(records_.size(), kWriteFrames);
        int count = 0;
        std::size_t total = 0;
        std::size_t head[2] = {s_.head, m_.head};
        for (std::size_t i = 0; i < frames; ++i) {
            const Record& record = records_[i];
            const Ring& r = ring(record.kind);
            std::size_t& at = head[record.kind == 'M' ? 1 : 0];
            unsigned char* header = &headers[i * kFrameHeaderBytes];
            putFrameHeader(header, record.kind, record.count);
            pieces[count++] = {header, kFrameHeaderBytes};
            const std::size_t first = std::min<std::size_t>(record.count, bound_ - at);
            pieces[count++] = {const_cast<float*>(r.data.data()) + at, first * sizeof(float)};
            if (first < record.count)
                pieces[count++] = {const_cast<float*>(r.data.data()),
                                   (record.count - first) * sizeof(float)};
            at = (at + record.count) % bound_;
            total += frameBytes(record.count);
        }
        const ssize_t written = direct_->write(pieces.data(), count);
        if (written < 0) _exit(0);  // the parent went away: end as emit does
        // Frames that went out whole leave; one cut short keeps its rest in unsent_.
        auto left = std::size_t(written);
        while (left > 0) {
            const std::size_t size = frameBytes(records_.front().count);
            if (left < size) {
                std::vector<unsigned char> bytes;
                takeFront(&bytes);
                unsent_.assign(bytes.begin() + std::ptrdiff_t(left), bytes.end());
                return false;
            }
            takeFront(nullptr);
            left -= size;
        }
        if (std::size_t(written) < total) return false;
    }
    return true;
}

void FrameQueue::takeFront(std::vector<unsigned char>* bytes) {
    const Record record = records_.front();
    records_.pop_front();
    Ring& r = ring(record.kind);
    if (bytes != nullptr) {
        const std::size_t at = bytes->size();
        bytes->resize(at + frameBytes(record.count));
        unsigned char* to = bytes->data() + at;
        putFrameHeader(to, record.kind, record.count);
        to += kFrameHeaderBytes;
        const std::size_t first = std::min<std::size_t>(record.count, bound_ - r.head);
        std::memcpy(to, r.data.data() + r.head, first * sizeof(float));
        std::memcpy(to + first * sizeof(float), r.data.data(),
                    (record.count - first) * sizeof(float));
    }
    r.head = (r.head + record.count) % bound_;
    r.size -= record.count;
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
    std::vector<unsigned char> batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || writerOwns_ || writerLooks_; });
        if (stopping_) return;
        if (!writerOwns_) {
            // Frames wait for credit: by then a put may have written them; if not, they go out
            // from here as a put would write them.
            wake_.wait_for(lock, std::chrono::microseconds(kLookUs), [this] { return stopping_; });
            if (stopping_) return;
            writerLooks_ = false;
            if (writerOwns_ || !writeOrHandOver(false)) continue;
        }
        // The output was full: from here writes may wait. The rest of a frame a write cut short
        // goes first. Frames taken out here are no longer the rings', so the rings may take new
        // ones (and drop old ones) meanwhile.
        batch.swap(unsent_);
        unsent_.clear();
        while (!records_.empty() && batch.size() < kBatchBytes) takeFront(&batch);
        if (batch.empty()) {
            writerOwns_ = false;  // all written: the puts write again
            continue;
        }
        lock.unlock();
        writeLock.lock();
        if (!writeAll(out.fd, batch.data(), batch.size())) {
            // The parent went away: end as emit does, without static destructors.
            _exit(0);
        }
        writeLock.unlock();
        batch.clear();
        lock.lock();
    }
}

}  // namespace cv
