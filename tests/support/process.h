#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Programs that tests start: run to their end with their output captured, or kept running while
// the test talks to them (standard input held open, output read as it comes), daemons included.
// Every child starts with default signal dispositions and nothing blocked, whatever the test
// process set for itself, and is ended by its pid when its object goes, also when a test fails.
namespace cv::test {

// Set in the child on top of the test's own environment (or alone, see ProcessOptions); an empty
// value unsets the variable.
using Env = std::vector<std::pair<std::string, std::string>>;

// Where one of the child's standard streams goes.
struct Redirect {
    enum class Kind { Null, Pipe, File, Fd, Closed };
    Kind kind = Kind::Null;
    std::string path;          // File: read from, or appended to (created when missing)
    int fd = -1;               // Fd: a descriptor of the test's, which it may close afterwards
    bool nonBlocking = false;  // Pipe as input: the child's reads do not block

    static Redirect null() { return {}; }
    static Redirect pipe(bool nonBlocking = false) { return {Kind::Pipe, {}, -1, nonBlocking}; }
    static Redirect file(std::string path) { return {Kind::File, std::move(path), -1, false}; }
    static Redirect descriptor(int fd) { return {Kind::Fd, {}, fd, false}; }
    // Not open at all in the child, as a careless parent may leave it.
    static Redirect closed() { return {Kind::Closed, {}, -1, false}; }
};

struct ProcessOptions {
    Env env;
    // False: the child gets `env` alone, none of the test's own variables.
    bool inheritEnvironment = true;
    // Runs the program as this user, with the group of the same id and no supplementary groups
    // (a test that runs as root and needs someone who cannot read everything).
    std::optional<uid_t> runAs;
    Redirect in;   // a pipe: the test writes with writeInput() and ends it with closeInput()
    Redirect out;  // a pipe: read as it comes, into output() or onOutput
    Redirect err;  // a pipe: read as it comes, into error()
    // The name the program sees as its own (argv[0]) when it differs from the program run.
    std::optional<std::string> argv0;
    // Gets standard output chunk by chunk instead of output(); a callback that blocks is a
    // reader that has stopped reading.
    std::function<void(std::string_view)> onOutput;
};

// How a child ended.
struct Exit {
    bool exited = false;  // false: killed by a signal, or still running at the deadline
    int status = -1;
    int signal = 0;
    bool timedOut = false;  // killed at the deadline
};

class Process {
  public:
    Process();
    // argv[0] is looked up on PATH when it holds no slash. Throws when it cannot start.
    Process(const std::vector<std::string>& argv, const ProcessOptions& options = {});
    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    // A child still running is stopped.
    ~Process();

    pid_t pid() const;
    // The test's end of the input pipe, -1 once closed.
    int inputFd() const;
    // False when the child no longer reads its input.
    bool writeInput(const std::string& bytes);
    void closeInput();
    // Stops reading standard output and closes it, like a parent that went away.
    void closeOutput();
    // Sends sig while the child has not been reaped (so never to a reused pid).
    void signal(int sig);

    // The exit status (128 + signal when a signal ended it), or none while it is still running
    // at the deadline; the child is left alone.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();
    // Waits for the exit and for piped output to reach its end; kills the child at the deadline.
    Exit finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Ends it: SIGTERM, and SIGKILL when it is still there after `grace`.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

    // Waits until the condition on what arrived so far holds; false at the deadline, or once the
    // stream ended without it.
    bool waitOutput(const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool waitError(const std::function<bool(const std::string&)>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::string output() const;
    std::string error() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// --- run to the end ----------------------------------------------------------------------------

struct RunOptions {
    Env env;
    std::optional<std::string> input;  // written to standard input, then closed; none: /dev/null
    std::chrono::milliseconds timeout{20000};
    // Stop reading standard output after this many bytes and close it (a reader that goes away).
    std::optional<std::size_t> closeStdoutAfter;
    std::optional<std::string> argv0;
};

struct RunResult {
    int exitStatus = -1;    // -1 when it did not exit normally
    int signal = 0;         // the signal that ended it, if any
    bool timedOut = false;  // killed at the deadline
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
};

RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace cv::test
