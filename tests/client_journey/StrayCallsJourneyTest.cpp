// Door calls against the SIP traffic a resident's network really sees: a
// caller that rings and never cancels, a second caller during a call, a door
// station that vanishes mid-call, a door station whose camera sends nothing,
// a door call naming another SIP host (while a caller rings, too), a caller
// answered through the call manager, as many callers ringing as the engine
// holds when the resident places a call, and callers still ringing at logout.
// After each, door calls still reach the host and carry sound, and the
// process holds no more descriptors than before.
#include "client_journey/JourneyKit.h"

#include "PellixMQTTManager/PellixDoorCallModel.h"
#include "PellixSipCallManager/PellixSipCallManager.h"
#include "PellixVideoView/PellixVideoView.h"
#include "SipEngineSDK/SofiaEngine.h"

namespace pellix::test {
namespace {

client::SofiaEngine& sofia() {
    return *static_cast<client::SofiaEngine*>(SipEngineManager::sharedInstance()->gainSipEngine());
}

class StrayCallsJourney : public JourneyTest {
protected:
    void TearDown() override {
        JourneyTest::TearDown();
        sofia().setRingingTimeout(0);
        sofia().setTransactionTimeout(0);
        SipEngineManager::config().media.rtpTimeoutMs = 10000;
    }
};

// A caller rings and never cancels: the host is never told of it, door
// calls still reach the host, declining one or hanging up the one answered
// with sound leaves the caller ringing, and the caller is refused as
// unavailable once the ringing time-out passes, its media sockets closed.
TEST_F(StrayCallsJourney, ACallerThatNeverCancelsDoesNotKeepDoorCallsFromTheHost) {
    ToneCalls tone;
    startPeers("door_station.xml");
    login();
    const int fdsBefore = fdBaseline();
    {
        auto stray = SippPeer::caller("stray_caller.xml", engineSipPort(), kResidentSip);
        ASSERT_TRUE(pumpAll([] { return PellixClient::isExistCall(); })) << stray->messages() << stray->errors();
        EXPECT_TRUE(host_->seen.empty() || host_->seen.back() == "registered") << "the host hears nothing of it";

        // The host declines a first door call: that refuses nothing at the
        // SIP side, where the caller it never heard of rings on.
        ASSERT_TRUE(doorCallReachesHost()) << "a ringing caller the host never heard of kept the door call away";
        PellixClient::rejectCurrentCall();
        settleAll(0.3);
        EXPECT_EQ(stray->count("SIP/2.0 603"), 0) << stray->messages();
        EXPECT_TRUE(PellixClient::isExistCall());

        const auto call = doorCallReachesHost();
        ASSERT_TRUE(call);
        EXPECT_TRUE(answerWithSound(*call, tone)) << "played " << fileSize(tone.played()) << " bytes";
        EXPECT_EQ(stray->count("SIP/2.0 480"), 0) << "still ringing during the door call";
        hangUp();
        EXPECT_TRUE(pumpAll([&] { return sip_->requests("BYE sip:") == 1; })) << sip_->messages();

        // Hanging up ended the door call alone: the caller rings on until the
        // time-out turns it away. The time-out is shortened only now, so that
        // however long the door calls took (a loaded machine, a sanitizer)
        // the caller was still ringing through them.
        EXPECT_EQ(stray->count("SIP/2.0 480"), 0) << stray->messages();
        sofia().setRingingTimeout(500);
        ASSERT_TRUE(pumpAll([&] { return !stray->running(); }, 20)) << stray->messages();
        EXPECT_EQ(stray->wait(), 0) << stray->messages() << stray->errors();
        EXPECT_EQ(stray->count("SIP/2.0 480"), 1);
        EXPECT_EQ(stray->count("SIP/2.0 603"), 0);
        EXPECT_FALSE(PellixClient::isExistCall());
        EXPECT_FALSE(host_->saw("cancelled"));
        EXPECT_FALSE(host_->saw("hangup message"));
    }
    expectFdsBackTo(fdsBefore);
}

// A second caller during a connected door call hears busy; the door call
// stays connected with sound, the host is told nothing, the host's hang-up
// ends it with a BYE, and the next door call reaches the host and carries
// sound again.
TEST_F(StrayCallsJourney, ASecondCallerDuringADoorCallHearsBusyAndTakesNothingOver) {
    ToneCalls tone;
    startPeers("door_station.xml");
    login();
    // A call whose far end keeps sending is never taken for a silent one.
    SipEngineManager::config().media.rtpTimeoutMs = 2000;
    const int fdsBefore = fdBaseline();
    {
        const auto first = doorCallReachesHost();
        ASSERT_TRUE(first);
        ASSERT_TRUE(answerWithSound(*first, tone));
        const auto seenBefore = host_->seen;

        auto second = SippPeer::caller("second_caller.xml", engineSipPort(), kResidentSip);
        ASSERT_TRUE(pumpAll([&] { return !second->running(); })) << second->messages();
        EXPECT_EQ(second->wait(), 0) << second->messages() << second->errors();
        EXPECT_EQ(second->count("SIP/2.0 486"), 1);
        settleAll(2.5);
        EXPECT_EQ(host_->seen, seenBefore) << "the host hears nothing of the second caller";
        EXPECT_TRUE(PellixClient::isCalling());
        EXPECT_EQ(PellixSipCallManager::currentCallStatus(), 6);
        EXPECT_TRUE(pumpAll([&] { return tone.heardTone(); }, 10)) << "the door call still carries sound";

        hangUp();
        EXPECT_TRUE(pumpAll([&] { return sip_->requests("BYE sip:") == 1; })) << sip_->messages();
        EXPECT_FALSE(PellixClient::isExistCall());

        ASSERT_NO_FATAL_FAILURE(doorCallCarriesSoundThenBye(tone, 2));
    }
    expectFdsBackTo(fdsBefore);
}

// The door station answers and then vanishes (no media, its BYE lost): once
// nothing has arrived for the media time-out the call is ended with a BYE,
// the host hears the failure, and the next door call reaches the host.
TEST_F(StrayCallsJourney, ACallWhoseFarEndFellSilentEndsAfterTheMediaTimeOut) {
    ToneCalls tone;
    startPeers("door_station_silent.xml");
    login();
    SipEngineManager::config().media.rtpTimeoutMs = 2000;
    TopicWatch room(broker_->port(), "app/room_id/5001");
    ASSERT_TRUE(broker_->waitFor({"watch-"})) << broker_->log();
    const auto call = doorCallReachesHost();
    ASSERT_TRUE(call);
    PellixClient::answerDoorMediaCallType(PellixMediaCallTypeAudio, call->doorCallerNO().value_or(""), nullptr);
    ASSERT_TRUE(pumpAll([&] { return host_->saw("connected"); })) << sip_->messages();

    ASSERT_TRUE(pumpAll([&] { return host_->saw("failed 408"); }, 15)) << sip_->messages();
    EXPECT_TRUE(pumpAll([&] { return sip_->requests("BYE sip:") == 1; })) << sip_->messages();
    EXPECT_FALSE(PellixClient::isExistCall());
    EXPECT_EQ(PellixClient::sharedInstance()->makeCallType(), -1);
    // The room's other devices were told when the call was taken here.
    ASSERT_TRUE(pumpAll([&] { return room.lines().size() >= 2; })) << broker_->log();
    EXPECT_NE(room.lines().at(1).find("\"hangUpCall\""), std::string::npos) << room.lines().at(1);

    EXPECT_TRUE(doorCallReachesHost()) << "the next door call reaches the host";
}

// The resident answers a door call with video, and the door station's
// camera sends nothing (it is late): the resident's camera still starts and
// its picture reaches the door station from the moment the call connects,
// and the host hears once that the video stream is ready. Afterwards a door
// call still reaches the host and carries sound, and no descriptor is left.
TEST_F(StrayCallsJourney, OurVideoReachesADoorStationWhoseCameraSendsNothing) {
    ToneCalls tone;
    UdpCounter doorCamera;
    ASSERT_NE(doorCamera.port(), 0);
    startPeers("door_station_video_silent.xml",
               {"-key", "video_port", std::to_string(doorCamera.port()), "-key", "video_dir", "sendrecv"});
    login();
    const int fdsBefore = fdBaseline();
    {
        const auto call = doorCallReachesHost();
        ASSERT_TRUE(call);
        auto remoteView = PellixVideoView::create();
        PellixClient::answerDoorMediaCallType(PellixMediaCallTypeVideo, call->doorCallerNO().value_or(""), remoteView);
        ASSERT_TRUE(pumpAll([&] { return host_->saw("connected"); })) << sip_->messages() << sip_->errors();
        EXPECT_TRUE(pumpAll([&] { return doorCamera.received() >= 30; }, 20))
            << doorCamera.received() << " video packets reached the door station; video ready " << host_->videoReady
            << " times";
        settleAll(0.5);
        EXPECT_EQ(host_->videoReady, 1);
        EXPECT_TRUE(PellixClient::isCalling());
        hangUp();

        ASSERT_NO_FATAL_FAILURE(doorCallCarriesSoundThenBye(tone, 2));
    }
    expectFdsBackTo(fdsBefore);
}

// A door call whose caller number is a SIP URI at another host is not called
// there: the host hears the call fail and that host never gets an INVITE
// (nor, when it challenges, the account's digest). So it goes too while a
// caller the host never heard of rings, and the host's refusal afterwards
// leaves that caller ringing.
TEST_F(StrayCallsJourney, ADoorCallNamingAnotherSipHostIsRefused) {
    startPeers("door_station.xml");
    login();
    auto foreign = SippPeer::server("foreign_host.xml");
    const std::string uri = "sip:" + std::string(kGateSip) + "@127.0.0.1:" + std::to_string(foreign->port());
    for (const bool strayRings : {false, true}) {
        SCOPED_TRACE(strayRings ? "a stray caller rings" : "nothing else rings");
        std::unique_ptr<SippPeer> stray;
        if (strayRings) {
            stray = SippPeer::caller("stray_caller.xml", engineSipPort(), kResidentSip);
            ASSERT_TRUE(pumpAll([] { return PellixClient::isExistCall(); })) << stray->messages() << stray->errors();
        }
        const int failures = host_->countOf("failed 403");
        const auto call = doorCallReachesHost(R"({"doorSipNO":")" + uri + R"("})");
        ASSERT_TRUE(call);
        EXPECT_EQ(call->doorCallerNO(), uri);
        PellixClient::answerDoorMediaCallType(PellixMediaCallTypeAudio, uri, nullptr);
        ASSERT_TRUE(pumpAll([&] { return host_->countOf("failed 403") > failures; })) << foreign->messages();
        EXPECT_EQ(PellixClient::sharedInstance()->makeCallType(), -1);
        // The host refuses what it sees, which is nothing now.
        PellixClient::rejectCurrentCall();
        settleAll(0.5);
        EXPECT_EQ(foreign->requests("INVITE sip:"), 0) << foreign->messages();
        EXPECT_EQ(foreign->count("Proxy-Authorization"), 0) << foreign->messages();
        if (!stray) {
            EXPECT_FALSE(PellixClient::isExistCall());
            continue;
        }
        // Rung through the refusal, however long that took: now the
        // time-out turns it away.
        EXPECT_EQ(stray->count("SIP/2.0 480"), 0) << stray->messages();
        sofia().setRingingTimeout(500);
        ASSERT_TRUE(pumpAll([&] { return !stray->running(); })) << stray->messages();
        EXPECT_EQ(stray->wait(), 0) << stray->messages() << stray->errors();
        EXPECT_EQ(stray->count("SIP/2.0 603"), 0) << "the stray caller rang on until the time-out";
        EXPECT_EQ(stray->count("SIP/2.0 480"), 1);
    }
    EXPECT_EQ(host_->countOf("failed 403"), 2);
    EXPECT_FALSE(host_->saw("failed 480")) << "the host hears nothing of the stray caller";
}

// A caller the host never heard of, answered through the call manager: once
// the host hears it connected it is the host's call, which the host's
// hang-up ends with a BYE and whose end the host hears, once.
TEST_F(StrayCallsJourney, ACallerAnsweredThroughTheCallManagerIsTheHostsToHangUp) {
    ToneCalls tone;
    startPeers("door_station.xml");
    login();
    auto caller = SippPeer::caller("answered_caller.xml", engineSipPort(), kResidentSip);
    ASSERT_TRUE(pumpAll([] { return PellixClient::isExistCall(); })) << caller->messages() << caller->errors();
    PellixSipCallManager::answerSipCallWithMediaCallType(PellixMediaCallTypeAudio, true, true, 0, nullptr, nullptr);
    ASSERT_TRUE(pumpAll([&] { return host_->saw("connected"); })) << caller->messages();
    EXPECT_TRUE(pumpAll([&] { return tone.heardTone(); }, 20)) << "played " << fileSize(tone.played()) << " bytes";

    PellixClient::hangupCurrentCall();
    ASSERT_TRUE(pumpAll([&] { return !caller->running(); })) << caller->messages();
    EXPECT_EQ(caller->wait(), 0) << caller->messages() << caller->errors();
    EXPECT_EQ(caller->requests("BYE sip:"), 1);
    ASSERT_TRUE(pumpAll([&] { return host_->saw("ends"); }));
    settleAll(0.3);
    EXPECT_EQ(host_->countOf("ends"), 1);
    EXPECT_EQ(host_->countOf("connected"), 1);
    EXPECT_FALSE(PellixClient::isExistCall());
}

// A caller answered through the call manager that never acknowledges the
// answer (its INVITE had no SDP, so the ACK was to bring the answer) is the
// host's call all the same: the host hears it fail, with the stack's status
// for the missing ACK rather than a codec refusal, and never connected.
TEST_F(StrayCallsJourney, ACallerAnsweredThroughTheCallManagerThatNeverAcksIsReportedFailed) {
    ToneCalls tone;
    startPeers("door_station.xml");
    login();
    sofia().setTransactionTimeout(2000);
    const int fdsBefore = fdBaseline();
    {
        auto caller = SippPeer::caller("caller_never_acks.xml", engineSipPort(), kResidentSip);
        ASSERT_TRUE(pumpAll([] { return PellixClient::isExistCall(); })) << caller->messages() << caller->errors();
        PellixSipCallManager::answerSipCallWithMediaCallType(PellixMediaCallTypeAudio, true, true, 0, nullptr, nullptr);
        ASSERT_TRUE(pumpAll([&] { return host_->saw("failed 408") || host_->saw("failed 500"); }, 15))
            << ::testing::PrintToString(host_->seen) << caller->messages();
        EXPECT_FALSE(host_->saw("failed 488"));
        EXPECT_FALSE(host_->saw("connected"));
        ASSERT_TRUE(pumpAll([&] { return !caller->running(); }, 20)) << caller->messages();
        EXPECT_EQ(caller->wait(), 0) << caller->messages() << caller->errors();
        EXPECT_FALSE(PellixClient::isExistCall());
        ASSERT_NO_FATAL_FAILURE(doorCallCarriesSoundThenBye(tone, 1));
    }
    expectFdsBackTo(fdsBefore);
}

// As many callers as the engine holds ring, unannounced, when the host
// places a door call: the one that has rung longest hears busy to make room,
// the door call goes out, connects and carries sound; the others ring on
// until the ringing time-out, unheard by the host. The next door call
// published over MQTT reaches the host and carries sound, and the process
// holds no more descriptors than before.
TEST_F(StrayCallsJourney, CallersRingingUnannouncedDoNotKeepTheHostsDoorCallIn) {
    ToneCalls tone;
    startPeers("door_station.xml");
    login();
    const int fdsBefore = fdBaseline();
    {
        const int bound = client::SofiaEngine::kMaxLiveCalls;
        auto strays = SippPeer::caller("stray_caller.xml", engineSipPort(), kResidentSip, bound);
        ASSERT_TRUE(pumpAll([&] { return strays->count("SIP/2.0 180") == bound; })) << strays->messages();
        const auto seenBefore = host_->seen;

        PellixClient::makeDoorCallWithMediaCallType(PellixMediaCallTypeAudio, kGateSip, nullptr);
        ASSERT_TRUE(pumpAll([&] { return host_->saw("connected"); }))
            << "the door call never went out\n" << sip_->messages() << strays->messages();
        EXPECT_EQ(sip_->requests("INVITE sip:" + std::string(kGateSip) + "@"), 1);
        EXPECT_EQ(strays->count("SIP/2.0 486"), 1) << "the caller that rang longest made room";
        EXPECT_TRUE(pumpAll([&] { return tone.heardTone(); }, 20)) << "played " << fileSize(tone.played()) << " bytes";
        hangUp();
        EXPECT_TRUE(pumpAll([&] { return sip_->requests("BYE sip:") == 1; })) << sip_->messages();

        ASSERT_NO_FATAL_FAILURE(doorCallCarriesSoundThenBye(tone, 2));

        // The callers rang through both door calls, however long those took;
        // now the time-out turns them away.
        EXPECT_EQ(strays->count("SIP/2.0 480"), 0) << strays->messages();
        sofia().setRingingTimeout(500);
        ASSERT_TRUE(pumpAll([&] { return !strays->running(); }, 15)) << strays->messages();
        EXPECT_EQ(strays->wait(), 0) << strays->messages() << strays->errors();
        EXPECT_EQ(strays->count("SIP/2.0 480"), bound - 1);
        EXPECT_EQ(strays->count("SIP/2.0 603"), 0);
        // The host heard of its own two calls alone.
        const std::vector<std::string> heard(host_->seen.begin() + static_cast<std::ptrdiff_t>(seenBefore.size()),
                                             host_->seen.end());
        for (const auto& event : heard)
            EXPECT_TRUE(event == "connected" || event == "voice ready" || event == "ends" || event == "door")
                << event;
        EXPECT_EQ(host_->countOf("ends"), 2);
    }
    expectFdsBackTo(fdsBefore);
}

// Logging out ends every call the engine holds, callers the host never
// heard of too, whichever of them the call manager works on: none rings on
// into the next session.
TEST_F(StrayCallsJourney, LogoutEndsEveryCallerStillRinging) {
    startPeers("door_station.xml");
    login();
    const int callers = 2;
    auto strays = SippPeer::caller("stray_caller.xml", engineSipPort(), kResidentSip, callers);
    ASSERT_TRUE(pumpAll([&] { return strays->count("SIP/2.0 180") == callers; })) << strays->messages();
    const auto seenBefore = host_->seen;

    std::optional<bool> loggedOut;
    PellixDataManager::loginoutWithCompletion([&](bool ok, const PellixErrorPtr&) { loggedOut = ok; });
    ASSERT_TRUE(pumpAll([&] { return loggedOut.has_value(); }));
    ASSERT_TRUE(*loggedOut);
    ASSERT_TRUE(pumpAll([&] { return !strays->running(); })) << strays->messages();
    EXPECT_EQ(strays->wait(), 0) << strays->messages() << strays->errors();
    EXPECT_EQ(strays->count("SIP/2.0 603"), callers);
    EXPECT_FALSE(PellixClient::isExistCall());
    settleAll(0.2);
    EXPECT_EQ(host_->seen, seenBefore) << "the host hears nothing of the callers";
}

}  // namespace
}  // namespace pellix::test
