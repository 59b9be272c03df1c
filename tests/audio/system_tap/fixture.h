/*
 * Gives SystemTap tests a simulated audio platform, a temporary file in place of the frame output,
 * and a converter that records what it is given. A test delivers cycles through the sim world, the
 * tap's block runs the converter, and the resulting frames land in the file, from which they are
 * parsed back. Converter and test share one log under its mutex, and the log's gate can hold a
 * block in mid-cycle. Queued work has to be settled before the file or the log says anything
 * final.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "audio/frame_stream.h"
#include "audio/platform/sim/hal.h"
#include "audio/system_tap.h"
#include "audio/to16k.h"
#include "tools/frame_reader.h"

namespace cv::sim {
// Has to sit in the enum's own namespace, where gtest finds it by argument-dependent lookup;
// failed comparisons then show operation names.
inline void PrintTo(HalOp op, std::ostream* os) {
    *os << halOpName(op);
}
}  // namespace cv::sim

namespace cv::test {

using namespace std::chrono_literals;
using sim::HalOp;

// Holds whoever passes it while armed, until released.
class Gate {
  public:
    // Until this runs, pass() lets callers through uncounted, so arm before delivering the cycle
    // to be held.
    void arm() {
        const std::lock_guard lock(mutex_);
        armed_ = true;
        open_ = false;
    }
    void release() {
        {
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        cond_.notify_all();
    }
    bool waitEntered(std::chrono::seconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        // The count is never reset, so an arrival before this call satisfies it too. False means
        // nobody came in time.
        return cond_.wait_for(lock, timeout, [&] { return entered_ > 0; });
    }
    // Run by the one held, just before it goes on.
    void onLeave(std::function<void()> f) {
        const std::lock_guard lock(mutex_);
        onLeave_ = std::move(f);
    }
    void pass() {
        std::function<void()> leave;
        {
            std::unique_lock lock(mutex_);
            if (!armed_) return;
            ++entered_;
            cond_.notify_all();
            cond_.wait(lock, [&] { return open_; });
            // Copied under the lock but run after it is dropped, so the callback may take its time
            // or use the gate itself.
            leave = onLeave_;
        }
        if (leave) leave();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool armed_ = false;
    bool open_ = true;
    int entered_ = 0;
    std::function<void()> onLeave_;
};

// What the converters made for one SystemTap saw.
struct ConverterLog {
    std::mutex mutex;
    int made = 0;
    int converts = 0;
    std::vector<av::AudioFormat> formats;
    // Kept only to compare addresses, which shows whether the samples were copied on the way in.
    const void* lastInput = nullptr;
    double inputPeak = 0;
    Gate gate;
};

// Keeps every third frame of the channel mean: 48 kHz in, 16 kHz out, exact and immediate.
class DecimatingConverter : public av::Converter {
  public:
    explicit DecimatingConverter(std::shared_ptr<ConverterLog> log) : log_(std::move(log)) {}
    void setDownmix(bool) override {}
    av::ConverterOutputStatus convert(av::PCMBuffer& output, std::optional<Error>&,
                                      const av::ConverterInputBlock& input) override {
        // Held before any input is pulled, so a block at the gate has not yet raised the convert
        // count.
        log_->gate.pass();
        uint32_t n = 0;
        float* out = output.floatChannelData()[0];
        // The bound ends the loop even if the input block never runs out of data.
        for (int pulls = 0; pulls < 16; ++pulls) {
            av::ConverterInputStatus status = av::ConverterInputStatus::NoDataNow;
            const av::PCMBuffer* in = input(output.frameCapacity() - n, status);
            if (status != av::ConverterInputStatus::HaveData || in == nullptr) break;
            const uint32_t channels = in->format().channelCount;
            const bool interleaved = in->format().interleaved;
            float* const* data = in->floatChannelData();
            double peak = 0;
            for (uint32_t i = 0; i < in->frameLength(); ++i) {
                double sum = 0;
                for (uint32_t c = 0; c < channels; ++c) {
                    // Interleaved samples share one block: the right channel of stereo frame 5 is
                    // at 5 * 2 + 1 = 11. Otherwise each channel has its own pointer.
                    const float v = interleaved ? data[0][i * channels + c] : data[c][i];
                    sum += v;
                    peak = std::max(peak, static_cast<double>(std::abs(v)));
                }
                // Frames 0, 3, ... 477 of a 480-frame buffer are kept, which makes 160. The index
                // restarts with each buffer.
                if (i % 3 == 0 && n < output.frameCapacity())
                    out[n++] = static_cast<float>(sum / channels);
            }
            const std::lock_guard lock(log_->mutex);
            ++log_->converts;
            log_->lastInput = in->data(0);
            log_->inputPeak = std::max(log_->inputPeak, peak);
        }
        output.setFrameLength(n);
        return n > 0 ? av::ConverterOutputStatus::HaveData : av::ConverterOutputStatus::InputRanDry;
    }

  private:
    std::shared_ptr<ConverterLog> log_;
};

inline ConverterFactory decimatingFactory(std::shared_ptr<ConverterLog> log) {
    // The factory and each converter hold their own reference, so the log lives as long as any of
    // them.
    return [log](const av::AudioFormat& from, const av::AudioFormat&) {
        {
            const std::lock_guard lock(log->mutex);
            ++log->made;
            log->formats.push_back(from);
        }
        return std::make_unique<DecimatingConverter>(log);
    };
}

// 10 ms of 48 kHz stereo, interleaved, at one level.
inline std::vector<float> stereoCycle(float level = 0.25f) {
    return std::vector<float>(480 * 2, level);
}

// A reset sim world, frames going to a file of our own, and one SystemTap on a converter that
// records what it saw.
class TapFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::halWorld().reset();
        // mkstemp writes the chosen name into this array, so it must be writable and is copied to
        // path_ only afterwards.
        char name[] = "/tmp/cv-system-tap-XXXXXX";
        fd_ = mkstemp(name);
        ASSERT_GE(fd_, 0);
        path_ = name;
        savedOut_ = out.fd;
        out.fd = fd_;
        tap = std::make_shared<SystemTap>(decimatingFactory(conv));
    }

    void TearDown() override {
        // A test that ended early may still hold a block here; without the release, settle() would
        // wait for it in vain.
        conv->gate.release();
        EXPECT_TRUE(hal().settle(30s));
        // An early exit can also leave a capture running, and gtest allows just one at a time.
        if (capturing_) (void)::testing::internal::GetCapturedStderr();
        sim::halWorld().reset();
        tap.reset();
        // Put back only after the queue has settled, so no late frame goes to the real output.
        out.fd = savedOut_;
        ::close(fd_);
        ::unlink(path_.c_str());
    }

    static sim::HalWorld& hal() { return sim::halWorld(); }

    void captureLog() {
        ::testing::internal::CaptureStderr();
        capturing_ = true;
    }
    std::string capturedLog() {
        // Lines logged by queued work belong to the capture, so that work must finish first.
        EXPECT_TRUE(hal().settle(30s));
        capturing_ = false;
        return ::testing::internal::GetCapturedStderr();
    }

    // Reads through a stream of its own, which leaves the position of the writing descriptor
    // alone. Settle first, or frames may be missing.
    std::vector<frames::Frame> writtenFrames() {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return frames::parse(bytes.str()).frames;
    }

    int converts() {
        const std::lock_guard lock(conv->mutex);
        return conv->converts;
    }

    std::shared_ptr<ConverterLog> conv = std::make_shared<ConverterLog>();
    std::shared_ptr<SystemTap> tap;

  private:
    int fd_ = -1;
    int savedOut_ = 1;
    std::string path_;
    bool capturing_ = false;
};

}  // namespace cv::test
