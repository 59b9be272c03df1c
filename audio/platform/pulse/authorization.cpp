// Capture authorization on a sound server: there is no consent prompt, so the server accepting
// our connection means "authorized", refusing it for access means "denied", and no server at all
// is a status of its own that the program does not recognise.
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>

#include <chrono>
#include <memory>

#include "audio/platform/av.h"
#include "audio/platform/dispatch.h"

namespace cv::av {

namespace {

constexpr int kNoServer = -1;
constexpr auto kConnectTimeout = std::chrono::seconds(5);

struct MainloopFree {
    void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextUnref {
    void operator()(pa_context* c) const {
        pa_context_disconnect(c);
        pa_context_unref(c);
    }
};

int probeServer() {
    std::unique_ptr<pa_mainloop, MainloopFree> loop(pa_mainloop_new());
    if (!loop) return kNoServer;
    std::unique_ptr<pa_context, ContextUnref> context(
        pa_context_new(pa_mainloop_get_api(loop.get()), "cvaudio"));
    if (!context) return kNoServer;
    // Never start a server of our own: only one that already runs counts.
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return pa_context_errno(context.get()) == PA_ERR_ACCESS ? kDenied : kNoServer;
    }
    const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        switch (pa_context_get_state(context.get())) {
            case PA_CONTEXT_READY:
                return kAuthorized;
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED:
                return pa_context_errno(context.get()) == PA_ERR_ACCESS ? kDenied : kNoServer;
            default:
                break;
        }
        // Wait at most 100 ms per turn so that the deadline is kept.
        if (pa_mainloop_prepare(loop.get(), 100000) < 0 || pa_mainloop_poll(loop.get()) < 0 ||
            pa_mainloop_dispatch(loop.get()) < 0) {
            return kNoServer;
        }
    }
    return kNoServer;
}

}  // namespace

int captureAuthorizationStatus() {
    return probeServer();
}

void requestCaptureAccess(std::function<void(bool granted)> completion) {
    // No dialog exists: the answer is the outcome of connecting, at once, on a thread of ours.
    dispatch::globalAsync(
        [completion = std::move(completion)] { completion(probeServer() == kAuthorized); });
}

}  // namespace cv::av
