// The shipped event store: every backend of backends.cpp, merged. One failing backend never
// hides the others, a meeting that several sources hold is listed once, and the permission
// word counts the sources of every kind.

#include <algorithm>
#include <exception>
#include <set>
#include <tuple>
#include <utility>

#include "calendar/store/backend.h"
#include "calendar/store/store.h"

namespace cv::cal {

namespace {

int statusOf(const std::vector<std::unique_ptr<Backend>>& backends) {
    bool anySource = false;
    for (const auto& backend : backends) {
        Access access = Access::none;
        try {
            access = backend->access();
        } catch (const std::exception&) {
            continue;  // a kind of source that cannot be asked counts as none
        }
        if (access == Access::readable) return fullAccess;
        anySource = anySource || access == Access::unreadable;
    }
    return anySource ? denied : notDetermined;
}

// The same meeting reaches us through several sources when an invitation sits in two
// calendars, or one account is synchronised both into the desktop's service and into a vdir;
// its copies share the slot (start, end, title) and the UID. Events of one slot with
// different UIDs are different meetings (two interviews at once). An event without a UID is
// taken for a copy of any other event of its slot. An empty title and none are one slot:
// Thunderbird keeps an empty title as none.
using Slot = std::tuple<Instant, Instant, std::string>;

bool mergeable(const Event& e) {
    return !e.isAllDay && e.startDate && e.endDate;
}

Slot slotOf(const Event& e) {
    return Slot(*e.startDate, *e.endDate, e.title.value_or(""));
}

void dropCopies(std::vector<Event>& events) {
    std::set<Slot> withUid;
    for (const Event& e : events) {
        if (mergeable(e) && e.uid) withUid.insert(slotOf(e));
    }
    std::set<std::pair<Slot, std::string>> seen;
    std::set<Slot> seenWithoutUid;
    std::erase_if(events, [&](const Event& e) {
        if (!mergeable(e)) return false;
        Slot slot = slotOf(e);
        if (e.uid) return !seen.emplace(std::move(slot), *e.uid).second;
        return withUid.contains(slot) || !seenWithoutUid.insert(std::move(slot)).second;
    });
}

}  // namespace

struct EventStore::Impl {
    std::vector<std::unique_ptr<Backend>> backends = makeBackends();
};

namespace {

// The backends of the store the program has open, if any. The class-level status asks them,
// and they keep what they found for the store's next read of events: a fetch finds its
// sources once. Touched on the main thread only.
std::vector<std::unique_ptr<Backend>>* openBackends = nullptr;

}  // namespace

EventStore::EventStore() : impl(std::make_unique<Impl>()) {
    openBackends = &impl->backends;
}

EventStore::~EventStore() {
    if (openBackends == &impl->backends) openBackends = nullptr;
}

int EventStore::authorizationStatus() {
    return openBackends ? statusOf(*openBackends) : statusOf(makeBackends());
}

void EventStore::requestFullAccess(
    std::function<void(bool, std::optional<std::string>)> completion) {
    std::optional<std::string> error;
    if (statusOf(impl->backends) == notDetermined) {
        for (const auto& backend : impl->backends) {
            if (backend->makeFirstCalendar(error)) break;
        }
    }
    completion(statusOf(impl->backends) == fullAccess, error);
}

std::vector<Event> EventStore::events(Instant start, Instant end) {
    std::vector<Event> all;
    if (end <= start) return all;
    Covered covered;
    for (const auto& backend : impl->backends) {
        std::vector<Event> found;
        try {
            found = backend->events(start, end, covered);
        } catch (const std::exception&) {
            continue;  // that kind of source is lost for this run, the others still count
        }
        std::move(found.begin(), found.end(), std::back_inserter(all));
    }
    // By time, then title, so that the list does not depend on which source answered first;
    // of an empty title and none, the copy that has one comes first and is the one kept.
    std::stable_sort(all.begin(), all.end(), [](const Event& a, const Event& b) {
        const auto key = [](const Event& e) {
            return std::tuple(e.startDate, e.endDate, e.title.value_or(""), !e.title);
        };
        return key(a) < key(b);
    });
    dropCopies(all);
    return all;
}

}  // namespace cv::cal
