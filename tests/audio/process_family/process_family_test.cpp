// A process and its descendants through /proc: a fake tree for the shapes that are hard to make
// on purpose (reused pids, reparenting, loops), and real children for the real /proc.
#include "audio/platform/process_family.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/process.h"

namespace cv::platform {
namespace {

namespace fs = std::filesystem;

// A /proc of our own: one stat file per process, in the kernel's layout.
class FakeProc {
  public:
    FakeProc() {
        char tmpl[] = "/tmp/cvproc.XXXXXX";
        root_ = mkdtemp(tmpl);
    }
    ~FakeProc() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void add(pid_t pid, pid_t parent, uint64_t start, const std::string& comm = "player") {
        fs::create_directories(root_ / std::to_string(pid));
        std::ofstream(root_ / std::to_string(pid) / "stat")
            << pid << " (" << comm << ") S " << parent
            << " 1 1 0 -1 4194304 100 0 0 0 1 2 0 0 20 0 1 0 " << start
            << " 1000 100 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
    }
    void remove(pid_t pid) { fs::remove_all(root_ / std::to_string(pid)); }
    // Who reads it: /proc/self's PID namespace link and its "NSpid:" line (none: left out).
    void self(const std::string& namespaceLink, const std::string& nspid) {
        fs::create_directories(root_ / "self/ns");
        fs::create_symlink(namespaceLink, root_ / "self/ns/pid");
        if (!nspid.empty())
            std::ofstream(root_ / "self/status")
                << "Name:\tcvaudio\nTgid:\t2\nNSpid:\t" << nspid << "\nNSsid:\t1\n";
    }
    std::string root() const { return root_.string(); }

  private:
    fs::path root_;
};

TEST(ProcessEntry, ReadsParentAndStartTimeWhateverTheNameHolds) {
    FakeProc proc;
    proc.add(40, 7, 12345, "a (b) c");
    proc.add(41, 7, 99, ")");
    const auto e = readProcess(proc.root(), 40);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->parent, 7);
    EXPECT_EQ(e->startTime, 12345u);
    EXPECT_EQ(readProcess(proc.root(), 41)->startTime, 99u);
    EXPECT_FALSE(readProcess(proc.root(), 42));
    EXPECT_FALSE(readProcess(proc.root(), 0));
    EXPECT_FALSE(readProcess(proc.root(), -1));
}

// The host (10) started cvaudio (11) and helpers; its own parent (1) started a sibling (30).
TEST(ProcessFamily, TheRootAndItsDescendantsButNoOneElse) {
    FakeProc proc;
    proc.add(1, 0, 1);
    proc.add(10, 1, 100);
    proc.add(11, 10, 110);  // cvaudio
    proc.add(12, 10, 120);  // a helper
    proc.add(13, 12, 130);  // the helper's child
    proc.add(14, 13, 140);  // and its child
    proc.add(30, 1, 300);   // a sibling of the host
    proc.add(31, 30, 310);  // the sibling's child
    proc.add(50, 14, 40);   // claims a helper as parent but started before it: a reused pid
    proc.add(60, 60, 600);  // its own parent
    ProcessFamily family({10, 11}, proc.root());
    const struct {
        pid_t pid;
        bool in;
    } cases[] = {{10, true},  {11, true}, {12, true},  {13, true},  {14, true}, {30, false},
                 {31, false}, {1, false}, {50, false}, {60, false}, {99, false}};
    for (const auto& c : cases) EXPECT_EQ(family.contains(c.pid), c.in) << "pid " << c.pid;
}

// Whether pid 1 is the system's init, by who reads /proc: in the first namespace, or in one of
// its own whose /proc this is, or in one whose /proc counts from a namespace around it.
TEST(ProcessFamily, InitIsTheSystemsUnlessThisProcIsOfANamespaceOfOurOwn) {
    const struct {
        const char* name;
        const char* link;  // empty: no such link
        const char* nspid;
        bool systems;
    } cases[] = {
        {"the first namespace", "pid:[4026531836]", "15524", true},
        {"a namespace of our own, its own /proc", "pid:[4026532173]", "2", false},
        {"a namespace of our own, the /proc around it", "pid:[4026532172]", "15533\t2", true},
        {"a namespace of our own, no NSpid line (an old kernel)", "pid:[4026532172]", "", true},
        {"no namespace link", "", "2", true},
    };
    for (const auto& c : cases) {
        FakeProc proc;
        if (*c.link) proc.self(c.link, c.nspid);
        EXPECT_EQ(initIsTheSystems(proc.root()), c.systems) << c.name;
    }
    // And the real /proc of this process: the first namespace, or a namespace of its own.
    EXPECT_EQ(initIsTheSystems("/proc"),
              fs::read_symlink("/proc/self/ns/pid").string() == "pid:[4026531836]");
}

// cvaudio whose parent ended before it started belongs to init: the system's init's family is
// everyone, so it stands for itself alone. In a PID namespace of its own, pid 1 is the host that
// made the namespace (`unshare -pf --mount-proc host`, a container's entry point), and its
// helpers are left out with it.
TEST(ProcessFamily, InitAsARootIsItselfAloneUnlessItIsOurNamespacesHost) {
    for (const bool ownNamespace : {false, true}) {
        SCOPED_TRACE(ownNamespace ? "pid 1 of our namespace" : "the system's init");
        FakeProc proc;
        if (ownNamespace) proc.self("pid:[4026532173]", "11");
        proc.add(1, 0, 1);
        proc.add(11, 1, 110);  // cvaudio
        proc.add(30, 1, 300);  // a player, or the host's helper
        proc.add(31, 30, 310);
        ProcessFamily family({1, 11}, proc.root());
        const struct {
            pid_t pid;
            bool in;
        } cases[] = {{1, true}, {11, true}, {30, ownNamespace}, {31, ownNamespace}};
        for (const auto& c : cases) EXPECT_EQ(family.contains(c.pid), c.in) << "pid " << c.pid;
    }
}

TEST(ProcessFamily, AHelperSeenOnceStaysInWhenItsParentEndsAndItIsReparented) {
    FakeProc proc;
    proc.add(1, 0, 1);
    proc.add(10, 1, 100);
    proc.add(12, 10, 120);
    proc.add(13, 12, 130);
    proc.add(20, 12, 140);
    ProcessFamily family({10}, proc.root());
    EXPECT_TRUE(family.contains(13));
    // 12 ends; its children go to init.
    proc.remove(12);
    proc.add(13, 1, 130);
    proc.add(20, 1, 140);
    EXPECT_TRUE(family.contains(13));
    // One never seen while its chain was whole cannot be told from any orphan.
    EXPECT_FALSE(family.contains(20));
    // The pid of 13 handed to a new process is not the helper any more.
    proc.add(13, 1, 900);
    EXPECT_FALSE(family.contains(13));
}

TEST(ProcessFamily, ARootThatIsGoneOrAReusedRootPidIsNoRoot) {
    FakeProc proc;
    proc.add(1, 0, 1);
    proc.add(10, 1, 100);
    ProcessFamily gone({77}, proc.root());
    EXPECT_TRUE(gone.empty());
    EXPECT_FALSE(gone.contains(77));
    ProcessFamily family({10}, proc.root());
    proc.add(10, 1, 500);  // the host ended and its pid went to another process
    EXPECT_FALSE(family.contains(10));
}

// The real /proc: a child and a grandchild of this test are in its family, its parent is not.
TEST(ProcessFamily, RealChildrenOfThisProcess) {
    // A shell with a sleeping child of its own, whose pid it prints.
    test::ProcessOptions options;
    options.out = test::Redirect::pipe();
    test::Process shell({"sh", "-c", "sleep 600 >/dev/null & echo $!; wait"}, options);
    ASSERT_TRUE(
        shell.waitOutput([](const std::string& out) { return out.find('\n') != std::string::npos; },
                         std::chrono::seconds(10)));
    const pid_t child = shell.pid();
    const pid_t grandchild = static_cast<pid_t>(std::stol(shell.output()));
    // No child of ours once the shell is gone: ended by its pid, also when the test fails.
    struct EndAtExit {
        pid_t pid;
        ~EndAtExit() { kill(pid, SIGKILL); }
    } endGrandchild{grandchild};

    ProcessFamily family({getpid()});
    EXPECT_TRUE(family.contains(getpid()));
    EXPECT_TRUE(family.contains(child));
    EXPECT_TRUE(family.contains(grandchild));
    EXPECT_FALSE(family.contains(getppid()));
    EXPECT_FALSE(family.contains(1));
    ProcessFamily ofChild({child});
    EXPECT_TRUE(ofChild.contains(grandchild));
    EXPECT_FALSE(ofChild.contains(getpid()));

    // The child ends: the grandchild, seen before, is still ours after it is reparented.
    shell.signal(SIGKILL);
    ASSERT_TRUE(shell.wait(std::chrono::seconds(10)));
    for (int i = 0; i < 200 && readProcess("/proc", grandchild)->parent == child; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(readProcess("/proc", grandchild)->parent, child);
    EXPECT_TRUE(family.contains(grandchild));
}

}  // namespace
}  // namespace cv::platform
