#include "tools/wav_file.h"

#include <cstdint>
#include <fstream>

#include "tools/recording.h"

namespace cv::frames {

namespace {

void put16(std::ofstream& f, uint16_t v) {
    const char b[2] = {char(v & 0xff), char(v >> 8)};
    f.write(b, 2);
}
void put32(std::ofstream& f, uint32_t v) {
    const char b[4] = {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff),
                       char(v >> 24)};
    f.write(b, 4);
}

}  // namespace

bool writeWav(const std::string& path, const std::vector<float>& samples) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    const uint64_t dataBytes64 = uint64_t{samples.size()} * 4;
    if (dataBytes64 > UINT32_MAX - 64) return false;  // RIFF sizes are 32 bits
    const auto dataBytes = static_cast<uint32_t>(dataBytes64);
    f.write("RIFF", 4);
    put32(f, 4 + (8 + 18) + (8 + 4) + (8 + dataBytes));
    f.write("WAVEfmt ", 8);
    put32(f, 18);
    put16(f, 3);  // IEEE float
    put16(f, 1);  // mono
    put32(f, static_cast<uint32_t>(kRate));
    put32(f, static_cast<uint32_t>(kRate) * 4);
    put16(f, 4);
    put16(f, 32);
    put16(f, 0);
    f.write("fact", 4);
    put32(f, 4);
    put32(f, static_cast<uint32_t>(samples.size()));
    f.write("data", 4);
    put32(f, dataBytes);
    f.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(dataBytes));
    return static_cast<bool>(f.flush());
}

}  // namespace cv::frames
