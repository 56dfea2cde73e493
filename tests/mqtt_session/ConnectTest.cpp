// Connect results against mosquitto at levels 3, 4 and 5, and the CONNACK
// handling and protocol errors of a scripted broker.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "MQTTClient/MQTTInMemoryPersistence.h"
#include "MQTTClient/MQTTLog.h"
#include "MQTTClient/MQTTStrict.h"
#include "SessionTestKit.h"
#include "platform/DispatchQueue.h"

namespace pellix::test {
namespace {

// What the connect handler reported. called stays false if the handler never ran before the pump
// gave up.
struct Outcome {
    bool called = false;
    platform::ErrorPtr error;
};

// Connects and pumps until the connect handler has answered.
Outcome connectAndAnswer(const std::shared_ptr<MQTTSession>& session, double seconds = 10) {
    // Shared, so the handler keeps the result alive through its own reference even if it runs
    // after this function has returned.
    auto outcome = std::make_shared<Outcome>();
    session->connectWithConnectHandler([outcome](platform::ErrorPtr error) {
        EXPECT_FALSE(outcome->called) << "connect handler called twice";
        outcome->called = true;
        outcome->error = error;
    });
    // The pump's result is ignored; callers check outcome.called to tell an answer from a timeout.
    pump([&] { return outcome->called; }, seconds);
    return *outcome;
}

class SessionConnect : public ::testing::Test {
protected:
    void SetUp() override { MQTTLog::setLogLevel(0); }
    Broker broker;
};

TEST_F(SessionConnect, ResultsAtEachLevel) {
    struct Case {
        const char* name;
        std::uint8_t level;
        std::string clientId;
        bool clean;
        bool passwordListener;
        std::optional<std::string> user, password;
        // The table gives the MQTT error code and localized text expected for each refusal.
        std::int64_t code;  // 0 = accepted
        const char* text;
    };
    const Case cases[] = {
        {"accepted", 3, "acc3", true, false, {}, {}, 0, nullptr},
        {"accepted", 4, "acc4", true, false, {}, {}, 0, nullptr},
        {"accepted", 5, "acc5", true, false, {}, {}, 0, nullptr},
        {"credentials", 4, "cred4", true, true, Broker::kUser, Broker::kPassword, 0, nullptr},
        {"credentials", 5, "cred5", true, true, Broker::kUser, Broker::kPassword, 0, nullptr},
        {"empty id, clean off", 3, "", false, false, {}, {}, 2, "MQTT CONNACK: identifier rejected"},
        {"empty id, clean off", 4, "", false, false, {}, {}, 2, "MQTT CONNACK: identifier rejected"},
        // MQTT 5 lets the broker assign an id whatever the clean-start flag says.
        {"empty id, clean off", 5, "", false, false, {}, {}, 0, nullptr},
        {"bad credentials", 3, "bad3", true, true, Broker::kUser, "wrong", 5, "MQTT CONNACK: not authorized"},
        {"bad credentials", 4, "bad4", true, true, Broker::kUser, "wrong", 5, "MQTT CONNACK: not authorized"},
        {"bad credentials", 5, "bad5", true, true, Broker::kUser, "wrong", 6, "MQTT CONNACK: reserved for future use"},
        {"wrong level", 6, "lvl6", true, false, {}, {}, 1, "MQTT CONNACK: unacceptable protocol version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(c.level));
        // Cases that send credentials connect to the broker's password port; the rest use its
        // plain port.
        auto session = makeSession(c.passwordListener ? broker.passwordPort() : broker.port(), c.clientId, c.level);
        auto recorder = std::make_shared<Recorder>();
        session->setDelegate(recorder);
        session->setCleanSessionFlag(c.clean);
        session->setUserName(c.user);
        session->setPassword(c.password);
        std::vector<MQTTSessionEvent> handlerEvents;
        // The connection handler's events are kept apart from the delegate's, because the two are
        // expected to differ on refusal.
        session->setConnectionHandler([&](MQTTSessionEvent e) { handlerEvents.push_back(e); });
        auto outcome = connectAndAnswer(session);
        ASSERT_TRUE(outcome.called);
        if (c.code == 0) {
            // The streamed description is only evaluated when the check fails, which is exactly
            // when error is set.
            EXPECT_FALSE(outcome.error) << outcome.error->description();
            EXPECT_EQ(session->status(), MQTTSessionStatusConnected);
            EXPECT_EQ(recorder->events(), std::vector<MQTTSessionEvent>{MQTTSessionEventConnected});
            EXPECT_EQ(handlerEvents, std::vector<MQTTSessionEvent>{MQTTSessionEventConnected});
            // close() is checked as taking effect at once: the status is read straight after it,
            // without pumping.
            session->close();
            EXPECT_EQ(session->status(), MQTTSessionStatusClosed);
        } else {
            // A refusal must show up three ways: as the handler's error, as the delegate's event
            // pair, and as the delegate's last error with the same code.
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->domain(), "MQTT");
            EXPECT_EQ(outcome.error->code(), c.code);
            EXPECT_EQ(outcome.error->localizedDescription(), c.text);
            EXPECT_EQ(session->status(), MQTTSessionStatusClosed);
            EXPECT_EQ(recorder->events(), (std::vector<MQTTSessionEvent>{MQTTSessionEventConnectionRefused,
                                                                         MQTTSessionEventConnectionClosed}));
            // The close inside the error path reports to the delegate only.
            EXPECT_EQ(handlerEvents, std::vector<MQTTSessionEvent>{MQTTSessionEventConnectionRefused});
            ASSERT_TRUE(recorder->lastError());
            EXPECT_EQ(recorder->lastError()->code(), c.code);
        }
    }
}

TEST_F(SessionConnect, ReconnectsTheSameSessionAndKeepsFlowsWithoutCleanSession) {
    auto session = makeSession(broker.port(), "again", 4);
    session->setCleanSessionFlag(false);
    // With clean session off, the broker keeps this client's session after close, for the second
    // connect below.
    auto first = connectAndAnswer(session);
    ASSERT_FALSE(first.error) << first.error->description();
    session->close();
    // Queued while closed; the check run on CONNACK sends it.
    auto recorder = std::make_shared<Recorder>();
    session->setDelegate(recorder);
    const auto mid = session->publishData(bytes("queued"), "again/t", false, 1);
    EXPECT_EQ(mid, 2);  // the first id handed out by a new session
    auto outcome = connectAndAnswer(session);
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    // The broker reports the session it kept from the first connect.
    EXPECT_TRUE(session->sessionPresent());
    ASSERT_TRUE(pump([&] { return recorder->delivered().size() == 1; }));
    const auto sent = recorder->sent();
    // The queued QoS 1 message must go out with dup clear, because this is its first sending and
    // not a resend.
    auto publish = std::find_if(sent.begin(), sent.end(), [](const Packet& p) { return p.type == MQTTPublish; });
    ASSERT_NE(publish, sent.end());
    EXPECT_FALSE(publish->dup);
    session->close();

    // Clean session deletes the flows; the handler of each dropped message
    // hears of it once, with the error a close gives.
    std::vector<platform::ErrorPtr> calls;
    // With clean session on, the QoS 1 message queued while closed is dropped at connect instead
    // of being sent.
    session->setCleanSessionFlag(true);
    session->publishData(bytes("dropped"), "again/t", false, 1, [&](platform::ErrorPtr e) { calls.push_back(e); });
    ASSERT_FALSE(connectAndAnswer(session).error);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_TRUE(calls[0]);
    EXPECT_EQ(calls[0]->code(), MQTTSessionErrorNoResponse);
    EXPECT_EQ(calls[0]->localizedDescription(), "No response");
    // No flow for the client id is left in persistence after the clean connect.
    EXPECT_TRUE(session->persistence()->allFlowsforClientId("again", false).empty());
    session->close();
    // Closing again must not call the dropped message's handler a second time.
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(SessionConnect, StrictModeChecksTheConfiguration) {
    MQTTStrict::setStrict(true);
    // The id is one byte over 65535. With strict mode on, connect() throws before anything
    // happens, so the status is still Created.
    auto session = makeSession(broker.port(), std::string(65536, 'x'), 4);
    try {
        session->connect();
        ADD_FAILURE() << "no exception";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), "clientId may not be longer than 65535 bytes in UTF8 representation");
        EXPECT_EQ(e.reason(), "clientId length = 65536");
    }
    EXPECT_EQ(session->status(), MQTTSessionStatusCreated);
    session->setClientId("ok");
    // A will topic with a '+' wildcard must also make connect() throw in strict mode.
    session->setWillTopic("a/+");
    session->setWillFlag(true);
    session->setWillMsg(bytes("x"));
    EXPECT_THROW(session->connect(), platform::Exception);
    // Strict mode is global, so it is switched off again before other tests run.
    MQTTStrict::setStrict(false);
}

// ---- Scripted broker -----------------------------------------------------------

TEST_F(SessionConnect, ConnackRefusalsAndMalformedAnswers) {
    struct Case {
        const char* name;
        std::uint8_t level;
        std::string connack;
        std::int64_t code;
        const char* text;
        MQTTSessionEvent event;
    };
    // Refusals in a CONNACK give ConnectionRefused; anything else in place of a good CONNACK gives
    // ProtocolError. Either way ConnectionClosed follows.
    const Case cases[] = {
        {"server unavailable", 4, "20 02 00 03", 3, "MQTT CONNACK: server unavailable", MQTTSessionEventConnectionRefused},
        {"level-5 reason", 5, "20 03 00 87 00", 6, "MQTT CONNACK: reserved for future use", MQTTSessionEventConnectionRefused},
        {"PUBLISH before CONNACK", 4, "30 05 00 01 74 68 69", -1, "MQTT protocol no CONNACK", MQTTSessionEventProtocolError},
        {"DISCONNECT instead", 5, "E0 02 8C 00", 0x8C, "MQTT protocol DISCONNECT instead of CONNACK", MQTTSessionEventProtocolError},
        {"short level-5 CONNACK", 5, "20 02 00 00", -7, "MQTT illegal message received", MQTTSessionEventProtocolError},
        {"huge length", 4, "20 FF FF FF 7F", -7, "MQTT illegal message received", MQTTSessionEventProtocolError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The script reads the CONNECT, answers with the case's bytes, then waits up to 3 s for
        // the session's side to close.
        FakeBroker fake([&](FakeConnection& conn, int) {
            conn.expect(MQTTConnect);
            conn.send(hex(c.connack));
            conn.closedByPeer(3s);
        });
        auto session = makeSession(fake.port(), "fake", c.level);
        auto recorder = std::make_shared<Recorder>();
        session->setDelegate(recorder);
        auto outcome = connectAndAnswer(session);
        ASSERT_TRUE(outcome.called);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->code(), c.code);
        EXPECT_EQ(outcome.error->localizedDescription(), c.text);
        EXPECT_EQ(session->status(), MQTTSessionStatusClosed);
        EXPECT_EQ(recorder->events(), (std::vector<MQTTSessionEvent>{c.event, MQTTSessionEventConnectionClosed}));
        // The script must have run to its end, so the session's close reached the broker's socket.
        EXPECT_TRUE(fake.done());
    }
}

TEST_F(SessionConnect, BrokerClosingWhileConnectingGivesClosedWithoutConnack) {
    FakeBroker fake([](FakeConnection& conn, int) {
        conn.expect(MQTTConnect);
        conn.close();
    });
    auto session = makeSession(fake.port(), "closing", 4);
    auto recorder = std::make_shared<Recorder>();
    session->setDelegate(recorder);
    auto outcome = connectAndAnswer(session);
    ASSERT_TRUE(outcome.error);
    // A close with no CONNACK yields code -8 and the events ConnectionClosedByBroker, then
    // ConnectionClosed.
    EXPECT_EQ(outcome.error->code(), -8);
    EXPECT_EQ(outcome.error->localizedDescription(), "Server has closed connection without connack.");
    EXPECT_EQ(recorder->events(), (std::vector<MQTTSessionEvent>{MQTTSessionEventConnectionClosedByBroker,
                                                                 MQTTSessionEventConnectionClosed}));
    EXPECT_FALSE(recorder->lastError());  // event 5 carries no error
}

// Tests run beside other programs that pick free ports and probe them for
// servers of their own; such a probe must not take the session's place at
// the fake broker (it did, and the broker saw no CONNECT).
TEST_F(SessionConnect, APortProbeBeforeTheSessionIsNotTakenForIt) {
    FakeBroker fake([](FakeConnection& conn, int) {
        conn.expect(MQTTConnect);
        conn.send(hex("20 02 00 00"));
        conn.closedByPeer(5s);
    });
    {
        // A bare TCP connection that sends nothing and closes, made before the session connects.
        // The script below must still get the session's CONNECT and not this empty connection.
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(fake.port()));
        ASSERT_EQ(::connect(probe, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        ::close(probe);
    }
    auto session = makeSession(fake.port(), "after-a-probe", 4);
    auto outcome = connectAndAnswer(session);
    ASSERT_TRUE(outcome.called);
    EXPECT_FALSE(outcome.error) << outcome.error->localizedDescription();
    session->close();
    EXPECT_TRUE(fake.done());
}

TEST_F(SessionConnect, NothingListeningIsAConnectionError) {
    const int port = freePort();
    auto session = makeSession(port, "nobody", 4);
    auto recorder = std::make_shared<Recorder>();
    session->setDelegate(recorder);
    auto outcome = connectAndAnswer(session);
    ASSERT_TRUE(outcome.error);
    // The error comes from the transport, not the MQTT domain, and the events are ConnectionError,
    // then ConnectionClosed.
    EXPECT_NE(outcome.error->domain(), "MQTT");  // the transport's own error
    EXPECT_EQ(recorder->events(), (std::vector<MQTTSessionEvent>{MQTTSessionEventConnectionError,
                                                                 MQTTSessionEventConnectionClosed}));
    EXPECT_EQ(session->status(), MQTTSessionStatusClosed);
}

// A connection whose write side is gone as it opens: the CONNECT cannot be
// written, which must end the attempt as a connection error (whoever manages
// the session reconnects on it) rather than leave the session connecting,
// with nothing left to answer. The same session connects once writing works.
TEST_F(SessionConnect, ACONNECTThatCannotBeWrittenEndsTheAttempt) {
    // Opens at once; answers a CONNECT it takes with a CONNACK.
    struct Transport : MQTTTransport {
        // Moves to Open on a later turn of the main queue. The weak pointer skips a transport that
        // is already gone, and the state check skips one closed in the meantime.
        void open() override {
            setState(MQTTTransportStateOpening);
            platform::DispatchQueue::main()->async([weak = weak_from_this()] {
                auto self = weak.lock();
                if (!self || self->state() != MQTTTransportStateOpening) return;
                self->setState(MQTTTransportStateOpen);
                if (auto d = self->delegate()) d->mqttTransportDidOpen(*self);
            });
        }
        // Every call is counted, refused ones too. Sends fail while refuse is set or the transport
        // is not open.
        bool send(const platform::Bytes& data) override {
            ++sends;
            if (refuse || state() != MQTTTransportStateOpen) return false;
            // The packet type sits in the high four bits of the first byte. The CONNACK is queued,
            // so it arrives only after send() has returned, as a network reply would.
            if (data[0] >> 4 == MQTTConnect) {
                platform::DispatchQueue::main()->async([weak = weak_from_this()] {
                    auto self = weak.lock();
                    if (!self || self->state() != MQTTTransportStateOpen) return;
                    if (auto d = self->delegate()) d->mqttTransport(*self, hex("20 02 00 00"));
                });
            }
            return true;
        }
        // close() only marks the state, which the test reads afterwards.
        void close() override { setState(MQTTTransportStateClosing); }
        bool refuse = true;
        int sends = 0;
    };
    // The session is built by hand so it uses this transport and an in-memory persistence.
    auto transport = std::make_shared<Transport>();
    auto session = MQTTSession::create();
    session->setClientId("unwritable");
    session->setPersistence(MQTTInMemoryPersistence::create());
    session->setTransport(transport);
    auto recorder = std::make_shared<Recorder>();
    session->setDelegate(recorder);

    auto outcome = connectAndAnswer(session, 5);
    ASSERT_TRUE(outcome.called) << "the connect handler was never called; status " << session->status();
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain(), "MQTT");
    // The failed CONNECT write must end the attempt: EncoderNotReady to the handler,
    // ConnectionError then ConnectionClosed to the delegate, the transport closing, and just the
    // one send.
    EXPECT_EQ(outcome.error->code(), MQTTSessionErrorEncoderNotReady);
    EXPECT_EQ(recorder->events(), (std::vector<MQTTSessionEvent>{MQTTSessionEventConnectionError,
                                                                 MQTTSessionEventConnectionClosed}));
    EXPECT_EQ(session->status(), MQTTSessionStatusClosed);
    EXPECT_EQ(transport->state(), MQTTTransportStateClosing);
    EXPECT_EQ(transport->sends, 1) << "something went out after the CONNECT failed";

    // The same session and transport connect again once writing works, and the queued CONNACK
    // completes the connect.
    transport->refuse = false;
    outcome = connectAndAnswer(session, 5);
    ASSERT_TRUE(outcome.called);
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(session->status(), MQTTSessionStatusConnected);
    session->close();
}

TEST_F(SessionConnect, ServerKeepAliveOfALevel5ConnackRulesThePings) {
    // CONNACK with server keep-alive 1 s while we asked for 60.
    FakeBroker fake([](FakeConnection& conn, int) {
        conn.expect(MQTTConnect);
        // The level-5 CONNACK carries a server keep-alive of 1 s, while the session asked for 60.
        // Two PINGREQs within 3 s each can only come if the server's value is used.
        conn.send(hex("20 06 00 00 03 13 00 01"));
        conn.expect(MQTTPingreq, 3s);
        conn.send(hex("D0 00"));
        conn.expect(MQTTPingreq, 3s);
        // The script answers the first PINGREQ, then ends the connection with a DISCONNECT after
        // the second.
        conn.send(hex("E0 00"));  // a level-5 DISCONNECT, normal reason
        conn.closedByPeer(3s);
    });
    auto session = makeSession(fake.port(), "ka5", 5);
    auto recorder = std::make_shared<Recorder>();
    session->setDelegate(recorder);
    ASSERT_FALSE(connectAndAnswer(session).error);
    // Up to 6 s: enough for two 1 s ping rounds and the DISCONNECT that follows.
    ASSERT_TRUE(pump([&] { return session->status() == MQTTSessionStatusClosed; }, 6));
    EXPECT_EQ(recorder->events(), (std::vector<MQTTSessionEvent>{MQTTSessionEventConnected,
                                                                 MQTTSessionEventProtocolError,
                                                                 MQTTSessionEventConnectionClosed}));
    ASSERT_TRUE(recorder->lastError());
    EXPECT_EQ(recorder->lastError()->localizedDescription(), "MQTT protocol DISCONNECT received");
    EXPECT_TRUE(fake.done());
}

TEST_F(SessionConnect, IgnoredConnackKeepsConnecting) {
    struct Ignoring : Recorder {
        bool ignoreReceived(MQTTSession&, std::uint8_t type, std::uint8_t, bool, bool, std::uint16_t,
                            const platform::Bytes&) override {
            // Returning true for CONNACK makes the session drop it, so the connect never
            // completes.
            return type == MQTTConnack;
        }
    };
    auto session = makeSession(broker.port(), "ignoring", 4);
    auto recorder = std::make_shared<Ignoring>();
    session->setDelegate(recorder);
    session->connect();
    // Waits until the recorder's got() list is not empty, then allows 0.2 s more, in which the
    // status must stay Connecting.
    ASSERT_TRUE(pump([&] { return !recorder->got().empty(); }));
    pumpFor(0.2);
    EXPECT_EQ(session->status(), MQTTSessionStatusConnecting);
    // close() must work from Connecting and reach Closed at once.
    session->close();
    EXPECT_EQ(session->status(), MQTTSessionStatusClosed);
}

}  // namespace
}  // namespace pellix::test
