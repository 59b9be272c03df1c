/*
 * Turns INI-style text into an ordered list of groups, one line at a time: a bracketed line opens
 * a group and each key=value line goes into the last one opened, so a group name that occurs twice
 * gives two entries.
 */
#include "calendar/store/key_file.h"

#include <sstream>

#include "calendar/store/bounded_file.h"
#include "calendar/store/ics/sources.h"

namespace cv::cal {

std::vector<std::pair<std::string, KeyGroup>> readKeyFile(const std::filesystem::path& path) {
    return keyFileOf(readSettingsFile(path));
}

std::vector<std::pair<std::string, KeyGroup>> keyFileOf(const std::string& text) {
    std::vector<std::pair<std::string, KeyGroup>> groups;
    std::istringstream in(text);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        // Some editors save a byte order mark; Mozilla's own reader skips it.
        if (first && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
        first = false;
        line = ics::trimmed(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        // A lone "[" fails the second test, so a line that passes has at least two characters and
        // size() - 2 cannot wrap.
        if (line.front() == '[' && line.back() == ']') {
            groups.emplace_back(line.substr(1, line.size() - 2), KeyGroup{});
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos || groups.empty()) continue;
        // Split at the first '=': "a=b=c" gives key "a" and value "b=c".
        groups.back().second[ics::trimmed(line.substr(0, eq))] = ics::trimmed(line.substr(eq + 1));
    }
    return groups;
}

std::string valueOf(const KeyGroup& group, const std::string& key) {
    const auto it = group.find(key);
    return it == group.end() ? std::string() : it->second;
}

}  // namespace cv::cal
