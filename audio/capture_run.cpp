#include "audio/capture_run.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "audio/audio_props.h"
#include "audio/frame_queue.h"
#include "audio/frame_stream.h"
#include "audio/microphone.h"
#include "audio/platform/dispatch.h"
#include "audio/system_tap.h"
#include "audio/timeline.h"

namespace cv {

namespace {

// Only async-signal-safe work: end the process where it stands.
void onTerminate(int) {
    _exit(0);
}

void installTerminateHandler() {
    struct sigaction action {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
}

// Blocks until standard input ends. Its bytes mean nothing and are dropped. A read error other
// than an interruption ends capture like the end of the input: the parent can no longer tell us
// to stop, so going on would leave a capture nobody ends.
void waitForEndOfInput() {
    char bytes[4096];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, bytes, sizeof bytes);
        if (n > 0) continue;
        if (n == 0) return;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A non-blocking input handed down by the parent: wait for it instead of spinning.
            pollfd fd{STDIN_FILENO, POLLIN, 0};
            (void)::poll(&fd, 1, -1);
            continue;
        }
        return;
    }
}

}  // namespace

void runCapture() {
    // All live until the process ends: this function never returns and nothing else owns them.
    // Both sources write through one timeline, so that sample n of 'S' and of 'M' is the same
    // instant, into one queue whose thread writes standard output.
    const auto frames = std::make_shared<FrameQueue>();
    const auto timeline = std::make_shared<Timeline>(frames);
    const auto mic = std::make_shared<Microphone>(timeline);
    const auto tap = std::make_shared<SystemTap>(av::makeConverter, timeline);
    timeline->start();
    timeline->startTicking();

    if (const auto error = tap->start()) {
        log("koneen ääni: prosessitappi ei käynnisty (" + error->description() +
            "); tarkista lupa: Järjestelmäasetukset > Tietosuoja ja turvallisuus > Näytön ja "
            "järjestelmän äänen tallennus > Vain järjestelmän äänen tallennus");
        _exit(1);  // other threads may run: no static destructors
    }
    // After the tap's own line, which hosts read first.
    if (const auto server = audioServerName()) log("äänipalvelin: " + *server);
    // Only a tap that started writes anything: until here frames were only kept.
    frames->open();
    mic->start();
    installTerminateHandler();

    dispatch::globalAsync([tap, timeline] {
        waitForEndOfInput();
        // Nothing after the end: no silence for the time the teardown takes.
        timeline->end(kSystemKind);
        timeline->end(kMicrophoneKind);
        tap->stop();
        _exit(0);  // the microphone ends with the process
    });
    dispatch::dispatchMain();
}

}  // namespace cv
