#include "audio/platform/pulse/stream_converter.h"

#include <cmath>
#include <new>

namespace cv::pulse {

std::unique_ptr<StreamConverter> StreamConverter::make(const pa_sample_spec& spec, double outRate) {
    if (spec.format != PA_SAMPLE_FLOAT32LE || spec.channels == 0 || spec.rate == 0) return nullptr;
    const av::AudioFormat in{av::CommonFormat::Float32, double(spec.rate), spec.channels, true, 0};
    const av::AudioFormat out{av::CommonFormat::Float32, outRate, 1, false, 0};
    std::unique_ptr<av::Converter> c = av::makeConverter(in, out);
    if (!c) return nullptr;
    // The mean of the channels: a tone on every channel keeps its level, whatever their count.
    c->setDownmix(true);
    return std::unique_ptr<StreamConverter>(new StreamConverter(in, out, std::move(c)));
}

StreamConverter::StreamConverter(av::AudioFormat in, av::AudioFormat out,
                                 std::unique_ptr<av::Converter> c)
    : in_(in), out_(out), converter_(std::move(c)) {}

void StreamConverter::push(const float* samples, std::size_t frames, const Out& out) {
    if (frames == 0 || frames > UINT32_MAX / 2) return;
    if (!samples) {
        // A hole the server left: silence of its length keeps the resampler's time.
        if (silence_.size() < frames * in_.channelCount)
            silence_.assign(frames * in_.channelCount, 0.0f);
        samples = silence_.data();
    }
    av::AudioBuffer block{in_.channelCount, uint32_t(frames * in_.channelCount * sizeof(float)),
                          const_cast<float*>(samples)};
    const std::optional<av::PCMBuffer> buffer =
        av::PCMBuffer::wrap(in_, av::AudioBufferList(&block, 1));
    if (!buffer) return;
    // Room for all this piece can give, and the few frames the resampler held back before.
    const auto capacity =
        uint32_t(std::ceil(double(frames) * out_.sampleRate / in_.sampleRate)) + 64;
    if (!output_ || output_->frameCapacity() < capacity) {
        output_.reset();
        try {
            output_ = av::PCMBuffer::make(out_, capacity);
        } catch (const std::bad_alloc&) {
        }
        if (!output_) return;
    }
    const av::ConverterInputBlock input = av::handOverOnce(*buffer);
    std::optional<Error> error;
    (void)converter_->convert(*output_, error, input);
    if (error) return;
    float* const* channels = output_->floatChannelData();
    out(channels ? channels[0] : nullptr, channels ? output_->frameLength() : 0);
}

}  // namespace cv::pulse
