/*
 * Turns a Message into bytes and back. encode puts an eight-byte body size before a kind byte and
 * that kind's fields; takeMessage reads the frame at the front of the caller's buffer through
 * Reader and removes it once the whole body has parsed. Nothing in the bytes names a field, so
 * both functions must keep the same fields, order and widths.
 */
#include "calendar/store/eds/service_wire.h"

#include <cstring>

namespace cv::cal::eds {

namespace {

// A message larger than this is no message of ours.
constexpr std::uint64_t kLongest = std::uint64_t(1) << 32;

// Copies the object's raw bytes, so T must be trivially copyable and match the T given to
// Reader::get.
template <typename T>
void put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void putText(std::string& out, std::string_view text) {
    put<std::uint64_t>(out, text.size());
    out.append(text);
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
        // The size comes from the wire: remove_prefix past the end would be undefined, so it is
        // checked first.
        if (bad || size > rest.size()) {
            bad = true;
            return {};
        }
        std::string out(rest.substr(0, size));
        rest.remove_prefix(size);
        return out;
    }
    // A count of items that each take at least one byte: no more than the bytes left.
    std::uint64_t count() {
        const auto n = get<std::uint64_t>();
        if (n > rest.size()) bad = true;
        return bad ? 0 : n;
    }
    // Bytes left over after the last field also make a message bad.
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
    if (m.kind == Message::calendars) {
        put<std::uint64_t>(body, m.listed.size());
        for (const Listed& l : m.listed) {
            putText(body, l.uid);
            putText(body, l.copy.native());
        }
    }
    if (m.kind == Message::calendar) {
        putText(body, m.uid);
        putText(body, m.components);
        put<std::uint64_t>(body, m.covered.size());
        for (const auto& file : m.covered) putText(body, file.native());
    }
    std::string framed;
    // A done message has a one-byte body, so its frame takes nine bytes.
    put<std::uint64_t>(framed, body.size());
    return framed + body;
}

std::optional<Message> takeMessage(std::string& bytes, bool& malformed) {
    malformed = false;
    std::uint64_t size = 0;
    if (bytes.size() < sizeof size) return std::nullopt;
    std::memcpy(&size, bytes.data(), sizeof size);
    // Checked before waiting for the body, so an impossible size is reported at once. A body holds
    // at least its kind byte.
    if (size == 0 || size > kLongest) {
        malformed = true;
        return std::nullopt;
    }
    // Cannot wrap: at least eight bytes are present here.
    if (bytes.size() - sizeof size < size) return std::nullopt;
    Reader in(std::string_view(bytes).substr(sizeof size, size));
    Message m;
    m.kind = static_cast<Message::Kind>(in.get<char>());
    switch (m.kind) {
        case Message::access: {
            const auto answer = in.get<std::int32_t>();
            // A cut-off answer reads as 0 and passes here; the whole() check below refuses it.
            if (answer < 0 || answer > static_cast<std::int32_t>(Access::unreadable)) {
                malformed = true;
                return std::nullopt;
            }
            m.answer = static_cast<Access>(answer);
            break;
        }
        case Message::calendars:
            for (auto n = in.count(); n > 0 && !in.failed(); --n) {
                Listed l;
                l.uid = in.text();
                l.copy = in.text();
                m.listed.push_back(std::move(l));
            }
            break;
        case Message::calendar:
            m.uid = in.text();
            m.components = in.text();
            for (auto n = in.count(); n > 0 && !in.failed(); --n) m.covered.emplace_back(in.text());
            break;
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
    // Comes last because the Reader's view points into bytes; the message holds its own copies.
    bytes.erase(0, sizeof size + size);
    return m;
}

}  // namespace cv::cal::eds
