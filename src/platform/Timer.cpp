/*
 * Implements a run-loop timer whose mutable state sits in a mutex-guarded State. schedule() puts a
 * deadline keyed by {nextFire, id} into the loop's list and has the loop keep the timer alive.
 * When the deadline is reached, onDueImpl re-arms a repeating timer and runs deliverFire on the
 * loop thread. Off that thread it posts deliverFire to the loop instead; firePending folds further
 * dues into a firing already posted. invalidate() removes the pending deadline, drops the block,
 * and tells the loop to stop keeping the timer.
 */
#include "platform/Timer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <unordered_set>

#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "platform/TimerScheduler.h"

namespace pellix::platform {

namespace {
constexpr double kMinInterval = 0.0001;
}

struct Timer::State {
    std::mutex mutex;
    Block block;
    bool valid = true;
    bool scheduled = false;
    // Set while a firing posted to the loop has not yet run.
    bool firePending = false;
    std::weak_ptr<RunLoop> loop;
    // The pending deadline in the loop's list is {nextFire, deadlineId}; 0: none.
    std::uint64_t deadlineId = 0;
    Clock::TimePoint nextFire{};
};

Timer::Timer(double intervalSeconds, bool repeats, Block block)
    // NaN would pass std::max and make the re-arm step zero, a division by zero.
    : interval_(std::isnan(intervalSeconds) ? kMinInterval : std::max(intervalSeconds, kMinInterval)),
      repeats_(repeats),
      state_(std::make_unique<State>()) {
    state_->block = std::move(block);
}

Timer::~Timer() {
    // Normally gone already: the loop keeps a scheduled timer until it is
    // invalidated, which takes its deadline out.
    if (state_->deadlineId)
        if (auto loop = state_->loop.lock()) loop->removeTimerDeadline({state_->nextFire, state_->deadlineId});
}

std::shared_ptr<Timer> Timer::create(double intervalSeconds, bool repeats, Block block) {
    return std::shared_ptr<Timer>(new Timer(intervalSeconds, repeats, std::move(block)));
}

std::shared_ptr<Timer> Timer::scheduled(double intervalSeconds, bool repeats, Block block) {
    auto t = create(intervalSeconds, repeats, std::move(block));
    RunLoop::current()->addTimer(t);
    return t;
}

bool Timer::isValid() const {
    std::lock_guard lock(state_->mutex);
    return state_->valid;
}

void Timer::schedule(const std::shared_ptr<RunLoop>& loop) {
    {
        std::lock_guard lock(state_->mutex);
        // Scheduling happens at most once; a second call, or a call after invalidate, does
        // nothing.
        if (!state_->valid || state_->scheduled) return;
        state_->scheduled = true;
        state_->loop = loop;
        state_->nextFire = detail::TimerScheduler::deadlineAfter(Clock::seconds(interval_));
        state_->deadlineId = detail::TimerScheduler::newId();
        loop->keepTimer(shared_from_this(), true);
        loop->addTimerDeadline({state_->nextFire, state_->deadlineId}, weak_from_this());
    }
}

void Timer::invalidate() {
    std::shared_ptr<RunLoop> loop;
    Block dropped;  // released outside the lock: it may hold the timer's owner
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->valid) return;
        state_->valid = false;
        loop = state_->loop.lock();
        // The key must match the one added exactly, hence the saved nextFire and deadlineId.
        if (loop && state_->deadlineId) loop->removeTimerDeadline({state_->nextFire, state_->deadlineId});
        state_->deadlineId = 0;
        dropped = std::move(state_->block);
    }
    if (loop) loop->keepTimer(shared_from_this(), false);
}

void Timer::fire() {
    Block block;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->valid) return;
        // A copy of the block is taken so it runs outside the lock and survives an invalidate()
        // that drops the stored one.
        block = state_->block;
    }
    if (!repeats_) invalidate();
    if (block) block(*this);
}

void Timer::deliverFire() {
    State& s = *state_;
    Block block;
    {
        std::lock_guard lock(s.mutex);
        // Cleared first, so a deadline reached while the block runs hands on a new firing rather
        // than being folded.
        s.firePending = false;
        if (!s.valid) return;
        block = s.block;
    }
    if (!repeats_) invalidate();
    try {
        if (block) block(*this);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pellix: uncaught exception in a timer block: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "pellix: uncaught exception in a timer block\n");
    }
}

bool Timer::onDueImpl(bool onLoopThread) {
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->valid) return false;
        // The reached deadline is consumed; only a repeating timer gets a new one below.
        state_->deadlineId = 0;
        loop = state_->loop.lock();
        if (!loop) return false;
        if (repeats_) {
            const auto step = Clock::seconds(interval_);
            auto next = state_->nextFire + step;
            const auto now = Clock::monotonic();
            // Fell behind: skip the missed firings.
            if (next <= now) next += step * ((now - next) / step + 1);
            state_->nextFire = next;
            state_->deadlineId = detail::TimerScheduler::newId();
            loop->addTimerDeadline({next, state_->deadlineId}, weak_from_this());
        }
        // A firing handed to the loop earlier and not yet run takes this one in.
        if (state_->firePending) return false;
        if (!onLoopThread) state_->firePending = true;
    }
    if (onLoopThread) {
        deliverFire();
        return true;
    }
    std::shared_ptr<Timer> self = shared_from_this();
    // The captured self keeps the timer alive until the posted block runs, even if its owners let
    // go meanwhile.
    loop->perform([self] { self->deliverFire(); });
    return true;
}

}  // namespace pellix::platform
