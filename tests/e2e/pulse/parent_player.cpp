// A host that plays, in the shapes real hosts have: it starts the program given after "--" as
// its child (standard streams handed down) and plays a sine itself or through helper processes
// of its own, until the child ends. Exits with the child's status.
//
// Usage: parent_player MODE FREQ AMPLITUDE -- PROGRAM [ARGS...], MODE one of
//   self        plays on a stream of its own, opened before the child starts
//   late        opens its stream 1.5 s after the child started
//   child       a helper child plays (like a browser's audio service)
//   grandchild  a child of a helper child plays
//   bursts      a new helper child plays 0.4 s, ten times, 0.3 s apart, from 1 s on
//   none        plays nothing
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

double gFreq = 0;
double gAmplitude = 0;

// Plays the sine until `done` or for `seconds` (0: no limit); false when no stream opens.
bool play(const std::atomic<bool>& done, double seconds) {
    constexpr uint32_t kRate = 48000;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
    pa_buffer_attr attr{uint32_t(-1), uint32_t(kRate * 8 / 50), uint32_t(-1), uint32_t(-1),
                        uint32_t(-1)};
    int error = 0;
    pa_simple* out = pa_simple_new(nullptr, "parent_player", PA_STREAM_PLAYBACK, nullptr, "tone",
                                   &spec, nullptr, &attr, &error);
    if (!out) {
        std::fprintf(stderr, "parent_player: %s\n", pa_strerror(error));
        return false;
    }
    std::vector<float> block(2 * kRate / 50);
    const uint64_t limit = seconds > 0 ? uint64_t(seconds * kRate) : UINT64_MAX;
    for (uint64_t n = 0; !done && n < limit;) {
        for (size_t i = 0; i < block.size() / 2; ++i, ++n) {
            const float s =
                float(gAmplitude * std::sin(2 * std::numbers::pi * gFreq * double(n) / kRate));
            block[2 * i] = block[2 * i + 1] = s;
        }
        if (pa_simple_write(out, block.data(), block.size() * sizeof(float), nullptr) < 0) break;
    }
    pa_simple_drain(out, nullptr);
    pa_simple_free(out);
    return true;
}

// A helper process that plays (through `depth` - 1 further generations) and goes when we do.
pid_t helper(int depth, double seconds) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (depth > 1) {
        const pid_t next = helper(depth - 1, seconds);
        int status = 0;
        while (waitpid(next, &status, 0) < 0) {
        }
        _exit(0);
    }
    std::atomic<bool> never{false};
    _exit(play(never, seconds) ? 0 : 2);
}

void end(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6 || std::strcmp(argv[4], "--") != 0) {
        std::fprintf(stderr, "usage: parent_player MODE FREQ AMPLITUDE -- PROGRAM [ARGS...]\n");
        return 2;
    }
    const std::string mode = argv[1];
    gFreq = std::atof(argv[2]);
    gAmplitude = std::atof(argv[3]);
    std::atomic<bool> done{false};
    std::thread own;
    pid_t playing = -1;
    if (mode == "self") own = std::thread([&] { play(done, 0); });
    if (mode == "child") playing = helper(1, 0);
    if (mode == "grandchild") playing = helper(2, 0);
    // Let the stream reach the server before the child looks for it.
    if (mode != "late" && mode != "bursts" && mode != "none") std::this_thread::sleep_for(300ms);

    const pid_t child = fork();
    if (child == 0) {
        execv(argv[5], argv + 5);
        _exit(127);
    }
    if (mode == "late") {
        own = std::thread([&] {
            std::this_thread::sleep_for(1500ms);
            if (!done) play(done, 0);
        });
    }
    int status = 0;
    bool ended = false;
    if (mode == "bursts") {
        // Forked by a process with one thread: under ThreadSanitizer the child of a process with
        // several could not start threads of its own.
        std::this_thread::sleep_for(1s);
        for (int i = 0; i < 10 && !ended; ++i) {
            const pid_t h = helper(1, 0.4);
            while (waitpid(h, nullptr, 0) < 0 && errno == EINTR) {
            }
            std::this_thread::sleep_for(300ms);
            ended = waitpid(child, &status, WNOHANG) == child;
        }
    }
    while (!ended && waitpid(child, &status, 0) < 0) {
    }
    done = true;
    // A write may wait on a busy server for long: the child's status is what counts, and the
    // process's end closes the stream.
    if (own.joinable()) own.detach();
    end(playing);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// Under ThreadSanitizer: libpulse publishes its internal mutexes through atomics the sanitizer
// cannot see (the library is not instrumented); those reports are about its internals.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:libpulsecommon\n";
}
#endif
