// A parent that plays: plays a sine on a playback stream of its own, then starts the program
// given after "--" as its child (standard streams handed down) and plays until the child ends.
// Exits with the child's status. Usage: parent_player FREQ AMPLITUDE -- PROGRAM [ARGS...]
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
        std::fprintf(stderr, "usage: parent_player FREQ AMPLITUDE -- PROGRAM [ARGS...]\n");
        return 2;
    }
    const double freq = std::atof(argv[1]);
    const double amplitude = std::atof(argv[2]);
    constexpr uint32_t kRate = 48000;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
    pa_buffer_attr attr{uint32_t(-1), uint32_t(kRate * 8 / 50), uint32_t(-1), uint32_t(-1),
                        uint32_t(-1)};
    int error = 0;
    pa_simple* out = pa_simple_new(nullptr, "parent_player", PA_STREAM_PLAYBACK, nullptr, "tone",
                                   &spec, nullptr, &attr, &error);
    if (!out) {
        std::fprintf(stderr, "parent_player: %s\n", pa_strerror(error));
        return 2;
    }
    std::atomic<bool> done{false};
    std::thread player([&] {
        std::vector<float> block(2 * kRate / 50);
        uint64_t n = 0;
        while (!done) {
            for (size_t i = 0; i < block.size() / 2; ++i, ++n) {
                const float s =
                    float(amplitude * std::sin(2 * std::numbers::pi * freq * double(n) / kRate));
                block[2 * i] = block[2 * i + 1] = s;
            }
            if (pa_simple_write(out, block.data(), block.size() * sizeof(float), nullptr) < 0)
                break;
        }
    });
    // Let the stream reach the server before the child looks for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const pid_t child = fork();
    if (child == 0) {
        execv(argv[4], argv + 4);
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    done = true;
    // A write may wait on a busy server for long: the child's status is what counts, and the
    // process's end closes the stream.
    player.detach();
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// Under ThreadSanitizer: libpulse publishes its internal mutexes through atomics the sanitizer
// cannot see (the library is not instrumented); those reports are about its internals.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:libpulsecommon\n";
}
#endif
