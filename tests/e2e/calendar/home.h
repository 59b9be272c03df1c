// Runs the built programs as the host does, in a temporary home.

#pragma once

#include <sys/types.h>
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

#include "tests/calendar/files_and_times.h"
#include "tests/support/process.h"

namespace cv::cal::test {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

class Home : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/cvcal-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home = pattern;
        env = {{"HOME", home.string()}, {"TZ", "Europe/Helsinki"}, {"PATH", "/usr/bin:/bin"}};
    }

    void TearDown() override {
        std::error_code ec;
        fs::permissions(home, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(home, ec);
    }

    // Runs the program with args (program path first added here) in the home's environment
    // alone; standard input is empty, standard output goes to outPath when given (e.g.
    // /dev/full), else to a file read back.
    Outcome run(const std::string& program, const std::vector<std::string>& args,
                const std::optional<std::string>& outPath = std::nullopt,
                const std::optional<std::string>& argv0 = std::nullopt) {
        const fs::path outFile = home / ".out";
        const fs::path errFile = home / ".err";
        // Fresh for each run: a redirect appends.
        std::error_code ec;
        fs::remove(outFile, ec);
        fs::remove(errFile, ec);
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        cv::test::ProcessOptions options;
        options.env.assign(env.begin(), env.end());
        options.inheritEnvironment = false;
        options.runAs = runAs;
        options.argv0 = argv0;
        options.out = cv::test::Redirect::file(outPath.value_or(outFile.string()));
        options.err = cv::test::Redirect::file(errFile.string());
        cv::test::Process child(argv, options);
        const cv::test::Exit e = child.finish(std::chrono::minutes(3));
        EXPECT_FALSE(e.timedOut) << program << " did not end within 3 minutes";
        Outcome r;
        r.status = e.exited ? e.status : 128 + e.signal;
        r.out = outPath ? "" : slurp(outFile);
        r.err = slurp(errFile);
        return r;
    }

    Outcome cvcal(const std::vector<std::string>& args) { return run(CVCAL_BIN, args); }

    Outcome sim(const std::string& script, const std::vector<std::string>& args) {
        spit(home / "sim.txt", script);
        env["CVCAL_SIM_SCRIPT"] = (home / "sim.txt").string();
        return run(CVCAL_SIM_BIN, args);
    }

    fs::path vdir() const { return home / ".local/share/calendars/work"; }

    // One event file in the vdir.
    void addEvent(const std::string& name, const std::string& title, long long start,
                  long long end) {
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
