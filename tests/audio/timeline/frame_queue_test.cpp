// The queue between the timeline and standard output: frames leave whole and unchanged, nothing
// before open(), and a parent that stops reading costs both streams the same oldest span.
#include "audio/frame_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "audio/frame_stream.h"
#include "tools/frame_reader.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

enum class OutKind { Pipe, Socket };

// Standard output as a pipe (or a socket, as some hosts give) that the test reads when it wants
// to.
class PipeOut {
  public:
    explicit PipeOut(OutKind kind = OutKind::Pipe) : saved_(out.fd) {
        const int made = kind == OutKind::Pipe
                             ? ::pipe2(fds_, O_CLOEXEC)
                             : ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_);
        if (made != 0) throw std::runtime_error("pipe");
        out.fd = fds_[1];
    }
    ~PipeOut() {
        out.fd = saved_;
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    // Reads what arrives until nothing more comes for `quiet`.
    std::string drain(std::chrono::milliseconds quiet = 300ms) {
        std::string bytes;
        char chunk[65536];
        for (;;) {
            pollfd p{fds_[0], POLLIN, 0};
            if (::poll(&p, 1, int(quiet.count())) <= 0) return bytes;
            const ssize_t n = ::read(fds_[0], chunk, sizeof chunk);
            if (n <= 0) return bytes;
            bytes.append(chunk, std::size_t(n));
        }
    }

  private:
    int fds_[2];
    int saved_;
};

std::vector<float> ramp(float from, std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = from + float(i);
    return x;
}

TEST(FrameQueue, FramesLeaveWholeInOrderAndOnlyOnceOpen) {
    PipeOut pipe;
    FrameQueue queue(16000);
    const auto a = ramp(1, 320), b = ramp(1000, 7), c = ramp(2000, 1600);
    queue.put('S', a.data(), a.size());
    queue.put('M', b.data(), b.size());
    queue.put('S', c.data(), c.size());
    EXPECT_TRUE(pipe.drain(200ms).empty());
    queue.open();
    const std::string bytes = pipe.drain();
    // The same bytes emit writes for the same frames.
    const auto parsed = frames::parse(bytes);
    ASSERT_EQ(parsed.frames.size(), 3u);
    EXPECT_EQ(parsed.truncatedBytes, 0u);
    EXPECT_EQ(parsed.frames[0].kind, 'S');
    EXPECT_EQ(parsed.frames[0].samples, a);
    EXPECT_EQ(parsed.frames[1].kind, 'M');
    EXPECT_EQ(parsed.frames[1].samples, b);
    EXPECT_EQ(parsed.frames[2].samples, c);
    EXPECT_EQ(bytes.size(), 3 * 5 + (320 + 7 + 1600) * 4u);
}

// A parent that does not read: the writer is stuck in one write (the pipe holds 64 KiB), and
// past the bound both streams lose the same oldest samples, never part of a written frame.
TEST(FrameQueue, PastTheBoundTheSameSpanLeavesBothStreams) {
    PipeOut pipe;
    constexpr std::size_t kBound = 12000;
    FrameQueue queue(kBound);
    queue.open();
    // 40 000 samples of each, in unequal frames: 'S' of 320, 'M' of 1000, interleaved. The
    // first 9000 of each fill the pipe (64 KiB) and leave the writer stuck, as with a stalled
    // parent, without reaching the bound even if the writer had not begun.
    std::size_t s = 0, m = 0;
    bool stuck = false;
    while (s < 40000 || m < 40000) {
        if (!stuck && s >= 9000 && m >= 9000) {
            std::this_thread::sleep_for(300ms);
            stuck = true;
        }
        if (s <= m) {
            const auto x = ramp(float(s + 1), 320);
            queue.put('S', x.data(), x.size());
            s += 320;
        } else {
            const auto x = ramp(float(m + 1), 1000);
            queue.put('M', x.data(), x.size());
            m += 1000;
        }
    }
    EXPECT_LE(queue.pending('S'), kBound);
    EXPECT_LE(queue.pending('M'), kBound);
    const uint64_t dropped = queue.droppedPerStream();
    EXPECT_GT(dropped, 0u);
    const auto parsed = frames::parse(pipe.drain());
    EXPECT_EQ(parsed.truncatedBytes, 0u);
    EXPECT_FALSE(parsed.badHeaderAt);
    const auto outS = frames::joined(parsed.frames, 'S');
    const auto outM = frames::joined(parsed.frames, 'M');
    // Each lost exactly `dropped` samples...
    EXPECT_EQ(outS.size(), s - dropped);
    EXPECT_EQ(outM.size(), m - dropped);
    // ...in one span each, the oldest that had not gone out yet; all after it is intact.
    auto lostSpans = [](const std::vector<float>& x) {
        std::size_t spans = x.front() != 1.0f ? 1 : 0;
        for (std::size_t i = 1; i < x.size(); ++i)
            if (x[i] != x[i - 1] + 1) ++spans;
        return spans;
    };
    EXPECT_EQ(lostSpans(outS), 1u);
    EXPECT_EQ(lostSpans(outM), 1u);
    EXPECT_EQ(outS.back(), float(s));
    EXPECT_EQ(outM.back(), float(m));
}

// At the pace of capture a frame is written by the thread that puts it, which must never wait:
// nobody reads, the output fills up in the middle of a frame, and the rest waits in the queue
// (the test would hang if a put waited). Once read, every frame arrives whole and in order.
class FrameQueueOut : public ::testing::TestWithParam<OutKind> {};

TEST_P(FrameQueueOut, APutNeverWaitsAndAFrameCutShortIsFinishedFirst) {
    PipeOut pipe(GetParam());
    FrameQueue queue(800000);
    queue.open();
    // 'S' frames of 20 000 (80 005 bytes: more than a pipe holds, so a write takes what fits) and
    // 'M' frames of 333: far more than the pipe's 64 KiB or the socket's buffer.
    std::size_t s = 0, m = 0;
    for (int i = 0; i < 30; ++i) {
        const auto x = ramp(float(s + 1), 20000);
        queue.put('S', x.data(), x.size());
        s += x.size();
        const auto y = ramp(float(m + 1), 333);
        queue.put('M', y.data(), y.size());
        m += y.size();
        std::this_thread::sleep_for(2ms);  // about the pace of capture
    }
    const auto parsed = frames::parse(pipe.drain());
    EXPECT_EQ(parsed.truncatedBytes, 0u);
    EXPECT_FALSE(parsed.badHeaderAt);
    ASSERT_EQ(parsed.frames.size(), 60u);
    for (std::size_t i = 0; i < parsed.frames.size(); ++i)
        EXPECT_EQ(parsed.frames[i].kind, i % 2 == 0 ? 'S' : 'M') << i;
    EXPECT_EQ(frames::joined(parsed.frames, 'S'), ramp(1, s));
    EXPECT_EQ(frames::joined(parsed.frames, 'M'), ramp(1, m));
    EXPECT_EQ(queue.droppedPerStream(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Outputs, FrameQueueOut, ::testing::Values(OutKind::Pipe, OutKind::Socket),
                         [](const auto& info) {
                             return info.param == OutKind::Pipe ? "Pipe" : "Socket";
                         });

}  // namespace
}  // namespace cv
