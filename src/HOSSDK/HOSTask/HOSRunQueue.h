// HOSRunQueue: runs work that goes on after its block has returned (a block
// that returns the task of the work it started) at most `width` at a time.
//
// A run's block is started on the executor once fewer than `width` runs are
// under way, and the run keeps its place until the task the block returned
// has ended. The others wait their turn in the order they came, holding no
// thread: an operation queue of that width bounds only the blocks, which
// return at once, not the work they leave running on continuations.
//
// Life cycle: every run ends as its block's task ends (a block that throws
// ends its run with the exception, as a continuation does), and each end
// starts the next waiting run, so any number of runs queued at once all end.
// Waiting runs hold only their blocks.
//
// Thread-safety: run() from any thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "HOSSDK/HOSTask/HOSExecutor.h"
#include "HOSSDK/HOSTask/HOSTask.h"

namespace pellix {

class HOSTaskCompletionSource;

class HOSRunQueue : public std::enable_shared_from_this<HOSRunQueue> {
public:
    // A width below 1 counts as 1.
    static std::shared_ptr<HOSRunQueue> create(HOSExecutorPtr executor, int width);
    HOSRunQueue(const HOSRunQueue&) = delete;
    HOSRunQueue& operator=(const HOSRunQueue&) = delete;

    // The run's task: it ends as the task the block returned ends.
    HOSTaskPtr run(std::function<HOSTaskPtr()> block);

private:
    HOSRunQueue(HOSExecutorPtr executor, int width) : executor_(std::move(executor)), width_(width) {}
    // A run ended: its place goes to the first waiting run, if any.
    void ended();

    const HOSExecutorPtr executor_;
    const int width_;
    std::mutex lock_;
    int running_ = 0;
    // Each waiting run's turn: its block starts once the turn's task ends.
    std::deque<std::shared_ptr<HOSTaskCompletionSource>> waiting_;
};

}  // namespace pellix
