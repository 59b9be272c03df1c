/*
 * Holds one process-wide capture permission, seeded from the script on first use and then read and
 * changed under a single mutex. A request counts itself, takes the prepared answer and moves the
 * status on before its completion is queued, so the completion already sees the new status.
 */
#include "audio/platform/sim/authorization.h"

#include <mutex>

#include "audio/platform/av.h"
#include "audio/platform/dispatch.h"
#include "audio/platform/sim/script.h"

namespace cv::sim {

namespace {
std::mutex& authMutex() {
    static std::mutex m;
    return m;
}
}  // namespace

AuthorizationWorld& authorization() {
    static AuthorizationWorld world = [] {
        AuthorizationWorld w;
        if (const auto& s = script()) {
            // A scripted status also becomes the one after the answer unless the script sets that
            // separately: status 2 alone stays 2 after a request.
            w.status = w.statusAfterAnswer = s->auth.status.value_or(w.status);
            w.answer = s->auth.granted.value_or(w.answer);
            w.statusAfterAnswer = s->auth.statusAfterAnswer.value_or(w.statusAfterAnswer);
        }
        return w;
    }();
    return world;
}

}  // namespace cv::sim

namespace cv::av {

int captureAuthorizationStatus() {
    std::lock_guard lock(sim::authMutex());
    return sim::authorization().status;
}

void requestCaptureAccess(std::function<void(bool granted)> completion) {
    bool granted;
    {
        std::lock_guard lock(sim::authMutex());
        sim::AuthorizationWorld& w = sim::authorization();
        ++w.requests;
        granted = w.answer;
        w.status = w.statusAfterAnswer;
    }
    // Like the real thing, the answer comes later on a thread of the platform's.
    dispatch::globalAsync([completion = std::move(completion), granted] { completion(granted); });
}

}  // namespace cv::av
