#include "calendar/store/thunderbird/profiles.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "calendar/store/ics/sources.h"
#include "calendar/store/key_file.h"

namespace cv::cal::thunderbird {

namespace fs = std::filesystem;

std::vector<fs::path> profileRoots() {
    const fs::path h = ics::homeDirectory();
    return {h / ".thunderbird", h / "snap/thunderbird/common/.thunderbird",
            h / ".var/app/org.mozilla.Thunderbird/.thunderbird",
            h / ".var/app/net.thunderbird.Thunderbird/.thunderbird"};
}

std::vector<fs::path> profilesInUse(const fs::path& root) {
    const auto profiles = readKeyFile(root / "profiles.ini");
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
        if (name.starts_with("Install")) choose(folder(valueOf(keys, "Default"), true));
    }
    if (chosen.empty()) {
        for (const auto& [name, keys] : readKeyFile(root / "installs.ini")) {
            choose(folder(valueOf(keys, "Default"), true));
        }
    }
    if (!chosen.empty()) return chosen;

    std::vector<fs::path> all;
    for (const auto& [name, keys] : profiles) {
        if (!name.starts_with("Profile")) continue;
        const fs::path p = folder(valueOf(keys, "Path"), valueOf(keys, "IsRelative") != "0");
        if (valueOf(keys, "Default") == "1") choose(p);
        all.push_back(p);
    }
    if (chosen.empty() && all.size() == 1) choose(all.front());
    return chosen;
}

}  // namespace cv::cal::thunderbird
