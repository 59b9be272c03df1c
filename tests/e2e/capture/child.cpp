/*
 * Runs a program as a child process with a script file in a temporary folder, and gathers what it
 * writes while the test goes on. The constructor spawns it over pipes and starts two reader
 * threads, which append to the output and error texts under one mutex and signal a condition
 * variable. The waiting methods sleep on that variable until a text satisfies the caller or its
 * stream ends. Waiting for the exit also lets both streams drain, so the texts are normally
 * complete afterwards.
 */
#include "tests/e2e/capture/child.h"

#include "tests/support/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace cv::test {

namespace {

void makePipe(int (&p)[2]) {
    // Close-on-exec keeps the test's own pipe ends out of the child. Holding a copy of in[1], it
    // would never see its input end.
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

std::string makeTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/cvcapture-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

}  // namespace

Child::Child(const std::string& program, const std::string& script, Input input)
    : dir_(makeTempDir()) {
    // Writing to a child that is gone must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    const std::string scriptPath = dir_ + "/world.script";
    std::ofstream(scriptPath) << script;

    int in[2], out[2], err[2];
    makePipe(in);
    makePipe(out);
    makePipe(err);
    // The flag belongs to the open pipe end, so it follows in[0] through dup2 into the child,
    // while writes to in[1] still block.
    if (input == Input::NonBlockingPipe) ::fcntl(in[0], F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input == Input::Directory) {
        posix_spawn_file_actions_addopen(&actions, 0, dir_.c_str(), O_RDONLY | O_DIRECTORY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const int rc = spawnClean(pid_, program, actions, {program},
                              environmentWith({{"CVAUDIO_SIM_SCRIPT", scriptPath}}));
    // The child's ends are closed here next: an open copy of out[1] or err[1] would keep the
    // readers from ever seeing end of stream.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("cannot start " + program);
    }
    in_ = in[1];
    // Threads start only once nothing can throw for a failed spawn, since a throwing constructor
    // never reaches the joins in the destructor.
    outReader_ = std::thread([this, fd = out[0]] { readLoop(fd, out_, true); });
    errReader_ = std::thread([this, fd = err[0]] { readLoop(fd, err_, false); });
}

Child::~Child() {
    if (!exit_) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(30));
    }
    closeInput();
    {
        std::lock_guard lock(mutex_);
        outClosing_ = true;
    }
    outReader_.join();
    errReader_.join();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void Child::readLoop(int fd, std::string& into, bool isOutput) {
    char buffer[65536];
    for (;;) {
        if (isOutput) {
            std::lock_guard lock(mutex_);
            if (outClosing_) break;
        }
        pollfd p{fd, POLLIN, 0};
        // Output wakes every 20 ms to notice outClosing_ even when the child is silent; error has
        // no such request and waits for data or the end.
        const int ready = ::poll(&p, 1, isOutput ? 20 : -1);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        into.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    ::close(fd);
    // Cleared only after the close, so when closeOutput() returns the read end is really gone.
    std::lock_guard lock(mutex_);
    (isOutput ? outOpen_ : errOpen_) = false;
    changed_.notify_all();
}

bool Child::writeInput(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::write(in_, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        // With SIGPIPE ignored, a child that no longer reads shows up here as a failed write.
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

void Child::closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

void Child::closeOutput() {
    std::unique_lock lock(mutex_);
    outClosing_ = true;
    // The reader closes its end within one poll round.
    changed_.wait(lock, [&] { return !outOpen_; });
}

void Child::signal(int sig) {
    ::kill(pid_, sig);
}

bool Child::waitFor(const std::string& stream, const bool& open,
                    const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // A stream that ended gets nothing more: no use waiting on.
    changed_.wait_for(lock, timeout, [&] { return done(stream) || !open; });
    // Asked again because the wait also ends on timeout or end of stream; a text that suffices by
    // then still counts.
    return done(stream);
}

bool Child::waitOutput(const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds timeout) {
    return waitFor(out_, outOpen_, done, timeout);
}

bool Child::waitError(const std::function<bool(const std::string&)>& done,
                      std::chrono::milliseconds timeout) {
    return waitFor(err_, errOpen_, done, timeout);
}

Exit Child::wait(std::chrono::milliseconds timeout) {
    if (exit_) return *exit_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Exit result;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            result.exited = WIFEXITED(status);
            // Exit code 65 gives exited true, status 65, signal 0; death by SIGTERM gives false,
            // -1, 15.
            result.status = result.exited ? WEXITSTATUS(status) : -1;
            result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            result.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // What the child wrote before it ended is read to the end of both streams.
    std::unique_lock lock(mutex_);
    // Kept because a reaped pid cannot be waited for again; later calls return this result.
    exit_ = result;
    changed_.notify_all();
    changed_.wait_until(lock, deadline + std::chrono::seconds(5),
                        [&] { return !outOpen_ && !errOpen_; });
    return result;
}

std::string Child::output() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string Child::error() const {
    std::lock_guard lock(mutex_);
    return err_;
}

}  // namespace cv::test
