// Every operation type against the stand-in: one walk through all of them
// checks what went out (verb, signed resource with its sub-resources, signed
// headers) and the typed result; then the operations with their own input
// checks or extra requests (batch delete, trigger callback, object presence).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "HOSSDK/HOSErrors.h"
#include "HOSSDK/HOSUtil.h"
#include "HOSSDK/NSDictionary+HOS.h"
#include "StandIn.h"

namespace pellix::test {
namespace {

// A loopback HTTP listener the stand-in posts upload callbacks to. It
// answers JSON that echoes the body it received, or the fixed body given.
class CallbackListener {
public:
    // Starts a node process whose script takes the reply's content type and a fixed body as its
    // two arguments. Each request is read to its end, then answered with that type and either the
    // fixed body or, when none is given, JSON of the form {"got":<body received>}. Listening on
    // port 0 lets the system pick a free port, which the script prints as "port N".
    explicit CallbackListener(const std::string& contentType = "application/json", const std::string& fixed = {})
        : process_({"node", "-e",
                    "const [type,fixed]=process.argv.slice(1);"
                    "require('http').createServer((q,s)=>{let b='';q.on('data',d=>b+=d);q.on('end',()=>{"
                    "s.setHeader('Content-Type',type);s.end(fixed||JSON.stringify({got:b}))})})"
                    ".listen(0,'127.0.0.1',function(){console.log('port '+this.address().port)})",
                    contentType, fixed}) {
        // Blocks until the child prints its port, so url() is never built while port_ is still 0.
        // The returned text goes straight to std::stoi, so it has to begin with the digits.
        auto line = process_.waitForLine("^port (\\d+)$");
        // A child that exits or never prints the line fails the test at construction, with the
        // child's stderr in the message.
        if (!line) throw std::runtime_error("callback listener did not start: " + process_.errorOutput());
        port_ = std::stoi(*line);
    }
    // Only the port changes between listeners; the "/cb" path is fixed, and the script answers any
    // path the same way.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cb"; }

private:
    // The child is owned by this object and is declared before port_, so it is started first in
    // the constructor's initialiser list.
    Process process_;
    int port_ = 0;
};

// Builds a request aimed at one object in a bucket, `kBucket` unless another is given. Request
// types differ in the name of the key setter: the requires-expression picks setObjectKey where it
// compiles, else setObjectName. A type with neither fails to compile here, so such requests are
// built by hand (see UploadPart below).
template <class Record>
std::shared_ptr<Record> onObject(const std::string& key, const char* bucket = kBucket) {
    // Every request in these tests is held by shared_ptr, since the client calls take them in that
    // form.
    auto record = std::make_shared<Record>();
    record->setBucketName(bucket);
    if constexpr (requires { record->setObjectKey(key); })
        record->setObjectKey(key);
    else
        record->setObjectName(key);
    return record;
}

// The same for requests that name only a bucket. The char pointer default lets callers pass
// `other.c_str()` to reach a second bucket.
template <class Record>
std::shared_ptr<Record> onBucket(const char* bucket = kBucket) {
    auto record = std::make_shared<Record>();
    record->setBucketName(bucket);
    return record;
}

class OperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        client = clientOf(standIn, configuration);
    }

    // The last logged request of an operation, once the log holds more than
    // `before` of them. The service logs a request when its reply has gone
    // out, which may be after the client already holds the whole reply.
    platform::Value lastRequest(const std::string& op, std::size_t before = 0) {
        // Ten seconds bounds the wait, so a request the service never logs ends the poll instead
        // of hanging the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto all = standIn.requests(op);
        // Polls every 20 ms. With before = 3 it waits for a fourth logged request, so an earlier
        // request of the same operation is never taken for this one.
        while (all.size() <= before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            all = standIn.requests(op);
        }
        // After the deadline an empty Value comes back; callers test it with isDictionary() rather
        // than reading fields from it.
        return all.size() > before ? all.back() : platform::Value();
    }

    struct XmlOperation {
        const char* op;
        std::function<HOSTaskPtr()> run;
    };
    // Every operation whose successful reply is an XML document, each with
    // what runs it once against the stand-in.
    std::vector<XmlOperation> xmlOperations() {
        // Eleven entries. The lambdas capture `this` through [&], so they always use the fixture's
        // current client. Their inputs are minimal, because the tests that use them first install
        // a fault that replaces the service's reply body.
        return {
            {"GetService", [&] { return client->getService(std::make_shared<HOSGetServiceRequest>()); }},
            {"GetBucket", [&] { return client->getBucket(onBucket<HOSGetBucketRequest>()); }},
            {"GetBucketACL", [&] { return client->getBucketACL(onBucket<HOSGetBucketACLRequest>()); }},
            {"GetObjectACL", [&] { return client->getObjectACL(onObject<HOSGetObjectACLRequest>("k")); }},
            {"DeleteMultipleObjects",
             [&] {
                 // Batch delete refuses an empty key list before sending (see
                 // InputChecksFailBeforeAnythingIsSent), so one key is set.
                 auto r = onBucket<HOSDeleteMultipleObjectsRequest>();
                 r->setKeys({"k"});
                 return client->deleteMultipleObjects(r);
             }},
            {"CopyObject",
             [&] {
                 auto r = onObject<HOSCopyObjectRequest>("copy");
                 // The copy source is written as /bucket/key, here the default bucket.
                 r->setSourceCopyFrom("/photos/k");
                 return client->copyObject(r);
             }},
            {"InitMultipartUpload",
             [&] { return client->multipartUploadInit(onObject<HOSInitMultipartUploadRequest>("k")); }},
            {"ListParts",
             [&] {
                 auto r = onObject<HOSListPartsRequest>("k");
                 // Both ListParts and CompleteMultipartUpload need an upload id. Any text does,
                 // since the reply is faked.
                 r->setUploadId("u");
                 return client->listParts(r);
             }},
            {"ListMultipartUploads",
             [&] { return client->listMultipartUploads(onBucket<HOSListMultipartUploadsRequest>()); }},
            {"CompleteMultipartUpload",
             [&] {
                 auto r = onObject<HOSCompleteMultipartUploadRequest>("k");
                 r->setUploadId("u");
                 r->setPartInfos(std::vector<HOSPartInfoPtr>{HOSPartInfo::partInfoWithPartNum(1, "E", 1)});
                 return client->completeMultipartUpload(r);
             }},
            {"TriggerCallBack",
             [&] {
                 auto r = onObject<HOSCallBackRequest>("k");
                 // The callback URL is set only so the request passes the client's check for it.
                 r->setCallbackParam(platform::Dictionary{{"callbackUrl", "http://127.0.0.1:9/cb"}});
                 return client->triggerCallBack(r);
             }},
        };
    }

    StandIn standIn;
    LoopbackResolver resolver;
    std::shared_ptr<HOSClientConfiguration> configuration = std::make_shared<HOSClientConfiguration>();
    // Null until SetUp runs.
    std::unique_ptr<HOSClient> client;
};

TEST_F(OperationsTest, EveryOperationTypeSendsItsRowAndGivesItsResult) {
    // Serves the callbacks of the CompleteMultipartUpload and TriggerCallBack steps. It lives
    // until the walk ends.
    CallbackListener listener;
    // Filled in by the Init, UploadPart and Abort steps, and read by the steps after them. For
    // that reason the resource strings are lambdas, evaluated only after run() has set these.
    std::string uploadId, partETag, abandonedId;
    // Created by the first step and deleted by the last. Every other step uses the default bucket,
    // so this one stays empty and can be deleted.
    const std::string other = "walk-bucket";

    struct Step {
        HOSOperationType type;
        std::function<HOSTaskPtr()> run;
        std::function<std::string()> resource;   // signed resource, sub-resources included
        // Each line has to appear whole between newlines in the string to sign; the loop below
        // does that matching.
        std::vector<std::string> signedHeaders;  // "name:value" lines the signature covers
        std::function<void(const HOSResultPtr&)> check;
    };
    const std::vector<Step> steps{
        {HOSOperationTypeCreateBucket,
         [&] {
             // The ACL goes out as an x-hos-acl header and is signed. The location is not among
             // the signed lines checked.
             auto r = onBucket<HOSCreateBucketRequest>(other.c_str());
             r->setXHosACL("public-read");
             r->setLocation("loopback-1");
             return client->createBucket(r);
         },
         [&] { return std::string("/" + other + "/"); }, {"x-hos-acl:public-read"},
         [&](const HOSResultPtr& r) {
             // The service reports the new bucket's location as "/" followed by its name.
             EXPECT_EQ(std::dynamic_pointer_cast<HOSCreateBucketResult>(r)->location(), "/" + other);
         }},
        {HOSOperationTypeGetService,
         [&] {
             auto r = std::make_shared<HOSGetServiceRequest>();
             // Two buckets exist at this point, the default one and `other`. So a page size of 1
             // leaves the listing truncated, with a next marker.
             r->setMaxKeys(1);
             return client->getService(r);
         },
         [&] { return std::string("/"); }, {},
         [&](const HOSResultPtr& r) {
             auto s = std::dynamic_pointer_cast<HOSGetServiceResult>(r);
             ASSERT_TRUE(s && s->buckets());
             EXPECT_EQ(s->buckets()->size(), 1u);  // one page of one is still a list
             EXPECT_EQ(s->maxKeys(), 1);
             EXPECT_TRUE(s->isTruncated());
             EXPECT_TRUE(s->nextMarker());
             EXPECT_TRUE(s->ownerId() && s->ownerDispName());
         }},
        {HOSOperationTypeGetBucketACL, [&] { return client->getBucketACL(onBucket<HOSGetBucketACLRequest>(other.c_str())); },
         [&] { return std::string("/" + other + "/?acl"); }, {},
         [&](const HOSResultPtr& r) {
             // Reads back the ACL that the CreateBucket step set.
             EXPECT_EQ(std::dynamic_pointer_cast<HOSGetBucketACLResult>(r)->aclGranted(), "public-read");
         }},
        {HOSOperationTypePutObject,
         [&] {
             auto r = putRequest("walk/a.txt", bytesOf("alpha"));
             // User metadata goes out as an x-hos-meta- header and appears among the signed header
             // lines.
             r->setObjectMeta({{"x-hos-meta-room", "12"}});
             return client->putObject(r);
         },
         [&] { return std::string("/photos/walk/a.txt"); }, {"x-hos-meta-room:12"},
         [&](const HOSResultPtr& r) { EXPECT_TRUE(std::dynamic_pointer_cast<HOSPutObjectResult>(r)->eTag()); }},
        {HOSOperationTypeHeadObject, [&] { return client->headObject(onObject<HOSHeadObjectRequest>("walk/a.txt")); },
         [&] { return std::string("/photos/walk/a.txt"); }, {},
         [&](const HOSResultPtr& r) {
             // HeadObject returns the user metadata the PutObject step stored.
             auto meta = std::dynamic_pointer_cast<HOSHeadObjectResult>(r)->objectMeta();
             ASSERT_TRUE(meta.find("x-hos-meta-room"));
             EXPECT_EQ(meta.find("x-hos-meta-room")->asString(), "12");
         }},
        {HOSOperationTypeGetObject, [&] { return client->getObject(getRequest("walk/a.txt")); },
         [&] { return std::string("/photos/walk/a.txt"); },
         {},
         [&](const HOSResultPtr& r) {
             // Comparing the optional downloaded bytes with plain bytes requires the body to be
             // present and equal.
             EXPECT_EQ(std::dynamic_pointer_cast<HOSGetObjectResult>(r)->downloadedData(), bytesOf("alpha"));
         }},
        {HOSOperationTypePutObjectACL,
         [&] {
             // The object ACL travels as the x-hos-object-acl header and is signed, with ?acl in
             // the resource.
             auto r = onObject<HOSPutObjectACLRequest>("walk/a.txt");
             r->setAcl("public-read");
             return client->putObjectACL(r);
         },
         [&] { return std::string("/photos/walk/a.txt?acl"); }, {"x-hos-object-acl:public-read"},
         [&](const HOSResultPtr& r) { EXPECT_TRUE(std::dynamic_pointer_cast<HOSPutObjectACLResult>(r)); }},
        {HOSOperationTypeGetObjectACL,
         [&] { return client->getObjectACL(onObject<HOSGetObjectACLRequest>("walk/a.txt")); },
         [&] { return std::string("/photos/walk/a.txt?acl"); }, {},
         [&](const HOSResultPtr& r) {
             auto acl = std::dynamic_pointer_cast<HOSGetObjectACLResult>(r);
             EXPECT_EQ(acl->grant(), "public-read");
             // The result's description text includes the grant as "grant:<value>".
             EXPECT_NE(acl->description().find("grant:public-read"), std::string::npos);
         }},
        {HOSOperationTypeAppendObject,
         [&] {
             auto r = onObject<HOSAppendObjectRequest>("walk/log.txt");
             r->setUploadingData(bytesOf("line 1\n"));
             return client->appendObject(r);
         },
         [&] { return std::string("/photos/walk/log.txt?append&position=0"); }, {},
         [&](const HOSResultPtr& r) {
             EXPECT_EQ(std::dynamic_pointer_cast<HOSAppendObjectResult>(r)->xHosNextAppendPosition(), 7);
         }},
        {HOSOperationTypeCopyObject,
         [&] {
             auto r = onObject<HOSCopyObjectRequest>("walk/b.txt");
             // The copy keeps the bytes of a.txt, so its ETag is the quoted MD5 of "alpha", just
             // as the put's was.
             r->setSourceCopyFrom("/photos/walk/a.txt");
             return client->copyObject(r);
         },
         [&] { return std::string("/photos/walk/b.txt"); }, {"x-hos-copy-source:/photos/walk/a.txt"},
         [&](const HOSResultPtr& r) {
             auto c = std::dynamic_pointer_cast<HOSCopyObjectResult>(r);
             EXPECT_EQ(c->eTag(), "\"" + HOSUtil::dataMD5String(bytesOf("alpha")) + "\"");
             EXPECT_TRUE(c->lastModifed());
         }},
        {HOSOperationTypeGetBucket,
         [&] {
             auto r = onBucket<HOSGetBucketRequest>();
             // Prefix and delimiter do not appear in the signed resource, which stays "/photos/".
             r->setPrefix("walk/");
             r->setDelimiter("/");
             return client->getBucket(r);
         },
         [&] { return std::string("/photos/"); }, {},
         [&](const HOSResultPtr& r) {
             auto b = std::dynamic_pointer_cast<HOSGetBucketResult>(r);
             EXPECT_EQ(b->bucketName(), kBucket);
             EXPECT_EQ(b->prefix(), "walk/");
             EXPECT_EQ(b->delimiter(), "/");
             ASSERT_TRUE(b->contents());
             // Three objects lie under walk/ at this point: a.txt, log.txt and b.txt. Nothing lies
             // deeper, so no common prefixes are returned.
             EXPECT_EQ(b->contents()->size(), 3u);
             EXPECT_FALSE(b->commentPrefixes());
         }},
        {HOSOperationTypeDeleteMultipleObjects,
         [&] {
             auto r = onBucket<HOSDeleteMultipleObjectsRequest>();
             r->setKeys({"walk/b.txt", "walk/log.txt"});
             // With quiet turned off the reply lists each deleted key: 2 here, b.txt and log.txt.
             r->setQuiet(false);
             return client->deleteMultipleObjects(r);
         },
         [&] { return std::string("/photos/?delete"); }, {},
         [&](const HOSResultPtr& r) {
             auto d = std::dynamic_pointer_cast<HOSDeleteMultipleObjectsResult>(r);
             ASSERT_TRUE(d->deletedObjects());
             EXPECT_EQ(d->deletedObjects()->size(), 2u);
         }},
        {HOSOperationTypeDeleteObject,
         [&] { return client->deleteObject(onObject<HOSDeleteObjectRequest>("walk/a.txt")); },
         [&] { return std::string("/photos/walk/a.txt"); },
         {}, [&](const HOSResultPtr& r) { EXPECT_EQ(r->httpResponseCode(), 204); }},
        {HOSOperationTypeInitMultipartUpload,
         [&] {
             auto r = onObject<HOSInitMultipartUploadRequest>("walk/big.bin");
             // Sequential mode adds a sub-resource. The signed resource lists "sequential" before
             // "uploads".
             r->setSequential(true);
             r->setCacheControl("no-cache");
             return client->multipartUploadInit(r);
         },
         [&] { return std::string("/photos/walk/big.bin?sequential&uploads"); }, {},
         [&](const HOSResultPtr& r) {
             // Kept for the later multipart steps. value_or("") turns a missing id into an empty
             // string, which the next line rejects.
             uploadId = std::dynamic_pointer_cast<HOSInitMultipartUploadResult>(r)->uploadId().value_or("");
             EXPECT_FALSE(uploadId.empty());
         }},
        {HOSOperationTypeUploadPart,
         [&] {
             // Built by hand: this request type's key setter is setObjectkey, which onObject does
             // not try.
             auto r = std::make_shared<HOSUploadPartRequest>();
             r->setBucketName(kBucket);
             r->setObjectkey("walk/big.bin");
             r->setUploadId(uploadId);
             r->setPartNumber(1);
             r->setUploadPartData(bytesOf("only part"));
             return client->uploadPart(r);
         },
         [&] { return "/photos/walk/big.bin?partNumber=1&uploadId=" + uploadId; }, {},
         [&](const HOSResultPtr& r) {
             // Kept for the completion step, which has to name this part by its ETag.
             partETag = std::dynamic_pointer_cast<HOSUploadPartResult>(r)->eTag().value_or("");
             EXPECT_FALSE(partETag.empty());
         }},
        {HOSOperationTypeListParts,
         [&] {
             auto r = onObject<HOSListPartsRequest>("walk/big.bin");
             r->setUploadId(uploadId);
             r->setMaxParts(5);  // sent, not signed
             return client->listParts(r);
         },
         [&] { return "/photos/walk/big.bin?uploadId=" + uploadId; }, {},
         [&](const HOSResultPtr& r) {
             auto l = std::dynamic_pointer_cast<HOSListPartsResult>(r);
             ASSERT_TRUE(l->parts());
             EXPECT_EQ(l->parts()->size(), 1u);
             // The limit sent in the request comes back in the result.
             EXPECT_EQ(l->maxParts(), 5);
         }},
        {HOSOperationTypeListMultipartUploads,
         [&] { return client->listMultipartUploads(onBucket<HOSListMultipartUploadsRequest>()); },
         [&] { return std::string("/photos/?uploads"); },
         {},
         [&](const HOSResultPtr& r) {
             auto l = std::dynamic_pointer_cast<HOSListMultipartUploadsResult>(r);
             ASSERT_TRUE(l->uploads());
             // Only walk/big.bin has an upload in progress at this point; the abandoned one is
             // started later.
             EXPECT_EQ(l->uploads()->size(), 1u);
         }},
        {HOSOperationTypeCompleteMultipartUpload,
         [&] {
             auto r = onObject<HOSCompleteMultipartUploadRequest>("walk/big.bin");
             r->setUploadId(uploadId);
             r->setPartInfos(std::vector<HOSPartInfoPtr>{HOSPartInfo::partInfoWithPartNum(1, partETag, 9)});
             // The callback body template names the object and the variable x:v, which the service
             // fills in before posting to the listener.
             r->setCallbackParam(platform::Dictionary{{"callbackUrl", listener.url()},
                                                      {"callbackBody", "object=${object}&v=${x:v}"}});
             // This sets x:v to "1", but the header added on the next line, carrying x:v = "2",
             // wins. The listener's echo therefore shows v=2.
             r->setCallbackVar(platform::Dictionary{{"x:v", "1"}});
             // Added last: replaces the callback variables of the same name.
             r->setCompleteMetaHeader({{"x-hos-callback-var", base64JsonString({{"x:v", "2"}})}});
             return client->completeMultipartUpload(r);
         },
         [&] { return "/photos/walk/big.bin?uploadId=" + uploadId; }, {"x-hos-callback-var:" + base64JsonString({{"x:v", "2"}})},
         [&](const HOSResultPtr& r) {
             auto c = std::dynamic_pointer_cast<HOSCompleteMultipartUploadResult>(r);
             // The listener's JSON echo is relayed as the operation's reply. It has no XML
             // Location, so location() is empty.
             EXPECT_EQ(c->serverReturnJsonString(), R"({"got":"object=walk/big.bin&v=2"})");
             EXPECT_FALSE(c->location());
         }},
        {HOSOperationTypeAbortMultipartUpload,
         [&] {
             // The abort needs an upload of its own. It is started and awaited inside run(), so
             // the step's request count for AbortMultipartUpload is not affected.
             auto init = onObject<HOSInitMultipartUploadRequest>("walk/abandoned.bin");
             abandonedId = *resultOf<HOSInitMultipartUploadResult>(waitFor(client->multipartUploadInit(init)))->uploadId();
             auto r = onObject<HOSAbortMultipartUploadRequest>("walk/abandoned.bin");
             r->setUploadId(abandonedId);
             return client->abortMultipartUpload(r);
         },
         [&] { return "/photos/walk/abandoned.bin?uploadId=" + abandonedId; }, {},
         [&](const HOSResultPtr& r) { EXPECT_EQ(r->httpResponseCode(), 204); }},
        {HOSOperationTypeTriggerCallBack,
         [&] {
             // Runs a callback again for the object that the completion step assembled.
             auto r = onObject<HOSCallBackRequest>("walk/big.bin");
             r->setCallbackParam(platform::Dictionary{{"callbackUrl", listener.url()},
                                                      {"callbackBody", "again=${object}"}});
             return client->triggerCallBack(r);
         },
         [&] { return std::string("/photos/walk/big.bin?x-hos-process"); }, {},
         [&](const HOSResultPtr& r) {
             auto c = std::dynamic_pointer_cast<HOSCallBackResult>(r);
             EXPECT_EQ(c->serverReturnJsonString(), R"({"got":"again=walk/big.bin"})");
             // The listener answered JSON, so no XML reply is set.
             EXPECT_FALSE(c->serverReturnXML());
         }},
        {HOSOperationTypeDeleteBucket, [&] { return client->deleteBucket(onBucket<HOSDeleteBucketRequest>(other.c_str())); },
         [&] { return std::string("/" + other + "/"); }, {},
         [&](const HOSResultPtr& r) { EXPECT_TRUE(std::dynamic_pointer_cast<HOSDeleteBucketResult>(r)); }},
    };

    // A set, so a type walked twice would count only once.
    std::set<std::int64_t> walked;
    for (const auto& step : steps) {
        // A type missing from the operation table stops the walk here.
        const HOSOperation* row = hosOperation(step.type);
        ASSERT_TRUE(row);
        SCOPED_TRACE(row->name);
        // Taken before run(), so the request waited for below is this step's. InitMultipartUpload
        // and DeleteObject-like names recur within the walk.
        const std::size_t before = standIn.requests(row->name).size();
        auto task = waitFor(step.run());
        ASSERT_FALSE(task->error()) << task->error()->description();
        auto result = resultOf<HOSResult>(task);
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->requestId());
        step.check(result);

        auto sent = lastRequest(row->name, before);
        ASSERT_TRUE(sent.isDictionary()) << "the service saw no " << row->name;
        EXPECT_EQ(sent.get("method")->asString(), row->verb);
        const auto& signedText = sent.get("stringToSign")->asString();
        // The string to sign begins with the verb line and ends with the resource line; the checks
        // between cover the headers.
        EXPECT_EQ(signedText.substr(0, signedText.find('\n')), row->verb);
        EXPECT_EQ(signedText.substr(signedText.rfind('\n') + 1), step.resource());
        for (const auto& header : step.signedHeaders)
            EXPECT_NE(signedText.find("\n" + header + "\n"), std::string::npos) << header << " in " << signedText;
        walked.insert(step.type);
    }
    // 21 is the number of steps above, each with its own type. Dropping or repeating a type lowers
    // the count.
    EXPECT_EQ(walked.size(), 21u);
}

TEST_F(OperationsTest, BatchDeleteSignsItsBodyAndHonoursQuietAndEncoding) {
    // Each object's body is its own key.
    for (const char* key : {"x/1", "x/2"}) ASSERT_FALSE(waitFor(client->putObject(putRequest(key, bytesOf(key))))->error());

    auto quiet = onBucket<HOSDeleteMultipleObjectsRequest>();
    // Quiet is on by default for a new request.
    EXPECT_TRUE(quiet->quiet());
    // A key that never existed is included. The service still reports success for the batch.
    quiet->setKeys({"x/1", "x/2", "never/was"});
    quiet->setEncodingType("gzip");
    auto task = waitFor(client->deleteMultipleObjects(quiet));
    ASSERT_FALSE(task->error()) << task->error()->description();
    // In quiet mode the result carries no deleted-object list.
    EXPECT_FALSE(resultOf<HOSDeleteMultipleObjectsResult>(task)->deletedObjects());
    auto sent = lastRequest("DeleteMultipleObjects");
    // The gzip encoding type does not reach the URL; the url type below does.
    EXPECT_EQ(sent.get("url")->asString(), "/?delete");
    // The XML body is rebuilt from the same keys with quiet on. Its base64 MD5 has to be one line
    // of the string to sign.
    const auto body = HOSUtil::constructHttpBodyForDeleteMultipleObjects({"x/1", "x/2", "never/was"}, true);
    EXPECT_NE(sent.get("stringToSign")->asString().find("\n" + HOSUtil::base64Md5ForData(body) + "\n"),
              std::string::npos);
    EXPECT_TRUE(standIn.admin("GET", std::string("/__admin/objects?bucket=") + kBucket).asArray().empty());

    auto loud = onBucket<HOSDeleteMultipleObjectsRequest>();
    loud->setKeys({"one"});
    loud->setQuiet(false);
    // This encoding type appears both in the query and in the result.
    loud->setEncodingType("url");
    auto one = resultOf<HOSDeleteMultipleObjectsResult>(waitFor(client->deleteMultipleObjects(loud)));
    ASSERT_TRUE(one && one->deletedObjects());
    ASSERT_EQ(one->deletedObjects()->size(), 1u);
    // Each deleted entry is a dictionary keyed by element name.
    EXPECT_EQ((*one->deletedObjects())[0].get("Key")->asString(), "one");
    EXPECT_EQ(one->encodingType(), "url");
    EXPECT_EQ(lastRequest("DeleteMultipleObjects").get("url")->asString(), "/?delete&encoding-type=url");
}

TEST_F(OperationsTest, InputChecksFailBeforeAnythingIsSent) {
    auto noBucket = std::make_shared<HOSDeleteMultipleObjectsRequest>();
    // A name of only spaces counts as empty.
    noBucket->setBucketName("  ");
    auto noKeys = onBucket<HOSDeleteMultipleObjectsRequest>();
    // An empty bucket name for the trigger.
    auto noTriggerBucket = onObject<HOSCallBackRequest>("a", "");
    // A key of only whitespace counts as empty.
    auto noTriggerObject = onObject<HOSCallBackRequest>(" \n");
    // The calls run while the array is built, before any is awaited.
    const struct {
        HOSTaskPtr task;
        const char* domain;
        const char* message;
    } cases[] = {
        {client->deleteMultipleObjects(noBucket), HOSClientErrorDomain, HOSErrorMessage::kBucketNameEmpty},
        {client->deleteMultipleObjects(noKeys), HOSClientErrorDomain, HOSErrorMessage::kKeysEmpty},
        {client->triggerCallBack(noTriggerBucket), HOSTaskErrorDomain, HOSErrorMessage::kTriggerBucketNameEmpty},
        {client->triggerCallBack(noTriggerObject), HOSTaskErrorDomain, HOSErrorMessage::kTriggerObjectNameEmpty},
    };
    for (const auto& c : cases) {
        waitFor(c.task);
        ASSERT_TRUE(c.task->error());
        EXPECT_EQ(c.task->error()->domain(), c.domain);
        // Every case here has code 3. Batch delete reports in the client domain and trigger
        // callback in the task domain.
        EXPECT_EQ(c.task->error()->code(), 3);
        EXPECT_EQ(c.task->error()->userInfo().find(HOSErrorMessageKey)->asString(), c.message);
    }
    EXPECT_TRUE(standIn.admin("GET", "/__admin/requests").asArray().empty());
}

TEST_F(OperationsTest, AFailedCallbackIs203AndTheWriteStays) {
    ASSERT_FALSE(waitFor(client->putObject(putRequest("cb.txt", bytesOf("x"))))->error());
    auto request = onObject<HOSCallBackRequest>("cb.txt");
    // Nothing listens there: the service's callback is refused.
    request->setCallbackParam(
        platform::Dictionary{{"callbackUrl", "http://127.0.0.1:" + std::to_string(freePort()) + "/cb"}});
    auto task = waitFor(client->triggerCallBack(request));
    ASSERT_TRUE(task->error());
    EXPECT_EQ(task->error()->domain(), HOSServerErrorDomain);
    // The service reports the failed callback as status 203, and the client returns it negated in
    // the server domain.
    EXPECT_EQ(task->error()->code(), -203);
    EXPECT_EQ(task->error()->userInfo().find("Code")->asString(), "CallbackFailed");
    // The object stays in place. A null error pointer is accepted when the caller wants only the
    // answer.
    EXPECT_TRUE(client->doesObjectExistInBucket(kBucket, "cb.txt", nullptr));
}

TEST_F(OperationsTest, AnObjectACLGoesBackToDefaultWhenNoneIsGiven) {
    ASSERT_FALSE(waitFor(client->putObject(putRequest("acl.txt", bytesOf("x"))))->error());
    auto grantOf = [&] {
        return resultOf<HOSGetObjectACLResult>(waitFor(client->getObjectACL(onObject<HOSGetObjectACLRequest>("acl.txt"))))
            ->grant();
    };
    auto set = onObject<HOSPutObjectACLRequest>("acl.txt");
    set->setAcl("private");
    ASSERT_FALSE(waitFor(client->putObjectACL(set))->error());
    EXPECT_EQ(grantOf(), "private");
    // No ACL given: the request sends "default" and signs it, and the grant reads back as
    // "default".
    ASSERT_FALSE(waitFor(client->putObjectACL(onObject<HOSPutObjectACLRequest>("acl.txt")))->error());
    EXPECT_EQ(grantOf(), "default");
    EXPECT_NE(lastRequest("PutObjectACL").get("stringToSign")->asString().find("\nx-hos-object-acl:default\n"),
              std::string::npos);
}

// The reply relayed from a callback is the service's answer as far as the
// client can tell: one of the wrong shape fails the operation clearly.
TEST_F(OperationsTest, AReplyOfTheWrongShapeFailsTheOperationWithCode10) {
    // The listener answers XML in which Location holds an element instead of text. The client
    // rejects that shape.
    CallbackListener listener("application/xml",
                              "<CompleteMultipartUploadResult><Location><Inner>x</Inner></Location>"
                              "</CompleteMultipartUploadResult>");
    auto init = onObject<HOSInitMultipartUploadRequest>("shape.bin");
    // Dereferences without a check; a missing id fails the test here.
    const auto uploadId = *resultOf<HOSInitMultipartUploadResult>(waitFor(client->multipartUploadInit(init)))->uploadId();
    auto part = std::make_shared<HOSUploadPartRequest>();
    part->setBucketName(kBucket);
    part->setObjectkey("shape.bin");
    part->setUploadId(uploadId);
    part->setPartNumber(1);
    part->setUploadPartData(bytesOf("p"));
    // Passed on as an optional; a missing ETag makes the completion fail.
    const auto eTag = resultOf<HOSUploadPartResult>(waitFor(client->uploadPart(part)))->eTag();
    auto complete = onObject<HOSCompleteMultipartUploadRequest>("shape.bin");
    complete->setUploadId(uploadId);
    complete->setPartInfos(std::vector<HOSPartInfoPtr>{HOSPartInfo::partInfoWithPartNum(1, eTag, 1)});
    complete->setCallbackParam(platform::Dictionary{{"callbackUrl", listener.url()}});
    auto task = waitFor(client->completeMultipartUpload(complete));
    ASSERT_TRUE(task->error());
    EXPECT_EQ(task->error()->domain(), HOSClientErrorDomain);
    // The error message names the offending element in quotes.
    EXPECT_EQ(task->error()->code(), HOSClientErrorCodeInvalidResponse);
    EXPECT_NE(task->error()->userInfo().find(HOSErrorMessageKey)->asString().find("\"Location\""),
              std::string::npos);
}

// A successful reply whose XML the parser refuses is not an empty result: a
// listing of nothing would make a resume take "no parts" for the truth. Every
// operation with an XML result fails with the client's parse error instead.
TEST_F(OperationsTest, AReplyTheXmlParserRefusesFailsEveryXmlOperationWithCode10) {
    // Ten thousand nested <a> elements inside a listing root, with IsTruncated after them.
    std::string deep = "<ListBucketResult>";
    for (int i = 0; i < 10000; ++i) deep += "<a>";
    for (int i = 0; i < 10000; ++i) deep += "</a>";
    deep += "<IsTruncated>true</IsTruncated></ListBucketResult>";
    const struct {
        const char* name;
        std::string body;
    } replies[] = {
        {"10000 nested elements", deep},
        {"a DTD with entities",
         "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e \"x\">]><ListPartsResult><IsTruncated>true</IsTruncated>"
         "<Part><PartNumber>1</PartNumber></Part></ListPartsResult>"},
        {"cut off", "<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>a</Key>"},
        {"not XML", "{\"Contents\":[]}"},
        {"empty", ""},
    };
    // Every reply below is tried against every XML operation.
    const auto operations = xmlOperations();
    for (const auto& reply : replies) {
        for (const auto& operation : operations) {
            // A callback answered with no body at all has done its work; a
            // completion's empty reply confirms nothing, so it fails as well.
            if (reply.body.empty() && std::string(operation.op) == "TriggerCallBack") continue;
            SCOPED_TRACE(std::string(operation.op) + ", " + reply.name);
            platform::Dictionary fault{{"match", platform::Dictionary{{"op", operation.op}}},
                                       {"replyBody", reply.body}};
            standIn.fault(*platform::JSON::write(platform::Value(fault)));
            auto task = waitFor(operation.run());
            // On success the message prints the result, showing what the client made of the body.
            ASSERT_TRUE(task->error()) << "a result: " << (*task->resultAs<HOSResultPtr>())->description();
            EXPECT_EQ(task->error()->domain(), HOSClientErrorDomain);
            EXPECT_EQ(task->error()->code(), HOSClientErrorCodeInvalidResponse);
            EXPECT_NE(task->error()->userInfo().find(HOSErrorMessageKey)->asString().find(operation.op),
                      std::string::npos);
            // Exactly one request means the client did not retry the refused reply.
            EXPECT_EQ(standIn.requests(operation.op).size(), 1u) << "not retried";
            // Clears the request log so the next pair's count starts from zero.
            standIn.admin("DELETE", "/__admin/requests");
        }
    }
}

// The service sends its 200 before some work is done and its <Error>
// document after it when the work failed (a copy is the well-known case).
// Every operation whose success is an XML document reads it for its own
// result: the service's error fails it as a failed reply would, another
// document, or its result without the field the result is for, fails it
// with client code 10, and only the result itself succeeds.
TEST_F(OperationsTest, ASuccessReplyIsReadForWhatItSays) {
    // The service's error document, sent here with a success status.
    const std::string error = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InternalError</Code>"
                              "<Message>We encountered an internal error. Please try again.</Message>"
                              "<RequestId>5F2A</RequestId></Error>";
    // A root none of the operations expects. It also has an Owner/ID, as the service listing does.
    const std::string foreign = "<Foo><Owner><ID>o</ID></Owner></Foo>";
    struct Result {
        std::string good;     // the result document
        // An empty string skips that reply for operations that have no key field.
        std::string keyless;  // the result without its key field; empty: none is needed
        std::function<void(const HOSResultPtr&)> check;  // of the good result
    };
    // Keyed by operation name. at() throws for a name missing from this map, so every operation
    // listed in xmlOperations must have an entry.
    const std::map<std::string, Result> results = {
        {"GetService",
         {"<ListAllMyBucketsResult><Owner><ID>o1</ID></Owner><Buckets><Bucket><Name>photos</Name></Bucket>"
          "</Buckets></ListAllMyBucketsResult>",
          "",
          [](const HOSResultPtr& r) {
              auto s = std::dynamic_pointer_cast<HOSGetServiceResult>(r);
              EXPECT_EQ(s->ownerId(), "o1");
              ASSERT_TRUE(s->buckets());
              EXPECT_EQ(s->buckets()->size(), 1u);
          }}},
        {"GetBucket",
         {"<ListBucketResult><Name>photos</Name><Contents><Key>k</Key></Contents></ListBucketResult>", "",
          [](const HOSResultPtr& r) {
              EXPECT_EQ(std::dynamic_pointer_cast<HOSGetBucketResult>(r)->bucketName(), "photos");
          }}},
        {"GetBucketACL",
         {"<AccessControlPolicy><AccessControlList><Grant>private</Grant></AccessControlList></AccessControlPolicy>",
          "",
          [](const HOSResultPtr& r) {
              EXPECT_EQ(std::dynamic_pointer_cast<HOSGetBucketACLResult>(r)->aclGranted(), "private");
          }}},
        {"GetObjectACL",
         {"<AccessControlPolicy><AccessControlList><Grant>public-read</Grant></AccessControlList>"
          "</AccessControlPolicy>",
          "",
          [](const HOSResultPtr& r) {
              EXPECT_EQ(std::dynamic_pointer_cast<HOSGetObjectACLResult>(r)->grant(), "public-read");
          }}},
        {"DeleteMultipleObjects",
         {"<DeleteResult><Deleted><Key>k</Key></Deleted></DeleteResult>", "",
          [](const HOSResultPtr& r) {
              auto d = std::dynamic_pointer_cast<HOSDeleteMultipleObjectsResult>(r)->deletedObjects();
              ASSERT_TRUE(d);
              EXPECT_EQ(d->size(), 1u);
          }}},
        {"CopyObject",
         {"<CopyObjectResult><LastModified>2026-12-15T01:00:00.000Z</LastModified><ETag>\"E1\"</ETag>"
          "</CopyObjectResult>",
          "<CopyObjectResult><LastModified>2026-12-15T01:00:00.000Z</LastModified></CopyObjectResult>",
          [](const HOSResultPtr& r) {
              EXPECT_EQ(std::dynamic_pointer_cast<HOSCopyObjectResult>(r)->eTag(), "\"E1\"");
          }}},
        {"InitMultipartUpload",
         {"<InitiateMultipartUploadResult><Bucket>photos</Bucket><Key>k</Key><UploadId>U1</UploadId>"
          "</InitiateMultipartUploadResult>",
          "<InitiateMultipartUploadResult><Bucket>photos</Bucket><Key>k</Key></InitiateMultipartUploadResult>",
          [](const HOSResultPtr& r) {
              EXPECT_EQ(std::dynamic_pointer_cast<HOSInitMultipartUploadResult>(r)->uploadId(), "U1");
          }}},
        {"ListParts",
         {"<ListPartsResult><IsTruncated>false</IsTruncated><Part><PartNumber>1</PartNumber></Part>"
          "</ListPartsResult>",
          "",
          [](const HOSResultPtr& r) {
              auto p = std::dynamic_pointer_cast<HOSListPartsResult>(r)->parts();
              ASSERT_TRUE(p);
              EXPECT_EQ(p->size(), 1u);
          }}},
        {"ListMultipartUploads",
         {"<ListMultipartUploadsResult><Bucket>photos</Bucket><Upload><Key>k</Key></Upload>"
          "</ListMultipartUploadsResult>",
          "",
          [](const HOSResultPtr& r) {
              EXPECT_EQ(std::dynamic_pointer_cast<HOSListMultipartUploadsResult>(r)->bucketName(), "photos");
          }}},
        {"CompleteMultipartUpload",
         {"<CompleteMultipartUploadResult><Location>http://photos/k</Location><ETag>\"C1\"</ETag>"
          "</CompleteMultipartUploadResult>",
          "<CompleteMultipartUploadResult><Location>http://photos/k</Location></CompleteMultipartUploadResult>",
          [](const HOSResultPtr& r) {
              EXPECT_EQ(std::dynamic_pointer_cast<HOSCompleteMultipartUploadResult>(r)->eTag(), "\"C1\"");
          }}},
        // The callback's own answer has no root of the service's: any but
        // the service's error is the result.
        {"TriggerCallBack",
         {foreign, "",
          [](const HOSResultPtr& r) {
              EXPECT_TRUE(std::dynamic_pointer_cast<HOSCallBackResult>(r)->serverReturnXML());
          }}},
    };
    // What each reply should lead to.
    enum class Expect { ServiceError, WrongShape, Result };
    for (const auto& operation : xmlOperations()) {
        const auto& result = results.at(operation.op);
        // The trigger relays the callback's own document, so a foreign root counts as its result.
        const bool anyRoot = std::string(operation.op) == "TriggerCallBack";
        const struct {
            const char* what;
            std::string body;
            Expect expect;
        } replies[] = {
            {"the service's error", error, Expect::ServiceError},
            {"another document", foreign, anyRoot ? Expect::Result : Expect::WrongShape},
            {"the result without its key field", result.keyless, Expect::WrongShape},
            {"the result", result.good, Expect::Result},
        };
        for (const auto& reply : replies) {
            // Skips the keyless reply where the map gives none.
            if (reply.body.empty()) continue;
            SCOPED_TRACE(std::string(operation.op) + ", " + reply.what);
            platform::Dictionary fault{{"match", platform::Dictionary{{"op", operation.op}}},
                                       {"replyBody", reply.body}};
            standIn.fault(*platform::JSON::write(platform::Value(fault)));
            auto task = waitFor(operation.run());
            if (reply.expect == Expect::Result) {
                ASSERT_FALSE(task->error()) << task->error()->description();
                const auto r = *task->resultAs<HOSResultPtr>();
                // The faked body came with status 200, which the result keeps.
                EXPECT_EQ(r->httpResponseCode(), 200);
                result.check(r);
            } else if (!task->error()) {
                // A reply that should fail but produced a result is reported with that result.
                ADD_FAILURE() << "a result: " << (*task->resultAs<HOSResultPtr>())->description();
            } else if (reply.expect == Expect::ServiceError) {
                // As the failed reply's path reports the service's error.
                EXPECT_EQ(task->error()->domain(), HOSServerErrorDomain);
                // The status of the reply, 200, negated: as -500 stands for a 500 reply elsewhere
                // in these tests.
                EXPECT_EQ(task->error()->code(), -200);
                const auto& info = task->error()->userInfo();
                // The error document's Code, Message and RequestId each become a user-info field.
                for (const auto& [field, value] :
                     {std::pair{"Code", "InternalError"},
                      std::pair{"Message", "We encountered an internal error. Please try again."},
                      std::pair{"RequestId", "5F2A"}}) {
                    const auto* got = info.find(field);
                    ASSERT_TRUE(got) << field << " in " << task->error()->description();
                    EXPECT_EQ(got->asString(), value);
                }
            } else {
                EXPECT_EQ(task->error()->domain(), HOSClientErrorDomain);
                EXPECT_EQ(task->error()->code(), HOSClientErrorCodeInvalidResponse);
                const auto message = task->error()->userInfo().find(HOSErrorMessageKey)->asString();
                // rfind with position 0 tests only for the prefix, which names the operation.
                EXPECT_EQ(message.rfind(std::string("The ") + operation.op + " reply has the wrong shape: ", 0), 0u)
                    << message;
            }
            // None of the replies, good or bad, leads to a second request.
            EXPECT_EQ(standIn.requests(operation.op).size(), 1u) << "not retried";
            // Resets the log for the next reply's count.
            standIn.admin("DELETE", "/__admin/requests");
        }
    }
}

TEST_F(OperationsTest, ObjectPresenceForPresentAbsentAndFailingService) {
    ASSERT_FALSE(waitFor(client->putObject(putRequest("here.txt", bytesOf("x"))))->error());
    platform::ErrorPtr error;
    // A present object: true, and the error is left empty.
    EXPECT_TRUE(client->doesObjectExistInBucket(kBucket, "here.txt", &error));
    EXPECT_FALSE(error);
    // An absent object: false with no error, which separates it from a failure.
    EXPECT_FALSE(client->doesObjectExistInBucket(kBucket, "gone.txt", &error));
    EXPECT_FALSE(error);

    // A service failure also yields false, but the error is set, with the status negated (-500).
    standIn.fault(R"({"match":{"op":"HeadObject"},"status":500})");
    EXPECT_FALSE(client->doesObjectExistInBucket(kBucket, "here.txt", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -500);
    // No place for the error: still a plain no.
    standIn.fault(R"({"match":{"op":"HeadObject"},"status":503})");
    // Nothing to store the 503 in, so only false comes back.
    EXPECT_FALSE(client->doesObjectExistInBucket(kBucket, "here.txt", nullptr));
}

}  // namespace
}  // namespace pellix::test
