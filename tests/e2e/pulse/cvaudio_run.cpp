#include "tests/e2e/pulse/cvaudio_run.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/audio/pulse/sound_server.h"
#include "tools/frame_reader.h"

namespace cv::testpulse {

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

CvaudioRun::CvaudioRun(const std::vector<std::string>& argv, const Env& env,
                       const std::string& logFile)
    : logFile_(logFile) {
    SpawnOptions o;
    o.env = env;
    o.pipeStdin = true;
    o.pipeStdout = true;
    o.logFile = logFile;
    started_ = std::chrono::steady_clock::now();
    child_ = Child::spawn(argv, o);
    reader_ = std::thread([this] { readLoop(); });
}

CvaudioRun::~CvaudioRun() {
    // The reader ends when the pipe does, so the child goes first and the pipe is closed last.
    child_.kill(SIGKILL);
    child_.wait(std::chrono::seconds(10));
    if (reader_.joinable()) reader_.join();
    child_.stop();
}

void CvaudioRun::readLoop() {
    frames::Reader reader;
    char buf[65536];
    for (;;) {
        while (paused_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const ssize_t n = read(child_.stdoutFd(), buf, sizeof buf);
        if (n <= 0) return;
        reader.feed(buf, size_t(n));
        if (reader.badHeaderAt()) bad_ = true;
        auto got = reader.take();
        std::lock_guard lock(mutex_);
        for (auto& f : got) {
            auto& into = f.kind == 'S' ? s_ : m_;
            if (f.kind != 'S' && f.kind != 'M') bad_ = true;
            into.insert(into.end(), f.samples.begin(), f.samples.end());
        }
    }
}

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
    return waitFor([&] { return occurrences(log(), text) >= times; }, timeout);
}

bool CvaudioRun::waitCount(uint8_t kind, std::size_t n, std::chrono::milliseconds timeout) const {
    return waitFor([&] { return count(kind) >= n; }, timeout);
}

std::optional<int> CvaudioRun::finish(std::chrono::milliseconds timeout) {
    child_.closeStdin();
    auto status = child_.wait(timeout);
    if (status && reader_.joinable()) reader_.join();
    return status;
}

}  // namespace cv::testpulse
