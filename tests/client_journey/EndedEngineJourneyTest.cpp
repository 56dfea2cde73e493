// The host ends the SIP engine (SipEngineManager::terminateSipEngine, which
// the README allows anywhere, also inside a call report) while a door call is
// in hand. The host hears that call end once, and from then on the facade and
// the call manager act as with no call: the room's hang-up notice, a new door
// call and its time-out, the media switches, DTMF and the call's status; an
// answer or a call asked for is refused by its result, as during a call,
// since the engine is not made again. Nothing reads a call the engine freed:
// under ASan that ends the process. Each case runs in a process of its own,
// as an ended engine stays down for the process.
#include <cstdio>
#include <cstdlib>

#include "client_journey/JourneyKit.h"

#include "PellixMQTTManager/PellixDoorCallModel.h"
#include "PellixSipCallManager/PellixSipCallManager.h"
#include "platform/DispatchQueue.h"
#include "platform/ManualClock.h"

namespace pellix::test {
namespace {

// Ends the engine from inside the report of its call connecting, if asked.
class EndingHost : public JourneyHost {
public:
    bool endWhenConnected = false;
    void callDidTheCallIsConnectedSupportVideo(bool video, bool data) override {
        JourneyHost::callDidTheCallIsConnectedSupportVideo(video, data);
        if (endWhenConnected) SipEngineManager::sharedInstance()->terminateSipEngine();
    }
};

// What a child process found wrong; it exits 1 naming them, 0 when none.
struct Findings {
    std::vector<std::string> wrong;
    void expect(bool ok, const std::string& what) {
        if (!ok) wrong.push_back(what);
    }
    [[noreturn]] void exit() const {
        for (const auto& w : wrong) std::fprintf(stderr, "FAILED: %s\n", w.c_str());
        std::_Exit(wrong.empty() ? 0 : 1);
    }
};

std::shared_ptr<PellixDoorCallModel> doorCall() {
    auto call = std::make_shared<PellixDoorCallModel>();
    call->setDoorCallerNO(std::string(kGateSip));
    call->setAppRoomID(std::string(kHomeRoom));
    return call;
}

// The resident's account registered at sipp (registrar and door station)
// through the call manager, with the facade as its delegate, as a login
// does; null when it did not register.
std::unique_ptr<SippPeer> registeredAt(const std::string& scenario, const std::shared_ptr<EndingHost>& host) {
    auto sip = SippPeer::server(scenario);
    PellixClient::isPellixSDKLogin();
    PellixClient::registClientDelegate(host);
    PellixClient::registCallManagerDelegate(host);
    PellixSipCallManager::registrationDelegate(PellixClient::sharedInstance());
    PellixSipCallManager::registerSipAccount(kResidentSip, "", std::string("secret"),
                                             "127.0.0.1:" + std::to_string(sip->port()), false, "", 0, false, false,
                                             PellixClient::kSipExpire, "", true, 0, "", "0", "", "0", "", "");
    if (!pumpAll([&] { return host->saw("registered"); })) return nullptr;
    awaitLibraryStarts();
    return sip;
}

// Everything a host may do once the engine has gone acts as with no call.
void actsAsWithNoCall(Findings& f, EndingHost& host) {
    auto& client = *PellixClient::sharedInstance();
    f.expect(!PellixClient::isExistCall(), "no call exists");
    f.expect(!PellixClient::isCalling(), "no call is up");
    f.expect(PellixSipCallManager::currentCallStatus() == -1, "no call's status");
    f.expect(!PellixClient::switchMicrophone(false), "no microphone to switch");
    f.expect(!PellixClient::switchCameraDirection(), "no camera to switch");
    f.expect(!PellixSipCallManager::sendDTMFWithCode("1"), "no call to send DTMF on");

    // The room's hang-up notice reaches the host as with no call.
    client.hangupMessage();
    f.expect(host.countOf("hangup message") == 1, "the hang-up notice reaches the host");

    // A new door call reaches the host, and its time-out gives it up.
    client.doorIncomingMessage(doorCall());
    f.expect(host.countOf("door") == 2, "a new door call reaches the host");
    f.expect(client.callTimeOutTimerRunning(), "the new door call's time-out runs");
    auto clock = std::make_shared<platform::ManualClock>();
    platform::Clock::setShared(clock);
    clock->advance(PellixClient::kCallOutTimerNumber + 1);
    f.expect(pumpAll([&] { return host.countOf("hangup message") == 2; }, 5), "the time-out gives the door call up");
    platform::Clock::setShared(nullptr);

    // There is no engine to place a call: each request says so by its
    // result, and leaves nothing behind.
    const auto heard = host.seen.size();
    const std::pair<std::function<bool()>, const char*> requests[] = {
        {[] { return PellixClient::answerDoorMediaCallType(PellixMediaCallTypeAudio, kGateSip, nullptr); },
         "an answer"},
        {[] { return PellixClient::makeDoorCallWithMediaCallType(PellixMediaCallTypeAudio, kGateSip, nullptr); },
         "a door call"},
        {[] {
             return PellixSipCallManager::makeCallWithCallType(1, PellixMediaCallTypeAudio, true, true, nullptr, 0,
                                                               kGateSip, nullptr);
         },
         "the call manager's call"},
    };
    for (const auto& [request, what] : requests) {
        f.expect(!request(), std::string(what) + " is refused");
        f.expect(!client.callTimeOutTimerRunning(), std::string(what) + " starts no time-out");
        settleAll(0.1);
        f.expect(!PellixClient::isExistCall(), std::string(what) + " leaves no call behind");
    }
    f.expect(host.seen.size() == heard, "the host hears nothing of them");
}

// When the engine is ended, against the host's answer to a door call.
enum class When {
    OutsideAnyReport,         // the call is up; the test ends it
    InsideTheConnectedReport, // the host ends it as it hears the call connect
    AnswerQueued,             // right after the answer, before it is placed
    AnswerPlaced,             // the answer's INVITE is on its way, not yet reported new
};

// The host answers a door call; the engine is ended at `when`. The host hears
// the call end once: ended once it was up, cancelled before.
[[noreturn]] void engineEndedAroundAnAnswer(When when) {
    Findings f;
    {
        ToneCalls tone;
        auto host = std::make_shared<EndingHost>();
        host->endWhenConnected = when == When::InsideTheConnectedReport;
        auto sip = registeredAt("door_station.xml", host);
        if (!sip) {
            f.expect(false, "registered");
            f.exit();
        }
        auto& client = *PellixClient::sharedInstance();
        client.doorIncomingMessage(doorCall());
        f.expect(host->saw("door"), "the door call reaches the host");
        f.expect(PellixClient::answerDoorMediaCallType(PellixMediaCallTypeAudio, kGateSip, nullptr), "answered");
        auto& engine = *SipEngineManager::sharedInstance();
        const bool up = when == When::OutsideAnyReport || when == When::InsideTheConnectedReport;
        if (when == When::AnswerQueued) engine.terminateSipEngine();
        if (when == When::AnswerPlaced) {
            // Queued after the answer's placing, this runs before the engine's
            // next round reports the call new.
            platform::DispatchQueue::main()->async([&] {
                auto* calls = engine.gainCallManager();
                f.expect(calls && calls->GetCalls().size() == 1 && PellixSipCallManager::isPlacingCall(),
                         "ended between the call's placing and its report");
                engine.terminateSipEngine();
            });
        }
        if (up) f.expect(pumpAll([&] { return host->saw("connected"); }, 30), "the answer connects: " + sip->errors());
        if (when == When::OutsideAnyReport) engine.terminateSipEngine();
        settleAll(0.3);
        f.expect(!engine.gainSipEngine(), "the engine is gone");
        const std::string end = up ? "ends" : "cancelled";
        f.expect(host->countOf(end) == 1, "the call is heard to end once, " + end);
        f.expect(host->countOf("ends") + host->countOf("cancelled") == 1 && !host->saw("failed 486"),
                 "nothing else ends it");

        actsAsWithNoCall(f, *host);
        f.expect(host->countOf("ends") + host->countOf("cancelled") == 1, "the call's end is heard once");
        PellixClient::removeClientDelegate();
        PellixClient::removeCallManagerDelegate();
    }
    f.exit();
}

// A door call reached the host and a caller rings here (one the host never
// heard of) when the engine is ended: the door call's time-out still gives
// the door call up, and the caller, gone with the engine, is no call in
// progress.
[[noreturn]] void engineEndedWhileACallerRings() {
    Findings f;
    {
        ToneCalls tone;
        auto host = std::make_shared<EndingHost>();
        auto sip = registeredAt("door_station.xml", host);
        if (!sip) {
            f.expect(false, "registered");
            f.exit();
        }
        std::smatch port;
        const std::string registers = sip->messages();
        std::regex_search(registers, port, std::regex("Contact: *<sip:1000101@127\\.0\\.0\\.1:(\\d+)"));
        auto& client = *PellixClient::sharedInstance();
        client.doorIncomingMessage(doorCall());
        auto caller = SippPeer::caller("stray_caller.xml", port.empty() ? 0 : std::stoi(port[1]), kResidentSip);
        f.expect(pumpAll([&] { return PellixClient::isExistCall(); }, 30), "the caller rings: " + caller->errors());
        SipEngineManager::sharedInstance()->terminateSipEngine();

        auto clock = std::make_shared<platform::ManualClock>();
        platform::Clock::setShared(clock);
        clock->advance(PellixClient::kCallOutTimerNumber + 1);
        f.expect(pumpAll([&] { return host->saw("hangup message"); }, 5), "the time-out gives the door call up");
        platform::Clock::setShared(nullptr);
        f.expect(host->countOf("hangup message") == 1, "the door call is given up once");
        f.expect(!host->saw("ends") && !host->saw("cancelled"), "the host hears nothing of a caller it never knew");
        f.expect(!PellixClient::isExistCall() && !PellixSipCallManager::hasLiveCall(), "no call exists");
        PellixClient::removeClientDelegate();
        PellixClient::removeCallManagerDelegate();
    }
    f.exit();
}

TEST(EndedEngineJourney, ADoorCallEndsOnceWithTheEngineAndNothingAfterwardsSeesIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::pair<When, const char*> cases[] = {
        {When::OutsideAnyReport, "ended outside any report"},
        {When::InsideTheConnectedReport, "ended inside the connected report"},
        {When::AnswerQueued, "ended before the answer was placed"},
        {When::AnswerPlaced, "ended before the answer was reported new"},
    };
    for (const auto& [when, what] : cases) {
        SCOPED_TRACE(what);
        EXPECT_EXIT(engineEndedAroundAnAnswer(when), ::testing::ExitedWithCode(0), "");
    }
}

TEST(EndedEngineJourney, ACallerRingingWhenTheEngineEndsLeavesTheDoorCallsTimeOutWorking) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(engineEndedWhileACallerRings(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pellix::test
