// Capture authorization on a sound server: there is no consent prompt, so the server accepting
// our connection means "authorized", refusing it for access means "denied", and no server at all
// is a status of its own that the program does not recognise.
#include "audio/platform/av.h"
#include "audio/platform/dispatch.h"
#include "audio/platform/pulse/backend.h"
#include "audio/platform/pulse/connection.h"

namespace cv::pulse {

using namespace cv::av;

namespace {

constexpr int kNoServer = -1;

int connectionStatus() {
    Connection::Lock lock;
    auto& connection = Connection::instance();
    if (connection.context()) return kAuthorized;
    return connection.lastError() == PA_ERR_ACCESS ? kDenied : kNoServer;
}

}  // namespace

int Backend::captureAuthorizationStatus() {
    return connectionStatus();
}

void Backend::requestCaptureAccess(std::function<void(bool granted)> completion) {
    // No dialog exists: the answer is the outcome of connecting, at once, on a thread of ours.
    dispatch::globalAsync(
        [completion = std::move(completion)] { completion(connectionStatus() == kAuthorized); });
}

}  // namespace cv::pulse
