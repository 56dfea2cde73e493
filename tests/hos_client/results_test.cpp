// Result records built from replies fed straight to the parser: only what
// the reply holds is read, repeated entries are lists even when there is one,
// and a reply of the wrong shape fails clearly instead of being half read.
#include <gtest/gtest.h>

#include "HOSSDK/HOSErrors.h"
#include "HOSSDK/HOSHttpResponseParser.h"
#include "platform/XMLParser.h"
#include "StandIn.h"

namespace pellix::test {
namespace {

// Sends the headers first and the body only when it is non-empty, so an empty body reaches the
// parser as a reply with no body chunk at all; the parser must receive both calls before
// constructResultObject.
HOSResultPtr parse(HOSHttpResponseParser& parser, const std::string& body, const std::string& contentType) {
    parser.consumeHttpResponse(reply({{"Content-Type", contentType}}));
    if (!body.empty()) parser.consumeHttpResponseBody(bytesOf(body));
    return parser.constructResultObject();
}

// Builds a fresh parser for each call, so no state from an earlier reply carries over. Replies
// count as XML unless a test says otherwise.
HOSResultPtr parse(std::int64_t type, const std::string& body, const std::string& contentType = "application/xml") {
    HOSHttpResponseParser parser(type);
    return parse(parser, body, contentType);
}

TEST(ResultRecordTest, ListingsReadOnlyWhatTheReplyHolds) {
    // The reply has one Contents entry and two CommonPrefixes entries, and has no Prefix or
    // NextMarker elements.
    auto one = std::dynamic_pointer_cast<HOSGetBucketResult>(parse(HOSOperationTypeGetBucket, R"(<ListBucketResult>
        <Name>photos</Name><MaxKeys>100</MaxKeys><IsTruncated>false</IsTruncated>
        <Contents><Key>a</Key><Size>1</Size></Contents>
        <CommonPrefixes><Prefix>x/</Prefix></CommonPrefixes><CommonPrefixes><Prefix>y/</Prefix></CommonPrefixes>
        </ListBucketResult>)"));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->bucketName(), "photos");
    EXPECT_EQ(one->maxKeys(), 100);
    ASSERT_TRUE(one->contents());
    ASSERT_EQ(one->contents()->size(), 1u);
    // A single Contents entry still comes back as a one-item list of dictionaries, and each
    // element is read by its tag name.
    EXPECT_EQ((*one->contents())[0].get("Key")->asString(), "a");
    // The two CommonPrefixes entries become a two-item array of their Prefix texts, in document
    // order.
    EXPECT_EQ(one->commentPrefixes(), (platform::Array{"x/", "y/"}));
    // Elements the reply lacks stay absent rather than being filled with a default value.
    EXPECT_FALSE(one->prefix());
    EXPECT_FALSE(one->nextMarker());

    auto none = std::dynamic_pointer_cast<HOSGetBucketResult>(
        parse(HOSOperationTypeGetBucket, "<ListBucketResult><Name>photos</Name></ListBucketResult>"));
    // With no Contents or CommonPrefixes elements at all, the lists are absent, not empty.
    EXPECT_FALSE(none->contents());
    EXPECT_FALSE(none->commentPrefixes());

    auto deleted = std::dynamic_pointer_cast<HOSDeleteMultipleObjectsResult>(
        parse(HOSOperationTypeDeleteMultipleObjects, "<DeleteResult><Deleted><Key>k</Key></Deleted></DeleteResult>"));
    // One Deleted entry still yields a list, here of size 1.
    ASSERT_TRUE(deleted->deletedObjects());
    EXPECT_EQ(deleted->deletedObjects()->size(), 1u);
    // EncodingType was not in the reply, so it stays unset.
    EXPECT_FALSE(deleted->encodingType());

    // Not well-formed: no result at all rather than one with nothing read;
    // the error says which reply and carries the XML parser's own.
    HOSHttpResponseParser brokenParser(HOSOperationTypeInitMultipartUpload);
    // The text "<<<" is not well-formed XML, so no result is built. The parser keeps the error for
    // resultError.
    EXPECT_FALSE(parse(brokenParser, "<<<", "application/xml"));
    const auto& broken = brokenParser.resultError();
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->domain(), HOSClientErrorDomain);
    EXPECT_EQ(broken->code(), HOSClientErrorCodeInvalidResponse);
    // The message names the operation, taken here from the parser's InitMultipartUpload type.
    EXPECT_NE(broken->userInfo().find(HOSErrorMessageKey)->asString().find("InitMultipartUpload"), std::string::npos);
    ASSERT_TRUE(broken->underlying());
    EXPECT_EQ(broken->underlying()->domain(), platform::XMLParser::kErrorDomain);
}

// Each reply is well-formed but has one element of the wrong kind. It may hold children where text
// is expected, text where children are expected, or a scalar that is repeated.
TEST(ResultRecordTest, RepliesOfTheWrongShapeFailWithTheElementNamed) {
    const struct {
        std::int64_t type;
        const char* body;
        // The name is given in double quotes, so a match cannot hit other words in the message. A
        // nested element is named by its path, for example "Buckets/Bucket".
        const char* element;
    } cases[] = {
        {HOSOperationTypeGetService,
         "<ListAllMyBucketsResult><Owner>text only</Owner></ListAllMyBucketsResult>",
         "\"Owner\""},
        {HOSOperationTypeGetService,
         "<ListAllMyBucketsResult><Buckets><Bucket>b</Bucket></Buckets></ListAllMyBucketsResult>",
         "\"Buckets/Bucket\""},
        {HOSOperationTypeGetBucket,
         "<ListBucketResult><Prefix><Inner>x</Inner></Prefix></ListBucketResult>",
         "\"Prefix\""},
        {HOSOperationTypeGetBucket,
         "<ListBucketResult><MaxKeys>1</MaxKeys><MaxKeys>2</MaxKeys></ListBucketResult>",
         "\"MaxKeys\""},
        {HOSOperationTypeListParts,
         "<ListPartsResult><Part><PartNumber>1</PartNumber></Part><Part>2</Part></ListPartsResult>",
         "\"Part\""},
        {HOSOperationTypeListMultipartUploads,
         "<ListMultipartUploadsResult><CommonPrefixes>p</CommonPrefixes></ListMultipartUploadsResult>",
         "\"CommonPrefixes\""},
        {HOSOperationTypeGetObjectACL,
         "<AccessControlPolicy><AccessControlList>none</AccessControlList></AccessControlPolicy>",
         "\"AccessControlList\""},
        {HOSOperationTypeCopyObject, "<CopyObjectResult><ETag><a>1</a></ETag></CopyObjectResult>", "\"ETag\""},
    };
    for (const auto& c : cases) {
        // Tags any failure with the reply body, so the failing case shows in the output.
        SCOPED_TRACE(c.body);
        HOSHttpResponseParser parser(c.type);
        EXPECT_FALSE(parse(parser, c.body, "application/xml"));
        const auto& error = parser.resultError();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), HOSClientErrorDomain);
        EXPECT_EQ(error->code(), HOSClientErrorCodeInvalidResponse);
        EXPECT_NE(error->userInfo().find(HOSErrorMessageKey)->asString().find(c.element), std::string::npos);
        // A retry starts clean.
        parser.reset();
        EXPECT_FALSE(parser.resultError());
    }
    // Text with attributes is still text.
    auto tagged = std::dynamic_pointer_cast<HOSInitMultipartUploadResult>(
        parse(HOSOperationTypeInitMultipartUpload,
              R"(<InitiateMultipartUploadResult><UploadId kind="x">u-1</UploadId></InitiateMultipartUploadResult>)"));
    // An attribute on UploadId does not stop it from being read as a text element.
    ASSERT_TRUE(tagged);
    EXPECT_EQ(tagged->uploadId(), "u-1");
}

// A completion's reply is its result, read as XML whatever the parameters
// of its XML type, unless a callback was asked for: then a reply of another
// type is the callback's answer, taken as text. A callback trigger's reply is
// read by its exact type.
TEST(ResultRecordTest, CompletionAndCallbackRepliesAreReadByTheirContentType) {
    // Json means the reply was kept as text in serverReturnJsonString. Xml means it was parsed:
    // location for a completion, serverReturnXML for a trigger. Neither means a callback result
    // with both unset. Fails means no result and an invalid-response error.
    enum Outcome { Json, Xml, Neither, Fails };
    const struct {
        std::int64_t type;
        const char* contentType;
        bool callback;
        Outcome outcome;
    } cases[] = {
        {HOSOperationTypeCompleteMultipartUpload, "application/json", true, Json},
        {HOSOperationTypeCompleteMultipartUpload, "text/plain", true, Json},
        {HOSOperationTypeCompleteMultipartUpload, "application/json", false, Fails},
        {HOSOperationTypeCompleteMultipartUpload, "application/xml", false, Xml},
        {HOSOperationTypeCompleteMultipartUpload, "application/xml", true, Xml},
        {HOSOperationTypeCompleteMultipartUpload, "application/xml; charset=utf-8", false, Xml},
        {HOSOperationTypeCompleteMultipartUpload, "Text/XML;charset=\"utf-8\"", false, Xml},
        {HOSOperationTypeCompleteMultipartUpload, "", false, Xml},
        {HOSOperationTypeTriggerCallBack, "application/json", false, Json},
        {HOSOperationTypeTriggerCallBack, "application/xml", false, Xml},
        {HOSOperationTypeTriggerCallBack, "text/plain", false, Neither},
    };
    // Every case gets this same XML body, so only the Content-Type and the callback flag decide
    // the outcome. For example, text/plain with a callback still stores this XML as the callback's
    // text.
    const std::string body = "<CompleteMultipartUploadResult><Location>L</Location><ETag>E</ETag></CompleteMultipartUploadResult>";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.contentType + (c.callback ? " with a callback" : ""));
        HOSHttpResponseParser parser(c.type);
        parser.setCallbackAsked(c.callback);
        // An empty contentType string sends no Content-Type header at all. That case still reads
        // as XML for a completion.
        parser.consumeHttpResponse(*c.contentType ? reply({{"Content-Type", c.contentType}}) : reply({}));
        parser.consumeHttpResponseBody(bytesOf(body));
        auto result = parser.constructResultObject();
        if (c.outcome == Fails) {
            EXPECT_FALSE(result);
            ASSERT_TRUE(parser.resultError());
            EXPECT_EQ(parser.resultError()->code(), HOSClientErrorCodeInvalidResponse);
            continue;
        }
        ASSERT_TRUE(result) << parser.resultError()->description();
        // Completion replies build HOSCompleteMultipartUploadResult and trigger replies build
        // HOSCallBackResult. The cast tells the two kinds apart.
        if (auto complete = std::dynamic_pointer_cast<HOSCompleteMultipartUploadResult>(result)) {
            EXPECT_EQ(complete->serverReturnJsonString().has_value(), c.outcome == Json);
            EXPECT_EQ(complete->location().has_value(), c.outcome == Xml);
            if (c.outcome == Xml) {
                EXPECT_EQ(complete->eTag(), "E");
            }
        } else {
            auto callback = std::dynamic_pointer_cast<HOSCallBackResult>(result);
            ASSERT_TRUE(callback);
            EXPECT_EQ(callback->serverReturnJsonString().has_value(), c.outcome == Json);
            EXPECT_EQ(callback->serverReturnXML().has_value(), c.outcome == Xml);
        }
    }
}

TEST(ResultRecordTest, RecordDefaultsQueriesAndPartDescriptors) {
    auto service = std::make_shared<HOSGetServiceRequest>();
    EXPECT_TRUE(service->getQueryDict().empty());
    service->setMaxKeys(100);
    // Query entries appear only once set, and numbers are turned into decimal text.
    EXPECT_EQ(service->getQueryDict(), (platform::Dictionary{{"max-keys", "100"}}));
    HOSListMultipartUploadsRequest uploads;
    // A prefix set to the empty string is still sent, as a key with an empty value. Only an unset
    // prefix is left out.
    uploads.setPrefix("");
    uploads.setMaxUploads(7);
    EXPECT_EQ(uploads.getQueryDict(), (platform::Dictionary{{"prefix", ""}, {"max-uploads", "7"}}));

    // The resumable request starts with a part size of 262144 bytes and with deleting its upload
    // id on cancel turned on.
    EXPECT_EQ(HOSResumableUploadRequest().partSize(), 262144u);
    EXPECT_TRUE(HOSResumableUploadRequest().deleteUploadIdOnCancelling());

    // Part 3 has no eTag, a size of 10 and the largest possible unsigned CRC-64.
    auto part = HOSPartInfo::partInfoWithPartNum(3, std::nullopt, 10, UINT64_MAX);
    const auto dict = part->entityToDictionary();
    // The dictionary form leaves out a missing eTag instead of storing an empty value.
    EXPECT_FALSE(dict.find("eTag"));
    EXPECT_EQ(dict.find("crc64")->uintValue(), UINT64_MAX);
    // The description prints the CRC-64 as an unsigned decimal, so the value does not turn into a
    // negative signed number.
    EXPECT_NE(part->description().find("crc64: 18446744073709551615}"), std::string::npos);
    // The copy is independent: renumbering it to 4 leaves the original at 3.
    auto copied = part->copy();
    copied->setPartNum(4);
    EXPECT_EQ(part->partNum(), 3);
}

TEST(ResultRecordTest, CancellingAResumableUploadCancelsItsRunningChild) {
    HOSResumableUploadRequest upload;
    auto child = std::make_shared<HOSUploadPartRequest>();
    upload.setRunningChildrenRequest(child);
    // Cancelling the parent passes the cancel on to the child request it is running.
    upload.cancel();
    EXPECT_TRUE(upload.isCancelled());
    EXPECT_TRUE(child->isCancelled());

    HOSResumableUploadRequest orphan;
    // The upload does not keep the child alive. With no other owner the child is destroyed at
    // once, so no running child is reported.
    orphan.setRunningChildrenRequest(std::make_shared<HOSUploadPartRequest>());  // gone at once
    EXPECT_FALSE(orphan.runningChildrenRequest());
    // Cancelling with no child still marks the upload as cancelled.
    orphan.cancel();
    EXPECT_TRUE(orphan.isCancelled());
}

}  // namespace
}  // namespace pellix::test
