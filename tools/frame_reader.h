#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// A run of one frame's samples, as the bytes came: a frame of any length arrives in pieces, so
// a reader of pieces holds no more than one read's worth of the stream, whatever the frames.
struct FramePiece {
    uint8_t kind = 0;
    bool first = false;  // the frame's first samples
    bool last = false;   // the frame's last samples
    std::span<const float> samples;
};

class PieceReader {
  public:
    using OnPiece = std::function<void(const FramePiece&)>;

    explicit PieceReader(OnPiece onPiece) : onPiece_(std::move(onPiece)) {}
    void feed(std::span<const std::byte> bytes);
    // Bytes read of a frame that is not complete yet (its header included).
    std::size_t pendingBytes() const { return frameBytes_; }
    // Set when a header could not be right (count 0); nothing after it is read.
    std::optional<std::size_t> badHeaderAt() const { return badHeaderAt_; }

  private:
    OnPiece onPiece_;
    unsigned char header_[5] = {};
    std::size_t headerBytes_ = 0;
    uint32_t left_ = 0;        // samples of the current frame still to come
    bool firstPiece_ = false;  // the next piece is the frame's first
    unsigned char carry_[4] = {};
    std::size_t carryBytes_ = 0;  // bytes of a sample split between two reads
    std::size_t frameBytes_ = 0;
    std::size_t offset_ = 0;  // stream offset of the next byte
    std::optional<std::size_t> badHeaderAt_;
    std::vector<float> scratch_;
};

struct ParseResult {
    std::vector<Frame> frames;
    // Bytes at the end that do not make a whole frame (the writer stopped inside one).
    std::size_t truncatedBytes = 0;
    // A frame header that cannot be right (count 0): the offset of its first byte.
    std::optional<std::size_t> badHeaderAt;
};

// Incremental reader of whole frames: feed bytes as they come, take frames as they complete.
class Reader {
  public:
    Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    void feed(std::span<const std::byte> bytes) { pieces_.feed(bytes); }
    void feed(const void* data, std::size_t size) {
        feed(std::span(static_cast<const std::byte*>(data), size));
    }
    // Frames completed so far, oldest first; taking them empties the list.
    std::vector<Frame> take();
    // Bytes held of a frame that is not complete yet.
    std::size_t pendingBytes() const { return pieces_.pendingBytes(); }
    // Set when a header could not be right; nothing after it is read.
    std::optional<std::size_t> badHeaderAt() const { return pieces_.badHeaderAt(); }

  private:
    Frame partial_;
    std::vector<Frame> ready_;
    PieceReader pieces_;
};

// Reads a whole stream held in memory.
ParseResult parse(std::span<const std::byte> bytes);
ParseResult parse(const std::string& bytes);

// All samples of one kind, frames joined in order.
std::vector<float> joined(const std::vector<Frame>& frames, uint8_t kind);

}  // namespace cv::frames
