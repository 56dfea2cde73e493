// When a handler is called: never inside the call that started its request,
// nor inside another handler of the session. A handler that retries on
// every failure, closes or connects the session from inside runs in a block
// of its own on the session's queue, however the request ended: refused on a
// session not connected, failed by a close, by a clean connect, or by the
// broker going away.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "MQTTClient/MQTTLog.h"
#include "SessionTestKit.h"

namespace pellix::test {
namespace {

class SessionHandlerTiming : public ::testing::Test {
protected:
    void SetUp() override { MQTTLog::setLogLevel(0); }

    Broker broker;
};

// Far more retries than the stack held when each refusal called its handler
// at once (it overflowed after about 8,000).
constexpr int kRetries = 20000;

// A handler that makes its request again on every failure, and watches that
// it is never entered again while it runs (depth) nor called inside the call
// that made its request.
struct Retrier {
    using Start = std::function<std::uint16_t(MQTTSession&, std::function<void(platform::ErrorPtr)>)>;

    Retrier(std::shared_ptr<MQTTSession> session, Start start) : session(std::move(session)), start(std::move(start)) {}

    void request() {
        inStart = true;
        start(*session, [this](platform::ErrorPtr error) { answered(error); });
        inStart = false;
    }
    void answered(const platform::ErrorPtr& error) {
        ++calls;
        last = error;
        calledInStart = calledInStart || inStart;
        ++depth;
        deepest = std::max(deepest, depth);
        if (error) {
            lastError = error;
            ++failures;
            // Stop at the first sign of recursion, so that the old fault
            // shows as a failed check rather than a crashed test program.
            if (depth == 1 && (limit == 0 || failures < limit)) {
                onFailure ? onFailure(*this) : request();
            }
        }
        --depth;
    }

    std::shared_ptr<MQTTSession> session;
    Start start;
    // What a failure does instead of requesting again (unset: request again).
    std::function<void(Retrier&)> onFailure;
    int limit = kRetries;
    bool inStart = false;
    bool calledInStart = false;
    int depth = 0;
    int deepest = 0;
    int calls = 0;
    int failures = 0;
    platform::ErrorPtr last;       // of the last call
    platform::ErrorPtr lastError;  // of the last failure
};

struct Kind {
    std::string name;
    Retrier::Start start;
};

std::vector<Kind> requestKinds(const std::string& topic) {
    return {
        {"subscribe",
         [topic](MQTTSession& s, std::function<void(platform::ErrorPtr)> h) {
             return s.subscribeToTopic(topic, 1, [h](platform::ErrorPtr e, const auto&) { h(e); });
         }},
        {"unsubscribe",
         [topic](MQTTSession& s, std::function<void(platform::ErrorPtr)> h) {
             return s.unsubscribeTopic(topic, [h](platform::ErrorPtr e) { h(e); });
         }},
    };
}

// Requests swallowed on their way to the broker: they stay unanswered.
void swallowRequests(Proxy& proxy) {
    proxy.setFilter([](Proxy::Direction d, const platform::Bytes& p) {
        const auto type = p[0] >> 4;
        return d == Proxy::ToBroker && (type == MQTTSubscribe || type == MQTTUnsubscribe) ? Proxy::Drop
                                                                                          : Proxy::Forward;
    });
}

// Each way a subscribe or unsubscribe ends in failure, with a handler that
// makes it again on every failure: each of the many refusals that follow
// is delivered, one at a time, never nested and never inside the call.
TEST_F(SessionHandlerTiming, AHandlerThatRequestsAgainOnEveryFailureNeverRecurses) {
    struct Shape {
        std::string name;
        // Brings the session to where the pending request fails; the
        // request is already made when `end` runs.
        bool connectFirst;
        std::function<void(MQTTSession&, Proxy&)> end;
    };
    const std::vector<Shape> shapes = {
        {"never connected", false, [](MQTTSession&, Proxy&) {}},
        {"close with the request pending", true, [](MQTTSession& s, Proxy&) { s.close(); }},
        {"close after a clean connect", true,
         [](MQTTSession& s, Proxy&) {
             s.connect();  // clean session: the pending request fails, and is made again while connecting
             s.close();
         }},
        {"the broker goes away", true, [](MQTTSession&, Proxy& proxy) { proxy.cut(); }},
    };
    for (const auto& shape : shapes) {
        for (const auto& kind : requestKinds("retry/t")) {
            SCOPED_TRACE(kind.name + ", " + shape.name);
            Proxy proxy(broker.port());
            swallowRequests(proxy);
            auto session = makeSession(proxy.port(), "retrier");
            if (shape.connectFirst) {
                connectAndWait(session);
            }
            Retrier retrier(session, kind.start);
            retrier.request();
            EXPECT_EQ(retrier.calls, 0) << "called inside the call that made the request";
            shape.end(*session, proxy);
            EXPECT_EQ(retrier.calls, 0) << "called inside the call that ended the request";
            EXPECT_TRUE(pump([&] { return retrier.failures == kRetries || retrier.deepest > 1; }, 30))
                << retrier.failures << " failures delivered";
            EXPECT_EQ(retrier.deepest, 1) << "a handler called inside its own call";
            EXPECT_FALSE(retrier.calledInStart);
            ASSERT_TRUE(retrier.lastError);
            EXPECT_EQ(retrier.lastError->code(), MQTTSessionErrorNoResponse);
            EXPECT_NE(session->status(), MQTTSessionStatusConnected);
            pumpFor(0.05);
            EXPECT_EQ(retrier.calls, retrier.failures) << "an answer after the last refusal";
        }
    }
}

// A QoS 0 publish that the transport does not take (never connected) is
// answered with its error; a handler that publishes again on it does not
// recurse either.
TEST_F(SessionHandlerTiming, AHandlerThatPublishesAgainOnEveryFailureNeverRecurses) {
    auto session = makeSession(broker.port(), "republisher");
    Retrier retrier(session, [](MQTTSession& s, std::function<void(platform::ErrorPtr)> h) {
        return s.publishData(bytes("x"), "retry/p", false, 0, h);
    });
    retrier.request();
    EXPECT_EQ(retrier.calls, 0) << "called inside publishData";
    EXPECT_TRUE(pump([&] { return retrier.failures == kRetries || retrier.deepest > 1; }, 30))
        << retrier.failures << " failures delivered";
    EXPECT_EQ(retrier.deepest, 1);
    EXPECT_FALSE(retrier.calledInStart);
    ASSERT_TRUE(retrier.lastError);
    EXPECT_EQ(retrier.lastError->code(), MQTTSessionErrorEncoderNotReady);
}

// A handler that closes or connects the session from inside, when the broker
// went away with its request pending: closing again ends nothing twice;
// connecting and requesting again makes the request go out on the new
// connection, where the broker answers it.
TEST_F(SessionHandlerTiming, AHandlerMayCloseOrConnectTheSessionFromInside) {
    struct Reaction {
        std::string name;
        std::function<void(Retrier&)> onFailure;
        bool answeredAfterwards;  // the request made again is answered by the broker
    };
    const std::vector<Reaction> reactions = {
        {"closes", [](Retrier& r) { r.session->close(); }, false},
        {"closes and requests again", [](Retrier& r) {
             r.session->close();
             r.request();
         },
         false},
        {"connects and requests again", [](Retrier& r) {
             r.session->connect();
             r.request();
         },
         true},
    };
    for (const auto& reaction : reactions) {
        for (const auto& kind : requestKinds("inside/t")) {
            SCOPED_TRACE(kind.name + ", the handler " + reaction.name);
            Proxy proxy(broker.port());
            swallowRequests(proxy);
            auto session = makeSession(proxy.port(), "inside");
            connectAndWait(session);
            Retrier retrier(session, kind.start);
            retrier.limit = 2;  // the request is made again once
            retrier.onFailure = reaction.onFailure;
            retrier.request();
            ASSERT_TRUE(pump([&] { return proxy.seen(Proxy::ToBroker).size() >= 2; }));  // CONNECT, the request
            proxy.setFilter(nullptr);
            proxy.cut();
            ASSERT_TRUE(pump([&] { return retrier.failures >= 1; }));
            if (reaction.answeredAfterwards) {
                ASSERT_TRUE(pump([&] { return retrier.calls == 2; })) << "the request made again was not answered";
                EXPECT_FALSE(retrier.last) << retrier.last->description();
                EXPECT_EQ(session->status(), MQTTSessionStatusConnected);
            } else {
                pumpFor(0.1);
                EXPECT_EQ(session->status(), MQTTSessionStatusClosed);
            }
            EXPECT_EQ(retrier.deepest, 1);
            EXPECT_FALSE(retrier.calledInStart);
            pumpFor(0.05);
            EXPECT_EQ(retrier.calls, reaction.name == "closes" ? 1 : 2) << "a handler called more than once";
            session->close();
        }
    }
}

// The close's own handler comes after the close has returned; one that
// closes again with itself as the handler runs once per close, never nested.
TEST_F(SessionHandlerTiming, ADisconnectHandlerThatClosesAgainNeverRecurses) {
    constexpr int kCloses = 2000;
    auto session = makeSession(broker.port(), "recloser");
    connectAndWait(session);
    int calls = 0, depth = 0, deepest = 0;
    bool inClose = false, calledInClose = false;
    std::function<void(platform::ErrorPtr)> handler = [&](platform::ErrorPtr error) {
        EXPECT_FALSE(error);
        ++calls;
        calledInClose = calledInClose || inClose;
        deepest = std::max(deepest, ++depth);
        if (depth == 1 && calls < kCloses) {
            inClose = true;
            session->closeWithDisconnectHandler(handler);
            inClose = false;
        }
        --depth;
    };
    inClose = true;
    session->closeWithDisconnectHandler(handler);
    inClose = false;
    EXPECT_EQ(calls, 0) << "called inside the close";
    EXPECT_EQ(session->status(), MQTTSessionStatusClosed);
    EXPECT_TRUE(pump([&] { return calls == kCloses || deepest > 1; }, 30)) << calls << " closes answered";
    pumpFor(0.05);
    EXPECT_EQ(calls, kCloses) << "a close answered twice, or not at all";
    EXPECT_EQ(deepest, 1);
    EXPECT_FALSE(calledInClose);
    EXPECT_TRUE(broker.waitFor({"Received DISCONNECT from recloser"}));
}

}  // namespace
}  // namespace pellix::test
