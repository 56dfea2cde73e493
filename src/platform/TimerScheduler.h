// TimerScheduler: the list of deadlines behind every queue timer and `after`
// block, and the clock's link to the deadlines run loops keep for their own
// timers. Internal to the platform layer.
//
// A deadline is a monotonic time of the process clock. When it is reached the
// entry's `fire` callback is called once, on the scheduler's own thread (or on
// the thread advancing a ManualClock). `fire` must only hand work on (queue a
// block, post to a run loop, re-arm) and never block. With the system clock
// the scheduler thread sleeps until the earliest deadline; with a ManualClock
// it fires only what is already due and otherwise waits for the clock to move.
//
// A run loop's timers are not in this list: the loop keeps their deadlines
// and fires them on its own wait, so a round of a loop's timer wakes only the
// thread that drives the loop. The scheduler knows every loop, so that a
// ManualClock's advance steps through the loops' deadlines and its own in one
// order, and so that a change of clock reaches the loops' waits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/Clock.h"

namespace pellix::platform {
class ManualClock;
class RunLoop;
}

namespace pellix::platform::detail {

class TimerScheduler {
public:
    using Fire = std::function<void()>;
    // Orders deadlines: the time, then the id (ids come from one counter for
    // this list and every loop's, so equal times keep the order they were set in).
    using Key = std::pair<Clock::TimePoint, std::uint64_t>;

    // Which clock is installed: the system clock (run loops wait for their
    // deadlines in the kernel), a ManualClock (deadlines are reached only
    // through advance()), or some other clock (looked at every few ms).
    enum class ClockKind { System, Manual, Other };

    static TimerScheduler& shared();

    // A new id for a deadline, here or in a run loop's list.
    static std::uint64_t newId();
    ClockKind clockKind() const { return clockKind_.load(std::memory_order_relaxed); }
    // A loop that may keep deadlines (known until it is destroyed).
    void addLoop(const std::weak_ptr<RunLoop>& loop);

    // Returns an id (never 0) for `cancel`.
    std::uint64_t schedule(Clock::TimePoint deadline, Fire fire);
    // True when the entry was still pending (it will not fire).
    bool cancel(std::uint64_t id);
    // The process clock was replaced: look at the deadlines again.
    void clockChanged();
    // Steps `clock` forward to `target` through every pending deadline up to
    // it, the run loops' included, earliest first, firing each (a loop's
    // timer is handed to its loop); returns the number fired.
    std::size_t advance(ManualClock& clock, Clock::TimePoint target);

    std::size_t pendingCount() const;

    // Now (process clock) plus `delay`, saturating instead of overflowing for
    // huge delays; negative delays count as zero.
    static Clock::TimePoint deadlineAfter(Clock::Duration delay);

private:
    TimerScheduler() = default;
    void startLocked();
    void threadMain();

    std::vector<std::shared_ptr<RunLoop>> liveLoops();

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::map<Key, Fire> entries_;
    std::unordered_map<std::uint64_t, Clock::TimePoint> deadlines_;
    std::vector<std::weak_ptr<RunLoop>> loops_;
    std::atomic<ClockKind> clockKind_{ClockKind::System};
    std::uint64_t changes_ = 0;
    bool started_ = false;
};

}  // namespace pellix::platform::detail
