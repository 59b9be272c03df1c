/*
 * Runs a program to its end on a single thread and returns its output, exit result and duration.
 * After the spawn it writes the whole input, then polls both output pipes until they close or the
 * deadline passes, and finally reaps the child. The deadline is counted from the start of the call
 * and is shared by the polling and the reaping.
 */
#include "tests/support/subprocess.h"

#include "tests/support/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace cv::test {

namespace {

// Closes its descriptor when it goes out of scope, so a throw below leaves no pipe open.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

void makePipe(Fd& r, Fd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    r.fd = p[0];
    w.fd = p[1];
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> args = argv;
    if (options.argv0 && !args.empty()) args[0] = *options.argv0;

    Fd inR, inW, outR, outW, errR, errW;
    makePipe(outR, outW);
    makePipe(errR, errW);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.input) {
        makePipe(inR, inW);
        // The duplicate on 0 does not carry close-on-exec, so it survives into the program while
        // the original ends close.
        posix_spawn_file_actions_adddup2(&actions, inR.fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, outW.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, errW.fd, 2);
    pid_t pid = -1;
    const int rc = spawnClean(pid, argv[0], actions, args, environmentWith(options.env));
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
    // With its own copies of the write ends open, the test would never see the end of the child's
    // output.
    inR.reset();
    outW.reset();
    errW.reset();

    // Feed the input in one go; a child that does not read it gets EPIPE, which is fine.
    if (options.input) {
        struct sigaction ignore {
        }, old{};
        ignore.sa_handler = SIG_IGN;
        // This setting is process-wide, so it is put back right after the writes. The child has
        // already started and is not affected.
        sigaction(SIGPIPE, &ignore, &old);
        const std::string& data = *options.input;
        std::size_t off = 0;
        while (off < data.size()) {
            const ssize_t n = ::write(inW.fd, data.data() + off, data.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        sigaction(SIGPIPE, &old, nullptr);
        inW.reset();
    }

    RunResult result;
    const auto deadline = start + options.timeout;
    char buf[65536];
    while (outR.fd >= 0 || errR.fd >= 0) {
        pollfd fds[2];
        int count = 0;
        // Only open streams are polled, packed from index 0: once output has closed, fds[0] is the
        // error pipe.
        if (outR.fd >= 0) fds[count++] = {outR.fd, POLLIN, 0};
        if (errR.fd >= 0) fds[count++] = {errR.fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        const int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        for (int i = 0; i < count; ++i) {
            // A hang-up is read as well, because data may still be in the pipe; the read that
            // returns 0 then closes it.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Fd& which = fds[i].fd == outR.fd ? outR : errR;
            std::string& sink = fds[i].fd == outR.fd ? result.out : result.err;
            const ssize_t n = ::read(which.fd, buf, sizeof buf);
            if (n <= 0) {
                which.reset();
                continue;
            }
            sink.append(buf, static_cast<std::size_t>(n));
            if (&which == &outR && options.closeStdoutAfter &&
                result.out.size() >= *options.closeStdoutAfter) {
                // A read may go past the limit: with a limit of 10 and 4096 bytes read, 10 are
                // kept. The pipe is then closed while errors are still collected.
                result.out.resize(*options.closeStdoutAfter);
                outR.reset();
            }
        }
    }
    // A child may outlive the closing of its pipes; the deadline still holds.
    int status = 0;
    for (;;) {
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) break;
        // timedOut makes sure the kill is sent once; the loop then goes on until the killed child
        // is reaped.
        if (std::chrono::steady_clock::now() >= deadline && !result.timedOut) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
        }
        ::usleep(2000);
    }
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return result;
}

}  // namespace cv::test
