// Formats and PCM buffers: plain memory, the same on every backend.
#include <cmath>
#include <limits>

#include "audio/platform/av.h"

namespace cv::av {

uint32_t AudioFormat::bytesPerSample() const {
    switch (commonFormat) {
        case CommonFormat::Float32:
        case CommonFormat::Int32:
            return 4;
        case CommonFormat::Float64:
            return 8;
        case CommonFormat::Int16:
            return 2;
    }
    // Reached only by a value outside the enum. Callers that divide by a frame size must check for
    // 0 first, as wrap does.
    return 0;
}

// Describes packed, interleaved 32-bit floats, a form formatFromStreamDescription accepts. With
// two channels a frame, and so a packet of one frame, takes 4 * 2 = 8 bytes.
StreamDescription floatStreamDescription(double sampleRate, uint32_t channels) {
    StreamDescription d;
    d.sampleRate = sampleRate;
    d.formatID = kFormatLinearPCM;
    d.formatFlags = kFormatFlagIsFloat | kFormatFlagIsPacked;
    d.bytesPerPacket = d.bytesPerFrame = 4 * channels;
    d.framesPerPacket = 1;
    d.channelsPerFrame = channels;
    d.bitsPerChannel = 32;
    return d;
}

// Gives nullopt for whatever the four sample types cannot express, so a caller never gets a
// half-filled format.
std::optional<AudioFormat> formatFromStreamDescription(const StreamDescription& d) {
    if (d.formatID != kFormatLinearPCM) return std::nullopt;
    if ((d.formatFlags & kFormatFlagIsBigEndian) != 0) return std::nullopt;
    // The isfinite test is needed because NaN and positive infinity both pass `<= 0` unnoticed.
    if (d.channelsPerFrame == 0 || !std::isfinite(d.sampleRate) || d.sampleRate <= 0)
        return std::nullopt;
    AudioFormat f;
    f.sampleRate = d.sampleRate;
    f.channelCount = d.channelsPerFrame;
    // The flag marks the exception: a description without it is interleaved.
    f.interleaved = (d.formatFlags & kFormatFlagIsNonInterleaved) == 0;
    const bool isFloat = (d.formatFlags & kFormatFlagIsFloat) != 0;
    if (isFloat && d.bitsPerChannel == 32) {
        f.commonFormat = CommonFormat::Float32;
    } else if (isFloat && d.bitsPerChannel == 64) {
        f.commonFormat = CommonFormat::Float64;
    } else if (!isFloat && (d.formatFlags & kFormatFlagIsSignedInteger) && d.bitsPerChannel == 16) {
        f.commonFormat = CommonFormat::Int16;
    } else if (!isFloat && (d.formatFlags & kFormatFlagIsSignedInteger) && d.bitsPerChannel == 32) {
        f.commonFormat = CommonFormat::Int32;
    } else {
        // Unsigned integers and other widths, such as 24 bits, end here.
        return std::nullopt;
    }
    // A description whose frame size disagrees with its own sample type is not one we can read.
    if (d.bytesPerFrame != 0 && d.bytesPerFrame != f.bytesPerFrame()) return std::nullopt;
    return f;
}

PCMBuffer::PCMBuffer(const AudioFormat& format, uint32_t capacity)
    : format_(format), capacity_(capacity) {}

// Rebuilds floats_ along with blocks_ so the two never disagree; for other sample types floats_
// stays empty.
void PCMBuffer::setBlocks(std::vector<void*> blocks) {
    blocks_ = std::move(blocks);
    floats_.clear();
    if (format_.commonFormat == CommonFormat::Float32) {
        for (void* b : blocks_) floats_.push_back(static_cast<float*>(b));
    }
}

std::optional<PCMBuffer> PCMBuffer::make(const AudioFormat& format, uint32_t frameCapacity) {
    // Widened to 64 bits so that the product with frameCapacity cannot wrap.
    const uint64_t frameBytes = format.bytesPerFrame();
    if (format.channelCount == 0 || frameBytes == 0) return std::nullopt;
    const uint64_t blockBytes = frameBytes * frameCapacity;
    const uint64_t total = blockBytes * format.bufferCount();
    // Refuse what could never be allocated instead of throwing from deep inside an audio thread.
    if (total > (uint64_t{1} << 34)) return std::nullopt;
    PCMBuffer buffer(format, frameCapacity);
    // Sized in full before block addresses are taken, since growing it later could move the memory
    // under them. For 480 frames of interleaved stereo Float32 that is 8 * 480 = 3840 bytes in one
    // block.
    buffer.storage_.resize(static_cast<size_t>(total));
    std::vector<void*> blocks;
    for (uint32_t i = 0; i < format.bufferCount(); ++i)
        blocks.push_back(buffer.storage_.data() + i * blockBytes);
    buffer.setBlocks(std::move(blocks));
    return buffer;
}

// Copies no samples: the blocks point at the caller's memory, which must outlive the use of the
// buffer.
std::optional<PCMBuffer> PCMBuffer::wrap(const AudioFormat& format, AudioBufferList buffers) {
    const uint32_t frameBytes = format.bytesPerFrame();
    if (format.channelCount == 0 || frameBytes == 0) return std::nullopt;
    if (buffers.size() != format.bufferCount()) return std::nullopt;
    // Starts at the maximum so that the first buffer sets the count and shorter ones lower it.
    uint32_t frames = std::numeric_limits<uint32_t>::max();
    std::vector<void*> blocks;
    for (const AudioBuffer& b : buffers) {
        // Null with a size of zero is let through and makes the whole buffer zero frames long.
        if (b.data == nullptr && b.dataByteSize != 0) return std::nullopt;
        // The division drops a trailing partial frame. With 4-byte frames, buffers of 1920 and
        // 1900 bytes hold 480 and 475, so 475 are used.
        frames = std::min(frames, b.dataByteSize / frameBytes);
        blocks.push_back(b.data);
    }
    PCMBuffer buffer(format, frames);
    // Wrapped samples are already there, so length equals capacity from the start.
    buffer.length_ = frames;
    buffer.setBlocks(std::move(blocks));
    return buffer;
}

}  // namespace cv::av
