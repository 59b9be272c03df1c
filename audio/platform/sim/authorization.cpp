#include "audio/platform/sim/authorization.h"

#include <mutex>
#include <string>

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
        for (const ScriptLine& line : scriptLines()) {
            if (line.key == "auth" && !line.words.empty()) {
                w.status = std::stoi(line.words[0]);
                w.statusAfterAnswer = w.status;
            } else if (line.key == "answer" && !line.words.empty()) {
                w.answer = line.words[0] == "granted";
                if (line.words.size() > 1) w.statusAfterAnswer = std::stoi(line.words[1]);
            }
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
