#include "calendar/event_query.h"

#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>

#include "calendar/json_writer.h"
#include "common/utf8.h"
#include "common/write_all.h"

namespace cv::cal {

namespace {

constexpr Instant lookBack = 43200;
constexpr Instant defaultAhead = 172800;
constexpr double century = 100.0 * 365.25 * 86400.0;

// Host fragments of the meeting links, tried in this order.
constexpr std::string_view meetingHosts[] = {
    "teams.microsoft.com",
    "meet.google.com",
    "zoom.us",
    "webex.com",
};

}  // namespace

Window windowFor(Instant now, std::optional<double> hours) {
    Instant ahead = defaultAhead;
    if (hours && std::isfinite(*hours)) {
        ahead = static_cast<Instant>(std::clamp(*hours * 3600.0, -century, century));
    }
    return {now - lookBack, now + ahead};
}

std::string isoDate(Instant t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

LowerCase::LowerCase()
    : utf8(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {}

LowerCase::~LowerCase() {
    if (utf8) freelocale(utf8);
}

std::string LowerCase::operator()(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            out += static_cast<char>(b0 >= 'A' && b0 <= 'Z' ? b0 + 32 : b0);
            ++i;
            continue;
        }
        const auto [c, len, valid] = cv::utf8::scan(text, i);
        if (!valid) {
            out += text[i];
            ++i;
            continue;
        }
        if (c == 0x130) {
            // The one code point whose full lower-case mapping is two: i and a combining dot.
            out += "i\xCC\x87";
        } else if (utf8) {
            cv::utf8::append(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8)));
        } else {
            out += text.substr(i, len);
        }
        i += len;
    }
    return out;
}

bool isOnline(const Event& event, const LowerCase& lower) {
    const std::string text = lower(event.location.value_or("") + " " + event.notes.value_or("") +
                                   " " + event.url.value_or(""));
    for (const std::string_view host : meetingHosts) {
        if (text.find(host) != std::string::npos) return true;
    }
    return false;
}

std::vector<std::string> attendeeNames(const Event& event) {
    std::vector<std::string> names;
    if (!event.attendees) return names;
    for (const Participant& p : *event.attendees) {
        if (p.name && p.name->find('@') == std::string::npos) names.push_back(*p.name);
    }
    return names;
}

std::vector<std::string> attendeeAddresses(const Event& event) {
    constexpr std::string_view prefix = "mailto:";
    std::vector<std::string> addresses;
    if (!event.attendees) return addresses;
    for (const Participant& p : *event.attendees) {
        if (p.url.starts_with(prefix)) addresses.push_back(p.url.substr(prefix.size()));
    }
    return addresses;
}

std::string recordsJson(const std::vector<Event>& events) {
    const LowerCase lower;
    JsonWriter json;
    json.beginArray();
    for (const Event& event : events) {
        if (event.isAllDay || !event.startDate || !event.endDate) continue;
        json.beginObject();
        json.key("otsikko");
        json.string(event.title ? *event.title : "Palaveri");
        json.key("alku");
        json.string(isoDate(*event.startDate));
        json.key("loppu");
        json.string(isoDate(*event.endDate));
        json.key("nimet");
        json.beginArray();
        for (const std::string& name : attendeeNames(event)) json.string(name);
        json.endArray();
        json.key("osoitteet");
        json.beginArray();
        for (const std::string& address : attendeeAddresses(event)) json.string(address);
        json.endArray();
        json.key("verkossa");
        json.boolean(isOnline(event, lower));
        json.endObject();
    }
    json.endArray();
    return json.text();
}

int eventQuery(EventStore& store, std::optional<double> hours) {
    const Instant now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const Window window = windowFor(now, hours);
    const std::string text = recordsJson(store.events(window.start, window.end));
    return writeAll(STDOUT_FILENO, text) ? 0 : 1;
}

}  // namespace cv::cal
