/*
 * Turns the text of a Thunderbird prefs.js into the list of calendars registered in it. Reader
 * parses the statements into a map from preference name to typed value; registeredCalendarsOf then
 * gathers the names under one branch into a record per calendar id and drops the records without a
 * type or a uri. Reader's methods share the position i, and a failed one may leave it in the
 * middle of a statement, so all() puts it back before it looks for the next.
 */
#include "calendar/store/thunderbird/prefs.h"

#include <cctype>
#include <charconv>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <variant>

#include "calendar/store/bounded_file.h"
#include "common/utf8.h"

namespace cv::cal::thunderbird {

namespace {

using Value = std::variant<std::string, bool, long long>;

// Reads the preference calls of a prefs.js: pref, user_pref and sticky_pref with a quoted name
// and a string, boolean or integer value. Comments are skipped; anything else that does not
// fit is passed over up to the next semicolon, as a damaged line costs only itself.
class Reader {
  public:
    explicit Reader(std::string_view text) : s(text) {}

    // A later statement for the same name replaces the earlier value. Each turn moves i past a
    // whole statement or at least one character, so the loop ends on damaged text too.
    std::map<std::string, Value> all() {
        std::map<std::string, Value> prefs;
        while (skipSpace(), i < s.size()) {
            // Kept because a failed call() may have run far ahead. In user_pref("a, 1);
            // user_pref("b", 2); the unclosed name swallows everything up to the quote before b;
            // going back here and stopping at the first semicolon saves the second statement.
            const std::size_t at = i;
            if (auto pref = call()) {
                prefs[pref->first] = std::move(pref->second);
            } else {
                // Past the statement's semicolon.
                i = at;
                while (i < s.size() && s[i] != ';') ++i;
                if (i < s.size()) ++i;
            }
        }
        return prefs;
    }

  private:
    std::optional<std::pair<std::string, Value>> call() {
        std::string word;
        while (i < s.size() && (std::isalpha(static_cast<unsigned char>(s[i])) || s[i] == '_')) {
            word += s[i++];
        }
        if (word != "user_pref" && word != "pref" && word != "sticky_pref") return std::nullopt;
        if (!punct('(')) return std::nullopt;
        auto name = quoted();
        if (!name || !punct(',')) return std::nullopt;
        skipSpace();
        std::optional<Value> value;
        if (i < s.size() && s[i] == '"') {
            if (auto v = quoted()) value = std::move(*v);
        } else if (s.substr(i, 4) == "true") {
            i += 4;
            value = true;
        } else if (s.substr(i, 5) == "false") {
            i += 5;
            value = false;
        } else {
            // The sign and digits are measured with j, and i moves only once the number is
            // accepted. from_chars takes a minus sign but no plus, so a plus is stepped over
            // first; a sign without digits fails the j > digits test.
            std::size_t j = i;
            if (j < s.size() && (s[j] == '-' || s[j] == '+')) ++j;
            const std::size_t digits = j;
            while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
            // A number out of range is a damaged statement like any other.
            long long number = 0;
            const char* from = s.data() + (s[i] == '+' ? i + 1 : i);
            const char* to = s.data() + j;
            const auto [stop, error] = std::from_chars(from, to, number);
            if (j > digits && error == std::errc{} && stop == to) {
                value = number;
                i = j;
            }
        }
        // The closing semicolon is required, so a statement cut off at the end of the text is
        // dropped rather than half believed. This also refuses a value with trailing letters, such
        // as trueish.
        if (!value || !punct(')') || !punct(';')) return std::nullopt;
        return std::pair{std::move(*name), std::move(*value)};
    }

    std::optional<std::string> quoted() {
        skipSpace();
        if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) return std::nullopt;
        const char quote = s[i++];
        std::string out;
        while (i < s.size() && s[i] != quote) {
            char c = s[i++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i >= s.size()) return std::nullopt;
            c = s[i++];
            switch (c) {
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'x':
                case 'u': {
                    const std::size_t digits = c == 'x' ? 2 : 4;
                    std::uint32_t code = 0;
                    if (!hex(digits, code)) return std::nullopt;
                    // A surrogate pair, as the writer escapes characters beyond the BMP.
                    if (code >= 0xD800 && code < 0xDC00 && s.substr(i, 2) == "\\u") {
                        const std::size_t back = i;
                        i += 2;
                        std::uint32_t low = 0;
                        if (hex(4, low) && low >= 0xDC00 && low < 0xE000) {
                            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            // Not a low half: go back to the backslash, so that the main loop
                            // reads this escape as a character of its own.
                            i = back;
                        }
                    }
                    utf8::append(out, code);
                    break;
                }
                // Any other escaped character stands for itself, which covers the backslash and
                // both quotes.
                default:
                    out += c;
                    break;
            }
        }
        if (i >= s.size()) return std::nullopt;
        ++i;
        return out;
    }

    // Adds exactly the given number of hex digits onto code, so the caller must pass it as zero.
    // On failure i stays put, but code may already hold some of the digits.
    bool hex(std::size_t digits, std::uint32_t& code) {
        if (i + digits > s.size()) return false;
        for (std::size_t k = 0; k < digits; ++k) {
            const char c = s[i + k];
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
            code = code * 16 + static_cast<std::uint32_t>(
                                   std::isdigit(static_cast<unsigned char>(c))
                                       ? c - '0'
                                       : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        }
        i += digits;
        return true;
    }

    bool punct(char c) {
        skipSpace();
        if (i >= s.size() || s[i] != c) return false;
        ++i;
        return true;
    }

    void skipSpace() {
        for (;;) {
            while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
            if (s.substr(i, 2) == "//" || (i < s.size() && s[i] == '#')) {
                while (i < s.size() && s[i] != '\n') ++i;
            } else if (s.substr(i, 2) == "/*") {
                const auto end = s.find("*/", i + 2);
                i = end == std::string_view::npos ? s.size() : end + 2;
            } else {
                return;
            }
        }
    }

    std::string_view s;
    std::size_t i = 0;
};

// A flag as Thunderbird's calendar code writes it: a boolean, or (the CalDAV and ICS providers
// after server errors) the string "true" or "false".
std::optional<bool> flagOf(const Value& value) {
    if (const auto* flag = std::get_if<bool>(&value)) return *flag;
    if (const auto* str = std::get_if<std::string>(&value)) {
        if (*str == "true") return true;
        if (*str == "false") return false;
    }
    // A number or any other string is no flag, and the caller then leaves its field as it was.
    return std::nullopt;
}

}  // namespace

std::vector<RegisteredCalendar> registeredCalendarsOf(const std::string& text) {
    constexpr std::string_view branch = "calendar.registry.";
    std::map<std::string, RegisteredCalendar> byId;
    for (auto& [name, value] : Reader(text).all()) {
        if (!name.starts_with(branch)) continue;
        // The id ends at the first dot after the branch and the key is all the rest, dots
        // included: calendar.registry.abc.cache.enabled gives id "abc" and key "cache.enabled".
        const auto dot = name.find('.', branch.size());
        if (dot == std::string::npos) continue;
        const std::string id = name.substr(branch.size(), dot - branch.size());
        const std::string key = name.substr(dot + 1);
        RegisteredCalendar& c = byId[id];
        c.id = id;
        const auto* str = std::get_if<std::string>(&value);
        const auto flag = flagOf(value);
        if (key == "type" && str) c.type = *str;
        if (key == "uri" && str) c.uri = *str;
        if (key == "name" && str) c.name = *str;
        // Here and below, flag tests whether there is a flag at all and *flag is its value, so an
        // explicit false is stored too.
        if (key == "disabled" && flag) c.disabled = *flag;
        if (key == "auto-enabled" && flag) c.autoEnabled = *flag;
        if (key == "calendar-main-in-composite" && flag) c.shown = *flag;
        if (key == "cache.enabled" && flag) c.cacheEnabled = *flag;
    }
    // Any key under an id makes a record, even one left over by itself, so completeness is judged
    // only after all keys are in. The result is ordered by id, not by place in the text.
    std::vector<RegisteredCalendar> calendars;
    for (auto& [id, c] : byId) {
        if (!c.type.empty() && !c.uri.empty()) calendars.push_back(std::move(c));
    }
    return calendars;
}

std::vector<RegisteredCalendar> registeredCalendars(const std::filesystem::path& prefsJs) {
    return registeredCalendarsOf(readSettingsFile(prefsJs));
}

}  // namespace cv::cal::thunderbird
