// Session configuration: the proxy dictionary, the connections per host, and
// the shared session.
#include <algorithm>

#include "platform/JSON.h"
#include "platform/URLError.h"

#include "SessionFixture.h"
#include "support/ScriptedHttpServer.h"

namespace pellix::platform::urltest {
namespace {

using C = URLSessionConfiguration;

TEST(Proxy, UsedOnlyWhenEnabledWithHostAndPort) {
    Peer proxy(certs().leaf, true);  // a plain server answers absolute-form requests like a proxy
    struct Case {
        const char* name;
        Dictionary proxy;
        int code;  // 0: answered through the proxy
    };
    const std::vector<Case> cases = {
        {"enabled", {{C::kHTTPEnable, 1}, {C::kHTTPProxyHost, "127.0.0.1"}, {C::kHTTPProxyPort, proxy.port()}}, 0},
        {"no port", {{C::kHTTPEnable, 1}, {C::kHTTPProxyHost, "127.0.0.1"}}, -1004},
        {"disabled", {{C::kHTTPEnable, 0}, {C::kHTTPProxyHost, "127.0.0.1"}, {C::kHTTPProxyPort, proxy.port()}}, -1004},
        {"https only", {{C::kHTTPSEnable, 1}, {C::kHTTPSProxyHost, "127.0.0.1"}, {C::kHTTPSProxyPort, proxy.port()}},
         -1004},
    };
    for (const auto& c : cases) {
        auto config = C::defaultSessionConfiguration();
        config.setConnectionProxyDictionary(c.proxy);
        SessionUnderTest s(config);
        // Nothing listens there: only the proxy can answer.
        auto task = s.session->dataTaskWithURL(*URL::parse("http://127.0.0.2:1/small"));
        task->resume();
        ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier())) << c.name;
        auto error = s.delegate->error(task->taskIdentifier());
        EXPECT_EQ(error ? error->code() : 0, c.code) << c.name;
        if (!c.code) {
            EXPECT_EQ(s.delegate->body(task->taskIdentifier()), "hello") << c.name;
        }
    }
}

// A proxy's credential is the proxy's: it follows a redirect to another
// origin while the request still goes through that proxy (in a tunnel's
// CONNECT too), and is dropped when the redirect leaves the proxy or goes
// through another one. The origin behind a tunnel never sees it. The
// credential comes from the request, or from the configuration's fields.
TEST(Proxy, CredentialFollowsARedirectThroughTheSameProxyOnly) {
    const std::string credential = "Basic cHJveHk6cw==";
    Peer proxy(certs().leaf, true, "127.0.0.1", {"--proxy-auth", credential});
    Peer otherProxy(certs().leaf, true, "127.0.0.1", {"--log"});
    Peer tls(certs().leaf);
    const Dictionary viaProxy = {{C::kHTTPEnable, 1}, {C::kHTTPProxyHost, "127.0.0.1"}, {C::kHTTPProxyPort, proxy.port()}};
    struct Case {
        const char* name;
        std::string target;  // where the first origin redirects to
        int httpsProxyPort;  // 0: none
        bool seenByProxy;    // the credential reached the proxy of the second request
    };
    const std::vector<Case> cases = {
        {"other origin, same proxy", "http://127.0.0.3:1/headers", 0, true},
        {"to https, same proxy", tls.base() + "/headers", proxy.port(), true},
        {"to https, no proxy", tls.base() + "/headers", 0, false},
        {"to https, another proxy", tls.base() + "/headers", otherProxy.port(), false},
    };
    for (bool fromConfiguration : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fromConfiguration ? ", configuration's field" : ", request's field"));
            Dictionary proxies = viaProxy;
            if (c.httpsProxyPort) {
                proxies.set(C::kHTTPSEnable, 1);
                proxies.set(C::kHTTPSProxyHost, "127.0.0.1");
                proxies.set(C::kHTTPSProxyPort, c.httpsProxyPort);
            }
            auto config = C::defaultSessionConfiguration();
            config.setConnectionProxyDictionary(proxies);
            if (fromConfiguration) config.setHTTPAdditionalHeaders({{"Proxy-Authorization", credential}});
            SessionUnderTest s(config);
            // Nothing listens at the first origin: only the proxy answers.
            URLRequest request(*URL::parse("http://127.0.0.2:1/redirect/302?to=" + c.target));
            if (!fromConfiguration) request.setValue(credential, "Proxy-Authorization");
            request.setValue("Basic b3JpZ2luOnM=", "Authorization");
            auto task = s.session->dataTaskWithRequest(request);
            task->resume();
            ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier(), 10s));
            auto error = s.delegate->error(task->taskIdentifier());
            ASSERT_FALSE(error) << error->description();
            ASSERT_EQ(task->response()->statusCode(), 200) << s.delegate->body(task->taskIdentifier());
            EXPECT_EQ(task->currentRequest().url().absoluteString(), c.target);
            auto seen = JSON::parse(s.delegate->body(task->taskIdentifier()));
            ASSERT_TRUE(seen && seen->isDictionary()) << s.delegate->body(task->taskIdentifier());
            const Value* got = seen->asDictionary().find("proxy-authorization");
            // Over plain HTTP the proxy answers itself, so what it got is
            // the body; behind a tunnel the origin answers, and must not
            // have been given it.
            const bool plainTarget = c.target.rfind("http:", 0) == 0;
            EXPECT_EQ(got != nullptr, plainTarget && c.seenByProxy);
            EXPECT_FALSE(seen->asDictionary().find("authorization"));
            if (c.httpsProxyPort == otherProxy.port()) {
                const std::string log = otherProxy.output();
                ASSERT_NE(log.find("connect "), std::string::npos) << log;
                EXPECT_EQ(log.find("proxy-authorization"), std::string::npos) << log;
            }
        }
    }
}

// A proxy's credential goes to a proxy only: an origin the request reaches
// without one (no proxy at all, or one for the other scheme only) never gets
// it, whether the session's configuration or the request carries it.
TEST(Proxy, CredentialGoesToNoOriginReachedWithoutAProxy) {
    const std::string credential = "Basic cHJveHk6cw==";
    Peer httpProxy(certs().leaf, true, "127.0.0.1", {"--proxy-auth", credential});
    Peer tls(certs().leaf);
    Peer plain(certs().leaf, true);
    struct Case {
        const char* name;
        Dictionary proxies;
        URL url;
    };
    const std::vector<Case> cases = {
        {"https origin, an http proxy only",
         {{C::kHTTPEnable, 1}, {C::kHTTPProxyHost, "127.0.0.1"}, {C::kHTTPProxyPort, httpProxy.port()}},
         tls.url("/headers")},
        {"http origin, no proxy", {}, plain.url("/headers")},
    };
    for (bool fromConfiguration : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fromConfiguration ? ", configuration's field" : ", request's field"));
            auto config = C::defaultSessionConfiguration();
            config.setConnectionProxyDictionary(c.proxies);
            if (fromConfiguration) config.setHTTPAdditionalHeaders({{"Proxy-Authorization", credential}});
            SessionUnderTest s(config);
            URLRequest request(c.url);
            if (!fromConfiguration) request.setValue(credential, "Proxy-Authorization");
            auto task = s.session->dataTaskWithRequest(request);
            task->resume();
            ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier()));
            auto error = s.delegate->error(task->taskIdentifier());
            ASSERT_FALSE(error) << error->description();
            auto seen = JSON::parse(s.delegate->body(task->taskIdentifier()));
            ASSERT_TRUE(seen && seen->isDictionary()) << s.delegate->body(task->taskIdentifier());
            EXPECT_FALSE(seen->asDictionary().find("proxy-authorization")) << s.delegate->body(task->taskIdentifier());
        }
    }
}

// A proxy that refuses a tunnel with 407 and a body it takes long to send:
// the task fails as a proxy authentication failure at once, not when the
// proxy is done, and the session's other tasks are not held meanwhile. The
// body is never ended, and is more than the session would read in the time
// the test waits.
TEST(Proxy, ATunnelRefusedWithALongAnswerFailsAtOnceAndHoldsNoOtherTask) {
    std::string reply =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"scripted\"\r\n"
        "Content-Length: 1000000000\r\n\r\n";
    reply.append(std::size_t{48} << 20, 'p');
    test::ScriptedHttpServer proxy(std::move(reply), test::ScriptedHttpServer::After::Hold);
    Peer origin(certs().leaf, true);
    auto config = C::defaultSessionConfiguration();
    config.setConnectionProxyDictionary(
        {{C::kHTTPSEnable, 1}, {C::kHTTPSProxyHost, "127.0.0.1"}, {C::kHTTPSProxyPort, proxy.port()}});
    SessionUnderTest s(config);
    URLRequest tunnelled(*URL::parse("https://127.0.0.1:1/small"));
    tunnelled.setTimeoutInterval(10);
    auto refused = s.session->dataTaskWithRequest(tunnelled);
    refused->resume();
    ASSERT_TRUE(eventually([&] { return proxy.received() == 1; }));
    // Plain HTTP, for which the session has no proxy.
    auto other = s.session->dataTaskWithURL(origin.url("/small"));
    other->resume();
    ASSERT_TRUE(s.delegate->waitComplete(other->taskIdentifier(), 20s)) << "held while the proxy talked";
    EXPECT_EQ(s.delegate->body(other->taskIdentifier()), "hello");
    ASSERT_TRUE(s.delegate->waitComplete(refused->taskIdentifier(), 20s)) << "held while the proxy talked";
    auto error = s.delegate->error(refused->taskIdentifier());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), URLError::UserAuthenticationRequired) << error->description();
    EXPECT_FALSE(refused->response()) << "the proxy's answer was taken for the origin's";
}

// A proxy that will not open a tunnel says why with its status, and the task
// ends with that refusal, the status where the caller can read it: 407 as a
// proxy authentication failure, any other status as a connection the proxy
// would not make. Neither is a lost connection, which a caller may take for a
// passing fault and send again. The transport reads no further than an
// interim answer to the CONNECT: a 407 after a 100 is never seen, and the
// 100 is what the task can name.
TEST(Proxy, ATunnelRefusalCarriesTheProxysStatus) {
    struct Case {
        const char* name;
        std::string reply;
        int code;
        int status;
    };
    const std::vector<Case> cases = {
        {"403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nforbidden", URLError::CannotConnectToHost, 403},
        {"502", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", URLError::CannotConnectToHost, 502},
        {"407",
         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"scripted\"\r\n"
         "Content-Length: 0\r\n\r\n",
         URLError::UserAuthenticationRequired, 407},
        {"100 then 407",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 407 Proxy Authentication Required\r\n"
         "Proxy-Authenticate: Basic realm=\"scripted\"\r\nContent-Length: 0\r\n\r\n",
         URLError::CannotConnectToHost, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScriptedHttpServer proxy(c.reply, test::ScriptedHttpServer::After::Close);
        auto config = C::defaultSessionConfiguration();
        config.setConnectionProxyDictionary(
            {{C::kHTTPSEnable, 1}, {C::kHTTPSProxyHost, "127.0.0.1"}, {C::kHTTPSProxyPort, proxy.port()}});
        SessionUnderTest s(config);
        auto task = s.session->dataTaskWithURL(*URL::parse("https://127.0.0.1:1/small"));
        task->resume();
        ASSERT_TRUE(s.delegate->waitComplete(task->taskIdentifier(), 20s));
        auto error = s.delegate->error(task->taskIdentifier());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), URLError::kDomain);
        EXPECT_EQ(error->code(), c.code) << error->description();
        const Value* status = error->userInfo().find(URLError::kProxyStatusCodeKey);
        ASSERT_TRUE(status) << error->description();
        EXPECT_EQ(status->intValue(), c.status);
        EXPECT_FALSE(task->response()) << "the proxy's answer was taken for the origin's";
    }
}

// Every new TLS connection brings a server-trust challenge, so the count of
// challenged tasks is the count of connections. A round never takes the
// session past its width; a round no bigger than what the session kept runs
// on the kept connections alone, without a handshake. (A full round after a
// first one that reused a connection part-way may open the rest up to the
// width, so only the width bounds it.)
TEST(ConnectionsPerHost, ARoundOpensAtMostTheWidthAndTheNextRoundReusesThem) {
    Peer peer(certs().leaf);
    struct Case {
        int width;
        int perRound;
    };
    for (const Case c : {Case{1, 4}, Case{48, 48}}) {
        auto config = C::defaultSessionConfiguration();
        config.setHTTPMaximumConnectionsPerHost(c.width);
        SessionUnderTest s(config);
        std::vector<std::uint64_t> ids;
        auto round = [&](int count) {
            std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
            for (int i = 0; i < count; ++i) tasks.push_back(s.session->dataTaskWithURL(peer.url("/small")));
            for (auto& t : tasks) t->resume();
            for (auto& t : tasks) {
                ASSERT_TRUE(s.delegate->waitComplete(t->taskIdentifier())) << c.width;
                EXPECT_EQ(s.delegate->body(t->taskIdentifier()), "hello") << c.width;
                ids.push_back(t->taskIdentifier());
            }
        };
        auto connections = [&] {
            int n = 0;
            for (auto id : ids) {
                const auto events = s.delegate->events(id);
                n += static_cast<int>(std::count(events.begin(), events.end(), "challenge"));
            }
            return n;
        };
        round(c.perRound);
        const int kept = connections();
        EXPECT_GE(kept, 1) << c.width;
        EXPECT_LE(kept, c.width) << c.width;
        round(kept);
        EXPECT_EQ(connections(), kept) << "width " << c.width << ": a round the kept connections could carry connected anew";
        round(c.perRound);
        EXPECT_LE(connections(), c.width) << "width " << c.width << ": rounds together went past the width";
    }
}

TEST(SharedSession, AnswersThroughCompletionHandlers) {
    Peer peer(certs().leaf);
    auto shared = URLSession::sharedSession();
    EXPECT_EQ(shared, URLSession::sharedSession());
    std::mutex m;
    std::condition_variable cv;
    int status = 0;
    std::string body;
    shared->dataTaskWithURL(peer.url("/status/503"), [&](std::optional<Bytes> data, auto response, ErrorPtr error) {
              std::lock_guard lock(m);
              EXPECT_FALSE(error);
              status = response ? response->statusCode() : -1;
              if (data) body.assign(data->begin(), data->end());
              cv.notify_all();
          })->resume();
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return status != 0; }));
    EXPECT_EQ(status, 503);
    EXPECT_EQ(body, "status 503");
    shared->invalidateAndCancel();  // ignored for the shared session
    lock.unlock();
    status = 0;
    shared->dataTaskWithURL(peer.url("/small"), [&](auto, auto response, ErrorPtr) {
              std::lock_guard l(m);
              status = response ? response->statusCode() : -1;
              cv.notify_all();
          })->resume();
    lock.lock();
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return status != 0; }));
    EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace pellix::platform::urltest
