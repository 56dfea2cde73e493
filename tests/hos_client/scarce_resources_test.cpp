// Storage tasks in a process that runs short of memory or threads: each one
// ends, done or with an error that says what ran out, and every waiter
// returns. The tests re-run themselves as a child process whose address
// space is capped, as on a small device.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>

#include "HOSSDK/HOSErrors.h"
#include "HOSSDK/NSMutableData+HOS_CRC.h"
#include "StandIn.h"
#include "platform/DispatchQueue.h"
#include "platform/WorkerPool.h"
#include "support/ScriptedHttpServer.h"

namespace pellix::test {
namespace {

constexpr const char* kScarceChild = "PELLIX_HOS_SCARCE_CHILD";

// Caps this process's address space at what it maps now plus `room`.
void capAddressSpace(std::int64_t room) {
    const auto cap = static_cast<rlim_t>(statusBytes("VmSize:") + room);
    const rlimit limit{cap, cap};
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);
}

// The task ends within the bound: its continuations run, and so
// waitUntilFinished returns.
void expectEveryWaiterReturns(const HOSTaskPtr& task, std::chrono::seconds bound = std::chrono::seconds(60)) {
    auto continued = std::make_shared<std::promise<void>>();
    auto continuedFuture = continued->get_future();
    task->continueWithBlock([continued](const HOSTaskPtr&) -> std::any {
        continued->set_value();
        return std::any();
    });
    ASSERT_EQ(continuedFuture.wait_for(bound), std::future_status::ready) << "no completion";
    task->waitUntilFinished();
}

std::string messageOf(const platform::ErrorPtr& error) {
    const auto* message = error->userInfo().find(HOSErrorMessageKey);
    return message ? message->description() : error->description();
}

// A bucket listing of 50,000 objects (13.8 MB of XML): the body fits in
// memory, the tree it is read into does not.
TEST(ScarceMemory, AListingThatCannotBeReadForLackOfMemoryFailsAndEveryWaiterReturns) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator ends the process when a cap refuses it memory";
#endif
    expectPassesInChild("ScarceMemoryChild.ListingPastTheMemory", {{kScarceChild, "1"}});
}

TEST(ScarceMemoryChild, ListingPastTheMemory) {
    if (!std::getenv(kScarceChild)) GTEST_SKIP() << "runs as a child of ScarceMemory";
    LoopbackResolver resolver;
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><Name>photos</Name>"
                       "<Prefix></Prefix><Marker></Marker><MaxKeys>50000</MaxKeys><IsTruncated>false</IsTruncated>";
    for (int i = 0; i < 50000; ++i) {
        char entry[400];
        std::snprintf(entry, sizeof entry,
                      "<Contents><Key>camera/2026/12/14/door-%06d.jpg</Key>"
                      "<LastModified>2026-12-14T10:00:00.000Z</LastModified>"
                      "<ETag>\"5B3C1A2B3C4D5E6F7A8B9C0D1E2F%04X\"</ETag><Type>Normal</Type><Size>%d</Size>"
                      "<StorageClass>Standard</StorageClass><Owner><ID>1234567890</ID>"
                      "<DisplayName>1234567890</DisplayName></Owner></Contents>",
                      i, i & 0xffff, 100000 + i);
        body += entry;
    }
    body += "</ListBucketResult>";
    auto scripted = [](const std::string& xml) {
        return std::make_unique<ScriptedHttpServer>("HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\n"
                                                    "Content-Length: " + std::to_string(xml.size()) + "\r\n\r\n" + xml,
                                                    ScriptedHttpServer::After::Close);
    };
    auto small = scripted("<ListBucketResult><Name>photos</Name><IsTruncated>false</IsTruncated></ListBucketResult>");
    auto large = scripted(body);
    body = std::string();
    auto configuration = std::make_shared<HOSClientConfiguration>();
    configuration->setMaxRetryCount(0);
    auto clientAt = [&](const ScriptedHttpServer& s) {
        return std::make_unique<HOSClient>(std::string("http://") + kTestDomain + ":" + std::to_string(s.port()),
                                           std::make_shared<HOSPlainTextAKSKPairCredentialProvider>("ak", "sk"),
                                           configuration);
    };
    auto listing = [] {
        auto request = std::make_shared<HOSGetBucketRequest>();
        request->setBucketName(kBucket);
        return request;
    };
    auto client = clientAt(*large);
    // The threads and buffers a first listing starts once, before the cap.
    auto first = waitFor(clientAt(*small)->getBucket(listing()));
    ASSERT_FALSE(first->error()) << first->error()->description();
    // Room for the body, not for the result read from it.
    capAddressSpace(std::int64_t{40} << 20);
    auto task = client->getBucket(listing());
    ASSERT_NO_FATAL_FAILURE(expectEveryWaiterReturns(task));
    ASSERT_TRUE(task->error()) << task->description();
    EXPECT_EQ(task->error()->domain(), HOSClientErrorDomain);
    EXPECT_EQ(task->error()->code(), HOSClientErrorCodeNetworkError);
    const auto* outOfMemory = task->error()->userInfo().find(HOSOutOfMemoryKey);
    EXPECT_TRUE(outOfMemory && outOfMemory->boolValue()) << task->error()->description();
    const std::string text = messageOf(task->error());
    EXPECT_EQ(text.rfind("Out of memory for the GetBucket reply", 0), 0u) << text;
}

// Holds every worker thread of the process but one in a block of its own
// until it goes, so that whatever comes next has that one thread.
class AllWorkersButOneHeld {
public:
    AllWorkersButOneHeld() : released_(release_.get_future().share()) {
        const std::size_t workers = platform::detail::WorkerPool::shared().threadCount();
        for (std::size_t i = 1; i < workers; ++i)
            platform::DispatchQueue::global()->async([held = held_, released = released_] {
                ++*held;
                released.wait();
            });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (held_->load() + 1 < workers && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(held_->load() + 1, workers) << "not every worker could be held";
    }
    ~AllWorkersButOneHeld() { release_.set_value(); }

private:
    std::promise<void> release_;
    std::shared_future<void> released_;
    std::shared_ptr<std::atomic<std::size_t>> held_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// Transfers in a process that can start no more threads, with one worker
// thread free: it carries each of them to its end. Every thread the process
// starts from now on asks for a stack larger than the room left in its
// address space, so each start fails as it does when the thread count is
// capped (a pids cgroup, or the user's process limit).
TEST(ScarceThreads, TransfersEndWhenNoThreadCanStart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer maps its shadow memory past any bound on the address space";
#endif
    expectPassesInChild("ScarceThreadsChild.TransfersWithOneFreeWorker", {{kScarceChild, "1"}});
}

TEST(ScarceThreadsChild, TransfersWithOneFreeWorker) {
    if (!std::getenv(kScarceChild)) GTEST_SKIP() << "runs as a child of ScarceThreads";
    StandIn standIn;
    LoopbackResolver resolver;
    auto configuration = std::make_shared<HOSClientConfiguration>();
    configuration->setCrc64Verifiable(true);
    auto client = clientOf(standIn, configuration);
    TempDir dir;
    const std::string file = dir.file("upload.bin");
    const auto data = patternBytes(std::size_t{24} << 20, 5);
    writeFile(file, std::string(data.begin(), data.end()));
    // The threads a first request starts once, before the cap.
    ASSERT_FALSE(waitFor(client->putObject(putRequest("first", patternBytes(1000))))->error());

    constexpr std::size_t kStack = std::size_t{1} << 30;
    pthread_attr_t attributes;
    ASSERT_EQ(::pthread_attr_init(&attributes), 0);
    ASSERT_EQ(::pthread_attr_setstacksize(&attributes, kStack), 0);
    ASSERT_EQ(::pthread_setattr_default_np(&attributes), 0);
    ::pthread_attr_destroy(&attributes);
    capAddressSpace(std::int64_t{256} << 20);
    EXPECT_THROW(std::thread([] {}).join(), std::system_error) << "a thread could still start";
    AllWorkersButOneHeld held;

    // 24 parts of 1 MiB, 5 at a time.
    auto request = std::make_shared<HOSMultipartUploadRequest>();
    request->setBucketName(kBucket);
    request->setObjectKey("parts.bin");
    request->setUploadingFileURL(platform::URL::fileURL(file));
    request->setPartSize(std::uint64_t{1} << 20);
    auto task = client->multipartUpload(request);
    ASSERT_NO_FATAL_FAILURE(expectEveryWaiterReturns(task));
    ASSERT_FALSE(task->error()) << task->error()->description();
    auto result = resultOf<HOSResumableUploadResult>(task);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->localCRC64ecma(), std::to_string(hos_crc64(data)));
    EXPECT_EQ(result->remoteCRC64ecma(), result->localCRC64ecma());

    // A wrapper call, which starts its transfer from the client's operation queue.
    auto completed = std::make_shared<std::promise<platform::ErrorPtr>>();
    auto completedFuture = completed->get_future();
    client->uploadData(patternBytes(300000, 7), std::nullopt, {}, kBucket, "wrapped.bin",
                       [completed](bool, platform::ErrorPtr error) { completed->set_value(error); }, nullptr);
    ASSERT_EQ(completedFuture.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "no completion";
    const auto error = completedFuture.get();
    EXPECT_FALSE(error) << error->description();
}

}  // namespace
}  // namespace pellix::test
