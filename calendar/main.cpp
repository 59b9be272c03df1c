// cvcal: the calendar permission word, the request of access, and the meetings of a window
// as JSON. The host reads standard output and the exit status only.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "calendar/modes.h"
#include "calendar/store/store.h"
#include "common/program_info.h"
#include "common/standard_streams.h"
#include "common/write_all.h"

namespace cv::cal {

// Process-wide objects, created in this order before the mode is chosen.
std::unique_ptr<EventStore> store;
std::vector<std::string> args;

}  // namespace cv::cal

int main(int argc, char** argv) {
    cv::openClosedStandardStreams();
    // The host treats standard error as ours, and we have nothing to say there; calendar
    // libraries may print warnings on odd files, so their stream goes nowhere.
    if (const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC); devNull > STDERR_FILENO) {
        dup2(devNull, STDERR_FILENO);
        close(devNull);
    }
    // A host that stopped reading makes the write fail with a status, not kill us silently.
    signal(SIGPIPE, SIG_IGN);

    // Answered before the store exists: a person asking for help needs no calendar opened.
    const std::vector<std::string> words(argv, argv + argc);
    switch (cv::infoRequest(words)) {
        case cv::InfoRequest::help:
            return cv::writeAll(STDOUT_FILENO, cv::cal::helpText()) ? 0 : 1;
        case cv::InfoRequest::version:
            return cv::writeAll(STDOUT_FILENO, cv::versionLine("cvcal")) ? 0 : 1;
        case cv::InfoRequest::none:
            break;
    }

    using cv::cal::args;
    using cv::cal::store;
    store = std::make_unique<cv::cal::EventStore>();
    args.assign(argv, argv + argc);
    return cv::cal::runMode(*store, args);
}
