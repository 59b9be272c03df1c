/*
 * Checks how a started SystemTap follows the default output device and how its stop() fares
 * against work on the same queue. Every test begins with one tap, one aggregate device and one
 * listener, so call counts include that first build. A change notification queues a rebuild that
 * keeps the process tap and replaces the device and its IO proc; the tests settle the sim world,
 * often through capturedLog(), before they read its journal. Others hold an IO block at the
 * converter's gate or on a full pipe, to see what waits for it and what does not.
 */
#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "fixture.h"

namespace cv::test {
namespace {

// Logged once for each rebuild that succeeds; a failed one writes its error line instead.
const char* const kChanged = "cvaudio: koneen ääni: ulostulolaite vaihtui\n";

class FollowingTest : public TapFixture {
  protected:
    void SetUp() override {
        TapFixture::SetUp();
        // Set before start(), so the first device is built around Speakers and no listener is
        // there yet to hear of it.
        hal().setDefaultOutput("Speakers");
        ASSERT_EQ(tap->start(), std::nullopt);
        ASSERT_EQ(hal().listeners(), 1u);
    }

    // A missing key becomes a readable word in the failure message. A master that is present must
    // be text, since the pointer is followed unchecked.
    static std::string masterOf(const plist::Dictionary& d) {
        const auto it = d.find("master");
        return it == d.end() ? std::string("(none)") : *it->second.text();
    }
};

TEST_F(FollowingTest, ANewDefaultOutputRebuildsAroundTheSameTap) {
    // Marks where the calls made by start() end, so that only the rebuild is compared below.
    const std::size_t before = hal().journal().size();
    captureLog();
    ASSERT_EQ(hal().changeDefaultOutput("U"), 1u);
    EXPECT_EQ(capturedLog(), kChanged);

    const std::vector<plist::Dictionary> built = hal().aggregateDescriptions();
    ASSERT_EQ(built.size(), 2u);
    EXPECT_EQ(masterOf(built[0]), "Speakers");
    EXPECT_EQ(masterOf(built[1]), "U");
    // The taps entry names the tap by its UID, so equal entries mean the new device reads the old
    // tap.
    EXPECT_EQ(built[1].at("taps"), built[0].at("taps"));
    EXPECT_EQ(hal().calls(HalOp::CreateProcessTap), 1);
    EXPECT_EQ(hal().liveAggregateDevices(), 1u);
    EXPECT_EQ(hal().runningIOProcs(), 1u);

    // The old proc and device go before the new ones are made.
    std::vector<HalOp> rebuild;
    const std::vector<sim::HalCall> journal = hal().journal();
    for (auto it = journal.begin() + static_cast<long>(before); it != journal.end(); ++it) {
        // Looking up the default device and its UID only reads state, so those calls are left out
        // of the order being checked.
        if (it->op != HalOp::DefaultOutputDevice && it->op != HalOp::DeviceUID &&
            it->op != HalOp::ReleaseString)
            rebuild.push_back(it->op);
    }
    EXPECT_EQ(rebuild,
              (std::vector<HalOp>{HalOp::DeviceStop, HalOp::DestroyIOProcID,
                                  HalOp::DestroyAggregateDevice, HalOp::CreateAggregateDevice,
                                  HalOp::CreateIOProcIDWithBlock, HalOp::DeviceStart}));
    // Strings handed out by the platform are the receiver's to release; equal counts mean none was
    // leaked or released twice overall.
    EXPECT_EQ(hal().stringsReleased(), hal().stringsHandedOut());

    // Audio flows through the new device.
    EXPECT_EQ(hal().deliverCycle(stereoCycle(), 2), 1u);
    ASSERT_TRUE(hal().settle());
    // One cycle of 480 frames becomes 160 samples, written as a single frame.
    EXPECT_EQ(writtenFrames().size(), 1u);
}

TEST_F(FollowingTest, WithoutADefaultOutputTheDeviceHoldsTheTapAlone) {
    captureLog();
    ASSERT_EQ(hal().changeDefaultOutput(std::nullopt), 1u);
    EXPECT_EQ(capturedLog(), kChanged);
    // capturedLog() has settled the queue by now, so this is the description of the rebuild and
    // not of the first device.
    const plist::Dictionary last = hal().lastAggregateDescription().value();
    EXPECT_FALSE(last.contains("master"));
    EXPECT_FALSE(last.contains("subdevices"));
    EXPECT_EQ(hal().runningIOProcs(), 1u);
}

TEST_F(FollowingTest, AFailedRebuildLogsTheErrorAndTheNextNotificationTriesAgain) {
    struct Case {
        HalOp op;
        hal::Status status;
        const char* line;
        std::size_t devices, procs;  // left behind by the failed rebuild
    };
    // The later the failing step, the more stays behind: no device at first, then a device without
    // a proc, then a device with a proc that never started.
    const Case cases[] = {
        {HalOp::CreateAggregateDevice, -50,
         "cvaudio: koneen ääni: laitteen vaihto epäonnistui cvaudio.aggregate error -50\n", 0, 0},
        {HalOp::CreateIOProcIDWithBlock, -66,
         "cvaudio: koneen ääni: laitteen vaihto epäonnistui cvaudio.ioproc error -66\n", 1, 0},
        {HalOp::DeviceStart, 1852797029,
         "cvaudio: koneen ääni: laitteen vaihto epäonnistui cvaudio.start error 1852797029\n", 1,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The last argument limits the failure to one call, so the retry further down gets
        // through.
        hal().fail(c.op, c.status, 1);
        captureLog();
        ASSERT_EQ(hal().changeDefaultOutput("U"), 1u);
        EXPECT_EQ(capturedLog(), c.line);
        // The process tap outlives a failed rebuild, which is what lets the next notification
        // start from the device alone.
        EXPECT_EQ(hal().liveTaps(), 1u);
        EXPECT_EQ(hal().liveAggregateDevices(), c.devices);
        EXPECT_EQ(hal().liveIOProcs(), c.procs);
        EXPECT_EQ(hal().runningIOProcs(), 0u);

        // The retry removes exactly what the failure left: no proc, no stop of one.
        const int stops = hal().calls(HalOp::DeviceStop);
        const int procDestroys = hal().calls(HalOp::DestroyIOProcID);
        const int deviceDestroys = hal().calls(HalOp::DestroyAggregateDevice);
        const std::size_t from = hal().journal().size();
        captureLog();
        ASSERT_EQ(hal().notifyDefaultOutputChanged(), 1u);
        EXPECT_EQ(capturedLog(), kChanged);
        // After a failed DeviceStart one stop and one destroy are expected although the proc never
        // ran; after a failed CreateAggregateDevice neither is, and no device is destroyed.
        EXPECT_EQ(hal().calls(HalOp::DeviceStop) - stops, static_cast<int>(c.procs));
        EXPECT_EQ(hal().calls(HalOp::DestroyIOProcID) - procDestroys, static_cast<int>(c.procs));
        EXPECT_EQ(hal().calls(HalOp::DestroyAggregateDevice) - deviceDestroys,
                  static_cast<int>(c.devices));
        const std::vector<sim::HalCall> journal = hal().journal();
        // A nonzero status would mean the retry touched something that no longer existed, or
        // failed in some other way.
        for (auto it = journal.begin() + static_cast<long>(from); it != journal.end(); ++it)
            EXPECT_EQ(it->status, 0) << sim::halOpName(it->op);
        EXPECT_EQ(hal().liveAggregateDevices(), 1u);
        EXPECT_EQ(hal().liveIOProcs(), 1u);
        // Back to one running device, which is the state the next case starts from.
        EXPECT_EQ(hal().runningIOProcs(), 1u);
    }
}

TEST_F(FollowingTest, TwoQuickNotificationsGiveTwoRebuildsInOrder) {
    captureLog();
    ASSERT_EQ(hal().changeDefaultOutput("A"), 1u);
    ASSERT_EQ(hal().changeDefaultOutput("B"), 1u);
    // Two lines show that the second notification was not merged into the first.
    EXPECT_EQ(capturedLog(), std::string(kChanged) + kChanged);

    const std::vector<plist::Dictionary> built = hal().aggregateDescriptions();
    // One device from start(), one for A and one for B.
    ASSERT_EQ(built.size(), 3u);
    std::set<std::string> uids;
    for (const plist::Dictionary& d : built) {
        const std::string uid = *d.at("uid").text();
        // Searching backwards from position 0 can only match there, which makes this a prefix
        // test.
        EXPECT_EQ(uid.rfind("fi.corvelle.cvaudio.tap.", 0), 0u) << uid;
        // A UUID as text is 32 hex digits and 4 hyphens, 36 characters.
        EXPECT_EQ(uid.size(), std::string("fi.corvelle.cvaudio.tap.").size() + 36) << uid;
        // The UUID in its canonical upper-case form.
        EXPECT_EQ(uid.find_first_not_of("0123456789ABCDEF-", 24), std::string::npos) << uid;
        uids.insert(uid);
    }
    // Each build takes a fresh UID; none is reused from the device it replaces.
    EXPECT_EQ(uids.size(), 3u);
    // The second rebuild removed the device of the first; the newest one runs.
    const std::vector<sim::HalCall> journal = hal().journal();
    std::vector<hal::ObjectID> created, destroyed;
    for (const sim::HalCall& call : journal) {
        // The journal keeps the device's ID with both calls, so what was made can be matched with
        // what was removed.
        if (call.op == HalOp::CreateAggregateDevice) created.push_back(call.object);
        if (call.op == HalOp::DestroyAggregateDevice) destroyed.push_back(call.object);
    }
    ASSERT_EQ(created.size(), 3u);
    // The order matters too: the first rebuild removes the device of start(), the second removes
    // the one made for A, and created[2] is left.
    EXPECT_EQ(destroyed, (std::vector<hal::ObjectID>{created[0], created[1]}));
    EXPECT_EQ(hal().liveAggregateDevices(), 1u);
}

TEST_F(FollowingTest, ANotificationDuringAnIOBlockWaitsUntilItReturns) {
    conv->gate.arm();
    // Stays at -1 if the callback never runs, which the final check would then report.
    int rebuildsSeenByTheBlock = -1;
    conv->gate.onLeave(
        [&] { rebuildsSeenByTheBlock = hal().calls(HalOp::CreateAggregateDevice) - 1; });
    ASSERT_EQ(hal().deliverCycle(stereoCycle(), 2), 1u);
    ASSERT_TRUE(conv->gate.waitEntered());
    ASSERT_EQ(hal().changeDefaultOutput("U"), 1u);
    // Give a wrong rebuild every chance to run alongside the held block.
    const auto until = std::chrono::steady_clock::now() + 200ms;
    // Leaves early only if a second device appears; when the rebuild waits as it should, the full
    // 200 ms pass.
    while (hal().calls(HalOp::CreateAggregateDevice) == 1 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    // Stopping the old device is the first step of a rebuild, so no stop means it has not begun.
    EXPECT_EQ(hal().calls(HalOp::DeviceStop), 0);
    conv->gate.release();
    ASSERT_TRUE(hal().settle());
    EXPECT_EQ(rebuildsSeenByTheBlock, 0);
    // Once the block has returned, the waiting notification is still acted on and makes the second
    // device.
    EXPECT_EQ(hal().calls(HalOp::CreateAggregateDevice), 2);
}

TEST_F(FollowingTest, StopWaitsABoundedTimeForAStuckIOBlockThenTearsDownAnyway) {
    // Armed before the cycle is delivered, or the block could slip through the gate.
    conv->gate.arm();
    ASSERT_EQ(hal().deliverCycle(stereoCycle(), 2), 1u);
    ASSERT_TRUE(conv->gate.waitEntered());

    // stop() on the watcher's thread, as in the program; it must come back on its own.
    std::mutex m;
    std::condition_variable cv;
    bool returned = false;
    std::thread watcher([&] {
        tap->stop();
        const std::lock_guard lock(m);
        // Written under the mutex that the waiting side holds while it tests the flag, so the
        // wakeup cannot be missed.
        returned = true;
        cv.notify_all();
    });
    {
        std::unique_lock lock(m);
        // The limit turns a stop() that hangs into a failed check instead of a test that never
        // ends.
        EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return returned; }));
    }
    // Everything is gone while the block is still held.
    EXPECT_EQ(hal().liveTaps(), 0u);
    EXPECT_EQ(hal().liveAggregateDevices(), 0u);
    EXPECT_EQ(hal().liveIOProcs(), 0u);
    // Released only after the counts above are read; otherwise they could not tell a bounded wait
    // from one that lasted until the block returned.
    conv->gate.release();
    watcher.join();

    // The teardown that stop() queued runs after the block, finds nothing and calls nothing.
    ASSERT_TRUE(hal().settle());
    // A count of one for each removal shows that the late teardown did not repeat what stop() had
    // already done.
    EXPECT_EQ(hal().calls(HalOp::DestroyProcessTap), 1);
    EXPECT_EQ(hal().calls(HalOp::DestroyAggregateDevice), 1);
    EXPECT_EQ(hal().calls(HalOp::DeviceStop), 1);
}

// The case the bounded wait is for: the host stopped reading and the frame write blocks.
TEST_F(FollowingTest, StopComesBackWhileAFrameWriteIsStuckOnAFullPipe) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    (void)::fcntl(pipeEnds[1], F_SETPIPE_SZ, 4096);
    // Fill the pipe without blocking, then make writes block again.
    const int flags = ::fcntl(pipeEnds[1], F_GETFL);
    // On a full pipe a non-blocking write returns -1, which is what ends the filling loop below.
    ASSERT_EQ(::fcntl(pipeEnds[1], F_SETFL, flags | O_NONBLOCK), 0);
    const std::vector<char> chunk(4096, 0);
    while (::write(pipeEnds[1], chunk.data(), chunk.size()) > 0) {
    }
    // The frame write has to block like one to a real host, so the original flags come back before
    // the pipe is used.
    ASSERT_EQ(::fcntl(pipeEnds[1], F_SETFL, flags), 0);
    // This is the fixture's file, not the real output; TearDown restores that one later.
    const int savedOut = out.fd;
    out.fd = pipeEnds[1];

    ASSERT_EQ(hal().deliverCycle(stereoCycle(), 2), 1u);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The count rises inside the converter, before the frame is written, so it tells how far the
    // block has come without waiting for the write.
    while (converts() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(converts(), 1);  // converted: the block is now in, or about to be in, the write

    // No reader exists yet, so the write cannot finish while stop() is running.
    tap->stop();
    EXPECT_EQ(hal().liveTaps(), 0u);
    EXPECT_EQ(hal().liveAggregateDevices(), 0u);
    EXPECT_EQ(hal().liveIOProcs(), 0u);

    // The host reads again: the write completes and the block returns.
    std::thread reader([fd = pipeEnds[0]] {
        char bytes[4096];
        while (::read(fd, bytes, sizeof bytes) > 0) {
        }
    });
    // The block still writes to the pipe, so it must be done before the descriptor is swapped and
    // closed.
    EXPECT_TRUE(hal().settle(30s));
    out.fd = savedOut;
    ::close(pipeEnds[1]);
    // The reader ends at end of file, which comes only once the write end is closed; joining
    // before that would hang.
    reader.join();
    ::close(pipeEnds[0]);
    EXPECT_EQ(hal().calls(HalOp::DestroyProcessTap), 1);
}

TEST_F(FollowingTest, StopRunsBetweenIOBlocksOnTheQueue) {
    // With the queue free, the teardown is queued behind the cycles already waiting.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(hal().deliverCycle(stereoCycle(), 2), 1u);
    tap->stop();
    // All five cycles were converted before stop() returned, so the teardown did not overtake
    // them.
    EXPECT_EQ(converts(), 5);
    EXPECT_EQ(hal().liveTaps(), 0u);
}

TEST_F(FollowingTest, ANotificationAfterStopIsIgnored) {
    tap->stop();
    captureLog();
    // The sim still calls a listener after stop(); it is the block behind it that has to do
    // nothing.
    ASSERT_EQ(hal().changeDefaultOutput("U"), 1u);
    EXPECT_EQ(capturedLog(), "");
    // The one device counted here is the one start() made.
    EXPECT_EQ(hal().calls(HalOp::CreateAggregateDevice), 1);
    EXPECT_EQ(hal().liveAggregateDevices(), 0u);
}

// Cycles, notifications and stop() from three threads: whatever the order, nothing is left.
TEST_F(FollowingTest, StopRacingNotificationsAndCyclesLeavesNothingBehind) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Round 0 uses the tap that SetUp started; later rounds need a clean world and a new tap,
        // as the old one is stopped.
        if (round > 0) {
            hal().reset();
            tap = std::make_shared<SystemTap>(decimatingFactory(conv));
            ASSERT_EQ(tap->start(), std::nullopt);
        }
        captureLog();
        std::thread cycles([&] {
            // Results are not checked here, since stop() may fall before, between or after these
            // cycles.
            for (int i = 0; i < 20; ++i) hal().deliverCycle(stereoCycle(), 2);
        });
        std::thread notes([&] {
            // The names alternate from B, so each call is a real change of device.
            for (int i = 0; i < 5; ++i) hal().changeDefaultOutput(i % 2 ? "A" : "B");
        });
        // The delay grows from 0 to 1900 microseconds over the rounds, moving stop() to different
        // points of the other threads' work.
        std::this_thread::sleep_for(std::chrono::microseconds(100 * round));
        tap->stop();
        cycles.join();
        notes.join();
        const std::string log = capturedLog();
        // How many rebuilds get through depends on timing, so only the word for a failed one is
        // looked for.
        EXPECT_EQ(log.find("epäonnistui"), std::string::npos) << log;
        // Read after both threads are joined and capturedLog() has settled the queue, so a late
        // rebuild would show up here.
        EXPECT_EQ(hal().liveTaps(), 0u);
        EXPECT_EQ(hal().liveAggregateDevices(), 0u);
        EXPECT_EQ(hal().liveIOProcs(), 0u);
    }
}

}  // namespace
}  // namespace cv::test
