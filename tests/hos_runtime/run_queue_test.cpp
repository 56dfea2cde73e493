// The run queue: work that goes on after its block returned, at most `width`
// runs at once, the others in the order they came.
#include <gtest/gtest.h>

#include <stdexcept>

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

}  // namespace
