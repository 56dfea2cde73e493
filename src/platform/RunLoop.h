// RunLoop: a thread's loop of posted blocks and timers; the main run loop
// carries the main queue.
//
// Every thread may have a run loop (`RunLoop::current()` makes one on first
// use), but its blocks and timers only run while some thread drives it with
// `runOnce`, `runUntil` or `run`. A loop must be driven by one thread at a time;
// nested driving from inside a block of the same loop on the same thread is
// allowed (a caller that spins the loop while it waits) and then also runs
// later main-queue blocks.
//
// The main run loop (`RunLoop::main()`) runs the main queue's blocks and the
// timers scheduled on it. Who drives it:
// - by default the library: `startMainLoopThread()` starts a thread of its own
//   that runs it until `stopMainLoopThread()`;
// - a host with its own event loop: watch `fd()` for readability (readable
//   while work may be ready: a block posted, a timer due, or a descriptor
//   watched on the loop readable) and call `runOnce(0)` when it is;
// - a test: `RunLoop::main()->runUntil(predicate, timeout)` on the test thread.
// The main thread (`isMainThread()`) is the thread that drives the main run
// loop: the loop thread while it runs, otherwise the last thread that pumped
// the main loop, and before any of that the process's initial thread.
//
// A loop's timers (Timer.h) fire on its own wait: the loop keeps their
// deadlines and its wait ends at the nearest one (while `run` or `runUntil`
// drives it, the wait's own time-out; otherwise a timer descriptor in the
// loop's event set, so fd() is readable once a timer is due), so a round of a
// timer wakes only the thread that drives the loop.
//
// A loop can also watch descriptors (`watch`): a readable one has its handler
// run by the loop's next turn on the driving thread, so that a thread waiting
// for both posted work and I/O wakes once, not through a second thread.
//
// Thread-safety: `perform`, `addTimer`, `wakeUp`, `stop`, `fd`, `watch`,
// `unwatch` from any thread; the run calls from the driving thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/Clock.h"

namespace pellix::platform {

class Timer;
namespace detail {
class TimerScheduler;
}

class RunLoop : public std::enable_shared_from_this<RunLoop> {
public:
    using Block = std::function<void()>;

    static std::shared_ptr<RunLoop> main();
    // The calling thread's run loop (the main run loop on the main thread).
    static std::shared_ptr<RunLoop> current();
    static bool isMainThread();

    // Starts the library's main-loop thread (no-op when already running) and
    // makes it the main thread. `stopMainLoopThread` stops and joins it (call
    // it from another thread); the process's initial thread is main again.
    static void startMainLoopThread();
    static void stopMainLoopThread();
    static bool isMainLoopThreadRunning();

    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // Queues `block` to run in a later turn of this loop, in FIFO order with
    // the other posted blocks (and, on the main loop, with main-queue blocks).
    void perform(Block block);
    // Schedules a timer on this loop (Timer.h); the loop keeps it until it is
    // invalidated (a one-shot timer: until it has fired). Adding a timer that
    // is already scheduled somewhere, or invalid, does nothing.
    void addTimer(const std::shared_ptr<Timer>& timer);

    // Identifies one watch on one loop; 0 is never a watch.
    using WatchId = std::uint64_t;
    // Runs `onReadable` in this loop's turns, on the driving thread, while
    // `fd` is readable, end of file and errors included (level-triggered: a
    // handler that leaves data unread is called again next turn, and keeps
    // `fd()` readable). A turn runs the
    // handlers of the descriptors ready when it started after its posted
    // blocks. A handler may be called when another reader has already taken
    // what was there, so it reads without blocking. While a handler runs, a
    // nested turn on the same loop does not run it again; the descriptor is
    // set aside until the handler returns.
    // The loop does not own `fd`: unwatch it before closing it (a descriptor
    // closed while watched is dropped by the kernel, and its handler is never
    // called again). Returns 0, and watches nothing, when `fd` is not a
    // descriptor epoll can watch or is already watched on this loop.
    // A watch added while the loop waits is seen by that wait.
    // `exclusive`: of the loops and epoll sets that watch `fd` exclusively
    // (EPOLLEXCLUSIVE), a readiness wakes one that is waiting, the one that
    // began watching first if it is; a loop busy at the time does not take
    // it from the others, and sees it at its next turn.
    WatchId watch(int fd, Block onReadable, bool exclusive = false);
    // Ends a watch and releases its handler (an unknown or ended id does
    // nothing). Called on the driving thread, including from inside any
    // handler or block, the handler is not called again afterwards. Called on
    // another thread, a call the loop had already begun may still be running,
    // or just about to start, when `unwatch` returns: the handler must keep
    // what it uses alive itself (a weak pointer, say), or be unwatched on the
    // driving thread.
    void unwatch(WatchId id);

    // Readable while this loop may have work ready; `runOnce` drains it. The
    // same descriptor for the loop's whole life.
    int fd() const;

    // One turn: waits up to `timeoutSeconds` (real time) until something is
    // ready, then runs everything that was ready when the turn started: posted
    // blocks in order, then the timers due, earliest first, then the handlers
    // of watched descriptors that were readable. Returns the number of
    // blocks, timers and handlers run.
    std::size_t runOnce(double timeoutSeconds = 0);
    // Runs turns until `predicate()` holds (checked before the first turn and
    // after each) or `timeoutSeconds` of real time have passed; returns the
    // last value of the predicate. An infinite or huge time-out never runs
    // out. On a pool worker this is a blocking wait.
    bool runUntil(const std::function<bool()>& predicate, double timeoutSeconds);
    // Runs turns until `stop()`.
    void run();
    // Makes `run` return after its current turn, and wakes the loop.
    void stop();
    // Wakes a loop waiting in `runOnce` without giving it work.
    void wakeUp();
    // Asks the loop whose turn the calling thread is running (none: nothing
    // happens) to look for ready work for up to `limit` before the next
    // wait sleeps (turns that run posted blocks without waiting keep the
    // request for the wait after them). For a caller that expects an answer
    // sooner than a sleep and a wake-up cost: a peer that answers at once
    // pays for waking a sleeping reader, and a busy peer pays it for every
    // message. It spends the caller's CPU, so it backs off when it does not
    // pay: after a look in vain the next wait so asked sleeps at once, after
    // two in a row the next two, and so on, doubling up to 1,024; a look
    // answered ends the back-off.
    static void pollBeforeNextWait(std::chrono::microseconds limit);
    // Runs `block` on the calling thread once the turn it is running has run
    // its ready blocks (queued from a watched descriptor's handler: once the
    // handlers have run), before the loop reads its descriptors or waits
    // again. For work best done once after all of them, such as checking
    // whether they answered what the turn before read. False, and `block`
    // is dropped, when the thread runs no turn: the caller does the work
    // itself.
    static bool performAtEndOfTurn(Block block);
    // The calling thread is running a turn of this loop.
    bool isTurningOnThisThread() const;

    // Blocks posted and not yet run (for tests and hosts).
    std::size_t pendingCount() const;
    // Times the loop's timer descriptor was set so far (for tests: a round
    // of a timer on a loop that drives itself sets none).
    std::uint64_t timerArms() const;

    struct State;  // defined in RunLoop.cpp

private:
    friend class Timer;
    friend class detail::TimerScheduler;
    RunLoop();
    // The loop owns its scheduled timers until they are invalidated.
    void keepTimer(const std::shared_ptr<Timer>& timer, bool keep);
    // The deadlines of the loop's timers, earliest first: a time of the
    // process clock, and an id that orders equal times and tells them apart.
    using TimerDeadline = std::pair<Clock::TimePoint, std::uint64_t>;
    void addTimerDeadline(TimerDeadline deadline, std::weak_ptr<Timer> timer);
    void removeTimerDeadline(TimerDeadline deadline);
    std::optional<TimerDeadline> nextTimerDeadline() const;
    // Takes `deadline` out of the list; its timer, when it was still there.
    std::shared_ptr<Timer> takeTimerDeadline(TimerDeadline deadline);
    // The process clock was replaced: arm the wait for the new one.
    void timerClockChanged();
    // Fires the timers due (driving thread); returns how many fired.
    std::size_t fireDueTimers();
    // Runs one watch's handler for this turn; 1 when it ran.
    std::size_t runWatch(WatchId id);
    void runEndOfTurn();
    void wakeIfPosted();
    struct SelfDriving;
    static std::shared_ptr<RunLoop> make();
    std::unique_ptr<State> state_;
};

}  // namespace pellix::platform
