// The session manager's wanted map changed while the broker's answer to an
// earlier change is still on its way, against mosquitto behind the packet
// proxy: the broker must end holding exactly the wanted filters, and a
// message that matches only a filter the caller dropped must not reach it.
// What the broker holds is read at the broker: an independent client
// publishes on each topic, and the broker's log shows what it sent us.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "MQTTClient/MQTTLog.h"
#include "MQTTClient/MQTTSessionManager.h"
#include "platform/ManualClock.h"
#include "platform/RunLoop.h"
#include "support/Hex.h"
#include "support/MQTTPeers.h"
#include "support/MosquittoBroker.h"
#include "support/TestSupport.h"

using namespace pellix;
using pellix::platform::Bytes;
using pellix::test::FakeBroker;
using pellix::test::FakeConnection;
using pellix::test::MosquittoBroker;
using pellix::test::Proxy;
using namespace std::chrono_literals;

namespace {

bool pump(const std::function<bool()>& pred, double seconds = 10) {
    return platform::RunLoop::main()->runUntil(pred, seconds);
}

void pumpFor(double seconds) { pump([] { return false; }, seconds); }

class Messages : public MQTTSessionManagerDelegate {
public:
    std::vector<std::string> topics;
    void handleMessage(const Bytes&, const std::string& topic, bool) override { topics.push_back(topic); }
    int count(const std::string& topic) const {
        return static_cast<int>(std::count(topics.begin(), topics.end(), topic));
    }
};

// "s/+" stays wanted throughout: a message on s/1 published after the one on
// u/a arrives after it, so once it is in, u/a's would be too.
const platform::Dictionary kKeep{{"s/+", platform::Value(1)}};
const platform::Dictionary kBoth{{"s/+", platform::Value(1)}, {"u/a", platform::Value(1)}};

class SubscriptionChange : public ::testing::Test {
public:  // the table's steps drive it
    void SetUp() override {
        MQTTLog::setLogLevel(MQTTLogLevelError | MQTTLogLevelWarning);
        platform::Clock::setShared(clock);
    }
    void TearDown() override {
        manager.reset();
        pumpFor(0.05);
        platform::Clock::setShared(nullptr);
    }

    // Moves the manual clock on in half seconds, letting the main queue run.
    void advance(double seconds) {
        for (double t = 0; t < seconds; t += 0.5) {
            clock->advance(0.5);
            pumpFor(0.01);
        }
    }
    bool waitFor(MQTTSessionManagerState s) {
        return pump([&] { return manager->state() == s; });
    }
    // Packets of `type` the proxy has seen going one way.
    int seen(Proxy::Direction direction, std::uint8_t type) const {
        const auto types = proxy->seen(direction);
        return static_cast<int>(std::count(types.begin(), types.end(), type));
    }
    int acks(const char* what) const { return broker->count({std::string("Sending ") + what + " to " + id}); }

    // A manager connected through the proxy, s/+ subscribed.
    void start(bool clean, const std::string& clientId) {
        id = clientId;
        broker = std::make_unique<MosquittoBroker>(
            MosquittoBroker::Options{.whileWaiting = [] { pumpFor(0.02); }});
        proxy = std::make_unique<Proxy>(broker->port());
        manager = MQTTSessionManager::create();
        messages = std::make_shared<Messages>();
        manager->setDelegate(messages);
        manager->setSubscriptions(kKeep);
        manager->connectTo("127.0.0.1", proxy->port(), false, 60, clean, false, std::nullopt, std::nullopt, false,
                           std::nullopt, std::nullopt, 0, false, id, nullptr, std::nullopt, 4, nullptr);
        ASSERT_TRUE(waitFor(MQTTSessionManagerStateConnected));
        ASSERT_TRUE(pump([&] { return manager->effectiveSubscriptions() == platform::Dictionary{{"s/+", 1}}; }));
    }
    // Subscribes u/a beside s/+ and waits for its SUBACK.
    void subscribeBoth() {
        manager->setSubscriptions(kBoth);
        ASSERT_TRUE(pump([&] { return manager->effectiveSubscriptions().contains("u/a"); }));
    }
    // Cuts the connection (or restarts the broker) and lets the reconnect
    // timer connect again.
    void reconnect(const std::function<void()>& cut) {
        cut();
        ASSERT_TRUE(waitFor(MQTTSessionManagerStateClosed));
        advance(1);
        ASSERT_TRUE(waitFor(MQTTSessionManagerStateConnected));
    }
    void publish(const std::string& topic) {
        ASSERT_EQ(test::run("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker->port()) + " -q 1 -t '" + topic +
                            "' -m m"),
                  0);
    }

    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::unique_ptr<MosquittoBroker> broker;
    std::unique_ptr<Proxy> proxy;
    std::shared_ptr<MQTTSessionManager> manager;
    std::shared_ptr<Messages> messages;
    std::string id;
};

struct Change {
    const char* name;
    std::function<void(SubscriptionChange&)> run;  // after start(): s/+ held
    bool uaWanted;                                  // whether the caller wants u/a at the end
    // SUBACKs and UNSUBACKs the broker sends us in all (in the log since
    // its last start), per session kind: clean, persistent.
    int subacks[2], unsubacks[2];
};

TEST_F(SubscriptionChange, TheBrokerEndsHoldingExactlyTheWantedFilters) {
    const Change changes[] = {
        {"u/a set and dropped in one turn",
         [](SubscriptionChange& t) {
             t.manager->setSubscriptions(kBoth);
             t.manager->setSubscriptions(kKeep);
         },
         false, {2, 2}, {1, 1}},
        {"u/a dropped and set again in one turn",
         [](SubscriptionChange& t) {
             t.subscribeBoth();
             t.manager->setSubscriptions(kKeep);
             t.manager->setSubscriptions(kBoth);
         },
         true, {3, 3}, {1, 1}},
        {"the reconnect's SUBACK 2 s late, u/a dropped at 1 s",
         [](SubscriptionChange& t) {
             t.subscribeBoth();
             // A restarted broker kept nothing: the reconnect subscribes
             // both filters again, whatever the clean flag.
             const int subacks = t.seen(Proxy::ToClient, 9);
             t.proxy->setFilter([](Proxy::Direction direction, const Bytes& packet) {
                 return direction == Proxy::ToClient && packet[0] >> 4 == 9 ? Proxy::Hold : Proxy::Forward;
             });
             t.reconnect([&] { t.broker->restart(); });
             ASSERT_TRUE(pump([&] { return t.seen(Proxy::ToClient, 9) == subacks + 1; }));
             pumpFor(1);
             t.manager->setSubscriptions(kKeep);
             pumpFor(1);
             t.proxy->release();
         },
         false, {1, 1}, {1, 1}},
        {"u/a dropped before its SUBACK, which a cut loses",
         [](SubscriptionChange& t) {
             const int subacks = t.seen(Proxy::ToClient, 9);
             t.proxy->setFilter([](Proxy::Direction direction, const Bytes& packet) {
                 return direction == Proxy::ToClient && packet[0] >> 4 == 9 ? Proxy::Hold : Proxy::Forward;
             });
             t.manager->setSubscriptions(kBoth);
             // The broker has subscribed u/a once its SUBACK is on the way.
             ASSERT_TRUE(pump([&] { return t.seen(Proxy::ToClient, 9) == subacks + 1; }));
             t.manager->setSubscriptions(kKeep);
             t.proxy->setFilter(nullptr);
             // A clean connect starts from nothing; a kept session still
             // holds u/a, which must go.
             t.reconnect([&] { t.proxy->cut(); });
         },
         false, {3, 2}, {0, 1}},
    };
    int n = 0;
    for (const auto& change : changes) {
        for (const bool clean : {true, false}) {
            SCOPED_TRACE(std::string(change.name) + (clean ? ", clean session" : ", persistent session"));
            start(clean, "change-" + std::to_string(n++));
            if (HasFatalFailure()) return;
            change.run(*this);
            if (HasFatalFailure()) return;

            // Every answer the broker owes us has gone out.
            const int subacks = change.subacks[clean ? 0 : 1];
            const int unsubacks = change.unsubacks[clean ? 0 : 1];
            EXPECT_TRUE(broker->waitFor({"Sending SUBACK to " + id}, subacks, 5));
            EXPECT_TRUE(broker->waitFor({"Sending UNSUBACK to " + id}, unsubacks, 5));
            const auto wanted = change.uaWanted ? kBoth : kKeep;
            EXPECT_TRUE(pump([&] { return manager->effectiveSubscriptions() == wanted; }, 5))
                << platform::Value(manager->effectiveSubscriptions()).description();

            publish("u/a");
            publish("s/1");
            ASSERT_TRUE(pump([&] { return messages->count("s/1") == 1; }));
            ASSERT_TRUE(broker->waitFor({"Sending PUBLISH to " + id, "'s/1'"}));
            EXPECT_EQ(broker->count({"Sending PUBLISH to " + id, "'u/a'"}), change.uaWanted ? 1 : 0)
                << "what the broker holds";
            EXPECT_EQ(messages->count("u/a"), change.uaWanted ? 1 : 0) << "what reached the caller";
            // Nothing more was asked of the broker: each change was sent once.
            EXPECT_EQ(acks("SUBACK"), subacks);
            EXPECT_EQ(acks("UNSUBACK"), unsubacks);
            manager->disconnectWithDisconnectHandler(nullptr);
            ASSERT_TRUE(waitFor(MQTTSessionManagerStateClosed));
            manager.reset();
            proxy.reset();
            broker.reset();
        }
    }
}

// While the UNSUBSCRIBE of a dropped filter is held back, the broker still
// sends what it matches; none of it reaches the caller.
TEST_F(SubscriptionChange, MessagesOfADroppedFilterStopAtOnce) {
    start(true, "dropped");
    subscribeBoth();
    proxy->setFilter([](Proxy::Direction direction, const Bytes& packet) {
        return direction == Proxy::ToBroker && packet[0] >> 4 == 10 ? Proxy::Hold : Proxy::Forward;
    });
    manager->setSubscriptions(kKeep);
    ASSERT_TRUE(pump([&] { return seen(Proxy::ToBroker, 10) == 1; }));
    publish("u/a");
    publish("s/1");
    ASSERT_TRUE(pump([&] { return messages->count("s/1") == 1; }));
    EXPECT_EQ(broker->count({"Sending PUBLISH to dropped", "'u/a'"}), 1) << "the broker still held u/a";
    EXPECT_EQ(messages->count("u/a"), 0);
    proxy->release();
    EXPECT_TRUE(broker->waitFor({"Sending UNSUBACK to dropped"}));
    EXPECT_TRUE(pump([&] { return manager->effectiveSubscriptions() == kKeep; }));
}

// The broker may send what the caller no longer wants (a filter dropped
// while its UNSUBSCRIBE is on its way); the manager hands on only messages
// that one of the wanted filters matches. A scripted broker that publishes
// on every topic of the table, wanted or not, shows which get through.
TEST_F(SubscriptionChange, OnlyMessagesAWantedFilterMatchesReachTheCaller) {
    const struct {
        const char* topic;
        bool delivered;
    } topics[] = {
        {"a/1/c", true},   {"a//c", true},   {"a/1/2/c", false}, {"a/c", false},     {"b", true},
        {"b/1/2", true},   {"y/x", true},    {"x", false},       {"$SYS/x", false},  {"$SYS/b", false},
        {"d/1", true},     {"d", false},     {"e/f", true},      {"e/f/g", false},   {"E/f", false},
    };
    // "end" closes the list: once it is in, the rest has been handled.
    const platform::Dictionary wanted{{"a/+/c", platform::Value(0)}, {"b/#", platform::Value(0)},
                                      {"+/x", platform::Value(0)},   {"$share/g/d/+", platform::Value(0)},
                                      {"e/f", platform::Value(0)},   {"end", platform::Value(0)}};
    FakeBroker fake([&](FakeConnection& conn, int) {
        if (!conn.receive(5s)) return;  // CONNECT
        conn.send(test::hex("20 02 00 00"));
        auto subscribe = conn.expect(0x8, 5s);
        if (!subscribe) return;
        // Every filter granted QoS 0.
        Bytes suback(4 + wanted.size(), 0x00);
        suback[0] = 0x90;
        suback[1] = static_cast<std::uint8_t>(2 + wanted.size());
        suback[2] = (*subscribe)[2];
        suback[3] = (*subscribe)[3];
        conn.send(suback);
        const auto publish = [&](const std::string& topic) {
            // PUBLISH QoS 0: the topic, then "m".
            Bytes packet{0x30, static_cast<std::uint8_t>(3 + topic.size()), 0,
                         static_cast<std::uint8_t>(topic.size())};
            for (const char c : topic + "m") packet.push_back(static_cast<std::uint8_t>(c));
            conn.send(packet);
        };
        for (const auto& t : topics) publish(t.topic);
        publish("end");
        conn.closedByPeer(10s);
    });
    messages = std::make_shared<Messages>();
    manager = MQTTSessionManager::create();
    manager->setDelegate(messages);
    manager->setSubscriptions(wanted);
    manager->connectTo("127.0.0.1", fake.port(), false, 60, true, false, std::nullopt, std::nullopt, false,
                       std::nullopt, std::nullopt, 0, false, std::string("matcher"), nullptr, std::nullopt, 4, nullptr);
    ASSERT_TRUE(pump([&] { return messages->count("end") == 1; }));
    for (const auto& t : topics) EXPECT_EQ(messages->count(t.topic), t.delivered ? 1 : 0) << t.topic;
    manager->disconnectWithDisconnectHandler(nullptr);  // lets the broker's script end
    EXPECT_TRUE(fake.done());
}

}  // namespace
