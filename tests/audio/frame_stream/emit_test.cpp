#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "audio/frame_stream.h"
#include "tests/support/mem_file.h"
#include "tools/frame_reader.h"

namespace {

// Points the frame output at an in-memory file for one test.
class CapturedOut {
  public:
    CapturedOut() : saved_(cv::out.fd) { cv::out.fd = file_.fd(); }
    ~CapturedOut() { cv::out.fd = saved_; }
    std::string bytes() const { return file_.bytes(); }

  private:
    cv::test::MemFile file_;
    int saved_;
};

std::string hex(const std::string& s) {
    static const char* digits = "0123456789ABCDEF";
    std::string h;
    for (unsigned char c : s) {
        if (!h.empty()) h += ' ';
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

// A frame is its kind byte, the sample count as 32-bit little-endian, then the float32 samples.
TEST(Emit, AFrameIsKindCountAndLittleEndianSamples) {
    CapturedOut out;
    const float one = 1.0f;
    cv::emit('S', &one, 1);
    std::vector<float> many(160, 0.25f);
    cv::emit('M', many.data(), static_cast<std::ptrdiff_t>(many.size()));
    const std::string bytes = out.bytes();
    ASSERT_EQ(bytes.size(), 9u + 5u + 640u);
    EXPECT_EQ(hex(bytes.substr(0, 9)), "53 01 00 00 00 00 00 80 3F");
    EXPECT_EQ(hex(bytes.substr(9, 5)), "4D A0 00 00 00");
    const auto parsed = cv::frames::parse(bytes);
    ASSERT_EQ(parsed.frames.size(), 2u);
    EXPECT_EQ(parsed.frames[1].samples, many);
}

// An empty or negative count writes nothing and must not even take the lock: a producer with
// nothing to say is never held up by one that is stuck writing.
TEST(Emit, NothingForCountBelowOneWithoutTakingTheLock) {
    CapturedOut out;
    std::lock_guard held(cv::writeLock);
    auto done = std::async(std::launch::async, [] {
        cv::emit('S', nullptr, 0);
        const float x = 1;
        cv::emit('M', &x, -3);
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(out.bytes().empty());
}

// Two producers at full speed: every frame arrives whole, and each one's frames in order.
TEST(Emit, ConcurrentProducersNeverMixFrames) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const int saved = cv::out.fd;
    cv::out.fd = p[1];
    std::string received;
    std::thread reader([&] {
        char buf[8192];
        for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) received.append(buf, n);
    });
    constexpr int kFrames = 400;
    auto producer = [](uint8_t kind, std::size_t size) {
        std::vector<float> samples(size);
        for (int i = 0; i < kFrames; ++i) {
            std::fill(samples.begin(), samples.end(), static_cast<float>(i));
            cv::emit(kind, samples.data(), static_cast<std::ptrdiff_t>(samples.size()));
        }
    };
    // Sizes beyond the pipe's capacity force partial writes.
    std::thread a(producer, 'S', 20000);
    std::thread b(producer, 'M', 333);
    a.join();
    b.join();
    cv::out.fd = saved;
    ::close(p[1]);
    reader.join();
    ::close(p[0]);

    const auto parsed = cv::frames::parse(received);
    EXPECT_EQ(parsed.truncatedBytes, 0u);
    ASSERT_FALSE(parsed.badHeaderAt.has_value());
    int next[256] = {};
    for (const auto& f : parsed.frames) {
        ASSERT_TRUE(f.kind == 'S' || f.kind == 'M');
        ASSERT_EQ(f.samples.size(), f.kind == 'S' ? 20000u : 333u);
        for (float v : f.samples) ASSERT_EQ(v, static_cast<float>(next[f.kind]));
        ++next[f.kind];
    }
    EXPECT_EQ(next['S'], kFrames);
    EXPECT_EQ(next['M'], kFrames);
}

// A reader that went away: the next frame ends the process with status 0 and says nothing.
TEST(EmitDeathTest, ReaderGoneEndsProcessWithStatusZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_IGN);
            int p[2];
            if (::pipe(p) != 0) _exit(9);
            ::close(p[0]);
            cv::out.fd = p[1];
            const float x = 0.5f;
            cv::emit('S', &x, 1);
            _exit(7);  // not reached
        },
        testing::ExitedWithCode(0), "^$");
}

}  // namespace
