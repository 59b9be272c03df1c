#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A child process for tests: started with extra environment and optional pipes, and always
// ended by its pid (SIGTERM, then SIGKILL) when the object goes, also when a test fails.
namespace cv::testpulse {

using Env = std::vector<std::pair<std::string, std::string>>;

struct SpawnOptions {
    Env env;                  // set in the child (an empty value unsets the variable)
    bool pipeStdin = false;   // else /dev/null
    bool pipeStdout = false;  // else logFile or /dev/null
    std::string logFile;      // standard error (and output, unless piped) go here
};

class Child {
  public:
    Child() = default;
    static Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();

    pid_t pid() const { return pid_; }
    int stdinFd() const { return in_; }
    int stdoutFd() const { return out_; }
    void closeStdin();
    // The exit status (or 128 + signal), or none when it is still running at the deadline.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();
    // Ends it: SIGTERM, and SIGKILL when it is still there after `grace`.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
    void kill(int signal);

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::optional<int> status_;
};

// Runs a program to its end (at most `timeout`) and returns its standard output; status is
// its exit status, -1 on a timeout.
std::string runOutput(const std::vector<std::string>& argv, const Env& env, int* status = nullptr,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));

}  // namespace cv::testpulse
