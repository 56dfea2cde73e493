// The engine handles SIP as it arrives, not only when the host's pump comes
// round: with no pump at all (the run loop the engine was made on is driven,
// nothing calls ProcessEvents()), calls both ways still connect and end.
// tests/sip_engine_plugin runs this again with the engine loaded as a
// plugin after sofia-sip, global: the engine's sockets are known all the same.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <set>

#include "SipEngineSDK/SofiaEngine.h"
#include "SipEngineSDK/media/GstSupport.h"
#include "SipTestKit.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace pellix::test {
namespace {

using client::Call;

bool runUntil(const std::function<bool()>& done) {
    return platform::RunLoop::current()->runUntil(done, 20.0);
}

std::string statesOf(const Recorder& rec) {
    std::string s = "states:";
    for (int state : rec.states) s += " " + std::to_string(state);
    return s + "; ";
}

// What sipp wrote of its errors; it writes nothing while the call waits.
std::string errorsIn(const TempDir& dir) {
    try {
        return readFile(dir.file("errors.log"));
    } catch (const std::exception&) {
        return "sipp reported no error";
    }
}

// The host answers at once, inside the report of the new call.
void answerAtOnce(Recorder& rec) {
    rec.onState = [](Call* call, Call::CallState state) {
        if (state == Call::kNewCall && call->GetDirection() == Call::kIncoming) call->Answer(true, false);
    };
}

// sipp's phone calls the engine, whose host answers at once: the call
// connects and ends, and the phone saw every step it expected.
void aPhoneCallConnectsAndEnds(TestEngine& engine) {
    auto& rec = engine.recorder();
    TempDir dir;
    Process phone({"sipp", "-sn", "uac", "-i", "127.0.0.1", "-p", std::to_string(freeUdpPort()), "-m", "1",
                   "-nostdin", "-timeout", "30", "-timeout_error", "-trace_err", "-error_file", dir.file("errors.log"),
                   "127.0.0.1:" + std::to_string(engine.port())});
    ASSERT_TRUE(runUntil([&] { return rec.reached(Call::kConnected); })) << statesOf(rec) << errorsIn(dir);
    ASSERT_TRUE(runUntil([&] { return rec.reached(Call::kEnded); })) << statesOf(rec) << errorsIn(dir);
    ASSERT_TRUE(runUntil([&] { return !phone.running(); }));
    EXPECT_EQ(phone.wait(), 0) << statesOf(rec) << errorsIn(dir);
}

// Registered with sipp's registrar (which answers REGISTERs only) and pumped
// as the SDK pumps it: a 50 ms timer on the run loop the engine was made on,
// its rounds counted.
struct PumpedAndRegistered {
    explicit PumpedAndRegistered(TestEngine& e) : engine(e), registrar(Sipp::server("register_and_withdraw")) {
        auto* profile = engine.profile(registrar->port());
        profile->keepAlive = false;
        pump = platform::Timer::scheduled(0.05, true, [this](platform::Timer&) {
            engine->ProcessEvents();
            ++rounds;
        });
        engine->GetRegistrationManager()->Register(profile);
    }
    ~PumpedAndRegistered() { pump->invalidate(); }
    // Registered, with what the start rings for once (GStreamer's first
    // start) behind it and a few rounds since.
    void settle() {
        ASSERT_TRUE(runUntil([&] { return engine.recorder().has("registered") && client::media::gstreamerReady(); }))
            << registrar->errors();
        const int settled = rounds + 4;
        ASSERT_TRUE(runUntil([&] { return rounds >= settled; }));
    }

    TestEngine& engine;
    std::unique_ptr<Sipp> registrar;
    int rounds = 0;
    std::shared_ptr<platform::Timer> pump;
};

// An engine registered and idle, pumped as the SDK pumps it, whose callers
// are answered at once.
class SipEngineIdle : public ::testing::Test {
protected:
    void SetUp() override {
        if (run("command -v sipp >/dev/null") != 0) GTEST_SKIP() << "sipp is not installed";
        answerAtOnce(engine.recorder());
        idle.emplace(engine);
        ASSERT_NO_FATAL_FAILURE(idle->settle());
    }
    // `count` more rounds of the pump, within `seconds`.
    bool idleRounds(int count, double seconds) {
        const int until = idle->rounds + count;
        return platform::RunLoop::current()->runUntil([&] { return idle->rounds >= until; }, seconds);
    }

    TestEngine engine;
    client::SofiaEngine* const sofia = static_cast<client::SofiaEngine*>(engine.get());
    std::optional<PumpedAndRegistered> idle;
};

TEST(SipEngineWake, CallsConnectAndEndWithoutThePump) {
    if (run("command -v sipp >/dev/null") != 0) GTEST_SKIP() << "sipp is not installed";
    TestEngine engine;
    auto& rec = engine.recorder();
    answerAtOnce(rec);
    ASSERT_NO_FATAL_FAILURE(aPhoneCallConnectsAndEnds(engine));

    // A call the host makes goes out, and its answer comes in, unpumped too.
    auto door = Sipp::server("uas_answer_bye");
    rec.states.clear();
    Call* call = engine->GetCallManager()->MakeCall(engine.profile(door->port()), "2001", "", false, 1, false, 0, {});
    ASSERT_NE(call, nullptr);
    ASSERT_TRUE(runUntil([&] { return rec.reached(Call::kConnected); })) << statesOf(rec) << door->errors();
    ASSERT_TRUE(runUntil([&] { return rec.reached(Call::kEnded); })) << statesOf(rec) << door->errors();
    EXPECT_EQ(door->wait(), 0) << statesOf(rec) << door->errors();
}

// Registered and idle, pumped as the SDK pumps it (a 50 ms timer on the
// run loop the engine was made on): a round in which none of sofia's sockets
// came, went or changed what it waits for sets none of them again in the
// event set that wakes the engine; and, followed that way, a call that comes
// in afterwards still wakes the engine with the pump stopped.
TEST_F(SipEngineIdle, AnIdleRoundSetsNoDescriptorAgain) {
    const std::uint64_t before = sofia->socketRearms();
    const int first = idle->rounds;
    ASSERT_TRUE(idleRounds(20, 60.0));
    EXPECT_EQ(sofia->socketRearms() - before, 0u) << "epoll_ctl calls in " << idle->rounds - first << " idle rounds";
    idle->pump->invalidate();

    ASSERT_NO_FATAL_FAILURE(aPhoneCallConnectsAndEnds(engine));
}

// Registered and idle, pumped as the SDK pumps it: a round only the pump
// brought, with no timer of sofia's due, nothing queued for the stack and
// nothing left on its sockets, takes no step of the stack, so polls none of
// its descriptors. Resting so delays nothing that comes meanwhile, the pump
// still running: a burst of requests that arrive together is answered
// whole, and a call is answered and ended.
TEST_F(SipEngineIdle, AnIdleRoundLeavesTheStackAlone) {
    const std::uint64_t steps = sofia->stackSteps();
    const int first = idle->rounds;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(idleRounds(40, 120.0));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    const std::uint64_t taken = sofia->stackSteps() - steps;
    // Only sofia's timers take steps: its transactions' clock ticks about
    // once a second, and another timer may fall due beside it. Counted by
    // the time the window took, not by its rounds: a loaded machine makes
    // fewer rounds a second, not fewer ticks.
    EXPECT_LE(taken, 3 * static_cast<std::uint64_t>(seconds.count() + 1))
        << taken << " steps of the stack in " << idle->rounds - first << " idle rounds over " << seconds.count() << " s";

    // Twelve requests sent at once, more than a round's steps take in: all
    // wait in the engine's socket together, and each is answered.
    int port = 0;
    const int peer = bindLoopbackUdp(port);
    ASSERT_GE(peer, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(engine.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    constexpr int kBurst = 12;
    for (int i = 1; i <= kBurst; ++i) {
        const std::string n = std::to_string(i);
        const std::string options = "OPTIONS sip:1001@127.0.0.1:" + std::to_string(engine.port()) +
                                    " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) +
                                    ";branch=z9hG4bKburst" + n + "\r\nFrom: <sip:door@127.0.0.1>;tag=burst" + n +
                                    "\r\nTo: <sip:1001@127.0.0.1>\r\nCall-ID: burst" + n +
                                    "@127.0.0.1\r\nCSeq: " + n +
                                    " OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        ASSERT_EQ(::sendto(peer, options.data(), options.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(options.size()));
    }
    std::set<std::string> answered;
    const bool all = runUntil([&] {
        char buf[65536];
        ssize_t got;
        while ((got = ::recv(peer, buf, sizeof(buf), 0)) > 0) {
            const std::string d(buf, static_cast<std::size_t>(got));
            const auto callId = d.find("Call-ID: ");
            if (d.rfind("SIP/2.0 200 ", 0) == 0 && callId != std::string::npos)
                answered.insert(d.substr(callId + 9, d.find('\r', callId) - callId - 9));
        }
        return answered.size() == kBurst;
    });
    ::close(peer);
    ASSERT_TRUE(all) << answered.size() << " of " << kBurst << " requests answered";

    ASSERT_NO_FATAL_FAILURE(aPhoneCallConnectsAndEnds(engine));
}

// Rounds that rest still run sofia's timers when they fall due: a
// registration granted for 4 s is refreshed before it runs out, pumped as
// the SDK pumps it.
TEST(SipEngineWake, ARefreshGoesOutWhileRoundsRest) {
    if (run("command -v sipp >/dev/null") != 0) GTEST_SKIP() << "sipp is not installed";
    auto registrar = Sipp::server("register_short_expiry");
    TestEngine engine;
    auto* sofia = static_cast<client::SofiaEngine*>(engine.get());
    RegistrationTimes times;
    engine->GetRegistrationManager()->AddObserver(&times);
    auto* profile = engine.profile(registrar->port());
    profile->keepAlive = false;
    auto pump = platform::Timer::scheduled(0.05, true, [&](platform::Timer&) { engine->ProcessEvents(); });
    engine->GetRegistrationManager()->Register(profile);
    ASSERT_TRUE(runUntil([&] { return !times.at.empty(); })) << registrar->errors();
    const std::uint64_t rests = sofia->stackRests();
    ASSERT_TRUE(platform::RunLoop::current()->runUntil([&] { return times.at.size() >= 2; }, 30.0))
        << registrar->errors() << registrar->messages();
    EXPECT_LT(times.at[1] - times.at[0], std::chrono::milliseconds(4000));
    // Rounds rested while the refresh waited for its timer.
    EXPECT_GT(sofia->stackRests(), rests);
    EXPECT_TRUE(engine->GetRegistrationManager()->IsRegistered(profile));
    EXPECT_FALSE(engine.recorder().has("failed")) << ::testing::PrintToString(engine.recorder().events);
    engine->GetRegistrationManager()->Unregister(profile);
    ASSERT_TRUE(runUntil([&] { return engine.recorder().has("cleared"); })) << registrar->messages();
    EXPECT_EQ(registrar->wait(), 0) << registrar->errors();
    pump->invalidate();
}

}  // namespace
}  // namespace pellix::test
