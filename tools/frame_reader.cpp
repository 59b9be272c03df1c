#include "tools/frame_reader.h"

#include <cstring>

namespace cv::frames {

namespace {
constexpr std::size_t kHeaderSize = 5;
}

void Reader::feed(std::span<const std::byte> bytes) {
    if (badHeaderAt_) return;
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    for (;;) {
        const std::size_t available = buffer_.size() - offset_;
        if (available < kHeaderSize) break;
        const auto* h = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
        const uint32_t count =
            uint32_t(h[1]) | uint32_t(h[2]) << 8 | uint32_t(h[3]) << 16 | uint32_t(h[4]) << 24;
        if (count == 0) {
            badHeaderAt_ = consumed_ + offset_;
            break;
        }
        const uint64_t frameSize = kHeaderSize + uint64_t{count} * 4;
        if (available < frameSize) break;
        Frame frame;
        frame.kind = h[0];
        frame.samples.resize(count);
        std::memcpy(frame.samples.data(), h + kHeaderSize, std::size_t{count} * 4);
        ready_.push_back(std::move(frame));
        offset_ += static_cast<std::size_t>(frameSize);
    }
    // Drop what was read once it is most of the buffer, so long streams stay small in memory.
    if (offset_ > 0 && offset_ * 2 >= buffer_.size()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
        consumed_ += offset_;
        offset_ = 0;
    }
}

std::vector<Frame> Reader::take() {
    std::vector<Frame> frames;
    frames.swap(ready_);
    return frames;
}

ParseResult parse(std::span<const std::byte> bytes) {
    Reader reader;
    reader.feed(bytes);
    ParseResult result;
    result.frames = reader.take();
    result.badHeaderAt = reader.badHeaderAt();
    if (!result.badHeaderAt) result.truncatedBytes = reader.pendingBytes();
    return result;
}

ParseResult parse(const std::string& bytes) {
    return parse(std::span(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
}

std::vector<float> joined(const std::vector<Frame>& frames, uint8_t kind) {
    std::vector<float> all;
    for (const Frame& f : frames) {
        if (f.kind == kind) all.insert(all.end(), f.samples.begin(), f.samples.end());
    }
    return all;
}

}  // namespace cv::frames
