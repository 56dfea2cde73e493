// Keep-alive, closing, wills, subscriptions, and callbacks that call back
// into the session.
#include <gtest/gtest.h>

#include "MQTTClient/MQTTLog.h"
#include "MQTTClient/MQTTStrict.h"
#include "SessionTestKit.h"

namespace pellix::test {
namespace {

class SessionLifecycle : public ::testing::Test {
protected:
    // Runs before every test, so each one starts from the same log level no matter what an earlier
    // test set.
    void SetUp() override { MQTTLog::setLogLevel(0); }

    static void connect(const std::shared_ptr<MQTTSession>& session) { connectAndWait(session); }

    // gtest builds a new fixture for each test, so every test gets its own broker and reaches it
    // only through broker.port().
    Broker broker;
};

// The session's keep-alive is set to 1 second, so within the wait windows below it must send
// PINGREQ more than once.
TEST_F(SessionLifecycle, PingsEveryKeepAliveInterval) {
    auto session = makeSession(broker.port(), "pinger", 4);
    session->setKeepAliveInterval(1);
    auto recorder = std::make_shared<Recorder>();
    session->setDelegate(recorder);
    connect(session);
    ASSERT_TRUE(broker.waitFor({"Received PINGREQ from pinger"}, 2, 5));
    // Counting PINGRESP packets the delegate received, not just the broker's log, proves that each
    // ping got a reply back to the session; at least two replies mean two full keep-alive rounds.
    EXPECT_TRUE(pump([&] {
        const auto got = recorder->got();
        return std::count_if(got.begin(), got.end(), [](const Packet& p) { return p.type == MQTTPingresp; }) >= 2;
    }));
    EXPECT_EQ(session->status(), MQTTSessionStatusConnected);  // a PINGRESP changes nothing
    session->close();

    // Keep-alive 0: no timer, no ping.
    auto quiet = makeSession(broker.port(), "quiet", 4);
    quiet->setKeepAliveInterval(0);
    connect(quiet);
    // This pumps for 1.5 seconds, longer than the 1-second interval used above, so a running timer
    // would have sent at least one PINGREQ by now.
    pumpFor(1.5);
    EXPECT_EQ(broker.count({"Received PINGREQ from quiet"}), 0);
    quiet->close();
}

TEST_F(SessionLifecycle, CloseSendsDisconnectAndTheWillGoesOutOnlyWhenTheSocketDrops) {
    // The watcher subscribes to will/# so it receives any will published for the levels 3, 4 and 5
    // tried below, and its per-topic count tells the two halves of each round apart.
    auto watcher = makeSession(broker.port(), "will-watcher", 4);
    auto seen = std::make_shared<Recorder>();
    watcher->setDelegate(seen);
    connect(watcher);
    bool subscribed = false;
    watcher->subscribeToTopic("will/#", 1, [&](platform::ErrorPtr, const std::optional<platform::Array>&) { subscribed = true; });
    ASSERT_TRUE(pump([&] { return subscribed; }));

    for (std::uint8_t level : {3, 4, 5}) {
        SCOPED_TRACE("level " + std::to_string(level));
        const std::string id = "willing" + std::to_string(level);
        const std::string topic = "will/" + std::to_string(level);
        // Orderly close: DISCONNECT, the will is discarded.
        {
            // Both halves of a round build the session the same way, with the same will topic and
            // the payload "gone", so the only difference is how the connection ends.
            auto session = MQTTSession::initWithClientId(id, std::nullopt, std::nullopt, 60, true, topic,
                                                         bytes("gone"), 1, false);
            session->setProtocolLevel(level);
            session->setTransport(transportTo(broker.port()));
            auto recorder = std::make_shared<Recorder>();
            session->setDelegate(recorder);
            connect(session);
            bool closed = false;
            session->closeWithDisconnectHandler([&](platform::ErrorPtr e) {
                EXPECT_FALSE(e);
                closed = true;
            });
            EXPECT_FALSE(closed);  // not inside the call: on the session's queue, once it has returned
            // The status is already Closed when the call returns, even though the handler has not
            // yet run.
            EXPECT_EQ(session->status(), MQTTSessionStatusClosed);
            EXPECT_TRUE(pump([&] { return closed; }));
            EXPECT_EQ(recorder->events(), (std::vector<MQTTSessionEvent>{MQTTSessionEventConnected,
                                                                         MQTTSessionEventConnectionClosed}));
            // The last packet the session sent must be DISCONNECT; that is what lets the broker
            // discard the will.
            EXPECT_EQ(recorder->sent().back().type, MQTTDisconnect);
            EXPECT_TRUE(broker.waitFor({"Received DISCONNECT from " + id}));
        }
        // The broker gets 0.3 seconds in which a wrongly kept will could arrive before the count
        // is checked for zero.
        pumpFor(0.3);
        EXPECT_EQ(seen->count(topic), 0u);
        // Dropped socket: the broker publishes the will.
        {
            // The proxy sits between session and broker, so cut() drops the socket without the
            // session sending DISCONNECT.
            Proxy proxy(broker.port());
            auto session = MQTTSession::initWithClientId(id, std::nullopt, std::nullopt, 60, true, topic,
                                                         bytes("gone"), 1, false);
            session->setProtocolLevel(level);
            session->setTransport(transportTo(proxy.port()));
            connect(session);
            proxy.cut();
            ASSERT_TRUE(pump([&] { return seen->count(topic) == 1; }));
            EXPECT_EQ(str(seen->messages().back().data), "gone");
            // The session must notice the drop by itself and end up Closed.
            ASSERT_TRUE(pump([&] { return session->status() == MQTTSessionStatusClosed; }));
        }
    }
    watcher->close();
}

// Subscribe, a QoS-1 publish and unsubscribe draw packet ids 2, 3 and 4 from one counter, in call
// order.
TEST_F(SessionLifecycle, SubscribeAndUnsubscribeShareTheIdCounter) {
    auto session = makeSession(broker.port(), "subber", 4);
    auto recorder = std::make_shared<Recorder>();
    session->setDelegate(recorder);
    connect(session);
    std::vector<std::uint16_t> ids;
    std::vector<platform::Array> granted;
    platform::Dictionary topics{{"a/+/c", platform::Value(1)}, {"a/#", platform::Value(2)}};
    ids.push_back(session->subscribeToTopics(topics, [&](platform::ErrorPtr e, const std::optional<platform::Array>& g) {
        EXPECT_FALSE(e);
        granted.push_back(g.value_or(platform::Array{}));
    }));
    ids.push_back(session->publishData(bytes("x"), "a/b", false, 1));
    bool unsubscribed = false;
    ids.push_back(session->unsubscribeTopic("a/#", [&](platform::ErrorPtr e) {
        EXPECT_FALSE(e);
        unsubscribed = true;
    }));
    // A QoS-0 publish is not in this sequence; the QoS-1 publish is the one that takes id 3.
    EXPECT_EQ(ids, (std::vector<std::uint16_t>{2, 3, 4}));
    // Only the subscribe and unsubscribe handlers are awaited; the publish is not checked here.
    ASSERT_TRUE(pump([&] { return unsubscribed && granted.size() == 1; }));
    // The broker granted each filter the QoS it asked for, 1 and 2, in that order.
    EXPECT_EQ(granted[0], (platform::Array{platform::Value(1), platform::Value(2)}));
    session->close();
}

TEST_F(SessionLifecycle, StrictTopicFilterChecks) {
    auto session = MQTTSession::create();
    // Strict mode is set through the class, not through this session, so it is turned back off at
    // the end of the test; nothing in between returns early.
    MQTTStrict::setStrict(true);
    for (const char* good : {"a/+/c", "a/#", "#", "+"}) {
        EXPECT_NO_THROW(session->checkTopicFilters({good})) << good;
    }
    struct Bad {
        const char* filter;
        const char* name;
    };
    for (const Bad& b : {Bad{"a/b+/c", "singlelevel wildcard must be alone on a level of a topic filter"},
                         Bad{"a/#/c", "multilevel wildcard must be on the last level of a topic filter"},
                         Bad{"a/b#", "multilevel wildcard must be alone on a level of a topic filter"},
                         Bad{"", "topicFilter must be at least 1 characters long"}}) {
        // Each bad filter must throw, and the exception name must match the expected text exactly;
        // reaching ADD_FAILURE means nothing was thrown.
        try {
            session->checkTopicFilters({b.filter});
            ADD_FAILURE() << b.filter;
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.name(), b.name) << b.filter;
        }
    }
    // Under strict mode, subscribing with no topic is rejected by a throw rather than reported
    // through a handler.
    EXPECT_THROW(session->subscribeToTopic(std::nullopt, 0), platform::Exception);
    MQTTStrict::setStrict(false);
}

TEST_F(SessionLifecycle, ShortSubackFailsTheConnectionAndThePendingHandler) {
    // A SUBACK of two bytes (no granted value), then a level-4 DISCONNECT on
    // a second connection.
    FakeBroker fake([](FakeConnection& conn, int index) {
        // The fake broker's callback runs once per connection, and index counts connections from
        // 0, so the session's reconnect below follows the else branch.
        conn.expect(MQTTConnect);
        conn.send(hex("20 02 00 00"));
        if (index == 0) {
            auto sub = conn.expect(MQTTSubscribe);
            // Bytes 2 and 3 of the SUBSCRIBE are its packet id; copying them makes the short
            // SUBACK answer the pending request.
            conn.send(platform::Bytes{0x90, 0x02, (*sub)[2], (*sub)[3]});
        } else {
            conn.send(hex("E0 00"));
        }
        conn.closedByPeer(3s);
    });
    auto session = makeSession(fake.port(), "short", 4);
    auto recorder = std::make_shared<Recorder>();
    session->setDelegate(recorder);
    connect(session);
    platform::ErrorPtr failure;
    bool answered = false;
    session->subscribeToTopic("t", 1, [&](platform::ErrorPtr e, const std::optional<platform::Array>& g) {
        failure = e;
        answered = true;
        EXPECT_FALSE(g);
    });
    ASSERT_TRUE(pump([&] { return answered; }));
    ASSERT_TRUE(failure);
    // The pending subscribe handler gets code -6, while the delegate's last error for the same
    // failure has code -7.
    EXPECT_EQ(failure->code(), -6);
    EXPECT_EQ(failure->localizedDescription(), "No response");
    EXPECT_EQ(recorder->lastError()->code(), -7);

    // Connecting again reuses the same session object, which opens the fake broker's second
    // connection.
    connect(session);
    ASSERT_TRUE(pump([&] { return session->status() == MQTTSessionStatusClosed; }));
    const auto events = recorder->events();
    ASSERT_GE(events.size(), 2u);
    // The DISCONNECT from the broker is reported as a protocol error just before the close event,
    // and its error carries code 0.
    EXPECT_EQ(events[events.size() - 2], MQTTSessionEventProtocolError);
    EXPECT_EQ(events.back(), MQTTSessionEventConnectionClosed);
    EXPECT_EQ(recorder->lastError()->localizedDescription(), "MQTT protocol DISCONNECT received");
    EXPECT_EQ(recorder->lastError()->code(), 0);
}

TEST_F(SessionLifecycle, CallbacksMayCloseOrReconnectTheSession) {
    Proxy proxy(broker.port());
    auto session = makeSession(proxy.port(), "phoenix", 4);
    auto recorder = std::make_shared<Recorder>();
    session->setDelegate(recorder);
    connect(session);
    // Reconnect from inside connectionClosed when the broker goes away.
    bool reconnected = false;
    // The hook runs inside the session's connectionClosed callback and starts a new connect on the
    // same session from there.
    recorder->onClosed = [&](MQTTSession& s) {
        s.connectWithConnectHandler([&](platform::ErrorPtr e) {
            EXPECT_FALSE(e);
            reconnected = true;
        });
    };
    proxy.cut();
    ASSERT_TRUE(pump([&] { return reconnected; }));
    EXPECT_EQ(session->status(), MQTTSessionStatusConnected);

    // Close, and drop our last reference, from inside a message callback.
    bool subscribed = false;
    session->subscribeToTopic("phoenix/#", 0, [&](platform::ErrorPtr, const std::optional<platform::Array>&) {
        subscribed = true;
    });
    ASSERT_TRUE(pump([&] { return subscribed; }));
    // The weak pointer shows whether the session is destroyed once the callback drops the test's
    // only strong reference.
    std::weak_ptr<MQTTSession> weak = session;
    recorder->onMessage = [&](MQTTSession& s, const Received&) {
        s.close();
        // session is captured by reference, so this resets the test's own pointer while the
        // callback is still running.
        session.reset();
    };
    auto sender = makeSession(broker.port(), "phoenix-sender", 4);
    connect(sender);
    sender->publishData(bytes("bye"), "phoenix/x", false, 0);
    // Expiry shows that no other strong reference kept the session alive after it closed.
    ASSERT_TRUE(pump([&] { return weak.expired(); }));
    // The delegate recorded exactly one message, the one whose callback closed and released the
    // session.
    EXPECT_EQ(recorder->messages().size(), 1u);
    sender->close();
}

}  // namespace
}  // namespace pellix::test
