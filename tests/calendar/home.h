// Runs the built programs as the host does, in a temporary home.

#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace cv::cal::test {

namespace fs = std::filesystem;

// What one finished run left behind. The status is the exit code, or 128 plus the signal number if
// a signal ended the program.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is a temporary, so the file is flushed and closed before the function returns and a
// program started next sees all of it.
inline void spit(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline long long nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Formats in UTC, whatever TZ says. The result must fit in 39 characters plus the terminator; the
// ISO form takes 20.
inline std::string stamp(long long t, const char* format) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char text[40];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

inline std::string icsTime(long long t) {
    return stamp(t, "%Y%m%dT%H%M%SZ");
}
inline std::string isoTime(long long t) {
    return stamp(t, "%Y-%m-%dT%H:%M:%SZ");
}

// Gives each test its own home folder and environment. Tests change env, runAs or files first,
// then call run() or one of its wrappers, which read them at that moment.
class Home : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/cvcal-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home = pattern;
        env = {{"HOME", home.string()}, {"TZ", "Europe/Helsinki"}, {"PATH", "/usr/bin:/bin"}};
    }

    void TearDown() override {
        std::error_code ec;
        // Without owner access to the folder its contents could not be listed and removed. The
        // error_code overloads keep a failure here from throwing.
        fs::permissions(home, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(home, ec);
    }

    // Runs the program with args (program path first added here); standard input is empty,
    // standard output goes to outPath when given (e.g. /dev/full), else to a file read back.
    Outcome run(const std::string& program, const std::vector<std::string>& args,
                const std::optional<std::string>& outPath = std::nullopt,
                const std::optional<std::string>& argv0 = std::nullopt) {
        const fs::path outFile = home / ".out";
        const fs::path errFile = home / ".err";
        // argv0 changes only the name the program sees; the file executed is still program.
        std::vector<std::string> argv{argv0.value_or(program)};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> envText;
        for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
        const pid_t pid = fork();
        if (pid == 0) {
            const int in = open("/dev/null", O_RDONLY);
            const int out = open(outPath ? outPath->c_str() : outFile.c_str(),
                                 O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Codes 125 to 127 mark failures before the program starts: 126 for opening the files,
            // 125 for changing user, 127 for execve.
            if (in < 0 || out < 0 || err < 0) _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            // The order matters: once setuid has given up root, the groups can no longer be
            // changed. The output files are already open by now, so the new user needs no right to
            // create them.
            if (runAs &&
                (setgroups(0, nullptr) != 0 || setgid(*runAs) != 0 || setuid(*runAs) != 0)) {
                _exit(125);
            }
            // These arrays point into argv and envText, which must stay alive and unchanged until
            // execve. The environment passed is env alone; nothing is inherited from the test
            // process.
            std::vector<char*> a, e;
            for (std::string& s : argv) a.push_back(s.data());
            for (std::string& s : envText) e.push_back(s.data());
            a.push_back(nullptr);
            e.push_back(nullptr);
            execve(program.c_str(), a.data(), e.data());
            // _exit, unlike exit, does not flush the stdio buffers copied from the parent, which
            // would print the test output twice.
            _exit(127);
        }
        Outcome r;
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = outPath ? "" : slurp(outFile);
        r.err = slurp(errFile);
        return r;
    }

    Outcome cvcal(const std::vector<std::string>& args) { return run(CVCAL_BIN, args); }

    // The script variable stays in env, so later runs in the same test get it too.
    Outcome sim(const std::string& script, const std::vector<std::string>& args) {
        spit(home / "sim.txt", script);
        env["CVCAL_SIM_SCRIPT"] = (home / "sim.txt").string();
        return run(CVCAL_SIM_BIN, args);
    }

    fs::path vdir() const { return home / ".local/share/calendars/work"; }

    // One event file in the vdir.
    void addEvent(const std::string& name, const std::string& title, long long start,
                  long long end) {
        // The name serves as file name and UID, so adding the same name again replaces the event.
        // The title goes in unescaped and must already be valid iCalendar text.
        spit(vdir() / (name + ".ics"),
             "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//cv tests//EN\nBEGIN:VEVENT\nUID:" + name +
                 "\nSUMMARY:" + title + "\nDTSTART:" + icsTime(start) + "\nDTEND:" + icsTime(end) +
                 "\nEND:VEVENT\nEND:VCALENDAR\n");
    }

    fs::path home;
    std::map<std::string, std::string> env;
    std::optional<uid_t> runAs;  // run the program as this user (and group of the same id)
};

}  // namespace cv::cal::test
