// Uploads from a file and other requests under way together on one client.
// The client sends the first through its upload session and the others
// through its data session; each session numbers its tasks from 1, so the
// two sessions hand out the same numbers at once. Every request must still
// end with its own reply: every download whole and byte-exact, every upload
// stored whole.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "StandIn.h"

namespace pellix::test {
namespace {

constexpr std::size_t kObjectSize = 3000000;
constexpr std::size_t kUploadSize = 300000;
constexpr const char* kSourceKey = "source.bin";

// Counts the tasks that ended, so a whole batch is waited for with one
// deadline. Shared with the continuations, which may outlive a failed wait.
class Ends : public std::enable_shared_from_this<Ends> {
public:
    void watch(const HOSTaskPtr& task) {
        task->continueWithBlock([self = shared_from_this()](const HOSTaskPtr&) -> std::any {
            std::lock_guard<std::mutex> guard(self->lock_);
            ++self->ended_;
            self->changed_.notify_all();
            return std::any();
        });
    }
    std::size_t waitFor(std::size_t count, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait_for(guard, limit, [&] { return ended_ >= count; });
        return ended_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::size_t ended_ = 0;
};

// What the callback forms of one upload and one download reported.
struct PairReports {
    std::mutex lock;
    std::condition_variable changed;
    int ended = 0;
    bool uploaded = false;
    platform::ErrorPtr uploadError, downloadError;
    std::optional<platform::Bytes> downloaded;
};

class TwoSessionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        source = patternBytes(kObjectSize, 3);
        auto setup = clientOf(standIn, std::make_shared<HOSClientConfiguration>());
        auto put = test::waitFor(setup->putObject(putRequest(kSourceKey, source)));
        ASSERT_FALSE(put->error()) << put->error()->description();
        // The file sent is smaller: what makes requests cross is that both
        // sessions have tasks under way together, not the size.
        const auto upload = patternBytes(kUploadSize, 4);
        uploadPath = dir.file("upload.bin");
        writeFile(uploadPath, std::string(upload.begin(), upload.end()));
    }
    // The stand-in's size of each stored object, by key.
    std::map<std::string, std::int64_t> storedSizes() {
        std::map<std::string, std::int64_t> sizes;
        const auto objects = standIn.admin("GET", std::string("/__admin/objects?bucket=") + kBucket);
        if (const auto* list = objects.arrayIf())
            for (const auto& o : *list) sizes[o.get("key")->asString()] = o.get("size")->intValue();
        return sizes;
    }

    StandIn standIn;
    LoopbackResolver resolver;
    TempDir dir;
    platform::Bytes source;
    std::string uploadPath;
};

TEST_F(TwoSessionsTest, UploadsFromAFileAndDownloadsAtOnceEachEndWithTheirOwnReply) {
    for (std::size_t pairs : {std::size_t{1}, std::size_t{20}, std::size_t{200}}) {
        SCOPED_TRACE(std::to_string(pairs) + " pairs");
        // A fresh client: its sessions number their tasks from 1 together.
        auto client = clientOf(standIn, std::make_shared<HOSClientConfiguration>());
        auto ends = std::make_shared<Ends>();
        std::vector<HOSTaskPtr> puts, gets;
        const std::string prefix = "up" + std::to_string(pairs) + "/";
        for (std::size_t i = 0; i < pairs; ++i) {
            auto put = std::make_shared<HOSPutObjectRequest>();
            put->setBucketName(kBucket);
            put->setObjectKey(prefix + std::to_string(i));
            put->setUploadingFileURL(platform::URL::fileURL(uploadPath));
            puts.push_back(client->putObject(put));
            gets.push_back(client->getObject(getRequest(kSourceKey)));
            ends->watch(puts.back());
            ends->watch(gets.back());
        }
        ASSERT_EQ(ends->waitFor(2 * pairs, std::chrono::seconds(120)), 2 * pairs) << "not every request ended";
        std::size_t putFailures = 0, getFailures = 0, wrongBodies = 0;
        std::string first;
        for (const auto& put : puts) {
            if (!put->error() && resultOf<HOSPutObjectResult>(put)) continue;
            ++putFailures;
            if (first.empty() && put->error()) first = "put: " + put->error()->description();
        }
        for (const auto& get : gets) {
            auto result = resultOf<HOSGetObjectResult>(get);
            if (get->error() || !result) {
                ++getFailures;
                if (first.empty() && get->error()) first = "get: " + get->error()->description();
                continue;
            }
            const auto& data = result->downloadedData();
            if (!data || *data != source) {
                ++wrongBodies;
                if (first.empty()) first = "get: " + std::to_string(data ? data->size() : 0) + " bytes";
            }
        }
        EXPECT_EQ(putFailures, 0u) << first;
        EXPECT_EQ(getFailures, 0u) << first;
        EXPECT_EQ(wrongBodies, 0u) << first;
        const auto sizes = storedSizes();
        for (std::size_t i = 0; i < pairs; ++i) {
            auto it = sizes.find(prefix + std::to_string(i));
            ASSERT_NE(it, sizes.end()) << "upload " << i << " not stored";
            EXPECT_EQ(it->second, static_cast<std::int64_t>(kUploadSize)) << "upload " << i;
        }
    }
}

TEST_F(TwoSessionsTest, TheCallbackFormsOfAFileUploadAndADownloadAtOnceEachEndWithTheirOwnReply) {
    // A few rounds, each on a fresh client, so the two first tasks meet.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto client = clientOf(standIn, std::make_shared<HOSClientConfiguration>());
        auto reports = std::make_shared<PairReports>();
        const std::string key = "callback-" + std::to_string(round);
        client->uploadFile(
            uploadPath, std::nullopt, {}, kBucket, key,
            [reports](bool success, platform::ErrorPtr error) {
                std::lock_guard<std::mutex> guard(reports->lock);
                reports->uploaded = success;
                reports->uploadError = error;
                ++reports->ended;
                reports->changed.notify_all();
            },
            nullptr);
        client->downloadToDataFromBucket(
            kBucket, kSourceKey,
            [reports](std::optional<platform::Bytes> data, platform::ErrorPtr error) {
                std::lock_guard<std::mutex> guard(reports->lock);
                reports->downloaded = std::move(data);
                reports->downloadError = error;
                ++reports->ended;
                reports->changed.notify_all();
            },
            nullptr);
        std::unique_lock<std::mutex> guard(reports->lock);
        ASSERT_TRUE(reports->changed.wait_for(guard, std::chrono::seconds(30), [&] { return reports->ended == 2; }))
            << reports->ended << " of 2 ended";
        EXPECT_TRUE(reports->uploaded) << (reports->uploadError ? reports->uploadError->description() : "");
        EXPECT_FALSE(reports->downloadError) << reports->downloadError->description();
        ASSERT_TRUE(reports->downloaded);
        EXPECT_EQ(reports->downloaded->size(), kObjectSize);
        EXPECT_TRUE(*reports->downloaded == source);
        guard.unlock();
        EXPECT_EQ(storedSizes()[key], static_cast<std::int64_t>(kUploadSize));
    }
}

}  // namespace
}  // namespace pellix::test
