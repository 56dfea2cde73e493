// Level-5 acknowledgements that report failure, malformed level-5 property
// blocks, a store with every message id taken, and ids still awaited.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MQTTClient/MQTTByteBuffer.h"
#include "MQTTClient/MQTTInMemoryPersistence.h"
#include "MQTTClient/MQTTLog.h"
#include "SessionTestKit.h"
#include "platform/Clock.h"

namespace pellix::test {
namespace {

platform::Bytes withMid(std::string head, const platform::Bytes& packet, std::string tail = {}) {
    // Copies the packet identifier of a client PUBLISH (topic "t") or PUBREL.
    const bool publish = (packet[0] >> 4) == MQTTPublish;
    const std::size_t at = publish ? 2 + 2 + (static_cast<std::size_t>(packet[2]) << 8 | packet[3]) : 2;
    auto out = hex(head);
    out.push_back(packet[at]);
    out.push_back(packet[at + 1]);
    auto rest = hex(tail);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

struct Level5 : ::testing::Test {
    void SetUp() override { MQTTLog::setLogLevel(0); }
};

// `bytes` bytes of user properties: pairs named by their index, each value
// filled out to take what is left (at most 60,000 bytes a pair).
platform::Bytes userProperties(std::size_t bytes) {
    platform::Bytes out;
    for (std::size_t i = 0; bytes > 0; ++i) {
        const std::string name = std::to_string(i);
        const std::size_t fixed = 1 + 2 + name.size() + 2;
        const std::size_t take = std::min<std::size_t>(bytes, 60000);
        const std::size_t value = take - fixed;
        out.push_back(0x26);
        MQTTByteBuffer::appendMQTTString(out, name);
        MQTTByteBuffer::appendMQTTString(out, std::string(value, 'v'));
        bytes -= take;
    }
    return out;
}

platform::Bytes join(platform::Bytes a, const platform::Bytes& b, const platform::Bytes& c = {}) {
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
}

// A level-5 packet: type byte, remaining length, then `data`.
platform::Bytes packet(std::uint8_t first, const platform::Bytes& data) {
    platform::Bytes out{first};
    MQTTByteBuffer::appendVariableLength(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// A property block holding `properties`.
platform::Bytes block(const platform::Bytes& properties) {
    platform::Bytes out;
    MQTTByteBuffer::appendVariableLength(out, properties.size());
    out.insert(out.end(), properties.begin(), properties.end());
    return out;
}

TEST_F(Level5, FailureReasonsEndTheOutgoingFlow) {
    FakeBroker fake([](FakeConnection& conn, int) {
        conn.expect(MQTTConnect);
        conn.send(hex("20 03 00 00 00"));
        // QoS 1 refused by PUBACK 0x87 (not authorised).
        auto p1 = conn.expect(MQTTPublish);
        conn.send(withMid("40 03", *p1, "87"));
        // QoS 2 refused by PUBREC 0x80: no PUBREL may follow.
        auto p2 = conn.expect(MQTTPublish);
        conn.send(withMid("50 03", *p2, "80"));
        // QoS 2 accepted, then PUBCOMP 0x92 (packet identifier not found).
        auto p3 = conn.expect(MQTTPublish);
        EXPECT_EQ((*p3)[0] >> 4, MQTTPublish) << "a PUBREL followed a refused PUBREC";
        conn.send(withMid("50 02", *p3));
        auto rel = conn.expect(MQTTPubrel);
        conn.send(withMid("70 03", *rel, "92"));
        // And one that succeeds with a short level-5 PUBACK.
        auto p4 = conn.expect(MQTTPublish);
        conn.send(withMid("40 02", *p4));
        conn.closedByPeer(3s);
    });
    auto session = makeSession(fake.port(), "refused5", 5);
    auto recorder = std::make_shared<Recorder>();
    session->setDelegate(recorder);
    bool connected = false;
    session->connectWithConnectHandler([&](platform::ErrorPtr e) {
        EXPECT_FALSE(e);
        connected = true;
    });
    ASSERT_TRUE(pump([&] { return connected; }));

    std::vector<std::int64_t> codes;
    const auto publish = [&](std::uint8_t qos) {
        bool answered = false;
        session->publishData(bytes("p"), "t", false, qos, [&](platform::ErrorPtr e) {
            codes.push_back(e ? e->code() : 0);
            if (e) {
                EXPECT_EQ(e->domain(), "MQTT");
            }
            answered = true;
        });
        EXPECT_TRUE(pump([&] { return answered; }));
    };
    publish(1);
    publish(2);
    publish(2);
    publish(1);
    EXPECT_EQ(codes, (std::vector<std::int64_t>{0x87, 0x80, 0x92, 0}));
    EXPECT_EQ(recorder->delivered().size(), 1u);  // only the last one
    EXPECT_TRUE(session->persistence()->allFlowsforClientId("refused5", false).empty());
    session->close();
    EXPECT_TRUE(fake.done());
}

// The SUBACK's property block is skipped so the list holds only reason
// codes; a code from 0x80 up is a refusal the caller must hear of, from the
// handler and from the blocking form alike. The broker-assigned client id of
// an empty-id CONNECT is kept.
TEST_F(Level5, SubackRefusalIsReportedAndTheAssignedClientIdKept) {
    FakeBroker fake([](FakeConnection& conn, int) {
        conn.expect(MQTTConnect);
        // Assigned client identifier "assigned".
        conn.send(hex("20 0E 00 00 0B 12 00 08 61 73 73 69 67 6E 65 64"));
        // SUBACK with a reason-string property before the codes 1 and 0x80.
        auto sub = conn.expect(MQTTSubscribe);
        conn.send(platform::Bytes{0x90, 0x08, (*sub)[2], (*sub)[3], 0x03, 0x1F, 0x00, 0x00, 0x01, 0x80});
        sub = conn.expect(MQTTSubscribe);
        conn.send(platform::Bytes{0x90, 0x04, (*sub)[2], (*sub)[3], 0x00, 0x80});
        sub = conn.expect(MQTTSubscribe);
        conn.send(platform::Bytes{0x90, 0x04, (*sub)[2], (*sub)[3], 0x00, 0x01});
        // A sound QoS 2 PUBLISH: content type "x", payload "ok".
        conn.send(hex("34 0C 00 01 74 00 09 04 03 00 01 78 6F 6B"));
        auto rec = conn.expect(MQTTPubrec);
        conn.send(hex("62 02 00 09"));
        conn.expect(MQTTPubcomp);
        conn.closedByPeer(3s);
    });
    auto session = makeSession(fake.port(), "", 5);
    auto recorder = std::make_shared<Recorder>();
    session->setDelegate(recorder);
    connectAndWait(session);
    EXPECT_EQ(session->assignedClientIdentifier(), "assigned");

    std::optional<platform::Array> granted;
    platform::ErrorPtr error;
    bool answered = false;
    session->subscribeToTopics(platform::Dictionary{{"t", platform::Value(1)}, {"u", platform::Value(1)}},
                               [&](platform::ErrorPtr e, const std::optional<platform::Array>& g) {
                                   error = e;
                                   granted = g;
                                   answered = true;
                               });
    ASSERT_TRUE(pump([&] { return answered; }));
    ASSERT_TRUE(granted);
    EXPECT_EQ(*granted, (platform::Array{platform::Value(1), platform::Value(128)}));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), MQTTSessionErrorSubscriptionRefused);
    EXPECT_FALSE(session->subscribeAndWaitToTopic("refused", 1, 5));
    EXPECT_TRUE(session->subscribeAndWaitToTopic("granted", 1, 5));

    ASSERT_TRUE(pump([&] { return recorder->messages().size() == 1; }));
    EXPECT_EQ(str(recorder->messages()[0].data), "ok");
    EXPECT_EQ(session->status(), MQTTSessionStatusConnected);
    session->close();
    EXPECT_TRUE(fake.done());
}

TEST(SessionLimits, MessageIdsRunOutInsteadOfLooping) {
    MQTTLog::setLogLevel(0);
    auto store = MQTTInMemoryPersistence::create();
    store->setMaxMessages(70000);
    auto session = MQTTSession::create();
    session->setClientId("crowded");
    session->setPersistence(store);
    EXPECT_EQ(session->nextMsgId(), 2);
    for (unsigned id = 1; id <= 65535; ++id) {
        // Straight into the maps: storing counts the client's flows each time.
        ASSERT_TRUE(store->createFlowforClientId("crowded", false, static_cast<std::uint16_t>(id)));
    }
    platform::ErrorPtr error;
    EXPECT_EQ(session->publishData(bytes("x"), "t", false, 1, [&](platform::ErrorPtr e) { error = e; }), 0);
    EXPECT_FALSE(error) << "told inside publishData";
    ASSERT_TRUE(pump([&] { return error != nullptr; }));
    EXPECT_EQ(error->code(), -6);
    EXPECT_EQ(error->localizedDescription(), "Dropping outgoing Message");
    // SUBSCRIBE and UNSUBSCRIBE need an id too: refused rather than sent with 0.
    // Asked while connecting, where a request is kept for the CONNACK (on a
    // closed session it would be refused before any id is looked for).
    // The broker never answers, so the attempt stays under way while the
    // main loop turns to deliver the refusals.
    FakeBroker silent([](FakeConnection& conn, int) { conn.closedByPeer(10s); });
    session->setTransport(transportTo(silent.port()));
    session->setCleanSessionFlag(false);  // keeps the flows that hold every id
    session->connect();
    ASSERT_EQ(session->status(), MQTTSessionStatusConnecting);
    platform::ErrorPtr subError, unsubError;
    EXPECT_EQ(session->subscribeToTopic("t", 1, [&](platform::ErrorPtr e, const auto&) { subError = e; }), 0);
    EXPECT_EQ(session->unsubscribeTopic("t", [&](platform::ErrorPtr e) { unsubError = e; }), 0);
    EXPECT_FALSE(subError || unsubError) << "told inside the call";
    ASSERT_TRUE(pump([&] { return subError && unsubError; }));
    ASSERT_EQ(session->status(), MQTTSessionStatusConnecting);
    for (const auto& e : {subError, unsubError}) {
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code(), MQTTSessionErrorNoFreeMessageId);
    }
    EXPECT_FALSE(session->subscribeAndWaitToTopic("t", 1, 0));  // returns at once, no wait for ever
    // One id set free is found again, wherever the counter stands.
    store->deleteFlow(store->flowforClientId("crowded", false, 777));
    EXPECT_EQ(session->nextMsgId(), 777);
    session->close();
    store->deleteAllFlowsForClientId("crowded");
}

TEST(SessionLimits, IdsSkipThoseHeldAndWrapPastZero) {
    auto store = MQTTInMemoryPersistence::create();
    auto session = MQTTSession::create();
    session->setClientId("wrapping");
    session->setPersistence(store);
    for (std::uint16_t id : {3, 4}) {
        store->storeMessageForClientId("wrapping", "t", {}, false, 1, id, false, 3, 0);
    }
    EXPECT_EQ(session->nextMsgId(), 2);
    EXPECT_EQ(session->nextMsgId(), 5);
    for (int i = 5; i < 65535; ++i) {
        session->nextMsgId();
    }
    EXPECT_EQ(session->nextMsgId(), 1);  // after 65535 comes 1, never 0
    store->deleteAllFlowsForClientId("wrapping");
}

// A SUBSCRIBE or UNSUBSCRIBE holds its packet id until its answer comes:
// while the broker holds one back and the ids wrap, the next request gets
// another id, and each request gets its own answer, not the other's.
TEST(SessionLimits, AnIdAwaitingItsAnswerIsNotHandedOutAgain) {
    MQTTLog::setLogLevel(0);
    for (const bool unsubscribe : {false, true}) {
        SCOPED_TRACE(unsubscribe ? "UNSUBSCRIBE" : "SUBSCRIBE");
        const std::uint8_t request = unsubscribe ? MQTTUnsubscribe : MQTTSubscribe;
        const auto answer = [unsubscribe](const platform::Bytes& to, std::uint8_t granted) {
            return unsubscribe ? platform::Bytes{0xB0, 2, to[2], to[3]} : platform::Bytes{0x90, 3, to[2], to[3], granted};
        };
        FakeBroker fake([&](FakeConnection& conn, int) {
            conn.expect(MQTTConnect);
            conn.send(hex("20 02 00 00"));
            auto first = conn.expect(request);
            auto second = conn.expect(request, 60s);
            if (!first || !second) return;
            // The second request's answer first, then the held one's; a
            // SUBACK's granted QoS tells them apart.
            conn.send(answer(*second, 1));
            conn.send(answer(*first, 0));
            conn.closedByPeer(5s);
        });
        auto session = makeSession(fake.port(), unsubscribe ? "held-unsubscribe" : "held-subscribe");
        connectAndWait(session);
        std::vector<std::string> answers;
        const auto send = [&](const std::string& name) {
            if (unsubscribe) {
                return session->unsubscribeTopic(name, [&answers, name](platform::ErrorPtr error) {
                    answers.push_back(name + (error ? " failed" : " answered"));
                });
            }
            return session->subscribeToTopic(
                name, 1, [&answers, name](platform::ErrorPtr, const std::optional<platform::Array>& granted) {
                    answers.push_back(name + " granted " +
                                      (granted && !granted->empty() ? std::to_string((*granted)[0].intValue()) : "-"));
                });
        };
        const auto first = send("first");
        // Every other id is handed out once.
        for (int i = 0; i < 65534; ++i) {
            session->nextMsgId();
        }
        const auto second = send("second");
        EXPECT_NE(second, first);
        EXPECT_TRUE(pump([&] { return answers.size() == 2; }));
        EXPECT_EQ(answers, (unsubscribe ? std::vector<std::string>{"second answered", "first answered"}
                                        : std::vector<std::string>{"second granted 1", "first granted 0"}));
        session->close();
    }
}

}  // namespace
}  // namespace pellix::test

namespace pellix::test {
namespace {

// Counts the outgoing PUBLISHes in flight as the session sends and completes them.
struct WindowRecorder : Recorder {
    void sending(MQTTSession& s, std::uint8_t type, std::uint8_t qos, bool retained, bool duped, std::uint16_t mid,
                 const platform::Bytes& data) override {
        Recorder::sending(s, type, qos, retained, duped, mid, data);
        if (type == MQTTPublish && qos > 0 && !duped) most = std::max(most, ++inFlight);
    }
    void messageDelivered(MQTTSession& s, std::uint16_t mid) override {
        Recorder::messageDelivered(s, mid);
        --inFlight;
    }
    int inFlight = 0, most = 0;
};

// A level-5 session announces a Maximum Packet Size (the largest packet it
// reads when none is set) and takes a larger
// packet from the broker as a protocol error, whether it is the CONNACK or
// comes later, and however large its fixed header says it is (up to the
// 256 MiB MQTT can frame): it says DISCONNECT 0x95 (packet too large) as soon
// as the header shows it, closes and reports the error. A packet of exactly
// the limit is taken. A limit above the largest packet the client reads is
// announced as that packet's size, and kept as announced; a limit of 0 is
// taken as none set.
TEST_F(Level5, PacketsOverTheAnnouncedMaximumEndTheConnection) {
    constexpr std::uint32_t kLimit = 65536;
    constexpr std::uint32_t kAboveFrames = 4000000;
    constexpr std::size_t kLargestFrame = 2097156;  // 1 + 4 + 2,097,151
    struct Case {
        const char* name;
        std::optional<std::uint32_t> limit;  // the session's maximumPacketSize
        bool connack;            // the CONNACK is the large packet, else a PUBLISH after it
        std::size_t remaining;   // remaining length of the large packet
        bool refused;
    };
    const Case cases[] = {
        {"CONNACK of 80,009 bytes", kLimit, true, 80009 - 4, true},
        {"CONNACK of 3,000,000 bytes", kLimit, true, 3000000 - 5, true},
        {"PUBLISH one byte over", kLimit, false, kLimit + 1 - 4, true},
        {"PUBLISH of exactly the limit", kLimit, false, kLimit - 4, false},
        {"PUBLISH announcing 2,097,152", kLimit, false, 2097152, true},
        {"PUBLISH announcing 256 MiB", kLimit, false, 268435455, true},
        {"limit above the frames, PUBLISH of 3,000,000 bytes", kAboveFrames, false, 3000000 - 5, true},
        {"limit above the frames, PUBLISH announcing 2,097,152", kAboveFrames, false, 2097152, true},
        {"limit above the frames, the largest PUBLISH", kAboveFrames, false, 2097151, false},
        // None set: the largest packet the client reads is announced, and bounds the broker the same way.
        {"no limit set, CONNACK of 3,000,000 bytes", std::nullopt, true, 3000000 - 5, true},
        {"no limit set, PUBLISH announcing 2,097,152", std::nullopt, false, 2097152, true},
        {"no limit set, the largest PUBLISH", std::nullopt, false, 2097151, false},
        // 0 is no size at all (a CONNECT carrying it is malformed): taken as none set.
        {"limit 0, PUBLISH announcing 2,097,152", 0, false, 2097152, true},
        {"limit 0, the largest PUBLISH", 0, false, 2097151, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Packets MQTT's parser cannot take are sent as their fixed header
        // and the first 64 KiB of body: the client must not wait for more.
        const std::size_t body = std::min<std::size_t>(c.remaining, c.remaining > 2097151 ? 65536 : c.remaining);
        platform::Bytes large{static_cast<std::uint8_t>(c.connack ? 0x20 : 0x30)};
        MQTTByteBuffer::appendVariableLength(large, c.remaining);
        const std::size_t header = large.size();
        if (c.connack) {
            // Flags, reason 0, then properties: a valid CONNACK, only too large.
            const std::size_t properties = c.remaining - 2 - MQTTByteBuffer::variableLengthSize(c.remaining - 3);
            large = join(large, hex("00 00"), block(userProperties(properties)));
            ASSERT_EQ(large.size(), header + c.remaining);
            large.resize(header + body);
        } else {
            // QoS 0 on "t" with no properties, then the payload.
            large = join(large, hex("00 01 74 00"), platform::Bytes(body - 4, 'p'));
        }
        std::mutex mutex;
        std::optional<platform::Bytes> connect, disconnect;
        FakeBroker fake([&](FakeConnection& conn, int) {
            auto request = conn.expect(MQTTConnect);
            if (!c.connack) {
                conn.send(hex("20 03 00 00 00"));
            }
            conn.send(large);
            // Taking a 2 MiB packet is some 2,700 reads of 768 bytes, each a
            // turn of the main loop, before the test closes the session: under
            // a sanitizer on a crowded machine that can take seconds, which
            // the wait must not mistake for a DISCONNECT that never comes.
            auto d = conn.expect(MQTTDisconnect, 60s);
            std::lock_guard lock(mutex);
            connect = request;
            disconnect = d;
        });
        auto session = makeSession(fake.port(), "limited5", 5);
        session->maximumPacketSize = c.limit;
        auto recorder = std::make_shared<Recorder>();
        session->setDelegate(recorder);
        bool answered = false;
        platform::ErrorPtr connectError;
        session->connectWithConnectHandler([&](platform::ErrorPtr e) {
            connectError = e;
            answered = true;
        });
        ASSERT_TRUE(pump([&] { return answered; }));
        if (c.refused) {
            ASSERT_TRUE(pump([&] { return session->status() == MQTTSessionStatusClosed; }));
            ASSERT_TRUE(recorder->lastError());
            EXPECT_EQ(recorder->lastError()->code(), MQTTSessionErrorPacketTooLarge);
            const auto events = recorder->events();
            EXPECT_NE(std::find(events.begin(), events.end(), MQTTSessionEventProtocolError), events.end());
            EXPECT_EQ(connectError ? connectError->code() : 0,
                      c.connack ? std::int64_t{MQTTSessionErrorPacketTooLarge} : 0);
            EXPECT_TRUE(recorder->messages().empty());
        } else {
            ASSERT_TRUE(pump([&] { return recorder->messages().size() == 1; }, 60));
            EXPECT_EQ(recorder->messages()[0].data.size(), c.remaining - 4);
            EXPECT_EQ(session->status(), MQTTSessionStatusConnected);
            session->close();
        }
        ASSERT_TRUE(fake.done());
        std::lock_guard lock(mutex);
        ASSERT_TRUE(disconnect);
        EXPECT_EQ(*disconnect, hex(c.refused ? "E0 01 95" : "E0 00"));
        // The CONNECT promises no more than the client takes.
        ASSERT_TRUE(connect);
        const auto expected = std::min<std::size_t>(c.limit.value_or(0) == 0 ? kLargestFrame : *c.limit, kLargestFrame);
        platform::Bytes announced = hex("27");
        MQTTByteBuffer::appendUInt32BigEndian(announced, static_cast<std::uint32_t>(expected));
        EXPECT_NE(std::search(connect->begin(), connect->end(), announced.begin(), announced.end()), connect->end())
            << "no Maximum Packet Size " << expected << " in the CONNECT";
    }
}

// Queues a message larger than the client reads (3 MB) and then a small one,
// "small", on `topic` for a persistent session that is away; the publisher
// is returned, connected.
constexpr std::size_t kTooLarge = 3000000;
std::shared_ptr<MQTTSession> publishTooLargeThenSmall(const Broker& broker, const std::string& id,
                                                      const std::string& topic) {
    auto publisher = makeSession(broker.port(), id + "-pub");
    connectAndWait(publisher);
    EXPECT_TRUE(publisher->publishAndWaitData(platform::Bytes(kTooLarge, 'L'), topic, false, 1, 30));
    EXPECT_TRUE(publisher->publishAndWaitData(bytes("small"), topic, false, 1, 10));
    return publisher;
}

// A persistent session with a message queued for it that is larger than the
// client reads (3 MB) ahead of a small one: at level 5 the broker, told the
// largest packet the client takes, discards it; at 3.1.1, where nothing can
// be announced, the client skips it, acknowledges it so that it is not sent
// again, and tells the host what it lost. Either way the small one arrives,
// the connection stays up, and the next connection brings nothing again.
TEST(SessionLimits, AMessageTooLargeToReadNeverWedgesAPersistentSession) {
    MQTTLog::setLogLevel(0);
    struct TooLarge : Recorder {
        void messageTooLarge(MQTTSession&, const std::string& topic, std::uint8_t qos, std::size_t size) override {
            lost.push_back({topic, qos, size});
        }
        struct Lost {
            std::string topic;
            std::uint8_t qos;
            std::size_t size;
        };
        std::vector<Lost> lost;  // main thread only
    };
    Broker broker;
    for (const std::uint8_t level : {5, 4}) {
        SCOPED_TRACE(static_cast<int>(level));
        const std::string id = "wedged" + std::to_string(level), topic = id + "/t";
        auto session = makeSession(broker.port(), id, level);
        session->setCleanSessionFlag(false);
        session->sessionExpiryInterval = 600;
        auto recorder = std::make_shared<TooLarge>();
        session->setDelegate(recorder);
        connectAndWait(session);
        ASSERT_TRUE(session->subscribeAndWaitToTopic(topic, 1, 10));
        session->closeAndWait(5);

        auto publisher = publishTooLargeThenSmall(broker, id, topic);
        ASSERT_FALSE(::testing::Test::HasFailure());

        connectAndWait(session);
        ASSERT_TRUE(pump([&] { return recorder->count(topic) == 1; }, 30)) << "the small message never came";
        EXPECT_EQ(str(recorder->messages().back().data), "small");
        EXPECT_EQ(session->status(), MQTTSessionStatusConnected);
        if (level == 5) {
            EXPECT_TRUE(recorder->lost.empty()) << "the broker sent what the CONNECT said the client would refuse";
        } else {
            ASSERT_EQ(recorder->lost.size(), 1u);
            EXPECT_EQ(recorder->lost[0].topic, topic);
            EXPECT_EQ(recorder->lost[0].qos, 1);
            EXPECT_EQ(recorder->lost[0].size, 1 + 4 + 2 + topic.size() + 2 + kTooLarge);
        }

        // Acknowledged: the next connection brings only what is new.
        session->closeAndWait(5);
        connectAndWait(session);
        ASSERT_TRUE(publisher->publishAndWaitData(bytes("after"), topic, false, 1, 10));
        ASSERT_TRUE(pump([&] { return recorder->count(topic) == 2; }, 30));
        EXPECT_EQ(str(recorder->messages().back().data), "after");
        EXPECT_LE(recorder->lost.size(), 1u) << "the skipped message came again";
        session->closeAndWait(5);
        publisher->closeAndWait(5);
    }
}

// The host's handler of a skipped message is a handler like any other: a
// blocking publish made in it turns the main loop, and what that turn reads
// (its own PUBACK, the next message) is read as the new packets it is, not
// as more of the skipped one.
TEST(SessionLimits, AHandlerOfASkippedMessageMayWaitForTheBroker) {
    MQTTLog::setLogLevel(0);
    struct Publishing : Recorder {
        void messageTooLarge(MQTTSession& session, const std::string& topic, std::uint8_t, std::size_t size) override {
            lost.push_back(size);
            answered.push_back(session.publishAndWaitData(bytes("lost " + std::to_string(size)), topic + "/lost",
                                                           false, 1, 10));
        }
        std::vector<std::size_t> lost;  // main thread only, as below
        std::vector<bool> answered;
    };
    Broker broker;
    const std::string id = "skip-handler", topic = id + "/t";
    auto session = makeSession(broker.port(), id, 4);
    session->setCleanSessionFlag(false);
    auto recorder = std::make_shared<Publishing>();
    session->setDelegate(recorder);
    connectAndWait(session);
    ASSERT_TRUE(session->subscribeAndWaitToTopic(topic + "/#", 1, 10));
    session->closeAndWait(5);

    auto publisher = publishTooLargeThenSmall(broker, id, topic);
    ASSERT_FALSE(::testing::Test::HasFailure());

    connectAndWait(session);
    ASSERT_TRUE(pump([&] { return recorder->count(topic) == 1 && recorder->count(topic + "/lost") == 1; }, 30))
        << recorder->count(topic) << " small, " << recorder->count(topic + "/lost") << " from the handler, "
        << recorder->lost.size() << " reported lost";
    EXPECT_EQ(str(recorder->messages()[0].data), "small");
    EXPECT_EQ(recorder->lost, (std::vector<std::size_t>{1 + 4 + 2 + topic.size() + 2 + kTooLarge}));
    EXPECT_EQ(recorder->answered, (std::vector<bool>{true}));
    EXPECT_EQ(session->status(), MQTTSessionStatusConnected);
    EXPECT_FALSE(recorder->lastError());
    session->closeAndWait(5);
    publisher->closeAndWait(5);
}

// 200,000 user properties in one PUBLISH (1.8 MB, as a broker relays from
// any MQTT 5 client) are read in one pass: that message and the one behind it
// both arrive, in order, on a connection that stays up.
TEST_F(Level5, ManyUserPropertiesHoldNothingUp) {
    platform::Bytes properties;
    for (std::size_t i = 0; i < 200000; ++i) {
        static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        properties.push_back(0x26);
        MQTTByteBuffer::appendMQTTString(
            properties, std::string{digits[i / (62 * 62)], digits[i / 62 % 62], digits[i % 62]});
        MQTTByteBuffer::appendMQTTString(properties, "v");
    }
    const auto crowded = packet(0x30, join(hex("00 01 74"), block(properties), bytes("first")));
    FakeBroker fake([&](FakeConnection& conn, int) {
        conn.expect(MQTTConnect);
        conn.send(hex("20 03 00 00 00"));
        conn.send(crowded);
        conn.send(packet(0x30, join(hex("00 01 74 00"), bytes("second"))));
        conn.closedByPeer(10s);
    });
    auto session = makeSession(fake.port(), "crowded5", 5);
    auto recorder = std::make_shared<Recorder>();
    session->setDelegate(recorder);
    connectAndWait(session);
    ASSERT_TRUE(pump([&] { return recorder->messages().size() == 2; }));
    EXPECT_EQ(str(recorder->messages()[0].data), "first");
    EXPECT_EQ(str(recorder->messages()[1].data), "second");
    EXPECT_EQ(session->status(), MQTTSessionStatusConnected);
    session->close();
    EXPECT_TRUE(fake.done());
}

// mosquitto announcing Receive Maximum 2 and Maximum Packet Size 256 in its
// CONNACK: the session keeps to both, so nothing is dropped and the
// connection stays up. Seen through the proxy, the CONNACK must carry them.
TEST(Level5Limits, ReceiveMaximumAndMaximumPacketSizeAreKept) {
    MQTTLog::setLogLevel(0);
    MosquittoBroker broker({.extraConfig = "max_inflight_messages 2\nmax_packet_size 256\n",
                            .whileWaiting = [] { pumpFor(0.02); }});
    Proxy proxy(broker.port());
    auto session = makeSession(proxy.port(), "limits5", 5);
    auto recorder = std::make_shared<WindowRecorder>();
    session->setDelegate(recorder);
    connectAndWait(session);
    const auto connack = proxy.seenPackets(Proxy::ToClient).at(0);
    const auto has = [&](const platform::Bytes& property) {
        return std::search(connack.begin(), connack.end(), property.begin(), property.end()) != connack.end();
    };
    ASSERT_TRUE(has(hex("21 00 02"))) << "no Receive Maximum 2 in the CONNACK";
    ASSERT_TRUE(has(hex("27 00 00 01 00"))) << "no Maximum Packet Size 256 in the CONNACK";

    int completed = 0;
    for (int i = 0; i < 5; ++i) {
        session->publishData(bytes("m" + std::to_string(i)), "t", false, 2, [&](platform::ErrorPtr e) {
            EXPECT_FALSE(e);
            ++completed;
        });
    }
    ASSERT_TRUE(pump([&] { return completed == 5; }));
    EXPECT_LE(recorder->most, 2) << "more QoS 2 messages in flight than the broker's Receive Maximum";
    EXPECT_EQ(session->status(), MQTTSessionStatusConnected);

    // Packet size: 1 + 2 (remaining length) + 2 + 1 (topic) + 2 (id) + 1 (properties) + payload.
    platform::ErrorPtr error;
    bool answered = false;
    EXPECT_EQ(session->publishData(platform::Bytes(248, 'x'), "t", false, 1, [&](platform::ErrorPtr e) {
        error = e;
        answered = true;
    }), 0);
    EXPECT_FALSE(answered) << "told inside publishData";
    ASSERT_TRUE(pump([&] { return answered; }));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), MQTTSessionErrorMessageTooLarge);
    EXPECT_TRUE(session->persistence()->allFlowsforClientId("limits5", false).empty());
    EXPECT_TRUE(session->publishAndWaitData(platform::Bytes(247, 'x'), "t", false, 1, 5));
    EXPECT_EQ(session->status(), MQTTSessionStatusConnected);
    session->close();
}

}  // namespace
}  // namespace pellix::test
