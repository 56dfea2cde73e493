// A hundred transfers started at once on one client: multipart runs of each
// kind and callback-style uploads of a file, mixed. Each holds its file open
// and its parts in memory while it runs, so the client runs only as many at
// once as its operation queue is wide; the others wait their turn, and every
// one of them ends.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "HOSSDK/HOSErrors.h"
#include "StandIn.h"

namespace pellix::test {
namespace {

// The width the tests expect of the client's operation queue: the first test bounds peak
// concurrency by it, and the second fills the queue with exactly this many held transfers.
constexpr int kQueueWidth = 3;
// Part size in bytes for every multipart run; the upload files below are sized as multiples of it
// plus a remainder.
constexpr std::uint64_t kPart = 102400;

// What the transfers reported. One counts as under way from its first
// progress report to its last: both come while it runs, so no more are
// counted at once than were running.
struct Reports {
    // Moves a transfer from Waiting to Running on its first report and from Running to Done on its
    // last, so running counts the transfers between those two reports. A transfer whose first
    // report is also its last (fraction 1.0 at once) passes both steps in one call and still
    // raises peak. A repeated last report finds Done and changes nothing, so running never drops
    // twice for one transfer.
    void progress(std::size_t transfer, bool last) {
        std::lock_guard<std::mutex> guard(lock);
        // For a transfer not yet seen, operator[] inserts a value-initialised State, which is
        // Waiting because that is the enum's first value.
        auto& state = states[transfer];
        if (state == State::Waiting) {
            state = State::Running;
            // peak keeps the highest running count seen: with two under way and a third starting,
            // running becomes 3 and peak becomes max(2, 3) = 3.
            peak = std::max(peak, ++running);
        }
        if (last && state == State::Running) {
            state = State::Done;
            --running;
        }
    }
    // A null error counts as success. Notifying while the lock is held wakes the test's wait,
    // which then rechecks endedCount.
    void ended(std::size_t transfer, const platform::ErrorPtr& error) {
        std::lock_guard<std::mutex> guard(lock);
        if (error) failures.push_back(std::to_string(transfer) + ": " + error->description());
        ++endedCount;
        changed.notify_all();
    }

    enum class State { Waiting, Running, Done };
    std::mutex lock;
    std::condition_variable changed;
    // Keyed by transfer index; an entry appears only once that transfer reports progress.
    std::map<std::size_t, State> states;
    int running = 0, peak = 0;
    std::size_t endedCount = 0;
    std::vector<std::string> failures;
};

// Folds the three ways a task can fail into one error, checked in this order: the task's own
// error, then cancellation as the client's cancel error, then an exception wrapped as an error in
// domain "test" with code 1 and the exception's reason. A task with none of these gives null,
// which Reports::ended counts as success.
platform::ErrorPtr failureOf(const HOSTaskPtr& task) {
    if (task->error()) return task->error();
    if (task->isCancelled()) return HOSClient::cancelError();
    if (task->exception()) return platform::Error::make("test", 1, {{"exception", task->exception()->reason()}});
    return nullptr;
}

TEST(ManyTransfers, AHundredStartedAtOnceAllEndRunningNoMoreAtOnceThanTheQueueIsWide) {
    StandIn standIn;
    LoopbackResolver resolver;
    auto client = clientOf(standIn, std::make_shared<HOSClientConfiguration>());
    TempDir dir;
    const std::string file = dir.file("upload.bin");
    // 2 * 102400 + 1000 = 205800 bytes, so at kPart the multipart runs send parts of 102400,
    // 102400 and 1000 bytes.
    const auto data = patternBytes(2 * kPart + 1000, 9);  // three parts
    writeFile(file, std::string(data.begin(), data.end()));
    const std::string records = dir.file("records");
    // One record directory serves every resumable run; because each index has its own key, each
    // run keeps its own record in it.
    std::filesystem::create_directories(records);

    constexpr std::size_t kTransfers = 100;
    auto reports = std::make_shared<Reports>();
    // All hundred are started from this loop without waiting, so the client must queue most of
    // them.
    for (std::size_t i = 0; i < kTransfers; ++i) {
        const std::string key = "many/" + std::to_string(i) + ".bin";
        // Every fourth index (3, 7, ... 99), 25 in all, is a callback-style file upload. The other
        // 75 split 25 each among multipartUpload (i % 4 == 0), resumableUpload (1) and
        // sequentialMultipartUpload (2).
        if (i % 4 == 3) {
            // The closures hold reports by shared_ptr, so the record stays alive whatever order
            // the callbacks arrive in. A progress fraction of 1.0 or more marks the last report.
            client->uploadFile(
                file, std::nullopt, {}, kBucket, key,
                [reports, i](bool, platform::ErrorPtr error) { reports->ended(i, error); },
                [reports, i](float fraction) { reports->progress(i, fraction >= 1.0f); });
            continue;
        }
        auto request = std::make_shared<HOSResumableUploadRequest>();
        request->setBucketName(kBucket);
        request->setObjectKey(key);
        request->setUploadingFileURL(platform::URL::fileURL(file));
        request->setPartSize(kPart);
        request->setRecordDirectoryPath(records);
        // Progress gives bytes sent and total size. The report with sent equal to size is the last
        // one and closes the transfer's running span.
        request->setUploadProgress([reports, i](std::int64_t, std::int64_t sent, std::int64_t size) {
            reports->progress(i, sent == size);
        });
        auto task = i % 4 == 0   ? client->multipartUpload(request)
                    : i % 4 == 1 ? client->resumableUpload(request)
                                 : client->sequentialMultipartUpload(request);
        // The block runs once the task finishes by any path, so every multipart-style run reaches
        // Reports::ended with its failure or with null.
        task->continueWithBlock([reports, i](const HOSTaskPtr& ended) -> std::any {
            reports->ended(i, failureOf(ended));
            return std::any();
        });
    }

    // The lock is held through the checks so that no late callback changes the counts while they
    // are read; wait_for releases it while sleeping.
    std::unique_lock<std::mutex> guard(reports->lock);
    // Gives up after 60 seconds rather than hanging. The predicate form returns as soon as all
    // hundred have ended and ignores spurious wakeups.
    reports->changed.wait_for(guard, std::chrono::seconds(60), [&] { return reports->endedCount == kTransfers; });
    // No more than three transfers may have been between their first and last progress reports at
    // once. At least one must have been, which shows progress was reported at all.
    EXPECT_LE(reports->peak, kQueueWidth);
    EXPECT_GE(reports->peak, 1);
    // ASSERT stops the test here if a transfer never ended, before the failure list is read.
    ASSERT_EQ(reports->endedCount, kTransfers) << "not every transfer ended";
    // The streamed message is built only when the expectation fails, so failures[0] is read only
    // when the list has at least one entry.
    EXPECT_TRUE(reports->failures.empty()) << reports->failures.size() << " failed, first " << reports->failures[0];
    guard.unlock();
    // Each of the hundred distinct keys must have left one object in the bucket.
    EXPECT_EQ(standIn.admin("GET", std::string("/__admin/objects?bucket=") + kBucket).asArray().size(), kTransfers);
}

// How one transfer ended, as its task or its completion block said.
struct Ending {
    // Records the error (null on success) and the fact of ending under the lock, then wakes any
    // waiter.
    void end(platform::ErrorPtr e) {
        std::lock_guard<std::mutex> guard(lock);
        ended = true;
        error = std::move(e);
        changed.notify_all();
    }
    // Returns false if the limit passes before end is called.
    bool waitEnded(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, limit, [&] { return ended; });
    }
    // Reads ended without waiting, for checks that a held run has not finished yet.
    bool hasEnded() {
        std::lock_guard<std::mutex> guard(lock);
        return ended;
    }
    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;
    platform::ErrorPtr error;
};

// A run waiting its turn behind transfers the stand-in holds until the test
// lets them go is cancelled: it ends at once with the cancel error, its
// completion called, and never starts, while the others are still held;
// they then all succeed. The runs are of each kind the client queues.
TEST(ManyTransfers, ARunCancelledWhileItWaitsItsTurnEndsAtOnce) {
    StandIn standIn;
    LoopbackResolver resolver;
    TempDir dir;
    const std::string file = dir.file("one-part.bin");
    const auto data = patternBytes(kPart, 17);  // one part
    writeFile(file, std::string(data.begin(), data.end()));

    enum class Kind { Multipart, ResumableUploadFile, UploadFile, Download };
    const struct {
        const char* what;
        const char* heldOp;
        Kind held, waiting;
    } shapes[] = {
        {"a multipart run behind multipart runs whose parts are held", "UploadPart", Kind::Multipart,
         Kind::Multipart},
        {"a callback-style upload behind callback-style uploads held", "PutObject", Kind::UploadFile,
         Kind::UploadFile},
        {"a callback-style upload behind downloads held", "GetObject", Kind::Download, Kind::UploadFile},
        {"a resumable callback-style upload behind multipart runs", "UploadPart", Kind::Multipart,
         Kind::ResumableUploadFile},
    };
    int round = 0;
    // Each row uses a fresh client and its own hold name and key prefix, so rounds do not see each
    // other's held requests or objects.
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.what);
        const std::string hold = "row" + std::to_string(round);
        const std::string prefix = "waiting/" + std::to_string(round++) + "/";
        auto configuration = std::make_shared<HOSClientConfiguration>();
        // Held for as long as the test needs, never timed out for that.
        configuration->setTimeoutIntervalForRequest(600);
        auto client = clientOf(standIn, configuration);
        // Downloads need objects to fetch. These puts are made before the GetObject fault is set,
        // and they create the keys the held downloads will request.
        if (shape.held == Kind::Download) {
            for (int i = 0; i < kQueueWidth; ++i)
                ASSERT_FALSE(waitFor(client->putObject(putRequest(prefix + std::to_string(i), data)))->error());
        }
        // Holds matching requests under this row's hold name until the test releases them; the
        // rule stays in force until the faults are deleted at the end of the row.
        standIn.fault(std::string(R"({"match":{"op":")") + shape.heldOp + R"("},"hold":")" + hold +
                      R"(","times":0})");

        // Starts one transfer of a kind; gives what cancels it.
        auto start = [&](Kind kind, const std::string& key, const std::shared_ptr<Ending>& ending) {
            // Completion for the three callback-style kinds; it ignores the bool and keeps only
            // the error.
            auto completed = [ending](bool, platform::ErrorPtr error) { ending->end(std::move(error)); };
            switch (kind) {
                case Kind::Multipart: {
                    auto request = std::make_shared<HOSMultipartUploadRequest>();
                    request->setBucketName(kBucket);
                    request->setObjectKey(key);
                    request->setUploadingFileURL(platform::URL::fileURL(file));
                    request->setPartSize(kPart);
                    client->multipartUpload(request)->continueWithBlock(
                        [ending](const HOSTaskPtr& task) -> std::any {
                            ending->end(failureOf(task));
                            return std::any();
                        });
                    // A multipart run is cancelled through its request, and the callback kinds
                    // through the handle they return.
                    return std::function<void()>([request] { request->cancel(); });
                }
                case Kind::ResumableUploadFile: {
                    auto handle = client->resumableUploadFile(file, std::nullopt, {}, kBucket, key, completed, nullptr);
                    return std::function<void()>([handle] { handle->cancel(); });
                }
                case Kind::UploadFile: {
                    auto handle = client->uploadFile(file, std::nullopt, {}, kBucket, key, completed, nullptr);
                    return std::function<void()>([handle] { handle->cancel(); });
                }
                case Kind::Download: {
                    auto handle = client->downloadToDataFromBucket(
                        kBucket, key,
                        [ending](std::optional<platform::Bytes>, platform::ErrorPtr error) {
                            ending->end(std::move(error));
                        },
                        nullptr);
                    return std::function<void()>([handle] { handle->cancel(); });
                }
            }
            return std::function<void()>();
        };

        std::vector<std::shared_ptr<Ending>> held;
        // Fills the queue with kQueueWidth held transfers under the keys prefix0, prefix1 and
        // prefix2.
        for (int i = 0; i < kQueueWidth; ++i)
            start(shape.held, prefix + std::to_string(i), held.emplace_back(std::make_shared<Ending>()));
        for (int tries = 0; standIn.held(hold) < static_cast<std::size_t>(kQueueWidth) && tries < 3000; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(standIn.held(hold), static_cast<std::size_t>(kQueueWidth)) << "the transfers did not get under way";

        const std::string cancelledKey = prefix + "cancelled";
        auto cancelled = std::make_shared<Ending>();
        // The waiting run starts only after the queue is full, so it cannot get a place; it is
        // cancelled straight away.
        auto cancel = start(shape.waiting, cancelledKey, cancelled);
        cancel();
        // The bound only stops a failing test: nothing else ends while the
        // others are held.
        if (cancelled->waitEnded(std::chrono::seconds(20))) {
            // The cancel must come back as the client's task-cancelled error, not as a server
            // error or a success.
            EXPECT_TRUE(cancelled->error && cancelled->error->domain() == HOSClientErrorDomain &&
                        cancelled->error->code() == HOSClientErrorCodeTaskCancelled)
                << (cancelled->error ? cancelled->error->description() : "no error");
        } else {
            ADD_FAILURE() << "the cancelled run waits for a place";
        }
        // Cancelling the waiting run must not end or release any held transfer.
        for (const auto& ending : held) EXPECT_FALSE(ending->hasEnded());
        EXPECT_EQ(standIn.held(hold), static_cast<std::size_t>(kQueueWidth));
        for (const auto& request : standIn.requests("")) {
            const auto* key = request.get("key");
            EXPECT_FALSE(key && key->isString() && key->asString() == cancelledKey) << "the cancelled run was sent";
        }

        // After release, each held transfer must finish without error within 60 seconds.
        standIn.release(hold);
        for (const auto& ending : held) {
            ASSERT_TRUE(ending->waitEnded(std::chrono::seconds(60)));
            // The message dereferences error only when the expectation fails, that is, only when
            // error is set.
            EXPECT_FALSE(ending->error) << ending->error->description();
        }
        // Clears the hold rule so that the next row's requests of the same operation are not held
        // by this row's rule.
        standIn.admin("DELETE", "/__admin/faults");
    }
}

}  // namespace
}  // namespace pellix::test
