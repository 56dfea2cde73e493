// A hundred transfers started at once on one client: multipart runs of each
// kind and callback-style uploads of a file, mixed. Each holds its file open
// and its parts in memory while it runs, so the client runs only as many at
// once as its operation queue is wide; the others wait their turn, and every
// one of them ends.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "StandIn.h"

namespace pellix::test {
namespace {

constexpr int kQueueWidth = 3;
constexpr std::uint64_t kPart = 102400;

// What the transfers reported. One counts as under way from its first
// progress report to its last: both come while it runs, so no more are
// counted at once than were running.
struct Reports {
    void progress(std::size_t transfer, bool last) {
        std::lock_guard<std::mutex> guard(lock);
        auto& state = states[transfer];
        if (state == State::Waiting) {
            state = State::Running;
            peak = std::max(peak, ++running);
        }
        if (last && state == State::Running) {
            state = State::Done;
            --running;
        }
    }
    void ended(std::size_t transfer, const platform::ErrorPtr& error) {
        std::lock_guard<std::mutex> guard(lock);
        if (error) failures.push_back(std::to_string(transfer) + ": " + error->description());
        ++endedCount;
        changed.notify_all();
    }

    enum class State { Waiting, Running, Done };
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::size_t, State> states;
    int running = 0, peak = 0;
    std::size_t endedCount = 0;
    std::vector<std::string> failures;
};

platform::ErrorPtr failureOf(const HOSTaskPtr& task) {
    if (task->error()) return task->error();
    if (task->isCancelled()) return HOSClient::cancelError();
    if (task->exception()) return platform::Error::make("test", 1, {{"exception", task->exception()->reason()}});
    return nullptr;
}

TEST(ManyTransfers, AHundredStartedAtOnceAllEndRunningNoMoreAtOnceThanTheQueueIsWide) {
    StandIn standIn;
    LoopbackResolver resolver;
    auto client = clientOf(standIn, std::make_shared<HOSClientConfiguration>());
    TempDir dir;
    const std::string file = dir.file("upload.bin");
    const auto data = patternBytes(2 * kPart + 1000, 9);  // three parts
    writeFile(file, std::string(data.begin(), data.end()));
    const std::string records = dir.file("records");
    std::filesystem::create_directories(records);

    constexpr std::size_t kTransfers = 100;
    auto reports = std::make_shared<Reports>();
    for (std::size_t i = 0; i < kTransfers; ++i) {
        const std::string key = "many/" + std::to_string(i) + ".bin";
        if (i % 4 == 3) {
            client->uploadFile(
                file, std::nullopt, {}, kBucket, key,
                [reports, i](bool, platform::ErrorPtr error) { reports->ended(i, error); },
                [reports, i](float fraction) { reports->progress(i, fraction >= 1.0f); });
            continue;
        }
        auto request = std::make_shared<HOSResumableUploadRequest>();
        request->setBucketName(kBucket);
        request->setObjectKey(key);
        request->setUploadingFileURL(platform::URL::fileURL(file));
        request->setPartSize(kPart);
        request->setRecordDirectoryPath(records);
        request->setUploadProgress([reports, i](std::int64_t, std::int64_t sent, std::int64_t size) {
            reports->progress(i, sent == size);
        });
        auto task = i % 4 == 0   ? client->multipartUpload(request)
                    : i % 4 == 1 ? client->resumableUpload(request)
                                 : client->sequentialMultipartUpload(request);
        task->continueWithBlock([reports, i](const HOSTaskPtr& ended) -> std::any {
            reports->ended(i, failureOf(ended));
            return std::any();
        });
    }

    std::unique_lock<std::mutex> guard(reports->lock);
    reports->changed.wait_for(guard, std::chrono::seconds(60), [&] { return reports->endedCount == kTransfers; });
    EXPECT_LE(reports->peak, kQueueWidth);
    EXPECT_GE(reports->peak, 1);
    ASSERT_EQ(reports->endedCount, kTransfers) << "not every transfer ended";
    EXPECT_TRUE(reports->failures.empty()) << reports->failures.size() << " failed, first " << reports->failures[0];
    guard.unlock();
    EXPECT_EQ(standIn.admin("GET", std::string("/__admin/objects?bucket=") + kBucket).asArray().size(), kTransfers);
}

}  // namespace
}  // namespace pellix::test
