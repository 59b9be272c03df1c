/*
 * Requests capture access and parks the main thread; the completion prints the answer and ends the
 * process.
 */
#include "audio/permission_mode.h"

#include <unistd.h>

#include <string>

#include "audio/frame_stream.h"
#include "audio/mic_status.h"
#include "audio/platform/av.h"
#include "audio/platform/dispatch.h"

namespace cv {

void runPermission() {
    av::requestCaptureAccess([](bool granted) {
        const std::string line = (granted ? std::string("annettu") : micStatus()) + "\n";
        (void)writeAll(STDOUT_FILENO, line.data(), line.size());
        // Plain exit() would destroy the static main queue while dispatchMain() still waits on it.
        _exit(0);
    });
    dispatch::dispatchMain();
}

}  // namespace cv
