// A door call the resident has taken stays the resident's until the resident
// ends it: neither a session refresh by the door station followed by the
// room's news that another door was taken elsewhere, nor the host answering a
// second door meanwhile, ends it, changes it or silences it. The second answer
// is refused by its result, and the host hears nothing that could read as the
// end of the call in hand. After each, a door call published over
// MQTT still reaches the host and carries sound, and the process holds no
// more descriptors than before.
#include "client_journey/JourneyKit.h"

#include "PellixMQTTManager/PellixDoorCallModel.h"
#include "PellixSipCallManager/PellixSipCallManager.h"

namespace pellix::test {
namespace {

// Also hears what tells a test that the room's messages before it were handled
// (a notice), and the door station's update of the call.
class HearingHost : public JourneyHost {
public:
    void receivePropertyNoticeMessage(std::shared_ptr<PellixPropertyNotice>) override { seen.push_back("notice"); }
    void callDidCallRemoteSettingsHaveBeenUpdated() override { seen.push_back("updated"); }
};

class LiveDoorCallJourney : public JourneyTest {
protected:
    void SetUp() override { host_ = std::make_shared<HearingHost>(); }

    // The room's messages published so far have been handled once the host
    // hears a notice published after them.
    void roomMessagesHandled() {
        const int notices = host_->countOf("notice");
        publish(R"({"cmd":"notice","room_id":"5001"})");
        ASSERT_TRUE(pumpAll([&] { return host_->countOf("notice") > notices; })) << broker_->log();
    }

    // More of the tone comes back through the door station's echo.
    bool soundGoesOn(ToneCalls& tone) {
        const auto played = fileSize(tone.played());
        return pumpAll([&] { return fileSize(tone.played()) >= played + 16000 && tone.heardTone(); }, 10);
    }
};

// The door station refreshes the session (as a PBX's session timer does on a
// long call); then another door rings the room and the room's other device
// takes it, and the platform tells this device so. The resident's call is
// still up: it is not hung up, and the host hears nothing of that door.
TEST_F(LiveDoorCallJourney, ARefreshedCallIsNotEndedByTheNewsThatAnotherDoorWasTakenElsewhere) {
    ToneCalls tone;
    startPeers("door_station_refresh.xml");
    login();
    const int fdsBefore = fdBaseline();
    {
        const auto call = doorCallReachesHost();
        ASSERT_TRUE(call);
        ASSERT_TRUE(answerWithSound(*call, tone));
        // The refresh comes half a second into the call and is answered.
        ASSERT_TRUE(pumpAll([&] { return host_->saw("updated") && sip_->count("ACK sip:") >= 2; }))
            << sip_->messages() << sip_->errors();
        const auto seenBefore = host_->seen;

        publish(R"({"cmd":"makeCall","room_id":"5001"})");
        publish(R"({"cmd":"hangUpCall","room_id":"5001","toSipNO":"1000199"})");
        ASSERT_NO_FATAL_FAILURE(roomMessagesHandled());
        EXPECT_EQ(sip_->requests("BYE sip:"), 0) << sip_->messages();
        EXPECT_TRUE(PellixClient::isCalling());
        EXPECT_TRUE(soundGoesOn(tone)) << "played " << fileSize(tone.played()) << " bytes";
        auto heard = host_->seen;
        heard.erase(std::remove(heard.begin(), heard.end(), "notice"), heard.end());
        EXPECT_EQ(heard, seenBefore);

        hangUp();
        EXPECT_TRUE(pumpAll([&] { return sip_->requests("BYE sip:") == 1; })) << sip_->messages();
        ASSERT_NO_FATAL_FAILURE(doorCallCarriesSoundThenBye(tone, 2));
    }
    expectFdsBackTo(fdsBefore);
}

// While the resident's answer to one door goes out, and again while the
// resident talks to it, the host answers another: each answer is refused by
// its result, nothing goes out to that door, the host hears nothing of it (a
// failure report would name no call and read as the end of the call in
// hand), and the call in progress keeps its record and its sound.
TEST_F(LiveDoorCallJourney, AnAnswerToASecondDoorDuringACallIsRefusedAndTheCallGoesOn) {
    ToneCalls tone;
    startPeers("door_station.xml");
    login();
    const int fdsBefore = fdBaseline();
    constexpr const char* kOtherGateSip = "8007009";
    {
        const auto call = doorCallReachesHost();
        ASSERT_TRUE(call);
        const auto seenAtTheDoor = host_->seen;
        ASSERT_TRUE(PellixClient::answerDoorMediaCallType(PellixMediaCallTypeAudio, kGateSip, nullptr));
        EXPECT_FALSE(PellixClient::answerDoorMediaCallType(PellixMediaCallTypeVideo, kOtherGateSip, nullptr))
            << "refused while the first answer is being placed";
        ASSERT_TRUE(pumpAll([&] { return host_->saw("connected"); })) << sip_->messages() << sip_->errors();
        ASSERT_TRUE(pumpAll([&] { return tone.heardTone(); }, 20)) << "played " << fileSize(tone.played());
        auto heard = host_->seen;
        heard.resize(std::min(heard.size(), seenAtTheDoor.size() + 1));
        auto expected = seenAtTheDoor;
        expected.push_back("connected");
        EXPECT_EQ(heard, expected) << "the first thing heard after the answers is the call connecting";
        auto& client = *PellixClient::sharedInstance();
        const auto room = client.receiveCallToRoomID();
        const auto seenBefore = host_->seen;

        EXPECT_FALSE(PellixClient::answerDoorMediaCallType(PellixMediaCallTypeVideo, kOtherGateSip, nullptr))
            << "refused during the call";
        settleAll(0.3);
        EXPECT_EQ(sip_->count(std::string("INVITE sip:") + kOtherGateSip), 0) << sip_->messages();
        EXPECT_EQ(host_->seen, seenBefore);
        EXPECT_TRUE(PellixClient::isCalling());
        EXPECT_EQ(client.makeCallType(), 1);
        EXPECT_EQ(client.receiveCallToRoomID(), room);
        EXPECT_EQ(PellixSipCallManager::getCurrentSipAccount(), std::optional<std::string>(kGateSip));
        EXPECT_TRUE(soundGoesOn(tone)) << "played " << fileSize(tone.played()) << " bytes";

        hangUp();
        EXPECT_TRUE(pumpAll([&] { return sip_->requests("BYE sip:") == 1; })) << sip_->messages();
        ASSERT_NO_FATAL_FAILURE(doorCallCarriesSoundThenBye(tone, 2));
    }
    expectFdsBackTo(fdsBefore);
}

}  // namespace
}  // namespace pellix::test
