#include "audio/to16k.h"

#include <cmath>
#include <new>
#include <string>

#include "audio/frame_stream.h"

namespace cv {

namespace {

// Output frames for n input frames at rate r: (outRate * n) / r, truncated, plus 64 of slack.
// None when the rate is not a real rate or the result would not fit 32 bits.
std::optional<uint32_t> capacityFor(uint32_t n, double r) {
    if (!std::isfinite(r) || r <= 0) return std::nullopt;
    const double x = (outRate * n) / r;
    if (!std::isfinite(x) || x >= 4294967296.0 - 64) return std::nullopt;
    return static_cast<uint32_t>(x) + 64;
}

}  // namespace

To16k::To16k(uint8_t kind, ConverterFactory factory, std::shared_ptr<FrameSink> sink)
    : kind_(kind), factory_(std::move(factory)), sink_(std::move(sink)) {}

void To16k::push(const av::PCMBuffer& buffer) {
    const av::AudioFormat& format = buffer.format();
    if (!inFormat || *inFormat != format) {
        // Recorded first, so a format that cannot be served is not retried for every buffer.
        inFormat = format;
        // The old converter goes without being drained: what it still held is dropped.
        converter.reset();
        if (factory_) converter = factory_(format, monoOut);
        if (converter) converter->setDownmix(true);
    }
    if (!converter) return;

    const uint32_t n = buffer.frameLength();
    if (n == 0) return;
    const std::optional<uint32_t> capacity = capacityFor(n, format.sampleRate);
    if (!capacity) return;
    // One output buffer, kept while buffers keep their size (sources deliver one size), so that
    // the converter still gets exactly this push's capacity.
    if (!output || output->frameCapacity() != *capacity) {
        output.reset();
        try {
            output = av::PCMBuffer::make(monoOut, *capacity);
        } catch (const std::bad_alloc&) {
            // No memory for a huge output: the buffer is dropped like any that cannot get one.
        }
        if (!output) return;
    }
    output->setFrameLength(0);

    const av::ConverterInputBlock input = av::handOverOnce(buffer);
    std::optional<Error> error;
    (void)converter->convert(*output, error, input);
    if (error) {
        log("muunnos: " + error->description());
        return;
    }
    float* const* channels = output->floatChannelData();
    if (channels == nullptr || output->frameLength() == 0) return;
    if (sink_) {
        sink_->put(kind_, channels[0], output->frameLength());
    } else {
        emit(kind_, channels[0], output->frameLength());
    }
}

}  // namespace cv
