// Redirects of storage requests. A request is signed for one host and carries
// the caller's temporary token and, for a write, the caller's bytes: a
// redirect to another origin (127.0.0.2 is another loopback origin, served by
// a second stand-in) must not be followed, and the request ends with an error
// that names the redirect. A redirect within the origin is still followed.
#include <gtest/gtest.h>

#include <functional>

#include "HOSSDK/HOSErrors.h"
#include "StandIn.h"

namespace pellix::test {
namespace {

class RedirectTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto issued = standIn.admin("POST", "/__admin/tokens", R"({"ttlSeconds":3600})");
        token = issued.get("SecurityToken")->asString();
        client = std::make_unique<HOSClient>(
            standIn.endpoint(),
            std::make_shared<HOSStsTokenCredentialProvider>(issued.get("AccessKeyId")->asString(),
                                                            issued.get("AccessKeySecret")->asString(), token),
            std::make_shared<HOSClientConfiguration>());
    }
    static std::string messageOf(const platform::ErrorPtr& e) {
        const auto* v = e->userInfo().find(HOSErrorMessageKey);
        return v && v->isString() ? v->asString() : "";
    }

    StandIn standIn;
    StandIn elsewhere{{"--host", "127.0.0.2"}};
    LoopbackResolver resolver;
    std::string token;
    std::unique_ptr<HOSClient> client;
};

TEST_F(RedirectTest, ARedirectToAnotherOriginIsNotFollowedAndNamesTheRedirect) {
    TempDir dir;
    const std::string path = dir.file("photo.jpg");
    writeFile(path, "PRIVATE PHOTO BYTES");
    struct Case {
        const char* name;
        const char* op;
        int status;
        std::function<HOSTaskPtr()> run;
    };
    const Case cases[] = {
        {"put from memory", "PutObject", 307,
         [&] { return client->putObject(putRequest("photo.jpg", bytesOf("PRIVATE PHOTO BYTES"))); }},
        {"put from a file", "PutObject", 308,
         [&] {
             auto request = std::make_shared<HOSPutObjectRequest>();
             request->setBucketName(kBucket);
             request->setObjectKey("photo.jpg");
             request->setUploadingFileURL(platform::URL::fileURL(path));
             return client->putObject(request);
         }},
        {"get", "GetObject", 302, [&] { return client->getObject(getRequest("photo.jpg")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standIn.fault(std::string(R"({"match":{"op":")") + c.op + R"("},"redirect":")" + elsewhere.origin() +
                      R"(","redirectStatus":)" + std::to_string(c.status) + "}");
        auto task = waitFor(c.run());
        ASSERT_TRUE(task->error());
        EXPECT_EQ(task->error()->domain(), HOSServerErrorDomain);
        EXPECT_EQ(task->error()->code(), -c.status);
        const std::string message = messageOf(task->error());
        EXPECT_NE(message.find("redirect"), std::string::npos) << message;
        EXPECT_NE(message.find(elsewhere.origin() + "/photo.jpg"), std::string::npos) << message;
        // Nothing at all reached the other origin: no token, no body.
        EXPECT_TRUE(elsewhere.requests("").empty());
        // Asked once, not again and again by retries.
        EXPECT_EQ(standIn.requests(c.op).size(), 1u);
        standIn.admin("DELETE", "/__admin/requests");
    }
}

TEST_F(RedirectTest, ARedirectWithinTheOriginIsFollowed) {
    // The stand-in's own origin as the client names it: the test domain's
    // bucket host on the same port.
    const std::string sameOrigin =
        std::string("http://") + kBucket + "." + kTestDomain + ":" + std::to_string(standIn.port());
    standIn.fault(R"({"match":{"op":"PutObject"},"redirect":")" + sameOrigin + R"("})");
    auto put = waitFor(client->putObject(putRequest("moved.txt", bytesOf("moved bytes"))));
    ASSERT_FALSE(put->error()) << put->error()->description();
    EXPECT_EQ(standIn.requests("PutObject").size(), 2u);
    auto got = waitFor(client->getObject(getRequest("moved.txt")));
    ASSERT_FALSE(got->error()) << got->error()->description();
    EXPECT_EQ(resultOf<HOSGetObjectResult>(got)->downloadedData(), bytesOf("moved bytes"));
}

}  // namespace
}  // namespace pellix::test
