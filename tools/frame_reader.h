#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Reads the binary frame stream: kind byte, u32 little-endian count, count float32 samples.
namespace cv::frames {

struct Frame {
    uint8_t kind = 0;
    std::vector<float> samples;
};

struct ParseResult {
    std::vector<Frame> frames;
    // Bytes at the end that do not make a whole frame (the writer stopped inside one).
    std::size_t truncatedBytes = 0;
    // A frame header that cannot be right (count 0): the offset of its first byte.
    std::optional<std::size_t> badHeaderAt;
};

// Incremental reader: feed bytes as they come, take frames as they complete.
class Reader {
  public:
    void feed(std::span<const std::byte> bytes);
    void feed(const void* data, std::size_t size) {
        feed(std::span(static_cast<const std::byte*>(data), size));
    }
    // Frames completed so far, oldest first; taking them empties the list.
    std::vector<Frame> take();
    // Bytes held of a frame that is not complete yet.
    std::size_t pendingBytes() const { return buffer_.size() - offset_; }
    // Set when a header could not be right; nothing after it is read.
    std::optional<std::size_t> badHeaderAt() const { return badHeaderAt_; }

  private:
    std::vector<std::byte> buffer_;
    std::size_t offset_ = 0;    // start of the unread part of buffer_
    std::size_t consumed_ = 0;  // stream offset of buffer_[0]
    std::vector<Frame> ready_;
    std::optional<std::size_t> badHeaderAt_;
};

// Reads a whole stream held in memory.
ParseResult parse(std::span<const std::byte> bytes);
ParseResult parse(const std::string& bytes);

// All samples of one kind, frames joined in order.
std::vector<float> joined(const std::vector<Frame>& frames, uint8_t kind);

}  // namespace cv::frames
