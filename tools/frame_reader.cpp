/*
 * Cuts a frame stream that arrives in arbitrary chunks into runs of samples. PieceReader::feed()
 * alternates between collecting a header and delivering samples, and keeps its place between
 * calls, so chunks must be fed in stream order. Reader joins the runs into whole frames, and
 * parse() drives a Reader over bytes held in memory.
 */
#include "tools/frame_reader.h"

#include <algorithm>
#include <cstring>

namespace cv::frames {

namespace {
constexpr std::size_t kHeaderSize = 5;
}

void PieceReader::feed(std::span<const std::byte> bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    while (n > 0 && !badHeaderAt_) {
        // left_ at 0 means a header is due or partly read; its bytes may come from several calls.
        if (left_ == 0) {
            const std::size_t take = std::min(n, kHeaderSize - headerBytes_);
            std::memcpy(header_ + headerBytes_, p, take);
            headerBytes_ += take;
            frameBytes_ += take;
            p += take;
            n -= take;
            offset_ += take;
            if (headerBytes_ < kHeaderSize) break;
            // Assembled byte by byte, so the host's byte order does not matter: 80 02 00 00 gives
            // 0x280, 640 samples.
            const uint32_t count = uint32_t(header_[1]) | uint32_t(header_[2]) << 8 |
                                   uint32_t(header_[3]) << 16 | uint32_t(header_[4]) << 24;
            if (count == 0) {
                // offset_ is already past the header, hence the step back.
                badHeaderAt_ = offset_ - kHeaderSize;
                break;
            }
            headerBytes_ = 0;
            left_ = count;
            firstPiece_ = true;
            continue;
        }
        // The samples that this read completes, the one split by the last read first.
        const std::size_t whole = std::min<std::size_t>(left_, (carryBytes_ + n) / 4);
        // Here carry and input together are under four bytes, so they fit carry_.
        if (whole == 0) {
            std::memcpy(carry_ + carryBytes_, p, n);
            carryBytes_ += n;
            frameBytes_ += n;
            offset_ += n;
            break;
        }
        scratch_.resize(whole);
        auto* out = reinterpret_cast<unsigned char*>(scratch_.data());
        const std::size_t fromCarry = carryBytes_;
        std::memcpy(out, carry_, fromCarry);
        // With 3 bytes carried and 6 new ones, whole is 2 and used is 5; the last byte goes round
        // the loop into carry_.
        const std::size_t used = whole * 4 - fromCarry;
        std::memcpy(out + fromCarry, p, used);
        carryBytes_ = 0;
        p += used;
        n -= used;
        offset_ += used;
        left_ -= static_cast<uint32_t>(whole);
        FramePiece piece;
        piece.kind = header_[0];
        piece.first = firstPiece_;
        piece.last = left_ == 0;
        // The span points into scratch_, which the next piece overwrites, so a callback must copy
        // what it keeps.
        piece.samples = scratch_;
        firstPiece_ = false;
        if (piece.last) {
            frameBytes_ = 0;
        } else {
            frameBytes_ += used;
        }
        onPiece_(piece);
    }
}

Reader::Reader()
    : pieces_([this](const FramePiece& piece) {
          if (piece.first) partial_ = Frame{piece.kind, {}};
          partial_.samples.insert(partial_.samples.end(), piece.samples.begin(),
                                  piece.samples.end());
          if (piece.last) ready_.push_back(std::move(partial_));
      }) {}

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
    // After a bad header its five bytes still count as pending, though they are no truncated
    // frame.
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
