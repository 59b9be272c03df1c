// The "--lupa" mode, on the simulated platform (any status) and on the sound server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp overwrites the six X's in place, so the template must end in them and sit in a
        // writable string.
        std::string templ = (fs::temp_directory_path() / "cvaudio-e2e-XXXXXX").string();
        path = mkdtemp(templ.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

struct PermissionCase {
    std::string script;
    std::string word;
};

TEST(PermissionMode, WordAfterTheAnswer) {
    // With "auth 0" the number after the answer decides the word: 3 gives "annettu", 2 "evätty",
    // and 0 stays "kysymättä". A status outside 0 to 3, here 7, gives "tuntematon".
    const PermissionCase cases[] = {
        {"auth 3\nanswer granted\n", "annettu"},    {"auth 0\nanswer granted 3\n", "annettu"},
        {"auth 0\nanswer refused 2\n", "evätty"},   {"auth 2\nanswer refused\n", "evätty"},
        {"auth 1\nanswer refused\n", "rajoitettu"}, {"auth 0\nanswer refused 0\n", "kysymättä"},
        {"auth 7\nanswer refused\n", "tuntematon"},
    };
    TempDir dir;
    for (const PermissionCase& c : cases) {
        SCOPED_TRACE(c.script);
        const fs::path script = dir.path / "world";
        // The temporary stream closes at the end of this statement, so the script is on disk
        // before the program starts. Opening it also truncates the previous case's script.
        std::ofstream(script) << c.script;
        cv::test::RunOptions options;
        options.env = {{"CVAUDIO_SIM_SCRIPT", script.string()}};
        const auto r = cv::test::run({CVAUDIO_SIM_PATH, "--lupa"}, options);
        // A refusal is still a successful run: the word alone carries the result.
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.out, c.word + "\n");
        EXPECT_EQ(r.err, "");
    }
}

// The permission mode touches only the authorization, yet a bad number anywhere refuses it.
TEST(PermissionMode, BadScriptNumberEndsWithStatus65) {
    TempDir dir;
    const fs::path script = dir.path / "world";
    std::ofstream(script) << "auth 3\nhal tone 440Hz\n";
    cv::test::RunOptions options;
    options.env = {{"CVAUDIO_SIM_SCRIPT", script.string()}};
    const auto r = cv::test::run({CVAUDIO_SIM_PATH, "--lupa"}, options);
    EXPECT_EQ(r.exitStatus, 65);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "cvaudio-sim: script line 2: bad number \"440Hz\"\n");
}

// With no sound server to answer, the status is one the program does not recognise.
TEST(PermissionMode, NoSoundServerIsUnrecognised) {
    TempDir dir;
    cv::test::RunOptions options;
    // All three variables point into the empty directory, so that a sound server running on the
    // test machine is not found instead.
    options.env = {{"XDG_RUNTIME_DIR", dir.path.string()},
                   {"PULSE_SERVER", "unix:" + (dir.path / "no-such-socket").string()},
                   {"PULSE_RUNTIME_PATH", dir.path.string()}};
    const auto r = cv::test::run({CVAUDIO_PATH, "--lupa"}, options);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "tuntematon\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
