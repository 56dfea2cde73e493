// Many downloads started at once on one client: the client's session opens
// only so many connections to the service, and the others wait for one. A
// request that waits is not idle, so none times out for the wait, and none
// is sent twice. Each reply comes in paced chunks, so the whole run lasts
// well past the idle time-out while no request on its connection is ever
// silent for long.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "StandIn.h"

namespace pellix::test {
namespace {

TEST(ConnectionWait, FourHundredDownloadsAtOnceAllSucceedEachSentOnce) {
    constexpr std::size_t kDownloads = 400;
    constexpr double kIdleTimeout = 2.0;
    // Four chunks 20 ms apart: about 60 ms a download, some seconds for
    // 400 of them over the session's six connections.
    constexpr std::size_t kObjectSize = 256 << 10;
    StandIn standIn;
    LoopbackResolver resolver;
    const auto data = patternBytes(kObjectSize, 5);
    {
        auto setup = clientOf(standIn, std::make_shared<HOSClientConfiguration>());
        auto put = waitFor(setup->putObject(putRequest("paced.bin", data)));
        ASSERT_FALSE(put->error()) << put->error()->description();
    }
    standIn.fault(R"({"match":{"op":"GetObject"},"chunkSize":65536,"chunkDelayMs":20,"times":0})");
    standIn.admin("DELETE", "/__admin/requests");

    auto configuration = std::make_shared<HOSClientConfiguration>();
    configuration->setTimeoutIntervalForRequest(kIdleTimeout);
    // No retries: a request that timed out waiting fails, and the stand-in
    // sees it never, or twice when it was cut off on its connection.
    configuration->setMaxRetryCount(0);
    auto client = clientOf(standIn, configuration);
    struct Ends {
        std::mutex lock;
        std::condition_variable changed;
        std::size_t count = 0;
    };
    auto ends = std::make_shared<Ends>();
    std::vector<HOSTaskPtr> tasks;
    for (std::size_t i = 0; i < kDownloads; ++i) {
        tasks.push_back(client->getObject(getRequest("paced.bin")));
        tasks.back()->continueWithBlock([ends](const HOSTaskPtr&) -> std::any {
            std::lock_guard<std::mutex> guard(ends->lock);
            ++ends->count;
            ends->changed.notify_all();
            return std::any();
        });
    }
    {
        std::unique_lock<std::mutex> guard(ends->lock);
        ASSERT_TRUE(ends->changed.wait_for(guard, std::chrono::seconds(120), [&] { return ends->count == kDownloads; }))
            << ends->count << " of " << kDownloads << " ended";
    }
    std::size_t failed = 0, wrong = 0;
    std::string first;
    for (const auto& task : tasks) {
        auto result = resultOf<HOSGetObjectResult>(task);
        if (task->error() || !result) {
            ++failed;
            if (first.empty() && task->error()) first = task->error()->description();
        } else if (!result->downloadedData() || *result->downloadedData() != data) {
            ++wrong;
        }
    }
    EXPECT_EQ(failed, 0u) << "first: " << first;
    EXPECT_EQ(wrong, 0u);
    // The stand-in logs a request once its reply has left, which may be
    // just after the client has it all.
    std::size_t sent = 0;
    for (int i = 0; i < 200 && sent < kDownloads; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sent = standIn.requests("GetObject").size();
    }
    EXPECT_EQ(sent, kDownloads) << "a download was sent more than once, or not at all";
}

}  // namespace
}  // namespace pellix::test
