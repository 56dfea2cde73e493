// A download to memory, which the URL session's engine thread writes
// straight into the result's buffer: bodies whole and checked, failures,
// a cancel while the body comes, and bodies longer or shorter than their
// Content-Length.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "HOSSDK/HOSErrors.h"
#include "StandIn.h"
#include "support/ScriptedHttpServer.h"

namespace pellix::test {
namespace {

class DownloadMemoryTest : public ::testing::Test {
protected:
    // A client of a scripted server (no retries: every attempt would get the
    // same reply).
    std::unique_ptr<HOSClient> scriptedClient(const ScriptedHttpServer& server) {
        auto configuration = std::make_shared<HOSClientConfiguration>();
        configuration->setMaxRetryCount(0);
        return std::make_unique<HOSClient>(std::string("http://") + kTestDomain + ":" + std::to_string(server.port()),
                                           std::make_shared<HOSPlainTextAKSKPairCredentialProvider>("ak", "sk"),
                                           configuration);
    }
    LoopbackResolver resolver;
};

TEST_F(DownloadMemoryTest, BodiesArriveWholeAndChecked) {
    StandIn standIn;
    auto configuration = std::make_shared<HOSClientConfiguration>();
    configuration->setCrc64Verifiable(true);
    auto client = clientOf(standIn, configuration);
    // Empty; below the first step; across several steps and the pages
    // faulted ahead.
    for (std::size_t size : {std::size_t{0}, std::size_t{70000}, std::size_t{21} << 20}) {
        SCOPED_TRACE(size);
        const auto data = patternBytes(size, static_cast<unsigned>(size % 97));
        const std::string key = "object-" + std::to_string(size);
        auto put = waitFor(client->putObject(putRequest(key, data)));
        ASSERT_FALSE(put->error()) << put->error()->description();
        auto task = waitFor(client->getObject(getRequest(key)));
        ASSERT_FALSE(task->error()) << task->error()->description();
        auto result = resultOf<HOSGetObjectResult>(task);
        ASSERT_TRUE(result);
        const auto& got = result->downloadedData();
        if (size == 0) {
            EXPECT_TRUE(!got || got->empty());
            continue;
        }
        ASSERT_TRUE(got);
        EXPECT_TRUE(*got == data);
        EXPECT_EQ(got->capacity(), got->size());
        EXPECT_TRUE(result->localCRC64ecma() && result->localCRC64ecma() == result->remoteCRC64ecma());
    }
    // A failed reply's body still reaches the error, not the result.
    auto missing = waitFor(client->getObject(getRequest("missing")));
    ASSERT_TRUE(missing->error());
    EXPECT_EQ(missing->error()->domain(), HOSServerErrorDomain);
    EXPECT_EQ(missing->error()->code(), -404);
    // A body whose CRC is not the one the service names fails the check.
    ASSERT_FALSE(waitFor(client->putObject(putRequest("bent", patternBytes(5000))))->error());
    standIn.fault(R"({"match":{"op":"GetObject"},"crc":"wrong"})");
    auto bent = waitFor(client->getObject(getRequest("bent")));
    ASSERT_TRUE(bent->error());
    EXPECT_EQ(bent->error()->code(), HOSClientErrorCodeInvalidCRC);
}

// A progress block no longer takes the body through chunks on the delegate
// queue: it hears of the bytes the engine wrote, every byte once, in order
// and before the result.
TEST_F(DownloadMemoryTest, ProgressIsToldOfEveryByteBeforeTheResult) {
    StandIn standIn;
    auto configuration = std::make_shared<HOSClientConfiguration>();
    configuration->setCrc64Verifiable(true);
    auto client = clientOf(standIn, configuration);
    struct Told {
        std::int64_t length, total, expected;
    };
    for (std::size_t size : {std::size_t{0}, std::size_t{70000}, std::size_t{21} << 20}) {
        SCOPED_TRACE(size);
        const auto data = patternBytes(size, 3);
        const std::string key = "progress-" + std::to_string(size);
        ASSERT_FALSE(waitFor(client->putObject(putRequest(key, data)))->error());
        std::mutex mutex;
        std::vector<Told> told;
        auto request = getRequest(key);
        request->setDownloadProgress([&](std::int64_t length, std::int64_t total, std::int64_t expected) {
            std::lock_guard lock(mutex);
            told.push_back({length, total, expected});
        });
        auto task = waitFor(client->getObject(request));
        ASSERT_FALSE(task->error()) << task->error()->description();
        auto result = resultOf<HOSGetObjectResult>(task);
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->localCRC64ecma() && result->localCRC64ecma() == result->remoteCRC64ecma());
        if (size > 0) {
            ASSERT_TRUE(result->downloadedData());
            EXPECT_TRUE(*result->downloadedData() == data);
        }
        std::lock_guard lock(mutex);
        std::int64_t sum = 0;
        for (const auto& t : told) {
            EXPECT_GT(t.length, 0);
            sum += t.length;
            EXPECT_EQ(t.total, sum);
            EXPECT_EQ(t.expected, static_cast<std::int64_t>(size));
        }
        EXPECT_EQ(sum, static_cast<std::int64_t>(size));
    }
}

TEST_F(DownloadMemoryTest, CancelWhileTheBodyComes) {
    ScriptedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n0123456789",
                              ScriptedHttpServer::After::Hold);
    auto client = scriptedClient(server);
    auto request = getRequest("object");
    auto task = client->getObject(request);
    ASSERT_TRUE(eventually([&] {
        auto delegate = request->requestDelegate();
        auto session = delegate ? delegate->currentSessionTask() : nullptr;
        return session && session->countOfBytesReceived() == 10;
    }));
    request->cancel();
    waitFor(task);
    ASSERT_TRUE(task->error());
    EXPECT_EQ(task->error()->code(), HOSClientErrorCodeTaskCancelled);
}

TEST_F(DownloadMemoryTest, BodiesLongerOrShorterThanAnnounced) {
    struct Case {
        const char* name;
        std::string reply;
        std::optional<std::string> body;  // nullopt: the download fails as a network error
    };
    const Case cases[] = {
        // Bytes past the Content-Length are not the body's.
        {"longer", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789abcdefghij", "0123456789"},
        {"shorter", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n0123456789", std::nullopt},
        // Without a length the end of the connection ends the body.
        {"unannounced", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(300000, 'z'),
         std::string(300000, 'z')},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         "hello world"},
    };
    // With a progress block too, which takes the same path.
    for (const auto& c : cases) {
        for (bool withProgress : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (withProgress ? ", with progress" : ""));
            ScriptedHttpServer server(c.reply, ScriptedHttpServer::After::Close);
            auto client = scriptedClient(server);
            auto request = getRequest("object");
            std::atomic<std::int64_t> progressed{0};
            if (withProgress)
                request->setDownloadProgress(
                    [&progressed](std::int64_t, std::int64_t total, std::int64_t) { progressed = total; });
            auto task = waitFor(client->getObject(request));
            if (!c.body) {
                ASSERT_TRUE(task->error());
                EXPECT_EQ(task->error()->code(), HOSClientErrorCodeNetworkError) << task->error()->description();
                continue;
            }
            ASSERT_FALSE(task->error()) << task->error()->description();
            auto result = resultOf<HOSGetObjectResult>(task);
            ASSERT_TRUE(result && result->downloadedData());
            EXPECT_EQ(std::string(result->downloadedData()->begin(), result->downloadedData()->end()), *c.body);
            EXPECT_EQ(result->downloadedData()->capacity(), result->downloadedData()->size());
            if (withProgress) {
                EXPECT_EQ(progressed.load(), static_cast<std::int64_t>(c.body->size()));
            }
        }
    }
}

constexpr const char* kMemoryChild = "PELLIX_HOS_MEMORY_CHILD";

// Memory that runs out while a body is collected fails the download with an
// error that says so and what was asked for, not with the session's
// "unknown error"; and it is not taken for a network fault and tried again
// (each attempt would fail the same way, after the same bytes). In a child
// process whose address space is capped.
TEST_F(DownloadMemoryTest, MemoryThatRunsOutIsNamedInTheErrorAndNotRetried) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator ends the process when a cap refuses it memory";
#endif
    Process child({"/proc/self/exe", "--gtest_filter=DownloadMemoryChild.MemoryRunsOut"}, {{kMemoryChild, "1"}});
    EXPECT_EQ(child.wait(), 0) << child.output() << child.errorOutput();
    EXPECT_NE(child.output().find("[       OK ] DownloadMemoryChild.MemoryRunsOut"), std::string::npos)
        << child.output();
}

TEST(DownloadMemoryChild, MemoryRunsOut) {
    if (!std::getenv(kMemoryChild)) GTEST_SKIP() << "runs as a child of MemoryThatRunsOutIsNamedInTheErrorAndNotRetried";
    LoopbackResolver resolver;
    // After 4 MiB the body's buffer grows to 64 MiB, which the cap refuses.
    ScriptedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n" + std::string(6 << 20, 'x'),
                              ScriptedHttpServer::After::Close);
    ScriptedHttpServer small("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789",
                             ScriptedHttpServer::After::Close);
    // The default retries, which a network fault would use.
    auto configuration = std::make_shared<HOSClientConfiguration>();
    auto clientAt = [&](const ScriptedHttpServer& s) {
        return std::make_unique<HOSClient>(std::string("http://") + kTestDomain + ":" + std::to_string(s.port()),
                                           std::make_shared<HOSPlainTextAKSKPairCredentialProvider>("ak", "sk"),
                                           configuration);
    };
    auto client = clientAt(server);
    // The threads and buffers a first download starts once, before the cap.
    ASSERT_FALSE(waitFor(clientAt(small)->getObject(getRequest("first")))->error());
    // Room for a few more threads and the body's first buffers.
    const auto cap = static_cast<rlim_t>(statusBytes("VmSize:") + (std::int64_t{40} << 20));
    const rlimit limit{cap, cap};
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);
    auto task = waitFor(client->getObject(getRequest("object")));
    ASSERT_TRUE(task->error());
    EXPECT_EQ(task->error()->domain(), HOSClientErrorDomain);
    EXPECT_EQ(task->error()->code(), HOSClientErrorCodeNetworkError);
    const auto* outOfMemory = task->error()->userInfo().find(HOSOutOfMemoryKey);
    EXPECT_TRUE(outOfMemory && outOfMemory->boolValue()) << task->error()->description();
    EXPECT_EQ(server.received(), 1);
    const auto* message = task->error()->userInfo().find(HOSErrorMessageKey);
    ASSERT_TRUE(message) << task->error()->description();
    // The buffer of 64 MiB the body would grow into after its first 4 MiB.
    const std::string text = message->description();
    EXPECT_EQ(text.rfind("Out of memory for the GetObject body in memory: room for 67108864 bytes", 0), 0u) << text;
    EXPECT_NE(text.find("of the 1073741824 announced; a download to a file takes no memory for the body"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace pellix::test
