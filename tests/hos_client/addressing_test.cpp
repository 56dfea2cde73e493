// What names the object on the wire, against the stand-in: the "Host" field
// keeps the endpoint's port, and keys whose "." or ".." segments the
// transport would resolve into another object's name, or that hold a NUL or
// another control character (a NUL ends the key early on the way out), are
// refused before anything is sent, signed or not.
#include <gtest/gtest.h>

#include "HOSSDK/HOSErrors.h"
#include "StandIn.h"

namespace pellix::test {
namespace {

class AddressingTest : public ::testing::Test {
protected:
    void SetUp() override { client = clientOf(standIn, configuration); }

    platform::Value objectsOf(const std::string& bucket) { return standIn.admin("GET", "/__admin/objects?bucket=" + bucket); }
    std::string contentOf(const std::string& bucket, const std::string& key) {
        const auto objects = objectsOf(bucket);
        if (const auto* list = objects.arrayIf())
            for (const auto& o : *list)
                if (o.get("key")->asString() == key) return readFile(o.get("file")->asString());
        return "<missing>";
    }

    StandIn standIn;
    LoopbackResolver resolver;
    std::shared_ptr<HOSClientConfiguration> configuration = std::make_shared<HOSClientConfiguration>();
    std::unique_ptr<HOSClient> client;
};

// With bucket "photos" the expected Host is "photos.test.hos.halvane.com:<port>": the bucket
// becomes a subdomain and the port stays.
TEST_F(AddressingTest, HostFieldCarriesTheEndpointsPort) {
    auto task = waitFor(client->putObject(putRequest("k", bytesOf("v"))));
    ASSERT_FALSE(task->error()) << task->error()->description();
    auto puts = standIn.requests("PutObject");
    // Exactly one PutObject in the log, so the request was sent once.
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].get("host")->asString(),
              std::string(kBucket) + "." + kTestDomain + ":" + std::to_string(standIn.port()));
}

TEST_F(AddressingTest, DotSegmentAndControlCharacterKeysAreRefusedSignedOrAnonymous) {
    // A public-read-write bucket, so the anonymous pass can write and read without a signature.
    standIn.admin("POST", "/__admin/buckets", R"({"name":"open","acl":"public-read-write"})");
    for (const char* bucket : {kBucket, "open"}) {
        auto put = putRequest("victim", bytesOf("the victim's bytes"));
        put->setBucketName(bucket);
        ASSERT_FALSE(waitFor(client->putObject(put))->error());
    }
    // Clearing the log after the seeding puts means the empty-log check below counts only the
    // refused requests.
    standIn.admin("DELETE", "/__admin/requests");

    for (bool anonymous : {false, true}) {
        const std::string bucket = anonymous ? "open" : kBucket;
        // Dot-segment paths that resolve to "victim", keys with an embedded NUL (the explicit
        // lengths 11 and 7 keep it in the string), a CRLF that would inject a header, and tab, DEL
        // and escape characters.
        for (const std::string& key :
             {std::string("a/../victim"), std::string("../victim"), std::string("./victim"),
              std::string("x/./../victim"), std::string("victim\0tail", 11), std::string("victim\0", 7),
              std::string("victim\r\nx-hos-object-acl: public-read"), std::string("vic\ttim"),
              std::string("victim\x7f"), std::string("victim\x1b[0m")}) {
            SCOPED_TRACE(std::string(anonymous ? "anonymous " : "signed ") + platform::Value(key).description());
            auto put = putRequest(key, bytesOf("overwritten"));
            put->setBucketName(bucket);
            put->setIsAuthenticationRequired(!anonymous);
            auto get = getRequest(key);
            get->setBucketName(bucket);
            get->setIsAuthenticationRequired(!anonymous);
            // Put and get must both fail in the client's own domain with InvalidArgument and the
            // invalid-key message, not with a reply from the service.
            const std::vector<HOSTaskPtr> tasks{waitFor(client->putObject(put)), waitFor(client->getObject(get))};
            for (const auto& task : tasks) {
                ASSERT_TRUE(task->error());
                EXPECT_EQ(task->error()->domain(), HOSClientErrorDomain);
                ASSERT_EQ(task->error()->code(), HOSClientErrorCodeInvalidArgument);
                EXPECT_EQ(task->error()->userInfo().find(HOSErrorMessageKey)->asString(),
                          HOSErrorMessage::kObjectKeyInvalid);
            }
            // Presigning must refuse as well; if a URL is produced anyway, the failure message
            // prints it.
            for (const auto& presigned : {client->presignPublicURLWithBucketName(bucket, key),
                                          client->presignConstrainURLWithBucketName(bucket, key, 60)}) {
                waitFor(presigned);
                ASSERT_TRUE(presigned->error()) << "presigned " << *presigned->resultAs<std::string>();
                EXPECT_EQ(presigned->error()->code(), HOSClientErrorCodeInvalidArgument);
            }
        }
        // The victim object in this pass's bucket still holds its seeded bytes.
        EXPECT_EQ(contentOf(bucket, "victim"), "the victim's bytes");
    }
    // A copy source names an object too.
    for (const std::string& source : {std::string("/a/../victim"), std::string("/victim\0tail", 12),
                                      std::string("/victim\r\nx-hos-metadata-directive: REPLACE")}) {
        SCOPED_TRACE(platform::Value(source).description());
        auto copy = std::make_shared<HOSCopyObjectRequest>();
        copy->setBucketName(kBucket);
        copy->setObjectKey("copy");
        // The source becomes "/photos" followed by the tested path, e.g. "/photos/a/../victim".
        copy->setSourceCopyFrom(std::string("/") + kBucket + source);
        auto copied = waitFor(client->copyObject(copy));
        ASSERT_TRUE(copied->error());
        EXPECT_EQ(copied->error()->code(), HOSClientErrorCodeInvalidArgument);
        EXPECT_EQ(copied->error()->userInfo().find(HOSErrorMessageKey)->asString(), HOSErrorMessage::kObjectKeyInvalid);
    }
    // An empty log proves that every refusal above happened before anything was sent.
    const auto log = standIn.admin("GET", "/__admin/requests");
    ASSERT_TRUE(log.arrayIf());
    EXPECT_EQ(log.arrayIf()->size(), 0u) << "nothing reached the service";

    // Dots inside a segment name an object like any other character.
    for (bool anonymous : {false, true}) {
        SCOPED_TRACE(anonymous);
        // "..b" and "..." are not dot segments, so this key must be accepted and stored under its
        // exact name in both modes.
        auto put = putRequest("a/..b/...", bytesOf("dots"));
        put->setBucketName("open");
        put->setIsAuthenticationRequired(!anonymous);
        auto task = waitFor(client->putObject(put));
        ASSERT_FALSE(task->error()) << task->error()->description();
        EXPECT_EQ(contentOf("open", "a/..b/..."), "dots");
    }
}

}  // namespace
}  // namespace pellix::test
