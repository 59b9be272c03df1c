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
