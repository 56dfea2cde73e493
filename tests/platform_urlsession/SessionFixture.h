// Shared pieces of the URL-session tests: the HTTPS peer, a recording
// delegate and waiting helpers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/URLSession.h"
#include "support/TestCerts.h"
#include "support/TestSupport.h"

namespace pellix::platform::urltest {

using namespace std::chrono_literals;

// The Node.js HTTPS peer (tests/peers/https/server.js) on a free port of
// `host`, a loopback address (127.0.0.2 is another origin than 127.0.0.1;
// the test certificates name only 127.0.0.1 and localhost).
class Peer {
public:
    // `extra`: more of the peer's options (--log, --proxy-auth <v>, ...).
    Peer(const test::TestCerts::Pair& pair, bool plain = false, const std::string& host = "127.0.0.1",
         const std::vector<std::string>& extra = {}) {
        // Builds the peer's command line with port 0; the port actually used is not known until
        // the peer reports it on its "listening" line below.
        std::vector<std::string> argv = {"node", test::sourceDir() + "/tests/peers/https/server.js", "--port", "0",
                                         "--cert", pair.cert, "--key", pair.key, "--host", host};
        // The same flag picks the http scheme for base_ below, so a plain peer's URLs start with
        // http.
        if (plain) argv.push_back("--plain");
        argv.insert(argv.end(), extra.begin(), extra.end());
        process_ = std::make_unique<test::Process>(argv);
        // Blocks until the peer prints a line matching the pattern and returns the captured
        // digits; an empty result means it never got that far, and the constructor throws with the
        // peer's error output so the failing test shows why.
        auto port = process_->waitForLine("listening (\\d+)");
        if (!port) throw std::runtime_error("peer did not start: " + process_->errorOutput());
        port_ = std::stoi(*port);
        base_ = std::string(plain ? "http" : "https") + "://" + host + ":" + std::to_string(port_);
    }
    int port() const { return port_; }
    URL url(const std::string& path) const { return *URL::parse(base_ + path); }
    const std::string& base() const { return base_; }
    // What the peer printed so far (with --log, a line per request).
    std::string output() const { return process_->output(); }

private:
    std::unique_ptr<test::Process> process_;
    int port_ = 0;
    std::string base_;
};

// Records every callback as a short text, per task, and answers the
// questions as configured.
class Recorder : public URLSessionDelegate {
public:
    using Disposition = URLAuthenticationChallenge::Disposition;

    // The set implements() reports to the session. By default it holds only the task-level
    // challenge, so every other optional method counts as absent unless a test adds it.
    std::set<Method> implemented = {Method::TaskDidReceiveChallenge};
    // When false, didReceiveData stops keeping body bytes, and body() then returns empty. The
    // "data" event is still recorded and onData is still called.
    bool keepBodies = true;
    // The automatic answer to both kinds of challenge. UseCredential is paired with a credential
    // for the server's trust; every other disposition is paired with no credential.
    Disposition trustAnswer = Disposition::PerformDefaultHandling;
    // Called on the delegate queue instead of the automatic answers, when set.
    std::function<void(const TaskPtr&, ChallengeCompletion)> onChallenge;
    // Like onChallenge, onRedirect, onResponse and onNeedStream take over the answer and must call
    // their completion. onData, onSent and onDownloaded only observe, after recording.
    std::function<void(const TaskPtr&, std::shared_ptr<const HTTPURLResponse>, URLRequest, RedirectCompletion)>
        onRedirect;
    std::function<void(const DataTaskPtr&, ResponseCompletion)> onResponse;
    std::function<void(const TaskPtr&, BodyStreamCompletion)> onNeedStream;
    std::function<void(const URL&)> onDownloaded;
    std::function<void(const DataTaskPtr&, const Bytes&)> onData;
    std::function<void(const TaskPtr&)> onSent;

    // The session asks this to decide which optional callbacks to make.
    bool implements(Method m) const override { return implemented.count(m) != 0; }

    // Any session event counts for waitInvalid, which waits only for sessionEvents_ to be
    // non-empty.
    void didBecomeInvalid(const SessionPtr&, ErrorPtr) override {
        std::lock_guard lock(mutex_);
        sessionEvents_.push_back("invalid");
        cv_.notify_all();
    }
    void didReceiveChallenge(const SessionPtr&, const URLAuthenticationChallenge& c,
                             ChallengeCompletion completion) override {
        // Session-level challenges are filed under task id 0 in events_.
        record(0, "session-challenge");
        lastTrust_ = c.serverTrust();
        completion(trustAnswer, trustAnswer == Disposition::UseCredential
                                    ? URLCredential::credentialForTrust(c.serverTrust())
                                    : nullptr);
    }
    void didReceiveChallenge(const SessionPtr&, const TaskPtr& task, const URLAuthenticationChallenge& c,
                             ChallengeCompletion completion) override {
        // Trust and host are stored under the lock before answering, so lastTrust() and
        // challengeHost() reflect this challenge even when onChallenge answers later.
        record(task->taskIdentifier(), "challenge");
        {
            std::lock_guard lock(mutex_);
            lastTrust_ = c.serverTrust();
            challengeHost_ = c.host();
        }
        if (onChallenge) return onChallenge(task, completion);
        completion(trustAnswer, trustAnswer == Disposition::UseCredential
                                    ? URLCredential::credentialForTrust(c.serverTrust())
                                    : nullptr);
    }
    void willPerformHTTPRedirection(const SessionPtr&, const TaskPtr& task, std::shared_ptr<const HTTPURLResponse> r,
                                    URLRequest next, RedirectCompletion completion) override {
        record(task->taskIdentifier(), "redirect " + std::to_string(r->statusCode()));
        if (onRedirect) return onRedirect(task, r, std::move(next), completion);
        // By default the redirect is followed with the proposed request unchanged.
        completion(std::move(next));
    }
    void needNewBodyStream(const SessionPtr&, const TaskPtr& task, BodyStreamCompletion completion) override {
        record(task->taskIdentifier(), "need-stream");
        if (onNeedStream) return onNeedStream(task, completion);
        // By default a fresh body is supplied as a copy of the original request's body stream, or
        // nullptr when that request had none.
        auto s = task->originalRequest().httpBodyStream();
        completion(s ? s->copy() : nullptr);
    }
    void didSendBodyData(const SessionPtr&, const TaskPtr& task, std::int64_t, std::int64_t total,
                         std::int64_t) override {
        record(task->taskIdentifier(), "sent");
        {
            std::lock_guard lock(mutex_);
            // Keeps only the latest total reported, overwriting earlier ones.
            sent_[task->taskIdentifier()] = total;
        }
        if (onSent) onSent(task);
    }
    void didCompleteWithError(const SessionPtr&, const TaskPtr& task, ErrorPtr error) override {
        // On failure the error's code is appended, so a test can compare the exact text.
        record(task->taskIdentifier(), error ? "complete " + std::to_string(error->code()) : "complete");
        std::lock_guard lock(mutex_);
        // Completions are counted rather than flagged, so a test can check that a task completed
        // exactly once. waitComplete waits for the count to pass zero.
        ++completions_[task->taskIdentifier()];
        errors_[task->taskIdentifier()] = error;
        cv_.notify_all();
    }
    void didReceiveResponse(const SessionPtr&, const DataTaskPtr& task, std::shared_ptr<const HTTPURLResponse> r,
                            ResponseCompletion completion) override {
        record(task->taskIdentifier(), "response " + std::to_string(r->statusCode()));
        if (onResponse) return onResponse(task, completion);
        // By default the response is allowed to continue.
        completion(ResponseDisposition::Allow);
    }
    void didReceiveData(const SessionPtr&, const DataTaskPtr& task, const Bytes& data) override {
        record(task->taskIdentifier(), "data");
        if (keepBodies) {
            std::lock_guard lock(mutex_);
            auto& b = bodies_[task->taskIdentifier()];
            b.insert(b.end(), data.begin(), data.end());
        }
        if (onData) onData(task, data);
    }
    void didWriteData(const SessionPtr&, const DownloadTaskPtr& task, std::int64_t, std::int64_t,
                      std::int64_t) override {
        record(task->taskIdentifier(), "written");
    }
    void didFinishDownloadingToURL(const SessionPtr&, const DownloadTaskPtr& task, const URL& location) override {
        record(task->taskIdentifier(), "downloaded");
        if (onDownloaded) onDownloaded(location);
    }

    // Callbacks of one task, consecutive repeats of data / sent / written
    // folded into one.
    std::vector<std::string> events(std::uint64_t task) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        // For example, [response 200, data, data, data, complete] becomes [response 200, data,
        // complete]. Other repeats, such as two "redirect 302" in a row, are all kept.
        for (auto& e : events_[task])
            if (out.empty() || out.back() != e || (e != "data" && e != "sent" && e != "written")) out.push_back(e);
        return out;
    }
    std::vector<std::string> sessionEvents() {
        std::lock_guard lock(mutex_);
        return sessionEvents_;
    }
    bool waitComplete(std::uint64_t task, std::chrono::milliseconds timeout = 30s) {
        std::unique_lock lock(mutex_);
        // operator[] inserts a zero count for a task id never seen, so waiting on such an id times
        // out instead of failing at once.
        return cv_.wait_for(lock, timeout, [&] { return completions_[task] > 0; });
    }
    bool waitInvalid(std::chrono::milliseconds timeout = 30s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return !sessionEvents_.empty(); });
    }
    int completions(std::uint64_t task) {
        std::lock_guard lock(mutex_);
        // These getters also use operator[], so an unknown task yields 0, a null error, an empty
        // body or 0 bytes sent, and gains an empty entry.
        return completions_[task];
    }
    ErrorPtr error(std::uint64_t task) {
        std::lock_guard lock(mutex_);
        return errors_[task];
    }
    std::string body(std::uint64_t task) {
        std::lock_guard lock(mutex_);
        auto& b = bodies_[task];
        return std::string(b.begin(), b.end());
    }
    std::int64_t sent(std::uint64_t task) {
        std::lock_guard lock(mutex_);
        return sent_[task];
    }
    std::shared_ptr<const ServerTrust> lastTrust() {
        std::lock_guard lock(mutex_);
        return lastTrust_;
    }
    std::string challengeHost() {
        std::lock_guard lock(mutex_);
        return challengeHost_;
    }

private:
    // Every per-task event goes through here under the same mutex that guards the other maps, so
    // events() sees callbacks in the order they were recorded.
    void record(std::uint64_t task, std::string event) {
        std::lock_guard lock(mutex_);
        events_[task].push_back(std::move(event));
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::uint64_t, std::vector<std::string>> events_;
    std::vector<std::string> sessionEvents_;
    std::map<std::uint64_t, int> completions_;
    std::map<std::uint64_t, ErrorPtr> errors_;
    std::map<std::uint64_t, Bytes> bodies_;
    std::map<std::uint64_t, std::int64_t> sent_;
    std::shared_ptr<const ServerTrust> lastTrust_;
    std::string challengeHost_;
};

// A certificate set shared by the tests of one process, with the CA made
// the system's trust store for "default handling".
inline test::TestCerts& certs() {
    // Each call returns the same process-wide set, so certificates and the system store are set up
    // once for all tests.
    return test::TestCerts::processWideAsSystemStore();
}

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Waits until pred holds (polling), or the timeout.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 30s) {
    // Polls every 5 ms until the deadline.
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // pred is checked once more after the deadline, so a condition that turned true during the
    // last sleep still counts as met.
    return pred();
}

// A session with a Recorder on its own width-1 queue; invalidated (and its
// invalidation awaited) at the end of the test.
struct SessionUnderTest {
    // The delegate is created before the session, so it exists when sessionWithConfiguration
    // receives it in the constructor.
    std::shared_ptr<Recorder> delegate = std::make_shared<Recorder>();
    std::shared_ptr<URLSession> session;
    explicit SessionUnderTest(URLSessionConfiguration config = URLSessionConfiguration::defaultSessionConfiguration(),
                              std::shared_ptr<OperationQueue> queue = nullptr) {
        session = URLSession::sessionWithConfiguration(config, delegate, queue);
    }
    ~SessionUnderTest() {
        // Waits up to 30 s for didBecomeInvalid, so the session's shutdown happens within the
        // test. The result is ignored, so a session that never reports invalid only slows
        // teardown.
        session->invalidateAndCancel();
        delegate->waitInvalid();
    }
};

}  // namespace pellix::platform::urltest
