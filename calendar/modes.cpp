#include "calendar/modes.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <semaphore>

#include "calendar/event_query.h"
#include "common/number_text.h"
#include "common/write_all.h"

namespace cv::cal {

namespace {

constexpr auto answerWait = std::chrono::seconds(120);

bool has(const std::vector<std::string>& args, const std::string& flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

int printState() {
    return writeAll(STDOUT_FILENO, state() + "\n") ? 0 : 1;
}

int requestAccess(EventStore& store) {
    // Shared with the completion, which may run after the wait has given up.
    auto answered = std::make_shared<std::binary_semaphore>(0);
    const auto deadline = std::chrono::steady_clock::now() + answerWait;
    store.requestFullAccess(
        [answered](bool, const std::optional<std::string>&) { answered->release(); });
    (void)answered->try_acquire_until(deadline);
    return printState();
}

}  // namespace

std::string helpText() {
    return R"(Usage: cvcal [--hae [HOURS] | --pyyda]

Prints the user's timed meetings as one JSON array, for a meeting recorder that starts it as
a child process. It reads Evolution Data Server, Thunderbird's calendars and iCalendar files
(Evolution's local calendars, vdir folders under ~/.local/share/calendars, khal's calendars).

Modes (a flag counts only as a whole argument, and may stand anywhere):
  (no flag)   print the calendar permission word: kysymatta (no calendar source exists),
              kaytossa (a source can be read) or estetty (none can be read)
  --hae       print the meetings from 12 hours back to HOURS ahead as one JSON array;
              HOURS is the last argument of the line; when it is not a number (24h, 2,5)
              the window ends 48 hours ahead. Status 3, and nothing printed, unless the
              permission word is kaytossa
  --pyyda     ask for access (creates an empty calendar folder when there is no source)
              and print the permission word; --pyyda wins over --hae
  -h, --help  print this help and exit
  --version   print the version and exit
Any other argument is ignored. Nothing is written to standard error.

Examples:
  cvcal
  cvcal --hae 24

See cvcal(1) for the JSON keys, the calendar sources and their bounds.
)";
}

std::string state() {
    switch (EventStore::authorizationStatus()) {
        case notDetermined:
            return "kysymatta";
        case fullAccess:
            return "kaytossa";
        default:
            return "estetty";
    }
}

int runMode(EventStore& store, const std::vector<std::string>& args) {
    if (has(args, "--pyyda")) return requestAccess(store);
    if (has(args, "--hae")) {
        if (EventStore::authorizationStatus() != fullAccess) return 3;
        return eventQuery(store, numberText(args.back()));
    }
    return printState();
}

}  // namespace cv::cal
