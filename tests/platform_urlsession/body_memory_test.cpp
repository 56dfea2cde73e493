// What a received body costs: a Content-Length beside chunked framing is no
// length, the body a completion handler gets holds no room past its end, and
// a body there is no memory for fails its task.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "SessionFixture.h"
#include "platform/URLError.h"
#include "support/ScriptedHttpServer.h"

namespace pellix::platform::urltest {
namespace {

struct Completed {
    std::optional<Bytes> data;
    std::shared_ptr<const HTTPURLResponse> response;
    ErrorPtr error;
    std::int64_t expected = 0;
    std::int64_t received = 0;
};

Completed fetch(const URL& url, std::chrono::seconds bound = 30s) {
    auto done = std::make_shared<std::promise<Completed>>();
    auto future = done->get_future();
    std::shared_ptr<URLSessionDataTask> task;
    auto taskSeen = std::make_shared<std::promise<std::shared_ptr<URLSessionDataTask>>>();
    auto taskFuture = taskSeen->get_future().share();
    task = URLSession::sharedSession()->dataTaskWithRequest(
        URLRequest(url), [done, taskFuture](std::optional<Bytes> data, std::shared_ptr<const HTTPURLResponse> r,
                                            ErrorPtr e) {
            const auto& task = taskFuture.get();
            Completed c{std::move(data), r, e, task->countOfBytesExpectedToReceive(), task->countOfBytesReceived()};
            done->set_value(std::move(c));
        });
    taskSeen->set_value(task);
    task->resume();
    if (future.wait_for(bound) != std::future_status::ready) {
        ADD_FAILURE() << "no completion";
        return {};
    }
    return future.get();
}

TEST(BodyMemory, ChunkedReplyWithALengthIsFramedByItsChunks) {
    test::ScriptedHttpServer server(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 1073741824\r\n\r\n"
        "a\r\n0123456789\r\n0\r\n\r\n",
        test::ScriptedHttpServer::After::Close);
    auto c = fetch(*URL::parse(server.url("/")));
    ASSERT_FALSE(c.error) << c.error->description();
    ASSERT_TRUE(c.response && c.data);
    EXPECT_EQ(c.response->expectedContentLength(), HTTPURLResponse::kUnknownLength);
    EXPECT_EQ(c.expected, HTTPURLResponse::kUnknownLength);
    EXPECT_EQ(std::string(c.data->begin(), c.data->end()), "0123456789");
    EXPECT_EQ(c.data->capacity(), c.data->size());
}

// Bodies that come in many pieces, of unknown or understated length (a
// decoded one is longer than its Content-Length), reach the handler without
// room left over from growing.
TEST(BodyMemory, CompletionHandlerGetsABufferNoLargerThanItsBody) {
    Peer peer(certs().leaf);
    for (const std::string path : {"/gzip/3000000", "/bytes/2500000", "/echo"}) {
        SCOPED_TRACE(path);
        auto c = fetch(peer.url(path));
        ASSERT_FALSE(c.error) << c.error->description();
        ASSERT_TRUE(c.data);
        if (path == "/gzip/3000000") {
            EXPECT_EQ(*c.data, Bytes(3000000, 0));
        } else if (path == "/bytes/2500000") {
            EXPECT_EQ(c.data->size(), 2500000u);
        }
        EXPECT_EQ(c.data->capacity(), c.data->size());
    }
}

constexpr const char* kLimitedHostVariable = "PELLIX_BODY_MEMORY_LIMITED_PEER";
constexpr std::int64_t kBodyPastTheLimit = std::int64_t{512} << 20;

// The address space this process has mapped, from /proc/self/status.
std::size_t addressSpaceInUse() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) != 0) continue;
        std::istringstream fields(line.substr(7));
        std::size_t kib = 0;
        fields >> kib;
        return kib << 10;
    }
    return 0;
}

// The host's part: once its session runs, its address space is bounded a
// little past what it maps, and it fetches a body far larger than the bound
// with a completion handler; it prints what the handler got.
[[noreturn]] void fetchPastAMemoryLimit(const std::string& base) {
    if (fetch(*URL::parse(base + "/small")).error) std::_Exit(3);
    const rlim_t bound = addressSpaceInUse() + (std::size_t{160} << 20);
    const rlimit limit{bound, bound};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(4);
    const auto c = fetch(*URL::parse(base + "/bytes/" + std::to_string(kBodyPastTheLimit)), 120s);
    std::printf("completed %lld %d %lld\n", c.error ? static_cast<long long>(c.error->code()) : 0LL, c.data ? 1 : 0,
                static_cast<long long>(c.received));
    std::fflush(stdout);
    std::_Exit(0);
}

// A body that cannot be held fails its task at once, and no part of it is
// handed on. The test re-runs itself as a host whose memory runs out a
// little past what its session needs, as on a small device.
TEST(BodyMemory, ABodyPastTheMemoryThereIsFailsAtOnceWithNoPartOfIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer maps its shadow memory past any bound on the address space, and reports memory "
                    "that runs out as a fatal error instead of throwing";
#endif
    if (const char* base = std::getenv(kLimitedHostVariable)) fetchPastAMemoryLimit(base);
    Peer peer(certs().leaf, /*plain=*/true);
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    test::Process host({self, "--gtest_filter=BodyMemory.ABodyPastTheMemoryThereIsFailsAtOnceWithNoPartOfIt"},
                       {{kLimitedHostVariable, peer.base()}});
    ASSERT_TRUE(eventually([&] { return !host.running(); }, 240s)) << "the host did not finish";
    ASSERT_EQ(host.wait(), 0) << host.errorOutput();
    long long code = 0, received = 0;
    int data = -1;
    const std::string out = host.output();
    const auto at = out.find("completed ");
    ASSERT_NE(at, std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + at, "completed %lld %d %lld", &code, &data, &received), 3) << out;
    EXPECT_EQ(code, URLError::DataLengthExceedsMaximum) << out << host.errorOutput();
    EXPECT_EQ(data, 0) << "a part of the body was handed on";
    EXPECT_LT(received, kBodyPastTheLimit / 2) << "the transfer went on past the failure";
}

}  // namespace
}  // namespace pellix::platform::urltest
