// HOSRunQueue: runs work that goes on after its block has returned (a block
// that returns the task of the work it started) at most `width` at a time.
//
// A run's block is started on the executor once fewer than `width` runs are
// under way, and the run keeps its place until the task the block returned
// has ended. The others wait their turn in the order they came, holding no
// thread: an operation queue of that width bounds only the blocks, which
// return at once, not the work they leave running on continuations.
//
// Cancelling: a run given a cancellation token that is cancelled while the
// run waits its turn leaves the queue at once; its block is never started,
// it takes no place, and its task ends on the executor with the error given
// for it (cancelled when none was given). A run already under way is left to
// its own work, which sees the same cancel.
//
// Life cycle: every run ends as its block's task ends (a block that throws
// ends its run with the exception, as a continuation does), and each end
// starts the next waiting run, so any number of runs queued at once all end.
// Waiting runs hold only their blocks, and an observer on their token that
// is given up when their turn comes.
//
// Thread-safety: run() from any thread; the token may be cancelled from any
// thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "HOSSDK/HOSTask/HOSExecutor.h"
#include "HOSSDK/HOSTask/HOSTask.h"
#include "platform/Error.h"

namespace pellix {

class HOSCancellationTokenRegistration;
class HOSTaskCompletionSource;

class HOSRunQueue : public std::enable_shared_from_this<HOSRunQueue> {
public:
    // A width below 1 counts as 1.
    static std::shared_ptr<HOSRunQueue> create(HOSExecutorPtr executor, int width);
    HOSRunQueue(const HOSRunQueue&) = delete;
    HOSRunQueue& operator=(const HOSRunQueue&) = delete;

    // The run's task: it ends as the task the block returned ends, or with
    // `cancelled` when `token` is cancelled while the run waits its turn.
    HOSTaskPtr run(std::function<HOSTaskPtr()> block, const HOSCancellationTokenPtr& token = nullptr,
                   platform::ErrorPtr cancelled = nullptr);

private:
    // A run waiting its turn: its turn's task ends with a result when the
    // run gets a place, or cancelled when the run leaves the queue.
    // The fields but the turn are guarded by lock_.
    struct Waiting {
        std::shared_ptr<HOSTaskCompletionSource> turn;
        std::shared_ptr<HOSCancellationTokenRegistration> observer;
        bool queued = false;  // in waiting_
    };

    HOSRunQueue(HOSExecutorPtr executor, int width) : executor_(std::move(executor)), width_(width) {}
    // A run ended: its place goes to the first waiting run, if any.
    void ended();
    // The run's token was cancelled: it leaves the queue if it still waits.
    void leave(const std::shared_ptr<Waiting>& run);

    const HOSExecutorPtr executor_;
    const int width_;
    std::mutex lock_;
    int running_ = 0;
    std::deque<std::shared_ptr<Waiting>> waiting_;
};

}  // namespace pellix
