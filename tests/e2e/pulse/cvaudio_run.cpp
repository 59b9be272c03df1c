/*
 * Runs a child process and sorts the frames on its standard output into two sample buffers, while
 * its standard error goes to a file that each log query reads afresh. The process's reader hands
 * bytes to take() as they arrive, and the test polls the buffers meanwhile, so one mutex guards
 * both.
 */
#include "tests/e2e/pulse/cvaudio_run.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/audio/pulse/sound_server.h"

namespace cv::testpulse {

// Overlapping matches count, since the search resumes one character on: "aa" occurs twice in
// "aaa".
int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

CvaudioRun::CvaudioRun(const std::vector<std::string>& argv, const Env& env,
                       const std::string& logFile)
    : logFile_(logFile) {
    cv::test::ProcessOptions o;
    o.env = env;
    o.in = cv::test::Redirect::pipe();
    o.out = cv::test::Redirect::pipe();
    o.err = cv::test::Redirect::file(logFile);
    o.onOutput = [this](std::string_view bytes) { take(bytes); };
    started_ = std::chrono::steady_clock::now();
    // Started last: output may reach take() from here on.
    child_ = Process(argv, o);
}

CvaudioRun::~CvaudioRun() {
    // A paused reader would hold up the end of the output.
    paused_ = false;
    child_.signal(SIGKILL);
    child_.finish(std::chrono::seconds(10));
}

void CvaudioRun::take(std::string_view bytes) {
    while (paused_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Parsing needs no lock, because only take() touches reader_; the mutex covers just the
    // appending.
    reader_.feed(bytes.data(), bytes.size());
    if (reader_.badHeaderAt()) bad_ = true;
    auto got = reader_.take();
    std::lock_guard lock(mutex_);
    for (auto& f : got) {
        auto& into = f.kind == 'S' ? s_ : m_;
        if (f.kind != 'S' && f.kind != 'M') bad_ = true;
        into.insert(into.end(), f.samples.begin(), f.samples.end());
    }
}

// Returns a copy, so the caller can analyse it while more frames arrive.
std::vector<float> CvaudioRun::samples(uint8_t kind) const {
    std::lock_guard lock(mutex_);
    return kind == 'S' ? s_ : m_;
}

std::size_t CvaudioRun::count(uint8_t kind) const {
    std::lock_guard lock(mutex_);
    return kind == 'S' ? s_.size() : m_.size();
}

std::string CvaudioRun::log() const {
    std::ifstream in(logFile_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool CvaudioRun::waitLog(const std::string& text, std::chrono::milliseconds timeout,
                         int times) const {
    // Counts from the start of the log, so waiting for a second occurrence needs `times` = 2.
    return waitFor([&] { return occurrences(log(), text) >= times; }, timeout);
}

bool CvaudioRun::waitCount(uint8_t kind, std::size_t n, std::chrono::milliseconds timeout) const {
    return waitFor([&] { return count(kind) >= n; }, timeout);
}

// On a timeout the child is left running, for the destructor to kill.
std::optional<int> CvaudioRun::finish(std::chrono::milliseconds timeout) {
    child_.closeInput();
    auto status = child_.wait(timeout);
    // Every frame written before the exit is counted.
    if (status) child_.finish(timeout);
    return status;
}

}  // namespace cv::testpulse
