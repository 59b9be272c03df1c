// cvaudio: the 440 Hz test tone ("--koe"), the microphone permission word ("--lupa"), or capture;
// --help and --version before all of them.
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audio/capture_run.h"
#include "audio/command_line.h"
#include "audio/permission_mode.h"
#include "audio/test_tone.h"
#include "common/standard_streams.h"

int main(int argc, char** argv) {
    // outRate, out, writeLock and monoOut are constant-initialised before this point, in that
    // order (frame_stream.h); args comes last.
    cv::openClosedStandardStreams();
    signal(SIGPIPE, SIG_IGN);  // a reader that goes away turns into a failed write
    const std::vector<std::string> args(argv, argv + argc);

    auto has = [&](const char* flag) {
        return std::find(args.begin(), args.end(), flag) != args.end();
    };
    cv::answerInfoRequest(args);
    if (has("--koe")) {
        cv::refuseTerminalOutput();
        cv::runTestTone(args);
    }
    if (has("--lupa")) cv::runPermission();
    cv::refuseTerminalOutput();
    cv::runCapture();
}
