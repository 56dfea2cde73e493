// Object operations that carry data, against the stand-in: bytes and CRC-64
// both ways (memory, file, receive block), metadata, append, delete, and the
// mapping of the service's failures.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>

#include "HOSSDK/HOSErrors.h"
#include "HOSSDK/HOSUtil.h"
#include "HOSSDK/NSMutableData+HOS_CRC.h"
#include "StandIn.h"

namespace pellix::test {
namespace {

// `data` as one gzip member.
platform::Bytes gzipped(const platform::Bytes& data) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    platform::Bytes out(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

class ObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        configuration->setCrc64Verifiable(true);
        client = clientOf(standIn, configuration);
    }

    HOSTaskPtr put(const std::string& key, const platform::Bytes& data) {
        return waitFor(client->putObject(putRequest(key, data)));
    }

    StandIn standIn;
    LoopbackResolver resolver;
    std::shared_ptr<HOSClientConfiguration> configuration = std::make_shared<HOSClientConfiguration>();
    std::unique_ptr<HOSClient> client;
    TempDir dir;
};

TEST_F(ObjectTest, PutThenGetToMemoryChecksCrcBothWays) {
    const auto data = patternBytes(300000);
    auto putTask = put("dir/photo 1.jpg", data);
    ASSERT_FALSE(putTask->error()) << putTask->error()->description();
    auto putResult = resultOf<HOSPutObjectResult>(putTask);
    ASSERT_TRUE(putResult);
    EXPECT_EQ(putResult->httpResponseCode(), 200);
    EXPECT_EQ(putResult->localCRC64ecma(), std::to_string(hos_crc64(data)));
    EXPECT_EQ(putResult->remoteCRC64ecma(), putResult->localCRC64ecma());
    EXPECT_EQ(putResult->eTag(), "\"" + HOSUtil::dataMD5String(data) + "\"");
    EXPECT_TRUE(putResult->requestId());

    auto getTask = waitFor(client->getObject(getRequest("dir/photo 1.jpg")));
    ASSERT_FALSE(getTask->error()) << getTask->error()->description();
    auto got = resultOf<HOSGetObjectResult>(getTask);
    ASSERT_TRUE(got && got->downloadedData());
    EXPECT_EQ(*got->downloadedData(), data);
    EXPECT_EQ(got->localCRC64ecma(), std::to_string(hos_crc64(data)));
    EXPECT_EQ(got->objectMeta().find("Content-Type")->asString(), "image/jpeg");

    // The service signed exactly what the client signed, over the
    // virtual-host request.
    auto puts = standIn.requests("PutObject");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].get("bucket")->asString(), kBucket);
    EXPECT_EQ(puts[0].get("key")->asString(), "dir/photo 1.jpg");
}

TEST_F(ObjectTest, GetToFileAndToReceiveBlock) {
    const auto data = patternBytes(200001, 7);
    ASSERT_FALSE(put("big.bin", data)->error());

    auto toFile = getRequest("big.bin");
    const std::string path = dir.file("new/dir/big.bin");
    toFile->setDownloadToFileURL(platform::URL::fileURL(path));
    auto fileTask = waitFor(client->getObject(toFile));
    ASSERT_FALSE(fileTask->error()) << fileTask->error()->description();
    auto fileResult = resultOf<HOSGetObjectResult>(fileTask);
    EXPECT_FALSE(fileResult->downloadedData());
    EXPECT_EQ(fileResult->localCRC64ecma(), std::to_string(hos_crc64(data)));
    const auto onDisk = readFile(path);
    EXPECT_EQ(platform::Bytes(onDisk.begin(), onDisk.end()), data);

    auto toBlock = getRequest("big.bin");
    platform::Bytes received;
    toBlock->setOnRecieveData([&](const platform::Bytes& chunk) { received.insert(received.end(), chunk.begin(), chunk.end()); });
    auto blockTask = waitFor(client->getObject(toBlock));
    ASSERT_FALSE(blockTask->error()) << blockTask->error()->description();
    // The caller took the body: the result carries the headers only, and the
    // service's CRC for the caller to compare.
    auto blockResult = resultOf<HOSGetObjectResult>(blockTask);
    ASSERT_TRUE(blockResult);
    EXPECT_FALSE(blockResult->downloadedData());
    EXPECT_EQ(received, data);
    EXPECT_EQ(blockResult->remoteCRC64ecma(), std::to_string(hos_crc64(data)));
}

// An object put with a content coding is read back as stored, whichever way
// it is read: the service's CRC-64 is of the stored bytes, and the caller
// stored them compressed. Decoded on the way, a mebibyte of zeros came as
// itself and failed the check against the 1 KiB stored.
TEST_F(ObjectTest, AnObjectStoredGzippedIsReadAsStored) {
    const auto stored = gzipped(platform::Bytes(1 << 20, 0));
    auto putRequestGz = putRequest("zeros.gz", stored);
    putRequestGz->setContentEncoding("gzip");
    auto putTask = waitFor(client->putObject(putRequestGz));
    ASSERT_FALSE(putTask->error()) << putTask->error()->description();
    const std::string crc = std::to_string(hos_crc64(stored));
    ASSERT_EQ(resultOf<HOSPutObjectResult>(putTask)->remoteCRC64ecma(), crc);

    enum class Sink { Memory, File, Block, Range };
    for (Sink sink : {Sink::Memory, Sink::File, Sink::Block, Sink::Range}) {
        SCOPED_TRACE(static_cast<int>(sink));
        auto request = getRequest("zeros.gz");
        const std::string path = dir.file("zeros-" + std::to_string(static_cast<int>(sink)) + ".gz");
        platform::Bytes received;
        platform::Bytes expected = stored;
        if (sink == Sink::File) request->setDownloadToFileURL(platform::URL::fileURL(path));
        if (sink == Sink::Block)
            request->setOnRecieveData(
                [&](const platform::Bytes& chunk) { received.insert(received.end(), chunk.begin(), chunk.end()); });
        if (sink == Sink::Range) {
            // From inside the compressed stream, where no decoder could start.
            request->setRange(std::make_shared<HOSRange>(100, 599));
            expected.assign(stored.begin() + 100, stored.begin() + 600);
        }
        auto task = waitFor(client->getObject(request));
        if (task->error()) {
            ADD_FAILURE() << task->error()->description();
            continue;
        }
        auto result = resultOf<HOSGetObjectResult>(task);
        if (sink == Sink::File) {
            const auto onDisk = readFile(path);
            received.assign(onDisk.begin(), onDisk.end());
        } else if (sink != Sink::Block) {
            ASSERT_TRUE(result && result->downloadedData());
            received = *result->downloadedData();
        }
        EXPECT_EQ(received.size(), expected.size());
        EXPECT_TRUE(received == expected);
        ASSERT_TRUE(result);
        // The reply did name the coding.
        const auto* coding = result->httpResponseHeaderFields().find("Content-Encoding");
        EXPECT_TRUE(coding && coding->description() == "gzip");
        EXPECT_EQ(result->remoteCRC64ecma(), crc);
        if (sink == Sink::Memory || sink == Sink::File) {
            EXPECT_EQ(result->localCRC64ecma(), crc);
        }
    }
}

// A body whose CRC-64 is not the one the service names fails the download
// whichever way it is taken: a receive block has been handed every byte, but
// the task says they are bent. A download file is put in place only once its
// body passed: a failed one leaves the file that was there, or none.
TEST_F(ObjectTest, AWrongCrcFailsTheDownloadWhateverTheSink) {
    const auto data = patternBytes(300000, 11);
    ASSERT_FALSE(put("bent.bin", data)->error());
    enum class Sink { Memory, NewFile, OldFile, Block };
    for (Sink sink : {Sink::Memory, Sink::NewFile, Sink::OldFile, Sink::Block}) {
        SCOPED_TRACE(static_cast<int>(sink));
        auto request = getRequest("bent.bin");
        const std::string path = dir.file("bent-" + std::to_string(static_cast<int>(sink)) + ".bin");
        if (sink == Sink::OldFile) writeFile(path, "an earlier download");
        if (sink == Sink::NewFile || sink == Sink::OldFile) request->setDownloadToFileURL(platform::URL::fileURL(path));
        platform::Bytes received;
        if (sink == Sink::Block)
            request->setOnRecieveData(
                [&](const platform::Bytes& chunk) { received.insert(received.end(), chunk.begin(), chunk.end()); });
        standIn.fault(R"({"match":{"op":"GetObject"},"crc":"wrong"})");
        auto task = waitFor(client->getObject(request));
        ASSERT_TRUE(task->error());
        EXPECT_EQ(task->error()->domain(), HOSClientErrorDomain);
        EXPECT_EQ(task->error()->code(), HOSClientErrorCodeInvalidCRC) << task->error()->description();
        if (sink == Sink::Block) {
            EXPECT_TRUE(received == data);
        }
        if (sink == Sink::NewFile) {
            EXPECT_FALSE(std::filesystem::exists(path));
        }
        if (sink == Sink::OldFile) {
            EXPECT_TRUE(readFile(path) == "an earlier download");
        }
        // Nothing else was left beside the file.
        std::size_t entries = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) entries += entry.exists();
        EXPECT_EQ(entries, sink == Sink::OldFile ? 1u : 0u);
        std::filesystem::remove(path);
    }
}

// A receive block that throws ends its download at once with an error that
// names what it threw; memory it could not have is said as such. The task
// does not report success after a block that failed.
TEST_F(ObjectTest, AReceiveBlockThatThrowsFailsTheDownload) {
    ASSERT_FALSE(put("thrown.bin", patternBytes(300000, 12))->error());
    struct Case {
        const char* name;
        std::function<void()> toss;
        HOSClientErrorCode code;
        const char* said;
    };
    const Case cases[] = {
        {"int", [] { throw 42; }, HOSClientErrorCodeExceptionCaught, "the receive block threw int"},
        {"std exception", [] { throw std::runtime_error("disk on fire"); }, HOSClientErrorCodeExceptionCaught,
         "the receive block threw std::runtime_error: disk on fire"},
        {"bad_alloc", [] { throw std::bad_alloc(); }, HOSClientErrorCodeNetworkError,
         "Out of memory in the receive block"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = getRequest("thrown.bin");
        int calls = 0;
        request->setOnRecieveData([&](const platform::Bytes&) {
            ++calls;
            c.toss();
        });
        auto task = waitFor(client->getObject(request));
        ASSERT_TRUE(task->error());
        EXPECT_EQ(task->error()->domain(), HOSClientErrorDomain);
        EXPECT_EQ(task->error()->code(), c.code) << task->error()->description();
        const auto* message = task->error()->userInfo().find(HOSErrorMessageKey);
        ASSERT_TRUE(message) << task->error()->description();
        EXPECT_NE(message->description().find(c.said), std::string::npos) << message->description();
        const auto* outOfMemory = task->error()->userInfo().find(HOSOutOfMemoryKey);
        EXPECT_EQ(outOfMemory && outOfMemory->boolValue(), c.code == HOSClientErrorCodeNetworkError);
        EXPECT_EQ(calls, 1) << "the block was handed more after it threw";
    }
}

TEST_F(ObjectTest, PutFromFileHeadAppendDelete) {
    const auto data = patternBytes(70000, 3);
    const std::string path = dir.file("upload.png");
    writeFile(path, std::string(data.begin(), data.end()));
    auto request = std::make_shared<HOSPutObjectRequest>();
    request->setBucketName(kBucket);
    request->setObjectKey("from-file");
    request->setUploadingFileURL(platform::URL::fileURL(path));
    request->setObjectMeta(platform::Dictionary{{"x-hos-meta-owner", "door 3"}});
    auto putTask = waitFor(client->putObject(request));
    ASSERT_FALSE(putTask->error()) << putTask->error()->description();
    // The file's CRC, read while it is sent, for the check.
    EXPECT_EQ(resultOf<HOSPutObjectResult>(putTask)->localCRC64ecma(), std::to_string(hos_crc64(data)));

    auto head = std::make_shared<HOSHeadObjectRequest>();
    head->setBucketName(kBucket);
    head->setObjectKey("from-file");
    auto headTask = waitFor(client->headObject(head));
    ASSERT_FALSE(headTask->error()) << headTask->error()->description();
    auto meta = resultOf<HOSHeadObjectResult>(headTask)->objectMeta();
    EXPECT_EQ(meta.find("Content-Type")->asString(), "image/png");  // from the file's extension
    EXPECT_EQ(meta.find("x-hos-meta-owner")->asString(), "door 3");
    EXPECT_EQ(meta.find("Content-Length")->asString(), "70000");

    // Appends: the first at 0, the second continuing with the CRC so far.
    const auto a = patternBytes(1000, 4), b = patternBytes(2345, 5);
    auto append = [&](const platform::Bytes& bytes, std::int64_t position, HOSOptString lastCRC) {
        auto r = std::make_shared<HOSAppendObjectRequest>();
        r->setBucketName(kBucket);
        r->setObjectKey("log.txt");
        r->setAppendPosition(position);
        r->setUploadingData(bytes);
        return waitFor(client->appendObject(r, std::move(lastCRC)));
    };
    auto first = append(a, 0, std::nullopt);
    ASSERT_FALSE(first->error()) << first->error()->description();
    auto firstResult = resultOf<HOSAppendObjectResult>(first);
    EXPECT_EQ(firstResult->xHosNextAppendPosition(), 1000);
    auto second = append(b, 1000, firstResult->remoteCRC64ecma());
    ASSERT_FALSE(second->error()) << second->error()->description();
    platform::Bytes whole = a;
    whole.insert(whole.end(), b.begin(), b.end());
    EXPECT_EQ(resultOf<HOSAppendObjectResult>(second)->localCRC64ecma(), std::to_string(hos_crc64(whole)));
    EXPECT_EQ(resultOf<HOSAppendObjectResult>(second)->xHosNextAppendPosition(), 3345);

    // Without the earlier CRC the append the service accepted is not
    // reported as a failure (a retrying caller would append twice).
    auto third = append(a, 3345, std::nullopt);
    ASSERT_FALSE(third->error()) << third->error()->description();
    EXPECT_EQ(standIn.requests("AppendObject").size(), 3u);

    auto del = std::make_shared<HOSDeleteObjectRequest>();
    del->setBucketName(kBucket);
    del->setObjectKey("from-file");
    auto delTask = waitFor(client->deleteObject(del));
    ASSERT_FALSE(delTask->error()) << delTask->error()->description();
    EXPECT_EQ(resultOf<HOSDeleteObjectResult>(delTask)->httpResponseCode(), 204);
    auto gone = waitFor(client->headObject(head));
    ASSERT_TRUE(gone->error());
    EXPECT_EQ(gone->error()->code(), -404);
}

}  // namespace
}  // namespace pellix::test
