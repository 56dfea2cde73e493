// What the session does with packet sequences and call orders a well-behaved
// broker and application never produce: the cases the session fuzz target
// turned up, each against the scripted fake broker.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "MQTTClient/MQTTByteBuffer.h"
#include "MQTTClient/MQTTLog.h"
#include "MQTTClient/MQTTMessage.h"
#include "SessionTestKit.h"
#include "platform/Log.h"
#include "platform/ManualClock.h"

namespace pellix::test {
namespace {

// Answers every PINGREQ until the client closes the connection.
void answerPings(FakeConnection& conn) {
    while (auto packet = conn.receive(3s)) {
        if ((*packet)[0] >> 4 == MQTTPingreq) {
            conn.send(hex("D0 00"));
        }
    }
}

// The packet identifier of a client PUBLISH on topic "t", or of a PUBREL.
platform::Bytes midOf(const platform::Bytes& packet) {
    const std::size_t at = (packet[0] >> 4) == MQTTPublish ? 2 + 2 + 1 : 2;
    return {packet[at], packet[at + 1]};
}

platform::Bytes join(platform::Bytes a, const platform::Bytes& b, const platform::Bytes& c = {}) {
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
}

class HostileBroker : public ::testing::Test {
protected:
    void SetUp() override {
        MQTTLog::setLogLevel(0);
        clock = std::make_shared<platform::ManualClock>();
        platform::Clock::setShared(clock);
    }
    void TearDown() override { platform::Clock::setShared(nullptr); }

    static void connect(const std::shared_ptr<MQTTSession>& session) { connectAndWait(session); }

    // Moves the clock on one second at a time, letting each firing run.
    void advance(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            clock->advance(1.0);
            pumpFor(0.02);
        }
    }

    // As advance(), but each second waits (in real time) for every PINGREQ
    // sent so far to be answered, so a loaded machine cannot make a prompt
    // broker look silent.
    void advanceAnswered(int seconds, const Recorder& recorder) {
        for (int i = 0; i < seconds; ++i) {
            clock->advance(1.0);
            pumpFor(0.02);
            EXPECT_TRUE(pump([&] { return gotOf(recorder, MQTTPingresp) >= sentOf(recorder, MQTTPingreq); }));
        }
    }

    static std::size_t gotOf(const Recorder& recorder, std::uint8_t type) {
        const auto got = recorder.got();
        return static_cast<std::size_t>(
            std::count_if(got.begin(), got.end(), [type](const Packet& p) { return p.type == type; }));
    }

    static std::size_t sentOf(const Recorder& recorder, std::uint8_t type) {
        const auto sent = recorder.sent();
        return static_cast<std::size_t>(
            std::count_if(sent.begin(), sent.end(), [type](const Packet& p) { return p.type == type; }));
    }

    std::shared_ptr<platform::ManualClock> clock;
};

// connect() on a connected session starts a new connection; the old one's
// keep-alive and resend timers must go with it, or they ping twice as often
// and go on pinging after close() for as long as the session lives.
TEST_F(HostileBroker, ConnectingAgainWhileConnectedLeavesNoTimerOfTheOldConnection) {
    FakeBroker fake([](FakeConnection& conn, int) {
        conn.expect(MQTTConnect);
        conn.send(hex("20 02 00 00"));
        answerPings(conn);
    });
    auto session = makeSession(fake.port(), "twice", 4);
    session->setKeepAliveInterval(1);
    auto recorder = std::make_shared<Recorder>();
    session->setDelegate(recorder);
    connect(session);
    connect(session);

    advanceAnswered(3, *recorder);
    EXPECT_EQ(sentOf(*recorder, MQTTPingreq), 3u);

    session->close();
    const auto afterClose = sentOf(*recorder, MQTTPingreq);
    advance(3);
    EXPECT_EQ(sentOf(*recorder, MQTTPingreq), afterClose);
}

// A broker that goes silent must not leave the session waiting: no CONNACK
// within the connect time-out, or no PINGRESP one keep-alive interval after
// a PINGREQ, ends the connection with the connection-error event, so whoever
// manages the session reconnects. A broker that answers keeps the session.
TEST_F(HostileBroker, SilenceEndsTheConnection) {
    struct Case {
        const char* name;
        const char* connack;  // hex; empty: none at all
        bool answerPings;
        std::int64_t code;    // 0: the connection must survive
    };
    const Case cases[] = {
        {"CONNECT unanswered", "", false, MQTTSessionErrorNoConnackInTime},
        {"CONNACK cut short", "20 02 00", false, MQTTSessionErrorNoConnackInTime},
        {"PINGREQ unanswered", "20 02 00 00", false, MQTTSessionErrorNoPingResponse},
        {"PINGREQ answered", "20 02 00 00", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBroker fake([&c](FakeConnection& conn, int) {
            conn.expect(MQTTConnect);
            conn.send(hex(c.connack));
            if (c.answerPings) {
                answerPings(conn);
            } else {
                conn.closedByPeer(5s);
            }
        });
        auto session = makeSession(fake.port(), "silence", 4);
        session->setKeepAliveInterval(2);
        session->setConnectTimeout(5);
        auto recorder = std::make_shared<Recorder>();
        session->setDelegate(recorder);
        platform::ErrorPtr connectError;
        bool answered = false;
        session->connectWithConnectHandler([&](platform::ErrorPtr e) {
            connectError = e;
            answered = true;
        });
        const bool connacked = std::string(c.connack).size() > 8;
        if (connacked) {
            ASSERT_TRUE(pump([&] { return answered; }));
            ASSERT_FALSE(connectError);
        } else {
            pumpFor(0.2);
            EXPECT_FALSE(answered);
        }
        if (c.answerPings) {
            advanceAnswered(7, *recorder);
        } else {
            advance(7);
        }
        if (c.code == 0) {
            EXPECT_EQ(session->status(), MQTTSessionStatusConnected);
            EXPECT_GE(sentOf(*recorder, MQTTPingreq), 3u);
            session->close();
        } else {
            ASSERT_TRUE(pump([&] { return session->status() == MQTTSessionStatusClosed; }));
            const auto events = recorder->events();
            EXPECT_NE(std::find(events.begin(), events.end(), MQTTSessionEventConnectionError), events.end());
            ASSERT_TRUE(recorder->lastError());
            EXPECT_EQ(recorder->lastError()->code(), c.code);
            if (!connacked) {
                ASSERT_TRUE(answered) << "the connect handler was never called";
                ASSERT_TRUE(connectError);
                EXPECT_EQ(connectError->code(), c.code);
            }
        }
        EXPECT_TRUE(fake.done());
    }
}

// MQTT requires a malformed packet to end the connection; dropping it and
// carrying on hides the fault and may lose what follows.
TEST_F(HostileBroker, MalformedPacketsCloseWithProtocolError) {
    struct Case {
        const char* name;
        std::uint8_t level;
        const char* packet;
    };
    const Case cases[] = {
        {"topic length past the packet", 4, "30 03 00 05 74"},
        {"topic length 0xFFFF", 4, "30 04 FF FF 74 74"},
        {"QoS 1 without packet identifier", 4, "32 03 00 01 74"},
        {"zero-length PUBLISH", 4, "30 00"},
        {"empty topic without alias", 4, "30 03 00 00 78"},
        {"NUL in the topic", 4, "30 05 00 02 74 00 78"},
        {"second CONNACK", 4, "20 02 00 00"},
        {"SUBACK without codes", 4, "90 02 00 01"},
        {"level 5: property length missing", 5, "30 03 00 01 74"},
        {"level 5: QoS 1 property block past the packet", 5, "32 08 00 01 74 00 08 20 01 02"},
        {"level 5: QoS 2 property block past the packet", 5, "34 08 00 01 74 00 07 20 01 02"},
        {"level 5: unknown topic alias", 5, "30 07 00 00 03 23 00 02 78"},
        {"level 5: topic alias 0", 5, "30 08 00 01 74 03 23 00 00 78"},
        {"level 5: topic alias above the maximum", 5, "30 08 00 01 74 03 23 00 09 78"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBroker fake([&c](FakeConnection& conn, int) {
            conn.expect(MQTTConnect);
            conn.send(hex(c.level == 5 ? "20 03 00 00 00" : "20 02 00 00"));
            conn.send(hex(c.packet));
            // A PUBLISH after it must never reach the application.
            conn.send(hex(c.level == 5 ? "30 05 00 01 74 00 79" : "30 04 00 01 74 79"));
            EXPECT_TRUE(conn.closedByPeer(5s));
        });
        auto session = makeSession(fake.port(), "malformed", c.level);
        session->topicAliasMaximum = 4;
        auto recorder = std::make_shared<Recorder>();
        session->setDelegate(recorder);
        connectAndWait(session);
        ASSERT_TRUE(pump([&] { return session->status() == MQTTSessionStatusClosed; }));
        const auto events = recorder->events();
        EXPECT_NE(std::find(events.begin(), events.end(), MQTTSessionEventProtocolError), events.end());
        EXPECT_TRUE(recorder->messages().empty());
        EXPECT_TRUE(session->persistence()->allFlowsforClientId("malformed", true).empty());
        EXPECT_TRUE(fake.done());
    }
}

// A PUBLISH larger than the client reads (at 3.1.1, where the client cannot
// say so) is skipped unread but checked as one that is read: a malformed
// start ends the connection as it would there, one before the CONNACK too;
// a QoS 2 one sent again is acknowledged again but reported once, and its
// PUBREL delivers nothing. Skipping one logs one line, not one per read.
TEST_F(HostileBroker, ASkippedMessageIsCheckedAsOneThatIsRead) {
    constexpr std::size_t kRemaining = 2200000;  // over the 2,097,151 the client reads
    struct Case {
        const char* name;
        std::uint8_t header;      // the large PUBLISH's first byte
        const char* start;        // the start of its body (hex), then `fill` up to kRemaining
        std::uint8_t fill;
        int sends;                // sent once, or again with DUP
        bool beforeConnack;
        std::int64_t code;        // the error the connection ends with; 0: it stays up
        const char* error;
        std::vector<std::uint8_t> acks;  // what the client answers, by packet type
        std::size_t reported;     // times the host hears of it
    };
    const Case cases[] = {
        {"QoS 1", 0x32, "00 03 74 2F 6C 01 02", 'L', 1, false, 0, "", {MQTTPuback}, 1},
        {"QoS 2 sent again with DUP, then released", 0x34, "00 03 74 2F 6C 00 07", 'L', 2, false, 0, "",
         {MQTTPubrec, MQTTPubrec, MQTTPubcomp}, 1},
        {"topic length 0", 0x32, "00 00 01 02", 'L', 1, false, MQTTSessionErrorIllegalMessageReceived,
         "MQTT PUBLISH without a topic name", {}, 0},
        {"topic length 65,535 over a payload of NULs", 0x32, "FF FF", 0, 1, false,
         MQTTSessionErrorIllegalMessageReceived, "MQTT PUBLISH topic with a null character", {}, 0},
        {"before the CONNACK", 0x32, "00 03 74 2F 6C 01 02", 'L', 1, true, MQTTSessionErrorNoConnack,
         "MQTT protocol no CONNACK", {}, 0},
    };
    struct Lost : Recorder {
        void messageTooLarge(MQTTSession&, const std::string& topic, std::uint8_t qos, std::size_t size) override {
            lost.push_back(topic + " " + std::to_string(qos) + " " + std::to_string(size));
        }
        std::vector<std::string> lost;  // main thread only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Bytes large{c.header};
        MQTTByteBuffer::appendVariableLength(large, kRemaining);
        const std::size_t size = large.size() + kRemaining;
        large = join(large, hex(c.start));
        large.resize(size, c.fill);
        std::mutex mutex;
        std::vector<std::uint8_t> acks;
        FakeBroker fake([&](FakeConnection& conn, int) {
            conn.expect(MQTTConnect);
            if (!c.beforeConnack) {
                conn.send(hex("20 02 00 00"));
            }
            for (int i = 0; i < c.sends; ++i) {
                if (i > 0) large[0] |= 0x08;  // DUP
                conn.send(large);
            }
            if (c.header == 0x34) {
                conn.send(hex("62 02 00 07"));  // PUBREL
            }
            conn.send(hex("30 08 00 01 74 73 6D 61 6C 6C"));  // "small" on "t"
            while (auto packet = conn.receive(10s)) {
                const std::uint8_t type = (*packet)[0] >> 4;
                if (type >= MQTTPuback && type <= MQTTPubcomp) {
                    std::lock_guard lock(mutex);
                    acks.push_back(type);
                }
            }
        });
        auto session = makeSession(fake.port(), "skipping", 4);
        auto recorder = std::make_shared<Lost>();
        session->setDelegate(recorder);
        // The client's error lines, until the case ends (however it ends).
        ErrorLog errors;
        bool answered = false;
        platform::ErrorPtr connectError;
        session->connectWithConnectHandler([&](platform::ErrorPtr e) {
            connectError = e;
            answered = true;
        });
        if (c.code == 0) {
            ASSERT_TRUE(pump([&] { return !recorder->messages().empty(); }, 30));
            EXPECT_EQ(str(recorder->messages()[0].data), "small");
            EXPECT_EQ(session->status(), MQTTSessionStatusConnected);
            EXPECT_TRUE(session->persistence()->allFlowsforClientId("skipping", true).empty());
            session->close();
        } else {
            if (!pump([&] { return session->status() == MQTTSessionStatusClosed; }, 10)) {
                ADD_FAILURE() << "the connection stayed up; reported " << recorder->lost.size() << " times";
                session->close();
                continue;
            }
            ASSERT_TRUE(recorder->lastError());
            EXPECT_EQ(recorder->lastError()->code(), c.code);
            EXPECT_EQ(recorder->lastError()->localizedDescription(), c.error);
            EXPECT_TRUE(recorder->messages().empty());
            if (c.beforeConnack) {
                ASSERT_TRUE(answered);
                EXPECT_EQ(connectError ? connectError->code() : 0, c.code);
            }
        }
        EXPECT_TRUE(fake.done());
        EXPECT_EQ(recorder->lost.size(), c.reported);
        for (const auto& lost : recorder->lost) {
            EXPECT_EQ(lost, "t/l " + std::to_string((c.header >> 1) & 3) + " " + std::to_string(size));
        }
        std::lock_guard lock(mutex);
        EXPECT_EQ(acks, c.acks);
        const auto lines = errors.lines();
        EXPECT_LE(lines.size(), static_cast<std::size_t>(c.sends))
            << lines.size() << " lines, the first: " << lines.front();
    }
}

// Incoming topic aliases name a topic for the rest of the connection; the
// next connection starts with none.
TEST_F(HostileBroker, TopicAliasesAreResolvedPerConnection) {
    FakeBroker fake([](FakeConnection& conn, int index) {
        conn.expect(MQTTConnect);
        conn.send(hex("20 03 00 00 00"));
        if (index == 0) {
            conn.send(hex("30 0A 00 03 61 2F 62 03 23 00 01 31"));  // "a/b" as alias 1, payload "1"
            conn.send(hex("30 07 00 00 03 23 00 01 32"));           // alias 1, payload "2"
            conn.closedByPeer(5s);
        } else {
            conn.send(hex("30 07 00 00 03 23 00 01 33"));  // alias 1 is unknown here
            conn.closedByPeer(5s);
        }
    });
    auto session = makeSession(fake.port(), "aliases", 5);
    session->topicAliasMaximum = 4;
    auto recorder = std::make_shared<Recorder>();
    session->setDelegate(recorder);
    connectAndWait(session);
    ASSERT_TRUE(pump([&] { return recorder->messages().size() == 2; }));
    EXPECT_EQ(recorder->messages()[0].topic, "a/b");
    EXPECT_EQ(recorder->messages()[1].topic, "a/b");
    EXPECT_EQ(str(recorder->messages()[1].data), "2");
    session->close();
    connectAndWait(session);
    ASSERT_TRUE(pump([&] { return session->status() == MQTTSessionStatusClosed; }));
    EXPECT_EQ(recorder->messages().size(), 2u);
    EXPECT_TRUE(fake.done());
}

// After a reconnect without clean session: what was in flight goes out again
// at once on the CONNACK (not when the duplicate time-out passes); a PUBCOMP
// "packet identifier not found" for a resent PUBREL means delivered; and a
// level-5 broker that kept no session gets nothing resent (the subscriber
// would see it twice): those flows fail with their handlers told.
TEST_F(HostileBroker, UnfinishedFlowsAfterAReconnect) {
    struct Case {
        const char* name;
        bool sessionPresent;
        std::int64_t code;  // the publish handler's, 0 for none
    };
    const Case cases[] = {
        {"session present: PUBREL resent, PUBCOMP 0x92 ends it as delivered", true, 0},
        {"no session: the flow is dropped", false, MQTTSessionErrorSessionNotPresent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> resent{0};
        FakeBroker fake([&](FakeConnection& conn, int index) {
            conn.expect(MQTTConnect);
            if (index == 0) {
                conn.send(hex("20 03 00 00 00"));
                auto publish = conn.expect(MQTTPublish);
                conn.send(join(hex("50 02"), midOf(*publish)));
                conn.expect(MQTTPubrel);
                conn.close();  // PUBCOMP never came on this connection
                return;
            }
            conn.send(hex(c.sessionPresent ? "20 03 01 00 00" : "20 03 00 00 00"));
            if (auto again = conn.receive(2s); again && (*again)[0] >> 4 == MQTTPubrel) {
                ++resent;
                conn.send(join(hex("70 03"), midOf(*again), hex("92")));
            }
            conn.closedByPeer(3s);
        });
        auto session = makeSession(fake.port(), "unfinished", 5);
        session->setCleanSessionFlag(false);
        auto recorder = std::make_shared<Recorder>();
        session->setDelegate(recorder);
        connectAndWait(session);
        bool answered = false;
        platform::ErrorPtr error;
        session->publishData(bytes("p"), "t", false, 2, [&](platform::ErrorPtr e) {
            error = e;
            answered = true;
        });
        ASSERT_TRUE(pump([&] { return session->status() == MQTTSessionStatusClosed; }));
        EXPECT_FALSE(answered);
        connectAndWait(session);  // the clock stands still: no deadline passes
        ASSERT_TRUE(pump([&] { return answered; }));
        EXPECT_EQ(error ? error->code() : 0, c.code);
        EXPECT_EQ(resent.load(), c.sessionPresent ? 1 : 0);
        EXPECT_EQ(recorder->delivered().size(), c.sessionPresent ? 1u : 0u);
        EXPECT_TRUE(session->persistence()->allFlowsforClientId("unfinished", false).empty());
        session->close();
        EXPECT_TRUE(fake.done());
    }
}

// A level-5 broker that kept no session drops every flow in flight, and each
// one's handler hears of it, even when the first handler told reconnects at
// once (their flows are gone whatever the new connection brings).
TEST_F(HostileBroker, EveryDroppedFlowIsToldWhenAHandlerReconnects) {
    FakeBroker fake([&](FakeConnection& conn, int index) {
        conn.expect(MQTTConnect);
        conn.send(hex("20 03 00 00 00"));
        if (index == 0) {
            conn.expect(MQTTPublish);
            conn.expect(MQTTPublish);
            conn.close();  // neither is acknowledged
            return;
        }
        conn.closedByPeer(3s);
    });
    auto session = makeSession(fake.port(), "dropped", 5);
    session->setCleanSessionFlag(false);
    connectAndWait(session);
    std::vector<std::int64_t> codes;
    const auto handler = [&](platform::ErrorPtr e) {
        codes.push_back(e ? e->code() : 0);
        if (codes.size() == 1) session->connect();
    };
    session->publishData(bytes("a"), "t", false, 1, handler);
    session->publishData(bytes("b"), "t", false, 1, handler);
    ASSERT_TRUE(pump([&] { return session->status() == MQTTSessionStatusClosed; }));
    EXPECT_TRUE(codes.empty());
    session->connect();
    ASSERT_TRUE(pump([&] { return codes.size() == 2 && session->status() == MQTTSessionStatusConnected; }))
        << codes.size() << " of 2 handlers told";
    EXPECT_EQ(codes, (std::vector<std::int64_t>{MQTTSessionErrorSessionNotPresent, MQTTSessionErrorSessionNotPresent}));
    EXPECT_TRUE(session->persistence()->allFlowsforClientId("dropped", false).empty());
    session->close();
    EXPECT_TRUE(fake.done());
}

// Each unanswered request goes out once on the connection the broker
// accepts, however many times connect() was called while connecting, and in
// the order the requests were made: one made while connecting, then one a
// publish handler makes when a level-5 broker that kept no session fails
// its flow (told from the CONNACK's handling, after the session counts as
// connected). The same packet id twice in flight on one connection breaks
// MQTT's rule that an id stays unused until its acknowledgement.
TEST_F(HostileBroker, ARequestGoesOutOncePerAcceptedConnection) {
    for (const int connects : {1, 2}) {
        SCOPED_TRACE(std::to_string(connects) + " connect() calls while connecting");
        std::mutex lock;
        // The SUBSCRIBE ids each later connection got, in their order.
        std::vector<std::vector<std::uint16_t>> requests;
        FakeBroker fake([&](FakeConnection& conn, int index) {
            auto first = conn.receive(3s);
            if (!first || (*first)[0] >> 4 != MQTTConnect) {
                return;  // a connection the client gave up before its CONNECT
            }
            conn.send(hex("20 03 00 00 00"));  // no session kept
            if (index == 0) {
                conn.expect(MQTTPublish);
                conn.close();  // never acknowledged
                return;
            }
            std::size_t mine = 0;
            {
                std::lock_guard guard(lock);
                mine = requests.size();
                requests.emplace_back();
            }
            while (auto packet = conn.receive(3s)) {
                if ((*packet)[0] >> 4 == MQTTSubscribe) {
                    std::lock_guard guard(lock);
                    requests[mine].push_back(static_cast<std::uint16_t>((*packet)[2] << 8 | (*packet)[3]));
                }
            }
        });
        auto session = makeSession(fake.port(), "once", 5);
        session->setCleanSessionFlag(false);
        connectAndWait(session);
        std::uint16_t fromHandler = 0;
        session->publishData(bytes("p"), "t", false, 1, [&](platform::ErrorPtr) {
            fromHandler = session->subscribeToTopic("once/b", 1);
        });
        ASSERT_TRUE(pump([&] { return session->status() == MQTTSessionStatusClosed; }));
        session->connect();
        const std::uint16_t whileConnecting = session->subscribeToTopic("once/a", 1);
        for (int i = 1; i < connects; ++i) {
            session->connect();
        }
        ASSERT_TRUE(pump([&] {
            std::lock_guard guard(lock);
            return fromHandler != 0 && !requests.empty() && requests.back().size() >= 2;
        })) << "the requests never reached the broker";
        pumpFor(0.3);  // room for a second copy to arrive
        session->close();
        EXPECT_TRUE(fake.done());
        std::lock_guard guard(lock);
        EXPECT_EQ(requests.back(), (std::vector<std::uint16_t>{whileConnecting, fromHandler}));
        for (const auto& ids : requests) {
            EXPECT_EQ(std::set<std::uint16_t>(ids.begin(), ids.end()).size(), ids.size())
                << "a packet id sent twice on one connection";
        }
    }
}

// A delegate that connects again from inside the connected event replaces
// the connection the CONNACK accepted: it must not then hear connected() for
// that one, with the session connecting and the request made while
// connecting not yet sent on the connection now in use. It hears it once,
// for the new connection, with the request gone out there, once.
TEST_F(HostileBroker, ADelegateThatConnectsAgainInsideTheConnectedEventHearsOnlyOfTheNewConnection) {
    std::mutex lock;
    // The SUBSCRIBE ids each connection got, in their order.
    std::vector<std::vector<std::uint16_t>> requests;
    FakeBroker fake([&](FakeConnection& conn, int) {
        auto first = conn.receive(3s);
        if (!first || (*first)[0] >> 4 != MQTTConnect) {
            return;
        }
        std::size_t mine = 0;
        {
            std::lock_guard guard(lock);
            mine = requests.size();
            requests.emplace_back();
        }
        conn.send(hex("20 02 00 00"));
        while (auto packet = conn.receive(3s)) {
            if ((*packet)[0] >> 4 == MQTTSubscribe) {
                std::lock_guard guard(lock);
                requests[mine].push_back(static_cast<std::uint16_t>((*packet)[2] << 8 | (*packet)[3]));
            }
        }
    });
    struct Reconnecting : Recorder {
        bool again = true;
        // The session's status at each connected().
        std::vector<MQTTSessionStatus> statuses;
        void handleEvent(MQTTSession& session, MQTTSessionEvent event, platform::ErrorPtr error) override {
            Recorder::handleEvent(session, event, error);
            if (event == MQTTSessionEventConnected && std::exchange(again, false)) {
                session.connect();
            }
        }
        void connected(MQTTSession& session, bool) override { statuses.push_back(session.status()); }
    };
    auto delegate = std::make_shared<Reconnecting>();
    auto session = makeSession(fake.port(), "again", 4);
    session->setCleanSessionFlag(false);
    session->setDelegate(delegate);
    session->connect();
    const std::uint16_t mid = session->subscribeToTopic("again/a", 1);
    ASSERT_NE(mid, 0);
    ASSERT_TRUE(pump([&] {
        std::lock_guard guard(lock);
        return requests.size() >= 2 && !requests[1].empty();
    })) << "the second connection never got the request";
    pumpFor(0.3);  // room for a late connected() or a second copy
    EXPECT_EQ(delegate->statuses, std::vector<MQTTSessionStatus>{MQTTSessionStatusConnected});
    session->close();
    EXPECT_TRUE(fake.done());
    std::lock_guard guard(lock);
    ASSERT_EQ(requests.size(), 2u);
    // Once on the connection in use (the one replaced may or may not have
    // read it before it went).
    EXPECT_LE(std::count(requests[0].begin(), requests[0].end(), mid), 1);
    EXPECT_EQ(requests[1], std::vector<std::uint16_t>{mid});
}

// A publish that can never be encoded is refused before it gets an id or a
// flow; stored, it would never complete and every QoS 1/2 message after it
// would wait for the once-a-second pass (which never comes here: the clock
// stands still).
TEST_F(HostileBroker, UnencodablePublishIsRefusedAndHoldsNothingUp) {
    FakeBroker fake([](FakeConnection& conn, int) {
        conn.expect(MQTTConnect);
        conn.send(hex("20 02 00 00"));
        auto publish = conn.expect(MQTTPublish);
        if (publish) {
            EXPECT_EQ((*publish)[1], 6) << "the refused message went out";
            conn.send(join(hex("40 02"), midOf(*publish)));
        }
        conn.closedByPeer(3s);
    });
    auto session = makeSession(fake.port(), "unencodable", 4);
    connectAndWait(session);
    platform::ErrorPtr error;
    EXPECT_EQ(session->publishData(bytes("x"), std::string(65536, 't'), false, 1,
                                   [&](platform::ErrorPtr e) { error = e; }),
              0);
    EXPECT_FALSE(error) << "told inside publishData";
    ASSERT_TRUE(pump([&] { return error != nullptr; }));
    EXPECT_EQ(error->code(), MQTTSessionErrorMessageTooLarge);
    EXPECT_TRUE(session->persistence()->allFlowsforClientId("unencodable", false).empty());
    bool done = false;
    EXPECT_NE(session->publishData(bytes("x"), "t", false, 1, [&](platform::ErrorPtr e) {
        EXPECT_FALSE(e);
        done = true;
    }), 0);
    EXPECT_TRUE(pump([&] { return done; }, 5));
    session->close();
    EXPECT_TRUE(fake.done());
}

// A keep-alive firing that runs late (the session's queue was busy while
// firings fell due and merged) sends its PINGREQ shortly before the next
// firing is due. That next firing must not take the PINGREQ for unanswered:
// a broker whose answer takes a moment keeps the connection.
TEST_F(HostileBroker, AKeepAliveFiringThatRanLateDoesNotMakeTheNextOneGiveUp) {
    FakeBroker fake([](FakeConnection& conn, int) {
        conn.expect(MQTTConnect);
        conn.send(hex("20 02 00 00"));
        while (auto packet = conn.receive(3s)) {
            if ((*packet)[0] >> 4 == MQTTPingreq) {
                std::this_thread::sleep_for(200ms);  // a broker a round trip away
                conn.send(hex("D0 00"));
            }
        }
    });
    auto session = makeSession(fake.port(), "late", 4);
    session->setKeepAliveInterval(2);
    auto recorder = std::make_shared<Recorder>();
    session->setDelegate(recorder);
    connect(session);

    // The firing due at 2 s waits on the busy queue until 3.9 s...
    clock->advance(2.0);
    std::this_thread::sleep_for(50ms);
    clock->advance(1.9);
    pumpFor(0.02);
    ASSERT_EQ(sentOf(*recorder, MQTTPingreq), 1u);
    // ...and the one due at 4 s comes before the PINGRESP.
    clock->advance(0.1);
    pumpFor(0.02);
    EXPECT_EQ(gotOf(*recorder, MQTTPingresp), 0u);
    EXPECT_EQ(session->status(), MQTTSessionStatusConnected);

    ASSERT_TRUE(pump([&] { return gotOf(*recorder, MQTTPingresp) == 1; }));
    advanceAnswered(4, *recorder);
    EXPECT_EQ(session->status(), MQTTSessionStatusConnected);
    EXPECT_FALSE(recorder->lastError());
    EXPECT_GE(sentOf(*recorder, MQTTPingreq), 3u);
    session->close();
}

// MQTT's keep-alive is about silence. A broker sending a long packet over a
// slow link answers no PINGREQ until the packet is through, yet each read of
// it shows the broker alive: the connection stays (pinging once an interval,
// as the broker expects of us) and the packet and the one queued behind it
// arrive and are acknowledged. A link that stalls in mid-packet is silence,
// noticed as ever. The broker sends one slice per second of the clock, five
// keep-alive intervals in all, and each second turns only once the client
// has read that second's slice.
TEST_F(HostileBroker, APacketStillArrivingKeepsTheConnectionAlive) {
    constexpr int kSlices = 10;
    const auto publish = [](const std::string& topic, std::uint16_t mid, const platform::Bytes& payload) {
        return MQTTMessage::publishMessageWithData(payload, topic, 1, mid, false, false, 4, std::nullopt,
                                                   std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                   std::nullopt, std::nullopt)
            ->wireFormat();
    };
    const auto big = publish("big", 0x101, platform::Bytes(60000, 'b'));
    const auto small = publish("small", 0x102, bytes("s"));
    std::atomic<int> reads{0};
    platform::Log::setSink([&](std::string_view line) {
        if (line.find("didReceiveMessage") != std::string_view::npos) ++reads;
    });
    MQTTLog::setLogLevel(MQTTLogLevelVerbose);
    const struct {
        const char* name;
        int slicesSent;  // then the small message, when all were sent; else silence
    } cases[] = {{"packet trickled to its end", kSlices}, {"link stalled in mid-packet", kSlices / 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool whole = c.slicesSent == kSlices;
        std::atomic<int> allowed{0};
        std::atomic<int> pubacks{0};
        std::atomic<bool> quit{false};
        FakeBroker fake([&](FakeConnection& conn, int) {
            conn.expect(MQTTConnect);
            conn.send(hex("20 02 00 00"));
            const std::size_t slice = (big.size() + kSlices - 1) / kSlices;
            for (int i = 0; i < c.slicesSent; ++i) {
                const auto giveUp = std::chrono::steady_clock::now() + 30s;
                while (allowed <= i && !quit && std::chrono::steady_clock::now() < giveUp) {
                    std::this_thread::sleep_for(1ms);
                }
                const auto from = big.begin() + static_cast<std::ptrdiff_t>(i * slice);
                const auto to = big.begin() + static_cast<std::ptrdiff_t>(std::min(big.size(), (i + 1) * slice));
                conn.send(platform::Bytes(from, to));
            }
            if (whole) conn.send(small);
            // The pings held behind the packet are answered now; a stalled
            // link answers nothing.
            while (auto packet = conn.receive(10s)) {
                const auto type = (*packet)[0] >> 4;
                if (type == MQTTPingreq && whole) conn.send(hex("D0 00"));
                if (type == MQTTPuback) ++pubacks;
            }
        });
        // A failed assertion ends the script's wait for the next slice.
        const std::shared_ptr<void> release(nullptr, [&](void*) { quit = true; });
        auto session = makeSession(fake.port(), "trickle", 4);
        session->setKeepAliveInterval(2);
        auto recorder = std::make_shared<Recorder>();
        session->setDelegate(recorder);
        connect(session);
        for (int i = 0; i < kSlices; ++i) {
            const int before = reads;
            allowed = i + 1;
            if (i < c.slicesSent) {
                ASSERT_TRUE(pump([&] { return reads > before || session->status() != MQTTSessionStatusConnected; }));
                ASSERT_EQ(session->status(), MQTTSessionStatusConnected)
                    << "closed before slice " << i << " was read, error "
                    << (recorder->lastError() ? recorder->lastError()->code() : 0);
            }
            clock->advance(1.0);
            pumpFor(0.02);
        }
        if (whole) {
            ASSERT_TRUE(pump([&] { return recorder->messages().size() == 2; }));
            EXPECT_EQ(session->status(), MQTTSessionStatusConnected);
            EXPECT_FALSE(recorder->lastError());
            const auto messages = recorder->messages();
            EXPECT_EQ(messages[0].topic, "big");
            EXPECT_EQ(messages[0].data.size(), 60000u);
            EXPECT_EQ(messages[1].topic, "small");
            EXPECT_TRUE(pump([&] { return pubacks == 2; }));
            EXPECT_GE(sentOf(*recorder, MQTTPingreq), 4u);  // one per interval, answered or not
            advanceAnswered(4, *recorder);  // the held answers came: the ordinary rhythm again
            EXPECT_EQ(session->status(), MQTTSessionStatusConnected);
            session->close();
        } else {
            advance(4);
            ASSERT_TRUE(pump([&] { return session->status() == MQTTSessionStatusClosed; }));
            ASSERT_TRUE(recorder->lastError());
            EXPECT_EQ(recorder->lastError()->code(), MQTTSessionErrorNoPingResponse);
            EXPECT_TRUE(recorder->messages().empty());
        }
        EXPECT_TRUE(fake.done());
    }
    platform::Log::setSink(nullptr);
    MQTTLog::setLogLevel(0);
}

// A half-open connection: mosquitto is fine, but nothing it sends reaches us
// any more (the proxy swallows it). Only the PINGRESP time-out can tell; the
// connection then ends with the connection-error event and a new connect
// gets through.
TEST_F(HostileBroker, HalfOpenConnectionIsNoticedAndReconnectable) {
    Broker broker;
    Proxy proxy(broker.port());
    auto session = makeSession(proxy.port(), "half-open", 4);
    session->setKeepAliveInterval(2);
    auto recorder = std::make_shared<Recorder>();
    session->setDelegate(recorder);
    connectAndWait(session);
    proxy.setFilter([](Proxy::Direction direction, const platform::Bytes&) {
        return direction == Proxy::ToClient ? Proxy::Drop : Proxy::Forward;
    });
    advance(5);
    ASSERT_TRUE(pump([&] { return session->status() == MQTTSessionStatusClosed; }));
    const auto events = recorder->events();
    EXPECT_NE(std::find(events.begin(), events.end(), MQTTSessionEventConnectionError), events.end());
    ASSERT_TRUE(recorder->lastError());
    EXPECT_EQ(recorder->lastError()->code(), MQTTSessionErrorNoPingResponse);

    proxy.setFilter(nullptr);
    auto second = std::make_shared<Recorder>();  // counts pings of the new connection only
    session->setDelegate(second);
    connectAndWait(session);
    advanceAnswered(5, *second);  // PINGRESPs come again: the connection stays
    EXPECT_EQ(session->status(), MQTTSessionStatusConnected);
    session->close();
}

}  // namespace
}  // namespace pellix::test
