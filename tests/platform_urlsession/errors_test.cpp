// Transport failures and time-outs map to the platform's URL error codes.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "SessionFixture.h"
#include "platform/FileError.h"
#include "platform/URLError.h"
#include "support/ScriptedHttpServer.h"

namespace pellix::platform::urltest {
namespace {

struct Failure {
    const char* name;
    std::string url;  // "{base}" is replaced by the peer's base URL
    double requestTimeout;
    int code;
};

class TransportFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(TransportFailure, ReportsItsCode) {
    Peer peer(certs().leaf);
    SessionUnderTest s;
    std::string text = GetParam().url;
    if (auto at = text.find("{base}"); at != std::string::npos) text.replace(at, 6, peer.base());
    if (auto at = text.find("{closed}"); at != std::string::npos) text.replace(at, 8, std::to_string(test::freePort()));
    URLRequest request(URL::parse(text).value_or(URL()));
    request.setTimeoutInterval(GetParam().requestTimeout);
    auto started = std::chrono::steady_clock::now();
    auto task = s.session->dataTaskWithRequest(request);
    task->resume();
    ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier()));
    auto error = s.delegate->error(task->taskIdentifier());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "NSURLErrorDomain");
    const Value* reason = error->userInfo().find(Error::kLocalizedFailureReasonErrorKey);
    EXPECT_EQ(error->code(), GetParam().code) << (reason ? reason->description() : "");
    const Value* failing = error->userInfo().find(Error::kURLErrorFailingURLStringErrorKey);
    ASSERT_TRUE(failing);
    EXPECT_EQ(failing->asString(), request.url().absoluteString());
    EXPECT_TRUE(error->userInfo().contains(Error::kURLErrorFailingURLErrorKey));
    if (GetParam().code == -1001) {
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, TransportFailure,
    ::testing::Values(Failure{"StalledServer", "{base}/stall", 0.5, -1001},
                      Failure{"StalledBody", "{base}/stall-body", 0.5, -1001},
                      Failure{"ClosedPort", "https://127.0.0.1:{closed}/small", 5, -1004},
                      Failure{"ClosedMidBody", "{base}/close-mid-body", 5, -1005},
                      Failure{"UnsupportedScheme", "ftp://127.0.0.1/file", 5, -1002},
                      Failure{"NoURL", "", 5, -1000},
                      Failure{"NoHost", "https:///path", 5, -1000}),
    [](const auto& info) { return std::string(info.param.name); });

// A head curl will not take (a field line past its 100 KiB bound, a NUL in
// a field) is the server's fault: bad server response, with the reason kept.
TEST(BadServerResponse, AHeadTheTransportRefusesSaysWhy) {
    Peer peer(certs().leaf);
    SessionUnderTest s;
    struct Case {
        std::string path;
        const char* reason;
    };
    for (const Case& c : {Case{"/long-location/" + std::to_string(101 * 1024 + 10), "longer than 100 KiB"},
                          Case{"/long-location/" + std::to_string(200 * 1024), "longer than 100 KiB"},
                          Case{"/nul-header", "Nul byte in header"}}) {
        SCOPED_TRACE(c.path);
        auto task = s.session->dataTaskWithURL(peer.url(c.path));
        task->resume();
        ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier()));
        auto error = s.delegate->error(task->taskIdentifier());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "NSURLErrorDomain");
        EXPECT_EQ(error->code(), URLError::BadServerResponse);
        const Value* reason = error->userInfo().find(Error::kLocalizedFailureReasonErrorKey);
        ASSERT_TRUE(reason);
        EXPECT_NE(reason->description().find(c.reason), std::string::npos) << reason->description();
    }
}

// A body in a coding the session offered but cannot decode (corrupt br or
// gzip) ends its task as such, not as an unknown error. A request that names
// its own Accept-Encoding gets the bytes as sent, undecoded.
TEST(ContentDecoding, ACorruptBodyCannotBeDecoded) {
    SessionUnderTest s;
    for (const char* coding : {"br", "gzip"}) {
        SCOPED_TRACE(coding);
        const std::string body = "this is no compressed stream at all";
        test::ScriptedHttpServer server(std::string("HTTP/1.1 200 OK\r\nContent-Encoding: ") + coding +
                                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                                        test::ScriptedHttpServer::After::Close);
        auto task = s.session->dataTaskWithURL(*URL::parse(server.url("/coded")));
        task->resume();
        ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier()));
        auto error = s.delegate->error(task->taskIdentifier());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), URLError::kDomain);
        EXPECT_EQ(error->code(), URLError::CannotDecodeContentData) << error->description();
        EXPECT_EQ(error->userInfo().find(Error::kLocalizedDescriptionKey)->description(), "cannot decode content data");

        URLRequest asSent(*URL::parse(server.url("/coded")));
        asSent.setValue(coding, "Accept-Encoding");
        auto raw = s.session->dataTaskWithRequest(asSent);
        raw->resume();
        ASSERT_TRUE(s.delegate->waitComplete(raw->taskIdentifier()));
        EXPECT_FALSE(s.delegate->error(raw->taskIdentifier()));
        EXPECT_EQ(s.delegate->body(raw->taskIdentifier()), body);
    }
}

// An upload from a file that becomes shorter while it is sent fails with
// the file error, rather than the server taking the start of the file for
// the whole of it. The peer reads nothing for a while, so most of the file
// is still unread when it is cut. Both forms, delegate and completion handler.
TEST(UploadFromFile, AFileThatShrinksWhileSentFailsWithTheFileError) {
    Peer peer(certs().leaf);
    test::TempDir dir;
    const std::string path = dir.file("shrinking.bin");
    for (bool handler : {false, true}) {
        SCOPED_TRACE(handler ? "completion handler" : "delegate");
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            const std::string block(1 << 20, 'f');
            for (int i = 0; i < 24; ++i) out << block;
        }
        SessionUnderTest s;
        auto cut = std::make_shared<std::once_flag>();
        auto truncate = [cut, path] {
            std::call_once(*cut, [&] { ASSERT_EQ(::truncate(path.c_str(), 1 << 20), 0); });
        };
        s.delegate->onSent = [truncate](const auto&) { truncate(); };
        URLRequest request(peer.url("/echo?holdMs=300"));
        request.setHTTPMethod("PUT");
        request.setTimeoutInterval(5);
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        ErrorPtr handlerError;
        std::shared_ptr<URLSessionUploadTask> task;
        if (handler) {
            task = s.session->uploadTaskWithRequest(request, URL::fileURL(path),
                                                    [&](std::optional<Bytes>, auto, ErrorPtr error) {
                                                        std::lock_guard lock(m);
                                                        handlerError = error;
                                                        done = true;
                                                        cv.notify_all();
                                                    });
        } else {
            task = s.session->uploadTaskWithRequest(request, URL::fileURL(path));
        }
        task->resume();
        if (handler) {
            // No progress callback comes with a completion handler: cut the
            // file once the transfer has read some of it.
            ASSERT_TRUE(eventually([&] { return task->countOfBytesSent() > 0; }, 10s));
            truncate();
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done; }));
        } else {
            ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier(), 10s));
        }
        ErrorPtr error = handler ? handlerError : s.delegate->error(task->taskIdentifier());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "NSPOSIXErrorDomain") << error->description();
        EXPECT_EQ(error->code(), EIO);
        EXPECT_TRUE(isFileError(*error, path));
        EXPECT_LT(task->countOfBytesSent(), std::int64_t{24} << 20);
    }
}

TEST(Timeouts, ResourceLimitEndsASlowTransfer) {
    Peer peer(certs().leaf);
    auto config = URLSessionConfiguration::defaultSessionConfiguration();
    config.setTimeoutIntervalForResource(0.5);
    SessionUnderTest s(config);
    auto task = s.session->dataTaskWithURL(peer.url("/drip?n=40&ms=50"));
    task->resume();
    ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier()));
    ASSERT_TRUE(s.delegate->error(task->taskIdentifier()));
    EXPECT_EQ(s.delegate->error(task->taskIdentifier())->code(), -1001);
}

TEST(Timeouts, SuspendedTimeDoesNotCount) {
    Peer peer(certs().leaf);
    auto config = URLSessionConfiguration::defaultSessionConfiguration();
    config.setTimeoutIntervalForRequest(2.0);
    config.setTimeoutIntervalForResource(3.0);
    SessionUnderTest s(config);
    std::atomic<bool> once{false};
    s.delegate->onData = [&](const auto& task, const Bytes&) {
        if (!once.exchange(true)) task->suspend();
    };
    auto task = s.session->dataTaskWithURL(peer.url("/drip?n=8&ms=50"));
    task->resume();
    ASSERT_TRUE(eventually([&] { return task->state() == URLSessionTask::State::Suspended; }));
    std::this_thread::sleep_for(3200ms);  // past both limits, had the clock run
    EXPECT_EQ(s.delegate->completions(task->taskIdentifier()), 0);
    task->resume();
    ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier()));
    auto error = s.delegate->error(task->taskIdentifier());
    EXPECT_FALSE(error) << error->description();
    EXPECT_EQ(s.delegate->body(task->taskIdentifier()), "xxxxxxxx");
}

// A request that waits for a connection, because its host already has as
// many as the session allows, is not idle: its idle time-out counts from
// when it is under way. Its resource time-out still counts from its resume.
// The one connection is held by a first request, suspended mid-body (its own
// clocks stand still), until the test lets it go.
TEST(Timeouts, AWaitForAConnectionIsNotIdleButCountsTowardsTheResourceLimit) {
    Peer peer(certs().leaf, /*plain=*/true);
    struct Case {
        const char* name;
        double idle;      // the waiting request's own time-out
        double resource;  // the session's; 0 leaves the default
    };
    for (const Case c : {Case{"idle", 1.5, 0}, Case{"resource", 60, 1.5}}) {
        SCOPED_TRACE(c.name);
        auto config = URLSessionConfiguration::defaultSessionConfiguration();
        config.setHTTPMaximumConnectionsPerHost(1);
        if (c.resource > 0) config.setTimeoutIntervalForResource(c.resource);
        SessionUnderTest s(config);
        auto first = s.session->dataTaskWithURL(peer.url("/drip?n=1000&ms=20"));
        const std::uint64_t firstId = first->taskIdentifier();
        s.delegate->onData = [firstId](const auto& task, const Bytes&) {
            if (task->taskIdentifier() == firstId) task->suspend();
        };
        first->resume();
        ASSERT_TRUE(eventually([&] { return first->state() == URLSessionTask::State::Suspended; }));

        URLRequest request(peer.url("/small"));
        request.setTimeoutInterval(c.idle);
        auto second = s.session->dataTaskWithRequest(request);
        const auto resumed = std::chrono::steady_clock::now();
        second->resume();
        if (c.resource == 0) {
            // Well past its idle time-out, waiting all the while.
            std::this_thread::sleep_for(std::chrono::duration<double>(2 * c.idle));
            if (auto early = s.delegate->error(second->taskIdentifier()))
                ADD_FAILURE() << "it failed while it waited for a connection: " << early->description();
            EXPECT_EQ(s.delegate->completions(second->taskIdentifier()), 0);
            first->cancel();
            ASSERT_TRUE(s.delegate->waitComplete(second->taskIdentifier()));
            auto error = s.delegate->error(second->taskIdentifier());
            EXPECT_FALSE(error) << error->description();
            EXPECT_EQ(s.delegate->body(second->taskIdentifier()), "hello");
        } else {
            ASSERT_TRUE(s.delegate->waitComplete(second->taskIdentifier()));
            const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - resumed;
            auto error = s.delegate->error(second->taskIdentifier());
            ASSERT_TRUE(error) << "it ran past its resource time-out";
            EXPECT_EQ(error->code(), URLError::TimedOut);
            EXPECT_GE(waited.count(), c.resource * 0.9);
            EXPECT_LT(waited.count(), 20.0) << "the idle time-out, not the resource one, ended it";
            // The first, suspended, has not run out of time meanwhile.
            EXPECT_EQ(s.delegate->completions(firstId), 0);
        }
    }
}

TEST(DownloadFile, UnwritableTemporaryFolderFailsWithCannotWrite) {
    Peer peer(certs().leaf);
    SessionUnderTest s;
    std::string saved = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", "/nonexistent-folder-for-test", 1);
    auto task = s.session->downloadTaskWithRequest(URLRequest(peer.url("/small")));
    task->resume();
    bool done = s.delegate->waitComplete(task->taskIdentifier());
    if (saved.empty())
        ::unsetenv("TMPDIR");
    else
        ::setenv("TMPDIR", saved.c_str(), 1);
    ASSERT_TRUE(done);
    ASSERT_TRUE(s.delegate->error(task->taskIdentifier()));
    EXPECT_EQ(s.delegate->error(task->taskIdentifier())->code(), -3003);
}

}  // namespace
}  // namespace pellix::platform::urltest
