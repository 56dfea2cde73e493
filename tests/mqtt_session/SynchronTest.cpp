// The blocking API on the main loop's thread, off it, and on a session with
// a serial queue of its own; calls nested in handlers or made on several
// threads at once; time-outs and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MQTTClient/MQTTLog.h"
#include "MQTTClient/MQTTWebsocketTransport.h"
#include "SessionTestKit.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"

namespace pellix::test {
namespace {

// A recorder that lets the test act on a packet as it is received, before
// the session handles it.
class Intercepting : public Recorder {
public:
    void received(MQTTSession& session, std::uint8_t type, std::uint8_t qos, bool retained, bool duped,
                  std::uint16_t mid, const platform::Bytes& data) override {
        Recorder::received(session, type, qos, retained, duped, mid, data);
        if (onReceived) onReceived(type);
    }
    std::function<void(std::uint8_t type)> onReceived;
};

// Every blocking call but connect and close, each answered true by a
// well-behaved broker; `topic` names the caller's own topics.
struct BlockingCall {
    std::string name;
    std::function<bool(MQTTSession&, double timeout)> call;
};

std::vector<BlockingCall> blockingCallsOn(const std::string& topic) {
    return {
        {"subscribeAndWaitToTopic",
         [topic](MQTTSession& s, double t) { return s.subscribeAndWaitToTopic(topic + "/other", 1, t); }},
        {"publishAndWaitData QoS 1",
         [topic](MQTTSession& s, double t) { return s.publishAndWaitData(bytes("q1"), topic + "/sink", false, 1, t); }},
        {"publishAndWaitData QoS 2",
         [topic](MQTTSession& s, double t) { return s.publishAndWaitData(bytes("q2"), topic + "/sink", false, 2, t); }},
        {"unsubscribeAndWaitTopic",
         [topic](MQTTSession& s, double t) { return s.unsubscribeAndWaitTopic(topic + "/other", t); }},
    };
}

// A blocking call made on a thread of its own while the test's thread, the
// main loop's, turns the session's queue; waits for it to return when it
// goes.
class CallOnAThread {
public:
    explicit CallOnAThread(std::function<bool()> call)
        : thread_([this, call = std::move(call)] { result_ = call() ? 1 : 0; }) {}
    ~CallOnAThread() {
        pump([this] { return result_ != -1; }, 600);
        thread_.join();
    }
    // Turns the main loop until the call has returned, for at most `seconds`.
    bool returnsWithin(double seconds) {
        return pump([this] { return result_ != -1; }, seconds);
    }
    std::optional<bool> result() const {
        return result_ == -1 ? std::nullopt : std::optional<bool>(result_ == 1);
    }

private:
    std::atomic<int> result_{-1};
    std::thread thread_;
};

class SessionSynchron : public ::testing::Test {
protected:
    void SetUp() override { MQTTLog::setLogLevel(0); }

    // The whole blocking round: connect, subscribe, publish at each QoS and
    // read our own messages back, unsubscribe, close.
    void roundTrip(const std::shared_ptr<MQTTSession>& session, const std::string& id) {
        auto recorder = std::make_shared<Recorder>();
        session->setDelegate(recorder);
        ASSERT_TRUE(session->connectAndWaitToHost("127.0.0.1", static_cast<std::uint32_t>(broker.port()), false));
        EXPECT_EQ(session->status(), MQTTSessionStatusConnected);
        EXPECT_EQ(session->host(), "127.0.0.1");
        EXPECT_TRUE(session->subscribeAndWaitToTopic(id + "/#", 2));
        for (std::uint8_t qos : {0, 1, 2}) {
            EXPECT_TRUE(session->publishAndWaitData(bytes("m" + std::to_string(qos)), id + "/t", false, qos, 5));
        }
        EXPECT_TRUE(session->unsubscribeAndWaitTopic(id + "/#", 5));
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (recorder->messages().size() < 3 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            if (platform::RunLoop::isMainThread()) {
                pumpFor(0.01);
            }
        }
        EXPECT_EQ(recorder->messages().size(), 3u);
        EXPECT_EQ(recorder->delivered().size(), 2u);
        session->closeAndWait();  // no time-out: returns once closed
        EXPECT_EQ(session->status(), MQTTSessionStatusClosed);
        EXPECT_TRUE(broker.waitFor({"Received DISCONNECT from " + id}));
    }

    Broker broker;
};

TEST_F(SessionSynchron, OnTheMainLoopThread) {
    auto session = MQTTSession::initWithClientId("sync-main");
    roundTrip(session, "sync-main");
}

TEST_F(SessionSynchron, OffTheMainLoopThread) {
    platform::RunLoop::startMainLoopThread();
    {
        auto session = MQTTSession::initWithClientId("sync-off");
        roundTrip(session, "sync-off");
        platform::DispatchQueue::main()->sync([&] { session.reset(); });
    }
    platform::RunLoop::stopMainLoopThread();
}

TEST_F(SessionSynchron, OnASerialQueueOfItsOwn) {
    auto session = MQTTSession::initWithClientId("sync-serial", platform::DispatchQueue::serial("session"));
    roundTrip(session, "sync-serial");
}

// A handler the session runs on the main queue holds the main loop's thread;
// a blocking call made from it would turn that loop while it waits, and so
// run inside the handler whatever the main queue holds: other handlers, of
// this session and of others. Such a call is refused at once, as on the
// session's own serial queue: it starts nothing, says why in the log and
// answers false; the session carries on. Tried from the connect and
// subscribe handlers. A delegate method is no handler: made from one (the
// message delegate here) each call waits, and is answered as soon as from
// outside: what the broker sends meanwhile is read by the waiting turn.
TEST_F(SessionSynchron, BlockingCallsInsideMainQueueHandlersAreRefusedAtOnce) {
    constexpr double kTimeout = 10;
    const std::string id = "sync-nested";
    auto session = makeSession(broker.port(), id);
    auto recorder = std::make_shared<Recorder>();
    session->setDelegate(recorder);
    ErrorLog log;
    std::vector<std::string> done;
    const auto blockingCalls = [&](const std::string& where, bool answered) {
        const struct {
            const char* name;
            std::function<bool()> call;
        } calls[] = {
            {"subscribeAndWaitToTopic", [&] { return session->subscribeAndWaitToTopic(id + "/other", 1, kTimeout); }},
            {"publishAndWaitData QoS 1",
             [&] { return session->publishAndWaitData(bytes("q1"), id + "/sink", false, 1, kTimeout); }},
            {"publishAndWaitData QoS 2",
             [&] { return session->publishAndWaitData(bytes("q2"), id + "/sink", false, 2, kTimeout); }},
            // More than the socket takes at once: the rest goes out as the
            // reactor finds room, which the waiting turn must hear of.
            {"publishAndWaitData of 4 MB",
             [&] { return session->publishAndWaitData(platform::Bytes(4000000, 'x'), id + "/sink", false, 1, kTimeout); }},
            {"unsubscribeAndWaitTopic", [&] { return session->unsubscribeAndWaitTopic(id + "/other", kTimeout); }},
            {"connectAndWaitTimeout", [&] { return answered || session->connectAndWaitTimeout(kTimeout); }},
        };
        for (const auto& c : calls) {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(c.call(), answered) << c.name << " in the " << where;
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            EXPECT_LT(took.count(), kTimeout / 2) << c.name << " in the " << where;
        }
        done.push_back(where);
    };

    session->connectWithConnectHandler([&](platform::ErrorPtr error) {
        ASSERT_FALSE(error);
        blockingCalls("connect handler", false);
    });
    ASSERT_TRUE(pump([&] { return done.size() == 1; }, 60));

    session->subscribeToTopic(id + "/trigger", 1, [&](platform::ErrorPtr error, const auto&) {
        ASSERT_FALSE(error);
        blockingCalls("subscribe handler", false);
    });
    ASSERT_TRUE(pump([&] { return done.size() == 2; }, 60));
    EXPECT_EQ(log.count("refused: made inside a handler on the main thread"), 12);
    // Nothing of the refused calls went out: one CONNECT, one SUBSCRIBE.
    const auto sent = recorder->sent();
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const Packet& p) { return p.type == MQTTConnect; }), 1);
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const Packet& p) { return p.type == MQTTSubscribe; }), 1);
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const Packet& p) { return p.type == MQTTPublish; }), 0);

    recorder->onMessage = [&](MQTTSession&, const Received& r) {
        if (r.topic == id + "/trigger") blockingCalls("message delegate", true);
    };
    session->publishData(bytes("go"), id + "/trigger", false, 1);
    ASSERT_TRUE(pump([&] { return done.size() == 3; }, 60));
    EXPECT_EQ(recorder->count(id + "/trigger"), 1u);
    EXPECT_EQ(session->status(), MQTTSessionStatusConnected);
    session->closeAndWait(5);
}

// The handlers queued on the main queue run one after another, never one
// inside another: a handler that makes a blocking call (here on another
// session, connected, whose answer would come at once) is refused, so the
// next handler waits for it to return instead of running inside its wait.
// Made outside a handler, the same call is answered.
TEST_F(SessionSynchron, NoHandlerRunsInsideABlockingCallMadeFromAHandler) {
    const std::string id = "sync-inside";
    auto idle = makeSession(broker.port(), id + "-idle");  // never connected: its requests fail with -6
    auto other = makeSession(broker.port(), id);
    connectAndWait(other);
    int depth = 0;
    bool nested = false;
    std::vector<std::string> order;
    std::optional<bool> answer;
    double took = 0;
    idle->subscribeToTopic(id + "/a", 1, [&](platform::ErrorPtr error, const auto&) {
        EXPECT_TRUE(error);
        ++depth;
        const auto start = std::chrono::steady_clock::now();
        answer = other->subscribeAndWaitToTopic(id + "/b", 1, 10);
        took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        --depth;
        order.push_back("first");
    });
    idle->unsubscribeTopic(id + "/a", [&](platform::ErrorPtr error) {
        EXPECT_TRUE(error);
        nested = nested || depth > 0;
        order.push_back("second");
    });
    ASSERT_TRUE(pump([&] { return order.size() == 2; }, 30));
    EXPECT_FALSE(nested) << "the second handler ran inside the first one's blocking call";
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(answer, false);
    EXPECT_LT(took, 5);
    EXPECT_TRUE(other->subscribeAndWaitToTopic(id + "/b", 1, 10));
    other->closeAndWait(5);
}

// Each blocking call waits for its own packet id. A call made while another
// waits, in a callback that runs inside that wait, must not take the outer
// call's answer for its own nor leave the outer one answering false: the
// outer call's acknowledgement arrives, and while the session is being told
// of it (before it handles it) a whole round of blocking calls is made.
TEST_F(SessionSynchron, NestedBlockingCallsEachGetTheirOwnAnswer) {
    constexpr double kTimeout = 10;
    const std::string id = "sync-own";
    auto session = makeSession(broker.port(), id);
    auto recorder = std::make_shared<Intercepting>();
    session->setDelegate(recorder);
    connectAndWait(session);
    const auto inner = blockingCallsOn(id + "/inner");
    const struct {
        BlockingCall outer;
        std::uint8_t answer;  // the outer call's acknowledgement, inside which the inner ones are made
    } cases[] = {
        {{"publishAndWaitData QoS 1", [&](MQTTSession& s, double t) {
              return s.publishAndWaitData(bytes("o1"), id + "/outer", false, 1, t);
          }}, MQTTPuback},
        {{"publishAndWaitData QoS 2", [&](MQTTSession& s, double t) {
              return s.publishAndWaitData(bytes("o2"), id + "/outer", false, 2, t);
          }}, MQTTPubcomp},
        {{"publishAndWaitData QoS 2, at its PUBREC", [&](MQTTSession& s, double t) {
              return s.publishAndWaitData(bytes("o2"), id + "/outer", false, 2, t);
          }}, MQTTPubrec},
        {{"subscribeAndWaitToTopic", [&](MQTTSession& s, double t) {
              return s.subscribeAndWaitToTopic(id + "/outer", 1, t);
          }}, MQTTSuback},
        {{"unsubscribeAndWaitTopic", [&](MQTTSession& s, double t) {
              return s.unsubscribeAndWaitTopic(id + "/outer", t);
          }}, MQTTUnsuback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outer.name);
        bool armed = true;
        std::vector<std::string> innerResults;
        recorder->onReceived = [&](std::uint8_t type) {
            if (!armed || type != c.answer) return;
            armed = false;  // the inner calls' own acknowledgements pass by
            for (const auto& call : inner) {
                innerResults.push_back(call.name + (call.call(*session, kTimeout) ? ": true" : ": false"));
            }
        };
        EXPECT_TRUE(c.outer.call(*session, kTimeout));
        recorder->onReceived = nullptr;
        ASSERT_FALSE(armed) << "the outer call's answer never came";
        for (const auto& r : innerResults) {
            EXPECT_NE(r.find(": true"), std::string::npos) << r;
        }
        EXPECT_EQ(innerResults.size(), inner.size());
    }
    EXPECT_EQ(session->status(), MQTTSessionStatusConnected);
    session->closeAndWait(5);
}

// Threads that make blocking calls on one session at once each get their own
// answer, whether the session's queue is the main queue (its loop turned by
// the library's thread) or a serial queue of its own.
TEST_F(SessionSynchron, BlockingCallsOnSeveralThreadsAtOnceEachGetTheirOwnAnswer) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 10;
    platform::RunLoop::startMainLoopThread();
    for (const bool serial : {false, true}) {
        SCOPED_TRACE(serial ? "serial queue" : "main queue");
        const std::string id = serial ? "sync-threads-serial" : "sync-threads-main";
        auto session = MQTTSession::initWithClientId(
            id, serial ? platform::DispatchQueue::serial("session") : platform::DispatchQueue::main());
        auto recorder = std::make_shared<Recorder>();
        session->setDelegate(recorder);
        ASSERT_TRUE(session->connectAndWaitToHost("127.0.0.1", static_cast<std::uint32_t>(broker.port()), false, 10));
        std::mutex mutex;
        std::vector<std::string> failures;
        std::atomic<int> answered{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const auto calls = blockingCallsOn(id + "/" + std::to_string(t));
                for (int round = 0; round < kRounds; ++round) {
                    for (const auto& call : calls) {
                        if (call.call(*session, 20)) {
                            ++answered;
                        } else {
                            std::lock_guard lock(mutex);
                            failures.push_back("thread " + std::to_string(t) + ", round " + std::to_string(round) +
                                               ": " + call.name);
                        }
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(answered.load(), kThreads * kRounds * 4);
        for (const auto& f : failures) ADD_FAILURE() << f << " answered false";
        EXPECT_EQ(recorder->delivered().size(), static_cast<std::size_t>(kThreads * kRounds * 2));
        session->closeAndWait(5);
        platform::DispatchQueue::main()->sync([&] { session.reset(); });
    }
    platform::RunLoop::stopMainLoopThread();
}

// With the session on a serial queue of the host's, its handlers run as
// blocks of that queue, and so would the answer to a blocking call made in
// one: behind the handler that waits for it. Such a call is refused at once,
// starts nothing and says why in the log; the session carries on, and the
// same call made off the queue is answered. Over TCP and WebSocket, from the
// connect, subscribe and message handlers.
TEST_F(SessionSynchron, BlockingCallsOnTheSessionsSerialQueueAreRefusedAtOnce) {
    constexpr double kTimeout = 5;
    MosquittoBroker wsBroker(MosquittoBroker::Options{.websockets = true});
    ErrorLog log;
    for (const bool websocket : {false, true}) {
        SCOPED_TRACE(websocket ? "WebSocket" : "TCP");
        const std::string id = websocket ? "sync-queue-ws" : "sync-queue-tcp";
        auto queue = platform::DispatchQueue::serial("session");
        std::shared_ptr<MQTTTransport> transport;
        if (websocket) {
            auto ws = MQTTWebsocketTransport::create();
            ws->setHost("127.0.0.1");
            ws->setPort(static_cast<std::uint32_t>(wsBroker.websocketsPort()));
            ws->setQueue(queue);
            transport = ws;
        } else {
            transport = transportTo(broker.port(), queue);
        }
        auto session = MQTTSession::create();
        session->setClientId(id);
        session->setQueue(queue);
        session->setTransport(transport);
        auto recorder = std::make_shared<Recorder>();
        session->setDelegate(recorder);
        auto calls = blockingCallsOn(id);
        std::mutex mutex;
        std::vector<std::string> done;
        // Connecting again from a handler would wait for a CONNACK queued
        // behind it just the same.
        auto refused = calls;
        refused.push_back({"connectAndWaitTimeout", [](MQTTSession& s, double t) { return s.connectAndWaitTimeout(t); }});
        const auto refusedAll = [&](const std::string& where) {
            for (const auto& c : refused) {
                const auto start = std::chrono::steady_clock::now();
                EXPECT_FALSE(c.call(*session, kTimeout)) << c.name << " in the " << where;
                const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
                EXPECT_LT(took.count(), kTimeout / 2) << c.name << " in the " << where;
            }
            std::lock_guard lock(mutex);
            done.push_back(where);
        };
        const auto handlersDone = [&](std::size_t n) {
            return pump([&] {
                std::lock_guard lock(mutex);
                return done.size() == n;
            }, 60);
        };

        queue->sync([&] {
            session->connectWithConnectHandler([&](platform::ErrorPtr error) {
                EXPECT_FALSE(error);
                refusedAll("connect handler");
            });
        });
        ASSERT_TRUE(handlersDone(1));
        queue->sync([&] {
            session->subscribeToTopic(id + "/trigger", 1, [&](platform::ErrorPtr error, const auto&) {
                EXPECT_FALSE(error);
                refusedAll("subscribe handler");
            });
        });
        ASSERT_TRUE(handlersDone(2));
        recorder->onMessage = [&](MQTTSession&, const Received& r) {
            if (r.topic == id + "/trigger") refusedAll("message handler");
        };
        queue->sync([&] { session->publishData(bytes("go"), id + "/trigger", false, 1); });
        ASSERT_TRUE(handlersDone(3));

        // Nothing of the refused calls went out: the one CONNECT, SUBSCRIBE
        // and PUBLISH are the test's own.
        const auto sent = recorder->sent();
        EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const Packet& p) { return p.type == MQTTConnect; }), 1);
        EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const Packet& p) { return p.type == MQTTSubscribe; }), 1);
        EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const Packet& p) { return p.type == MQTTPublish; }), 1);
        EXPECT_EQ(log.count("refused: made on the session's own queue"), static_cast<long>(refused.size() * 3));
        log.clear();
        // Off the queue the same calls are answered, the session unharmed.
        EXPECT_EQ(session->status(), MQTTSessionStatusConnected);
        for (const auto& c : calls) {
            EXPECT_TRUE(c.call(*session, 10)) << c.name << " off the queue";
        }
        session->closeAndWait(5);
    }
}

// A broker that never answers CONNECT leaves a blocking connect waiting. A
// close ends that wait at once with false, as it ends every other blocking
// call's, whether made in a block on the session's queue or with
// closeAndWait from another thread: the CONNACK time-out (here none) goes
// with the close, so nothing else would end the call before its own time-out.
TEST_F(SessionSynchron, ACloseEndsABlockingConnectAtOnce) {
    constexpr double kTimeout = 30;
    std::atomic<int> connectsSeen{0};
    FakeBroker silent([&](FakeConnection& conn, int) {
        if (conn.expect(MQTTConnect)) ++connectsSeen;
        conn.closedByPeer(10s);
    });
    const auto port = static_cast<std::uint32_t>(silent.port());
    const struct {
        const char* name;
        std::function<bool(MQTTSession&)> call;
    } connectCalls[] = {
        {"connectAndWaitTimeout", [](MQTTSession& s) { return s.connectAndWaitTimeout(kTimeout); }},
        {"connectAndWaitToHost",
         [port](MQTTSession& s) { return s.connectAndWaitToHost("127.0.0.1", port, false, kTimeout); }},
    };
    const struct {
        const char* name;
        std::function<void(const std::shared_ptr<MQTTSession>&)> close;  // on a thread of its own
    } closers[] = {
        {"close in a block on the session's queue",
         [](const std::shared_ptr<MQTTSession>& s) { s->queue()->async([s] { s->close(); }); }},
        {"closeAndWait from another thread", [](const std::shared_ptr<MQTTSession>& s) { s->closeAndWait(5); }},
    };
    for (const auto& c : connectCalls) {
        for (const auto& closer : closers) {
            SCOPED_TRACE(std::string(c.name) + ", " + closer.name);
            auto session = makeSession(silent.port(), "close-connect");
            session->setConnectTimeout(0);
            const int before = connectsSeen;
            CallOnAThread connecting([&] { return c.call(*session); });
            EXPECT_TRUE(pump([&] { return connectsSeen > before; })) << "no CONNECT came";
            CallOnAThread closing([&] {
                closer.close(session);
                return true;
            });
            EXPECT_TRUE(closing.returnsWithin(kTimeout / 3));
            EXPECT_TRUE(connecting.returnsWithin(kTimeout / 3)) << "still waiting after the close";
            EXPECT_EQ(connecting.result(), std::optional<bool>(false));
            EXPECT_EQ(session->status(), MQTTSessionStatusClosed);
        }
    }
}

// An exchange under way, started by its blocking form or with a handler.
struct Exchange {
    std::string name;
    std::uint8_t type;  // of the packet that starts it
    std::function<bool(MQTTSession&, double timeout)> blocking;
    std::function<void(MQTTSession&, std::function<void(platform::ErrorPtr)> done)> withHandler;
};

std::vector<Exchange> exchangesOn(const std::string& topic) {
    const auto publish = [topic](std::uint8_t qos) {
        return Exchange{"publish QoS " + std::to_string(qos), MQTTPublish,
                        [=](MQTTSession& s, double t) {
                            return s.publishAndWaitData(bytes("q"), topic + "/sink", false, qos, t);
                        },
                        [=](MQTTSession& s, std::function<void(platform::ErrorPtr)> done) {
                            s.publishData(bytes("q"), topic + "/sink", false, qos, done);
                        }};
    };
    return {
        {"subscribe", MQTTSubscribe,
         [topic](MQTTSession& s, double t) { return s.subscribeAndWaitToTopic(topic + "/other", 1, t); },
         [topic](MQTTSession& s, std::function<void(platform::ErrorPtr)> done) {
             s.subscribeToTopic(topic + "/other", 1, [done](platform::ErrorPtr e, const auto&) { done(e); });
         }},
        {"unsubscribe", MQTTUnsubscribe,
         [topic](MQTTSession& s, double t) { return s.unsubscribeAndWaitTopic(topic + "/other", t); },
         [topic](MQTTSession& s, std::function<void(platform::ErrorPtr)> done) {
             s.unsubscribeTopic(topic + "/other", done);
         }},
        publish(1),
        publish(2),
    };
}

// The packet id of a SUBSCRIBE, UNSUBSCRIBE or QoS 1/2 PUBLISH (a short one:
// one byte of remaining length).
std::uint16_t packetId(const platform::Bytes& p) {
    const std::size_t at = (p[0] >> 4) == MQTTPublish ? 4 + (static_cast<std::size_t>(p[2]) << 8 | p[3]) : 2;
    return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

// connect() again over a connection on which an exchange waits for its
// answer (the broker took the request and never answered). With clean
// session the exchange is dropped: nothing of it goes out again, a blocking
// call answers false at once, a handler is called once, on the session's
// queue once connect() has returned, with the error a close gives. With a persistent session the request goes out again
// after the new CONNACK, with its own id (a PUBLISH with DUP), and the
// broker's answer reaches the blocking call (true) or the handler (once, no
// error). A later close calls no handler a second time.
TEST_F(SessionSynchron, AReconnectAnswersEachExchangeUnderWayOnce) {
    constexpr double kTimeout = 30;
    // One row; an assertion that fails ends only its own row.
    const auto row = [&](const Exchange& c, bool clean, bool blocking) {
        std::atomic<int> firstId{-1};
        std::atomic<int> afterReconnect{-1};  // type of the first packet after the new CONNACK
        FakeBroker fake([&](FakeConnection& conn, int index) {
            conn.expect(MQTTConnect);
            if (index == 0) {
                conn.send(hex("20 02 00 00"));
                if (auto request = conn.expect(c.type)) firstId = packetId(*request);  // never answered here
                conn.closedByPeer(10s);
                return;
            }
            conn.send(hex(clean ? "20 02 00 00" : "20 02 01 00"));
            auto again = conn.receive();
            if (!again) return;
            const auto& p = *again;
            afterReconnect = p[0] >> 4;
            if (afterReconnect == MQTTDisconnect || afterReconnect != c.type) return;
            const auto mid = packetId(p);
            EXPECT_EQ(mid, firstId.load()) << "not the same request";
            const auto idHi = static_cast<std::uint8_t>(mid >> 8), idLo = static_cast<std::uint8_t>(mid);
            switch (c.type) {
            case MQTTSubscribe:
                conn.send(platform::Bytes{0x90, 3, idHi, idLo, 1});
                break;
            case MQTTUnsubscribe:
                conn.send(platform::Bytes{0xB0, 2, idHi, idLo});
                break;
            default: {
                EXPECT_TRUE(p[0] & 0x08) << "sent again without DUP";
                const std::uint8_t qos = (p[0] >> 1) & 3;
                conn.send(platform::Bytes{qos == 1 ? std::uint8_t{0x40} : std::uint8_t{0x50}, 2, idHi, idLo});
                if (qos == 2 && conn.expect(MQTTPubrel)) conn.send(platform::Bytes{0x70, 2, idHi, idLo});
            }
            }
            conn.closedByPeer(10s);
        });
        auto session = makeSession(fake.port(), "dropped");
        session->setCleanSessionFlag(clean);
        connectAndWait(session);
        std::vector<platform::ErrorPtr> answers;  // the handler's calls
        std::optional<CallOnAThread> waiting;
        if (blocking) {
            waiting.emplace([&] { return c.blocking(*session, kTimeout); });
        } else {
            c.withHandler(*session, [&](platform::ErrorPtr e) { answers.push_back(e); });
        }
        EXPECT_TRUE(pump([&] { return firstId.load() != -1; })) << "the request never came";
        session->connect();
        if (blocking) {
            EXPECT_TRUE(waiting->returnsWithin(kTimeout / 3)) << "still waiting after the reconnect";
            EXPECT_EQ(waiting->result(), std::optional<bool>(!clean));
        } else if (clean) {
            EXPECT_TRUE(answers.empty()) << "told inside connect()";
            ASSERT_TRUE(pump([&] { return !answers.empty(); })) << "the dropped exchange's handler was not told";
            ASSERT_EQ(answers.size(), 1u);
            ASSERT_TRUE(answers[0]);
            EXPECT_EQ(answers[0]->code(), MQTTSessionErrorNoResponse);
            EXPECT_EQ(answers[0]->localizedDescription(), "No response");
        } else {
            EXPECT_TRUE(answers.empty()) << "answered before the broker did";
            ASSERT_TRUE(pump([&] { return !answers.empty(); }, kTimeout / 3)) << "no answer after the reconnect";
            EXPECT_FALSE(answers[0]) << answers[0]->description();
        }
        // Closed once connected: its DISCONNECT follows whatever the CONNACK sent.
        ASSERT_TRUE(pump([&] { return session->status() == MQTTSessionStatusConnected; }));
        session->close();
        EXPECT_TRUE(pump([&] { return afterReconnect.load() != -1; }));
        EXPECT_EQ(afterReconnect.load(), clean ? int{MQTTDisconnect} : int{c.type});
        if (!blocking) {
            EXPECT_EQ(answers.size(), 1u) << "a handler called more than once";
        }
    };
    for (const bool clean : {true, false}) {
        for (const auto& c : exchangesOn("dropped")) {
            for (const bool blocking : {true, false}) {
                SCOPED_TRACE(c.name + (blocking ? ", blocking" : ", handler") +
                             (clean ? ", clean session" : ", persistent session"));
                row(c, clean, blocking);
            }
        }
    }
}

// The same against the broker: two SUBSCRIBEs swallowed on their way, then
// connect() again on the persistent session without a close. Both go out
// again; the handler and the blocking call hear their SUBACKs, and messages
// to both topics arrive.
TEST_F(SessionSynchron, SubscribesSwallowedBeforeAReconnectAreSentAgainAndTheirMessagesArrive) {
    Proxy proxy(broker.port());
    std::atomic<int> swallowed{0};
    proxy.setFilter([&](Proxy::Direction d, const platform::Bytes& p) {
        const bool subscribe = d == Proxy::ToBroker && (p[0] >> 4) == MQTTSubscribe;
        return subscribe && swallowed++ < 2 ? Proxy::Drop : Proxy::Forward;
    });
    auto session = makeSession(proxy.port(), "swallowed");
    session->setCleanSessionFlag(false);
    auto recorder = std::make_shared<Recorder>();
    session->setDelegate(recorder);
    connectAndWait(session);
    std::vector<platform::ErrorPtr> answers;
    session->subscribeToTopic("swallowed/a", 1, [&](platform::ErrorPtr e, const auto&) { answers.push_back(e); });
    CallOnAThread blocking([&] { return session->subscribeAndWaitToTopic("swallowed/b", 1, 30); });
    ASSERT_TRUE(pump([&] { return swallowed.load() == 2; }));
    session->connect();
    EXPECT_TRUE(blocking.returnsWithin(10)) << "still waiting after the reconnect";
    EXPECT_EQ(blocking.result(), std::optional<bool>(true));
    ASSERT_TRUE(pump([&] { return !answers.empty(); }));
    EXPECT_FALSE(answers[0]);
    session->publishData(bytes("a"), "swallowed/a", false, 1);
    session->publishData(bytes("b"), "swallowed/b", false, 1);
    EXPECT_TRUE(pump([&] { return recorder->count("swallowed/a") == 1 && recorder->count("swallowed/b") == 1; }));
    session->close();
    EXPECT_EQ(answers.size(), 1u);
}

// A subscribe or unsubscribe made while the session is not connected (never
// connected, or closed) has no connection to go out on: it is refused at
// once, id 0, the handler told the error a close gives those still pending
// on the session's queue once the call has returned, the blocking form
// false at once. Nothing
// of it is kept: the next connect sends none of it.
TEST_F(SessionSynchron, ASubscriptionOnASessionNotConnectedIsRefusedAtOnce) {
    constexpr double kTimeout = 20;
    std::mutex lock;
    std::vector<int> afterConnack;  // the first packet after each CONNACK
    FakeBroker fake([&](FakeConnection& conn, int) {
        conn.expect(MQTTConnect);
        conn.send(hex("20 02 01 00"));
        auto next = conn.receive(10s);
        std::lock_guard guard(lock);
        afterConnack.push_back(next ? (*next)[0] >> 4 : -1);
    });
    const auto exchanges = exchangesOn("refused");
    // One row; an assertion that fails ends only its own row.
    const auto row = [&](const Exchange& c, bool wasConnected, bool blocking) {
        {
            std::lock_guard guard(lock);
            afterConnack.clear();
        }
        auto session = makeSession(fake.port(), "refused");
        session->setCleanSessionFlag(false);
        if (wasConnected) {
            connectAndWait(session);
            session->close();
        }
        if (blocking) {
            CallOnAThread call([&] { return c.blocking(*session, kTimeout); });
            EXPECT_TRUE(call.returnsWithin(kTimeout / 3)) << "waited for an answer that cannot come";
            EXPECT_EQ(call.result(), std::optional<bool>(false));
        } else {
            std::vector<platform::ErrorPtr> answers;
            std::uint16_t mid = 1;
            if (c.type == MQTTSubscribe) {
                mid = session->subscribeToTopic("refused/t", 1,
                                                [&](platform::ErrorPtr e, const auto&) { answers.push_back(e); });
            } else {
                mid = session->unsubscribeTopic("refused/t", [&](platform::ErrorPtr e) { answers.push_back(e); });
            }
            EXPECT_EQ(mid, 0);
            EXPECT_TRUE(answers.empty()) << "told inside the call";
            ASSERT_TRUE(pump([&] { return !answers.empty(); })) << "the refusal was not delivered";
            ASSERT_EQ(answers.size(), 1u);
            ASSERT_TRUE(answers[0]);
            EXPECT_EQ(answers[0]->code(), MQTTSessionErrorNoResponse);
            EXPECT_EQ(answers[0]->localizedDescription(), "No response");
            connectAndWait(session);
            session->close();
            EXPECT_EQ(answers.size(), 1u) << "called again";
        }
        if (blocking) {
            connectAndWait(session);
            session->close();
        }
        // The close's DISCONNECT is the first thing after each CONNACK.
        ASSERT_TRUE(pump([&] {
            std::lock_guard guard(lock);
            return afterConnack.size() == (wasConnected ? 2u : 1u);
        }));
        std::lock_guard guard(lock);
        EXPECT_EQ(afterConnack, std::vector<int>(afterConnack.size(), MQTTDisconnect));
    };
    for (const bool wasConnected : {false, true}) {
        for (const auto& c : std::vector<Exchange>{exchanges[0], exchanges[1]}) {
            for (const bool blocking : {true, false}) {
                SCOPED_TRACE(c.name + (blocking ? ", blocking" : ", handler") +
                             (wasConnected ? ", closed session" : ", never connected"));
                row(c, wasConnected, blocking);
            }
        }
    }
}

TEST_F(SessionSynchron, TimeOutsAndRefusals) {
    // A broker that takes the connection and never answers.
    FakeBroker silent([](FakeConnection& conn, int) {
        conn.expect(MQTTConnect);
        conn.closedByPeer(5s);
    });
    auto session = MQTTSession::initWithClientId("patient");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session->connectAndWaitToHost("127.0.0.1", static_cast<std::uint32_t>(silent.port()), false, 0.5));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 450ms);
    EXPECT_LT(waited, 3s);
    EXPECT_EQ(session->status(), MQTTSessionStatusConnecting);
    session->closeAndWait(1);
    EXPECT_EQ(session->status(), MQTTSessionStatusClosed);

    // Refused: false as soon as the CONNACK is handled, well before the time-out.
    auto refused = MQTTSession::initWithClientId("", std::nullopt, std::nullopt, 60, false);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(refused->connectAndWaitToHost("127.0.0.1", static_cast<std::uint32_t>(broker.port()), false, 20));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(refused->status(), MQTTSessionStatusClosed);

    // A publish whose acknowledgement never comes times out with false; QoS 0
    // answers true without waiting.
    Proxy proxy(broker.port());
    proxy.setFilter([](Proxy::Direction d, const platform::Bytes& p) {
        return d == Proxy::ToClient && (p[0] >> 4) == MQTTPuback ? Proxy::Drop : Proxy::Forward;
    });
    auto lossy = MQTTSession::initWithClientId("lossy");
    ASSERT_TRUE(lossy->connectAndWaitToHost("127.0.0.1", static_cast<std::uint32_t>(proxy.port()), false, 5));
    EXPECT_FALSE(lossy->publishAndWaitData(bytes("x"), "lossy/t", false, 1, 0.3));
    EXPECT_TRUE(lossy->publishAndWaitData(bytes("x"), "lossy/t", false, 0, 0.3));
    lossy->closeAndWait();
}

}  // namespace
}  // namespace pellix::test
