// The run queue: work that goes on after its block returned, at most `width`
// runs at once, the others in the order they came.
#include <gtest/gtest.h>

#include <stdexcept>

#include "HOSSDK/HOSTask/HOSCancellationTokenSource.h"
#include "HOSSDK/HOSTask/HOSRunQueue.h"
#include "HOSSDK/HOSTask/HOSTaskCompletionSource.h"

using namespace pellix;

namespace {

// Six runs whose work the test ends by hand, on a queue two wide. The blocks
// run inline, so what has started is known at every step.
TEST(RunQueue, RunsAsManyAtOnceAsItIsWideAndTheRestInTurn) {
    auto queue = HOSRunQueue::create(HOSExecutor::immediateExecutor(), 2);
    std::vector<std::shared_ptr<HOSTaskCompletionSource>> work(6);
    std::vector<int> started;
    std::vector<HOSTaskPtr> runs;
    for (int i = 0; i < 6; ++i)
        runs.push_back(queue->run([&, i]() -> HOSTaskPtr {
            started.push_back(i);
            if (i == 3) throw std::runtime_error("run 3 cannot start");
            work[i] = HOSTaskCompletionSource::taskCompletionSource();
            return work[i]->task();
        }));
    EXPECT_EQ(started, (std::vector<int>{0, 1}));

    // Each run that ends, however it ends, gives its place to the next.
    work[1]->setResult(std::string("one"));
    EXPECT_EQ(started, (std::vector<int>{0, 1, 2}));
    ASSERT_TRUE(runs[1]->resultAs<std::string>());
    EXPECT_EQ(*runs[1]->resultAs<std::string>(), "one");
    work[0]->setError(platform::Error::make("test", 1));
    // Run 3 throws as it starts; its place goes on to run 4 at once.
    EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(runs[0]->error()->code(), 1);
    ASSERT_TRUE(runs[3]->exception());
    EXPECT_EQ(runs[3]->exception()->reason(), "run 3 cannot start");
    EXPECT_FALSE(runs[5]->isCompleted());

    work[2]->cancel();
    EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(runs[2]->isCancelled());
    work[4]->setResult(std::any());
    work[5]->setResult(std::any());
    for (const auto& run : runs) EXPECT_TRUE(run->isCompleted());

    // With every place free again, the next run starts at once.
    auto again = queue->run([] { return HOSTask::taskWithResult(std::string("again")); });
    ASSERT_TRUE(again->resultAs<std::string>());
    EXPECT_EQ(*again->resultAs<std::string>(), "again");
}

// Runs cancelled while they wait their turn leave the queue at once: their
// blocks never start, they end with the error given for them (or as
// cancelled), and they take no place, so the queue stays as wide for the
// rest. A cancel that comes after a run's turn is the work's own to see.
TEST(RunQueue, ARunCancelledWhileItWaitsEndsAtOnceAndTakesNoPlace) {
    auto queue = HOSRunQueue::create(HOSExecutor::immediateExecutor(), 2);
    const auto cancelError = platform::Error::make("test", 5);
    std::vector<std::shared_ptr<HOSTaskCompletionSource>> work(6);
    std::vector<std::shared_ptr<HOSCancellationTokenSource>> handles(6);
    std::vector<int> started;
    std::vector<HOSTaskPtr> runs;
    for (int i = 0; i < 6; ++i) {
        handles[i] = HOSCancellationTokenSource::cancellationTokenSource();
        // Run 2 is cancelled before it is queued.
        if (i == 2) handles[i]->cancel();
        runs.push_back(queue->run(
            [&, i]() -> HOSTaskPtr {
                started.push_back(i);
                work[i] = HOSTaskCompletionSource::taskCompletionSource();
                return work[i]->task();
            },
            handles[i]->token(), i == 4 ? nullptr : cancelError));
    }
    EXPECT_EQ(started, (std::vector<int>{0, 1}));
    ASSERT_TRUE(runs[2]->isCompleted());
    EXPECT_EQ(runs[2]->error(), cancelError);

    // Cancelled while both places are held: ended at once, nothing started.
    handles[3]->cancel();
    handles[4]->cancel();
    ASSERT_TRUE(runs[3]->isCompleted());
    EXPECT_EQ(runs[3]->error(), cancelError);
    ASSERT_TRUE(runs[4]->isCompleted());
    EXPECT_TRUE(runs[4]->isCancelled());
    EXPECT_EQ(started, (std::vector<int>{0, 1}));
    EXPECT_FALSE(runs[5]->isCompleted());

    // A cancel under way does not end the run: its work does.
    handles[0]->cancel();
    EXPECT_FALSE(runs[0]->isCompleted());
    work[0]->setResult(std::string("zero"));
    EXPECT_EQ(started, (std::vector<int>{0, 1, 5}));
    handles[5]->cancel();
    EXPECT_FALSE(runs[5]->isCompleted());

    // Still two wide: with runs 1 and 5 under way, a new run waits.
    auto waiting = queue->run([&]() -> HOSTaskPtr {
        started.push_back(6);
        return HOSTask::taskWithResult(std::string("six"));
    });
    EXPECT_EQ(started, (std::vector<int>{0, 1, 5}));
    work[1]->setResult(std::any());
    EXPECT_EQ(started, (std::vector<int>{0, 1, 5, 6}));
    ASSERT_TRUE(waiting->resultAs<std::string>());
    work[5]->setError(platform::Error::make("test", 1));
    for (const auto& run : runs) EXPECT_TRUE(run->isCompleted());
    EXPECT_EQ(runs[5]->error()->code(), 1);
}

}  // namespace
