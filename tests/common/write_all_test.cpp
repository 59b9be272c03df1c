#include "common/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

std::string pattern(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
    return data;
}

// Reads everything from fd until end of file, slowly, so that the writer keeps finding it full.
std::thread slowReader(int fd, std::string& into) {
    return std::thread([fd, &into] {
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
            into.append(buf, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
}

void onAlarm(int) {}

// Signals that interrupt a blocked write must not cut a frame short.
TEST(WriteAll, SurvivesInterruptedAndPartialWrites) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    struct sigaction sa {
    }, old{};
    sa.sa_handler = onAlarm;  // no SA_RESTART: blocked writes return EINTR or short counts
    sigaction(SIGALRM, &sa, &old);
    const std::string data = pattern(4 << 20);

    sigset_t alarmOnly;
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarmOnly, nullptr);  // the reader thread inherits this
    std::string received;
    std::thread reader = slowReader(p[0], received);
    std::atomic<bool> ok{false};
    std::thread writer([&] {
        pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);
        ok = cv::writeAll(p[1], data.data(), data.size());
        ::close(p[1]);
    });
    itimerval every{{0, 500}, {0, 500}};
    setitimer(ITIMER_REAL, &every, nullptr);
    writer.join();
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    reader.join();
    pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    ::close(p[0]);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(received == data);
}

// A descriptor made non-blocking by someone else must still get every byte, as a blocking
// write would, instead of failing the first time the pipe is full.
TEST(WriteAll, WaitsForRoomOnANonBlockingPipe) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
    const std::string data = pattern(2 << 20);
    std::string received;
    std::thread reader = slowReader(p[0], received);
    const bool ok = cv::writeAll(p[1], data.data(), data.size());
    ::close(p[1]);
    reader.join();
    ::close(p[0]);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(received == data);
}

TEST(WriteAll, FailsWhenTheReaderIsGone) {
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    for (const bool nonBlocking : {false, true}) {
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        if (nonBlocking) {
            ASSERT_EQ(::fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
        }
        ::close(p[0]);
        EXPECT_FALSE(cv::writeAll(p[1], "x")) << "non-blocking: " << nonBlocking;
        ::close(p[1]);
    }
    sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
