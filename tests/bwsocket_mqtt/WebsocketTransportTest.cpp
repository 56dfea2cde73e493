// MQTTWebsocketTransport alone against the Node `ws` server, and MQTT
// sessions over it against mosquitto's WebSocket listener (ws and wss).
#include <gtest/gtest.h>

#include <map>

#include "../bwsocket/WsPeer.h"
#include "MQTTClient/MQTTLog.h"
#include "MQTTClient/MQTTSession.h"
#include "MQTTClient/MQTTWebsocketTransport.h"
#include "platform/RunLoop.h"
#include "support/MosquittoBroker.h"

namespace pellix {
namespace {

using namespace std::chrono_literals;
using platform::Bytes;

// Runs the main run loop until done() holds or the given number of seconds passes, and returns
// whether done() held; delegate calls on the main queue are delivered only while it runs.
bool pump(const std::function<bool()>& done, double seconds = 10) { return platform::RunLoop::main()->runUntil(done, seconds); }

// Records what a transport tells its delegate (on the main queue).
class TransportRecorder : public MQTTTransportDelegate {
public:
    // optionals_ decides what implements() answers, so a recorder built with false claims only the
    // methods that are always called.
    explicit TransportRecorder(bool optionals = true) : optionals_(optionals) {}
    void mqttTransport(MQTTTransport&, const Bytes& message) override { events.push_back("data:" + std::to_string(message.size())); }
    void mqttTransportDidOpen(MQTTTransport&) override { events.push_back("open"); }
    void mqttTransport(MQTTTransport& t, platform::ErrorPtr error) override {
        // The cast holds only because every transport in these tests is an MQTTWebsocketTransport.
        auto& ws = static_cast<MQTTWebsocketTransport&>(t);
        // By now the socket is closed and no longer talks to the transport.
        detachedBeforeFailure = ws.websocket() == nullptr ||
                                (ws.websocket()->delegate() == nullptr && ws.websocket()->readyState() >= BWReadyStateClosing);
        events.push_back("fail:" + error->domain() + ":" + std::to_string(error->code()));
    }
    void mqttTransportDidClose(MQTTTransport&) override { events.push_back("close"); }
    // Answers alike for every method, so false hides open, close and failure at once.
    bool implements(Method) const override { return optionals_; }

    bool has(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
    std::vector<std::string> events;
    // Set inside the failure callback, so it records the socket's state at the moment the failure
    // was reported.
    bool detachedBeforeFailure = false;

private:
    bool optionals_;
};

TEST(MQTTWebsocketTransport, EndpointURLs) {
    struct Case {
        std::string host;
        std::uint32_t port;
        std::string path;
        bool tls;
        std::optional<std::string> url;
    };
    // Port 0 leaves the port out and an empty path adds no slash; a host with a space, an empty
    // host or a path with a space yields no URL.
    for (const auto& k : {Case{"localhost", 80, "/mqtt", false, "ws://localhost:80/mqtt"},
                          Case{"localhost", 0, "/mqtt", false, "ws://localhost/mqtt"},
                          Case{"localhost", 8883, "/mqtt", true, "wss://localhost:8883/mqtt"},
                          Case{"broker.test", 9001, "", false, "ws://broker.test:9001"},
                          Case{"bad host", 80, "/mqtt", false, std::nullopt},
                          Case{"", 80, "/mqtt", false, std::nullopt},
                          Case{"localhost", 80, "/a b", false, std::nullopt}}) {
        auto t = MQTTWebsocketTransport::create();
        t->setHost(k.host);
        t->setPort(k.port);
        t->setPath(k.path);
        t->setTls(k.tls);
        auto url = t->endpointURL();
        EXPECT_EQ(url ? std::optional(url->absoluteString()) : std::nullopt, k.url) << k.host << k.path;
    }
    auto t = MQTTWebsocketTransport::create();
    // With nothing set, the endpoint is localhost on port 80 with path /mqtt.
    EXPECT_EQ(t->endpointURL()->absoluteString(), "ws://localhost:80/mqtt");
    EXPECT_EQ(t->state(), MQTTTransportStateCreated);
    // A transport that was never opened refuses to send.
    EXPECT_FALSE(t->send(Bytes{1, 2, 3}));
}

TEST(MQTTWebsocketTransport, AnInvalidEndpointFailsTheOpenInsteadOfAsserting) {
    MQTTLog::setLogLevel(0);
    auto t = MQTTWebsocketTransport::create();
    auto r = std::make_shared<TransportRecorder>();
    t->setDelegate(r);
    t->setHost("bad host");
    t->open();
    // The open fails at once and the state is already Closed, but the failure only reaches the
    // delegate while the main run loop runs.
    EXPECT_EQ(t->state(), MQTTTransportStateClosed);
    ASSERT_TRUE(pump([&] { return !r->events.empty(); }));
    EXPECT_EQ(r->events, std::vector<std::string>{"fail:NSURLErrorDomain:-1000"});
}

TEST(MQTTWebsocketTransport, MessagesCloseAndFailureAgainstAWebSocketServer) {
    SKIP_WITHOUT_WS_PEER();
    MQTTLog::setLogLevel(0);
    test::WsPeer peer;
    auto connect = [&](const std::string& path, std::shared_ptr<TransportRecorder> r) {
        auto t = MQTTWebsocketTransport::create();
        t->setHost("127.0.0.1");
        t->setPort(static_cast<std::uint32_t>(peer.port()));
        t->setPath(path);
        t->setDelegate(r);
        t->open();
        // The state is Opening as soon as open returns, before any reply.
        EXPECT_EQ(t->state(), MQTTTransportStateOpening);
        return t;
    };
    {
        // Nothing is sent before the socket is open: this server never
        // answers the handshake. (Against one that answers, the socket may
        // open before the next line runs.)
        auto r = std::make_shared<TransportRecorder>();
        auto t = connect("/bad?kind=never", r);
        // The server is silent, so the socket is still connecting and the send is refused.
        EXPECT_FALSE(t->send(Bytes{1}));
    }
    {
        auto r = std::make_shared<TransportRecorder>();
        auto t = connect("/echo", r);
        ASSERT_TRUE(pump([&] { return r->has("open"); }));
        EXPECT_EQ(t->state(), MQTTTransportStateOpen);
        // The transport asks for the mqtt subprotocol, and the echo server accepts it.
        EXPECT_EQ(t->websocket()->protocol(), "mqtt");
        // The bytes go out as one binary message, which the echo returns as one data event of 3
        // bytes.
        EXPECT_TRUE(t->send(Bytes{0xC0, 0x00, 0xD0}));  // whatever the bytes, one message
        ASSERT_TRUE(pump([&] { return r->has("data:3"); }));
        EXPECT_TRUE(peer.logged("^message binary 3$"));
        t->close();
        // close moves to Closing first, and reaches Closed only once the close is reported.
        EXPECT_EQ(t->state(), MQTTTransportStateClosing);
        ASSERT_TRUE(pump([&] { return r->has("close"); }));
        EXPECT_EQ(t->state(), MQTTTransportStateClosed);
        EXPECT_EQ(r->events, (std::vector<std::string>{"open", "data:3", "close"}));
    }
    {
        // A text message goes no further and the connection stays up.
        auto r = std::make_shared<TransportRecorder>();
        auto t = connect("/headers", r);
        ASSERT_TRUE(pump([&] { return r->has("open"); }));
        // Runs the loop for 0.2 s so that a text message passed on by mistake would have time to
        // show.
        platform::RunLoop::main()->runUntil([] { return false; }, 0.2);
        EXPECT_EQ(r->events, std::vector<std::string>{"open"});
        EXPECT_EQ(t->state(), MQTTTransportStateOpen);
    }
    {
        auto r = std::make_shared<TransportRecorder>();
        auto t = connect("/bad?kind=status403", r);
        ASSERT_TRUE(pump([&] { return !r->events.empty(); }));
        EXPECT_EQ(r->events, std::vector<std::string>{"fail:BWWebSocketErrorDomain:2132"});
        // The socket was already closed and detached from the transport when the failure reached
        // the delegate.
        EXPECT_TRUE(r->detachedBeforeFailure);
        EXPECT_EQ(t->state(), MQTTTransportStateClosed);
    }
    {
        // Only the required method is implemented: data, and nothing else.
        auto r = std::make_shared<TransportRecorder>(false);
        auto t = connect("/big?size=5", r);
        // Waits for both conditions, since the data event may come before or after the state turns
        // Open.
        ASSERT_TRUE(pump([&] { return t->state() == MQTTTransportStateOpen && !r->events.empty(); }));
        t->close();
        ASSERT_TRUE(pump([&] { return t->state() == MQTTTransportStateClosed; }));
        // With the optional methods hidden, neither open nor close shows; only the 5-byte message
        // is recorded.
        EXPECT_EQ(r->events, std::vector<std::string>{"data:5"});
    }
}

// ---- sessions over mosquitto's WebSocket listener -----------------------------

class SessionEvents : public MQTTSessionDelegate {
public:
    void handleEvent(MQTTSession&, MQTTSessionEvent event, platform::ErrorPtr) override { events.push_back(event); }
    void newMessage(MQTTSession&, const Bytes& data, const std::string&, std::uint8_t qos, bool, std::uint32_t) override {
        received[qos].push_back(std::string(data.begin(), data.end()));
    }
    std::vector<MQTTSessionEvent> events;
    // Received payloads grouped by the QoS they arrived with, in order of arrival.
    std::map<std::uint8_t, std::vector<std::string>> received;
};

struct WsSession {
    // Members are built in the order declared, before the constructor body runs.
    std::shared_ptr<MQTTSession> session = MQTTSession::create();
    std::shared_ptr<SessionEvents> events = std::make_shared<SessionEvents>();
    std::shared_ptr<MQTTWebsocketTransport> transport = MQTTWebsocketTransport::create();

    WsSession(int port, const std::string& clientId, std::uint8_t level, std::optional<Bytes> pinnedLeaf) {
        transport->setHost("127.0.0.1");
        transport->setPort(static_cast<std::uint32_t>(port));
        // A pinned leaf certificate turns on TLS and limits trust to that one certificate.
        if (pinnedLeaf) {
            transport->setTls(true);
            transport->setPinnedCertificates(std::vector<Bytes>{*pinnedLeaf});
        }
        session->setClientId(clientId);
        session->setProtocolLevel(level);
        session->setTransport(transport);
        session->setDelegate(events);
    }
    void connect() {
        // Both locals are captured by reference; this is safe only because pump runs until the
        // handler has fired or the wait ends, and ASSERT then leaves.
        bool done = false;
        platform::ErrorPtr error;
        session->connectWithConnectHandler([&](platform::ErrorPtr e) {
            error = e;
            done = true;
        });
        ASSERT_TRUE(pump([&] { return done; }));
        ASSERT_FALSE(error) << error->description();
    }
};

// The bool parameter chooses wss (true) or plain ws (false).
class MQTTOverWebSocket : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { MQTTLog::setLogLevel(0); }
};

TEST_P(MQTTOverWebSocket, QoS012BothWaysAtLevels4And5ThenACutConnection) {
    const bool secure = GetParam();
    test::TestCerts certs;
    test::MosquittoBroker::Options options{.websockets = true};
    // With TLS on, the broker's WebSocket listener serves the test leaf certificate.
    if (secure) options.websocketsTLS = test::MosquittoBroker::TLS{&certs, certs.leaf};
    test::MosquittoBroker broker(options);
    std::optional<Bytes> pin;
    if (secure) {
        // The pin is the leaf's DER encoding, the same certificate the broker serves.
        const std::string der = test::TestCerts::der(certs.leaf.cert);
        pin = Bytes(der.begin(), der.end());
    }
    // Protocol levels 4 and 5 are MQTT 3.1.1 and MQTT 5.
    for (std::uint8_t level : {4, 5}) {
        SCOPED_TRACE("level " + std::to_string(level));
        const std::string topic = "ws/" + std::to_string(level);
        // Client ids include the level, so the second round's sessions do not collide with the
        // first.
        WsSession sub(broker.websocketsPort(), "wsub" + std::to_string(level), level, pin);
        WsSession pub(broker.websocketsPort(), "wpub" + std::to_string(level), level, pin);
        sub.connect();
        pub.connect();
        bool subscribed = false;
        // Subscribing at QoS 2 keeps each message at the QoS it was published with, so
        // received[qos] sorts them by QoS.
        sub.session->subscribeToTopic(topic + "/#", 2, [&](platform::ErrorPtr e, const std::optional<platform::Array>&) {
            EXPECT_FALSE(e);
            subscribed = true;
        });
        ASSERT_TRUE(pump([&] { return subscribed; }));
        // Counts the handler calls of all 15 publishes: 3 QoS levels × 5 messages.
        int acknowledged = 0;
        for (std::uint8_t qos : {0, 1, 2}) {
            for (int i = 0; i < 5; ++i) {
                const std::string text = "q" + std::to_string(qos) + "-" + std::to_string(i);
                pub.session->publishData(Bytes(text.begin(), text.end()), topic + "/q", false, qos,
                                         [&](platform::ErrorPtr e) {
                                             EXPECT_FALSE(e);
                                             ++acknowledged;
                                         });
            }
        }
        ASSERT_TRUE(pump([&] {
            return acknowledged == 15 && sub.events->received[0].size() == 5 && sub.events->received[1].size() == 5 &&
                   sub.events->received[2].size() == 5;
        }));
        // Within each QoS, messages must arrive in the order they were published.
        for (std::uint8_t qos : {0, 1, 2})
            for (int i = 0; i < 5; ++i)
                EXPECT_EQ(sub.events->received[qos][static_cast<std::size_t>(i)], "q" + std::to_string(qos) + "-" + std::to_string(i));
        // Each QoS 2 flow to the subscriber ended.
        EXPECT_TRUE(broker.waitFor({"Received PUBCOMP from wsub" + std::to_string(level)}, 5));

        pub.session->close();
        // The transport lets go of its socket once the socket reported the end.
        ASSERT_TRUE(pump([&] { return pub.transport->websocket()->delegate() == nullptr; }));
        EXPECT_TRUE(broker.waitFor({"Received DISCONNECT from wpub" + std::to_string(level)}));
    }

    // The broker goes away under a connected session.
    WsSession cut(broker.websocketsPort(), "wcut", 4, pin);
    cut.connect();
    // Stopping the broker process cuts the connection without an MQTT DISCONNECT.
    broker.process().stop();
    // Either event is accepted, as the cut can be seen as a broker close or as a connection error.
    ASSERT_TRUE(pump([&] {
        for (auto e : cut.events->events)
            if (e == MQTTSessionEventConnectionClosedByBroker || e == MQTTSessionEventConnectionError) return true;
        return false;
    }));
    EXPECT_EQ(cut.transport->websocket()->readyState(), BWReadyStateClosed);
    EXPECT_EQ(cut.transport->websocket()->delegate(), nullptr);
}

// The name generator labels the two instances ws and wss.
INSTANTIATE_TEST_SUITE_P(WsAndWss, MQTTOverWebSocket, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

}  // namespace
}  // namespace pellix
