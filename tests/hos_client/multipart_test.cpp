// Multipart uploads against the stand-in: initiate, parts with CRC-64,
// listing parts and uploads (paged), completion, abort, and giving up a
// resumable upload with its local record files.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "HOSSDK/HOSErrors.h"
#include "HOSSDK/HOSUtil.h"
#include "HOSSDK/NSMutableData+HOS_CRC.h"
#include "HOSSDK/NSString+HOS.h"
#include "StandIn.h"

namespace pellix::test {
namespace {

class MultipartTest : public ::testing::Test {
protected:
    // The flag is set before clientOf, so the client is created from a configuration that already
    // carries it.
    void SetUp() override {
        configuration->setCrc64Verifiable(true);
        client = clientOf(standIn, configuration);
    }

    // Opens a multipart upload with content type video/mp4 and returns its upload id. It returns
    // an empty string when the call gave no result or no id, and callers assert the id is
    // non-empty.
    std::string initiate(const std::string& key, bool sequential = false) {
        auto request = std::make_shared<HOSInitMultipartUploadRequest>();
        request->setBucketName(kBucket);
        request->setObjectKey(key);
        request->setContentType("video/mp4");
        request->setSequential(sequential);
        auto task = waitFor(client->multipartUploadInit(request));
        // The message is built only when the expectation fails, so description is called only on
        // an error that is set.
        EXPECT_FALSE(task->error()) << task->error()->description();
        auto result = resultOf<HOSInitMultipartUploadResult>(task);
        return result && result->uploadId() ? *result->uploadId() : std::string();
    }

    // Sends one part with the given number and returns the finished task, leaving error checks to
    // the caller.
    HOSTaskPtr part(const std::string& key, const std::string& uploadId, int number, const platform::Bytes& data) {
        auto request = std::make_shared<HOSUploadPartRequest>();
        request->setBucketName(kBucket);
        request->setObjectkey(key);
        request->setUploadId(uploadId);
        request->setPartNumber(number);
        request->setUploadPartData(data);
        return waitFor(client->uploadPart(request));
    }

    // Builds any request type that takes a bucket, key and upload id. Passing nullopt leaves the
    // id unset, which the no-id test relies on.
    template <class Record>
    std::shared_ptr<Record> onUpload(const std::string& key, HOSOptString uploadId) {
        auto request = std::make_shared<Record>();
        request->setBucketName(kBucket);
        request->setObjectKey(key);
        request->setUploadId(std::move(uploadId));
        return request;
    }

    StandIn standIn;
    LoopbackResolver resolver;
    std::shared_ptr<HOSClientConfiguration> configuration = std::make_shared<HOSClientConfiguration>();
    std::unique_ptr<HOSClient> client;
};

TEST_F(MultipartTest, InitiateUploadListCompleteGivesTheJoinedObject) {
    // The key contains a space, so it must survive encoding in paths and come back intact in the
    // results.
    const std::string key = "clips/door 1.mp4";
    const std::string uploadId = initiate(key, true);
    ASSERT_FALSE(uploadId.empty());

    // A 102400-byte first part and a 5000-byte last part make an object of 107400 bytes.
    const auto first = patternBytes(102400, 1), second = patternBytes(5000, 2);
    std::vector<HOSPartInfoPtr> infos;
    for (const auto& [number, data] : {std::pair{1, first}, std::pair{2, second}}) {
        auto task = part(key, uploadId, number, data);
        ASSERT_FALSE(task->error()) << task->error()->description();
        auto result = resultOf<HOSUploadPartResult>(task);
        ASSERT_TRUE(result && result->eTag());
        // The part's ETag is the hex MD5 of its bytes in double quotes.
        EXPECT_EQ(*result->eTag(), "\"" + HOSUtil::dataMD5String(data) + "\"");
        // The part's own CRC, checked against the service's.
        EXPECT_EQ(result->localCRC64ecma(), std::to_string(hos_crc64(data)));
        // The CRC the response reported must equal the one computed locally.
        EXPECT_EQ(result->remoteCRC64ecma(), result->localCRC64ecma());
        // The ETag and size of each part, in part-number order, are what completion sends.
        infos.push_back(HOSPartInfo::partInfoWithPartNum(number, result->eTag(), std::int64_t(data.size())));
    }

    auto listTask = waitFor(client->listParts(onUpload<HOSListPartsRequest>(key, uploadId)));
    ASSERT_FALSE(listTask->error()) << listTask->error()->description();
    auto listed = resultOf<HOSListPartsResult>(listTask);
    ASSERT_TRUE(listed && listed->parts());
    ASSERT_EQ(listed->parts()->size(), 2u);
    // Entry 1 is the second part. Listed fields come back as strings, so its size reads "5000".
    EXPECT_EQ((*listed->parts())[1].get("PartNumber")->asString(), "2");
    EXPECT_EQ((*listed->parts())[1].get("Size")->asString(), "5000");
    EXPECT_FALSE(listed->isTruncated());
    // 1000 is the page size reported when the request sets none.
    EXPECT_EQ(listed->maxParts(), 1000);

    auto complete = onUpload<HOSCompleteMultipartUploadRequest>(key, uploadId);
    complete->setPartInfos(infos);
    auto completeTask = waitFor(client->completeMultipartUpload(complete));
    ASSERT_FALSE(completeTask->error()) << completeTask->error()->description();
    auto done = resultOf<HOSCompleteMultipartUploadResult>(completeTask);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->location() && done->location()->find(kBucket) != std::string::npos);
    // The joined object's ETag ends in -2 for its two parts.
    EXPECT_TRUE(done->eTag() && done->eTag()->ends_with("-2\""));
    EXPECT_FALSE(done->serverReturnJsonString());

    auto got = resultOf<HOSGetObjectResult>(waitFor(client->getObject(getRequest(key))));
    ASSERT_TRUE(got && got->downloadedData());
    platform::Bytes joined = first;
    joined.insert(joined.end(), second.begin(), second.end());
    // The downloaded body is the two parts joined in part order.
    EXPECT_EQ(*got->downloadedData(), joined);
    // The content type given at initiate is kept on the completed object.
    EXPECT_EQ(got->objectMeta().find("Content-Type")->asString(), "video/mp4");
}

// A part is held once however often it goes out: the record's bytes are the
// ones its request keeps for retries, and the ones each attempt's HTTP request
// and session task send. Copies there held a run's parts in flight several
// times over.
TEST_F(MultipartTest, APartIsHeldOnceThroughEveryAttempt) {
    const std::string key = "held once.bin";
    const std::string uploadId = initiate(key);
    ASSERT_FALSE(uploadId.empty());
    // The first attempt's connection is reset once its body is in: the part
    // is sent again.
    standIn.fault(R"({"match":{"op":"UploadPart"},"closeBeforeHead":true})");
    // 300000 bytes go in a single part.
    const auto data = patternBytes(300000, 3);
    auto record = std::make_shared<HOSUploadPartRequest>();
    record->setBucketName(kBucket);
    record->setObjectkey(key);
    record->setUploadId(uploadId);
    record->setPartNumber(1);
    record->setUploadPartData(data);
    // The test keeps the record so it can inspect its buffers after the retry.
    auto task = waitFor(client->uploadPart(record));
    ASSERT_FALSE(task->error()) << task->error()->description();
    EXPECT_EQ(resultOf<HOSUploadPartResult>(task)->eTag(), "\"" + HOSUtil::dataMD5String(data) + "\"");
    const auto sent = standIn.requests("UploadPart");
    // There are two attempts: the first got no response (status 0), and the second got 200 and
    // took in all 300000 bytes.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].get("status")->intValue(), 0);
    EXPECT_EQ(sent[1].get("status")->intValue(), 200);
    EXPECT_EQ(sent[1].get("bytesIn")->intValue(), 300000);

    ASSERT_TRUE(record->uploadPartData());
    EXPECT_EQ(*record->uploadPartData(), data);
    // Address of the record's bytes. The checks below compare addresses, not contents, so a copy
    // with equal bytes would fail them.
    const std::uint8_t* held = record->uploadPartData()->data();
    const auto& state = record->requestDelegate();
    ASSERT_TRUE(state->uploadingData() && state->internalRequest() && state->internalRequest()->httpBody());
    // The request delegate's uploading data and its internal HTTP request body point at that same
    // buffer.
    EXPECT_EQ(state->uploadingData()->data(), held);
    EXPECT_EQ(state->internalRequest()->httpBody()->data(), held);
    // The last session task belongs to the retry; both its original and its current request must
    // carry the same buffer.
    const auto attempt = state->currentSessionTask();
    ASSERT_TRUE(attempt && attempt->originalRequest().httpBody() && attempt->currentRequest().httpBody());
    EXPECT_EQ(attempt->originalRequest().httpBody()->data(), held);
    EXPECT_EQ(attempt->currentRequest().httpBody()->data(), held);
}

TEST_F(MultipartTest, OnePartIsStillAListAndAnAbortedUploadIsGone) {
    const std::string key = "one.bin";
    const std::string uploadId = initiate(key);
    // A single 100-byte part.
    ASSERT_FALSE(part(key, uploadId, 1, patternBytes(100))->error());

    auto listed = resultOf<HOSListPartsResult>(waitFor(client->listParts(onUpload<HOSListPartsRequest>(key, uploadId))));
    ASSERT_TRUE(listed && listed->parts());
    // A single part still comes back as a list of one.
    EXPECT_EQ(listed->parts()->size(), 1u);

    auto abortTask = waitFor(client->abortMultipartUpload(onUpload<HOSAbortMultipartUploadRequest>(key, uploadId)));
    ASSERT_FALSE(abortTask->error()) << abortTask->error()->description();
    // Abort answers 204 No Content.
    EXPECT_EQ(resultOf<HOSAbortMultipartUploadResult>(abortTask)->httpResponseCode(), 204);

    auto after = waitFor(client->listParts(onUpload<HOSListPartsRequest>(key, uploadId)));
    ASSERT_TRUE(after->error());
    EXPECT_EQ(after->error()->domain(), HOSServerErrorDomain);
    // The client reports the HTTP 404 as code -404 in the server domain, with the service's error
    // code in userInfo.
    EXPECT_EQ(after->error()->code(), -404);
    EXPECT_EQ(after->error()->userInfo().find("Code")->asString(), "NoSuchUpload");
}

// Without its id an operation on an open upload would be the same verb on
// the object itself: a DELETE would remove it, a PUT replace it.
TEST_F(MultipartTest, AnOperationWithoutUploadIdSendsNothing) {
    // An object exists under this key, so a request sent without an upload id would act on it.
    ASSERT_FALSE(waitFor(client->putObject(putRequest("kept.txt", bytesOf("keep me"))))->error());
    // Clears the request log so that the later check sees only what the four calls below sent.
    standIn.admin("DELETE", "/__admin/requests");

    // This part request never gets an upload id.
    auto uploadPartRecord = std::make_shared<HOSUploadPartRequest>();
    uploadPartRecord->setBucketName(kBucket);
    uploadPartRecord->setObjectkey("kept.txt");
    uploadPartRecord->setPartNumber(1);
    uploadPartRecord->setUploadPartData(bytesOf("other"));
    const std::vector<HOSTaskPtr> tasks{
        client->abortMultipartUpload(onUpload<HOSAbortMultipartUploadRequest>("kept.txt", std::nullopt)),
        client->listParts(onUpload<HOSListPartsRequest>("kept.txt", std::nullopt)),
        client->completeMultipartUpload(onUpload<HOSCompleteMultipartUploadRequest>("kept.txt", std::nullopt)),
        client->uploadPart(uploadPartRecord)};
    for (const auto& task : tasks) {
        // Each task must fail inside the client with invalid argument and the missing-upload-id
        // message.
        waitFor(task);
        ASSERT_TRUE(task->error());
        EXPECT_EQ(task->error()->domain(), HOSClientErrorDomain);
        EXPECT_EQ(task->error()->code(), HOSClientErrorCodeInvalidArgument);
        EXPECT_EQ(task->error()->userInfo().find(HOSErrorMessageKey)->asString(), HOSErrorMessage::kUploadIdNil);
    }
    EXPECT_TRUE(standIn.admin("GET", "/__admin/requests").asArray().empty());
    auto got = resultOf<HOSGetObjectResult>(waitFor(client->getObject(getRequest("kept.txt"))));
    ASSERT_TRUE(got && got->downloadedData());
    // The object is unchanged.
    EXPECT_EQ(*got->downloadedData(), bytesOf("keep me"));
}

TEST_F(MultipartTest, ListUploadsPagesWithTheMarkersOfTheLastPage) {
    std::set<std::string> opened;
    // Three upload ids, one per key; the set lets the pages be compared regardless of order.
    for (const char* key : {"a.bin", "b.bin", "c.bin"}) opened.insert(initiate(key));

    auto first = std::make_shared<HOSListMultipartUploadsRequest>();
    first->setBucketName(kBucket);
    // Two per page over three uploads gives one full, truncated page and a second page of one.
    first->setMaxUploads(2);
    auto page1 = resultOf<HOSListMultipartUploadsResult>(waitFor(client->listMultipartUploads(first)));
    ASSERT_TRUE(page1 && page1->uploads());
    EXPECT_EQ(page1->bucketName(), kBucket);
    EXPECT_EQ(page1->maxUploads(), 2);
    EXPECT_TRUE(page1->isTruncated());
    EXPECT_EQ(page1->uploads()->size(), 2u);
    ASSERT_TRUE(page1->nextKeyMarker() && page1->nextUploadIdMarker());
    // Page one holds a.bin and b.bin, so the next key marker is the last key on that page.
    EXPECT_EQ(*page1->nextKeyMarker(), "b.bin");

    auto second = std::make_shared<HOSListMultipartUploadsRequest>();
    second->setBucketName(kBucket);
    second->setMaxUploads(2);
    // Both markers from page one carry the listing on past b.bin.
    second->setKeyMarker(page1->nextKeyMarker());
    second->setUploadIdMarker(page1->nextUploadIdMarker());
    auto page2 = resultOf<HOSListMultipartUploadsResult>(waitFor(client->listMultipartUploads(second)));
    ASSERT_TRUE(page2 && page2->uploads());
    EXPECT_FALSE(page2->isTruncated());
    ASSERT_EQ(page2->uploads()->size(), 1u);
    EXPECT_EQ((*page2->uploads())[0].get("Key")->asString(), "c.bin");

    std::set<std::string> seen;
    // The ids seen on both pages must be exactly the ones opened. Page sizes 2 and 1 over three
    // ids leave no room for a repeat.
    for (const auto* page : {&*page1, &*page2})
        for (const auto& upload : *page->uploads()) seen.insert(upload.get("UploadId")->asString());
    EXPECT_EQ(seen, opened);
}

TEST_F(MultipartTest, GivingUpAResumableUploadRemovesItsRecordsOnly) {
    TempDir records;
    const std::string key = "resumed.bin";
    const std::string uploadId = initiate(key);

    // The record names the bucket, key and MD5 string, and points at the temporary record
    // directory.
    auto record = std::make_shared<HOSResumableUploadRequest>();
    record->setBucketName(kBucket);
    record->setObjectKey(key);
    record->setMd5String("0123456789ABCDEF0123456789ABCDEF");
    record->setRecordDirectoryPath(records.path());
    // The record file holds the upload id; the record itself has none yet.
    const std::string recordFile = hosResumableRecordFilePath(*record, records.path(), false);
    // Writes the upload id as the record file's contents, which is where the abort has to read it
    // from.
    writeFile(recordFile, uploadId);
    auto task = waitFor(client->abortResumableMultipartUpload(record));
    ASSERT_FALSE(task->error()) << task->error()->description();
    EXPECT_FALSE(std::filesystem::exists(recordFile));
    auto uploads = standIn.admin("GET", std::string("/__admin/uploads?bucket=") + kBucket);
    EXPECT_TRUE(uploads.asArray().empty());

    // With the id on the record, its part-information file goes as well; an
    // id that is not a plain file name removes nothing outside the folder.
    const std::string partInfos = hos_documentDirectory() + "/" + kHOSPartInfosDirectoryName;
    std::filesystem::create_directories(partInfos);
    const std::string secondId = initiate(key);
    // A part-information file for the second upload id.
    writeFile(*hosPartInfoFilePath(secondId), "{}");
    writeFile(hos_documentDirectory() + "/victim", "stays");
    // Aborting with the real id removes its part-information file; aborting with "../victim" must
    // leave the victim file in place.
    for (const std::string& id : {secondId, std::string("../victim")}) {
        record->setUploadId(id);
        waitFor(client->abortResumableMultipartUpload(record));
    }
    EXPECT_FALSE(std::filesystem::exists(*hosPartInfoFilePath(secondId)));
    EXPECT_TRUE(std::filesystem::exists(hos_documentDirectory() + "/victim"));
    // hosPartInfoFilePath gives no path for names that are not a single plain file name: empty,
    // the dot names, a name with a slash, or the three-character string a, NUL, b.
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", std::string("a\0b", 3)})
        EXPECT_FALSE(hosPartInfoFilePath(bad)) << bad;
}

}  // namespace
}  // namespace pellix::test
