// The engine handles SIP as it arrives, not only when the host's pump comes
// round: with no pump at all (the run loop the engine was made on is driven,
// nothing calls ProcessEvents()), calls both ways still connect and end.
// tests/sip_engine_plugin runs this again with the engine loaded as a
// plugin after sofia-sip, global: the engine's sockets are known all the same.
#include <gtest/gtest.h>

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

TEST(SipEngineWake, CallsConnectAndEndWithoutThePump) {
    if (run("command -v sipp >/dev/null") != 0) GTEST_SKIP() << "sipp is not installed";
    TestEngine engine;
    auto& rec = engine.recorder();
    // The host answers at once, inside the report of the new call.
    rec.onState = [](Call* call, Call::CallState state) {
        if (state == Call::kNewCall && call->GetDirection() == Call::kIncoming) call->Answer(true, false);
    };
    {
        TempDir dir;
        Process phone({"sipp", "-sn", "uac", "-i", "127.0.0.1", "-p", std::to_string(freeUdpPort()), "-m", "1",
                       "-nostdin", "-timeout", "30", "-timeout_error", "-trace_err", "-error_file",
                       dir.file("errors.log"), "127.0.0.1:" + std::to_string(engine.port())});
        ASSERT_TRUE(runUntil([&] { return rec.reached(Call::kConnected); })) << statesOf(rec) << errorsIn(dir);
        ASSERT_TRUE(runUntil([&] { return rec.reached(Call::kEnded); })) << statesOf(rec) << errorsIn(dir);
        ASSERT_TRUE(runUntil([&] { return !phone.running(); }));
        EXPECT_EQ(phone.wait(), 0) << statesOf(rec) << errorsIn(dir);
    }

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
TEST(SipEngineWake, AnIdleRoundSetsNoDescriptorAgain) {
    if (run("command -v sipp >/dev/null") != 0) GTEST_SKIP() << "sipp is not installed";
    TestEngine engine;
    auto* sofia = static_cast<client::SofiaEngine*>(engine.get());
    auto& rec = engine.recorder();
    rec.onState = [](Call* call, Call::CallState state) {
        if (state == Call::kNewCall && call->GetDirection() == Call::kIncoming) call->Answer(true, false);
    };
    auto registrar = Sipp::server("register_and_withdraw");
    auto* profile = engine.profile(registrar->port());
    // The registrar answers REGISTERs only.
    profile->keepAlive = false;
    int rounds = 0;
    auto pump = platform::Timer::scheduled(0.05, true, [&](platform::Timer&) {
        engine->ProcessEvents();
        ++rounds;
    });
    engine->GetRegistrationManager()->Register(profile);
    // What the start rings for once (GStreamer's first start) is behind us.
    ASSERT_TRUE(runUntil([&] { return rec.has("registered") && client::media::gstreamerReady(); }))
        << registrar->errors();
    const int settled = rounds + 4;
    ASSERT_TRUE(runUntil([&] { return rounds >= settled; }));

    const std::uint64_t before = sofia->socketRearms();
    const int first = rounds;
    ASSERT_TRUE(platform::RunLoop::current()->runUntil([&] { return rounds >= first + 20; }, 60.0));
    EXPECT_EQ(sofia->socketRearms() - before, 0u) << "epoll_ctl calls in " << rounds - first << " idle rounds";
    pump->invalidate();

    TempDir dir;
    Process phone({"sipp", "-sn", "uac", "-i", "127.0.0.1", "-p", std::to_string(freeUdpPort()), "-m", "1",
                   "-nostdin", "-timeout", "30", "-timeout_error", "-trace_err", "-error_file", dir.file("errors.log"),
                   "127.0.0.1:" + std::to_string(engine.port())});
    ASSERT_TRUE(runUntil([&] { return rec.reached(Call::kEnded); })) << statesOf(rec) << errorsIn(dir);
    ASSERT_TRUE(runUntil([&] { return !phone.running(); }));
    EXPECT_EQ(phone.wait(), 0) << statesOf(rec) << errorsIn(dir);
}

}  // namespace
}  // namespace pellix::test
