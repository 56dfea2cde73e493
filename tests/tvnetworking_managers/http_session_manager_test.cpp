// TVHTTPSessionManager against real peers: every verb, the multipart upload,
// base URLs, the pinning refusal, serializer failures and pinning on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "ManagerFixture.h"
#include "TVNetworking/TVHTTPResponseSerializer.h"
#include "TVNetworking/TVHTTPSessionManager.h"
#include "platform/NotificationCenter.h"
#include "platform/URLError.h"

namespace pellix::tvtest {
namespace {

using platform::Dictionary;
using platform::Value;

// Records what a manager's success or failure block received. The blocks capture `this`, so a
// Result must stay in place and outlive the request it serves; each test keeps one on its stack
// for one request and pumps until it finishes.
struct Result {
    // Atomic because the tests read them in pump predicates; each callback adds one, so a second
    // call of either block would show as 2.
    std::atomic<int> successes{0}, failures{0};
    TVURLSessionTaskPtr task;
    TVResponseObject object;
    platform::ErrorPtr error;
    // Set from inside the block, so it tells which thread ran the block, not which thread read the
    // flag.
    bool onMain = false;
    TVHTTPSessionManager::Success success() {
        return [this](const TVURLSessionTaskPtr& t, const TVResponseObject& o) {
            task = t;
            object = o;
            onMain = platform::RunLoop::isMainThread();
            ++successes;
        };
    }
    TVHTTPSessionManager::Failure failure() {
        return [this](const TVURLSessionTaskPtr& t, const platform::ErrorPtr& e) {
            task = t;
            error = e;
            onMain = platform::RunLoop::isMainThread();
            ++failures;
        };
    }
    // True once either block ran; a test then checks which one by its counter.
    bool finished() const { return successes + failures > 0; }
    // Precondition: a success with a parsed JSON value, since it dereferences the value unchecked.
    const Value& json() const { return *object.value(); }
};

class HTTPSessionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Installs the test CA as the system store before the manager is made, so the peer's leaf
        // certificate passes the default trust evaluation.
        certs();
        peer_ = httpsPeer(certs().leaf);
        manager_ = TVHTTPSessionManager::create(*platform::URL::parse(peer_->base()));
    }
    // Cancels what is left and waits until every completion notification of this manager's tasks
    // has arrived, so none reaches the next test's observers.
    void TearDown() override { endAndDrain(manager_); }
    std::unique_ptr<NodePeer> peer_;
    std::shared_ptr<TVHTTPSessionManager> manager_;
};

TEST_F(HTTPSessionManagerTest, EveryVerbReachesTheServer) {
    // Keys are serialized sorted ("n" before "name") and the space becomes %20, which gives the
    // expected query string below.
    const Value params = Dictionary{{"name", "门 1"}, {"n", 2}};
    struct Verb {
        std::string method;
        bool queryInURL;
    };
    // `queryInURL` marks the verbs whose parameters go into the URL (GET, DELETE); the others send
    // them as a form-encoded body.
    for (const Verb& v : {Verb{"GET", true}, Verb{"POST", false}, Verb{"PUT", false}, Verb{"PATCH", false},
                          Verb{"DELETE", true}}) {
        Result r;
        TVURLSessionTaskPtr task;
        if (v.method == "GET") task = manager_->GET("echo", params, r.success(), r.failure());
        if (v.method == "POST") task = manager_->POST("echo", params, r.success(), r.failure());
        if (v.method == "PUT") task = manager_->PUT("echo", params, r.success(), r.failure());
        if (v.method == "PATCH") task = manager_->PATCH("echo", params, r.success(), r.failure());
        if (v.method == "DELETE") task = manager_->DELETE("echo", params, r.success(), r.failure());
        // The task is returned at once; only its outcome waits for the pump.
        ASSERT_TRUE(task) << v.method;
        ASSERT_TRUE(pumpUntil([&] { return r.finished(); })) << v.method;
        ASSERT_EQ(r.successes, 1) << v.method << " " << (r.error ? r.error->description() : "");
        EXPECT_TRUE(r.onMain);
        // The block receives the very task object the call returned, not another wrapper for it.
        EXPECT_EQ(r.task, task);
        EXPECT_EQ(r.json().get("method")->asString(), v.method);
        const std::string query = "n=2&name=%E9%97%A8%201";
        if (v.queryInURL) {
            EXPECT_EQ(r.json().get("url")->asString(), "/echo?" + query) << v.method;
            // The peer's echo reports a body length; a verb that puts the query in the URL sends
            // an empty body.
            EXPECT_EQ(r.json().get("length")->intValue(), 0);
        } else {
            EXPECT_EQ(r.json().get("url")->asString(), "/echo") << v.method;
            // For body verbs the body is exactly the query string, so its byte count equals
            // query.size().
            EXPECT_EQ(r.json().get("length")->intValue(), static_cast<std::int64_t>(query.size())) << v.method;
            EXPECT_EQ(r.json().get("headers")->get("content-type")->asString(),
                      "application/x-www-form-urlencoded");
        }
    }

    // HEAD: the success block gets the task only.
    std::atomic<int> heads{0};
    TVURLSessionTaskPtr seen;
    // HEAD's success block takes only the task, as a HEAD reply has no body to serialize.
    auto head = manager_->HEAD(
        "echo", Value(),
        [&](const TVURLSessionTaskPtr& t) {
            seen = t;
            ++heads;
        },
        [&](const TVURLSessionTaskPtr&, const platform::ErrorPtr& e) { ADD_FAILURE() << e->description(); });
    ASSERT_TRUE(pumpUntil([&] { return heads > 0; }));
    EXPECT_EQ(seen, head);
    // The request the task was built from carries the verb, shown without reading any reply.
    EXPECT_EQ(head->originalRequest().httpMethod(), "HEAD");
}

// A body is received into one buffer and handed on without a copy: the raw
// response object, the error that quotes a refused answer, the task's
// completion record and the completion notification all hold those bytes.
// A copy in any of them is a body's worth more memory at the end of a large
// download.
TEST_F(HTTPSessionManagerTest, BodyReachesEveryHolderAsTheSameBuffer) {
    // The raw serializer keeps the body as bytes, so the holders below can be compared with the
    // received buffer by address.
    manager_->setResponseSerializer(TVHTTPResponseSerializer::serializer());
    auto pattern = [](std::size_t n) {
        Bytes b(n);
        // Each byte depends on its position (byte 251 is 0 again, byte 252 is 1), so a shifted or
        // truncated copy would not compare equal.
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
        return b;
    };
    struct Case {
        std::string path;
        Bytes body;
        bool success;
    };
    // One answer the serializer accepts and one it refuses: the peer's status route answers 500
    // with the text "status 500" as body.
    for (const Case& c : {Case{"bytes/600000", pattern(600000), true}, Case{"status/500", bytesOf("status 500"), false}}) {
        std::vector<platform::Dictionary> notified;
        TVURLSessionTaskPtr task;
        // Only this task's: an earlier test's tasks may still be announced.
        auto token = platform::NotificationCenter::defaultCenter().addObserver(
            TVNetworkingTaskDidCompleteNotification, nullptr, nullptr, [&](const platform::Notification& n) {
                // Filters on the task's identity; `task` is assigned right after GET returns,
                // before the pump can deliver this task's notification.
                if (task && n.objectIdentity() == task.get()) notified.push_back(n.userInfo());
            });
        Result r;
        task = manager_->GET(c.path, Value(), r.success(), r.failure());
        // The block and the notification are separate main-queue events, so both are waited for
        // before anything is read.
        ASSERT_TRUE(pumpUntil([&] { return r.finished() && !notified.empty(); })) << c.path;
        platform::NotificationCenter::defaultCenter().removeObserver(token);

        // The task's completion record keeps the received bytes; its buffer is the reference every
        // other holder is checked against.
        auto info = task->completionUserInfo();
        ASSERT_TRUE(info && info->responseData) << c.path;
        const Bytes& received = *info->responseData;
        EXPECT_EQ(received, c.body) << c.path;
        const Value* notifiedData = notified.at(0).find(TVNetworkingTaskDidCompleteResponseDataKey);
        ASSERT_TRUE(notifiedData && notifiedData->isBytes()) << c.path;
        std::vector<const Value*> holders{notifiedData};
        if (c.success) {
            ASSERT_EQ(r.successes, 1) << c.path;
            holders.push_back(r.object.value());
            holders.push_back(notified.at(0).find(TVNetworkingTaskDidCompleteSerializedResponseKey));
        } else {
            ASSERT_EQ(r.failures, 1) << c.path;
            ASSERT_TRUE(r.error);
            // A 500 is outside the default acceptable status codes, so the serializer refuses it
            // with a bad-server-response error.
            EXPECT_EQ(r.error->code(), kTVURLErrorBadServerResponse);
            // The refusing error quotes the body in its user info; that copy must be the same
            // buffer too.
            holders.push_back(r.error->userInfo().find(TVNetworkingOperationFailingURLResponseDataErrorKey));
            // The notification's error is a summary; the record keeps the error itself.
            EXPECT_EQ(info->error, r.error);
        }
        for (const Value* v : holders) {
            ASSERT_TRUE(v && v->isBytes()) << c.path;
            EXPECT_EQ(v->asBytes(), c.body) << c.path;
            // Equal contents alone would pass for a copy; equal data pointers show that one buffer
            // is shared.
            EXPECT_EQ(v->asBytes().data(), received.data()) << c.path << ": a copy instead of the received buffer";
        }
    }
}

// Splits a multipart body into {name: (headers, body)}.
std::map<std::string, std::pair<std::string, std::string>> parseMultipart(const std::string& body,
                                                                          const std::string& boundary) {
    // Parts are keyed by their name; a repeated name keeps only its last part.
    std::map<std::string, std::pair<std::string, std::string>> parts;
    const std::string delimiter = "--" + boundary;
    std::size_t pos = body.find(delimiter);
    // Example with boundary B: "--B\r\nH\r\n\r\nk-1\r\n--B--" gives headers "H" and content "k-1";
    // the next pass finds "--" after "--B" and stops.
    while (pos != std::string::npos) {
        pos += delimiter.size();
        if (body.compare(pos, 2, "--") == 0) break;
        // Skips the CRLF that ends a delimiter line.
        pos += 2;  // CRLF
        std::size_t headEnd = body.find("\r\n\r\n", pos);
        // The content ends at the CRLF that opens the next delimiter, so that CRLF is not part of
        // the content.
        std::size_t next = body.find("\r\n" + delimiter, headEnd);
        if (headEnd == std::string::npos || next == std::string::npos) break;
        std::string headers = body.substr(pos, headEnd - pos);
        std::string content = body.substr(headEnd + 4, next - headEnd - 4);
        auto n = headers.find("name=\"");
        // Takes the text between name=" and the next quote as the part's name.
        std::string name = headers.substr(n + 6, headers.find('"', n + 6) - n - 6);
        parts[name] = {headers, content};
        // Lands on the next delimiter's "--" so the loop's next step can test for the closing
        // "--".
        pos = next + 2;
    }
    return parts;
}

TEST_F(HTTPSessionManagerTest, MultipartUploadRoundTrip) {
    auto helper = helperPeer();
    // A manager without a base URL, so the helper's absolute URL is used as given.
    auto plain = TVHTTPSessionManager::manager();
    plain->setResponseSerializer(TVHTTPResponseSerializer::serializer());
    Bytes image(150000);
    // A byte pattern that changes along the file, so any reordered or dropped slice fails the
    // comparison.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
    std::atomic<std::int64_t> uploaded{0};
    Result r;
    auto task = plain->POST(
        helper->url("/raw"), Dictionary{{"api_key", "k-1"}, {"api_secret", "s 2"}},
        [&](TVMultipartFormData& form) { form.appendPartWithFileData(image, "image_file", "card.jpg", "image/jpeg/png"); },
        [&](TVProgress& p) { uploaded = p.completedUnitCount(); }, r.success(), r.failure());
    ASSERT_TRUE(task);
    // A multipart body makes the request an upload task rather than a data task.
    EXPECT_EQ(task->kind(), TVURLSessionTask::Kind::Upload);
    ASSERT_TRUE(pumpUntil([&] { return r.finished(); }));
    // This manager is not the fixture's, so TearDown does not end it.
    plain->invalidateSessionCancelingTasks(false);
    ASSERT_EQ(r.successes, 1) << r.error->description();

    // The helper's /raw route echoes the request body and reports the request's Content-Type in
    // this header; the boundary is taken from there.
    auto contentType = r.task->response()->valueForHTTPHeaderField("X-Request-Content-Type");
    ASSERT_TRUE(contentType);
    const std::string marker = "boundary=";
    ASSERT_NE(contentType->find("multipart/form-data"), std::string::npos);
    // Everything after "boundary=" is taken as the boundary, so the header is expected to end with
    // it.
    std::string boundary = contentType->substr(contentType->find(marker) + marker.size());
    auto parts = parseMultipart(textOf(r.object.value()->asBytes()), boundary);
    // Two parameter parts plus the file part.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts["api_key"].second, "k-1");
    EXPECT_EQ(parts["api_secret"].second, "s 2");
    EXPECT_NE(parts["image_file"].first.find("filename=\"card.jpg\""), std::string::npos);
    EXPECT_NE(parts["image_file"].first.find("Content-Type: image/jpeg/png"), std::string::npos);
    EXPECT_EQ(parts["image_file"].second, textOf(image));
    // The last progress count equals the size of the echoed body, that is, every byte of the
    // upload was counted once.
    EXPECT_EQ(uploaded.load(), static_cast<std::int64_t>(r.object.value()->asBytes().size()));
}

// An answer of 32 KiB that inflates to 32 MiB, faster than the manager's
// reader takes it in: the request still ends, with the whole body.
TEST_F(HTTPSessionManagerTest, CompressedAnswerEndsWithItsWholeBody) {
    // 32 << 20 = 33554432 bytes, 32 MiB.
    constexpr std::size_t kSize = 32u << 20;
    manager_->setResponseSerializer(TVHTTPResponseSerializer::serializer());
    Result r;
    ASSERT_TRUE(manager_->GET("gzip/" + std::to_string(kSize), Value(), r.success(), r.failure()));
    ASSERT_TRUE(pumpUntil([&] { return r.finished(); }, 20)) << "the request never ended";
    ASSERT_EQ(r.successes, 1) << r.error->description();
    ASSERT_TRUE(r.object.value() && r.object.value()->isBytes());
    const Bytes& body = r.object.value()->asBytes();
    EXPECT_EQ(body.size(), kSize);
    // The expected body is all zero bytes, which is what the peer's gzip route is taken to inflate
    // to here.
    EXPECT_TRUE(body == Bytes(kSize, 0));
}

TEST_F(HTTPSessionManagerTest, BaseURLGetsTrailingSlashAndRelativePathsResolveBelowIt) {
    // The base URL gains a trailing slash, so "echo" resolves to /api/v1/echo; without it the
    // relative path would replace "v1" and give /api/echo.
    auto withPath = TVHTTPSessionManager::create(*platform::URL::parse(peer_->base() + "/api/v1"));
    EXPECT_EQ(withPath->baseURL()->absoluteString(), peer_->base() + "/api/v1/");
    Result r;
    withPath->GET("echo", Value(), r.success(), r.failure());
    ASSERT_TRUE(pumpUntil([&] { return r.finished(); }));
    // The peer answers 404 (not JSON) for unknown paths; the request line
    // tells where it went.
    ASSERT_TRUE(r.task);
    // Read from the request, not the reply: the peer answers this unknown path with a 404 page, so
    // the task may end in either block.
    EXPECT_EQ(r.task->originalRequest().url().absoluteString(), peer_->base() + "/api/v1/echo");
    withPath->invalidateSessionCancelingTasks(true);

    auto bare = TVHTTPSessionManager::create(*platform::URL::parse(peer_->base()));
    // A base without a path is kept as given: no slash is added.
    EXPECT_EQ(bare->baseURL()->absoluteString(), peer_->base());
    bare->invalidateSessionCancelingTasks(true);

    // Without base URL the string must be absolute.
    auto none = TVHTTPSessionManager::manager();
    // A manager made without a base URL has none, so relative paths have nothing to resolve
    // against.
    EXPECT_FALSE(none->baseURL());
    Result abs;
    none->GET(peer_->url("/echo"), Value(), abs.success(), abs.failure());
    ASSERT_TRUE(pumpUntil([&] { return abs.finished(); }));
    EXPECT_EQ(abs.successes, 1);
    none->invalidateSessionCancelingTasks(false);
}

TEST_F(HTTPSessionManagerTest, PinningNeedsAnHTTPSBaseURL) {
    auto none = TVHTTPSessionManager::manager();
    // Port 1 is never contacted; only the setter's check on the http scheme is exercised.
    auto httpBase = TVHTTPSessionManager::create(*platform::URL::parse("http://127.0.0.1:1/"));
    struct Refusal {
        unsigned mode;
        const char* name;
    };
    for (const auto& k : {Refusal{TVSSLPinningModePublicKey, "TVSSLPinningModePublicKey"},
                          Refusal{TVSSLPinningModeCertificate, "TVSSLPinningModeCertificate"},
                          Refusal{9, "Unknown Pinning Mode"}}) {
        for (const auto& m : {none, httpBase}) {
            auto before = m->securityPolicy();
            try {
                m->setSecurityPolicy(TVSecurityPolicy::policyWithPinningMode(k.mode, TVDataSet{}));
                ADD_FAILURE() << "accepted " << k.name;
            } catch (const platform::Exception& e) {
                EXPECT_EQ(e.name(), "Invalid Security Policy");
                EXPECT_EQ(e.reason(), std::string("A security policy configured with `") + k.name +
                                          "` can only be applied on a manager with a secure base URL (i.e. https)");
            }
            // A refused policy leaves the manager's earlier policy in place.
            EXPECT_EQ(m->securityPolicy(), before);
        }
    }
    auto plainPolicy = TVSecurityPolicy::defaultPolicy();
    // A policy without pinning is accepted even where there is no base URL at all.
    none->setSecurityPolicy(plainPolicy);
    EXPECT_EQ(none->securityPolicy(), plainPolicy);
    auto pinned = TVSecurityPolicy::policyWithPinningMode(TVSSLPinningModeCertificate, TVDataSet{});
    // The fixture's manager has an https base, so a pinning policy is accepted there even with an
    // empty pin set.
    manager_->setSecurityPolicy(pinned);
    EXPECT_EQ(manager_->securityPolicy(), pinned);
    none->invalidateSessionCancelingTasks(true);
    httpBase->invalidateSessionCancelingTasks(true);
}

TEST_F(HTTPSessionManagerTest, RequestSerializationFailureCallsFailureOnceWithoutTask) {
    auto serializer = TVHTTPRequestSerializer::serializer();
    // The block fails serialization by filling the error and returning no query string.
    serializer->setQueryStringSerializationWithBlock(
        [](const platform::URLRequest&, const Value&, platform::ErrorPtr* error) -> std::optional<std::string> {
            *error = platform::Error::make("tvtest", 42);
            return std::nullopt;
        });
    manager_->setRequestSerializer(serializer);
    Result r;
    bool nullTask = false;
    auto task = manager_->GET("echo", Dictionary{{"a", 1}}, r.success(),
                              [&](const TVURLSessionTaskPtr& t, const platform::ErrorPtr& e) {
                                  nullTask = t == nullptr;
                                  r.error = e;
                                  ++r.failures;
                              });
    // No task is made when the request cannot be built; GET returns null.
    EXPECT_FALSE(task);
    // The failure block has not run yet: it is queued, not called from inside GET.
    EXPECT_EQ(r.failures, 0);  // reported asynchronously
    ASSERT_TRUE(pumpUntil([&] { return r.finished(); }));
    // Pumps a little longer so a second failure call would be counted.
    pumpFor(0.1);
    EXPECT_EQ(r.failures, 1);
    EXPECT_TRUE(nullTask);
    EXPECT_EQ(r.error->code(), 42);
    // The failed request left no task registered with the manager.
    EXPECT_TRUE(manager_->tasks().empty());
}

TEST_F(HTTPSessionManagerTest, ReturnedTaskIsRunningAndResumingAgainAnnouncesNothing) {
    std::atomic<int> resumes{0};
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        TVNetworkingTaskDidResumeNotification, nullptr, nullptr, [&](const platform::Notification&) { ++resumes; });
    Result r;
    // The peer's /stall route keeps the request open, so the task is still running when it is
    // resumed again and cancelled.
    auto task = manager_->GET(peer_->url("/stall"), Value(), r.success(), r.failure());
    EXPECT_EQ(task->state(), TVURLSessionTask::State::Running);
    // Resuming a task that is already running must not post a second resume notification.
    task->resume();
    pumpUntil([&] { return resumes > 0; });
    // Waits past the first notification so a late second one would be counted.
    pumpFor(0.2);
    EXPECT_EQ(resumes.load(), 1);
    task->cancel();
    ASSERT_TRUE(pumpUntil([&] { return r.finished(); }));
    EXPECT_EQ(r.failures, 1);
    EXPECT_EQ(r.task, task);
    // Cancelling reports the cancelled URL error through the failure block.
    EXPECT_EQ(r.error->code(), platform::URLError::Cancelled);
    platform::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(HTTPSessionManagerTest, PinnedServersOnTheWire) {
    // Certificate pinning of the CA accepts the peer; pinning another
    // certificate refuses it; public-key pinning alike.
    struct Pinning {
        unsigned mode;
        std::string pinFile;
        bool accepted;
    };
    for (const auto& p : {Pinning{TVSSLPinningModeCertificate, certs().ca.cert, true},
                          Pinning{TVSSLPinningModeCertificate, certs().selfSigned.cert, false},
                          Pinning{TVSSLPinningModePublicKey, certs().leaf.cert, true},
                          Pinning{TVSSLPinningModePublicKey, certs().intermediate.cert, false}}) {
        auto m = TVHTTPSessionManager::create(*platform::URL::parse(peer_->base()));
        // Each case uses a fresh manager so a policy from an earlier case cannot affect it.
        m->setSecurityPolicy(TVSecurityPolicy::policyWithPinningMode(p.mode, TVDataSet{der(p.pinFile)}));
        Result r;
        m->GET("echo", Value(), r.success(), r.failure());
        ASSERT_TRUE(pumpUntil([&] { return r.finished(); }));
        EXPECT_EQ(r.successes, p.accepted ? 1 : 0) << p.pinFile;
        if (!p.accepted) {
            // A refusal by pinning surfaces as a cancelled request.
            EXPECT_EQ(r.error->code(), platform::URLError::Cancelled);
        }
        m->invalidateSessionCancelingTasks(true);
    }

    // The pin-append attack: an unknown server sends the pinned CA along.
    test::TempDir dir;
    // A chain of the self-signed certificate followed by the CA, served with the self-signed key:
    // the pinned CA appears in the chain but did not sign the leaf.
    test::writeFile(dir.file("attack.pem"),
                    test::readFile(certs().selfSigned.cert) + test::readFile(certs().ca.cert));
    auto attacker = httpsPeer(dir.file("attack.pem"), certs().selfSigned.key);
    for (unsigned mode : {TVSSLPinningModeCertificate, TVSSLPinningModePublicKey}) {
        auto m = TVHTTPSessionManager::create(*platform::URL::parse(attacker->base()));
        auto policy = TVSecurityPolicy::policyWithPinningMode(mode, TVDataSet{der(certs().ca.cert)});
        // Invalid certificates are allowed so that only the pin check can decide; the request must
        // still fail because the pinned certificate does not vouch for the served one.
        policy->setAllowInvalidCertificates(true);
        m->setSecurityPolicy(policy);
        Result r;
        m->GET("echo", Value(), r.success(), r.failure());
        ASSERT_TRUE(pumpUntil([&] { return r.finished(); }));
        EXPECT_EQ(r.failures, 1) << mode;
        m->invalidateSessionCancelingTasks(true);
    }
}

TEST_F(HTTPSessionManagerTest, CopyCarriesSerializersAndPolicyButNotQueues) {
    auto policy = TVSecurityPolicy::defaultPolicy();
    policy->setValidatesDomainName(false);
    manager_->setSecurityPolicy(policy);
    // A completion queue is set so that its absence on the copy shows it was not carried over.
    manager_->setCompletionQueue(platform::DispatchQueue::serial("tvtest.copy"));
    auto copy = std::dynamic_pointer_cast<TVHTTPSessionManager>(manager_->copy());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->baseURL()->absoluteString(), manager_->baseURL()->absoluteString());
    // The copy has a serializer object of its own, not a shared one.
    EXPECT_NE(copy->requestSerializer(), manager_->requestSerializer());
    // The policy is copied, not shared, yet keeps its settings, as the next line checks.
    EXPECT_NE(copy->securityPolicy(), policy);
    EXPECT_FALSE(copy->securityPolicy()->validatesDomainName());
    EXPECT_FALSE(copy->completionQueue());
    // A copy opens a session of its own.
    EXPECT_NE(copy->session(), manager_->session());
    EXPECT_NE(copy->description().find("baseURL: " + peer_->base()), std::string::npos);
    copy->invalidateSessionCancelingTasks(true);
}

TEST_F(HTTPSessionManagerTest, ArchiveRoundTrip) {
    // A background configuration gives the session an identifier, which the archive must bring
    // back.
    auto background = TVHTTPSessionManager::create(
        *platform::URL::parse(peer_->base() + "/api"),
        platform::URLSessionConfiguration::backgroundSessionConfiguration("tv.background"));
    background->requestSerializer()->setValue("v1", "X-Archived");
    auto raw = TVHTTPResponseSerializer::serializer();
    raw->setAcceptableStatusCodes(std::set<int>{200, 201});
    background->setResponseSerializer(raw);
    auto policy = TVSecurityPolicy::policyWithPinningMode(TVSSLPinningModeCertificate, TVDataSet{der(certs().ca.cert)});
    background->setSecurityPolicy(policy);

    Dictionary archive;
    background->encodeWithCoder(archive);
    // The configuration itself is not archived; the decoded session still gets its identifier
    // back, as checked below.
    EXPECT_FALSE(archive.contains("sessionConfiguration"));
    auto decoded = TVHTTPSessionManager::initWithCoder(archive);
    // The decoded base URL is normalized again with a trailing slash.
    EXPECT_EQ(decoded->baseURL()->absoluteString(), peer_->base() + "/api/");
    EXPECT_EQ(decoded->session()->configuration().identifier(), std::optional<std::string>("tv.background"));
    EXPECT_EQ(decoded->requestSerializer()->valueForHTTPHeaderField("X-Archived"), std::optional<std::string>("v1"));
    auto decodedRaw = std::dynamic_pointer_cast<TVHTTPResponseSerializer>(decoded->responseSerializer());
    ASSERT_TRUE(decodedRaw);
    EXPECT_EQ(decodedRaw->acceptableStatusCodes(), raw->acceptableStatusCodes());
    EXPECT_EQ(decoded->securityPolicy()->SSLPinningMode(), TVSSLPinningModeCertificate);
    // Compares the pinned keys, so the pin set survives the round trip, not only the mode.
    EXPECT_EQ(decoded->securityPolicy()->pinnedPublicKeys(), policy->pinnedPublicKeys());

    // Only an identifier: a background configuration with it.
    auto fromIdentifier = TVHTTPSessionManager::initWithCoder(Dictionary{{"identifier", "tv.only"}});
    EXPECT_EQ(fromIdentifier->session()->configuration().identifier(), std::optional<std::string>("tv.only"));
    EXPECT_FALSE(fromIdentifier->baseURL());

    // A pinning policy archived with an http base URL is refused on decoding.
    archive.set("baseURL", "http://127.0.0.1:1/");
    // Decoding applies the same rule as the setter: a pinning policy on an http base URL throws.
    EXPECT_THROW(TVHTTPSessionManager::initWithCoder(archive), platform::Exception);

    // These managers are not the fixture's, so each is ended here.
    for (const auto& m : {background, decoded, fromIdentifier}) m->invalidateSessionCancelingTasks(true);
}

}  // namespace
}  // namespace pellix::tvtest
