#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The test-only program as a child process that a test talks to while it runs: it writes to the
// child's standard input or closes it, reads standard output and error as they come, can stop
// reading standard output and close it, sends signals, and waits for the exit.
namespace cv::test {

struct Exit {
    bool exited = false;  // false: killed by a signal, or still running at the deadline
    int status = -1;
    int signal = 0;
    bool timedOut = false;
};

// What the child gets as standard input.
enum class Input {
    Pipe,             // a pipe the test writes to and closes
    NonBlockingPipe,  // the same, but its reads do not block
    Directory,        // an open directory: every read fails
};

class Child {
  public:
    // Starts the program with the world of the script text (a file in a temporary folder that
    // CVAUDIO_SIM_SCRIPT names) and no arguments.
    Child(const std::string& program, const std::string& script, Input input = Input::Pipe);
    // A child still running is killed.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // False when the child no longer reads its input.
    bool writeInput(const std::string& bytes);
    void closeInput();
    // Stops reading standard output and closes it, like a parent that went away.
    void closeOutput();
    void signal(int sig);

    // Waits until the condition on what arrived so far holds; false at the deadline, or once the
    // stream ended without it.
    bool waitOutput(const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool waitError(const std::function<bool(const std::string&)>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits for the exit, and for both streams to reach their end; kills the child at the
    // deadline.
    Exit wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    std::string output() const;
    std::string error() const;

  private:
    void readLoop(int fd, std::string& into, bool isOutput);
    bool waitFor(const std::string& stream, const bool& open,
                 const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds timeout);

    std::string dir_;
    pid_t pid_ = -1;
    std::optional<Exit> exit_;
    int in_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool outClosing_ = false;
    bool outOpen_ = true;
    bool errOpen_ = true;
    std::thread outReader_;
    std::thread errReader_;
};

}  // namespace cv::test
