/*
 * Starts a program with fork and exec, wires its standard streams to pipes, a log or /dev/null,
 * and reaps it by polling. A successful spawn hands the pid and the parent's pipe ends to one
 * Child, and moving transfers them. The stored exit status is the shared state: once it is set,
 * the pid is no longer waited for or signalled. runOutput builds on this to collect a program's
 * output under one deadline.
 */
#include "tests/audio/pulse/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace cv::testpulse {

Child Child::spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    if (options.pipeStdin && pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (options.pipeStdout && pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        for (const auto& [k, v] : options.env) {
            if (v.empty()) {
                unsetenv(k.c_str());
            } else {
                setenv(k.c_str(), v.c_str(), 1);
            }
        }
        const int devnull = open("/dev/null", O_RDWR);
        const int log = options.logFile.empty()
                            ? devnull
                            : open(options.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // dup2 copies lack the close-on-exec flag, so 0, 1 and 2 survive exec while the O_CLOEXEC
        // pipe originals close themselves.
        dup2(options.pipeStdin ? inPipe[0] : devnull, 0);
        dup2(options.pipeStdout ? outPipe[1] : log, 1);
        dup2(log, 2);
        // An ignored SIGPIPE would be inherited through exec.
        signal(SIGPIPE, SIG_DFL);
        execvp(args[0], args.data());
        // Reached only when exec fails; _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    Child c;
    c.pid_ = pid;
    if (options.pipeStdin) {
        close(inPipe[0]);
        c.in_ = inPipe[1];
    }
    if (options.pipeStdout) {
        // While the parent held this write end, reading the output would never reach end of file.
        close(outPipe[1]);
        c.out_ = outPipe[0];
    }
    return c;
}

Child::Child(Child&& o) noexcept {
    *this = std::move(o);
}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        stop();
        pid_ = std::exchange(o.pid_, -1);
        in_ = std::exchange(o.in_, -1);
        out_ = std::exchange(o.out_, -1);
        // A moved-from optional stays engaged, hence the exchange with nullopt.
        status_ = std::exchange(o.status_, std::nullopt);
    }
    return *this;
}

Child::~Child() {
    stop();
}

void Child::closeStdin() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_ || pid_ < 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (r < 0 && errno != EINTR) {
            status_ = -1;
            return status_;
        }
        // Checked after waitpid, so a zero timeout still polls once, which running() relies on.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool Child::running() {
    return pid_ >= 0 && !wait(std::chrono::milliseconds(0));
}

void Child::kill(int sig) {
    // running() reaps a child that has exited, so its pid, which the system may reuse, gets no
    // signal.
    if (running()) ::kill(pid_, sig);
}

void Child::stop(std::chrono::milliseconds grace) {
    if (pid_ >= 0 && !status_) {
        ::kill(pid_, SIGTERM);
        if (!wait(grace)) {
            ::kill(pid_, SIGKILL);
            wait(std::chrono::milliseconds(10000));
        }
    }
    closeStdin();
    if (out_ >= 0) close(out_);
    out_ = -1;
}

std::string runOutput(const std::vector<std::string>& argv, const Env& env, int* status,
                      std::chrono::milliseconds timeout) {
    SpawnOptions o;
    o.env = env;
    o.pipeStdout = true;
    Child c = Child::spawn(argv, o);
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{c.stdoutFd(), POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check.
        if (poll(&p, 1, int(left.count())) <= 0) continue;
        const ssize_t n = read(c.stdoutFd(), buf, sizeof buf);
        if (n > 0) {
            out.append(buf, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    // Output can end before the process does; the wait gets only the time left, clamped to zero.
    auto st = c.wait(std::max(std::chrono::milliseconds(0),
                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())));
    if (status) *status = st ? *st : -1;
    return out;
}

}  // namespace cv::testpulse
