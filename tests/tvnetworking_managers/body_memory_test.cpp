// The body a data task hands on is no larger than what came: a Content-Length
// beside chunked framing is not taken at its word, and a body that grew in
// pieces holds no room past its end.
#include <gtest/gtest.h>

#include "ManagerFixture.h"
#include "TVNetworking/TVHTTPResponseSerializer.h"
#include "TVNetworking/TVHTTPSessionManager.h"
#include "support/ScriptedHttpServer.h"

namespace pellix::tvtest {
namespace {

using platform::Value;

// One GET through a manager with the raw serializer; the body the success
// block got, or nothing.
std::optional<Bytes> rawGet(const std::string& base, const std::string& path) {
    auto manager = TVHTTPSessionManager::create(*platform::URL::parse(base));
    manager->setResponseSerializer(TVHTTPResponseSerializer::serializer());
    std::optional<Bytes> body;
    bool finished = false;
    manager->GET(
        path, Value(),
        [&](const TVURLSessionTaskPtr&, const TVResponseObject& o) {
            if (o.value() && o.value()->isBytes()) {
                body = o.value()->asBytes();
                // The held buffer itself, not a copy of it: its room is what counts.
                EXPECT_EQ(o.value()->asBytes().capacity(), o.value()->asBytes().size()) << path;
            }
            finished = true;
        },
        [&](const TVURLSessionTaskPtr&, const platform::ErrorPtr& e) {
            ADD_FAILURE() << path << ": " << e->description();
            finished = true;
        });
    EXPECT_TRUE(pumpUntil([&] { return finished; }, 30)) << path;
    endAndDrain(manager);
    return body;
}

TEST(DataTaskBodyMemory, ChunkedReplyWithAGigabyteLengthHandsOnItsTenBytes) {
    test::ScriptedHttpServer server(
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
        "Content-Length: 1073741824\r\n\r\na\r\n0123456789\r\n0\r\n\r\n",
        test::ScriptedHttpServer::After::Close);
    auto body = rawGet(server.url("/"), "data");
    ASSERT_TRUE(body);
    EXPECT_EQ(textOf(*body), "0123456789");
}

TEST(DataTaskBodyMemory, BodiesGrownInPiecesHoldNoRoomPastTheirEnd) {
    certs();
    auto peer = httpsPeer(certs().leaf);
    // Announced and whole; longer than announced (decoded); no length at all.
    for (const char* path : {"bytes/3000000", "gzip/3000000", "echo"}) {
        auto body = rawGet(peer->base(), path);
        ASSERT_TRUE(body) << path;
        if (std::string(path) != "echo") {
            EXPECT_EQ(body->size(), 3000000u) << path;
        }
    }
}

}  // namespace
}  // namespace pellix::tvtest
