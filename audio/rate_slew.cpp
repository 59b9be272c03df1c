#include "audio/rate_slew.h"

#include <soxr.h>

#include <algorithm>
#include <stdexcept>

namespace cv {

struct RateSlew::Soxr {
    soxr_t s = nullptr;
    ~Soxr() {
        if (s) soxr_delete(s);
    }
};

RateSlew::RateSlew() : soxr_(std::make_unique<Soxr>()) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_VR);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    // In variable-rate mode the rates given here set the largest ratio the stream may take.
    soxr_->s = soxr_create(1 + kMaxDeviation, 1, 1, &error, &io, &quality, &runtime);
    if (error || !soxr_->s) throw std::runtime_error("libsoxr: no variable-rate resampler");
    soxr_set_io_ratio(soxr_->s, 1.0, 0);
}

RateSlew::~RateSlew() = default;
RateSlew::RateSlew(RateSlew&&) noexcept = default;
RateSlew& RateSlew::operator=(RateSlew&&) noexcept = default;

void RateSlew::setRatio(double ratio) {
    pendingRatio_ = std::clamp(ratio, 1 - kMaxDeviation, 1 + kMaxDeviation);
}

void RateSlew::process(const float* in, std::size_t count, std::vector<float>& out) {
    if (count == 0) return;
    const std::size_t slew = std::size_t(double(count) / pendingRatio_);
    const double before = ratio_;
    if (pendingRatio_ != ratio_) {
        soxr_set_io_ratio(soxr_->s, pendingRatio_, slew);
        ratio_ = pendingRatio_;
    }
    const std::size_t at = out.size();
    // Room for all of it and what was held, at the fastest ratio; more if libsoxr fills it.
    std::size_t room =
        std::size_t(double(count) / (1 - kMaxDeviation)) + 64 + std::size_t(std::max(0.0, held()));
    out.resize(at + room);
    // The ratio moves over this call's output: its mean stands for the whole call.
    owed_ += double(count) / ((ratio_ + before) / 2);
    std::size_t done = 0;
    std::size_t made = 0;
    while (done < count) {
        std::size_t idone = 0, odone = 0;
        if (soxr_process(soxr_->s, in + done, count - done, &idone, out.data() + at + made,
                         room - made, &odone) != nullptr)
            break;
        done += idone;
        made += odone;
        if (idone == 0 && odone == 0) break;
        if (made == room) {
            room += count;
            out.resize(at + room);
        }
    }
    out.resize(at + made);
    made_ += made;
}

void RateSlew::clear() {
    soxr_clear(soxr_->s);
    soxr_set_io_ratio(soxr_->s, ratio_, 0);
    owed_ = 0;
    made_ = 0;
}

}  // namespace cv
