// The main run loop driven three ways: pumped by a test, pumped by a host
// through its fd, and run by the library's own loop thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ManualClockFixture.h"
#include "platform/DispatchQueue.h"
#include "platform/DispatchSemaphore.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

using namespace pellix::platform;
using pellix::test::ManualClockTest;

TEST_F(ManualClockTest, PumpedMainLoopDeliversBlocksAndTimersInOrder) {
    auto loop = RunLoop::main();
    std::vector<std::string> seen;  // main thread only
    DispatchQueue::main()->async([&] { seen.push_back("block-1"); });
    loop->perform([&] { seen.push_back("perform-2"); });
    auto t = Timer::scheduled(1.0, false, [&](Timer&) { seen.push_back("timer"); });
    DispatchQueue::main()->async([&] { seen.push_back("block-3"); });
    EXPECT_TRUE(seen.empty()) << "nothing runs until the loop is pumped";

    EXPECT_EQ(loop->runOnce(0), 3u);
    EXPECT_EQ(seen, (std::vector<std::string>{"block-1", "perform-2", "block-3"}));

    clock->advance(1.0);
    EXPECT_TRUE(loop->runUntil([&] { return seen.size() == 4; }, 5.0));
    EXPECT_EQ(seen.back(), "timer");
}

TEST(RunLoopTest, BlocksPostedDuringATurnRunInTheNextTurn) {
    auto loop = RunLoop::main();
    int turnOf2 = 0, turn = 0;
    loop->perform([&] { loop->perform([&] { turnOf2 = turn; }); });
    turn = 1;
    EXPECT_EQ(loop->runOnce(0), 1u);
    turn = 2;
    EXPECT_EQ(loop->runOnce(0), 1u);
    EXPECT_EQ(turnOf2, 2);
}

TEST(RunLoopTest, HostPollsTheFdAndPumpsWithRunOnce) {
    auto loop = RunLoop::main();
    loop->runOnce(0);  // start from a quiet loop
    pollfd p{loop->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "not readable without work";

    std::atomic<int> ran{0};
    std::thread poster([&] { DispatchQueue::main()->async([&] { ++ran; }); });
    poster.join();
    p.revents = 0;
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(loop->runOnce(0), 1u);
    EXPECT_EQ(ran.load(), 1);
    p.revents = 0;
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "drained";
}

TEST(RunLoopTest, RunUntilTimesOutOnRealTimeAndReportsThePredicate) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(RunLoop::main()->runUntil([] { return false; }, 0.05));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    std::atomic<bool> flag{false};
    std::thread setter([&] { flag = true; });  // nothing posted: the loop must still notice
    EXPECT_TRUE(RunLoop::main()->runUntil([&] { return flag.load(); }, 5.0));
    setter.join();
}

TEST(RunLoopTest, NestedSpinInsideAMainBlockRunsLaterMainBlocks) {
    // A main-thread caller waiting for an answer that arrives on the main queue.
    bool answered = false, finished = false;
    DispatchQueue::main()->async([&] {
        DispatchQueue::global()->async([&] { DispatchQueue::main()->async([&] { answered = true; }); });
        EXPECT_TRUE(RunLoop::current()->runUntil([&] { return answered; }, 5.0));
        finished = true;
    });
    EXPECT_TRUE(RunLoop::main()->runUntil([&] { return finished; }, 5.0));
}

TEST(MainLoopThread, RunsMainQueueOnItsOwnThreadAndStops) {
    RunLoop::startMainLoopThread();
    RunLoop::startMainLoopThread();  // second start is a no-op
    EXPECT_TRUE(RunLoop::isMainLoopThreadRunning());
    EXPECT_FALSE(RunLoop::isMainThread()) << "the loop thread is main now";

    DispatchSemaphore done(0);
    std::thread::id ranOn;
    bool wasMain = false;
    DispatchQueue::main()->async([&] {
        ranOn = std::this_thread::get_id();
        wasMain = RunLoop::isMainThread() && DispatchQueue::main()->isCurrent();
        done.signal();
    });
    ASSERT_TRUE(done.waitSeconds(5));
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(wasMain);

    int syncRan = 0;
    DispatchQueue::main()->sync([&] { syncRan = RunLoop::isMainThread() ? 1 : -1; });
    EXPECT_EQ(syncRan, 1);

    std::atomic<int> ticks{0};
    DispatchQueue::main()->sync([&] { Timer::scheduled(0.01, true, [&](Timer& t) {
                                          if (++ticks == 3) t.invalidate();
                                      }); });
    for (int i = 0; i < 500 && ticks.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ticks.load(), 3);

    RunLoop::stopMainLoopThread();
    EXPECT_FALSE(RunLoop::isMainLoopThreadRunning());
    EXPECT_TRUE(RunLoop::isMainThread()) << "back to the initial thread";
}

TEST(RunLoopTest, EachThreadHasItsOwnLoop) {
    std::shared_ptr<RunLoop> other;
    std::thread th([&] { other = RunLoop::current(); });
    th.join();
    EXPECT_NE(other, RunLoop::main());
    EXPECT_EQ(RunLoop::current(), RunLoop::main());
}

// Looking for work before sleeping spends the caller's CPU, so a loop backs
// off when it does not pay: after a look in vain the next wait sleeps at
// once, after a second the next two, and an answered look ends the back-off.
// A turn that runs blocks without waiting leaves the look to the wait after
// it. Whether a wait looks or sleeps shows in its thread's state: a looking
// thread stays runnable, a sleeping one is asleep within moments (CPU time
// would not tell on a crowded machine, where a looking thread that yields
// gets little of it).
TEST(RunLoopTest, PollingBeforeAWaitBacksOffAfterLooksInVain) {
    using namespace std::chrono_literals;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> waiting{false};
    std::shared_ptr<RunLoop> loop;
    DispatchSemaphore ready(0);
    // The state letter of the loop's thread ('R' runnable, 'S' asleep).
    const auto state = [&] {
        std::ifstream stat("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
        const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
    };
    // Watches the loop's next wait: true when its thread slept, false when it
    // stayed runnable for 200 ms on end; then ends the wait with a block.
    const auto slept = [&] {
        while (!waiting) std::this_thread::sleep_for(1ms);
        bool asleep = false;
        const auto since = std::chrono::steady_clock::now();
        for (int runnable = 0; !(runnable >= 200 && std::chrono::steady_clock::now() - since >= 200ms);) {
            const char c = state();
            if (c == 'S') {
                asleep = true;
                break;
            }
            runnable = c == 'R' ? runnable + 1 : 0;
            std::this_thread::sleep_for(1ms);
        }
        waiting = false;
        loop->perform([] {});
        return asleep;
    };
    std::atomic<bool> done{false};
    std::thread th([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        loop = RunLoop::current();
        ready.signal();
        // Each step: a turn that asks for a look of `limit` (or none), then
        // a wait of up to 5 s.
        const auto step = [&](std::chrono::milliseconds limit, bool ask) {
            if (ask) loop->perform([limit] { RunLoop::pollBeforeNextWait(limit); });
            loop->runOnce(0);
            waiting = true;
            loop->runOnce(5);
        };
        // The same, but the asking turn posts a block that the next turn runs
        // without waiting before the wait.
        const auto stepThroughABlock = [&](std::chrono::milliseconds limit) {
            loop->perform([limit, &loop] {
                RunLoop::pollBeforeNextWait(limit);
                loop->perform([] {});
            });
            loop->runOnce(0);
            loop->runOnce(5);  // runs the block, no wait
            waiting = true;
            loop->runOnce(5);
        };
        RunLoop::pollBeforeNextWait(5s);  // outside a turn
        step(5s, false);
        step(5s, true);    // the first look
        step(20ms, true);  // in vain: the next one sleeps
        step(5s, true);
        step(20ms, true);  // in vain again: the next two sleep
        step(5s, true);
        step(5s, true);
        step(5s, true);    // looks, and is answered
        step(20ms, true);  // in vain: back to one
        step(5s, true);
        step(5s, true);
        stepThroughABlock(5s);
        done = true;
    });
    ready.wait();
    EXPECT_TRUE(slept()) << "asked outside a turn: the wait sleeps at once";
    EXPECT_FALSE(slept()) << "the first look keeps the thread runnable";
    EXPECT_TRUE(slept()) << "after its 20 ms the look gives up and sleeps";
    EXPECT_TRUE(slept()) << "after a look in vain the next wait sleeps at once";
    EXPECT_TRUE(slept()) << "the second look in vain gives up too";
    EXPECT_TRUE(slept()) << "after a second look in vain, two waits sleep";
    EXPECT_TRUE(slept()) << "after a second look in vain, two waits sleep";
    EXPECT_FALSE(slept()) << "then it looks again";
    EXPECT_TRUE(slept()) << "a look in vain after an answered one";
    EXPECT_TRUE(slept()) << "makes one wait sleep, not four";
    EXPECT_FALSE(slept()) << "and the next looks";
    EXPECT_FALSE(slept()) << "a turn that runs blocks without waiting leaves the look to the wait after it";
    th.join();
    EXPECT_TRUE(done);
}

// What blocks of one turn leave for its end runs once they have all run (and
// what a handler of a watched descriptor leaves, once the handlers have),
// before anything of the next turn; a block left there may leave another.
// Outside a turn nothing is taken.
TEST(RunLoopTest, WorkLeftForTheEndOfATurnRunsAfterItsBlocksAndAfterItsHandlers) {
    auto loop = RunLoop::main();
    loop->runOnce(0);  // start from a quiet loop
    EXPECT_FALSE(RunLoop::performAtEndOfTurn([] { ADD_FAILURE() << "run outside a turn"; }));
    int p[2];
    ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    std::vector<std::string> seen;  // main thread only
    const auto id = loop->watch(p[0], [&] {
        char c;
        while (::read(p[0], &c, 1) == 1) {
        }
        seen.push_back("handler");
        EXPECT_TRUE(RunLoop::performAtEndOfTurn([&] { seen.push_back("end-3"); }));
    });
    ASSERT_NE(id, 0u);
    loop->perform([&] {
        seen.push_back("block-1");
        EXPECT_TRUE(RunLoop::performAtEndOfTurn([&] {
            seen.push_back("end-1");
            RunLoop::performAtEndOfTurn([&] { seen.push_back("end-2"); });
        }));
        loop->perform([&] { seen.push_back("next-turn"); });
    });
    loop->perform([&] { seen.push_back("block-2"); });
    ASSERT_EQ(::write(p[1], "x", 1), 1);
    loop->runOnce(0);
    EXPECT_EQ(seen, (std::vector<std::string>{"block-1", "block-2", "end-1", "end-2", "handler", "end-3"}));
    loop->runOnce(0);
    EXPECT_EQ(seen.back(), "next-turn");
    loop->unwatch(id);
    ::close(p[0]);
    ::close(p[1]);
}

// Blocks that a turn of run or runUntil posts run in the next turn without
// waking the loop through its descriptor; left over when runUntil returns,
// they still make the descriptor readable for whoever drives the loop next
// (a host polling it).
TEST(RunLoopTest, BlocksADrivingRunLeavesPostedKeepTheFdReadable) {
    auto loop = RunLoop::main();
    loop->runOnce(0);
    bool done = false, later = false;
    loop->perform([&] {
        loop->perform([&] { loop->perform([&] { later = true; }); });
        loop->perform([&] { done = true; });
    });
    ASSERT_TRUE(loop->runUntil([&] { return done; }, 5.0));
    pollfd p{loop->fd(), POLLIN, 0};
    if (!later) {
        EXPECT_EQ(::poll(&p, 1, 0), 1) << "a block is left, and the descriptor is quiet";
        loop->runOnce(0);
    }
    EXPECT_TRUE(later);
    loop->runOnce(0);
    p.revents = 0;
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "drained";
}

// Threads post side by side while the loop is drained: a block posted is
// never left behind a descriptor that stays quiet (a wake-up skipped because
// another one was pending must be covered by the turn that takes it).
TEST(RunLoopTest, EveryBlockPostedKeepsTheFdReadableUntilATurnTakesIt) {
    constexpr int kPosters = 3, kEach = 20000;
    std::shared_ptr<RunLoop> loop;
    std::atomic<int> ran{0};
    std::atomic<bool> failed{false};
    std::thread driver([&] {
        loop = RunLoop::current();
        std::vector<std::thread> posters;
        for (int t = 0; t < kPosters; ++t)
            posters.emplace_back([&] {
                for (int i = 0; i < kEach; ++i) {
                    loop->perform([&] { ++ran; });
                    if (i % 64 == 0) std::this_thread::yield();
                }
            });
        while (ran.load() < kPosters * kEach) {
            pollfd p{loop->fd(), POLLIN, 0};
            // Whatever the machine's load, a post writes the descriptor at
            // once: ten seconds without it is a post left unannounced.
            if (::poll(&p, 1, 10000) != 1) {
                failed = true;
                break;
            }
            loop->runOnce(0);
        }
        for (auto& t : posters) t.join();
    });
    driver.join();
    EXPECT_FALSE(failed) << ran.load() << " of " << kPosters * kEach << " blocks ran, and the descriptor went quiet";
}
