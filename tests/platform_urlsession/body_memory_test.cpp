// What a received body costs: a Content-Length beside chunked framing is no
// length, and the body a completion handler gets holds no room past its end.
#include <gtest/gtest.h>

#include <future>

#include "SessionFixture.h"
#include "support/ScriptedHttpServer.h"

namespace pellix::platform::urltest {
namespace {

struct Completed {
    std::optional<Bytes> data;
    std::shared_ptr<const HTTPURLResponse> response;
    ErrorPtr error;
    std::int64_t expected = 0;
};

Completed fetch(const URL& url) {
    auto done = std::make_shared<std::promise<Completed>>();
    auto future = done->get_future();
    std::shared_ptr<URLSessionDataTask> task;
    auto taskSeen = std::make_shared<std::promise<std::shared_ptr<URLSessionDataTask>>>();
    auto taskFuture = taskSeen->get_future().share();
    task = URLSession::sharedSession()->dataTaskWithRequest(
        URLRequest(url), [done, taskFuture](std::optional<Bytes> data, std::shared_ptr<const HTTPURLResponse> r,
                                            ErrorPtr e) {
            Completed c{std::move(data), r, e, taskFuture.get()->countOfBytesExpectedToReceive()};
            done->set_value(std::move(c));
        });
    taskSeen->set_value(task);
    task->resume();
    if (future.wait_for(30s) != std::future_status::ready) {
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

}  // namespace
}  // namespace pellix::platform::urltest
