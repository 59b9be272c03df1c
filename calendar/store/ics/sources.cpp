#include "calendar/store/ics/sources.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "calendar/store/bounded_file.h"
#include "calendar/store/ics/bounds.h"
#include "calendar/store/key_file.h"

namespace cv::cal::ics {

namespace fs = std::filesystem;

namespace {

// An XDG base directory: the variable when it holds an absolute path, else the fallback.
fs::path xdgDir(const char* variable, const char* fallback) {
    const char* v = std::getenv(variable);
    if (v && v[0] == '/') return v;
    return homeDirectory() / fallback;
}

fs::path dataHome() {
    return xdgDir("XDG_DATA_HOME", ".local/share");
}

std::string expandTilde(const std::string& path) {
    if (path == "~") return homeDirectory().string();
    if (path.starts_with("~/")) return (homeDirectory() / path.substr(2)).string();
    return path;
}

struct GlobFree {
    void operator()(glob_t* g) const { globfree(g); }
};

// The index of the brace that closes the one at open, or npos.
std::size_t closingBrace(const std::string& p, std::size_t open) {
    int depth = 0;
    for (std::size_t i = open; i < p.size(); ++i) {
        if (p[i] == '\\') {
            ++i;
        } else if (p[i] == '{') {
            ++depth;
        } else if (p[i] == '}' && --depth == 0) {
            return i;
        }
    }
    return std::string::npos;
}

// Brace alternatives as the shell writes them, a{b,c}d giving abd and acd, nested too, into
// out; false once more than maxGlobPatterns would come out, so that a few groups of many
// alternatives cost no more than the bound.
bool expandBraces(const std::string& pattern, std::vector<std::string>& out) {
    std::size_t open = std::string::npos;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            ++i;
        } else if (pattern[i] == '{') {
            open = i;
            break;
        }
    }
    const std::size_t close = open == std::string::npos ? open : closingBrace(pattern, open);
    if (close == std::string::npos) {
        if (out.size() >= maxGlobPatterns) return false;
        out.push_back(pattern);
        return true;
    }
    const std::string head = pattern.substr(0, open);
    const std::string tail = pattern.substr(close + 1);
    std::size_t from = open + 1;
    int depth = 0;
    for (std::size_t i = from; i <= close; ++i) {
        const char c = pattern[i];
        if (c == '\\' && i < close) {
            ++i;
            continue;
        }
        if (c == '{') ++depth;
        if (c == '}' && i < close) --depth;
        if ((c == ',' && depth == 0) || i == close) {
            if (!expandBraces(head + pattern.substr(from, i - from) + tail, out)) return false;
            from = i + 1;
        }
    }
    return true;
}

// The paths of a pattern with braces and wildcards, appended to out while fewer than
// maxGlobPaths are there; a pattern of more alternatives than maxGlobPatterns names nothing.
void globPaths(const std::string& pattern, std::vector<fs::path>& out) {
    std::vector<std::string> patterns;
    if (!expandBraces(pattern, patterns)) return;
    for (const std::string& p : patterns) {
        glob_t g{};
        const int rc = glob(p.c_str(), GLOB_NOSORT, nullptr, &g);
        const std::unique_ptr<glob_t, GlobFree> guard(&g);
        if (rc != 0) continue;
        std::vector<fs::path> found;
        for (std::size_t i = 0; i < g.gl_pathc && out.size() + found.size() < maxGlobPaths; ++i) {
            found.emplace_back(g.gl_pathv[i]);
        }
        std::sort(found.begin(), found.end());
        for (fs::path& f : found) out.push_back(std::move(f));
        if (out.size() >= maxGlobPaths) return;
    }
}

// Calendar paths of khal's configuration: the "path" of each [[calendar]] under
// [calendars], except birthday calendars, which hold vCards. Glob patterns (used by
// "type = discover") are expanded.
std::vector<fs::path> khalPaths() {
    std::istringstream in(
        readSettingsFile(xdgDir("XDG_CONFIG_HOME", ".config") / "khal" / "config"));
    std::vector<fs::path> out;
    bool inCalendars = false;
    std::string path, type;
    auto flush = [&] {
        if (!path.empty() && type != "birthdays") {
            globPaths(expandTilde(path), out);
        }
        path.clear();
        type.clear();
    };
    std::string line;
    while (std::getline(in, line)) {
        const std::string t = trimmed(line);
        if (t.empty() || t[0] == '#') continue;
        if (t.starts_with("[[")) {
            flush();
            continue;
        }
        if (t[0] == '[') {
            flush();
            inCalendars = t == "[calendars]";
            continue;
        }
        if (!inCalendars) continue;
        const auto eq = t.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trimmed(t.substr(0, eq));
        const std::string value = trimmed(t.substr(eq + 1));
        if (key == "path") path = value;
        if (key == "type") type = value;
    }
    flush();
    return out;
}

// Whether Evolution's key file of a local calendar (its folder's name is the calendar's id,
// but for the built-in one) leaves it on: a calendar the user turned off or unticked stays out,
// as the service leaves it out. No key file: on.
bool evolutionShows(const fs::path& folder) {
    const std::string id =
        folder.filename() == "system" ? "system-calendar" : folder.filename().string();
    const fs::path keyFile =
        xdgDir("XDG_CONFIG_HOME", ".config") / "evolution" / "sources" / (id + ".source");
    for (const auto& [group, keys] : readKeyFile(keyFile)) {
        const char* onOff = group == "Data Source" ? "Enabled"
                            : group == "Calendar"  ? "Selected"
                                                   : nullptr;
        const std::string value = onOff ? valueOf(keys, onOff) : "";
        if (value == "false" || value == "0") return false;
    }
    return true;
}

bool isDir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool isFile(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// A folder that is there but cannot be listed: what it holds is hidden, not absent.
bool unlistable(const fs::path& dir) {
    DIR* d = opendir(dir.c_str());
    if (d) {
        closedir(d);
        return false;
    }
    return errno != ENOENT && errno != ENOTDIR;
}

std::vector<fs::path> subdirectories(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeEc;
        if (it->is_directory(typeEc)) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct DirClose {
    void operator()(DIR* d) const { closedir(d); }
};

// The folders and files already read, by device and inode: a link back to a parent, or two
// names of one folder, must not list its events twice.
struct Visited {
    std::set<std::pair<dev_t, ino_t>> folders;
    std::set<std::pair<dev_t, ino_t>> files;
};

// The .ics files of one folder, sorted by name, appended to files; its subfolders to
// subfolders when asked. One readdir pass: a vdir holds thousands of files, and
// directory_iterator builds a path object for each. A folder or file seen before adds nothing.
void listFolder(const std::string& dir, std::vector<std::string>& files,
                std::vector<std::string>* subfolders, Visited& visited) {
    const std::unique_ptr<DIR, DirClose> d(opendir(dir.c_str()));
    if (!d) return;
    struct stat self {};
    if (fstat(dirfd(d.get()), &self) != 0) return;
    if (!visited.folders.emplace(self.st_dev, self.st_ino).second) return;
    std::vector<std::pair<std::string, ino_t>> here;
    while (const dirent* entry = readdir(d.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = entry->d_type;
        dev_t device = self.st_dev;
        ino_t inode = entry->d_ino;
        const std::string full = dir + "/" + std::string(name);
        if (type == DT_UNKNOWN || type == DT_LNK) {
            struct stat st {};
            if (stat(full.c_str(), &st) != 0) continue;
            type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
            device = st.st_dev;
            inode = st.st_ino;
        }
        if (type == DT_REG && name.size() > 4 && name.ends_with(".ics")) {
            if (visited.files.emplace(device, inode).second) here.emplace_back(full, inode);
        } else if (type == DT_DIR && subfolders) {
            subfolders->push_back(full);
        }
    }
    std::sort(here.begin(), here.end());
    for (auto& f : here) files.push_back(std::move(f.first));
}

void addFiles(const Source& source, std::vector<std::string>& files, Visited& visited) {
    if (source.isFile) {
        struct stat st {};
        if (stat(source.path.c_str(), &st) != 0 ||
            visited.files.emplace(st.st_dev, st.st_ino).second) {
            files.push_back(source.path.native());
        }
        return;
    }
    // A collection's events, and those of the collections one level down (vdirsyncer keeps
    // an account's collections as subfolders).
    std::vector<std::string> subfolders;
    listFolder(source.path.native(), files, &subfolders, visited);
    std::sort(subfolders.begin(), subfolders.end());
    for (const std::string& dir : subfolders) listFolder(dir, files, nullptr, visited);
}

}  // namespace

fs::path defaultCollection() {
    return dataHome() / "calendars" / "default";
}

std::vector<Source> findSources() {
    std::vector<Source> candidates;
    // A parent folder that cannot be listed counts as a source that cannot be read.
    const fs::path evolution = dataHome() / "evolution" / "calendar";
    if (unlistable(evolution)) candidates.push_back({evolution, false});
    for (const fs::path& dir : subdirectories(evolution)) {
        if (isFile(dir / "calendar.ics") && evolutionShows(dir)) {
            candidates.push_back({dir / "calendar.ics", true});
        }
    }
    const fs::path collections = dataHome() / "calendars";
    if (unlistable(collections)) candidates.push_back({collections, false});
    for (const fs::path& dir : subdirectories(collections)) {
        candidates.push_back({dir, false});
    }
    for (const fs::path& p : khalPaths()) {
        if (isDir(p)) candidates.push_back({p, false});
    }
    // khal usually points at the same vdirs as the data home: read each place once.
    std::vector<Source> sources;
    std::set<fs::path> seen;
    for (Source& s : candidates) {
        std::error_code ec;
        fs::path key = fs::weakly_canonical(s.path, ec);
        if (ec) key = s.path;
        if (seen.insert(key).second) sources.push_back(std::move(s));
    }
    return sources;
}

bool readable(const Source& source) {
    // Without blocking: a FIFO put where a calendar file was is no calendar.
    const int fd = open(source.path.c_str(),
                        O_RDONLY | O_CLOEXEC | O_NONBLOCK | (source.isFile ? 0 : O_DIRECTORY));
    if (fd < 0) return false;
    struct stat st {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (source.isFile && !regular) return false;
    // A folder must also be searchable for its files to be opened.
    return source.isFile || access(source.path.c_str(), X_OK) == 0;
}

std::vector<fs::path> calendarFiles(const Source& source) {
    std::vector<std::string> files;
    Visited visited;
    addFiles(source, files, visited);
    return {files.begin(), files.end()};
}

std::vector<fs::path> calendarFiles(const std::vector<Source>& sources) {
    const std::vector<std::string> files = calendarFilePaths(sources);
    return {files.begin(), files.end()};
}

std::vector<std::string> calendarFilePaths(const std::vector<Source>& sources) {
    std::vector<std::string> files;
    Visited visited;
    for (const Source& s : sources) addFiles(s, files, visited);
    return files;
}

fs::path homeDirectory() {
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') return h;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return "/nonexistent";
}

std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

}  // namespace cv::cal::ics
