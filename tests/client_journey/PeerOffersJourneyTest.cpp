// Offers as the SIP equipment in front of door stations and rooms makes
// them: a door station that, mid-call, offers only a codec this side lacks,
// and a PBX that rings the resident with an INVITE carrying no SDP. After
// each, door calls still reach the host and carry sound, and the process
// holds no more descriptors than before.
#include "client_journey/JourneyKit.h"

#include "PellixSipCallManager/PellixSipCallManager.h"

namespace pellix::test {
namespace {

class PeerOffersJourney : public JourneyTest {};

// The door station's re-INVITE offers only G.722: it is refused with 488,
// the call stays connected on the audio agreed before (the echo keeps
// bringing the tone back), and the host hears nothing of it.
TEST_F(PeerOffersJourney, AReInviteOfferingOnlyACodecWeLackIsRefusedAndTheCallKeepsItsSound) {
    ToneCalls tone;
    startPeers("door_station_reinvite_g722.xml");
    login();
    const int fdsBefore = fdBaseline();
    {
        const auto call = doorCallReachesHost();
        ASSERT_TRUE(call);
        PellixClient::answerDoorMediaCallType(PellixMediaCallTypeAudio, call->doorCallerNO().value_or(""), nullptr);
        ASSERT_TRUE(pumpAll([&] { return host_->saw("voice ready"); })) << sip_->messages() << sip_->errors();
        const auto seenBefore = host_->seen;

        // The door station's re-INVITE comes half a second into the call;
        // its refusal is acknowledged.
        ASSERT_TRUE(pumpAll([&] { return sip_->count("ACK sip:") >= 2; }))
            << sip_->messages() << sip_->errors();
        EXPECT_EQ(sip_->count("SIP/2.0 488"), 1) << sip_->messages();
        // Two seconds of sound, the last of it the tone: the audio stayed as
        // it was.
        EXPECT_TRUE(pumpAll([&] { return fileSize(tone.played()) >= 32000 && tone.heardTone(); }, 10))
            << "played " << fileSize(tone.played()) << " bytes\n" << sip_->messages();
        EXPECT_EQ(host_->seen, seenBefore);
        EXPECT_TRUE(PellixClient::isCalling());
        EXPECT_EQ(PellixSipCallManager::currentCallStatus(), 6);
        hangUp();
        EXPECT_TRUE(pumpAll([&] { return sip_->requests("BYE sip:") == 1; })) << sip_->messages();

        ASSERT_NO_FATAL_FAILURE(doorCallCarriesSoundThenBye(tone, 2));
    }
    expectFdsBackTo(fdsBefore);
}

// A family call's leg arrives as a PBX sends it, without SDP: the leg is
// answered at once with this side's offer in the 200 OK, the answer in the
// ACK sets the media up and the echo carries the tone back.
TEST_F(PeerOffersJourney, AFamilyCallLegWithoutSdpIsAnsweredWithOurOfferAndCarriesSound) {
    ToneCalls tone;
    startPeers("door_station.xml");
    login();
    const int fdsBefore = fdBaseline();
    {
        std::vector<PellixErrorPtr> failures;
        PellixClient::makeEachFamilyAccessCallWithMediaCallType(
            PellixMediaCallTypeAudio, true, true, 0, nullptr, nullptr, std::string(kHomeRoom),
            std::string(kNeighbourRoomNo), [&](const PellixErrorPtr& error) { failures.push_back(error); });
        ASSERT_TRUE(pumpAll([] { return PellixClient::sharedInstance()->pellixCallModel() != nullptr; }));
        auto leg = SippPeer::caller("room_call_leg_delayed_offer.xml", engineSipPort(), kResidentSip);
        ASSERT_TRUE(pumpAll([&] { return host_->saw("connected"); })) << leg->messages() << leg->errors();
        EXPECT_TRUE(pumpAll([&] { return tone.heardTone(); }, 20)) << "played " << fileSize(tone.played()) << " bytes";
        hangUp();
        ASSERT_TRUE(pumpAll([&] { return !leg->running(); })) << leg->messages();
        EXPECT_EQ(leg->wait(), 0) << leg->messages() << leg->errors();
        EXPECT_EQ(leg->requests("BYE sip:"), 1);
        EXPECT_TRUE(failures.empty());

        ASSERT_NO_FATAL_FAILURE(doorCallCarriesSoundThenBye(tone, 1));
    }
    expectFdsBackTo(fdsBefore);
}

}  // namespace
}  // namespace pellix::test
