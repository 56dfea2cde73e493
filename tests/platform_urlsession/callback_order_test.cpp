// The order of delegate callbacks for each kind of task, and what the
// completion-handler forms deliver.
#include <filesystem>
#include <fstream>
#include <new>

#include "SessionFixture.h"
#include "platform/Log.h"
#include "platform/URLError.h"

namespace pellix::platform::urltest {
namespace {

using Events = std::vector<std::string>;

// Every test gets a peer serving the leaf certificate and a fresh session. SetUp marks
// DidReceiveResponse as implemented, which the recorded "response 200" events depend on.
class CallbackOrder : public ::testing::Test {
protected:
    Peer peer{certs().leaf};
    SessionUnderTest s;
    void SetUp() override { s.delegate->implemented.insert(URLSessionDelegate::Method::DidReceiveResponse); }
};

TEST_F(CallbackOrder, DataTaskGoesChallengeResponseDataComplete) {
    auto task = s.session->dataTaskWithURL(peer.url("/bytes/300000"));
    // A new task is suspended; nothing happens until resume.
    EXPECT_EQ(task->state(), URLSessionTask::State::Suspended);
    task->resume();
    ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier()));
    EXPECT_EQ(s.delegate->events(task->taskIdentifier()), (Events{"challenge", "response 200", "data", "complete"}));
    std::string body = s.delegate->body(task->taskIdentifier());
    ASSERT_EQ(body.size(), 300000u);
    // Checks every 997th byte against the i % 251 pattern instead of all 300000.
    for (std::size_t i = 0; i < body.size(); i += 997) ASSERT_EQ(static_cast<unsigned char>(body[i]), i % 251) << i;
    EXPECT_EQ(task->state(), URLSessionTask::State::Completed);
    EXPECT_EQ(task->countOfBytesReceived(), 300000);
    // The expected count equals the received one, so the length was known from the reply before
    // the body came.
    EXPECT_EQ(task->countOfBytesExpectedToReceive(), 300000);
    EXPECT_EQ(task->response()->statusCode(), 200);
    EXPECT_EQ(task->response()->mimeType(), "application/octet-stream");
}

TEST_F(CallbackOrder, UploadTaskSendsBodyBeforeResponse) {
    std::string payload(200000, 'u');
    URLRequest request(peer.url("/echo"));
    request.setHTTPMethod("PUT");
    auto task = s.session->uploadTaskWithRequest(request, bytesOf(payload));
    EXPECT_EQ(task->countOfBytesExpectedToSend(), 200000);
    task->resume();
    ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier()));
    // "sent" comes before "response 200": the whole upload is reported sent before the reply.
    EXPECT_EQ(s.delegate->events(task->taskIdentifier()),
              (Events{"challenge", "sent", "response 200", "data", "complete"}));
    EXPECT_EQ(s.delegate->sent(task->taskIdentifier()), 200000);
    std::string echo = s.delegate->body(task->taskIdentifier());
    // The /echo reply names the method and the body length the peer got.
    EXPECT_NE(echo.find("\"method\":\"PUT\""), std::string::npos) << echo;
    EXPECT_NE(echo.find("\"length\":200000"), std::string::npos) << echo;
}

TEST_F(CallbackOrder, DownloadTaskFinishesFileBeforeCompletion) {
    test::TempDir keep;
    std::string kept = keep.file("kept.bin");
    std::string location;
    // Copies the file inside the callback, because the test then expects the temporary location to
    // be gone once the callback has returned.
    s.delegate->onDownloaded = [&](const URL& url) {
        location = url.path();
        std::filesystem::copy_file(location, kept);
    };
    auto task = s.session->downloadTaskWithRequest(URLRequest(peer.url("/bytes/100000")));
    task->resume();
    ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier()));
    EXPECT_EQ(s.delegate->events(task->taskIdentifier()), (Events{"challenge", "written", "downloaded", "complete"}));
    EXPECT_EQ(test::readFile(kept).size(), 100000u);
    EXPECT_FALSE(std::filesystem::exists(location)) << "the temporary file outlived the callback";
}

TEST_F(CallbackOrder, CompletionHandlersGetBodyOrFileInsteadOfDelegateCalls) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Bytes> data;
    std::string downloaded;
    int calls = 0;
    // With completion handlers, the body and the file go to the handlers rather than the delegate.
    // The shared mutex and calls counter let the test thread wait for both.
    auto dataTask = s.session->dataTaskWithURL(peer.url("/small"),
                                               [&](std::optional<Bytes> d, auto response, ErrorPtr error) {
                                                   std::lock_guard lock(m);
                                                   EXPECT_FALSE(error);
                                                   EXPECT_EQ(response->statusCode(), 200);
                                                   EXPECT_EQ(response->textEncodingName(), "utf-8");
                                                   data = std::move(d);
                                                   ++calls;
                                                   cv.notify_all();
                                               });
    auto downloadTask = s.session->downloadTaskWithRequest(
        URLRequest(peer.url("/bytes/5000")), [&](std::optional<URL> location, auto, ErrorPtr error) {
            std::lock_guard lock(m);
            EXPECT_FALSE(error);
            if (location) downloaded = test::readFile(location->path());
            ++calls;
            cv.notify_all();
        });
    dataTask->resume();
    downloadTask->resume();
    std::unique_lock lock(m);
    // Waits up to 10 s for both handlers; calls reaching 2 means each ran.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return calls == 2; }));
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data->begin(), data->end()), "hello");
    EXPECT_EQ(downloaded.size(), 5000u);
    // The delegate saw the challenge only.
    EXPECT_EQ(s.delegate->events(dataTask->taskIdentifier()), (Events{"challenge"}));
}

// Up to eight operations may run at once on this delegate queue, yet each task's own callbacks
// must still come in order.
TEST_F(CallbackOrder, PerTaskOrderHoldsOnAWideDelegateQueue) {
    auto wide = OperationQueue::create("wide");
    wide->setMaxConcurrentOperationCount(8);
    SessionUnderTest w(URLSessionConfiguration::defaultSessionConfiguration(), wide);
    w.delegate->implemented.insert(URLSessionDelegate::Method::DidReceiveResponse);
    std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
    for (int i = 0; i < 20; ++i) {
        // Each task asks for a different length, 50000 + i, so its body size shows which reply it
        // got.
        tasks.push_back(w.session->dataTaskWithURL(peer.url("/bytes/" + std::to_string(50000 + i))));
        tasks.back()->resume();
    }
    for (auto& t : tasks) {
        ASSERT_TRUE(w.delegate->waitComplete(t->taskIdentifier()));
        auto events = w.delegate->events(t->taskIdentifier());
        ASSERT_GE(events.size(), 3u);
        // The last three events must be response, data, complete; whatever precedes the response
        // is not checked.
        EXPECT_EQ(events[events.size() - 3], "response 200");
        EXPECT_EQ(events.back(), "complete");
        // Identifiers are taken to start at 1 in creation order in this session, so the task with
        // identifier k asked for 50000 + k - 1 bytes.
        EXPECT_EQ(w.delegate->body(t->taskIdentifier()).size(), 50000u + (t->taskIdentifier() - 1));
    }
}

TEST_F(CallbackOrder, FiveHundredConcurrentRequestsEachCompleteOnce) {
    std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
    for (int i = 0; i < 500; ++i) {
        tasks.push_back(s.session->dataTaskWithURL(peer.url("/small")));
        tasks.back()->resume();
    }
    for (auto& t : tasks) {
        ASSERT_TRUE(s.delegate->waitComplete(t->taskIdentifier(), 30s)) << t->taskIdentifier();
        EXPECT_FALSE(s.delegate->error(t->taskIdentifier()));
        EXPECT_EQ(s.delegate->body(t->taskIdentifier()), "hello");
    }
    // The pause gives any second completion time to arrive before each task's count is checked for
    // exactly one.
    std::this_thread::sleep_for(50ms);
    for (auto& t : tasks) EXPECT_EQ(s.delegate->completions(t->taskIdentifier()), 1);
}

TEST_F(CallbackOrder, InvalidationComesLastAndClosesTheSession) {
    // A slow body (five x's arrive) keeps the task running when the session is told to finish.
    auto task = s.session->dataTaskWithURL(peer.url("/drip?n=5&ms=20"));
    task->resume();
    // The session still lets the running task end, but refuses new tasks at once, as the next line
    // checks.
    s.session->finishTasksAndInvalidate();
    EXPECT_THROW(s.session->dataTaskWithURL(peer.url("/small")), Exception);
    // Invalidation is awaited first; the task's single completion must already have come by then.
    ASSERT_TRUE(s.delegate->waitInvalid());
    EXPECT_EQ(s.delegate->completions(task->taskIdentifier()), 1);
    EXPECT_FALSE(s.delegate->error(task->taskIdentifier()));
    EXPECT_EQ(s.delegate->body(task->taskIdentifier()), "xxxxx");
    // Once invalidated, the session no longer holds its delegate.
    EXPECT_EQ(s.session->delegate(), nullptr);
}

// A host callback that throws is reported in the log, and its task's later
// callbacks still come: the rest of the body and the completion after a
// throwing data callback, the time-out after one, the session's
// invalidation after a throwing completion handler, and a question left
// unanswered by a throw is answered "cancel".
class ThrowingCallback : public CallbackOrder {
protected:
    // Collects every log line so a test can look for its task's report; TearDown clears the sink
    // so nothing writes into a finished fixture.
    void SetUp() override {
        CallbackOrder::SetUp();
        Log::setSink([this](std::string_view line) {
            std::lock_guard lock(logMutex_);
            log_.emplace_back(line);
        });
    }
    void TearDown() override { Log::setSink({}); }
    // True when one line names "task N threw" and also holds the given text; an empty text matches
    // any such line for the task.
    bool logged(std::uint64_t task, const std::string& what) {
        std::lock_guard lock(logMutex_);
        const std::string name = "task " + std::to_string(task) + " threw";
        for (const auto& line : log_)
            if (line.find(name) != std::string::npos && line.find(what) != std::string::npos) return true;
        return false;
    }

private:
    std::mutex logMutex_;
    std::vector<std::string> log_;
};

// Every chunk is handed to the delegate, also those that came in the same
// round as one whose callback threw: a few bytes one at a time, and a body
// large enough to come many chunks a round.
TEST_F(ThrowingCallback, TheTaskStillGetsItsDataAndCompletion) {
    // Every data callback throws, so every chunk must still reach the recorder despite the throws.
    s.delegate->onData = [](auto&, auto&) { throw std::runtime_error("host data callback failed"); };
    constexpr std::size_t kLarge = 30000000;
    // The drip path brings a few bytes over separate rounds; the 30000000-byte body brings many
    // chunks per round.
    for (const std::string path : {"/drip?n=4&ms=30", "/bytes/30000000"}) {
        SCOPED_TRACE(path);
        auto task = s.session->dataTaskWithURL(peer.url(path));
        task->resume();
        ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier(), 60s));
        auto error = s.delegate->error(task->taskIdentifier());
        EXPECT_FALSE(error) << error->description();
        const std::string body = s.delegate->body(task->taskIdentifier());
        // The second character tells the drip path from the bytes path.
        if (path[1] == 'd') {
            EXPECT_EQ(body, "xxxx");
        } else {
            ASSERT_EQ(body.size(), kLarge);
            for (std::size_t i = 0; i < body.size(); i += 4093)
                ASSERT_EQ(static_cast<unsigned char>(body[i]), i % 251) << i;
        }
        EXPECT_EQ(s.delegate->events(task->taskIdentifier()).back(), "complete");
        EXPECT_TRUE(logged(task->taskIdentifier(), "host data callback failed"));
    }
}

// A body the delegate cannot hold (its callback runs out of memory) ends the
// task at once; the body here would never end.
TEST_F(ThrowingCallback, ABodyTheDelegateCannotHoldFailsTheTaskAtOnce) {
    // Bodies are not kept, and the 1 << 36 byte body would not end within the test, so only the
    // failure can end it.
    s.delegate->keepBodies = false;
    s.delegate->onData = [](auto&, auto&) { throw std::bad_alloc(); };
    auto task = s.session->dataTaskWithURL(peer.url("/bytes/" + std::to_string(1ll << 36)));
    task->resume();
    ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier()));
    auto error = s.delegate->error(task->taskIdentifier());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), URLError::DataLengthExceedsMaximum) << error->description();
    // The task holds the same error object the delegate was given.
    EXPECT_EQ(task->error(), error);
    // The completion event carries the error's code.
    EXPECT_EQ(s.delegate->events(task->taskIdentifier()).back(), "complete -1103");
}

TEST_F(ThrowingCallback, TheTaskStillTimesOut) {
    // The time-out must not pass before the first bytes have come and the
    // callback has thrown: a kept connection spares the request its
    // handshake, and the time-out allows for a crowded machine.
    auto warm = s.session->dataTaskWithURL(peer.url("/small"));
    // Warms a connection so the stalled request's time-out is not spent on a handshake.
    warm->resume();
    ASSERT_TRUE(s.delegate->waitComplete(warm->taskIdentifier()));
    // The thrown int carries no text, so the log check below passes an empty string.
    s.delegate->onData = [](auto&, auto&) { throw 7; };
    URLRequest request(peer.url("/stall-body"));
    // The time-out comes while the body stalls, after the throwing callback has run.
    request.setTimeoutInterval(2);
    auto task = s.session->dataTaskWithRequest(request);
    task->resume();
    ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier()));
    ASSERT_TRUE(s.delegate->error(task->taskIdentifier()));
    EXPECT_EQ(s.delegate->error(task->taskIdentifier())->code(), URLError::TimedOut);
    EXPECT_TRUE(logged(task->taskIdentifier(), ""));
}

TEST_F(ThrowingCallback, AResponseQuestionLeftUnansweredIsCancelled) {
    // The callback throws before it can answer whether the task may go on.
    s.delegate->onResponse = [](auto&, auto) { throw std::runtime_error("no answer from the host"); };
    auto task = s.session->dataTaskWithURL(peer.url("/small"));
    task->resume();
    ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier(), 10s));
    ASSERT_TRUE(s.delegate->error(task->taskIdentifier()));
    // The unanswered question is taken as cancel.
    EXPECT_EQ(s.delegate->error(task->taskIdentifier())->code(), URLError::Cancelled);
    EXPECT_TRUE(logged(task->taskIdentifier(), "no answer from the host"));
}

TEST_F(ThrowingCallback, AThrowingCompletionHandlerStillLetsTheSessionEnd) {
    std::atomic<int> calls{0};
    // The handler counts its call, then throws after the task has completed.
    auto task = s.session->dataTaskWithURL(peer.url("/small"), [&](auto, auto, ErrorPtr) {
        ++calls;
        throw std::runtime_error("host completion failed");
    });
    task->resume();
    // The handler must have run before invalidation is asked for.
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }, 10s));
    s.session->finishTasksAndInvalidate();
    ASSERT_TRUE(s.delegate->waitInvalid(10s));
    // The channel reports the exception once the handler has let the
    // session's invalidation go, so the report may come just after it.
    EXPECT_TRUE(eventually([&] { return logged(task->taskIdentifier(), "host completion failed"); }, 10s));
}

}  // namespace
}  // namespace pellix::platform::urltest
