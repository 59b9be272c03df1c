// The frame reader on any bytes: fed in pieces of any size it finds exactly the frames, the
// bad header and the pending bytes that one read of the whole stream finds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "tools/frame_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the piece size.
    const std::size_t piece = std::size_t{data[0]} % 37 + 1;
    const auto* bytes = reinterpret_cast<const std::byte*>(data + 1);
    const std::span<const std::byte> stream(bytes, size - 1);

    const cv::frames::ParseResult whole = cv::frames::parse(stream);
    cv::frames::Reader reader;
    std::vector<cv::frames::Frame> frames;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        reader.feed(stream.subspan(at, std::min(piece, stream.size() - at)));
        for (auto& f : reader.take()) frames.push_back(std::move(f));
    }
    if (frames.size() != whole.frames.size()) std::abort();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].kind != whole.frames[i].kind) std::abort();
        if (frames[i].samples.size() != whole.frames[i].samples.size()) std::abort();
        if (std::memcmp(frames[i].samples.data(), whole.frames[i].samples.data(),
                        frames[i].samples.size() * sizeof(float)) != 0) {
            std::abort();
        }
    }
    if (reader.badHeaderAt() != whole.badHeaderAt) std::abort();
    if (!whole.badHeaderAt && reader.pendingBytes() != whole.truncatedBytes) std::abort();
    return 0;
}
