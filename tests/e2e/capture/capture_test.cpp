// The capture mode of the program, end to end, over the simulated platform: how it starts, what
// it streams, and every way it ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tools/frame_reader.h"
#include "tools/signal_measure.h"

namespace {

using cv::test::Exit;
using namespace std::chrono_literals;

// What the program gets as standard input.
enum class Input {
    Pipe,             // a pipe the test writes to and closes
    NonBlockingPipe,  // the same, but its reads do not block
    Directory,        // an open directory: every read fails
};

// A folder of its own holding the world's script.
class ScriptDir {
  public:
    explicit ScriptDir(const std::string& script) {
        const char* base = std::getenv("TMPDIR");
        dir_ = std::string(base != nullptr ? base : "/tmp") + "/cvcapture-XXXXXX";
        if (::mkdtemp(dir_.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        std::ofstream(scriptPath()) << script;
    }
    ~ScriptDir() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    ScriptDir(const ScriptDir&) = delete;
    ScriptDir& operator=(const ScriptDir&) = delete;

    const std::string& dir() const { return dir_; }
    std::string scriptPath() const { return dir_ + "/world.script"; }

  private:
    std::string dir_;
};

// The test-only program on the world of the script text (the file CVAUDIO_SIM_SCRIPT names),
// with no arguments, standard output and error read as they come.
class SimProgram : private ScriptDir, public cv::test::Process {
  public:
    SimProgram(const std::string& program, const std::string& script, Input input = Input::Pipe)
        : ScriptDir(script), Process({program}, options(input)) {}

  private:
    cv::test::ProcessOptions options(Input input) const {
        cv::test::ProcessOptions o;
        o.env = {{"CVAUDIO_SIM_SCRIPT", scriptPath()}};
        o.in = input == Input::Directory
                   ? cv::test::Redirect::file(dir())
                   : cv::test::Redirect::pipe(input == Input::NonBlockingPipe);
        o.out = cv::test::Redirect::pipe();
        o.err = cv::test::Redirect::pipe();
        return o;
    }
};

const std::string kTapLine = "koneen ääni: prosessitappi 48000 Hz, 2 kanavaa";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        result.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return result;
}

// The log messages ("cvaudio: " taken off). Anything else on standard error (a sanitizer's
// report, say) fails the test.
std::vector<std::string> messages(const std::string& err) {
    std::vector<std::string> result;
    for (const std::string& line : lines(err)) {
        EXPECT_EQ(line.rfind("cvaudio: ", 0), 0u) << "not a log line: " << line;
        result.push_back(line.substr(line.rfind("cvaudio: ", 0) == 0 ? 9 : 0));
    }
    return result;
}

std::size_t samples(const std::string& out, uint8_t kind) {
    return cv::frames::joined(cv::frames::parse(out).frames, kind).size();
}

auto hasSamples(std::size_t s, std::size_t m) {
    return
        [s, m](const std::string& out) { return samples(out, 'S') >= s && samples(out, 'M') >= m; };
}

auto hasLine(const std::string& message) {
    return [line = "cvaudio: " + message + "\n"](const std::string& err) {
        return err.find(line) != std::string::npos;
    };
}

void expectCleanExit(const Exit& e) {
    EXPECT_FALSE(e.timedOut);
    EXPECT_TRUE(e.exited) << "signal " << e.signal;
    EXPECT_EQ(e.status, 0);
}

TEST(Capture, InputAlreadyAtEndStopsTheTapAndEnds) {
    SimProgram child(CVAUDIO_SIM_PATH, "");
    child.closeInput();
    expectCleanExit(child.finish());
    const auto log = messages(child.error());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], kTapLine);  // started before the watcher saw the end
    const auto parsed = cv::frames::parse(child.output());
    EXPECT_FALSE(parsed.badHeaderAt.has_value());
}

// An input that cannot be read at all (here a directory) ends capture like its end would: nobody
// could tell the program to stop otherwise.
TEST(Capture, UnreadableInputEndsLikeItsEnd) {
    SimProgram child(CVAUDIO_SIM_PATH, "", Input::Directory);
    expectCleanExit(child.finish());
    const auto log = messages(child.error());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], kTapLine);
}

// A non-blocking input handed down by the parent has nothing to read most of the time; that is
// not its end. Capture goes on until it really ends.
TEST(Capture, NonBlockingInputIsWaitedOn) {
    SimProgram child(CVAUDIO_SIM_PATH, "", Input::NonBlockingPipe);
    ASSERT_TRUE(child.waitOutput(hasSamples(8000, 8000)));
    ASSERT_TRUE(child.writeInput("still here\n"));
    const std::string out = child.output();
    ASSERT_TRUE(child.waitOutput(hasSamples(samples(out, 'S') + 4000, samples(out, 'M') + 4000)));
    child.closeInput();
    expectCleanExit(child.finish());
}

// Whatever step of the tap fails: one line, nothing on standard output, status 1, and the
// microphone never asked for. Standard input stays open: the failure alone ends the program.
TEST(Capture, TapFailureIsOneLineAndStatusOne) {
    struct Case {
        std::string script;
        std::string description;
    };
    const Case cases[] = {
        {"hal fail createProcessTap -50", "cvaudio.tap error -50"},
        {"hal fail tapFormat 2003332927", "cvaudio.tapformat error 2003332927"},
        {"hal format 0 2", "cvaudio.tapformat error 0"},
        {"hal fail createAggregateDevice 1852797029", "cvaudio.aggregate error 1852797029"},
        {"hal fail createIOProcIDWithBlock -1", "cvaudio.ioproc error -1"},
        {"hal fail deviceStart 1937010544", "cvaudio.start error 1937010544"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        SimProgram child(CVAUDIO_SIM_PATH, c.script + "\n");
        const Exit e = child.finish();
        EXPECT_TRUE(e.exited);
        EXPECT_EQ(e.status, 1);
        EXPECT_EQ(child.output(), "");
        EXPECT_EQ(child.error(),
                  "cvaudio: koneen ääni: prosessitappi ei käynnisty (" + c.description +
                      "); tarkista lupa: Järjestelmäasetukset > Tietosuoja ja turvallisuus > "
                      "Näytön ja järjestelmän äänen tallennus > Vain järjestelmän äänen "
                      "tallennus\n");
    }
}

// A script with a bad number is refused whole, before anything is captured: one line naming
// it, status 65, even when another line would have ended the program first.
TEST(Capture, BadScriptNumberEndsWithStatus65) {
    struct Case {
        std::string script;
        std::string line;
    };
    const Case cases[] = {
        {"hal fail createProcessTap -50\nengine tone 1k\n", "line 2: bad number \"1k\""},
        {"hal format 48000 2.5\n", "line 1: bad number \"2.5\""},
        {"# world\nauth granted\n", "line 2: bad number \"granted\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        SimProgram child(CVAUDIO_SIM_PATH, c.script);
        const Exit e = child.finish();
        EXPECT_TRUE(e.exited);
        EXPECT_EQ(e.status, 65);
        EXPECT_EQ(child.output(), "");
        EXPECT_EQ(child.error(), "cvaudio-sim: script " + c.line + "\n");
    }
}

TEST(Capture, SigtermEndsWithStatusZeroAndNothingMore) {
    SimProgram child(CVAUDIO_SIM_PATH, "");
    ASSERT_TRUE(child.waitOutput(hasSamples(1600, 1600)));
    ASSERT_TRUE(child.waitError(hasLine("mikrofoni: 48000 Hz")));
    const std::string errBefore = child.error();
    child.signal(SIGTERM);
    expectCleanExit(child.finish());
    EXPECT_EQ(child.error(), errBefore);
}

TEST(Capture, InputBytesAreIgnored) {
    SimProgram child(CVAUDIO_SIM_PATH, "");
    ASSERT_TRUE(child.waitOutput(hasSamples(1600, 1600)));
    const std::string errBefore = child.error();
    std::string junk;
    for (int i = 0; i < 200000; ++i) junk.push_back(static_cast<char>(i * 7 + 1));
    junk += "\n\x04q\nquit\n";
    for (int round = 0; round < 5; ++round) ASSERT_TRUE(child.writeInput(junk));
    // Capture goes on: another half second of both sources after the bytes.
    const std::string out = child.output();
    ASSERT_TRUE(child.waitOutput(hasSamples(samples(out, 'S') + 8000, samples(out, 'M') + 8000)));
    EXPECT_EQ(child.error(), errBefore);
    child.closeInput();
    expectCleanExit(child.finish());
}

TEST(Capture, ReaderClosingOutputEndsWithStatusZero) {
    SimProgram child(CVAUDIO_SIM_PATH, "");
    ASSERT_TRUE(child.waitOutput(hasSamples(1600, 1600)));
    child.closeOutput();  // standard input stays open
    expectCleanExit(child.finish());
}

// Both sources at once: frames of the two kinds alternate on the one stream, none is torn, and
// each carries its own tone (440 Hz played, 1000 Hz at the microphone) at its level.
TEST(Capture, BothSourcesInterleavedAndIntact) {
    SimProgram child(CVAUDIO_SIM_PATH, "hal tone 440\nengine tone 1000\n");
    ASSERT_TRUE(child.waitOutput(hasSamples(24000, 24000)));
    child.closeInput();
    expectCleanExit(child.finish());

    const auto parsed = cv::frames::parse(child.output());
    ASSERT_FALSE(parsed.badHeaderAt.has_value());
    int switches = 0;
    for (std::size_t i = 0; i < parsed.frames.size(); ++i) {
        const uint8_t kind = parsed.frames[i].kind;
        ASSERT_TRUE(kind == 'S' || kind == 'M');
        if (i > 0 && kind != parsed.frames[i - 1].kind) ++switches;
    }
    EXPECT_GE(switches, 4);
    struct Source {
        uint8_t kind;
        double hz;
    };
    for (const Source& source : {Source{'S', 440}, Source{'M', 1000}}) {
        SCOPED_TRACE(static_cast<char>(source.kind));
        const auto x = cv::frames::joined(parsed.frames, source.kind);
        ASSERT_GE(x.size(), 24000u);
        // Both streams start on the capture clock, so a source that starts later begins with
        // silence: the tone is steady from a quarter of a second after its first sound.
        const auto first = std::find_if(x.begin(), x.end(), [](float v) { return v > 0.05f; });
        ASSERT_LT(first - x.begin() + 8000, x.end() - x.begin());
        const std::span<const float> steady(&*first + 4000, std::size_t(x.end() - first) - 4000);
        EXPECT_NEAR(cv::signal::dominantFrequency(steady, 16000), source.hz, 2);
        EXPECT_NEAR(cv::signal::dbfs(cv::signal::toneAmplitude(steady, source.hz, 16000)), -20,
                    0.5);
    }
}

// The microphone's paths inside the running program, with system audio going on beside them.
TEST(Capture, MicrophoneLinesInTheProgram) {
    struct Case {
        std::string script;
        std::vector<std::string> log;  // after the tap's line
        bool mFrames;
    };
    const Case cases[] = {
        {"", {"mikrofoni: lupa annettu", "mikrofoni: 48000 Hz"}, true},
        {"auth 0\nanswer granted 3\n", {"mikrofoni: lupa kysymättä", "mikrofoni: 48000 Hz"}, true},
        {"auth 2\nanswer refused 2\n", {"mikrofoni: lupa evätty", "mikrofoni: ei lupaa"}, false},
        // No device: 'M' is silence on the clock, waiting for one to come.
        {"engine format 0 1\n", {"mikrofoni: lupa annettu", "mikrofoni: ei syöttölaitetta"}, true},
        {"engine format 44100.5 1\n", {"mikrofoni: lupa annettu", "mikrofoni: 44100 Hz"}, true},
        {"engine change 300 44100 2\n",
         {"mikrofoni: lupa annettu", "mikrofoni: 48000 Hz", "mikrofoni: laite vaihtui",
          "mikrofoni: 44100 Hz"},
         true},
        {"engine startfail 1\nengine change 300 48000 1\n",
         {"mikrofoni: lupa annettu", "mikrofoni: ei käynnisty the input device cannot be started",
          "mikrofoni: laite vaihtui", "mikrofoni: 48000 Hz"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        SimProgram child(CVAUDIO_SIM_PATH, c.script);
        ASSERT_TRUE(child.waitError(hasLine(c.log.back())));
        // A second of system audio, and half a second of the microphone after its last line.
        const std::size_t m = samples(child.output(), 'M');
        ASSERT_TRUE(child.waitOutput(hasSamples(16000, c.mFrames ? m + 8000 : 0)));
        child.closeInput();
        expectCleanExit(child.finish());
        std::vector<std::string> expected{kTapLine};
        expected.insert(expected.end(), c.log.begin(), c.log.end());
        EXPECT_EQ(messages(child.error()), expected);
        EXPECT_EQ(samples(child.output(), 'M') > 0, c.mFrames);
    }
}

// Everything at once: both producers, input arriving at the watcher, and the microphone's device
// changing three times. Built with ThreadSanitizer, the program reports any race on standard
// error, which fails the test.
TEST(Capture, ProducersWatcherAndChangesAtOnce) {
    SimProgram child(CVAUDIO_SIM_PATH,
                     "engine change 100 44100 2\nengine change 250 96000 1\n"
                     "engine change 400 48000 1\n");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        const std::string chunk(4096, 'x');
        while (!done && child.writeInput(chunk)) std::this_thread::sleep_for(1ms);
    });
    const bool allChanges =
        child.waitError([](const std::string& err) { return lines(err).size() >= 9; });
    done = true;
    writer.join();
    ASSERT_TRUE(allChanges);
    const std::string out = child.output();
    ASSERT_TRUE(child.waitOutput(hasSamples(samples(out, 'S') + 4000, samples(out, 'M') + 4000)));
    child.closeInput();
    expectCleanExit(child.finish());
    EXPECT_EQ(messages(child.error()),
              (std::vector<std::string>{kTapLine, "mikrofoni: lupa annettu", "mikrofoni: 48000 Hz",
                                        "mikrofoni: laite vaihtui", "mikrofoni: 44100 Hz",
                                        "mikrofoni: laite vaihtui", "mikrofoni: 96000 Hz",
                                        "mikrofoni: laite vaihtui", "mikrofoni: 48000 Hz"}));
}

}  // namespace
