/*
 * Turns script text into a Script and keeps the one the program runs with. parseScript() splits
 * each line into words and gives them to line(), which passes hal and engine settings on to
 * halLine() and engineLine(). The number readers below these throw Bad, and parseScript() catches
 * it and adds the line number. script() runs all this once, at its first call, and ends the
 * process on a bad number.
 */
#include "audio/platform/sim/script.h"

#include <sysexits.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/number_text.h"
#include "common/write_all.h"

namespace cv::sim {

namespace {

using Words = std::vector<std::string>;

// Thrown inside the parser only; parseScript() turns it into its result.
struct Bad {
    std::string word;
};

// The fallback stands in for a missing word only; a word that is present but is not a number
// throws.
double real(const Words& w, std::size_t i, double fallback) {
    if (i >= w.size()) return fallback;
    const std::optional<double> value = numberText(w[i]);
    if (!value) throw Bad{w[i]};
    return *value;
}

// The fallback is returned without a range check, so a caller can pass one outside lo..hi to mark
// a missing word.
int64_t whole(const Words& w, std::size_t i, int64_t lo, int64_t hi, int64_t fallback) {
    if (i >= w.size()) return fallback;
    const std::optional<double> value = numberText(w[i]);
    // Written so that NaN fails too; the bounds are exact in a double.
    if (!value || !(*value >= double(lo) && *value <= double(hi)) || std::floor(*value) != *value)
        throw Bad{w[i]};
    return static_cast<int64_t>(*value);
}

constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();
constexpr int64_t kIntMin = std::numeric_limits<int32_t>::min();
constexpr int64_t kUintMax = std::numeric_limits<uint32_t>::max();

// Both spellings of a status meet in the same 32 bits: -1 wraps to 0xFFFFFFFF in the cast to
// uint32_t, just as a written 0xFFFFFFFF does.
hal::Status status(const Words& w, std::size_t i) {
    return static_cast<hal::Status>(static_cast<uint32_t>(whole(w, i, kIntMin, kUintMax, 0)));
}

uint32_t channels(const Words& w, std::size_t i, uint32_t fallback) {
    return static_cast<uint32_t>(whole(w, i, 0, kUintMax, fallback));
}

std::chrono::milliseconds ms(const Words& w, std::size_t i) {
    return std::chrono::milliseconds(whole(w, i, 0, kIntMax, 0));
}

std::optional<std::string> uidOrNone(const std::string& word) {
    if (word == "none") return std::nullopt;
    return word;
}

// Optional fields are overwritten by a later line, vectors grow by one entry. A line with too few
// words matches no branch and is ignored.
void halLine(const Words& w, Script::Hal& hal) {
    const std::string& what = w[0];
    if (what == "fail" && w.size() >= 3) {
        // Numbers are read before the operation is looked up, so a bad number refuses the script
        // even on a line that would otherwise be ignored.
        const hal::Status s = status(w, 2);
        const int nth = static_cast<int>(whole(w, 3, 0, kIntMax, 0));
        if (const auto op = halOpNamed(w[1])) hal.failures.push_back({*op, s, nth});
    } else if (what == "output" && w.size() >= 2) {
        hal.output = uidOrNone(w[1]);
    } else if (what == "process" && w.size() >= 3) {
        const auto object = static_cast<hal::ObjectID>(whole(w, 2, 0, kUintMax, 0));
        if (w[1] == "parent" || w[1] == "self") hal.processes.push_back({w[1] == "parent", object});
    } else if (what == "format" && w.size() >= 3) {
        hal.format = Script::Format{real(w, 1, 0), channels(w, 2, 0)};
    } else if (what == "tone" && w.size() >= 2) {
        hal.tone = real(w, 1, 0);
    } else if (what == "outputchange" && w.size() >= 3) {
        hal.outputChanges.push_back({ms(w, 1), uidOrNone(w[2])});
    }
}

// Missing words mostly have defaults here: "engine format" alone means 48000 Hz with 1 channel,
// and "engine tone" alone 1000 Hz.
void engineLine(const Words& w, Script::Engine& engine) {
    const std::string& what = w[0];
    if (what == "format") {
        engine.format = Script::Format{real(w, 1, 48000), channels(w, 2, 1)};
    } else if (what == "startfail") {
        // A script cannot write -1 itself, because the lower bound is 0; it arises only from the
        // missing count.
        engine.startFailures = static_cast<int>(whole(w, 1, 0, kIntMax, -1));
    } else if (what == "tone") {
        engine.tone = real(w, 1, 1000);
    } else if (what == "change" && w.size() >= 4) {
        engine.changes.push_back({ms(w, 1), {real(w, 2, 0), channels(w, 3, 0)}});
    }
}

void line(const std::string& key, const Words& w, Script& s) {
    if (key == "hal" && !w.empty()) {
        halLine(w, s.hal);
    } else if (key == "engine" && !w.empty()) {
        engineLine(w, s.engine);
    } else if (key == "auth" && !w.empty()) {
        s.auth.status = static_cast<int>(whole(w, 0, kIntMin, kIntMax, 0));
    } else if (key == "answer" && !w.empty()) {
        // Any first word other than "granted" counts as a refusal.
        s.auth.granted = w[0] == "granted";
        if (w.size() > 1)
            s.auth.statusAfterAnswer = static_cast<int>(whole(w, 1, kIntMin, kIntMax, 0));
    }
}

}  // namespace

std::variant<Script, BadNumber> parseScript(const std::string& text) {
    Script result;
    std::istringstream in(text);
    std::string raw;
    for (int number = 1; std::getline(in, raw); ++number) {
        // The cut comes before the split into words, so a '#' inside a word ends it too: "output
        // a#b" names the UID "a".
        if (const auto hash = raw.find('#'); hash != std::string::npos) raw.erase(hash);
        std::istringstream words(raw);
        std::string key;
        // Blank lines and pure comments are skipped but still counted, so the reported number
        // matches the file.
        if (!(words >> key)) continue;
        Words w;
        for (std::string word; words >> word;) w.push_back(word);
        try {
            line(key, w, result);
        } catch (const Bad& bad) {
            // The first bad number ends the parse, and the settings gathered so far are dropped
            // with it.
            return BadNumber{number, bad.word};
        }
    }
    return result;
}

const std::optional<Script>& script() {
    // The initialiser of a function-local static runs once; threads that call meanwhile wait for
    // it.
    static const std::optional<Script> read = []() -> std::optional<Script> {
        const char* path = std::getenv("CVAUDIO_SIM_SCRIPT");
        if (path == nullptr) return std::nullopt;
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        auto parsed = parseScript(text.str());
        if (auto* bad = std::get_if<BadNumber>(&parsed)) {
            const std::string message = "cvaudio-sim: script line " + std::to_string(bad->line) +
                                        ": bad number \"" + bad->word + "\"\n";
            writeAll(STDERR_FILENO, message);
            _exit(EX_DATAERR);  // other threads may run: no static destructors
        }
        // An empty file gives a Script with nothing set, which differs from no script: halWorld()
        // still applies it and so turns the clock on.
        return std::get<Script>(std::move(parsed));
    }();
    return read;
}

}  // namespace cv::sim
