// A run loop's timers on the system clock: they fire on the loop's own wait,
// so a round wakes the loop's thread and no other; a host that drives the
// loop through fd() sees a timer come due; timers added or invalidated by
// other threads re-arm a wait already begun; and a change of clock (manual
// or another) takes the loops' deadlines along.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/ManualClock.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

using namespace pellix::platform;

namespace {

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Voluntary context switches of every thread of the process, by thread id:
// each time a thread went to sleep, i.e. once per time it was woken.
std::map<pid_t, long> sleepsByThread() {
    std::map<pid_t, long> sleeps;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return sleeps;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                sleeps[static_cast<pid_t>(std::stol(e->d_name))] = std::stol(line.substr(line.find(':') + 1));
    }
    ::closedir(dir);
    return sleeps;
}

std::string threadName(pid_t tid) {
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// A loop of its own, made on a thread that has ended: the test's thread
// drives it, as a host drives a loop it was handed.
std::shared_ptr<RunLoop> freshLoop() {
    std::shared_ptr<RunLoop> loop;
    std::thread([&] { loop = RunLoop::current(); }).join();
    return loop;
}

int readableWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms);
}

// The thread sleeps in an epoll wait (what a run loop's wait is made of).
bool waitsInEpoll(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    in >> nr;
    return in && (nr == SYS_epoll_wait || nr == SYS_epoll_pwait || nr == SYS_epoll_pwait2);
}

// Drives the loop as a host does (runOnce(0) whenever fd() is readable)
// until `done`, or until the loop stays quiet for 10 s; returns the turns
// that ran nothing (a descriptor left readable makes them endless).
int hostDrives(RunLoop& loop, const std::function<bool()>& done) {
    int idle = 0;
    while (!done() && readableWithin(loop.fd(), 10000) == 1)
        if (loop.runOnce(0) == 0) ++idle;
    return idle;
}

// From here on, epoll_pwait2 fails on the calling thread (and the threads
// it starts) with ENOSYS, as on a kernel before 5.11.
bool refuseEpollPwait2() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_epoll_pwait2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Drives a loop with runUntil through the rounds of a repeating timer whose
// deadlines fall between milliseconds, on a kernel without epoll_pwait2;
// exits 0 when they came in a few turns each.
[[noreturn]] void driveTimersWithoutEpollPwait2() {
    if (!refuseEpollPwait2()) {
        std::fprintf(stderr, "no seccomp filter: %s\n", std::strerror(errno));
        std::_Exit(2);
    }
    constexpr int kRounds = 20;
    auto loop = freshLoop();
    int rounds = 0;
    int turns = 0;
    auto timer = Timer::create(0.0105, true, [&](Timer&) { ++rounds; });
    loop->addTimer(timer);
    const bool reached = loop->runUntil(
        [&] {
            ++turns;
            return rounds >= kRounds;
        },
        600.0);
    timer->invalidate();
    std::fprintf(stderr, "%d rounds in %d turns\n", rounds, turns);
    // A few turns a round: runUntil's own slices, and the wait for the timer.
    std::_Exit(reached && turns < kRounds * 10 ? 0 : 1);
}

using SteadyTime = std::chrono::steady_clock::time_point;
SteadyTime steadyNow() { return std::chrono::steady_clock::now(); }

}  // namespace

// The rounds of a 1 ms timer, counted on the loop's thread: a thread that
// woke for each of them (a timer thread that hands each firing over) woke
// at least as often as they came. What else the process runs wakes now and
// then on its own, far below one round in two.
TEST(RunLoopTimers, ARoundWakesOnlyTheThreadThatDrivesTheLoop) {
    constexpr int kRounds = 200;
    std::map<pid_t, long> before, after;
    pid_t loopThread = 0;
    bool reached = false;
    std::thread([&] {
        loopThread = threadId();
        auto loop = RunLoop::current();
        int rounds = 0;
        before = sleepsByThread();
        auto timer = Timer::scheduled(0.001, true, [&](Timer&) { ++rounds; });
        reached = loop->runUntil([&] { return rounds >= kRounds; }, 60.0);
        after = sleepsByThread();
        timer->invalidate();
    }).join();
    ASSERT_TRUE(reached);
    for (const auto& [tid, sleeps] : after) {
        if (tid == loopThread) continue;
        const auto was = before.find(tid);
        const long woken = sleeps - (was == before.end() ? 0 : was->second);
        EXPECT_LT(woken, kRounds / 2) << "thread " << tid << " (" << threadName(tid) << ") woke " << woken
                                      << " times for " << kRounds << " rounds of a timer on another thread's loop";
    }
}

// A host that polls fd() and calls runOnce(0) when it is readable: a timer
// coming due makes it readable, the turn that fires it leaves it quiet, and
// a repeating timer makes it readable again at its next deadline.
TEST(RunLoopTimers, AHostWatchingTheFdSeesTimersComeDue) {
    auto loop = freshLoop();
    auto far = Timer::create(3600.0, false, [](Timer&) { ADD_FAILURE() << "an hour passed"; });
    loop->addTimer(far);
    EXPECT_EQ(readableWithin(loop->fd(), 0), 0) << "a timer far off leaves the loop quiet";

    int once = 0;
    loop->addTimer(Timer::create(0.02, false, [&](Timer&) { ++once; }));
    ASSERT_EQ(readableWithin(loop->fd(), 5000), 1) << "readable when the timer is due";
    EXPECT_EQ(loop->runOnce(0), 1u);
    EXPECT_EQ(once, 1);
    EXPECT_EQ(readableWithin(loop->fd(), 0), 0) << "the turn that fired it leaves the loop quiet";

    int repeats = 0;
    auto repeating = Timer::create(0.02, true, [&](Timer&) { ++repeats; });
    loop->addTimer(repeating);
    for (int round = 1; round <= 3; ++round) {
        ASSERT_EQ(readableWithin(loop->fd(), 5000), 1) << "round " << round;
        loop->runOnce(0);
        EXPECT_EQ(repeats, round);
    }
    repeating->invalidate();
    EXPECT_EQ(readableWithin(loop->fd(), 0), 0) << "an invalidated timer leaves nothing due";
    far->invalidate();
}

// A loop that run or runUntil drives times its waits for its timers itself:
// a repeating timer's rounds set its timer descriptor not once (that would
// be a system call a round). Once it stops driving itself, a host that
// drives it through fd() sees a timer set meanwhile come due, and is not
// woken over and over before.
TEST(RunLoopTimers, ALoopThatDrivesItselfSetsNoTimerDescriptorPerRoundAndHandsItsTimersToAHost) {
    struct Case {
        const char* name;
        std::function<void(RunLoop&, const std::atomic<bool>& done)> drive;
        bool stops;
    };
    const std::vector<Case> cases{
        {"run", [](RunLoop& loop, const std::atomic<bool>&) { loop.run(); }, true},
        {"runUntil",
         [](RunLoop& loop, const std::atomic<bool>& done) { loop.runUntil([&] { return done.load(); }, 600.0); },
         false},
    };
    constexpr int kRounds = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loop = freshLoop();
        int rounds = 0;
        std::uint64_t armsAtFirst = 0, armsAtLast = 0;
        std::atomic<bool> done{false};
        int laterFired = 0;
        std::shared_ptr<Timer> repeating = Timer::create(0.002, true, [&](Timer& self) {
            if (++rounds == 1) armsAtFirst = loop->timerArms();
            if (rounds < kRounds) return;
            self.invalidate();
            // Set while the loop drives itself, and left for the host.
            loop->addTimer(Timer::create(0.2, false, [&](Timer&) { ++laterFired; }));
            armsAtLast = loop->timerArms();
            done = true;
            if (c.stops) loop->stop();
        });
        loop->addTimer(repeating);
        std::thread([&] { c.drive(*loop, done); }).join();
        ASSERT_EQ(rounds, kRounds);
        EXPECT_EQ(armsAtLast - armsAtFirst, 0u) << "timer descriptor set over " << kRounds << " rounds";

        // The host takes over.
        EXPECT_LE(hostDrives(*loop, [&] { return laterFired > 0; }), 1) << "a host would spin";
        EXPECT_EQ(laterFired, 1) << "the host never saw the timer come due";
        EXPECT_EQ(readableWithin(loop->fd(), 0), 0) << "nothing left due";
    }
}

// A host drives the loop through fd(); a watched descriptor's handler runs
// the loop itself until a timer fires, and sets another meanwhile: once it
// returns, the host sees that one come due through fd(), and is not woken
// over and over before.
TEST(RunLoopTimers, ANestedRunUntilLeavesItsTimersToTheHostThatDrivesTheLoop) {
    auto loop = freshLoop();
    int p[2];
    ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    bool soonFired = false;
    int laterFired = 0;
    const auto id = loop->watch(p[0], [&] {
        char c;
        while (::read(p[0], &c, 1) > 0) {
        }
        // Far enough that a loaded machine still fires the first alone.
        loop->addTimer(Timer::create(1.0, false, [&](Timer&) { ++laterFired; }));
        loop->addTimer(Timer::create(0.01, false, [&](Timer&) { soonFired = true; }));
        EXPECT_TRUE(loop->runUntil([&] { return soonFired; }, 60.0));
    });
    ASSERT_NE(id, 0u);
    ASSERT_EQ(::write(p[1], "x", 1), 1);
    ASSERT_EQ(readableWithin(loop->fd(), 10000), 1);
    EXPECT_EQ(loop->runOnce(0), 1u);
    ASSERT_TRUE(soonFired);
    EXPECT_EQ(laterFired, 0);

    EXPECT_LE(hostDrives(*loop, [&] { return laterFired > 0; }), 1) << "a host would spin";
    EXPECT_EQ(laterFired, 1) << "the host never saw the timer come due";
    loop->unwatch(id);
    ::close(p[0]);
    ::close(p[1]);
}

// A loop driven by run() sleeps toward its one timer when another thread
// sets a nearer one: the wait ends for the nearer one, which fires well
// before the first comes due (not in the same late turn).
TEST(RunLoopTimers, ANearerTimerSetFromAnotherThreadEndsTheWaitOfALoopThatDrivesItself) {
    auto loop = freshLoop();
    std::atomic<pid_t> loopThread{0};
    std::atomic<bool> laterFired{false};
    SteadyTime soonFiredAt{};
    // Under run()'s own one-second turns, so that only the timer can end the wait early.
    const SteadyTime laterDue = steadyNow() + std::chrono::milliseconds(900);
    loop->addTimer(Timer::create(0.9, false, [&](Timer&) {
        laterFired = true;
        loop->stop();
    }));
    std::thread driver([&] {
        loopThread = threadId();
        loop->run();
    });
    const auto giveUp = steadyNow() + std::chrono::seconds(60);
    while ((loopThread.load() == 0 || !waitsInEpoll(loopThread.load())) && steadyNow() < giveUp)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    loop->addTimer(Timer::create(0.01, false, [&](Timer&) { soonFiredAt = steadyNow(); }));
    driver.join();
    ASSERT_TRUE(laterFired.load());
    ASSERT_NE(soonFiredAt, SteadyTime{});
    EXPECT_LT(soonFiredAt, laterDue) << "fired "
                                     << std::chrono::duration<double, std::milli>(soonFiredAt - laterDue).count()
                                     << " ms after the later timer came due";
}

// A kernel without epoll_pwait2: the loop waits in whole milliseconds, and
// a deadline between two of them is waited for (rounded up), not turned
// towards over and over until it comes. In a process of its own: the loop
// remembers that the kernel lacks it.
TEST(RunLoopTimers, WithoutNanosecondWaitsALoopThatDrivesItselfStillWaitsForItsTimers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(driveTimersWithoutEpollPwait2(), testing::ExitedWithCode(0), "");
}

// The loop waits in a turn with no limit of its own while another thread
// adds a timer nearer than anything it waits for, or invalidates the one it
// waits for: the wait ends with the new timer's firing, and never with the
// invalidated one's.
TEST(RunLoopTimers, ATimerSetOrInvalidatedFromAnotherThreadReArmsTheWait) {
    struct Case {
        const char* name;
        double alreadyWaitingFor;  // 0: no timer yet
    };
    for (const Case& c : {Case{"the loop's first timer", 0}, Case{"nearer than the loop's timer", 3600.0}}) {
        SCOPED_TRACE(c.name);
        auto loop = freshLoop();
        std::shared_ptr<Timer> waitedFor;
        if (c.alreadyWaitingFor > 0) {
            waitedFor = Timer::create(c.alreadyWaitingFor, false, [](Timer&) { ADD_FAILURE() << "fired too soon"; });
            loop->addTimer(waitedFor);
        }
        std::atomic<int> fired{0};
        // Added once the turn below has most likely begun its wait (if not,
        // the wait starts with the timer armed, which ends it just the same).
        std::thread other([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            loop->addTimer(Timer::create(0.01, false, [&](Timer&) { ++fired; }));
        });
        EXPECT_EQ(loop->runOnce(60.0), 1u);
        other.join();
        EXPECT_EQ(fired.load(), 1);
        if (waitedFor) waitedFor->invalidate();
    }

    // Invalidated while the loop waits for it: nothing fires, and the loop
    // is left quiet.
    auto loop = freshLoop();
    auto doomed = Timer::create(0.2, false, [](Timer&) { ADD_FAILURE() << "fired after invalidate"; });
    loop->addTimer(doomed);
    std::thread other([&] { doomed->invalidate(); });
    other.join();
    EXPECT_FALSE(loop->runUntil([] { return false; }, 0.4));
    EXPECT_EQ(readableWithin(loop->fd(), 0), 0);
}

// A loop that ends (its thread exits) with timers still scheduled lets go
// of them: one that nobody else holds goes with what its block holds, one
// still held can be invalidated; and the clock no longer steps through the
// loop's deadlines.
TEST(RunLoopTimers, ALoopThatEndsWithTimersScheduledLetsGoOfThem) {
    auto heldByLoop = std::make_shared<int>(0), heldByTimer = std::make_shared<int>(0);
    std::weak_ptr<int> loopsCapture = heldByLoop, timersCapture = heldByTimer;
    std::shared_ptr<Timer> timer;
    std::thread([&] {
        Timer::scheduled(0.5, true, [heldByLoop](Timer&) {});
        timer = Timer::scheduled(0.5, true, [heldByTimer](Timer&) {});
        RunLoop::current()->runOnce(0);
    }).join();
    heldByLoop.reset();
    heldByTimer.reset();
    EXPECT_TRUE(loopsCapture.expired()) << "a timer only its loop held outlived the loop";
    timer->invalidate();
    EXPECT_TRUE(timersCapture.expired());
    auto clock = std::make_shared<ManualClock>();
    Clock::setShared(clock);
    clock->advance(10.0);
    Clock::setShared(nullptr);
}

// A timer armed on the system clock when a manual clock takes over waits
// for the manual clock: real time reaching its deadline neither fires it
// nor leaves the loop's fd readable (a host would spin on it); the clock's
// advance fires it, and a timer set on the manual clock fires on real time
// once the system clock is back.
TEST(RunLoopTimers, TimersFollowTheProcessClockWhenItChanges) {
    auto loop = freshLoop();
    int fired = 0;
    loop->addTimer(Timer::create(0.05, false, [&](Timer&) { ++fired; }));
    auto clock = std::make_shared<ManualClock>();
    Clock::setShared(clock);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(readableWithin(loop->fd(), 0), 0) << "real time reached a deadline of the manual clock";
    loop->runOnce(0);
    EXPECT_EQ(fired, 0);
    clock->advance(0.05);
    EXPECT_EQ(loop->runOnce(0), 1u);
    EXPECT_EQ(fired, 1);

    loop->addTimer(Timer::create(0.05, false, [&](Timer&) { ++fired; }));
    Clock::setShared(nullptr);
    ASSERT_EQ(readableWithin(loop->fd(), 5000), 1);
    loop->runOnce(0);
    EXPECT_EQ(fired, 2);
}

// A clock that is neither the system's nor a manual one: the loop looks at
// its deadlines against it while it waits.
TEST(RunLoopTimers, ALoopFiresItsTimersOnAClockOfTheHostsOwn) {
    class SteppedClock final : public Clock {
    public:
        double wallTime() const override { return 0; }
        TimePoint monotonicTime() const override { return TimePoint(Duration(now.load())); }
        std::atomic<std::int64_t> now{Clock::system()->monotonicTime().time_since_epoch().count()};
    };
    auto stepped = std::make_shared<SteppedClock>();
    Clock::setShared(stepped);
    bool fired = false;
    std::thread th([&] {
        auto loop = RunLoop::current();
        Timer::scheduled(3600.0, false, [&](Timer&) { fired = true; });
        stepped->now += std::chrono::nanoseconds(std::chrono::hours(1)).count();
        // No limit of its own: the loop's wait must look at the clock.
        EXPECT_EQ(loop->runOnce(60.0), 1u);
    });
    th.join();
    Clock::setShared(nullptr);
    EXPECT_TRUE(fired);
}
