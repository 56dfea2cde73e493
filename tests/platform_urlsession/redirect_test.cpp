// Redirects: method and body rules per status, limits, refusals and the
// delegate's say.
#include <algorithm>
#include <cstring>

#include "SessionFixture.h"
#include "platform/JSON.h"

namespace pellix::platform::urltest {
namespace {

using M = URLSessionDelegate::Method;

// One expected outcome per redirect status: the method and body length the echo endpoint reports
// after the POST of "abc" is followed.
struct Rule {
    int status;
    const char* finalMethod;
    int finalLength;
};

class RedirectOf : public ::testing::TestWithParam<Rule> {};

// A POST with a 3-byte body goes through each status and ends at /echo, which reports method,
// length and headers as JSON.
TEST_P(RedirectOf, PostFollowsWithTheRightMethodAndBody) {
    Peer peer(certs().leaf);
    SessionUnderTest s;
    // Declaring the redirect method makes the delegate record a "redirect <status>" event, which
    // is checked below; the redirect is still followed.
    s.delegate->implemented.insert(M::WillPerformHTTPRedirection);
    URLRequest request(peer.url("/redirect/" + std::to_string(GetParam().status) + "?to=/echo"));
    request.setHTTPMethod("POST");
    request.setValue("text/plain", "Content-Type");
    request.setHTTPBody(bytesOf("abc"));
    auto task = s.session->dataTaskWithRequest(request);
    task->resume();
    ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier()));
    ASSERT_FALSE(s.delegate->error(task->taskIdentifier()));
    std::string echo = s.delegate->body(task->taskIdentifier());
    // For 301, 302 and 303 the POST becomes a GET; 307 and 308 keep the method.
    EXPECT_NE(echo.find(std::string("\"method\":\"") + GetParam().finalMethod + "\""), std::string::npos) << echo;
    // Length 3 is the "abc" body resent; 0 means the follow-up dropped it.
    EXPECT_NE(echo.find("\"length\":" + std::to_string(GetParam().finalLength)), std::string::npos) << echo;
    // A body-less follow-up carries no content type.
    EXPECT_EQ(echo.find("content-type") != std::string::npos, GetParam().finalLength > 0) << echo;
    auto events = s.delegate->events(task->taskIdentifier());
    EXPECT_NE(std::find(events.begin(), events.end(), "redirect " + std::to_string(GetParam().status)), events.end());
    // currentRequest tracks the last hop, while originalRequest keeps the caller's URL.
    EXPECT_EQ(task->currentRequest().url().percentEncodedPath(), "/echo");
    EXPECT_EQ(task->originalRequest().url().percentEncodedPath(), "/redirect/" + std::to_string(GetParam().status));
    // The caller's body itself, not a copy of it, in the task's requests: a
    // request's copies share its body's bytes.
    ASSERT_TRUE(task->originalRequest().httpBody());
    EXPECT_EQ(task->originalRequest().httpBody()->data(), request.httpBody()->data());
    if (GetParam().finalLength > 0) {
        ASSERT_TRUE(task->currentRequest().httpBody());
        EXPECT_EQ(task->currentRequest().httpBody()->data(), request.httpBody()->data());
    } else {
        // A follow-up that turned into a GET carries no body at all, not an empty one.
        EXPECT_FALSE(task->currentRequest().httpBody());
    }
}

INSTANTIATE_TEST_SUITE_P(Statuses, RedirectOf,
                         ::testing::Values(Rule{301, "GET", 0}, Rule{302, "GET", 0}, Rule{303, "GET", 0},
                                           Rule{307, "POST", 3}, Rule{308, "POST", 3}),
                         [](const auto& info) { return std::to_string(info.param.status); });

TEST(Redirect, GetThroughEveryStatusReachesTheTarget) {
    Peer peer(certs().leaf);
    SessionUnderTest s;  // delegate without the redirect method: followed silently
    // One session runs five tasks in turn; each task completes before the next starts.
    for (int status : {301, 302, 303, 307, 308}) {
        auto task = s.session->dataTaskWithURL(peer.url("/redirect/" + std::to_string(status) + "?to=/small"));
        task->resume();
        ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier()));
        EXPECT_EQ(s.delegate->body(task->taskIdentifier()), "hello") << status;
        // The response is the target's, not the 3xx.
        EXPECT_EQ(task->response()->statusCode(), 200);
    }
}

TEST(Redirect, LoopFailsWithTooManyRedirects) {
    Peer peer(certs().leaf);
    SessionUnderTest s;
    // /loop/0 keeps redirecting. The task follows until its current request is /loop/16, then
    // fails with -1007 instead of following again.
    auto task = s.session->dataTaskWithURL(peer.url("/loop/0"));
    task->resume();
    ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier()));
    ASSERT_TRUE(s.delegate->error(task->taskIdentifier()));
    EXPECT_EQ(s.delegate->error(task->taskIdentifier())->code(), -1007);
    EXPECT_EQ(task->currentRequest().url().percentEncodedPath(), "/loop/16");
}

TEST(Redirect, FromHttpsToHttpIsNotFollowed) {
    Peer peer(certs().leaf);
    // Built with the same certificate plus the true flag; its base URL is the target of the
    // downgrade.
    Peer plain(certs().leaf, true);
    SessionUnderTest s;
    auto task = s.session->dataTaskWithURL(peer.url("/redirect/302?to=" + plain.base() + "/small"));
    task->resume();
    ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier()));
    // Not following is no error: the task delivers the 302 itself, with its body "redirect".
    EXPECT_FALSE(s.delegate->error(task->taskIdentifier()));
    EXPECT_EQ(task->response()->statusCode(), 302);
    EXPECT_EQ(s.delegate->body(task->taskIdentifier()), "redirect");
}

TEST(Redirect, DelegateCanDeclineAndTheRedirectIsTheAnswer) {
    Peer peer(certs().leaf);
    SessionUnderTest s;
    s.delegate->implemented.insert(M::WillPerformHTTPRedirection);
    s.delegate->implemented.insert(M::DidReceiveResponse);
    // Answering nullopt declines the redirect.
    s.delegate->onRedirect = [](auto&, auto, URLRequest, auto completion) { completion(std::nullopt); };
    auto task = s.session->dataTaskWithURL(peer.url("/redirect/301?to=/small"));
    task->resume();
    ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier()));
    // The decline path in order: the trust challenge, the redirect offer, then the 301 delivered
    // as the response with its own data, then completion.
    EXPECT_EQ(s.delegate->events(task->taskIdentifier()),
              (std::vector<std::string>{"challenge", "redirect 301", "response 301", "data", "complete"}));
    EXPECT_EQ(s.delegate->body(task->taskIdentifier()), "redirect");
}

TEST(Redirect, AuthorizationStaysWithItsOrigin) {
    Peer peer(certs().leaf);
    SessionUnderTest s;
    // Same peer and port, but named localhost instead of 127.0.0.1. The target therefore counts as
    // another origin although it reaches the same server.
    std::string other = "https://localhost:" + std::to_string(peer.port());
    // The relative target stays on the origin and must keep Authorization; the absolute localhost
    // target must lose it.
    for (auto [target, kept] : {std::pair{std::string("/headers"), true}, std::pair{other + "/headers", false}}) {
        URLRequest request(peer.url("/redirect/307?to=" + target));
        request.setValue("Basic YTpi", "Authorization");
        auto task = s.session->dataTaskWithRequest(request);
        task->resume();
        ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier()));
        std::string headers = s.delegate->body(task->taskIdentifier());
        EXPECT_EQ(headers.find("Basic YTpi") != std::string::npos, kept) << target << " " << headers;
    }
}

// Every credential field, the request's and the configuration's, stays with
// its origin; other fields follow the redirect wherever it goes. A proxy's
// credential reaches no origin at all: there is no proxy here.
TEST(Redirect, CredentialsStayWithTheirOrigin) {
    // from, otherPort and otherHost all pass the true flag; otherScheme omits it, and that alone
    // makes its scheme differ. otherHost listens on 127.0.0.2.
    Peer from(certs().leaf, true);
    Peer otherPort(certs().leaf, true);
    Peer otherHost(certs().leaf, true, "127.0.0.2");
    Peer otherScheme(certs().leaf);
    auto config = URLSessionConfiguration::defaultSessionConfiguration();
    // The configuration adds two fields to every request. The token must behave as a credential;
    // the trace is an ordinary field that follows.
    config.setHTTPAdditionalHeaders({{"X-HOS-Security-Token", "cfg-token"}, {"X-Config-Trace", "c-1"}});
    SessionUnderTest s(config);
    // Lower case, because the /headers echo reports names that way and they are looked up below as
    // keys.
    const std::vector<std::pair<std::string, std::string>> credentials = {{"authorization", "Basic YTpi"},
                                                                          {"proxy-authorization", "Basic cHJveHk="},
                                                                          {"cookie", "sid=s3cret"},
                                                                          {"pellix", "door-key"},
                                                                          {"x-hos-security-token", "cfg-token"}};
    struct Target {
        const char* name;
        std::string base;
        bool sameOrigin;
    };
    for (const Target& target : {Target{"same origin", from.base(), true}, Target{"other port", otherPort.base(), false},
                                 Target{"other host", otherHost.base(), false},
                                 Target{"other scheme", otherScheme.base(), false}}) {
        for (int status : {302, 307}) {
            SCOPED_TRACE(std::string(target.name) + " " + std::to_string(status));
            // Each target is reached through both a 302 and a 307, so the stripping must not
            // depend on the status.
            URLRequest request(from.url("/redirect/" + std::to_string(status) + "?to=" + target.base + "/headers"));
            for (const auto& [name, value] : credentials)
                if (name != "x-hos-security-token") request.setValue(value, name);
            request.setValue("t-1", "X-Trace");
            auto task = s.session->dataTaskWithRequest(request);
            task->resume();
            ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier(), 10s));
            ASSERT_FALSE(s.delegate->error(task->taskIdentifier()));
            ASSERT_EQ(task->response()->statusCode(), 200);
            auto seen = JSON::parse(s.delegate->body(task->taskIdentifier()));
            ASSERT_TRUE(seen && seen->isDictionary()) << s.delegate->body(task->taskIdentifier());
            const Dictionary& headers = seen->asDictionary();
            for (const auto& [name, value] : credentials) {
                const Value* got = headers.find(name);
                // For the same-origin target, four of the five fields arrive with their values.
                // For the three other targets, none does.
                EXPECT_EQ(got != nullptr, target.sameOrigin && name != "proxy-authorization") << name;
                if (got) {
                    EXPECT_EQ(got->asString(), value) << name;
                }
            }
            // Non-credential fields, from the request and from the configuration alike, arrive on
            // every target, cross-origin included.
            ASSERT_TRUE(headers.find("x-trace"));
            EXPECT_EQ(headers.find("x-trace")->asString(), "t-1");
            ASSERT_TRUE(headers.find("x-config-trace"));
        }
    }
}

// A Host field the caller set names its origin, and a Referer's query may
// hold a token: neither goes to another origin. A Referer without a query
// does, and the same origin gets both as they were set.
TEST(Redirect, CallersHostAndAQueriedRefererStayWithTheirOrigin) {
    Peer from(certs().leaf, true);
    Peer other(certs().leaf, true, "127.0.0.2");
    SessionUnderTest s;
    struct Case {
        const char* name;
        std::string target;
        std::string referer;
        bool sameOrigin;
        bool refererKept;
    };
    const std::vector<Case> cases = {
        {"same origin", from.base(), "https://app.test/page?token=s3cret", true, true},
        {"other origin, queried referer", other.base(), "https://app.test/page?token=s3cret", false, false},
        {"other origin, plain referer", other.base(), "https://app.test/page", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        URLRequest request(from.url("/redirect/302?to=" + c.target + "/headers"));
        request.setValue("alias.test", "Host");
        request.setValue(c.referer, "Referer");
        auto task = s.session->dataTaskWithRequest(request);
        task->resume();
        ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier(), 10s));
        ASSERT_FALSE(s.delegate->error(task->taskIdentifier()));
        ASSERT_EQ(task->response()->statusCode(), 200);
        auto seen = JSON::parse(s.delegate->body(task->taskIdentifier()));
        ASSERT_TRUE(seen && seen->isDictionary()) << s.delegate->body(task->taskIdentifier());
        const Dictionary& headers = seen->asDictionary();
        ASSERT_TRUE(headers.find("host"));
        EXPECT_EQ(headers.find("host")->asString(),
                  c.sameOrigin ? "alias.test" : "127.0.0.2:" + std::to_string(other.port()));
        const Value* referer = headers.find("referer");
        // Across origins the queried Referer is dropped and the plain one survives. In both kept
        // cases it arrives unchanged.
        EXPECT_EQ(referer != nullptr, c.refererKept);
        if (referer) {
            EXPECT_EQ(referer->asString(), c.referer);
        }
    }
}

// A body is not sent to another origin on the server's word: the redirect
// is the answer. A redirect that turns the request into a GET is followed.
TEST(Redirect, BodyIsNotSentToAnotherOrigin) {
    Peer from(certs().leaf, true);
    Peer other(certs().leaf, true, "127.0.0.2");
    SessionUnderTest s;
    struct Case {
        int status;
        const char* method;
        bool followed;
    };
    // 307 and 308 keep method and body, and a 301 PUT is expected to count as body-carrying too,
    // so none of these is sent to 127.0.0.2. 303 turns the POST into a body-less GET, which may
    // go.
    for (const Case& c : {Case{307, "POST", false}, Case{308, "PUT", false}, Case{301, "PUT", false},
                          Case{303, "POST", true}}) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
        URLRequest request(from.url("/redirect/" + std::to_string(c.status) + "?to=" + other.base() + "/echo"));
        request.setHTTPMethod(c.method);
        request.setHTTPBody(bytesOf("the caller's body"));
        auto task = s.session->dataTaskWithRequest(request);
        task->resume();
        ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier(), 10s));
        ASSERT_FALSE(s.delegate->error(task->taskIdentifier()));
        std::string body = s.delegate->body(task->taskIdentifier());
        if (c.followed) {
            EXPECT_EQ(task->response()->statusCode(), 200);
            EXPECT_NE(body.find("\"method\":\"GET\""), std::string::npos) << body;
            EXPECT_NE(body.find("\"length\":0"), std::string::npos) << body;
        } else {
            // When not followed, the task delivers the redirect's own status and body, and the
            // current request stays on 127.0.0.1.
            EXPECT_EQ(task->response()->statusCode(), c.status);
            EXPECT_EQ(body, "redirect");
            EXPECT_EQ(task->currentRequest().url().host(), "127.0.0.1");
        }
    }
}

// A host stream that cannot be replayed.
class OneShotStream : public InputStream {
public:
    void open() override { status_ = Status::Open; }
    void close() override { status_ = Status::Closed; }
    // Copies the unread rest, capped at max, and advances offset_. Once the data is used up it
    // returns 0 and never rewinds, so the body can be read only once.
    std::int64_t read(std::uint8_t* buffer, std::size_t max) override {
        std::size_t n = std::min(max, data_.size() - offset_);
        std::memcpy(buffer, data_.data() + offset_, n);
        offset_ += n;
        return static_cast<std::int64_t>(n);
    }
    Status streamStatus() const override { return status_; }
    ErrorPtr streamError() const override { return nullptr; }

private:
    // 13 bytes, the length the echo must report after a successful resend.
    std::string data_ = "streamed body";
    std::size_t offset_ = 0;
    Status status_ = Status::NotOpen;
};

TEST(Redirect, StreamedBodyIsReplacedForA307) {
    Peer peer(certs().leaf);
    struct Case {
        std::shared_ptr<InputStream> stream;
        bool askDelegate;
        int code;  // 0: success
    };
    // A data-backed stream with the delegate asked for a fresh one, the same kind with no delegate
    // method, and the one-shot stream with none, which must fail with -1021.
    for (auto c : {Case{InputStream::withData(bytesOf("streamed body")), true, 0},
                   Case{InputStream::withData(bytesOf("streamed body")), false, 0},
                   Case{std::make_shared<OneShotStream>(), false, -1021}}) {
        SessionUnderTest s;
        // With NeedNewBodyStream declared, the session asks the delegate for a new stream. Without
        // it, a data-backed stream is still resent.
        if (c.askDelegate) s.delegate->implemented.insert(M::NeedNewBodyStream);
        URLRequest request(peer.url("/redirect/307?to=/echo"));
        request.setHTTPMethod("POST");
        request.setHTTPBodyStream(c.stream);
        auto task = s.session->uploadTaskWithStreamedRequest(request);
        task->resume();
        ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier()));
        auto error = s.delegate->error(task->taskIdentifier());
        EXPECT_EQ(error ? error->code() : 0, c.code);
        if (!c.code) {
            EXPECT_NE(s.delegate->body(task->taskIdentifier()).find("\"length\":13"), std::string::npos);
        }
        auto events = s.delegate->events(task->taskIdentifier());
        // Exactly one need-stream event when the method is declared, none otherwise.
        EXPECT_EQ(std::count(events.begin(), events.end(), "need-stream"), c.askDelegate ? 1 : 0);
    }
}

}  // namespace
}  // namespace pellix::platform::urltest
