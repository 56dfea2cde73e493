#include "platform/RunLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/BlockingScope.h"
#include "platform/Clock.h"
#include "platform/Timer.h"
#include "platform/TimerScheduler.h"

namespace pellix::platform {

namespace {

// The epoll tokens of the loop's own eventfd and timer descriptor; watches
// count from 1.
constexpr RunLoop::WatchId kWakeToken = 0;
constexpr RunLoop::WatchId kTimerToken = ~RunLoop::WatchId{0};

using ClockKind = detail::TimerScheduler::ClockKind;

// With a clock the kernel does not know, a loop with timers looks at them
// this often (as the timer thread does).
constexpr int kOtherClockLookMs = 5;

}  // namespace

struct RunLoop::State {
    struct Watch {
        int fd = -1;
        Block handler;
        std::uint32_t events = EPOLLIN;
        // Driving thread, under the mutex: the handler is running, and a
        // nested turn took the descriptor out of the set until it returns.
        bool running = false;
        bool setAside = false;
    };

    mutable std::mutex mutex;
    std::deque<Block> posted;
    std::unordered_set<std::shared_ptr<Timer>> timers;
    // By id, not by descriptor: an event the kernel reported for a watch that
    // ended meanwhile (its number perhaps watched again) finds nothing.
    std::unordered_map<WatchId, std::shared_ptr<Watch>> watches;
    WatchId nextWatch = 1;
    std::atomic<std::size_t> watchCount{0};  // spares an idle turn the look when there are none
    int efd = -1;
    // The timer descriptor (CLOCK_MONOTONIC, which the process clock reads
    // when it is the system clock), armed for the earliest deadline: readable
    // exactly while a timer is due, which makes fd() readable for a host.
    // While run or runUntil drives the loop it is disarmed: the loop's own
    // wait times the deadline.
    int tfd = -1;
    int epfd = -1;  // the eventfd, the timer descriptor and the watched descriptors: what fd() hands out
    std::map<TimerDeadline, std::weak_ptr<Timer>> timerDeadlines;
    std::atomic<std::size_t> timerCount{0};  // spares a turn the look when there are none
    // What tfd is armed for; max(): disarmed.
    Clock::TimePoint timerArmedFor = Clock::TimePoint::max();
    std::atomic<std::uint64_t> timerArms{0};  // timerfd_settime calls made (for tests)
    // Set by the wake-up that writes the eventfd, cleared by the turn that
    // reads it: a loop posted to many times a turn (a message at a time,
    // say) pays for one write, not one each.
    std::atomic<bool> wakePending{false};
    std::atomic<bool> stopRequested{false};
    bool isMain = false;
    // Driving thread only. What pollBeforeNextWait asked of the next wait
    // (kept over turns that do not wait); after looks in vain, how many
    // waits so asked sleep at once, and how many the next look in vain makes
    // sleep.
    std::chrono::nanoseconds pollLimit{0};
    unsigned pollSkips = 0;
    unsigned pollBackoff = 1;
    // Driving thread only: what performAtEndOfTurn queued for this turn.
    std::vector<Block> atTurnEnd;
    // Changed by the driving thread under the mutex (which it alone reads
    // without): run or runUntil drives the loop (nested calls count), so its
    // next turn follows without a wait while blocks are posted, and its
    // waits time its timers themselves; a host driving it with runOnce alone
    // watches fd() instead.
    int selfDriven = 0;
    // Under the mutex: when the wait of a loop that drives itself ends, for
    // a deadline set meanwhile on another thread to wake it if earlier
    // (max(): it waits without a limit); min(): no such wait under way (or
    // none that the system clock times), the next one looks for itself.
    Clock::TimePoint waitEnds = Clock::TimePoint::min();

    // Under the mutex, after every change of the deadlines and when the loop
    // stops driving itself: arms tfd for the earliest one (the same arming
    // again is skipped: it would cost a system call a turn). Re-arming clears
    // the descriptor's readiness, so it stays readable only while its
    // deadline is still the earliest and has passed, i.e. while a timer is
    // due. A loop that drives itself has it disarmed instead: a repeating
    // timer moves the earliest deadline every round, and its wait takes the
    // deadline as its time-out for nothing. With a manual clock the kernel
    // cannot tell when a deadline comes: the clock's advance hands the
    // firings over.
    void armTimerLocked() {
        Clock::TimePoint want = Clock::TimePoint::max();
        if (selfDriven == 0 && !timerDeadlines.empty() &&
            detail::TimerScheduler::shared().clockKind() == ClockKind::System)
            want = timerDeadlines.begin()->first.first;
        if (want == timerArmedFor) return;
        itimerspec spec{};  // zero: disarmed
        if (want != Clock::TimePoint::max()) {
            // A zero time would disarm it; any time already past fires at once.
            const std::int64_t ns = std::max<std::int64_t>(want.time_since_epoch().count(), 1);
            spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
            spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        ++timerArms;
        ::timerfd_settime(tfd, TFD_TIMER_ABSTIME, &spec, nullptr);
        timerArmedFor = want;
    }
};

namespace {

// The thread that counts as main: the library's loop thread, or the last
// thread that pumped the main loop. Unset (default id) means the process's
// initial thread.
std::atomic<std::thread::id> gMainThread{};

std::mutex& loopThreadMutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::thread* gLoopThread = nullptr;

// The loop whose turn this thread is running, if any (nested turns restore
// the outer one).
thread_local RunLoop::State* tTurning = nullptr;

bool isInitialThread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

// epoll_wait for up to `timeout` (none: no limit), to the nanosecond where
// the kernel has epoll_pwait2: a timer's deadline is met without waking up
// to a millisecond late. Without it, whole milliseconds rounded up, so a
// wait never ends before its deadline (a turn that found nothing due would
// wait again at once).
int waitOn(int epfd, epoll_event* ready, int max, std::optional<std::chrono::nanoseconds> timeout) {
    static std::atomic<bool> noPwait2{false};
    if (!noPwait2.load(std::memory_order_relaxed)) {
        timespec ts{};
        if (timeout) {
            const std::int64_t ns = std::max<std::int64_t>(timeout->count(), 0);
            ts.tv_sec = static_cast<time_t>(ns / 1000000000);
            ts.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        const int n = ::epoll_pwait2(epfd, ready, max, timeout ? &ts : nullptr, nullptr);
        if (n >= 0 || errno != ENOSYS) return n;
        noPwait2.store(true, std::memory_order_relaxed);
    }
    int ms = -1;
    if (timeout) {
        using ms_d = std::chrono::duration<double, std::milli>;
        // epoll_wait takes an int of milliseconds: a longer wait goes in slices.
        ms = static_cast<int>(std::ceil(std::clamp(ms_d(*timeout).count(), 0.0, 2.0e9)));
    }
    return ::epoll_wait(epfd, ready, max, ms);
}

void runBlockLogged(const RunLoop::Block& block) {
    try {
        block();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pellix: uncaught exception in a run-loop block: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "pellix: uncaught exception in a run-loop block\n");
    }
}

}  // namespace

RunLoop::RunLoop() : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    s.tfd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    s.epfd = ::epoll_create1(EPOLL_CLOEXEC);
    const auto add = [&](int fd, WatchId token) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = token;
        return ::epoll_ctl(s.epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
    };
    if (s.efd < 0 || s.tfd < 0 || s.epfd < 0 || !add(s.efd, kWakeToken) || !add(s.tfd, kTimerToken)) {
        const std::string why = std::strerror(errno);
        for (int fd : {s.efd, s.tfd, s.epfd})
            if (fd >= 0) ::close(fd);
        throw std::runtime_error("run loop descriptors: " + why);
    }
}

RunLoop::~RunLoop() {
    ::close(state_->epfd);
    ::close(state_->tfd);
    ::close(state_->efd);
}

std::shared_ptr<RunLoop> RunLoop::make() {
    auto loop = std::shared_ptr<RunLoop>(new RunLoop());
    // Known to the clock: a manual clock steps through the loop's deadlines,
    // and a change of clock re-arms its wait.
    detail::TimerScheduler::shared().addLoop(loop);
    return loop;
}

std::shared_ptr<RunLoop> RunLoop::main() {
    static auto* loop = [] {
        auto* p = new std::shared_ptr<RunLoop>(make());
        (*p)->state_->isMain = true;
        return p;
    }();
    return *loop;
}

std::shared_ptr<RunLoop> RunLoop::current() {
    if (isMainThread()) return main();
    thread_local std::shared_ptr<RunLoop> mine;
    if (!mine) mine = make();
    return mine;
}

bool RunLoop::isMainThread() {
    const std::thread::id id = gMainThread.load();
    if (id == std::thread::id()) return isInitialThread();
    return id == std::this_thread::get_id();
}

void RunLoop::startMainLoopThread() {
    std::lock_guard lock(loopThreadMutex());
    if (gLoopThread) return;
    auto loop = main();
    loop->state_->stopRequested = false;
    gLoopThread = new std::thread([loop] {
        gMainThread.store(std::this_thread::get_id());
        loop->run();
    });
    gMainThread.store(gLoopThread->get_id());
}

void RunLoop::stopMainLoopThread() {
    std::thread* t = nullptr;
    {
        std::lock_guard lock(loopThreadMutex());
        std::swap(t, gLoopThread);
    }
    if (!t) return;
    main()->stop();
    if (t->get_id() == std::this_thread::get_id())
        t->detach();  // stopping from a block on the loop itself: it ends after this turn
    else
        t->join();
    delete t;
    gMainThread.store(std::thread::id());
}

bool RunLoop::isMainLoopThreadRunning() {
    std::lock_guard lock(loopThreadMutex());
    return gLoopThread != nullptr;
}

void RunLoop::perform(Block block) {
    {
        std::lock_guard lock(state_->mutex);
        state_->posted.push_back(std::move(block));
    }
    // Posted from a turn of this loop that run or runUntil drives: the next
    // turn follows without waiting, so nothing needs waking (a loop whose
    // turns each post the next one's blocks, such as the callbacks of what a
    // read brought, pays no system call for it).
    if (tTurning == state_.get() && state_->selfDriven > 0) return;
    wakeUp();
}

void RunLoop::wakeUp() {
    // Pending: the counter is set, or about to be by the thread that set the
    // flag, and the turn that reads it takes every block pushed before.
    if (state_->wakePending.exchange(true)) return;
    const std::uint64_t one = 1;
    // EAGAIN only when the counter is saturated, which still leaves it readable.
    [[maybe_unused]] ssize_t n = ::write(state_->efd, &one, sizeof one);
}

void RunLoop::addTimer(const std::shared_ptr<Timer>& timer) {
    if (!timer || !timer->isValid()) return;
    timer->schedule(shared_from_this());
}

void RunLoop::keepTimer(const std::shared_ptr<Timer>& timer, bool keep) {
    std::shared_ptr<Timer> dropped;  // the last reference may go: release it outside the lock
    std::lock_guard lock(state_->mutex);
    if (keep) {
        state_->timers.insert(timer);
    } else if (auto it = state_->timers.find(timer); it != state_->timers.end()) {
        dropped = *it;
        state_->timers.erase(it);
    }
}

void RunLoop::addTimerDeadline(TimerDeadline deadline, std::weak_ptr<Timer> timer) {
    bool earlier;
    {
        std::lock_guard lock(state_->mutex);
        state_->timerDeadlines.emplace(deadline, std::move(timer));
        state_->timerCount = state_->timerDeadlines.size();
        // Earlier than the deadline the loop waits for (from another thread,
        // while it waits): the re-armed descriptor ends that wait in time,
        // or, for a loop that times its wait itself, a wake-up.
        state_->armTimerLocked();
        earlier = deadline.first < state_->waitEnds;
    }
    // A clock the kernel does not know: a loop waiting without a limit
    // starts looking at its deadlines.
    if (earlier || detail::TimerScheduler::shared().clockKind() == ClockKind::Other) wakeUp();
}

void RunLoop::removeTimerDeadline(TimerDeadline deadline) {
    std::lock_guard lock(state_->mutex);
    // From another thread while the loop waits, the wait is re-armed for the
    // next deadline (or none); a turn it had already begun fires nothing for
    // the deadline gone.
    if (state_->timerDeadlines.erase(deadline) == 0) return;
    state_->timerCount = state_->timerDeadlines.size();
    state_->armTimerLocked();
}

std::optional<RunLoop::TimerDeadline> RunLoop::nextTimerDeadline() const {
    std::lock_guard lock(state_->mutex);
    if (state_->timerDeadlines.empty()) return std::nullopt;
    return state_->timerDeadlines.begin()->first;
}

std::shared_ptr<Timer> RunLoop::takeTimerDeadline(TimerDeadline deadline) {
    std::weak_ptr<Timer> timer;  // locked after the lock: a timer's own calls take it
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->timerDeadlines.find(deadline);
        if (it == state_->timerDeadlines.end()) return nullptr;
        timer = std::move(it->second);
        state_->timerDeadlines.erase(it);
        state_->timerCount = state_->timerDeadlines.size();
        state_->armTimerLocked();
    }
    return timer.lock();
}

void RunLoop::timerClockChanged() {
    bool selfTimed;
    {
        std::lock_guard lock(state_->mutex);
        state_->armTimerLocked();
        selfTimed = state_->selfDriven > 0;
    }
    // A wait begun without a limit starts looking at a clock the kernel does
    // not know; one that times itself, at the deadlines on the new clock.
    if (state_->timerCount.load() > 0 &&
        (selfTimed || detail::TimerScheduler::shared().clockKind() == ClockKind::Other))
        wakeUp();
}

std::size_t RunLoop::fireDueTimers() {
    if (state_->timerCount.load() == 0) return 0;
    const ClockKind kind = detail::TimerScheduler::shared().clockKind();
    // A manual clock's advance hands the firings to the loop, in their order
    // among every other kind of timer.
    if (kind == ClockKind::Manual) return 0;
    const Clock::TimePoint now = kind == ClockKind::System
                                     ? std::chrono::time_point_cast<Clock::Duration>(std::chrono::steady_clock::now())
                                     : Clock::monotonic();
    std::vector<std::weak_ptr<Timer>> due;  // locked after the lock, as in takeTimerDeadline
    {
        std::lock_guard lock(state_->mutex);
        auto& list = state_->timerDeadlines;
        while (!list.empty() && list.begin()->first.first <= now) {
            due.push_back(std::move(list.begin()->second));
            list.erase(list.begin());
        }
        state_->timerCount = list.size();
    }
    std::size_t fired = 0;
    // Earliest first; a repeating timer re-arms before its block runs, for
    // a time after now, so a turn fires each timer once.
    for (const auto& weak : due)
        if (auto timer = weak.lock()) fired += timer->onDueImpl(true) ? 1 : 0;
    std::lock_guard lock(state_->mutex);
    state_->armTimerLocked();
    return fired;
}

RunLoop::WatchId RunLoop::watch(int fd, Block onReadable, bool exclusive) {
    if (fd < 0 || !onReadable) return 0;
    // Declared before the lock: handlers dropped here are destroyed after it
    // is released, so their captures may call back into the loop.
    auto w = std::make_shared<State::Watch>();
    w->fd = fd;
    w->handler = std::move(onReadable);
    if (exclusive) w->events |= EPOLLEXCLUSIVE;
    std::vector<std::shared_ptr<State::Watch>> stale;
    std::lock_guard lock(state_->mutex);
    for (const auto& [id, other] : state_->watches)
        if (other->fd == fd && other->setAside) return 0;  // out of the set for now, but watched
    const WatchId id = state_->nextWatch++;
    epoll_event ev{};
    ev.events = w->events;
    ev.data.u64 = id;
    if (::epoll_ctl(state_->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    // The kernel took the number, so any watch of ours on it was of a
    // descriptor closed without unwatch: ending it now keeps its unwatch from
    // removing this one.
    for (auto it = state_->watches.begin(); it != state_->watches.end();) {
        if (it->second->fd == fd) {
            stale.push_back(std::move(it->second));
            it = state_->watches.erase(it);
        } else {
            ++it;
        }
    }
    state_->watches.emplace(id, std::move(w));
    state_->watchCount = state_->watches.size();
    // No wake-up needed: epoll itself wakes a wait on the set (ours or a
    // host's poll of fd()) when a descriptor added to it is ready.
    return id;
}

void RunLoop::unwatch(WatchId id) {
    std::shared_ptr<State::Watch> w;  // released after the lock, as in watch()
    std::lock_guard lock(state_->mutex);
    auto it = state_->watches.find(id);
    if (it == state_->watches.end()) return;
    w = std::move(it->second);
    state_->watches.erase(it);
    state_->watchCount = state_->watches.size();
    // Fails harmlessly when the descriptor was closed first.
    if (!w->setAside) ::epoll_ctl(state_->epfd, EPOLL_CTL_DEL, w->fd, nullptr);
}

std::size_t RunLoop::runWatch(WatchId id) {
    std::shared_ptr<State::Watch> w;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->watches.find(id);
        if (it == state_->watches.end()) return 0;  // unwatched since the turn began
        w = it->second;
        if (w->running) {
            // A nested turn inside this watch's own handler: leaving a ready
            // descriptor in the set would make every wait of the nested spin
            // return at once. (Taken out, not masked: epoll reports hang-ups
            // whatever the mask.)
            if (!w->setAside) {
                ::epoll_ctl(state_->epfd, EPOLL_CTL_DEL, w->fd, nullptr);
                w->setAside = true;
            }
            return 0;
        }
        w->running = true;
    }
    runBlockLogged(w->handler);
    std::lock_guard lock(state_->mutex);
    w->running = false;
    if (w->setAside) {
        w->setAside = false;
        auto it = state_->watches.find(id);
        if (it != state_->watches.end() && it->second == w) {
            epoll_event ev{};
            ev.events = w->events;
            ev.data.u64 = id;
            if (::epoll_ctl(state_->epfd, EPOLL_CTL_ADD, w->fd, &ev) != 0) {
                // Closed by its handler without unwatch: nothing is left to watch.
                state_->watches.erase(it);
                state_->watchCount = state_->watches.size();
            }
        }
    }
    return 1;
}

int RunLoop::fd() const { return state_->epfd; }

std::size_t RunLoop::pendingCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->posted.size();
}

std::uint64_t RunLoop::timerArms() const { return state_->timerArms.load(); }

bool RunLoop::performAtEndOfTurn(Block block) {
    if (!tTurning || !block) return false;
    tTurning->atTurnEnd.push_back(std::move(block));
    return true;
}

bool RunLoop::isTurningOnThisThread() const { return tTurning == state_.get(); }

void RunLoop::runEndOfTurn() {
    // Taken out first: a block may queue another, or turn the loop itself.
    while (!state_->atTurnEnd.empty()) {
        auto blocks = std::exchange(state_->atTurnEnd, {});
        for (const auto& block : blocks) runBlockLogged(block);
    }
}

void RunLoop::pollBeforeNextWait(std::chrono::microseconds limit) {
    if (tTurning && limit.count() > 0) tTurning->pollLimit = std::max<std::chrono::nanoseconds>(tTurning->pollLimit, limit);
}

std::size_t RunLoop::runOnce(double timeoutSeconds) {
    if (state_->isMain) gMainThread.store(std::this_thread::get_id());
    struct Turning {
        State* outer;
        explicit Turning(State* s) : outer(std::exchange(tTurning, s)) {}
        ~Turning() { tTurning = outer; }
    } turning(state_.get());
    bool empty;
    {
        std::lock_guard lock(state_->mutex);
        empty = state_->posted.empty();
    }
    // The look asked for is the next wait's: a turn that runs posted blocks
    // without waiting leaves it there. (The turn that reads an answer posts
    // the callbacks that send the next message, and the wait that follows
    // them is the one the answer to that message ends.)
    const bool waits = empty && timeoutSeconds > 0;
    const auto pollLimit =
        waits ? std::exchange(state_->pollLimit, std::chrono::nanoseconds(0)) : std::chrono::nanoseconds(0);
    // Level-triggered: a watch left out of this turn (more ready than fit) is
    // reported again by the next.
    constexpr int kMaxReady = 32;
    epoll_event ready[kMaxReady];
    int readyCount = -1;  // not looked yet
    if (waits) {
        // Clock::seconds caps huge and infinite values; realDeadline turns what
        // the clock cannot count into "no limit".
        const auto deadline = Clock::realDeadline(Clock::seconds(timeoutSeconds));
        BlockingScope blocking;
        if (pollLimit.count() > 0 && state_->pollSkips > 0) {
            --state_->pollSkips;
        } else if (pollLimit.count() > 0) {
            // A peer that answers at once pays for waking a sleeping reader
            // (and, when it is the busy one, pays it for every message): look
            // for the answer for a moment before sleeping. (Not yielding
            // between looks: a yielding thread is runnable, so the answer
            // wakes nothing, and on a crowded machine it waits out another
            // thread's whole time slice before it runs again.)
            auto until = std::chrono::steady_clock::now() + pollLimit;
            if (deadline) until = std::min(until, *deadline);
            int n = 0;
            while ((n = ::epoll_wait(state_->epfd, ready, kMaxReady, 0)) == 0 &&
                   std::chrono::steady_clock::now() < until) {
            }
            if (n > 0) {
                readyCount = n;
                state_->pollBackoff = 1;
            } else {
                // In vain: the peer is far, or waits for this very CPU. The
                // next waits so asked sleep at once, twice as many after
                // each look in vain.
                state_->pollSkips = state_->pollBackoff;
                state_->pollBackoff = std::min(state_->pollBackoff * 2, 1024u);
            }
        }
        for (; readyCount < 0;) {
            const ClockKind kind = detail::TimerScheduler::shared().clockKind();
            auto until = deadline;
            bool forTimer = false;
            if (state_->selfDriven > 0) {
                // Until the earliest deadline, noted for another thread that
                // sets an earlier one.
                std::lock_guard lock(state_->mutex);
                if (kind == ClockKind::System && !state_->timerDeadlines.empty()) {
                    const Clock::TimePoint due = state_->timerDeadlines.begin()->first.first;
                    forTimer = !until || due < *until;
                    if (forTimer) until = due;
                }
                state_->waitEnds = kind != ClockKind::System ? Clock::TimePoint::min()
                                   : until                   ? *until
                                                             : Clock::TimePoint::max();
            }
            std::optional<std::chrono::nanoseconds> timeout;
            if (until) {
                timeout = *until - std::chrono::steady_clock::now();
                if (timeout->count() <= 0 && !forTimer) break;
            }
            if (state_->timerCount.load() > 0 && kind == ClockKind::Other)
                timeout = std::min<std::chrono::nanoseconds>(timeout.value_or(std::chrono::nanoseconds::max()),
                                                             std::chrono::milliseconds(kOtherClockLookMs));
            const int n = waitOn(state_->epfd, ready, kMaxReady, timeout);
            if (state_->selfDriven > 0) {
                std::lock_guard lock(state_->mutex);
                state_->waitEnds = Clock::TimePoint::min();
            }
            if (n > 0) readyCount = n;
            // Out of time for a timer: it is due, and the wait saw nothing
            // else ready (no wake-up to reset, no watch to look at again).
            if (n == 0 && forTimer) readyCount = 0;
            if (readyCount >= 0 || (n < 0 && errno != EINTR)) break;
        }
    }
    if (readyCount < 0 && state_->watchCount.load() > 0) readyCount = ::epoll_wait(state_->epfd, ready, kMaxReady, 0);
    // Reset the wake-up before taking the turn's blocks: anything posted from
    // here on wakes the next turn. A turn that a watched descriptor alone
    // woke has nothing to reset, and saves the read: a loop reading a socket
    // would otherwise pay one system call more for every arrival. (A block
    // posted since the wait leaves the counter set; its turn then runs it
    // and the next one finds the counter, which costs an empty turn.)
    bool woken = readyCount < 0;
    for (int i = 0; i < readyCount && !woken; ++i) woken = ready[i].data.u64 == kWakeToken;
    if (woken) {
        std::uint64_t counter;
        [[maybe_unused]] ssize_t n = ::read(state_->efd, &counter, sizeof counter);
        // After the read: a wake-up that found the flag still set skipped its
        // write, and its block, pushed before, is taken below.
        state_->wakePending.store(false);
    }
    std::size_t count;
    {
        std::lock_guard lock(state_->mutex);
        count = state_->posted.size();
    }
    std::size_t ran = 0;
    for (; ran < count; ++ran) {
        Block block;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->posted.empty()) break;  // a nested turn took them
            block = std::move(state_->posted.front());
            state_->posted.pop_front();
        }
        runBlockLogged(block);
    }
    ran += fireDueTimers();
    runEndOfTurn();
    for (int i = 0; i < readyCount; ++i)
        if (ready[i].data.u64 != kWakeToken && ready[i].data.u64 != kTimerToken) ran += runWatch(ready[i].data.u64);
    runEndOfTurn();
    // Blocks posted from inside this turn, or left by a nested turn, keep the
    // loop readable for the next one (run and runUntil look themselves).
    if (state_->selfDriven == 0) wakeIfPosted();
    return ran;
}

void RunLoop::wakeIfPosted() {
    bool posted;
    {
        std::lock_guard lock(state_->mutex);
        posted = !state_->posted.empty();
    }
    if (posted) wakeUp();
}

// While run or runUntil drives the loop; on leaving, blocks still posted
// keep fd() readable for whoever drives it next, and so does the timer
// descriptor, armed again, once a timer is due.
struct RunLoop::SelfDriving {
    RunLoop& loop;
    explicit SelfDriving(RunLoop& l) : loop(l) {
        std::lock_guard lock(loop.state_->mutex);
        ++loop.state_->selfDriven;
    }
    ~SelfDriving() {
        {
            std::lock_guard lock(loop.state_->mutex);
            if (--loop.state_->selfDriven > 0) return;
            loop.state_->armTimerLocked();
        }
        loop.wakeIfPosted();
    }
};

bool RunLoop::runUntil(const std::function<bool()>& predicate, double timeoutSeconds) {
    using clock = std::chrono::steady_clock;
    // Infinite or huge time-outs saturate instead of overflowing "now + time-out".
    const auto deadline = Clock::realDeadline(Clock::seconds(timeoutSeconds));
    BlockingScope blocking;
    SelfDriving driving(*this);
    for (;;) {
        if (predicate()) return true;
        double left = 1.0;
        if (deadline) {
            left = std::chrono::duration<double>(*deadline - clock::now()).count();
            if (left <= 0) return predicate();
        }
        // Short slices: the predicate may turn true through another thread
        // without anything being posted here.
        runOnce(std::min(left, 0.01));
    }
}

void RunLoop::run() {
    SelfDriving driving(*this);
    while (!state_->stopRequested.load()) runOnce(1.0);
    state_->stopRequested = false;
}

void RunLoop::stop() {
    state_->stopRequested = true;
    wakeUp();
}

}  // namespace pellix::platform
