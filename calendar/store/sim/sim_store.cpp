// Simulated event store for tests. A small script, named by CVCAL_SIM_SCRIPT, sets the
// authorization status, what a request of access does, and the events. One directive a line:
//
//   status N              authorization status (default 0)
//   request-status N      status after a request of access (default: unchanged)
//   request-delay-ms N    answer the request on another thread after N ms
//   request-unanswered    never answer the request
//   record PATH           append "start end" of each window asked for to PATH
//   event                 begin an event; the lines below fill it in
//   title [TEXT]          title (a bare "title" gives an empty one; no line, none)
//   start T / end T       T is +N or -N seconds from now, or @N seconds since the epoch
//   allday
//   attendees             the attendee list is present (possibly empty)
//   attendee URL          add an attendee with this URL (implies "attendees")
//   name [TEXT]           name of the last attendee
//   location TEXT / notes TEXT / url TEXT
//
// Text values are the rest of the line; "\n" stands for a line feed.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "calendar/store/store.h"

namespace cv::cal {

namespace {

struct Script {
    int status = notDetermined;
    std::optional<int> requestStatus;
    std::optional<int> requestDelayMs;
    bool requestUnanswered = false;
    std::string recordPath;
    std::vector<Event> events;
};

Instant nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

Instant parseTime(const std::string& text, Instant now) {
    if (text.empty()) return now;
    if (text[0] == '@') return std::stoll(text.substr(1));
    return now + std::stoll(text);
}

std::string scriptPath() {
    const char* path = std::getenv("CVCAL_SIM_SCRIPT");
    return path ? path : "";
}

Script readScript() {
    Script script;
    std::ifstream in(scriptPath());
    const Instant now = nowSeconds();
    std::string line;
    while (std::getline(in, line)) {
        const auto space = line.find(' ');
        const std::string word = line.substr(0, space);
        const std::string value =
            space == std::string::npos ? "" : unescape(line.substr(space + 1));
        Event* event = script.events.empty() ? nullptr : &script.events.back();
        if (word == "status") {
            script.status = std::stoi(value);
        } else if (word == "request-status") {
            script.requestStatus = std::stoi(value);
        } else if (word == "request-delay-ms") {
            script.requestDelayMs = std::stoi(value);
        } else if (word == "request-unanswered") {
            script.requestUnanswered = true;
        } else if (word == "record") {
            script.recordPath = value;
        } else if (word == "event") {
            script.events.emplace_back();
        } else if (!event) {
            continue;
        } else if (word == "title") {
            event->title = value;
        } else if (word == "start") {
            event->startDate = parseTime(value, now);
        } else if (word == "end") {
            event->endDate = parseTime(value, now);
        } else if (word == "allday") {
            event->isAllDay = true;
        } else if (word == "attendees") {
            event->attendees.emplace();
        } else if (word == "attendee") {
            if (!event->attendees) event->attendees.emplace();
            event->attendees->push_back({std::nullopt, value});
        } else if (word == "name") {
            if (event->attendees && !event->attendees->empty()) {
                event->attendees->back().name = value;
            }
        } else if (word == "location") {
            event->location = value;
        } else if (word == "notes") {
            event->notes = value;
        } else if (word == "url") {
            event->url = value;
        }
    }
    return script;
}

// The simulated world's authorization status, shared by the class query and the store;
// unknown until first read. Trivially destructible, so a late answer thread can still use it.
constexpr int unread = -1000;
std::atomic<int> worldStatus{unread};

int currentStatus() {
    int status = worldStatus.load();
    if (status == unread) {
        int expected = unread;
        worldStatus.compare_exchange_strong(expected, readScript().status);
        status = worldStatus.load();
    }
    return status;
}

}  // namespace

struct EventStore::Impl {
    std::thread answer;
};

EventStore::EventStore() : impl(std::make_unique<Impl>()) {}

EventStore::~EventStore() {
    if (impl->answer.joinable()) impl->answer.join();
}

int EventStore::authorizationStatus() {
    return currentStatus();
}

void EventStore::requestFullAccess(
    std::function<void(bool, std::optional<std::string>)> completion) {
    const Script script = readScript();
    if (script.requestUnanswered) return;
    auto answer = [script, completion = std::move(completion)] {
        if (script.requestDelayMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(*script.requestDelayMs));
        }
        if (script.requestStatus) worldStatus.store(*script.requestStatus);
        const int status = currentStatus();
        completion(status == fullAccess, std::nullopt);
    };
    if (script.requestDelayMs) {
        impl->answer = std::thread(std::move(answer));
    } else {
        answer();
    }
}

std::vector<Event> EventStore::events(Instant start, Instant end) {
    Script script = readScript();
    if (!script.recordPath.empty()) {
        std::ofstream(script.recordPath, std::ios::app) << start << ' ' << end << '\n';
    }
    std::vector<Event> matching;
    for (Event& event : script.events) {
        // Events without times are handed over as they are, for the query to judge.
        const bool timed = event.startDate && event.endDate;
        if (!timed || (*event.startDate<end&& * event.endDate> start) ||
            (*event.startDate == *event.endDate && *event.startDate >= start &&
             *event.startDate < end)) {
            matching.push_back(std::move(event));
        }
    }
    return matching;
}

}  // namespace cv::cal
