// What a download to memory takes: memory for the bytes that came, not for
// the length a reply announces. Against scripted replies no object store
// sends: a chunked body beside a gigabyte Content-Length, and replies that
// announce a gigabyte, send ten bytes and stall.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "StandIn.h"
#include "support/ScriptedHttpServer.h"

namespace pellix::test {
namespace {

// The large mappings of this process (start and length), each at least
// 128 MiB: none of the heap's own pieces or thread stacks is that large, so
// a new one is a body buffer.
std::map<std::uintptr_t, std::uintptr_t> largeMappings() {
    std::map<std::uintptr_t, std::uintptr_t> out;
    for (const auto& m : pellix::test::memoryMappings())
        if (m.end - m.start >= (std::uintptr_t{128} << 20)) out[m.start] = m.end - m.start;
    return out;
}

class BodyMemoryTest : public ::testing::Test {
protected:
    std::unique_ptr<HOSClient> clientOf(const ScriptedHttpServer& server) {
        auto configuration = std::make_shared<HOSClientConfiguration>();
        // Every request of a test at once.
        configuration->setMaxConcurrentRequestCount(64);
        return std::make_unique<HOSClient>(std::string("http://") + kTestDomain + ":" + std::to_string(server.port()),
                                           std::make_shared<HOSPlainTextAKSKPairCredentialProvider>("ak", "sk"),
                                           configuration);
    }
    // Starts `count` downloads from `client` and waits, up to `within`,
    // until each has had `total` bytes; whether all had.
    bool startDownloads(HOSClient& client, int count, std::int64_t total, std::chrono::seconds within) {
        for (int i = 0; i < count; ++i) {
            auto request = getRequest("object-" + std::to_string(i));
            request->setDownloadProgress([this, total](std::int64_t, std::int64_t got, std::int64_t) {
                if (got == total) ++arrived_;
            });
            requests_.push_back(request);
            tasks_.push_back(client.getObject(request));
        }
        const auto end = std::chrono::steady_clock::now() + within;
        while (arrived_ < count && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return arrived_ == count;
    }
    // Cancels the downloads started: each ends with an error.
    void cancelDownloads() {
        for (auto& request : requests_) request->cancel();
        for (auto& task : tasks_) EXPECT_TRUE(waitFor(task)->error());
        tasks_.clear();
        requests_.clear();
    }
    LoopbackResolver resolver;

private:
    std::atomic<int> arrived_{0};
    std::vector<HOSTaskPtr> tasks_;
    std::vector<std::shared_ptr<HOSGetObjectRequest>> requests_;
};

TEST_F(BodyMemoryTest, ChunkedReplyWithAGigabyteLengthGivesItsTenBytes) {
    ScriptedHttpServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 1073741824\r\n\r\n"
                              "a\r\n0123456789\r\n0\r\n\r\n",
                              ScriptedHttpServer::After::Close);
    auto client = clientOf(server);
    auto task = waitFor(client->getObject(getRequest("object")));
    ASSERT_FALSE(task->error()) << task->error()->description();
    auto result = resultOf<HOSGetObjectResult>(task);
    ASSERT_TRUE(result && result->downloadedData());
    EXPECT_EQ(*result->downloadedData(), bytesOf("0123456789"));
    EXPECT_EQ(result->downloadedData()->capacity(), 10u);
}

// As many replies held at once as the session opens connections to a host,
// each having announced a gigabyte and sent ten bytes: together they may not
// take anything near one gigabyte.
TEST_F(BodyMemoryTest, StalledRepliesTakeMemoryForWhatCameNotForWhatTheyAnnounced) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator maps its own space in large pieces as it goes, "
                    "so new mappings say nothing of the bodies";
#endif
    constexpr int kReplies = 6;
    ScriptedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n0123456789",
                              ScriptedHttpServer::After::Hold);
    auto client = clientOf(server);
    const auto before = largeMappings();
    ASSERT_TRUE(startDownloads(*client, kReplies, 10, std::chrono::seconds(30)));
    std::uintptr_t taken = 0;
    for (const auto& [start, length] : largeMappings())
        if (!before.count(start)) taken += length;
    EXPECT_LT(taken, std::uintptr_t{1} << 30) << "new large mappings: " << (taken >> 20) << " MiB";
    cancelDownloads();
}

// Replies that announce a gigabyte, send 5 MiB and stall: a download to
// memory holds what came and pages shortly ahead of it (half as much again
// at most, to the end of a 2 MiB page), not 32 MiB ahead of each. Measured
// as the whole process's resident memory, so the bound is generous: 16 MiB
// a reply (with the smaller buffer the body grew out of, which the
// allocator may keep). Faulted 32 MiB ahead, each held 37 MiB.
TEST_F(BodyMemoryTest, StalledRepliesHoldLittleMoreThanTheBytesThatCame) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed blocks and shadows new ones, "
                    "so resident memory says little of the bodies";
#endif
    constexpr int kReplies = 6;
    constexpr std::int64_t kSent = std::int64_t{5} << 20, kMiB = std::int64_t{1} << 20;
    ScriptedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n" +
                                  std::string(static_cast<std::size_t>(kSent), 'x'),
                              ScriptedHttpServer::After::Hold);
    auto client = clientOf(server);
    {
        // What a first download starts once (threads, libcurl), against a
        // reply that ends, before the baseline.
        ScriptedHttpServer small("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789",
                                 ScriptedHttpServer::After::Close);
        auto first = waitFor(clientOf(small)->getObject(getRequest("first")));
        ASSERT_FALSE(first->error()) << first->error()->description();
    }
    const std::int64_t before = residentBytes();
    ASSERT_TRUE(startDownloads(*client, kReplies, kSent, std::chrono::seconds(60)));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The pages ahead are faulted in by threads of their own, a moment after
    // the bytes: the figure is taken once it has stopped growing.
    std::int64_t grown = residentBytes() - before;
    for (int still = 0; still < 50 && std::chrono::steady_clock::now() < end; ++still) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (const std::int64_t now = residentBytes() - before; now > grown + kMiB / 4) {
            grown = now;
            still = 0;
        }
    }
    EXPECT_LT(grown, kReplies * 16 * kMiB) << "grew by " << (grown >> 20) << " MiB for " << kReplies << " replies of "
                                           << (kSent >> 20) << " MiB";
    cancelDownloads();
}

}  // namespace
}  // namespace pellix::test
