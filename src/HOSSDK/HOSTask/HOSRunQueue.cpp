#include "HOSSDK/HOSTask/HOSRunQueue.h"

#include <algorithm>

#include "HOSSDK/HOSTask/HOSCancellationTokenRegistration.h"
#include "HOSSDK/HOSTask/HOSTaskCompletionSource.h"

namespace pellix {

std::shared_ptr<HOSRunQueue> HOSRunQueue::create(HOSExecutorPtr executor, int width) {
    return std::shared_ptr<HOSRunQueue>(new HOSRunQueue(std::move(executor), width < 1 ? 1 : width));
}

HOSTaskPtr HOSRunQueue::run(std::function<HOSTaskPtr()> block, const HOSCancellationTokenPtr& token,
                            platform::ErrorPtr cancelled) {
    auto waiting = std::make_shared<Waiting>();
    waiting->turn = HOSTaskCompletionSource::taskCompletionSource();
    bool now = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (running_ < width_) {
            ++running_;
            now = true;
        } else {
            waiting->queued = true;
            waiting_.push_back(waiting);
        }
    }
    // Whether the run had a place to give up when it ends: not when it left
    // the queue. Written before the run's task can end, read after.
    auto hadPlace = std::make_shared<bool>(true);
    auto task = waiting->turn->task()
                    ->continueWithExecutor(executor_,
                                           [block = std::move(block), cancelled = std::move(cancelled),
                                            hadPlace](const HOSTaskPtr& turn) -> std::any {
                                               if (turn->isCancelled()) {
                                                   *hadPlace = false;
                                                   return cancelled ? HOSTask::taskWithError(cancelled)
                                                                    : HOSTask::cancelledTask();
                                               }
                                               return block();
                                           })
                    ->continueWithBlock([self = shared_from_this(), hadPlace](const HOSTaskPtr& ended) -> std::any {
                        // The place is given up before the run's own waiters
                        // go on, whatever they do then.
                        if (*hadPlace) self->ended();
                        return ended;
                    });
    if (now) {
        waiting->turn->setResult(std::any());
    } else if (token) {
        // Weak both ways: the token may outlive the queue and the run (it is
        // the caller's), and must not keep either alive.
        auto observer = token->registerCancellationObserverWithBlock(
            [weakSelf = std::weak_ptr<HOSRunQueue>(shared_from_this()),
             weakRun = std::weak_ptr<Waiting>(waiting)] {
                auto self = weakSelf.lock();
                auto run = weakRun.lock();
                if (self && run) self->leave(run);
            });
        bool stillWaiting = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            stillWaiting = waiting->queued;
            if (stillWaiting) waiting->observer = observer;
        }
        // Its turn came, or it left (a token already cancelled is reported
        // as the observer registers), before the observer was kept.
        if (!stillWaiting) observer->dispose();
    }
    return task;
}

void HOSRunQueue::ended() {
    std::shared_ptr<Waiting> next;
    std::shared_ptr<HOSCancellationTokenRegistration> observer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (waiting_.empty()) {
            --running_;
        } else {
            next = std::move(waiting_.front());
            waiting_.pop_front();
            next->queued = false;
            observer = std::move(next->observer);
        }
    }
    if (!next) return;
    // Out of the queue, a cancel is the work's own to see: the observer is
    // not needed any more.
    if (observer) observer->dispose();
    next->turn->setResult(std::any());
}

void HOSRunQueue::leave(const std::shared_ptr<Waiting>& run) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!run->queued) return;
        run->queued = false;
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), run));
    }
    // Its observer is the one calling: it is not disposed from inside itself,
    // and holds only weak references.
    run->turn->trySetCancelled();
}

}  // namespace pellix
