// Response heads: many fields arrive whole, a field sent again is joined in
// order, and a head past the session's bounds ends its task with a clear
// error instead of holding up the session.
#include "SessionFixture.h"
#include "platform/URLError.h"

namespace pellix::platform::urltest {
namespace {

struct Head {
    const char* name;
    int fields;  // the peer adds 3 of its own
    int names;   // field i is named x-flood-<i % names>
    int width;   // of each value
    int code;    // 0: success
};

class ResponseHead : public ::testing::TestWithParam<Head> {};

TEST_P(ResponseHead, IsMergedOrRefused) {
    const Head& h = GetParam();
    Peer peer(certs().leaf);
    SessionUnderTest s;
    auto task = s.session->dataTaskWithURL(peer.url("/header-flood/" + std::to_string(h.fields) + "?names=" +
                                                    std::to_string(h.names) + "&width=" + std::to_string(h.width)));
    task->resume();
    ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier(), 10s));
    auto error = s.delegate->error(task->taskIdentifier());
    if (h.code) {
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), h.code);
        const Value* reason = error->userInfo().find(Error::kLocalizedFailureReasonErrorKey);
        ASSERT_TRUE(reason);
        EXPECT_NE(reason->asString().find("header fields"), std::string::npos) << reason->asString();
        return;
    }
    ASSERT_FALSE(error) << error->description();
    EXPECT_EQ(s.delegate->body(task->taskIdentifier()), "flooded");
    auto response = task->response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->allHeaderFields().size(), static_cast<std::size_t>(3 + h.names));
    for (int name = 0; name < h.names; ++name) {
        std::string expected;
        for (int i = name; i < h.fields; i += h.names) {
            std::string value = std::to_string(i);
            value.resize(std::max<std::size_t>(value.size(), static_cast<std::size_t>(h.width)), '-');
            expected += (expected.empty() ? "" : ", ") + value;
        }
        ASSERT_EQ(response->valueForHTTPHeaderField("X-Flood-" + std::to_string(name)), expected) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Floods, ResponseHead,
    ::testing::Values(Head{"ManyDistinct", 900, 900, 0, 0}, Head{"ManyRepeated", 900, 7, 0, 0},
                      Head{"TooManyFields", 51000, 51000, 0, URLError::BadServerResponse},
                      Head{"TooManyBytes", 100, 100, 4000, URLError::BadServerResponse}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellix::platform::urltest
