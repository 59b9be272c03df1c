#include "calendar/store/ics/calendar_file.h"

#include <fcntl.h>

#include <libical/ical.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>

#include "calendar/store/bounded_file.h"
#include "calendar/store/ics/bounds.h"

namespace cv::cal::ics {

namespace {

struct ParserFree {
    void operator()(icalparser* p) const { icalparser_free(p); }
};

// A wall-clock offset of any zone a file may define: TZOFFSETTO holds two digits of hours.
constexpr Instant widestPossibleOffset = 100 * 3600;

bool isFold(char c) {
    return c == ' ' || c == '\t';
}

// The unfolded content lines of a byte range, each found with memchr and copied only when it
// was folded: linear in the text, whatever its line lengths.
class Lines {
  public:
    Lines(std::string_view text, std::size_t from, std::size_t to)
        : text(text.substr(0, to)), pos(from) {}

    std::size_t position() const { return pos; }

    // The next line; tooLong when it passes maxLineBytes (its text is then incomplete).
    bool next(std::string_view& line, bool& tooLong) {
        if (pos >= text.size()) return false;
        const std::string_view first = physical();
        tooLong = first.size() > maxLineBytes;
        if (pos >= text.size() || !isFold(text[pos])) {
            line = first;
            return true;
        }
        buffer.assign(tooLong ? std::string_view() : first);
        while (pos < text.size() && isFold(text[pos])) {
            const std::string_view more = physical().substr(1);
            if (tooLong || buffer.size() + more.size() > maxLineBytes) {
                tooLong = true;
                continue;
            }
            buffer.append(more);
        }
        line = buffer;
        return true;
    }

  private:
    std::string_view physical() {
        const char* base = text.data() + pos;
        const std::size_t left = text.size() - pos;
        const auto* nl = static_cast<const char*>(std::memchr(base, '\n', left));
        const std::size_t length = nl ? static_cast<std::size_t>(nl - base) : left;
        pos += nl ? length + 1 : length;
        std::string_view v(base, length);
        if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
        return v;
    }

    std::string_view text;
    std::size_t pos;
    std::string buffer;
};

// A content line's name in upper case (empty when longer than any name we read) and its value,
// which begins after the first colon outside quoted parameter values.
struct Parts {
    std::string name;
    std::string_view value;
    bool hasValue = false;
};

void split(std::string_view line, Parts& parts) {
    std::size_t i = 0;
    while (i < line.size() && line[i] != ';' && line[i] != ':') ++i;
    parts.name.clear();
    if (i <= 64) {
        for (std::size_t k = 0; k < i; ++k) {
            const char c = line[k];
            parts.name.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
        }
    }
    parts.hasValue = false;
    parts.value = {};
    bool quoted = false;
    for (; i < line.size(); ++i) {
        if (line[i] == '"') {
            quoted = !quoted;
        } else if (line[i] == ':' && !quoted) {
            parts.value = line.substr(i + 1);
            parts.hasValue = true;
            return;
        }
    }
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isFold(s.front())) s.remove_prefix(1);
    while (!s.empty() && isFold(s.back())) s.remove_suffix(1);
    return s;
}

bool sameNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'a' && x <= 'z' ? x - 32 : x) == (y >= 'a' && y <= 'z' ? y - 32 : y);
           });
}

enum class Kind { other, calendar, event, timezone };

Kind kindOf(std::string_view value) {
    value = trim(value);
    if (sameNoCase(value, "VCALENDAR")) return Kind::calendar;
    if (sameNoCase(value, "VEVENT")) return Kind::event;
    if (sameNoCase(value, "VTIMEZONE")) return Kind::timezone;
    return Kind::other;
}

// "+HHMM" or "+HHMMSS" in seconds; the widest possible offset when it does not read so.
Instant offsetSeconds(std::string_view v) {
    v = trim(v);
    if (v.size() != 5 && v.size() != 7) return widestPossibleOffset;
    if (v[0] != '+' && v[0] != '-') return widestPossibleOffset;
    Instant fields[3] = {0, 0, 0};
    for (std::size_t i = 1; i < v.size(); ++i) {
        if (v[i] < '0' || v[i] > '9') return widestPossibleOffset;
        Instant& f = fields[(i - 1) / 2];
        f = f * 10 + (v[i] - '0');
    }
    return fields[0] * 3600 + fields[1] * 60 + fields[2];
}

// A short value as libical reads it (a C string), or none when too long to be a time.
std::optional<std::string> shortValue(std::string_view v) {
    v = trim(v);
    if (v.size() > 64 || v.find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(v);
}

// One component of the file at the level where events and zones stand.
struct Piece {
    std::size_t begin = 0;  // offset of its BEGIN line
    std::size_t end = 0;    // offset after its END line, or after its last line
    bool timezone = false;
    bool closed = false;
    bool hasRecurrenceId = false;
    bool thisAndFuture = false;  // RANGE=THISANDFUTURE: it changes every later instance too
    bool hasRule = false;        // RRULE or RDATE
    bool hasStart = false;
    bool timesKnown = false;  // wallStart and wallEnd read
    bool endKnown = false;    // from DTEND or DURATION, not from a master
    Instant wallStart = 0;
    Instant wallEnd = 0;
    std::optional<Instant> wallRecurrenceId;
    std::string uid;
};

// What one pass over the lines learns of a file, without libical.
struct Index {
    std::vector<Piece> pieces;
    Instant widestOffset = 0;  // of the file's own zones
    // The calendar's X-WR-TIMEZONE, the zone its floating times are meant in.
    std::optional<std::string> floatingZone;
};

// A DATE or DATE-TIME value read without sscanf, which would cost more than the rest of the
// pass; other forms go to libical.
icaltimetype timeOf(const std::string& v) {
    auto digits = [&](std::size_t from, std::size_t n) {
        int x = 0;
        for (std::size_t i = from; i < from + n; ++i) {
            if (v[i] < '0' || v[i] > '9') return -1;
            x = x * 10 + (v[i] - '0');
        }
        return x;
    };
    const bool date = v.size() == 8;
    const bool utc = v.size() == 16 && v[15] == 'Z';
    if (!date && !(v.size() == 15 || utc)) return icaltime_from_string(v.c_str());
    if (!date && v[8] != 'T') return icaltime_from_string(v.c_str());
    icaltimetype t = icaltime_null_time();
    const int fields[] = {digits(0, 4),
                          digits(4, 2),
                          digits(6, 2),
                          date ? 0 : digits(9, 2),
                          date ? 0 : digits(11, 2),
                          date ? 0 : digits(13, 2)};
    for (int f : fields) {
        if (f < 0) return icaltime_from_string(v.c_str());
    }
    t.year = fields[0];
    t.month = fields[1];
    t.day = fields[2];
    t.hour = fields[3];
    t.minute = fields[4];
    t.second = fields[5];
    t.is_date = date ? 1 : 0;
    if (utc) t.zone = icaltimezone_get_utc_timezone();
    return t;
}

// Wall-clock start and end of an event as the expansion's own test reads them.
void readTimes(Piece& piece, const std::optional<std::string>& dtstart,
               const std::optional<std::string>& dtend, const std::optional<std::string>& duration,
               bool anyUnread) {
    if (anyUnread || !dtstart) return;
    const icaltimetype s = timeOf(*dtstart);
    if (icaltime_is_null_time(s) || !icaltime_is_valid_time(s)) return;
    piece.wallStart = civilAsUtc(s);
    piece.wallEnd = piece.wallStart + (s.is_date ? 86400 : 0);
    if (dtend) {
        const icaltimetype e = timeOf(*dtend);
        if (icaltime_is_null_time(e) || !icaltime_is_valid_time(e)) return;
        piece.wallEnd = civilAsUtc(e);
        piece.endKnown = true;
    } else if (duration) {
        const icaldurationtype d = icaldurationtype_from_string(duration->c_str());
        if (icaldurationtype_is_bad_duration(d)) return;
        piece.wallEnd = piece.wallStart + icaldurationtype_as_int(d);
        piece.endKnown = true;
    }
    piece.timesKnown = true;
}

Index indexOf(std::string_view text, bool truncated) {
    Index index;
    Lines lines(text, 0, text.size());
    Parts parts;
    std::size_t depth = 0;
    Kind top = Kind::other;
    std::optional<Piece> open;
    std::size_t openDepth = 0;
    std::optional<std::string> dtstart, dtend, duration;
    bool unread = false;  // a time of the open event that could not be read here
    auto close = [&](std::size_t at, bool closed) {
        open->end = at;
        open->closed = closed;
        if (!open->timezone) readTimes(*open, dtstart, dtend, duration, unread);
        if (closed || !truncated) index.pieces.push_back(std::move(*open));
        open.reset();
    };
    std::string_view line;
    bool tooLong = false;
    for (std::size_t at = lines.position(); lines.next(line, tooLong); at = lines.position()) {
        split(line, parts);
        if (parts.name == "BEGIN") {
            ++depth;
            const Kind kind = kindOf(parts.value);
            if (depth == 1) top = kind;
            const bool eventHere = depth == 1 || (depth == 2 && top == Kind::calendar);
            if (!open && eventHere &&
                (kind == Kind::event || (kind == Kind::timezone && depth == 2))) {
                open.emplace();
                open->begin = at;
                open->timezone = kind == Kind::timezone;
                openDepth = depth;
                dtstart.reset();
                dtend.reset();
                duration.reset();
                unread = false;
            }
            continue;
        }
        if (parts.name == "END") {
            if (depth == 0) continue;
            if (open && depth == openDepth) close(lines.position(), true);
            --depth;
            continue;
        }
        if (!open) {
            if (depth == 1 && top == Kind::calendar && parts.name == "X-WR-TIMEZONE" &&
                !index.floatingZone && !tooLong) {
                index.floatingZone = std::string(parts.value);
            }
            continue;
        }
        if (open->timezone) {
            if (depth == openDepth + 1 &&
                (parts.name == "TZOFFSETTO" || parts.name == "TZOFFSETFROM")) {
                index.widestOffset = std::max(index.widestOffset, offsetSeconds(parts.value));
            }
            continue;
        }
        if (depth != openDepth || tooLong) continue;
        Piece& p = *open;
        if (parts.name == "UID") {
            if (p.uid.empty()) p.uid = std::string(trim(parts.value));
        } else if (parts.name == "RECURRENCE-ID") {
            if (!p.hasRecurrenceId) {
                // The value is a time: the word can only be the parameter's.
                std::string upper(line);
                for (char& c : upper)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                p.thisAndFuture = upper.find("RANGE=THISANDFUTURE") != std::string::npos;
                if (const auto v = shortValue(parts.value)) {
                    const icaltimetype t = timeOf(*v);
                    if (!icaltime_is_null_time(t) && icaltime_is_valid_time(t)) {
                        p.wallRecurrenceId = civilAsUtc(t);
                    }
                }
            }
            p.hasRecurrenceId = true;
        } else if (parts.name == "RRULE" || parts.name == "RDATE") {
            p.hasRule = true;
        } else if (parts.name == "DTSTART" && !p.hasStart) {
            p.hasStart = true;
            dtstart = shortValue(parts.value);
            unread = unread || !dtstart;
        } else if (parts.name == "DTEND" && !dtend) {
            dtend = shortValue(parts.value);
            unread = unread || !dtend;
        } else if (parts.name == "DURATION" && !duration) {
            duration = shortValue(parts.value);
            unread = unread || !duration;
        }
    }
    if (open) close(text.size(), false);
    return index;
}

// Text values as written, without libical's trimming of white space at their ends.
std::string unescapeText(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 == v.size()) {
            out.push_back(v[i]);
            continue;
        }
        const char c = v[++i];
        out.push_back(c == 'n' || c == 'N' ? '\n' : c);
    }
    return out;
}

struct RawText {
    icalproperty_kind kind;
    const char* name;
    std::optional<std::string> value;  // only when white space stands at an end
};

void keepEndSpaces(icalcomponent* c, RawText& raw) {
    if (!raw.value) return;
    icalproperty* p = icalcomponent_get_first_property(c, raw.kind);
    if (!p) {
        // libical drops a value that is all white space.
        if (trim(*raw.value).empty()) {
            icalproperty* made = icalproperty_new(raw.kind);
            icalproperty_set_value(made, icalvalue_new_text(raw.value->c_str()));
            icalcomponent_add_property(c, made);
        }
        return;
    }
    const char* parsed = icalvalue_get_text(icalproperty_get_value(p));
    // Only where libical's value is ours trimmed: any other reading of the escapes stays its own.
    if (!parsed || trim(*raw.value) != std::string_view(parsed)) return;
    icalproperty_set_value(p, icalvalue_new_text(raw.value->c_str()));
}

// Hands one piece's lines to libical: for an event only its own properties that the expansion
// reads, for a zone its rules; nothing nested deeper, no line over the bound, NUL bytes as
// U+FFFD.
Component parsePiece(std::string_view text, const Piece& piece) {
    const std::unique_ptr<icalparser, ParserFree> parser(icalparser_new());
    if (!parser) return nullptr;
    const std::size_t deepest = piece.timezone ? 2 : 1;
    RawText raws[] = {{ICAL_SUMMARY_PROPERTY, "SUMMARY", {}},
                      {ICAL_LOCATION_PROPERTY, "LOCATION", {}},
                      {ICAL_DESCRIPTION_PROPERTY, "DESCRIPTION", {}}};
    bool seen[3] = {false, false, false};
    Component result;
    std::string copy;
    auto feed = [&](std::string_view line) {
        copy.clear();
        for (std::size_t from = 0;;) {
            const std::size_t nul = line.find('\0', from);
            copy.append(line.substr(from, nul - from));
            if (nul == std::string_view::npos) break;
            copy.append("\xEF\xBF\xBD");
            from = nul + 1;
        }
        icalcomponent* c = icalparser_add_line(parser.get(), copy.data());
        if (c && !result) {
            result.reset(c);
        } else if (c) {
            icalcomponent_free(c);
        }
    };
    Lines lines(text, piece.begin, piece.end);
    Parts parts;
    std::size_t depth = 0;
    std::string_view line;
    bool tooLong = false;
    while (lines.next(line, tooLong)) {
        if (tooLong) continue;
        split(line, parts);
        if (parts.name == "BEGIN") {
            ++depth;
            if (depth <= deepest) feed(line);
            continue;
        }
        if (parts.name == "END") {
            if (depth <= deepest) feed(line);
            if (depth > 0) --depth;
            continue;
        }
        if (depth > deepest) continue;
        if (!piece.timezone) {
            if (depth != 1 || !readsProperty(parts.name)) continue;
            for (std::size_t k = 0; k < std::size(raws); ++k) {
                if (seen[k] || parts.name != raws[k].name) continue;
                seen[k] = true;
                if (parts.hasValue && !parts.value.empty() &&
                    (isFold(parts.value.front()) || isFold(parts.value.back()))) {
                    raws[k].value = unescapeText(parts.value);
                }
            }
        }
        feed(line);
    }
    if (!result) feed(piece.timezone ? "END:VTIMEZONE" : "END:VEVENT");
    if (!result) return nullptr;
    const icalcomponent_kind want =
        piece.timezone ? ICAL_VTIMEZONE_COMPONENT : ICAL_VEVENT_COMPONENT;
    if (icalcomponent_isa(result.get()) != want) return nullptr;
    if (!piece.timezone) {
        for (RawText& raw : raws) keepEndSpaces(result.get(), raw);
    }
    return result;
}

// Events of one UID, with the pieces that hold them.
struct Group {
    std::optional<std::size_t> master;
    std::vector<std::size_t> overrides;
    bool near = false;  // some piece can touch the window, or the group needs a closer look
};

}  // namespace

bool readCalendarFile(const std::filesystem::path& path, std::string& text, bool& truncated) {
    return readCalendarFile(AT_FDCWD, path.c_str(), text, truncated);
}

bool readCalendarFile(int folder, const char* name, std::string& text, bool& truncated) {
    return readBoundedFile(folder, name, maxFileBytes, text, truncated);
}

std::optional<std::string> floatingZoneOfFile(const std::filesystem::path& path) {
    std::string text;
    bool truncated = false;
    if (!readCalendarFile(path, text, truncated)) return std::nullopt;
    // As eventsOfText finds it: the first X-WR-TIMEZONE among a calendar's own lines.
    Lines lines(text, 0, text.size());
    Parts parts;
    std::string_view line;
    bool tooLong = false;
    std::size_t depth = 0;
    bool inCalendar = false;
    while (lines.next(line, tooLong)) {
        if (tooLong) continue;
        split(line, parts);
        if (parts.name == "BEGIN") {
            if (++depth == 1) inCalendar = sameNoCase(parts.value, "VCALENDAR");
        } else if (parts.name == "END") {
            if (depth > 0) --depth;
        } else if (depth == 1 && inCalendar && parts.name == "X-WR-TIMEZONE") {
            return std::string(parts.value);
        }
    }
    return std::nullopt;
}

std::vector<Event> eventsOfText(std::string_view text, Instant start, Instant end,
                                ZoneDatabase& zones, bool truncated) {
    std::vector<Event> out;
    if (end <= start) return out;
    Index index = indexOf(text, truncated);
    const Instant slack = std::max<Instant>(16 * 3600, index.widestOffset + 3600);
    auto farSpan = [&](Instant s, Instant e) {
        return s - slack >= end || std::max(s, e) + slack <= start;
    };

    // Group by UID in the order the UIDs first appear; the first component without a
    // RECURRENCE-ID is the master, as a full parse takes it.
    std::vector<Group> groups;
    std::unordered_map<std::string_view, std::size_t> byUid;
    for (std::size_t i = 0; i < index.pieces.size(); ++i) {
        const Piece& p = index.pieces[i];
        if (p.timezone) continue;
        std::size_t g = groups.size();
        if (!p.uid.empty()) {
            const auto [it, added] = byUid.try_emplace(p.uid, groups.size());
            g = it->second;
            if (added) groups.emplace_back();
        } else {
            groups.emplace_back();
        }
        Group& group = groups[g];
        if (p.hasRecurrenceId) {
            group.overrides.push_back(i);
        } else if (!group.master) {
            group.master = i;
            const bool far = p.timesKnown && !p.hasRule && farSpan(p.wallStart, p.wallEnd);
            const bool nothing = !p.hasStart && !p.hasRule;
            if (!far && !nothing) group.near = true;
        }
    }
    // An override matters when its own time or the instance it replaces can touch the
    // window. The replaced instance lasts as long as the master, whose end may lie in
    // another zone than its start: allow twice the slack.
    for (Group& group : groups) {
        const Piece* master = group.master ? &index.pieces[*group.master] : nullptr;
        std::erase_if(group.overrides, [&](std::size_t i) {
            const Piece& o = index.pieces[i];
            if (!master || !master->timesKnown || !o.timesKnown || !o.endKnown ||
                !o.wallRecurrenceId) {
                return false;
            }
            const Instant length = std::max<Instant>(master->wallEnd - master->wallStart, 0);
            const Instant rid = *o.wallRecurrenceId;
            // A range reaches every instance after its own.
            if (o.thisAndFuture) return rid - slack >= end;
            const bool ridFar = rid - slack >= end || rid + length + 2 * slack <= start;
            return ridFar && farSpan(o.wallStart, o.wallEnd);
        });
        if (!group.overrides.empty()) group.near = true;
    }
    std::erase_if(groups, [](const Group& g) { return !g.near; });
    if (groups.empty()) return out;
    // The UIDs have done their work; a big file's batches get their memory.
    std::unordered_map<std::string_view, std::size_t>().swap(byUid);
    for (Piece& p : index.pieces) std::string().swap(p.uid);
    groups.shrink_to_fit();

    // The zones of the file, for the events that need them.
    const Component calendar(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
    if (!calendar) return out;
    if (index.floatingZone) {
        icalproperty* zone = icalproperty_new_x(index.floatingZone->c_str());
        icalproperty_set_x_name(zone, "X-WR-TIMEZONE");
        icalcomponent_add_property(calendar.get(), zone);
    }
    for (const Piece& p : index.pieces) {
        if (!p.timezone) continue;
        if (Component zone = parsePiece(text, p)) {
            icalcomponent_add_component(calendar.get(), zone.release());
        }
    }

    // Parse and expand a batch of events at a time, so that memory holds one batch of
    // libical's components beside the text.
    constexpr std::size_t batchGroups = 64;
    constexpr std::size_t batchBytes = std::size_t{256} << 10;
    Limits left{maxInstancesPerFile, maxRecurrenceStepsPerFile};
    std::vector<Component> parsed;
    std::vector<EventComponents> batch;
    std::size_t bytes = 0;
    auto flush = [&] {
        expandEvents(calendar.get(), batch, start, end, zones, out, left);
        batch.clear();
        parsed.clear();
        bytes = 0;
    };
    for (const Group& g : groups) {
        EventComponents e;
        auto take = [&](std::size_t i) -> icalcomponent* {
            const Piece& p = index.pieces[i];
            bytes += p.end - p.begin;
            Component c = parsePiece(text, p);
            if (!c) return nullptr;
            parsed.push_back(std::move(c));
            return parsed.back().get();
        };
        if (g.master) e.master = take(*g.master);
        for (std::size_t i : g.overrides) {
            if (icalcomponent* o = take(i)) e.overrides.push_back(o);
        }
        batch.push_back(std::move(e));
        if (batch.size() >= batchGroups || bytes >= batchBytes) flush();
        if (left.instances == 0 || left.steps == 0) break;
    }
    flush();
    return out;
}

}  // namespace cv::cal::ics
