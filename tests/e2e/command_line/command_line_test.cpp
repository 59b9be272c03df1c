// What a person at a terminal and a host see of each program's command line: --help and
// --version come first, anything else chooses the mode it always chose, and cvaudio writes no
// frames onto a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tools/frame_reader.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tap-failure line of a capture without a sound server: proof that capture was chosen.
const std::string kNoTap = "cvaudio: koneen ääni: prosessitappi ei käynnisty (";
const std::string kTerminalLine =
    "cvaudio: vakiotuloste on pääte, eikä binäärikehyksiä kirjoiteta sinne: ohjaa ne putkella "
    "cvframesiin tai tiedostoon (cvaudio --koe | cvframes; sleep 5 | cvaudio > kehykset); "
    "ohje: cvaudio --help\n";

struct TempHome {
    fs::path path;
    TempHome() {
        std::string t = (fs::temp_directory_path() / "cvcmdline.XXXXXX").string();
        if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
        path = t;
    }
    ~TempHome() { fs::remove_all(path); }
};

// No sound server anywhere: a capture fails at once, and a permission word is "tuntematon".
cv::test::RunOptions noServer(const TempHome& home) {
    cv::test::RunOptions o;
    o.env = {{"PULSE_SERVER", "unix:" + (home.path / "no-server").string()},
             {"XDG_RUNTIME_DIR", home.path.string()},
             {"HOME", home.path.string()},
             {"DBUS_SESSION_BUS_ADDRESS", ""}};
    return o;
}

std::vector<std::string> with(const char* program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    return args;
}

std::string label(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += "[" + a + "]";
    return s.empty() ? "(none)" : s;
}

enum class Expect {
    help,      // the help text on standard output, status 0
    version,   // "<program> <version>" on standard output, status 0
    capture,   // cvaudio: capture chosen (no server: the tap line, status 1)
    tone,      // cvaudio: the tone's two frames, status 0
    word,      // the permission word and a line feed, status 0
    refused,   // cvcal --hae without access: status 3, nothing printed
    badUsage,  // cvframes: status 2, the reason and the usage line on standard error
};

struct Case {
    std::vector<std::string> args;
    Expect expect;
    std::string text = {};  // the word, the tone's samples, or the start of the reason
};

void check(const std::string& name, const Case& c, const cv::test::RunResult& r) {
    switch (c.expect) {
        case Expect::help:
            EXPECT_EQ(r.exitStatus, 0);
            EXPECT_EQ(r.out.rfind(c.text, 0), 0u) << r.out;
            EXPECT_NE(r.out.find("--help"), std::string::npos);
            EXPECT_NE(r.out.find("--version"), std::string::npos);
            EXPECT_NE(r.out.find(name + "(1)"), std::string::npos) << r.out;
            EXPECT_EQ(r.err, "");
            break;
        case Expect::version:
            EXPECT_EQ(r.exitStatus, 0);
            EXPECT_EQ(r.out, name + " " + CV_VERSION + "\n");
            EXPECT_EQ(r.err, "");
            break;
        case Expect::capture:
            EXPECT_EQ(r.exitStatus, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err.rfind(kNoTap, 0), 0u) << r.err;
            break;
        case Expect::tone: {
            EXPECT_EQ(r.exitStatus, 0);
            const auto parsed = cv::frames::parse(r.out);
            ASSERT_EQ(parsed.frames.size(), 2u);
            EXPECT_EQ(parsed.frames[0].samples.size(), std::stoul(c.text));
            EXPECT_EQ(r.err, "");
            break;
        }
        case Expect::word:
            EXPECT_EQ(r.exitStatus, 0);
            EXPECT_EQ(r.out, c.text + "\n");
            EXPECT_EQ(r.err, "");
            break;
        case Expect::refused:
            EXPECT_EQ(r.exitStatus, 3);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
            break;
        case Expect::badUsage:
            EXPECT_EQ(r.exitStatus, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err,
                      "cvframes: " + c.text +
                          "\nusage: cvframes [--live] [--plot FILE.png] [--wav DIR] [FILE]\n");
            break;
    }
}

TEST(CommandLine, Cvaudio) {
    const Case cases[] = {
        {{"--help"}, Expect::help, "Usage: cvaudio"},
        {{"-h"}, Expect::help, "Usage: cvaudio"},
        // Before any mode: also after a flag, and over the duration's place.
        {{"--koe", "--help"}, Expect::help, "Usage: cvaudio"},
        {{"--lupa", "-h"}, Expect::help, "Usage: cvaudio"},
        {{"--version"}, Expect::version},
        {{"--version", "--help"}, Expect::version},
        // Every other argument chooses what it always chose.
        {{}, Expect::capture},
        {{"--bogus"}, Expect::capture},
        {{"--help=1"}, Expect::capture},
        {{"--koe=2"}, Expect::capture},
        {{"-H"}, Expect::capture},
        {{"--koe", "0.01"}, Expect::tone, "160"},
        {{"--lupa", "--koe"}, Expect::tone, "16000"},
        {{"--bogus", "--koe", "x"}, Expect::tone, "16000"},
        {{"--lupa"}, Expect::word, "tuntematon"},
        {{"--bogus", "--lupa"}, Expect::word, "tuntematon"},
    };
    const TempHome home;
    for (const Case& c : cases) {
        SCOPED_TRACE(label(c.args));
        check("cvaudio", c, cv::test::run(with(CVAUDIO_PATH, c.args), noServer(home)));
    }
}

TEST(CommandLine, Cvcal) {
    const Case cases[] = {
        {{"--help"}, Expect::help, "Usage: cvcal"},
        {{"-h"}, Expect::help, "Usage: cvcal"},
        {{"--hae", "--help"}, Expect::help, "Usage: cvcal"},
        {{"--version"}, Expect::version},
        {{}, Expect::word, "kysymatta"},
        {{"--bogus"}, Expect::word, "kysymatta"},
        {{"--hae=24"}, Expect::word, "kysymatta"},
        {{"--HAE"}, Expect::word, "kysymatta"},
        {{"--hae", "24"}, Expect::refused},
        {{"--bogus", "--hae"}, Expect::refused},
        {{"--hae", "--pyyda"}, Expect::word, "kaytossa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(label(c.args));
        const TempHome home;  // --pyyda creates a calendar: each case starts from none
        cv::test::RunOptions o;
        o.env = {{"HOME", home.path.string()},
                 {"XDG_DATA_HOME", ""},
                 {"XDG_CONFIG_HOME", ""},
                 {"DBUS_SESSION_BUS_ADDRESS", ""}};
        check("cvcal", c, cv::test::run(with(CVCAL_PATH, c.args), o));
    }
}

TEST(CommandLine, Cvframes) {
    const Case cases[] = {
        {{"--help"}, Expect::help, "usage: cvframes"},
        {{"-h"}, Expect::help, "usage: cvframes"},
        {{"--live", "--bogus", "--help"}, Expect::help, "usage: cvframes"},
        {{"--version"}, Expect::version},
        {{"--bogus"}, Expect::badUsage, "unknown option '--bogus'"},
        {{"--live", "-x"}, Expect::badUsage, "unknown option '-x'"},
        {{"--wav"}, Expect::badUsage, "--wav needs a directory"},
        {{"--plot"}, Expect::badUsage, "--plot needs a file"},
        {{"a.frames", "b.frames"}, Expect::badUsage, "one input only ('a.frames' and 'b.frames')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(label(c.args));
        check("cvframes", c, cv::test::run(with(CVFRAMES_PATH, c.args)));
    }
}

// --- standard output on a terminal -----------------------------------------------------------

struct Pty {
    int master = -1, slave = -1;
    Pty() {
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) master = slave = -1;
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    }
    ~Pty() {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }
    // Everything written to the terminal so far.
    std::string drain() const {
        std::string out;
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        char buf[4096];
        for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) {
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
};

struct TerminalCase {
    std::vector<std::string> args;
    int status;
    std::string screen;  // what reaches the terminal
    std::string err;
};

// Capture and the tone write nothing onto a terminal, before a server is even asked; the modes
// that print words print them, and --help is for the terminal.
TEST(CommandLine, CvaudioWritesNoFramesOntoATerminal) {
    const TerminalCase cases[] = {
        {{"--koe"}, 2, "", kTerminalLine},
        {{"--koe", "0"}, 2, "", kTerminalLine},
        {{}, 2, "", kTerminalLine},
        {{"--bogus"}, 2, "", kTerminalLine},
        {{"--lupa"}, 0, "tuntematon\r\n", ""},
        {{"--version"}, 0, std::string("cvaudio ") + CV_VERSION + "\r\n", ""},
    };
    const TempHome home;
    for (const TerminalCase& c : cases) {
        SCOPED_TRACE(label(c.args));
        Pty pty;
        ASSERT_GE(pty.master, 0);
        const fs::path errFile = home.path / "err";
        fs::remove(errFile);
        cv::test::ProcessOptions o;
        o.env = noServer(home).env;
        o.in = cv::test::Redirect::pipe();  // held open: a capture that started would not end
        o.out = cv::test::Redirect::descriptor(pty.slave);
        o.err = cv::test::Redirect::file(errFile.string());
        cv::test::Process p(with(CVAUDIO_PATH, c.args), o);
        const auto status = p.wait(10s);
        ASSERT_TRUE(status.has_value()) << "still running";
        EXPECT_EQ(*status, c.status);
        EXPECT_EQ(pty.drain(), c.screen);
        std::string err;
        if (FILE* f = std::fopen(errFile.c_str(), "rb")) {
            char buf[4096];
            for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) err.append(buf, n);
            std::fclose(f);
        }
        EXPECT_EQ(err, c.err);
    }
}

}  // namespace
