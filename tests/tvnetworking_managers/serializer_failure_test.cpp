// A response serializer that throws, or that runs out of memory while it
// decodes, ends its task through the failure block with an error that says
// what happened; the success block never runs.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <stdexcept>

#include "ManagerFixture.h"
#include "TVNetworking/TVHTTPSessionManager.h"
#include "TVNetworking/TVJSONResponseSerializer.h"
#include "platform/URLError.h"
#include "support/ScriptedHttpServer.h"

namespace pellix::tvtest {
namespace {

using platform::Value;

struct Outcome {
    bool succeeded = false;
    platform::ErrorPtr error;
};

// One GET through a manager with `serializer`; what its blocks were told.
Outcome get(const std::string& base, std::shared_ptr<TVHTTPResponseSerializer> serializer) {
    auto manager = TVHTTPSessionManager::create(*platform::URL::parse(base));
    manager->setResponseSerializer(std::move(serializer));
    Outcome outcome;
    bool finished = false;
    manager->GET(
        "reply", Value(),
        [&](const TVURLSessionTaskPtr&, const TVResponseObject&) {
            outcome.succeeded = true;
            finished = true;
        },
        [&](const TVURLSessionTaskPtr&, const platform::ErrorPtr& e) {
            outcome.error = e;
            finished = true;
        });
    EXPECT_TRUE(pumpUntil([&] { return finished; }, 30)) << "neither block ran";
    endAndDrain(manager);
    return outcome;
}

// What the error says: its description and the reason it gives.
std::string said(const platform::ErrorPtr& error) {
    const auto* reason = error->userInfo().find(platform::Error::kLocalizedFailureReasonErrorKey);
    return error->description() + (reason ? " (" + reason->description() + ")" : "");
}

// A serializer that throws what it is given instead of decoding.
class ThrowingSerializer : public TVHTTPResponseSerializer {
public:
    explicit ThrowingSerializer(std::function<void()> thrower) : thrower_(std::move(thrower)) {}
    const char* className() const override { return "ThrowingSerializer"; }
    TVResponseObject responseObject(const TVResponse&, const TVResponseData&, platform::ErrorPtr*) const override {
        thrower_();
        return {};
    }

private:
    std::function<void()> thrower_;
};

TEST(SerializerFailure, ASerializerThatThrowsFailsItsTask) {
    test::ScriptedHttpServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n"
                                    "{\"a\":[1,2]}",
                                    test::ScriptedHttpServer::After::Close);
    struct Case {
        const char* name;
        std::function<void()> thrower;
        std::string domain;
        std::int64_t code;
        std::string said;
    } cases[] = {
        {"std exception", [] { throw std::runtime_error("no such field"); }, TVURLResponseSerializationErrorDomain,
         kTVURLErrorCannotDecodeContentData,
         "ThrowingSerializer threw an exception while it decoded the 11-byte response: no such field"},
        {"not a std exception", [] { throw 42; }, TVURLResponseSerializationErrorDomain,
         kTVURLErrorCannotDecodeContentData,
         "ThrowingSerializer threw an exception that is no std::exception while it decoded the 11-byte response"},
        {"out of memory", [] { throw std::bad_alloc(); }, platform::URLError::kDomain,
         platform::URLError::DataLengthExceedsMaximum,
         "there is not enough memory to decode the 11-byte response with ThrowingSerializer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = get(server.url("/"), std::make_shared<ThrowingSerializer>(c.thrower));
        EXPECT_FALSE(outcome.succeeded);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain(), c.domain);
        EXPECT_EQ(outcome.error->code(), c.code);
        EXPECT_NE(said(outcome.error).find(c.said), std::string::npos) << said(outcome.error);
    }
}

constexpr const char* kCappedChild = "PELLIX_TV_SERIALIZER_CAPPED_CHILD";

// A JSON reply of 2 MiB of small objects, which takes many times its size
// once decoded, in a process with room for the body but not for the tree.
// The child allocates from one heap: the room it is given is then all the
// room it has, not that plus whatever the heaps of other threads had set
// aside, so a small reply fails and the work stays small on a busy machine.
TEST(SerializerFailure, AJSONReplyThatCannotBeDecodedForLackOfMemoryFailsItsTask) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator ends the process when a cap refuses it memory";
#endif
    test::expectPassesInChild("SerializerFailureChild.JSONPastTheMemory",
                              {{kCappedChild, "1"}, {"GLIBC_TUNABLES", "glibc.malloc.arena_max=1"}});
}

TEST(SerializerFailureChild, JSONPastTheMemory) {
    if (!std::getenv(kCappedChild)) GTEST_SKIP() << "runs as a child of SerializerFailure";
    std::string json = "[";
    constexpr std::size_t kReply = std::size_t{2} << 20;
    for (int i = 0; json.size() < kReply - 64; ++i) json += "{\"id\":" + std::to_string(i) + ",\"on\":true},";
    json.back() = ']';
    auto scripted = [](const std::string& body) {
        return std::make_unique<test::ScriptedHttpServer>(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body,
            test::ScriptedHttpServer::After::Close);
    };
    auto small = scripted("[{\"id\":1}]");
    auto large = scripted(json);
    const std::string size = std::to_string(json.size());
    json = std::string();
    // The threads and buffers a first request starts once, before the cap.
    auto first = get(small->url("/"), TVJSONResponseSerializer::serializer());
    ASSERT_TRUE(first.succeeded) << (first.error ? first.error->description() : "");
    // Room for the body as it comes, not for the tree it decodes to.
    const auto cap = static_cast<rlim_t>(test::statusBytes("VmSize:") + (std::int64_t{16} << 20));
    const rlimit limit{cap, cap};
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);
    auto outcome = get(large->url("/"), TVJSONResponseSerializer::serializer());
    EXPECT_FALSE(outcome.succeeded);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain(), platform::URLError::kDomain);
    EXPECT_EQ(outcome.error->code(), platform::URLError::DataLengthExceedsMaximum);
    EXPECT_NE(said(outcome.error).find("there is not enough memory to decode the " + size +
                                       "-byte response with TVJSONResponseSerializer"),
              std::string::npos)
        << said(outcome.error);
}

}  // namespace
}  // namespace pellix::tvtest
