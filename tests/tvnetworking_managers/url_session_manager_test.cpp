// TVURLSessionManager against the real HTTPS peer: completion delivery,
// serializers bound per task, notifications, downloads, task lists, trust
// and the life of managers made for one call.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "ManagerFixture.h"
#include "TVNetworking/TVHTTPResponseSerializer.h"
#include "TVNetworking/TVJSONResponseSerializer.h"
#include "TVNetworking/TVURLSessionManager.h"
#include "platform/DispatchGroup.h"
#include "platform/NotificationCenter.h"
#include "platform/URLError.h"

namespace pellix::tvtest {
namespace {

using platform::NotificationCenter;
using platform::URLRequest;

// Drives TVURLSessionManager against a live HTTPS peer, and for some tests a helper peer. Each
// result is checked through an Outcome filled by the completion handler and a NotificationLog fed
// by the default NotificationCenter. A task starts Suspended; the test resumes it, then spins the
// run loop with pumpUntil until the handler has set done and, where checked, the notification has
// been logged. The fixture makes a fresh peer and manager for each test and ends the manager with
// endAndDrain in TearDown. Tests that start requests on /stall cancel or end those tasks
// themselves.
URLRequest requestFor(const std::string& url, const std::string& method = "GET") {
    URLRequest r(*platform::URL::parse(url));
    r.setHTTPMethod(method);
    return r;
}

// Records the notifications of some names, in arrival order, with the
// thread they came on.
class NotificationLog {
public:
    // Each name gets its own observer with no object filter, so notifications of any task in the
    // process are logged. The closure captures this, so the destructor removes every token before
    // the members are destroyed.
    explicit NotificationLog(std::vector<std::string> names) {
        for (const auto& name : names)
            tokens_.push_back(NotificationCenter::defaultCenter().addObserver(
                name, nullptr, nullptr, [this](const platform::Notification& n) {
                    // Observers may run on any thread, so entries_ is guarded. isMainThread is
                    // read here, on the delivering thread, which is what lets a test check where a
                    // notification arrived.
                    std::lock_guard lock(mutex_);
                    entries_.push_back({n.name(), n.object(), n.userInfo(), platform::RunLoop::isMainThread()});
                }));
    }
    ~NotificationLog() {
        for (auto t : tokens_) NotificationCenter::defaultCenter().removeObserver(t);
    }
    struct Entry {
        std::string name;
        std::shared_ptr<void> object;
        platform::Dictionary userInfo;
        bool onMain;
    };
    // Returns a copy, so a caller can keep it while new entries arrive; an empty name returns
    // every entry.
    std::vector<Entry> entries(const std::string& name = {}) {
        std::lock_guard lock(mutex_);
        std::vector<Entry> out;
        for (const auto& e : entries_)
            if (name.empty() || e.name == name) out.push_back(e);
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::vector<NotificationCenter::Token> tokens_;
};

// Filled by the closure from handler(). Every field is written before the atomic done is set, so a
// test that has seen done true can read the rest. The closure captures this, so an Outcome must
// outlive the task it was given to.
struct Outcome {
    std::atomic<bool> done{false};
    TVResponse response;
    TVResponseObject object;
    platform::ErrorPtr error;
    bool onMain = false;
    TVURLSessionCompletionHandler handler() {
        return [this](const TVResponse& r, const TVResponseObject& o, platform::ErrorPtr e) {
            response = r;
            object = o;
            error = e;
            onMain = platform::RunLoop::isMainThread();
            done = true;
        };
    }
};

class URLSessionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        certs();
        peer_ = httpsPeer(certs().leaf);
        manager_ = TVURLSessionManager::create();
    }
    void TearDown() override {
        // TearDown runs before the members are destroyed, so the peer is still serving while the
        // manager is ended and drained.
        if (manager_) endAndDrain(manager_);
    }
    std::unique_ptr<NodePeer> peer_;
    std::shared_ptr<TVURLSessionManager> manager_;
};

TEST_F(URLSessionManagerTest, SuccessIsParsedAndDeliveredOnMainThenNotified) {
    NotificationLog log({TVNetworkingTaskDidCompleteNotification});
    Outcome out;
    // A new task starts Suspended and carries the manager's task description; that description is
    // what makes the manager announce it, as ResumeAndSuspendAreAnnouncedOnlyOnChange shows.
    auto task = manager_->dataTaskWithRequest(requestFor(peer_->url("/echo?x=1")), out.handler());
    ASSERT_TRUE(task);
    EXPECT_EQ(task->state(), TVURLSessionTask::State::Suspended);
    EXPECT_EQ(task->taskDescription(), manager_->taskDescriptionForSessionTasks());
    task->resume();
    // The notification is posted apart from the handler, so both are waited for; waiting on done
    // alone could find the log still empty.
    ASSERT_TRUE(pumpUntil([&] { return out.done && !log.entries().empty(); }));
    EXPECT_TRUE(out.onMain);
    ASSERT_FALSE(out.error) << out.error->description();
    ASSERT_TRUE(out.object.value());
    EXPECT_EQ(out.object.value()->get("method")->asString(), "GET");
    EXPECT_EQ(out.response->statusCode(), 200);

    auto entry = log.entries().at(0);
    EXPECT_TRUE(entry.onMain);
    // The notification's object is the task itself, compared by pointer.
    EXPECT_EQ(entry.object.get(), task.get());
    // On success the userInfo carries the raw data and the serialized object and has no error key.
    EXPECT_TRUE(entry.userInfo.contains(TVNetworkingTaskDidCompleteResponseDataKey));
    EXPECT_TRUE(entry.userInfo.contains(TVNetworkingTaskDidCompleteSerializedResponseKey));
    EXPECT_FALSE(entry.userInfo.contains(TVNetworkingTaskDidCompleteErrorKey));
    auto info = task->completionUserInfo();
    ASSERT_TRUE(info);
    // The task records the serializer it was made with, here the manager's current one.
    EXPECT_EQ(info->responseSerializer, manager_->responseSerializer());
    // A finished task is no longer in the manager's list.
    EXPECT_TRUE(manager_->tasks().empty());
}

TEST_F(URLSessionManagerTest, TransportFailureSkipsTheSerializer) {
    NotificationLog log({TVNetworkingTaskDidCompleteNotification});
    Outcome out;
    // The peer closes the connection partway through the body: a transport error, so no serializer
    // result comes back.
    manager_->dataTaskWithRequest(requestFor(peer_->url("/close-mid-body")), out.handler())->resume();
    ASSERT_TRUE(pumpUntil([&] { return out.done && !log.entries().empty(); }));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->domain(), "NSURLErrorDomain");
    // The object stays nil. The notification names the serializer but carries no serialized
    // response.
    EXPECT_TRUE(out.object.isNil());
    auto entry = log.entries().at(0);
    EXPECT_TRUE(entry.userInfo.contains(TVNetworkingTaskDidCompleteErrorKey));
    EXPECT_TRUE(entry.userInfo.contains(TVNetworkingTaskDidCompleteResponseSerializerKey));
    EXPECT_FALSE(entry.userInfo.contains(TVNetworkingTaskDidCompleteSerializedResponseKey));
}

// A manager's bound on a body counts it decoded: a compressed reply that
// inflates past the bound ends at once with -1103 and what was taken is
// dropped; one within the bound, or a manager without one, is whole. The
// bound applies to the tasks made after it was set.
TEST_F(URLSessionManagerTest, ABoundedManagerFailsABodyPastItsBound) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> bound;
        const char* path;
        bool fails;
    };
    // 4 << 20 is 4194304 bytes. For example, the first case asks for 268435456 bytes, 64 times the
    // bound, and the third for 1048576, a quarter of it.
    const std::int64_t bound = std::int64_t{4} << 20;
    for (const Case& c : {Case{"inflates past the bound", bound, "/gzip/268435456", true},
                          Case{"announced past the bound", bound, "/bytes/16777216", true},
                          Case{"within the bound", bound, "/gzip/1048576", false},
                          Case{"no bound", std::nullopt, "/gzip/16777216", false}}) {
        SCOPED_TRACE(c.name);
        // The bound and a raw-bytes serializer are set before the task is made, since the task
        // takes them when it is created.
        manager_->setMaximumResponseBodyLength(c.bound);
        manager_->setResponseSerializer(TVHTTPResponseSerializer::serializer());
        Outcome out;
        auto task = manager_->dataTaskWithRequest(requestFor(peer_->url(c.path)), out.handler());
        manager_->setMaximumResponseBodyLength(std::nullopt);  // later tasks only
        task->resume();
        // Up to 60 seconds, as the unbounded case moves 16777216 bytes.
        ASSERT_TRUE(pumpUntil([&] { return out.done.load(); }, 60));
        if (c.fails) {
            ASSERT_TRUE(out.error);
            EXPECT_EQ(out.error->domain(), "NSURLErrorDomain");
            EXPECT_EQ(out.error->code(), platform::URLError::DataLengthExceedsMaximum) << out.error->description();
            const platform::Value* reason = out.error->userInfo().find(platform::Error::kLocalizedFailureReasonErrorKey);
            ASSERT_TRUE(reason);
            // The failure reason spells the bound in bytes, here "4194304 bytes".
            EXPECT_NE(reason->description().find(std::to_string(bound) + " bytes"), std::string::npos);
            // Stopped early: far less than the whole was taken in.
            EXPECT_LT(task->countOfBytesReceived(), std::int64_t{64} << 20);
        } else {
            ASSERT_FALSE(out.error) << out.error->description();
            const platform::Value* body = out.object.value();
            ASSERT_TRUE(body && body->isBytes());
            // A whole body: the bytes handed over match the count the task received.
            EXPECT_EQ(static_cast<std::int64_t>(body->asBytes().size()), task->countOfBytesReceived());
        }
    }
}

TEST_F(URLSessionManagerTest, SerializerRejectionGivesObjectAndError) {
    auto helper = helperPeer();
    Outcome out;
    manager_->dataTaskWithRequest(requestFor(helper->url("/json-status/500")), out.handler())->resume();
    ASSERT_TRUE(pumpUntil([&] { return out.done.load(); }));
    ASSERT_TRUE(out.error);
    // The serializer rejects the 500 yet still returns what it parsed, so both the error and the
    // object come back.
    EXPECT_EQ(out.error->code(), kTVURLErrorBadServerResponse);
    ASSERT_TRUE(out.object.value());
    EXPECT_EQ(out.object.value()->get("status")->intValue(), 500);
}

TEST_F(URLSessionManagerTest, EachTaskKeepsTheSerializerItWasCreatedWith) {
    // Two overlapping requests: the first is created under the JSON
    // serializer, then the manager's serializer is replaced and the second
    // created; both run at once and the first still answers as JSON.
    Outcome first, second;
    // The serializer in place since the manager was made, which answers with dictionaries.
    auto json = manager_->responseSerializer();
    auto a = manager_->dataTaskWithRequest(requestFor(peer_->url("/echo?n=1")), first.handler());
    auto raw = TVHTTPResponseSerializer::serializer();
    manager_->setResponseSerializer(raw);
    auto b = manager_->dataTaskWithRequest(requestFor(peer_->url("/echo?n=2")), second.handler());
    // b is resumed first, so the two run at once and b may finish before a.
    b->resume();
    a->resume();
    ASSERT_TRUE(pumpUntil([&] { return first.done && second.done; }));
    ASSERT_FALSE(first.error);
    ASSERT_FALSE(second.error);
    ASSERT_TRUE(first.object.value());
    EXPECT_TRUE(first.object.value()->isDictionary());
    ASSERT_TRUE(second.object.value());
    EXPECT_TRUE(second.object.value()->isBytes());
    // Each task's recorded serializer is the one current when it was created, compared by pointer.
    EXPECT_EQ(a->completionUserInfo()->responseSerializer, json);
    EXPECT_EQ(b->completionUserInfo()->responseSerializer, raw);
}

TEST_F(URLSessionManagerTest, CompletionQueueGroupAndNotificationOrder) {
    auto queue = platform::DispatchQueue::serial("tvtest.completion");
    auto group = platform::DispatchGroup::create();
    // A serial queue and a group of the test's own replace the defaults for completions.
    manager_->setCompletionQueue(queue);
    manager_->setCompletionGroup(group);

    std::mutex mutex;
    std::vector<std::string> order;
    auto note = [&](std::string s) {
        std::lock_guard lock(mutex);
        order.push_back(std::move(s));
    };
    bool onQueue = false;
    // Held open by the test until the completion block has joined it, so
    // the notify below cannot fire before that block.
    group->enter();
    auto task = manager_->dataTaskWithRequest(requestFor(peer_->url("/small")),
                                              [&](const TVResponse&, const TVResponseObject&, platform::ErrorPtr) {
                                                  // Read inside the handler: isCurrent tells whether
                                                  // the handler runs on the completion queue.
                                                  onQueue = queue->isCurrent();
                                                  // Holding the handler for 100 ms gives a
                                                  // notification posted at the same time room to be
                                                  // recorded first, which the check on order[0] would
                                                  // then show.
                                                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                                  note("handler");
                                              });
    // Only this task's notification: tasks of earlier tests may still be
    // finishing in this process. The observer goes before `note` does, even
    // when an assertion below ends the test early.
    struct Observer {
        NotificationCenter::Token token;
        ~Observer() { NotificationCenter::defaultCenter().removeObserver(token); }
    } observer{NotificationCenter::defaultCenter().addObserver(
        TVNetworkingTaskDidCompleteNotification, task.get(), nullptr, [&](const platform::Notification&) {
            note(platform::RunLoop::isMainThread() ? "notification-main" : "notification-elsewhere");
        })};
    task->resume();
    // Two members: the test's own enter and the one for this completion. Only then is notify
    // registered, so it has to wait for the handler.
    ASSERT_TRUE(pumpUntil([&] { return group->count() >= 2; }));
    std::atomic<bool> groupDone{false};
    group->notify(queue, [&] {
        note("group");
        groupDone = true;
    });
    // The test's own member leaves now; notify fires once the handler's member has left too.
    group->leave();
    ASSERT_TRUE(pumpUntil([&] {
        std::lock_guard lock(mutex);
        // Three entries are expected: handler, notification and group.
        return groupDone && order.size() == 3;
    }));
    EXPECT_TRUE(onQueue);
    // The handler first; the group's notify and the main-queue notification
    // both follow it, in either order.
    EXPECT_EQ(order[0], "handler");
    EXPECT_NE(std::find(order.begin(), order.end(), "notification-main"), order.end());
    EXPECT_NE(std::find(order.begin(), order.end(), "group"), order.end());
}

TEST_F(URLSessionManagerTest, WithoutOwnGroupCompletionsJoinTheSharedGroup) {
    Outcome out;
    std::atomic<bool> notified{false};
    manager_->dataTaskWithRequest(requestFor(peer_->url("/small")), out.handler())->resume();
    // Waits until the completion has joined the shared group, or has already finished. In the
    // second case notify may fire at once, and the loop below still ends on done.
    ASSERT_TRUE(pumpUntil([&] { return url_session_manager_completion_group()->count() > 0 || out.done; }));
    url_session_manager_completion_group()->notify(platform::DispatchQueue::main(), [&] { notified = true; });
    ASSERT_TRUE(pumpUntil([&] { return notified && out.done; }));
}

TEST_F(URLSessionManagerTest, ResumeAndSuspendAreAnnouncedOnlyOnChange) {
    NotificationLog log({TVNetworkingTaskDidResumeNotification, TVNetworkingTaskDidSuspendNotification});
    // A nullptr handler: only the notifications are observed. /stall keeps the task open so its
    // state can change.
    auto task = manager_->dataTaskWithRequest(requestFor(peer_->url("/stall")), nullptr);
    // Five calls, three changes: resume, a repeated resume, suspend, a repeated suspend, resume.
    // The repeats post nothing.
    task->resume();
    task->resume();
    task->suspend();
    task->suspend();
    task->resume();
    pumpUntil([&] { return log.entries().size() >= 3; });
    // A further 0.2 seconds catches any extra notification that would arrive late.
    pumpFor(0.2);
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, TVNetworkingTaskDidResumeNotification);
    EXPECT_EQ(entries[1].name, TVNetworkingTaskDidSuspendNotification);
    EXPECT_EQ(entries[2].name, TVNetworkingTaskDidResumeNotification);
    for (const auto& e : entries) {
        EXPECT_TRUE(e.onMain);
        EXPECT_EQ(e.object.get(), task.get());
    }

    // A task whose description is not the manager's is not announced.
    auto other = manager_->dataTaskWithRequest(requestFor(peer_->url("/stall")), nullptr);
    // Any description other than the manager's stops the announcements.
    other->setTaskDescription("someone else's");
    other->resume();
    pumpFor(0.2);
    EXPECT_EQ(log.entries().size(), 3u);
    // Both stalled requests are cancelled before the test ends.
    task->cancel();
    other->cancel();
}

// A manager knows its own tasks only. Another manager's session numbers its
// tasks from 1 as well, so a task of it carries the number of one of ours;
// it has no progress here all the same.
TEST_F(URLSessionManagerTest, ATaskOfAnotherManagerIsNotTakenForOneOfItsOwn) {
    auto other = TVURLSessionManager::create();
    auto mine = manager_->dataTaskWithRequest(requestFor(peer_->url("/stall")), nullptr);
    auto theirs = other->dataTaskWithRequest(requestFor(peer_->url("/stall")), nullptr);
    // The identifiers are equal across the two sessions, so the progress lookups below must tell
    // the tasks apart by more than their number.
    ASSERT_EQ(mine->taskIdentifier(), theirs->taskIdentifier());
    ASSERT_TRUE(manager_->uploadProgressForTask(mine));
    EXPECT_FALSE(manager_->uploadProgressForTask(theirs));
    EXPECT_FALSE(manager_->downloadProgressForTask(theirs));
    ASSERT_TRUE(other->downloadProgressForTask(theirs));
    // Each manager keeps its own progress objects, compared by pointer.
    EXPECT_NE(other->downloadProgressForTask(theirs), manager_->downloadProgressForTask(mine));
    mine->cancel();
    theirs->cancel();
    // The second manager is ended here, since TearDown ends only manager_.
    endAndDrain(other);
}

TEST_F(URLSessionManagerTest, TaskListsInKindOrderAndReadableFromCallbacks) {
    auto helper = helperPeer();
    // Made in the order download, upload, data, yet listed as data, upload, download: tasks()
    // groups them by kind.
    auto download = manager_->downloadTaskWithRequest(requestFor(peer_->url("/stall")), nullptr, nullptr, nullptr);
    auto upload = manager_->uploadTaskWithRequest(requestFor(peer_->url("/stall"), "POST"), bytesOf("x"), nullptr,
                                                  nullptr);
    auto data = manager_->dataTaskWithRequest(requestFor(peer_->url("/stall")), nullptr);
    EXPECT_EQ(manager_->tasks(), (std::vector<TVURLSessionTaskPtr>{data, upload, download}));
    EXPECT_EQ(manager_->dataTasks(), std::vector<TVURLSessionTaskPtr>{data});
    EXPECT_EQ(manager_->uploadTasks(), std::vector<TVURLSessionTaskPtr>{upload});
    EXPECT_EQ(manager_->downloadTasks(), std::vector<TVURLSessionTaskPtr>{download});

    // Reading the lists from a callback on the delegate queue must not wait
    // for that same queue.
    std::atomic<std::size_t> seen{0};
    std::atomic<bool> read{false};
    manager_->setDataTaskDidReceiveDataBlock([&](const auto&, const auto&, const Bytes&) {
        // Runs on the delegate queue while the /small task receives data. seen becomes 4: the
        // three stalled tasks and this one.
        seen = manager_->tasks().size();
        read = true;
    });
    Outcome out;
    manager_->dataTaskWithRequest(requestFor(peer_->url("/small")), out.handler())->resume();
    // Ten seconds: a list read that waited on its own queue would never return, and this wait
    // would time out.
    ASSERT_TRUE(pumpUntil([&] { return out.done.load(); }, 10));
    EXPECT_TRUE(read);
    EXPECT_EQ(seen, 4u);
}

TEST_F(URLSessionManagerTest, DownloadsMoveToTheDestination) {
    test::TempDir dir;
    NotificationLog log({TVNetworkingTaskDidCompleteNotification, TVURLSessionDownloadTaskDidFailToMoveFileNotification});
    manager_->setResponseSerializer(TVHTTPResponseSerializer::serializer());

    // Moved: the answer is the destination URL, the notification names it.
    Outcome moved;
    // The destination lies in the test's temporary folder, which exists.
    auto dest = platform::URL::fileURL(dir.file("moved.bin"));
    std::atomic<int> progressCalls{0};
    auto movedTask = manager_->downloadTaskWithRequest(
        requestFor(peer_->url("/bytes/100000")), [&](TVProgress&) { ++progressCalls; },
        [&](const platform::URL&, const TVResponse& r) -> std::optional<platform::URL> {
            EXPECT_EQ(r->statusCode(), 200);
            return dest;
        },
        moved.handler());
    movedTask->resume();
    // This task's own notification: one of an earlier task may still come.
    auto ofMoved = [&] {
        std::vector<NotificationLog::Entry> out;
        for (auto& e : log.entries(TVNetworkingTaskDidCompleteNotification))
            if (e.object.get() == movedTask.get()) out.push_back(e);
        return out;
    };
    ASSERT_TRUE(pumpUntil([&] { return moved.done && !ofMoved().empty(); }));
    ASSERT_FALSE(moved.error) << moved.error->description();
    ASSERT_TRUE(moved.object.value());
    // After a move the answer is the destination's URL string, not the data.
    EXPECT_EQ(moved.object.value()->asString(), dest.absoluteString());
    EXPECT_EQ(std::filesystem::file_size(dir.file("moved.bin")), 100000u);
    EXPECT_GT(progressCalls.load(), 0);
    ASSERT_EQ(ofMoved().size(), 1u);
    auto entry = ofMoved().at(0);
    const platform::Value* assetPath = entry.userInfo.find(TVNetworkingTaskDidCompleteAssetPathKey);
    ASSERT_TRUE(assetPath) << "the notification names no asset path";
    EXPECT_EQ(assetPath->asString(), dest.absoluteString());
    // A moved download's notification carries no response data key.
    EXPECT_FALSE(entry.userInfo.contains(TVNetworkingTaskDidCompleteResponseDataKey));

    // No destination: nothing is moved, the serializer answers.
    Outcome kept;
    manager_
        ->downloadTaskWithRequest(
            requestFor(peer_->url("/bytes/10")), nullptr,
            [](const platform::URL&, const TVResponse&) -> std::optional<platform::URL> { return std::nullopt; },
            kept.handler())
        ->resume();
    ASSERT_TRUE(pumpUntil([&] { return kept.done.load(); }));
    EXPECT_FALSE(kept.error);
    EXPECT_FALSE(kept.object.value() && kept.object.value()->isString());

    // A move that fails is a failure of the task, not a success naming a
    // file that is not there.
    Outcome failed;
    // The folder does not exist, so the move fails.
    auto nowhere = platform::URL::fileURL(dir.file("no-such-folder/file.bin"));
    manager_
        ->downloadTaskWithRequest(
            requestFor(peer_->url("/bytes/10")), nullptr,
            [&](const platform::URL&, const TVResponse&) -> std::optional<platform::URL> { return nowhere; },
            failed.handler())
        ->resume();
    ASSERT_TRUE(pumpUntil([&] { return failed.done.load(); }));
    ASSERT_TRUE(failed.error);
    // The failure comes in the file error domain with a nil object, and exactly one fail-to-move
    // notification is posted.
    EXPECT_EQ(failed.error->domain(), TVNetworkingFileErrorDomain);
    EXPECT_TRUE(failed.object.isNil());
    EXPECT_EQ(log.entries(TVURLSessionDownloadTaskDidFailToMoveFileNotification).size(), 1u);
}

TEST_F(URLSessionManagerTest, ProgressFollowsTheTaskAndBodySentUsesContentLength) {
    std::atomic<std::int64_t> lastTotal{0}, blockTotal{0};
    std::atomic<bool> uploadSeen{false};
    manager_->setTaskDidSendBodyDataBlock(
        [&](const auto&, const auto&, std::int64_t, std::int64_t, std::int64_t total) { blockTotal = total; });
    Bytes body(200000, 'b');
    Outcome out;
    auto task = manager_->uploadTaskWithRequest(
        requestFor(peer_->url("/echo"), "POST"), body,
        [&](TVProgress& p) {
            uploadSeen = true;
            lastTotal = p.totalUnitCount();
        },
        out.handler());
    ASSERT_TRUE(manager_->uploadProgressForTask(task));
    // Before the task runs, the progress total is unknown; the progress block later sees the
    // 200000-byte total.
    EXPECT_EQ(manager_->uploadProgressForTask(task)->totalUnitCount(), platform::URLSessionTask::kTransferSizeUnknown);
    task->resume();
    ASSERT_TRUE(pumpUntil([&] { return out.done.load(); }));
    EXPECT_TRUE(uploadSeen);
    EXPECT_EQ(lastTotal, 200000);
    EXPECT_EQ(blockTotal, 200000);
    EXPECT_EQ(out.object.value()->get("length")->intValue(), 200000);
    // After completion the manager no longer holds progress for the task.
    EXPECT_FALSE(manager_->uploadProgressForTask(task));
}

// A body stream that does not announce its length and may refuse copying.
class UnsizedStream : public platform::InputStream {
public:
    // data_ is declared before inner_, so it copies data before inner_'s initializer moves from
    // it; swapping the declarations would leave data_ empty.
    UnsizedStream(Bytes data, bool copyable)
        : data_(data), inner_(platform::InputStream::withData(std::move(data))), copyable_(copyable) {}
    void open() override { inner_->open(); }
    void close() override { inner_->close(); }
    std::int64_t read(std::uint8_t* buffer, std::size_t maxLength) override { return inner_->read(buffer, maxLength); }
    Status streamStatus() const override { return inner_->streamStatus(); }
    platform::ErrorPtr streamError() const override { return inner_->streamError(); }
    // Every call counts, refused ones included. A copy is a new stream over the same bytes,
    // starting at the first byte.
    std::shared_ptr<InputStream> copy() const override {
        ++copies;
        return copyable_ ? std::make_shared<UnsizedStream>(data_, true) : nullptr;
    }
    mutable std::atomic<int> copies{0};

private:
    Bytes data_;
    std::shared_ptr<platform::InputStream> inner_;
    bool copyable_;
};

TEST_F(URLSessionManagerTest, StreamedUploadTotalsAndReplays) {
    // Unknown length with a Content-Length header: the block's total is the
    // header's value, the task's progress keeps the task's own counters.
    std::atomic<std::int64_t> blockTotal{0};
    manager_->setTaskDidSendBodyDataBlock(
        [&](const auto&, const auto&, std::int64_t, std::int64_t, std::int64_t total) { blockTotal = total; });
    auto request = requestFor(peer_->url("/echo"), "POST");
    // The header is set by hand because the stream gives no length; the send-body block's total
    // comes from it.
    request.setValue("5000", "Content-Length");
    request.setHTTPBodyStream(std::make_shared<UnsizedStream>(Bytes(5000, 'u'), false));
    Outcome out;
    auto task = manager_->uploadTaskWithStreamedRequest(request, nullptr, out.handler());
    auto progress = manager_->uploadProgressForTask(task);
    task->resume();
    ASSERT_TRUE(pumpUntil([&] { return out.done.load(); }));
    ASSERT_FALSE(out.error) << out.error->description();
    EXPECT_EQ(out.object.value()->get("length")->intValue(), 5000);
    EXPECT_EQ(blockTotal.load(), 5000);
    // The task's own progress does not take the header's length.
    EXPECT_EQ(progress->totalUnitCount(), platform::URLSessionTask::kTransferSizeUnknown);

    // A 307 sends the body again: from a copy of the stream when it has one,
    // otherwise the task fails.
    for (bool copyable : {true, false}) {
        // A fresh stream for each case, so copies counts this stream only.
        auto body = std::make_shared<UnsizedStream>(Bytes(300, 'r'), copyable);
        auto redirected = requestFor(peer_->url("/redirect/307?to=/echo"), "POST");
        redirected.setHTTPBodyStream(body);
        Outcome r;
        manager_->uploadTaskWithStreamedRequest(redirected, nullptr, r.handler())->resume();
        ASSERT_TRUE(pumpUntil([&] { return r.done.load(); }));
        // One copy is asked for in both cases: the one for the resend after the 307.
        EXPECT_EQ(body->copies.load(), 1);
        if (copyable) {
            ASSERT_FALSE(r.error) << r.error->description();
            EXPECT_EQ(r.object.value()->get("length")->intValue(), 300);
        } else {
            ASSERT_TRUE(r.error);
            EXPECT_EQ(r.error->code(), -1021);
        }
    }
}

TEST_F(URLSessionManagerTest, UntrustedServerIsCancelledByThePolicy) {
    // A peer serving the expired certificate; the manager's current policy cancels the challenge.
    auto expired = httpsPeer(certs().expired);
    Outcome out;
    manager_->dataTaskWithRequest(requestFor(expired->url("/small")), out.handler())->resume();
    ASSERT_TRUE(pumpUntil([&] { return out.done.load(); }));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code(), platform::URLError::Cancelled);

    // The SDK's policy lets it through.
    auto sdk = TVSecurityPolicy::defaultPolicy();
    // Both checks are relaxed: the certificate's validity and the domain name.
    sdk->setAllowInvalidCertificates(true);
    sdk->setValidatesDomainName(false);
    manager_->setSecurityPolicy(sdk);
    Outcome ok;
    manager_->dataTaskWithRequest(requestFor(expired->url("/echo")), ok.handler())->resume();
    ASSERT_TRUE(pumpUntil([&] { return ok.done.load(); }));
    EXPECT_FALSE(ok.error);

    // An override block decides instead of the policy.
    manager_->setTaskDidReceiveAuthenticationChallengeBlock(
        [](const auto&, const auto&, const platform::URLAuthenticationChallenge&, platform::URLCredentialPtr&) {
            return TVURLSessionManager::Disposition::CancelAuthenticationChallenge;
        });
    Outcome blocked;
    manager_->dataTaskWithRequest(requestFor(peer_->url("/small")), blocked.handler())->resume();
    ASSERT_TRUE(pumpUntil([&] { return blocked.done.load(); }));
    ASSERT_TRUE(blocked.error);
    EXPECT_EQ(blocked.error->code(), platform::URLError::Cancelled);
}

TEST_F(URLSessionManagerTest, OptionalCallbacksFollowTheirBlocks) {
    using M = platform::URLSessionDelegate::Method;
    // implements reports a delegate method only once its block is set.
    EXPECT_FALSE(manager_->implements(M::WillPerformHTTPRedirection));
    EXPECT_FALSE(manager_->implements(M::DidReceiveResponse));
    manager_->setTaskWillPerformHTTPRedirectionBlock(
        [](const auto&, const auto&, const TVResponse&, const URLRequest&) -> std::optional<URLRequest> {
            return std::nullopt;
        });
    EXPECT_TRUE(manager_->implements(M::WillPerformHTTPRedirection));
    // The block refuses the redirect: the redirect response is the answer.
    manager_->setResponseSerializer(TVHTTPResponseSerializer::serializer());
    Outcome out;
    manager_->dataTaskWithRequest(requestFor(peer_->url("/redirect/302?to=/small")), out.handler())->resume();
    ASSERT_TRUE(pumpUntil([&] { return out.done.load(); }));
    ASSERT_TRUE(out.response);
    EXPECT_EQ(out.response->statusCode(), 302);
}

TEST_F(URLSessionManagerTest, InvalidatedManagerForOneCallIsLetGo) {
    // A manager made for one request, invalidated right after its task is
    // started: the task still completes, then session and manager go away.
    std::weak_ptr<TVURLSessionManager> weakManager;
    std::weak_ptr<platform::URLSession> weakSession;
    // Counted without keeping the session (the notification's object).
    std::atomic<int> invalidations{0};
    auto token = NotificationCenter::defaultCenter().addObserver(
        TVURLSessionDidInvalidateNotification, nullptr, nullptr, [&](const platform::Notification&) { ++invalidations; });
    Outcome out;
    {
        auto once = TVURLSessionManager::create();
        weakManager = once;
        weakSession = once->session();
        once->dataTaskWithRequest(requestFor(peer_->url("/echo")), out.handler())->resume();
        // Invalidated without cancelling, right after resume; the running task must still
        // complete.
        once->invalidateSessionCancelingTasks(false);
    }
    ASSERT_TRUE(pumpUntil([&] { return out.done && weakManager.expired() && weakSession.expired(); }, 10))
        << out.done << weakManager.expired() << weakSession.expired();
    EXPECT_FALSE(out.error);
    // Exactly one invalidation is posted for that session.
    EXPECT_EQ(invalidations.load(), 1);
    // Removed before the second part, so the second invalidation is not counted.
    NotificationCenter::defaultCenter().removeObserver(token);

    // Cancelling: the task ends as cancelled.
    Outcome cancelled;
    {
        auto once = TVURLSessionManager::create();
        weakManager = once;
        once->dataTaskWithRequest(requestFor(peer_->url("/stall")), cancelled.handler())->resume();
        // Cancelling the tasks ends the stalled request as Cancelled.
        once->invalidateSessionCancelingTasks(true);
    }
    ASSERT_TRUE(pumpUntil([&] { return cancelled.done && weakManager.expired(); }, 10));
    ASSERT_TRUE(cancelled.error);
    EXPECT_EQ(cancelled.error->code(), platform::URLError::Cancelled);
}

TEST_F(URLSessionManagerTest, NullSerializerIsAProgrammingError) {
    try {
        // The setter throws platform::Exception for nullptr, and the reason names the parameter.
        manager_->setResponseSerializer(nullptr);
        FAIL() << "no exception";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.reason(), "Invalid parameter not satisfying: responseSerializer");
    }
    // The serializer set before the failed call is kept.
    EXPECT_TRUE(manager_->responseSerializer());
}

}  // namespace
}  // namespace pellix::tvtest
