#include "calendar/store/thunderbird/profiles.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "calendar/store/ics/sources.h"

namespace cv::cal::thunderbird {

namespace fs = std::filesystem;

namespace {

// An INI file as its sections in file order, each with its keys.
using Section = std::map<std::string, std::string>;
std::vector<std::pair<std::string, Section>> readIni(const fs::path& path) {
    std::vector<std::pair<std::string, Section>> sections;
    std::ifstream in(path);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        // A file saved by an editor that writes a byte order mark still reads (Mozilla's own
        // reader skips it).
        if (first && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
        first = false;
        line = ics::trimmed(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            sections.emplace_back(line.substr(1, line.size() - 2), Section{});
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos || sections.empty()) continue;
        sections.back().second[ics::trimmed(line.substr(0, eq))] =
            ics::trimmed(line.substr(eq + 1));
    }
    return sections;
}

std::string get(const Section& s, const std::string& key) {
    const auto it = s.find(key);
    return it == s.end() ? std::string() : it->second;
}

}  // namespace

std::vector<fs::path> profileRoots() {
    const fs::path h = ics::homeDirectory();
    return {h / ".thunderbird", h / "snap/thunderbird/common/.thunderbird",
            h / ".var/app/org.mozilla.Thunderbird/.thunderbird",
            h / ".var/app/net.thunderbird.Thunderbird/.thunderbird"};
}

std::vector<fs::path> profilesInUse(const fs::path& root) {
    const auto profiles = readIni(root / "profiles.ini");
    // A profile's folder as profiles.ini and installs.ini write it: relative to the root or
    // absolute.
    auto folder = [&](const std::string& path, bool relative) -> fs::path {
        if (path.empty()) return {};
        return relative || path[0] != '/' ? root / path : fs::path(path);
    };
    std::vector<fs::path> chosen;
    auto choose = [&](const fs::path& p) {
        std::error_code ec;
        if (p.empty() || !fs::is_directory(p, ec)) return;
        if (std::find(chosen.begin(), chosen.end(), p) == chosen.end()) chosen.push_back(p);
    };

    // Each installation names the profile it runs with; installs.ini repeats those sections
    // under the bare hash, for older releases that did not write them into profiles.ini.
    for (const auto& [name, keys] : profiles) {
        if (name.starts_with("Install")) choose(folder(get(keys, "Default"), true));
    }
    if (chosen.empty()) {
        for (const auto& [name, keys] : readIni(root / "installs.ini")) {
            choose(folder(get(keys, "Default"), true));
        }
    }
    if (!chosen.empty()) return chosen;

    std::vector<fs::path> all;
    for (const auto& [name, keys] : profiles) {
        if (!name.starts_with("Profile")) continue;
        const fs::path p = folder(get(keys, "Path"), get(keys, "IsRelative") != "0");
        if (get(keys, "Default") == "1") choose(p);
        all.push_back(p);
    }
    if (chosen.empty() && all.size() == 1) choose(all.front());
    return chosen;
}

}  // namespace cv::cal::thunderbird
