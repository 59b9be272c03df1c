// The stateful sample-rate converter, on libsoxr: any PCM buffer to float32 mono.
//
// Each pulled input buffer is mixed down (or reduced to its first channel) into our own float
// scratch at once, so nothing refers to the caller's memory after convert() returns. That mono
// stream goes through one single-channel libsoxr resampler, which keeps its filter history and
// the output it could not hand over yet; what libsoxr has not taken stays in the scratch.
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "audio/platform/av.h"

namespace cv::av {

namespace {

// Chosen by measurement (bench/audio/to16k/soxr_recipes): 19 bits with a minimum-phase filter
// rejects everything above 8 kHz by more than 120 dB at 44.1 to 192 kHz, and with libsoxr's
// smallest DFT blocks holds back at most about 11.5 ms of output. Libsoxr's default (20 bits,
// linear phase, large blocks) rejects a little more but holds back 30 to 80 ms.
constexpr double kPrecisionBits = 19;
constexpr unsigned kLog2DftSize = 8;

const char* const kDomain = "soxr";

// Rate ratios (input over output) served. Libsoxr 0.1.3 corrupts its heap when upsampling by
// about 8000 with the small DFT blocks above, and spins without end on extreme downsampling;
// real devices (8 to 768 kHz into 16 kHz) lie far inside these bounds.
constexpr double kMinRatio = 1.0 / 16;
constexpr double kMaxRatio = 64;

struct SoxrDelete {
    void operator()(soxr_t s) const { soxr_delete(s); }
};
using Soxr = std::unique_ptr<struct soxr, SoxrDelete>;

bool isRate(double r) {
    return std::isfinite(r) && r > 0;
}

bool knownSampleType(CommonFormat f) {
    switch (f) {
        case CommonFormat::Float32:
        case CommonFormat::Float64:
        case CommonFormat::Int16:
        case CommonFormat::Int32:
            return true;
    }
    return false;
}

// One sample as a float in [-1, 1).
inline float sampleAt(const float* p, size_t i) {
    return p[i];
}
inline float sampleAt(const double* p, size_t i) {
    return static_cast<float>(p[i]);
}
inline float sampleAt(const int16_t* p, size_t i) {
    return static_cast<float>(p[i]) * 0x1p-15f;
}
inline float sampleAt(const int32_t* p, size_t i) {
    return static_cast<float>(static_cast<double>(p[i]) * 0x1p-31);
}

// Appends n frames of `buffer` as one channel: the mean of all channels, or channel 0 alone.
template <typename T>
void appendMono(const PCMBuffer& buffer, uint32_t n, bool mix, float* dst) {
    const AudioFormat& f = buffer.format();
    const size_t channels = mix ? f.channelCount : 1;
    const float scale = 1.0f / static_cast<float>(channels);
    if (f.interleaved) {
        const T* src = static_cast<const T*>(buffer.data(0));
        const size_t stride = f.channelCount;
        if (channels == 1) {
            for (size_t i = 0; i < n; ++i) dst[i] = sampleAt(src, i * stride);
        } else if (channels == 2) {
            for (size_t i = 0; i < n; ++i)
                dst[i] = (sampleAt(src, i * 2) + sampleAt(src, i * 2 + 1)) * 0.5f;
        } else {
            for (size_t i = 0; i < n; ++i) {
                float sum = 0;
                for (size_t c = 0; c < channels; ++c) sum += sampleAt(src, i * stride + c);
                dst[i] = sum * scale;
            }
        }
        return;
    }
    const T* first = static_cast<const T*>(buffer.data(0));
    if (channels == 1) {
        for (size_t i = 0; i < n; ++i) dst[i] = sampleAt(first, i);
        return;
    }
    const T* second = static_cast<const T*>(buffer.data(1));
    if (channels == 2) {
        for (size_t i = 0; i < n; ++i) dst[i] = (sampleAt(first, i) + sampleAt(second, i)) * 0.5f;
        return;
    }
    for (size_t i = 0; i < n; ++i) dst[i] = sampleAt(first, i) + sampleAt(second, i);
    for (size_t c = 2; c < channels; ++c) {
        const T* src = static_cast<const T*>(buffer.data(static_cast<uint32_t>(c)));
        for (size_t i = 0; i < n; ++i) dst[i] += sampleAt(src, i);
    }
    for (size_t i = 0; i < n; ++i) dst[i] *= scale;
}

class SoxrConverter final : public Converter {
  public:
    SoxrConverter(const AudioFormat& from, const AudioFormat& to, Soxr soxr)
        : from_(from), to_(to), soxr_(std::move(soxr)) {}

    void setDownmix(bool on) override { downmix_ = on; }

    ConverterOutputStatus convert(PCMBuffer& output, std::optional<Error>& error,
                                  const ConverterInputBlock& input) override {
        output.setFrameLength(0);
        const AudioFormat& of = output.format();
        if (of.commonFormat != to_.commonFormat || of.channelCount != 1 ||
            of.sampleRate != to_.sampleRate)
            return fail(error, -50, "output buffer has the wrong format");
        auto* out = static_cast<float*>(output.data(0));
        const size_t room = output.frameCapacity();
        size_t produced = 0;

        if (finished_ && drained_) restart();
        // Always offer one pull, so the buffer a caller hands over is taken even when what is
        // held already fills the output; further pulls only while there is room for more.
        bool pulled = false;
        bool current = false;  // drained since the last input was taken
        while (!ended_ && (!pulled || produced < room)) {
            pulled = true;
            ConverterInputStatus status = ConverterInputStatus::NoDataNow;
            const PCMBuffer* buffer = input ? input(requestFor(room - produced), status) : nullptr;
            if (status == ConverterInputStatus::EndOfStream) {
                ended_ = true;
                break;
            }
            if (status != ConverterInputStatus::HaveData || buffer == nullptr) break;
            if (buffer->format() != from_)
                return fail(error, -50, "input buffer does not match the converter's format");
            if (buffer->frameLength() == 0) break;
            if (!take(*buffer)) return fail(error, -108, "out of memory for the input");
            if (!drain(out, room, produced, error)) return ConverterOutputStatus::Error;
            current = true;
        }
        // Output held from earlier calls, or the tail once the stream ended.
        if ((!current || ended_) && !drain(out, room, produced, error))
            return ConverterOutputStatus::Error;
        output.setFrameLength(static_cast<uint32_t>(produced));
        if (ended_ && produced < room) {
            drained_ = true;
            return ConverterOutputStatus::EndOfStream;
        }
        return produced == room ? ConverterOutputStatus::HaveData
                                : ConverterOutputStatus::InputRanDry;
    }

  private:
    static ConverterOutputStatus fail(std::optional<Error>& error, int64_t code,
                                      const char* message) {
        error = Error{kDomain, code, message};
        return ConverterOutputStatus::Error;
    }

    uint32_t requestFor(size_t frames) const {
        const double packets =
            std::ceil(static_cast<double>(frames) * from_.sampleRate / to_.sampleRate);
        return packets >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(packets);
    }

    // Copies the buffer, as one channel, behind the input libsoxr has not taken yet.
    // False when there is no memory for it (a huge buffer); nothing is taken then.
    bool take(const PCMBuffer& buffer) {
        const uint32_t n = buffer.frameLength();
        if (pos_ > 0) {
            // Slide what is left to the front; usually nothing is.
            std::copy(pending_.begin() + static_cast<ptrdiff_t>(pos_),
                      pending_.begin() + static_cast<ptrdiff_t>(end_), pending_.begin());
            end_ -= pos_;
            pos_ = 0;
        }
        if (pending_.size() < end_ + n) {
            try {
                pending_.resize(end_ + n);
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
        float* dst = pending_.data() + end_;
        end_ += n;
        const bool mix = downmix_ && from_.channelCount > 1;
        switch (from_.commonFormat) {
            case CommonFormat::Float32:
                appendMono<float>(buffer, n, mix, dst);
                break;
            case CommonFormat::Float64:
                appendMono<double>(buffer, n, mix, dst);
                break;
            case CommonFormat::Int16:
                appendMono<int16_t>(buffer, n, mix, dst);
                break;
            case CommonFormat::Int32:
                appendMono<int32_t>(buffer, n, mix, dst);
                break;
        }
        return true;
    }

    // Feeds held input to libsoxr and takes its output until the output is full or nothing
    // moves. After the end of the stream, libsoxr is told so and flushes its tail.
    bool drain(float* out, size_t room, size_t& produced, std::optional<Error>& error) {
        static const float kNothing = 0;
        while (produced < room) {
            const size_t avail = end_ - pos_;
            const bool flush = ended_ && avail == 0;
            size_t idone = 0, odone = 0;
            const soxr_error_t e = soxr_process(
                soxr_.get(), flush ? nullptr : (avail ? pending_.data() + pos_ : &kNothing), avail,
                &idone, out + produced, room - produced, &odone);
            if (e != nullptr) {
                error = Error{kDomain, -1, soxr_strerror(e)};
                return false;
            }
            pos_ += idone;
            produced += odone;
            // Libsoxr took all input and had less output than asked: nothing more until more
            // input comes.
            if (idone == avail && odone < room - (produced - odone)) break;
            if (idone == 0 && odone == 0) break;
        }
        if (ended_ && pos_ == end_) finished_ = true;
        return true;
    }

    // A stream that ended and was drained starts again from silence when input comes again.
    void restart() {
        soxr_clear(soxr_.get());
        pos_ = end_ = 0;
        ended_ = finished_ = drained_ = false;
    }

    AudioFormat from_;
    AudioFormat to_;
    Soxr soxr_;
    bool downmix_ = false;
    std::vector<float> pending_;  // mono input not yet taken by libsoxr: [pos_, end_)
    size_t pos_ = 0;
    size_t end_ = 0;
    bool ended_ = false;     // the input said end of stream
    bool finished_ = false;  // ... and libsoxr has been given all of it
    bool drained_ = false;   // ... and all its output has been handed over
};

}  // namespace

std::unique_ptr<Converter> makeConverter(const AudioFormat& from, const AudioFormat& to) {
    if (from.channelCount == 0 || !knownSampleType(from.commonFormat) || !isRate(from.sampleRate))
        return nullptr;
    if (to.channelCount != 1 || to.commonFormat != CommonFormat::Float32 || !isRate(to.sampleRate))
        return nullptr;
    const double ratio = from.sampleRate / to.sampleRate;
    if (!(ratio >= kMinRatio && ratio <= kMaxRatio)) return nullptr;
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ | SOXR_MINIMUM_PHASE, 0);
    quality.precision = kPrecisionBits;
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    runtime.log2_min_dft_size = kLog2DftSize;
    runtime.log2_large_dft_size = kLog2DftSize;
    Soxr soxr(soxr_create(from.sampleRate, to.sampleRate, 1, &error, &io, &quality, &runtime));
    if (error != nullptr || !soxr) return nullptr;
    return std::make_unique<SoxrConverter>(from, to, std::move(soxr));
}

}  // namespace cv::av
