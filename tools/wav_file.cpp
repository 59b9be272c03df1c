/*
 * Streams samples to a float WAVE file whose sizes are known only at the end. begin() writes a
 * header for zero samples, append() adds data behind it and counts what was written, and finish()
 * overwrites the header with the real sizes. After a failed write, append() does nothing more.
 */
#include "tools/wav_file.h"

#include <array>
#include <cstring>

#include "tools/recording.h"

namespace cv::frames {

namespace {

// The RIFF header, the fmt and fact chunks, and the data chunk's tag and size: 58 bytes.
constexpr std::size_t kHeaderBytes = 12 + (8 + 18) + (8 + 4) + 8;
// The data chunk's size field, and the RIFF size that holds it, must fit 32 bits.
constexpr uint64_t kMaxSamples = (UINT32_MAX - kHeaderBytes) / 4;

void put16(unsigned char*& p, uint16_t v) {
    *p++ = static_cast<unsigned char>(v & 0xff);
    *p++ = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char*& p, uint32_t v) {
    // Low byte first whatever the host: 16000 (0x3E80) becomes 80 3E 00 00.
    for (int i = 0; i < 4; ++i) *p++ = static_cast<unsigned char>((v >> (8 * i)) & 0xff);
}
void put(unsigned char*& p, const char* tag) {
    std::memcpy(p, tag, 4);
    p += 4;
}

std::array<unsigned char, kHeaderBytes> header(uint64_t samples) {
    std::array<unsigned char, kHeaderBytes> h{};
    const auto dataBytes = static_cast<uint32_t>(samples * 4);
    unsigned char* p = h.data();
    put(p, "RIFF");
    // The RIFF size leaves out its own tag and size field: 16000 samples make 64000 data bytes and
    // 64050 here.
    put32(p, static_cast<uint32_t>(kHeaderBytes - 8 + dataBytes));
    put(p, "WAVE");
    put(p, "fmt ");
    put32(p, 18);
    put16(p, 3);  // IEEE float
    put16(p, 1);  // mono
    put32(p, static_cast<uint32_t>(kRate));
    put32(p, static_cast<uint32_t>(kRate) * 4);
    put16(p, 4);
    put16(p, 32);
    put16(p, 0);
    put(p, "fact");
    put32(p, 4);
    put32(p, static_cast<uint32_t>(samples));
    put(p, "data");
    put32(p, dataBytes);
    return h;
}

}  // namespace

bool WavWriter::begin() {
    begun_ = true;
    const auto h = header(0);
    failed_ = !file_.begin() || !file_.write(h.data(), h.size());
    return !failed_;
}

void WavWriter::append(std::span<const float> samples) {
    if (failed_ || tooLong_) return;
    if (!begun_ && !begin()) return;
    std::size_t n = samples.size();
    if (samples_ + n > kMaxSamples) {
        // samples_ never passes kMaxSamples, so this cannot wrap; the part that still fits is
        // written.
        n = static_cast<std::size_t>(kMaxSamples - samples_);
        tooLong_ = true;
    }
    if (!file_.write(samples.data(), n * sizeof(float))) {
        failed_ = true;
        return;
    }
    samples_ += n;
}

bool WavWriter::finish() {
    if (!begun_ && !begin()) return false;
    if (!failed_) {
        const auto h = header(samples_);
        failed_ = !file_.writeAt(0, h.data(), h.size());
    }
    // Closed before the result is formed, so an earlier failure does not skip it.
    const bool closed = file_.close();
    return !failed_ && closed && !tooLong_;
}

}  // namespace cv::frames
