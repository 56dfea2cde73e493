// A task's progress objects act on the task they belong to: pausing one
// suspends a running transfer, resuming it lets the transfer finish,
// cancelling it ends the task as cancelled; each acts once and only when
// the progress allows it.
#include <gtest/gtest.h>

#include <atomic>

#include "ManagerFixture.h"
#include "TVNetworking/TVHTTPResponseSerializer.h"
#include "TVNetworking/TVURLSessionManager.h"
#include "platform/URLError.h"

namespace pellix::tvtest {
namespace {

using platform::URLRequest;
using platform::URLSessionTask;

// Parses the URL string and dereferences the result directly, so every URL passed here must parse;
// the method defaults to GET and only the upload case passes POST.
URLRequest requestFor(const std::string& url, const std::string& method = "GET") {
    URLRequest r(*platform::URL::parse(url));
    r.setHTTPMethod(method);
    return r;
}

// Holds what the completion handler last received; calls counts how many times it ran, so a test
// can tell "not yet" (0) from "exactly once" (1) from a duplicate completion.
struct Outcome {
    std::atomic<int> calls{0};
    TVResponseObject object;
    platform::ErrorPtr error;
    // The lambda captures this, so the Outcome must stay alive until the task has completed; each
    // test keeps it in scope until pumpUntil has seen calls > 0.
    TVURLSessionCompletionHandler handler() {
        return [this](const TVResponse&, const TVResponseObject& o, platform::ErrorPtr e) {
            object = o;
            error = e;
            ++calls;
        };
    }
    // Yields 0 when there is no error, so a successful finish compares as code 0 rather than
    // needing a null check.
    std::int64_t code() const { return error ? error->code() : 0; }
};

class TVProgressTest : public ::testing::Test {
protected:
    void SetUp() override {
        certs();
        peer_ = httpsPeer(certs().leaf);
        manager_ = TVURLSessionManager::create();
        // With the HTTP serializer the completion object carries the raw body, which the pause
        // test reads back as bytes.
        manager_->setResponseSerializer(TVHTTPResponseSerializer::serializer());
    }
    void TearDown() override {
        // Runs after every test, including the cancel cases whose tasks end early, so no manager
        // outlives its test.
        endAndDrain(manager_);
    }
    std::unique_ptr<NodePeer> peer_;
    std::shared_ptr<TVURLSessionManager> manager_;
};

TEST_F(TVProgressTest, PausingTheDownloadSuspendsTheTransferAndResumingLetsItFinish) {
    // One byte every 20 ms: the whole answer takes about two seconds.
    constexpr int kBytes = 100;
    Outcome out;
    // The task comes back suspended, so the progress can be fetched and checked before any byte
    // moves.
    auto task = manager_->dataTaskWithRequest(
        requestFor(peer_->url("/drip?n=" + std::to_string(kBytes) + "&ms=20")), nullptr, nullptr, out.handler());
    auto progress = manager_->downloadProgressForTask(task);
    ASSERT_TRUE(progress);
    EXPECT_TRUE(progress->isPausable());
    task->resume();
    // Waits for at least one counted byte, so the pause below lands on a transfer that is really
    // under way.
    ASSERT_TRUE(pumpUntil([&] { return progress->completedUnitCount() > 0; }, 60));

    progress->pause();
    EXPECT_TRUE(progress->isPaused());
    EXPECT_EQ(task->state(), URLSessionTask::State::Suspended);
    // Paused for twice the whole answer's time: it cannot have finished.
    pumpFor(4);
    EXPECT_EQ(out.calls, 0) << "the transfer went on while paused";
    // With 100 bytes expected, any count below 100 shows the transfer did not run to the end
    // during the 4 s pause.
    EXPECT_LT(progress->completedUnitCount(), kBytes);

    progress->resume();
    EXPECT_FALSE(progress->isPaused());
    // Running, or already done: what arrived during the pause may finish it at once.
    EXPECT_NE(task->state(), URLSessionTask::State::Suspended);
    ASSERT_TRUE(pumpUntil([&] { return out.calls > 0; }, 60));
    EXPECT_FALSE(out.error) << out.error->description();
    // After completion the counts agree: 100 of 100 units gives a fraction of exactly 1.0.
    EXPECT_EQ(progress->completedUnitCount(), kBytes);
    EXPECT_EQ(progress->fractionCompleted(), 1.0);
    const platform::Value* body = out.object.value();
    ASSERT_TRUE(body && body->isBytes());
    // The body must be the full 100 bytes of 'x'; a pause that dropped or repeated data would
    // change its length or contents.
    EXPECT_EQ(body->asBytes(), Bytes(kBytes, 'x'));
}

TEST_F(TVProgressTest, ResumingWhatWasNotPausedAndPausingWhatIsNotPausableDoNothing) {
    Outcome out;
    auto task = manager_->dataTaskWithRequest(requestFor(peer_->url("/drip?n=50&ms=10")), nullptr, nullptr,
                                              out.handler());
    auto progress = manager_->downloadProgressForTask(task);
    ASSERT_TRUE(progress);
    // The task comes back suspended; only a pause makes the progress resume it.
    progress->resume();
    // resume on a progress that was never paused must not start the task; the test starts it
    // itself on the next line.
    EXPECT_EQ(task->state(), URLSessionTask::State::Suspended);
    task->resume();
    // Pausability is switched off after the task runs, so the pause must be refused while the task
    // stays Running and then finishes without error.
    progress->setPausable(false);
    progress->pause();
    EXPECT_FALSE(progress->isPaused());
    EXPECT_EQ(task->state(), URLSessionTask::State::Running);
    ASSERT_TRUE(pumpUntil([&] { return out.calls > 0; }, 60));
    EXPECT_FALSE(out.error);
}

TEST_F(TVProgressTest, CancellingEitherProgressCancelsTheTaskOnce) {
    struct Case {
        const char* name;
        bool upload;
    };
    // The same checks run for a download progress on a data task and an upload progress on a
    // 4096-byte POST; SCOPED_TRACE labels failures with the case name.
    for (const Case& c : {Case{"download progress of a data task", false}, Case{"upload progress of an upload", true}}) {
        SCOPED_TRACE(c.name);
        Outcome out;
        auto task = c.upload ? manager_->uploadTaskWithRequest(requestFor(peer_->url("/stall"), "POST"),
                                                                Bytes(4096, 'u'), nullptr, out.handler())
                             : manager_->dataTaskWithRequest(requestFor(peer_->url("/stall-body")), nullptr, nullptr,
                                                             out.handler());
        // Each kind of task is paired with its own progress: upload progress for the upload,
        // download progress for the data task.
        auto progress = c.upload ? manager_->uploadProgressForTask(task) : manager_->downloadProgressForTask(task);
        ASSERT_TRUE(progress);
        EXPECT_TRUE(progress->isCancellable());
        task->resume();
        // Under way: the upload's body has gone out, the download's first bytes came.
        ASSERT_TRUE(pumpUntil([&] { return progress->completedUnitCount() > 0; }, 60));
        progress->cancel();
        // A second cancel is a duplicate; the test then requires the handler to have run only
        // once.
        progress->cancel();
        EXPECT_TRUE(progress->isCancelled());
        ASSERT_TRUE(pumpUntil([&] { return out.calls > 0; }, 60));
        // An extra 0.3 s of pumping gives a late second completion time to show up before calls is
        // checked for exactly 1.
        pumpFor(0.3);
        EXPECT_EQ(out.calls, 1);
        // Cancelling through the progress ends the task with the URLError::Cancelled code, not
        // with a success or another error.
        EXPECT_EQ(out.code(), static_cast<std::int64_t>(platform::URLError::Cancelled));
        EXPECT_EQ(task->state(), URLSessionTask::State::Completed);
    }
}

TEST_F(TVProgressTest, AProgressThatIsNotCancellableLeavesTheTaskAlone) {
    Outcome out;
    auto task = manager_->dataTaskWithRequest(requestFor(peer_->url("/drip?n=50&ms=10")), nullptr, nullptr,
                                              out.handler());
    auto progress = manager_->downloadProgressForTask(task);
    ASSERT_TRUE(progress);
    // Cancellability is turned off before the task starts, so the cancel below must be a no-op.
    progress->setCancellable(false);
    task->resume();
    ASSERT_TRUE(pumpUntil([&] { return progress->completedUnitCount() > 0; }, 60));
    progress->cancel();
    EXPECT_FALSE(progress->isCancelled());
    ASSERT_TRUE(pumpUntil([&] { return out.calls > 0; }, 60));
    EXPECT_FALSE(out.error) << out.error->description();
    // The uncancelled transfer delivers all 50 bytes that n=50 asks for.
    EXPECT_EQ(progress->completedUnitCount(), 50);
}

}  // namespace
}  // namespace pellix::tvtest
