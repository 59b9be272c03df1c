#include "calendar/store/eds/service_wire.h"

#include <cstring>

namespace cv::cal::eds {

namespace {

// A message larger than this is no message of ours.
constexpr std::uint64_t kLongest = std::uint64_t(1) << 32;

template <typename T>
void put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void putText(std::string& out, std::string_view text) {
    put<std::uint64_t>(out, text.size());
    out.append(text);
}

void putOptional(std::string& out, const std::optional<std::string>& text) {
    put<char>(out, text ? 1 : 0);
    if (text) putText(out, *text);
}

void putOptional(std::string& out, const std::optional<Instant>& instant) {
    put<char>(out, instant ? 1 : 0);
    if (instant) put<Instant>(out, *instant);
}

// Reads from the body of one message; any read past its end marks the whole message bad.
class Reader {
  public:
    explicit Reader(std::string_view body) : rest(body) {}

    template <typename T>
    T get() {
        T value{};
        if (rest.size() < sizeof value) {
            bad = true;
            return value;
        }
        std::memcpy(&value, rest.data(), sizeof value);
        rest.remove_prefix(sizeof value);
        return value;
    }
    std::string text() {
        const auto size = get<std::uint64_t>();
        if (bad || size > rest.size()) {
            bad = true;
            return {};
        }
        std::string out(rest.substr(0, size));
        rest.remove_prefix(size);
        return out;
    }
    std::optional<std::string> optionalText() {
        if (!get<char>()) return std::nullopt;
        return text();
    }
    std::optional<Instant> optionalInstant() {
        if (!get<char>()) return std::nullopt;
        return get<Instant>();
    }
    // A count of items that each take at least one byte: no more than the bytes left.
    std::uint64_t count() {
        const auto n = get<std::uint64_t>();
        if (n > rest.size()) bad = true;
        return bad ? 0 : n;
    }
    bool whole() const { return !bad && rest.empty(); }
    bool failed() const { return bad; }

  private:
    std::string_view rest;
    bool bad = false;
};

}  // namespace

std::string encode(const Message& m) {
    std::string body;
    put<char>(body, m.kind);
    if (m.kind == Message::access) put<std::int32_t>(body, static_cast<std::int32_t>(m.answer));
    if (m.kind == Message::calendar) {
        put<std::uint64_t>(body, m.covered.size());
        for (const auto& file : m.covered) putText(body, file.native());
        put<std::uint64_t>(body, m.events.size());
        for (const Event& e : m.events) {
            putOptional(body, e.title);
            putOptional(body, e.startDate);
            putOptional(body, e.endDate);
            put<char>(body, e.isAllDay ? 1 : 0);
            put<char>(body, e.attendees ? 1 : 0);
            if (e.attendees) {
                put<std::uint64_t>(body, e.attendees->size());
                for (const Participant& p : *e.attendees) {
                    putOptional(body, p.name);
                    putText(body, p.url);
                }
            }
            putOptional(body, e.location);
            putOptional(body, e.notes);
            putOptional(body, e.url);
            putOptional(body, e.uid);
        }
    }
    std::string framed;
    put<std::uint64_t>(framed, body.size());
    return framed + body;
}

std::optional<Message> takeMessage(std::string& bytes, bool& malformed) {
    malformed = false;
    std::uint64_t size = 0;
    if (bytes.size() < sizeof size) return std::nullopt;
    std::memcpy(&size, bytes.data(), sizeof size);
    if (size == 0 || size > kLongest) {
        malformed = true;
        return std::nullopt;
    }
    if (bytes.size() - sizeof size < size) return std::nullopt;
    Reader in(std::string_view(bytes).substr(sizeof size, size));
    Message m;
    m.kind = static_cast<Message::Kind>(in.get<char>());
    switch (m.kind) {
        case Message::access: {
            const auto answer = in.get<std::int32_t>();
            if (answer < 0 || answer > static_cast<std::int32_t>(Access::unreadable)) {
                malformed = true;
                return std::nullopt;
            }
            m.answer = static_cast<Access>(answer);
            break;
        }
        case Message::calendar: {
            for (auto n = in.count(); n > 0 && !in.failed(); --n) m.covered.emplace_back(in.text());
            for (auto n = in.count(); n > 0 && !in.failed(); --n) {
                Event e;
                e.title = in.optionalText();
                e.startDate = in.optionalInstant();
                e.endDate = in.optionalInstant();
                e.isAllDay = in.get<char>() != 0;
                if (in.get<char>()) {
                    e.attendees.emplace();
                    for (auto k = in.count(); k > 0 && !in.failed(); --k) {
                        Participant p;
                        p.name = in.optionalText();
                        p.url = in.text();
                        e.attendees->push_back(std::move(p));
                    }
                }
                e.location = in.optionalText();
                e.notes = in.optionalText();
                e.url = in.optionalText();
                e.uid = in.optionalText();
                m.events.push_back(std::move(e));
            }
            break;
        }
        case Message::done:
            break;
        default:
            malformed = true;
            return std::nullopt;
    }
    if (!in.whole()) {
        malformed = true;
        return std::nullopt;
    }
    bytes.erase(0, sizeof size + size);
    return m;
}

}  // namespace cv::cal::eds
