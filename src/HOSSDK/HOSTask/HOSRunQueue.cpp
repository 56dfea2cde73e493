#include "HOSSDK/HOSTask/HOSRunQueue.h"

#include "HOSSDK/HOSTask/HOSTaskCompletionSource.h"

namespace pellix {

std::shared_ptr<HOSRunQueue> HOSRunQueue::create(HOSExecutorPtr executor, int width) {
    return std::shared_ptr<HOSRunQueue>(new HOSRunQueue(std::move(executor), width < 1 ? 1 : width));
}

HOSTaskPtr HOSRunQueue::run(std::function<HOSTaskPtr()> block) {
    auto turn = HOSTaskCompletionSource::taskCompletionSource();
    bool now = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (running_ < width_) {
            ++running_;
            now = true;
        } else {
            waiting_.push_back(turn);
        }
    }
    auto task = turn->task()
                    ->continueWithExecutor(executor_, [block = std::move(block)](const HOSTaskPtr&) -> std::any {
                        return block();
                    })
                    ->continueWithBlock([self = shared_from_this()](const HOSTaskPtr& ended) -> std::any {
                        // The place is given up before the run's own waiters
                        // go on, whatever they do then.
                        self->ended();
                        return ended;
                    });
    if (now) turn->setResult(std::any());
    return task;
}

void HOSRunQueue::ended() {
    std::shared_ptr<HOSTaskCompletionSource> next;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (waiting_.empty()) {
            --running_;
        } else {
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
    }
    if (next) next->setResult(std::any());
}

}  // namespace pellix
