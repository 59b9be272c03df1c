/*
 * Starts child programs for tests, with posix_spawnp or, when another user is asked for, with fork
 * and execve, and keeps a child's pid, pipes, collected output and exit result in one State. A
 * reader thread per piped output stream appends to a buffer or feeds the callback, and wakes
 * waiters through a shared condition variable. The mutex covers the buffers and the open and
 * closing flags; the pid, input descriptor and exit result are used without it, so calls that reap
 * or close input belong on one thread. run() chains the steps: start, feed and close input,
 * optionally cut output, finish, copy the results.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace cv::test {

namespace {

// The map keeps one entry per name and the overrides go in last, so they win. With HOME=/root
// inherited, the overrides HOME="" and A="1" leave A=1 and no HOME at all.
std::vector<std::string> environmentWith(const Env& overrides, bool inherit) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; inherit && *e != nullptr; ++e) {
        const std::string kv = *e;
        // Only the first '=' splits, so A=b=c is the name A with the value b=c. An entry without
        // '=' is dropped.
        const auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : overrides) {
        if (v.empty()) {
            vars.erase(k);
        } else {
            vars[k] = v;
        }
    }
    std::vector<std::string> text;
    for (const auto& [k, v] : vars) text.push_back(k + "=" + v);
    return text;
}

// Owns both ends, with -1 for an end not held. Closing twice is harmless, so an exception during
// the start still releases whatever has not been closed or handed over.
struct Pipe {
    int read = -1, write = -1;
    explicit Pipe(bool wanted) {
        int p[2];
        // Close-on-exec keeps the original ends out of the child. With a copy of its own input's
        // write end, it would never see the end of that input.
        if (wanted && ::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        if (wanted) read = p[0], write = p[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    // Hands ownership to the caller; the -1 left behind keeps the destructor from closing a
    // descriptor now used elsewhere.
    int takeRead() { return std::exchange(read, -1); }
    int takeWrite() { return std::exchange(write, -1); }
    void closeRead() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void closeWrite() {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

// The child's end of a pipe, or the file or descriptor the redirect names, on `target`.
void addRedirect(posix_spawn_file_actions_t& actions, const Redirect& r, int target, int pipeEnd) {
    const bool input = target == 0;
    switch (r.kind) {
        case Redirect::Kind::Null:
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                             input ? O_RDONLY : O_WRONLY, 0);
            break;
        case Redirect::Kind::Pipe:
            posix_spawn_file_actions_adddup2(&actions, pipeEnd, target);
            break;
        case Redirect::Kind::File:
            // With O_APPEND, output and error sent to the same path add to its end instead of
            // overwriting each other, though each is opened separately.
            posix_spawn_file_actions_addopen(&actions, target, r.path.c_str(),
                                             input ? O_RDONLY : O_WRONLY | O_CREAT | O_APPEND,
                                             0644);
            break;
        case Redirect::Kind::Fd:
            posix_spawn_file_actions_adddup2(&actions, r.fd, target);
            break;
        case Redirect::Kind::Closed:
            posix_spawn_file_actions_addclose(&actions, target);
            break;
    }
}

// One of the child's standard streams as the forked child sets it up: a descriptor to put in
// place, or a file to open.
struct ChildStream {
    int fd = -1;
    const char* path = nullptr;
    int flags = 0;
    bool closed = false;
};

// Worked out before the fork, so the child only has system calls left to make. The path points
// into the Redirect's own string, which must outlive the use of the result.
ChildStream childStream(const Redirect& r, int target, int pipeEnd) {
    const bool input = target == 0;
    switch (r.kind) {
        case Redirect::Kind::Null:
            return {-1, "/dev/null", input ? O_RDONLY : O_WRONLY};
        case Redirect::Kind::Pipe:
            return {pipeEnd, nullptr, 0};
        case Redirect::Kind::File:
            return {-1, r.path.c_str(), input ? O_RDONLY : O_WRONLY | O_CREAT | O_APPEND};
        case Redirect::Kind::Fd:
            return {r.fd, nullptr, 0};
        case Redirect::Kind::Closed:
            return {-1, nullptr, 0, true};
    }
    return {};
}

// The program as posix_spawnp would find it on the test's PATH.
std::string onPath(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    // The <= lets an empty last entry count as the current directory: for "/bin:" (size 5) the
    // second round has at = 5 and end = 5, which gives ".".
    for (std::size_t at = 0; at <= dirs.size();) {
        std::size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = end > at ? dirs.substr(at, end - at) : ".";
        const std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    // execve does no search of its own, so a bare name is then tried in the working directory, and
    // a failure comes back through forkAs's report pipe.
    return program;
}

// posix_spawn cannot change the user, so a child that runs as another one is forked. Between
// fork and exec only async-signal-safe calls; a failure is sent back as its errno.
pid_t forkAs(uid_t user, const std::string& program, const ChildStream (&streams)[3],
             char* const* argv, char* const* envp) {
    // Tells the parent how the exec went: success closes the write end through O_CLOEXEC and the
    // parent reads nothing, while a failure sends one int.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) {
        // Saved first, because the closes below may change errno.
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        throw std::runtime_error("cannot fork: " + std::string(std::strerror(error)));
    }
    if (pid == 0) {
        // _exit skips the exit handlers and the stdio buffers copied from the test, which would
        // otherwise run or be flushed a second time.
        const auto fail = [&] {
            const int error = errno;
            (void)!::write(report[1], &error, sizeof error);
            ::_exit(127);
        };
        // The streams are set up before the change of user, so files are opened with the test's
        // own rights.
        for (int target = 0; target < 3; ++target) {
            const ChildStream& s = streams[target];
            if (s.closed) {
                ::close(target);
                continue;
            }
            const int fd = s.fd >= 0 ? s.fd : ::open(s.path, s.flags | O_CLOEXEC, 0644);
            if (fd < 0 || ::dup2(fd, target) < 0) fail();
        }
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        // exec resets caught signals but leaves ignored ones ignored, hence the explicit reset.
        // SIGKILL and SIGSTOP refuse the change, and that result is not looked at.
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &byDefault, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // The order matters: setuid comes last because it gives up the privilege that setgroups
        // and setgid need.
        if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) fail();
        ::execve(program.c_str(), argv, envp);
        fail();
    }
    ::close(report[1]);
    int error = 0;
    ssize_t n;
    // Blocks until the child has executed the program or failed. The parent's own write end has to
    // be closed by now, or this read would never see the end.
    while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof error)) {
        // The failed child is collected here, since no Process will hold its pid.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw std::runtime_error("cannot start " + program + " as user " + std::to_string(user) +
                                 ": " + std::strerror(error));
    }
    return pid;
}

}  // namespace

// Lives on the heap so that its address survives a move of the Process: the reader threads keep a
// plain pointer to it. They must be joined before it is destroyed.
struct Process::State {
    pid_t pid = -1;
    int in = -1;
    std::optional<Exit> exit;  // set once reaped
    std::function<void(std::string_view)> onOutput;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::string out, err;
    // The reader clears its open flag when it is done; the test's thread sets the closing flag to
    // ask it to leave.
    bool outOpen = false, errOpen = false;
    bool outClosing = false, errClosing = false;
    std::thread outReader, errReader;

    // Owns fd and closes it on the way out, whichever way the loop ends.
    void readLoop(int fd, bool isOutput) {
        std::string& into = isOutput ? out : err;
        bool& closing = isOutput ? outClosing : errClosing;
        char buffer[65536];
        for (;;) {
            {
                std::lock_guard lock(mutex);
                // A requested close wins over data still in the pipe, which is then dropped
                // unread.
                if (closing) break;
            }
            // A short poll, so that a close from the test is seen soon.
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, 20);
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // Zero means that no write end is left. A grandchild that inherited the stream can
            // keep it open after the child itself has ended.
            if (n <= 0) break;
            if (isOutput && onOutput) {
                // Called without the lock, so a slow callback does not hold up other calls. The
                // chunk never reaches `out`, and the view is valid only during the call.
                onOutput(std::string_view(buffer, static_cast<std::size_t>(n)));
                continue;
            }
            std::lock_guard lock(mutex);
            into.append(buffer, static_cast<std::size_t>(n));
            changed.notify_all();
        }
        ::close(fd);
        // The descriptor is closed before the flag falls, so whoever sees the flag false knows the
        // read end is gone.
        std::lock_guard lock(mutex);
        (isOutput ? outOpen : errOpen) = false;
        changed.notify_all();
    }

    // Reaps the child if it has ended; true once it has.
    bool reap() {
        // Once reaped, the pid may be given to another process, so it must not be waited for
        // again.
        if (exit) return true;
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            Exit e;
            e.exited = WIFEXITED(status);
            // An exit with 3 gives exited true, status 3, signal 0; death by SIGTERM gives false,
            // -1 and 15.
            e.status = e.exited ? WEXITSTATUS(status) : -1;
            e.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            exit = e;
        } else if (r < 0 && errno != EINTR) {
            exit = Exit{};  // not ours to wait for any more
        }
        return exit.has_value();
    }

    // Polls every 2 ms. The check comes before the clock, so a timeout of zero still notices a
    // child that has already ended.
    bool reapWithin(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!reap()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // The joins happen outside the lock because the readers need it to see the flags. An onOutput
    // callback that blocks holds up the join until it returns.
    void stopReaders() {
        {
            std::lock_guard lock(mutex);
            outClosing = errClosing = true;
        }
        if (outReader.joinable()) outReader.join();
        if (errReader.joinable()) errReader.join();
    }
};

Process::Process(const std::vector<std::string>& argv, const ProcessOptions& options)
    : state_(std::make_unique<State>()) {
    if (argv.empty()) throw std::invalid_argument("no program to run");
    Pipe in(options.in.kind == Redirect::Kind::Pipe);
    Pipe out(options.out.kind == Redirect::Kind::Pipe);
    Pipe err(options.err.kind == Redirect::Kind::Pipe);
    // The flag belongs to the open pipe end, which the child's duplicate shares, so it takes
    // effect there. The test's write end stays blocking.
    if (options.in.nonBlocking && in.read >= 0) ::fcntl(in.read, F_SETFL, O_NONBLOCK);

    std::vector<std::string> args = argv;
    // Changes only the name the child sees; the program to run is still found by argv[0].
    if (options.argv0) args[0] = *options.argv0;
    std::vector<std::string> env = environmentWith(options.env, options.inheritEnvironment);
    std::vector<char*> argp, envp;
    // The pointers lead into args and env, so neither may change until the child has started.
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);

    if (options.runAs) {
        const ChildStream streams[3] = {childStream(options.in, 0, in.read),
                                        childStream(options.out, 1, out.write),
                                        childStream(options.err, 2, err.write)};
        state_->pid = forkAs(*options.runAs, onPath(argv[0]), streams, argp.data(), envp.data());
    } else {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        addRedirect(actions, options.in, 0, in.read);
        addRedirect(actions, options.out, 1, out.write);
        addRedirect(actions, options.err, 2, err.write);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setsigmask(&attr, &none);
        // The signal set and mask above take effect only with these flags.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        const int rc =
            posix_spawnp(&state_->pid, argv[0].c_str(), &actions, &attr, argp.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            // posix_spawnp returns the error number itself rather than setting errno, and on
            // failure the pid it leaves is not to be relied on.
            state_->pid = -1;
            throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
        }
    }
    // The test must drop its copies of the child's ends: otherwise the readers would never reach
    // the end of output, and writing to a dead child would not fail with EPIPE.
    in.closeRead();
    out.closeWrite();
    err.closeWrite();
    state_->in = in.takeWrite();
    state_->onOutput = options.onOutput;
    State* s = state_.get();
    if (out.read >= 0) {
        // Set before the thread starts, since a reader may finish at once. Setting it later could
        // overwrite the reader's false and leave waiters stuck.
        s->outOpen = true;
        s->outReader = std::thread([s, fd = out.takeRead()] { s->readLoop(fd, true); });
    }
    if (err.read >= 0) {
        s->errOpen = true;
        s->errReader = std::thread([s, fd = err.takeRead()] { s->readLoop(fd, false); });
    }
}

Process::Process() = default;

Process::Process(Process&& other) noexcept : state_(std::move(other.state_)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // The old child's readers have to be joined before its State is replaced, as destroying a
        // joinable std::thread ends the process.
        if (state_) stop();
        state_ = std::move(other.state_);
    }
    return *this;
}

Process::~Process() {
    if (state_) stop();
}

pid_t Process::pid() const {
    return state_ ? state_->pid : -1;
}

int Process::inputFd() const {
    return state_ ? state_->in : -1;
}

bool Process::writeInput(const std::string& bytes) {
    if (!state_ || state_->in < 0) return false;
    // A child that is gone makes the write fail with EPIPE; the SIGPIPE it raises is blocked in
    // this thread and taken back, so the test's own dispositions stay as they are.
    sigset_t pipeSignal, old;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
    std::size_t at = 0;
    bool ok = true;
    while (at < bytes.size()) {
        const ssize_t n = ::write(state_->in, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EPIPE) {
            const timespec now{0, 0};
            // Takes the pending SIGPIPE without waiting. This must come before the old mask is
            // restored, which would otherwise deliver it.
            sigtimedwait(&pipeSignal, nullptr, &now);
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        at += static_cast<std::size_t>(n);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

void Process::closeInput() {
    if (state_ && state_->in >= 0) ::close(state_->in);
    if (state_) state_->in = -1;
}

void Process::closeOutput() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    // Without an output pipe outOpen was never set, and the wait below returns at once.
    state_->outClosing = true;
    // The reader closes its end within one poll round.
    state_->changed.wait(lock, [&] { return !state_->outOpen; });
}

void Process::signal(int sig) {
    // Until it is reaped, an ended child keeps its pid, so the number still means this child when
    // kill runs.
    if (state_ && state_->pid > 0 && !state_->reap()) ::kill(state_->pid, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    if (!state_ || state_->pid < 0) return std::nullopt;
    if (!state_->reapWithin(timeout)) return std::nullopt;
    const Exit& e = *state_->exit;
    // A child killed by SIGKILL (9) gives 137.
    return e.exited ? e.status : 128 + e.signal;
}

bool Process::running() {
    return state_ && state_->pid > 0 && !state_->reap();
}

Exit Process::finish(std::chrono::milliseconds timeout) {
    if (!state_ || state_->pid < 0) return {};
    State& s = *state_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Exit result;
    if (s.reapWithin(timeout)) {
        result = *s.exit;
    } else {
        ::kill(s.pid, SIGKILL);
        int status = 0;
        while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Recorded as a timeout whatever status the wait brought back.
        s.exit = Exit{false, -1, SIGKILL, true};
        result = *s.exit;
    }
    // What the child wrote before it ended is read to the end of both streams.
    std::unique_lock lock(s.mutex);
    // Bounded, because a grandchild may hold a stream open: with a timeout of 30 s the wait ends
    // about 35 s after the call at the latest.
    s.changed.wait_until(lock, deadline + std::chrono::seconds(5),
                         [&] { return !s.outOpen && !s.errOpen; });
    return result;
}

// Also needed after the child has ended, to close the input and join the readers. Output they have
// not read by then is lost.
void Process::stop(std::chrono::milliseconds grace) {
    if (!state_) return;
    State& s = *state_;
    if (s.pid > 0 && !s.reap()) {
        ::kill(s.pid, SIGTERM);
        if (!s.reapWithin(grace)) {
            ::kill(s.pid, SIGKILL);
            s.reapWithin(std::chrono::seconds(10));
        }
    }
    closeInput();
    s.stopReaders();
}

namespace {

// Waits until `done` holds for one of the child's outputs, or that output ended, or the time is
// up. A stream that ended gets nothing more: no use waiting on.
template <typename State>
bool waitOn(State& s, const std::string& text, const bool& open,
            const std::function<bool(const std::string&)>& done,
            std::chrono::milliseconds timeout) {
    // `text` and `open` refer to fields of the State and are read under its lock. `done` runs with
    // the lock held, so it must not call output() or error(), which would lock it again.
    std::unique_lock lock(s.mutex);
    s.changed.wait_for(lock, timeout, [&] { return done(text) || !open; });
    return done(text);
}

}  // namespace

bool Process::waitOutput(const std::function<bool(const std::string&)>& done,
                         std::chrono::milliseconds timeout) {
    return state_ && waitOn(*state_, state_->out, state_->outOpen, done, timeout);
}

bool Process::waitError(const std::function<bool(const std::string&)>& done,
                        std::chrono::milliseconds timeout) {
    return state_ && waitOn(*state_, state_->err, state_->errOpen, done, timeout);
}

std::string Process::output() const {
    if (!state_) return {};
    std::lock_guard lock(state_->mutex);
    return state_->out;
}

std::string Process::error() const {
    if (!state_) return {};
    std::lock_guard lock(state_->mutex);
    return state_->err;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + options.timeout;
    const auto left = [&] {
        // Clamped so that an overrun counts as no time left: 20500 ms into a 20000 ms limit gives
        // 0, not -500.
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()));
    };
    ProcessOptions p;
    p.env = options.env;
    p.argv0 = options.argv0;
    p.in = options.input ? Redirect::pipe() : Redirect::null();
    p.out = Redirect::pipe();
    p.err = Redirect::pipe();
    Process child(argv, p);
    // Fed in one go; a child that does not read it all is fine.
    if (options.input) {
        // The readers are already running, so a child that answers while it is being fed does not
        // block on a full output pipe.
        child.writeInput(*options.input);
        child.closeInput();
    }
    if (options.closeStdoutAfter) {
        const std::size_t limit = *options.closeStdoutAfter;
        child.waitOutput([&](const std::string& out) { return out.size() >= limit; }, left());
        child.closeOutput();
    }
    const Exit e = child.finish(left());
    RunResult result;
    result.exitStatus = e.exited ? e.status : -1;
    result.signal = e.signal;
    result.timedOut = e.timedOut;
    result.out = child.output();
    result.err = child.error();
    // Output arrives in chunks and may overshoot: with a limit of 10 and a first chunk of 4096
    // bytes, only the first 10 are kept.
    if (options.closeStdoutAfter && result.out.size() > *options.closeStdoutAfter) {
        result.out.resize(*options.closeStdoutAfter);
    }
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return result;
}

}  // namespace cv::test
