// A door call the resident ends is over, however early and however often
// the host acts: a hang-up, a refusal, a logout or the room's other device
// taking the call at any moment after the answer calls the door station off
// and leaves the microphone silent; a second tap on "answer" places no
// second call; a host that waits on the main run loop inside a report while
// the door station hangs up hears the end after that report, and nothing is
// freed under it. The door station that answers late sends its calls' audio
// to a socket of the test, so a live microphone shows as packets arriving
// there. After each, a door call published over MQTT still reaches the host
// and carries sound, and the process holds no more descriptors than before.
#include <functional>

#include "client_journey/JourneyKit.h"

#include "PellixMQTTManager/PellixDoorCallModel.h"
#include "PellixMQTTManager/PellixMqttMessageHandle.h"
#include "PellixSipCallManager/PellixSipCallManager.h"
#include "platform/DispatchQueue.h"

namespace pellix::test {
namespace {

// The door station of door_station_answers_late.xml that rings for 1.5 s
// before it answers, and the one that hangs up 3 s into the call.
constexpr const char* kLateGateSip = "8007002";
constexpr const char* kHangingUpGateSip = "8007003";

// Told the call's sound is ready, the host waits there on the main run loop
// (as a blocking connect to a server does) until `until` holds and 0.3 s
// more, and keeps what it heard meanwhile.
class HostWaitingInAReport : public JourneyHost {
public:
    void callDidVoiceMediaStreamReady() override {
        JourneyHost::callDidVoiceMediaStreamReady();
        if (!until) return;
        const std::size_t before = seen.size();
        platform::RunLoop::main()->runUntil(until, 15);
        platform::RunLoop::main()->runUntil([] { return false; }, 0.3);
        heardInside.insert(heardInside.end(), seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end());
        until = nullptr;
    }
    std::function<bool()> until;
    std::vector<std::string> heardInside;
};

class DoorCallHangUpJourney : public JourneyTest {
protected:
    void SetUp() override { host_ = waitingHost_; }

    // The door station answering late sends its calls' audio to `counter`.
    void startWithLateDoor(UdpCounter& counter) {
        startPeers("door_station_answers_late.xml", {"-key", "audio_port", std::to_string(counter.port())});
        login();
    }
    int sent(const std::string& request) const { return sip_->count(request + " sip:"); }
    int lateInvites() const { return sip_->count(std::string("INVITE sip:") + kLateGateSip + "@"); }
    int endsHeard() const { return host_->countOf("cancelled") + host_->countOf("ends"); }
    // Whatever was in flight at the end arrives first; then nothing does.
    void expectMicrophoneSilent(UdpCounter& counter) {
        settleAll(0.2);
        const int before = counter.received();
        settleAll(1.5);
        EXPECT_EQ(counter.received(), before) << "the resident's microphone still sends after the call ended";
    }

    std::shared_ptr<HostWaitingInAReport> waitingHost_ = std::make_shared<HostWaitingInAReport>();
};

// The host ends the door call it has just answered, at each moment of the
// call's setting out: before the call is placed, once it is placed but not
// yet reported, or as the room's other device takes the call. The door
// station hears the call called off (no INVITE, or its CANCEL; a BYE when
// the answer crossed it), the host hears it end and never connected, and
// nothing more comes from the microphone.
TEST_F(DoorCallHangUpJourney, AHangUpAtAnyMomentAfterTheAnswerEndsTheCall) {
    ToneCalls tone;
    UdpCounter door;
    ASSERT_NE(door.port(), 0);
    startWithLateDoor(door);
    const int fdsBefore = fdBaseline();
    struct Moment {
        const char* name;
        std::function<void()> endCall;
    };
    const Moment moments[] = {
        {"hang-up in the answer's own turn", [] { PellixClient::hangupCurrentCall(); }},
        {"refusal in the answer's own turn", [] { PellixClient::rejectCurrentCall(); }},
        {"the call manager's hang-up in the answer's own turn",
         [] { PellixSipCallManager::hangupCurrentCall(); }},
        {"hang-up once placed, before it is reported",
         [] {
             // Queued behind the placing itself, ahead of the engine's next round.
             platform::DispatchQueue::main()->async([] { PellixClient::hangupCurrentCall(); });
         }},
        {"the room's other device takes the call",
         [this] {
             const auto transaction = PellixMqttMessageHandle::sharedInstance()->transcationID().value_or("");
             publish(R"({"cmd":"hangUpCall","room_id":"5001","transactionID":")" + transaction +
                       R"(","data":{"toSipNO":"1000199"}})");
         }},
    };
    {
        for (const auto& moment : moments) {
            SCOPED_TRACE(moment.name);
            const int invites = lateInvites(), cancels = sent("CANCEL"), byes = sent("BYE");
            const int connected = host_->countOf("connected"), ends = endsHeard();
            const auto call = doorCallReachesHost(std::string(R"({"doorSipNO":")") + kLateGateSip + R"("})");
            ASSERT_TRUE(call);
            PellixClient::answerDoorMediaCallType(PellixMediaCallTypeAudio, kLateGateSip, nullptr);
            moment.endCall();
            ASSERT_TRUE(pumpAll([&] { return endsHeard() > ends; }, 8)) << sip_->messages() << sip_->errors();
            EXPECT_TRUE(pumpAll([&] {
                return lateInvites() == invites || sent("CANCEL") > cancels || sent("BYE") > byes;
            })) << "the INVITE that went out was never called off\n" << sip_->messages();
            expectMicrophoneSilent(door);
            EXPECT_EQ(host_->countOf("connected"), connected);
            EXPECT_EQ(endsHeard(), ends + 1);
            EXPECT_FALSE(PellixClient::isExistCall());
        }
        ASSERT_NO_FATAL_FAILURE(doorCallCarriesSoundThenBye(tone, sent("BYE") + 1));
    }
    expectFdsBackTo(fdsBefore);
}

// A logout right after the answer ends the call being placed too.
TEST_F(DoorCallHangUpJourney, ALogoutRightAfterTheAnswerEndsTheCall) {
    UdpCounter door;
    ASSERT_NE(door.port(), 0);
    startWithLateDoor(door);
    const auto call = doorCallReachesHost(std::string(R"({"doorSipNO":")") + kLateGateSip + R"("})");
    ASSERT_TRUE(call);
    PellixClient::answerDoorMediaCallType(PellixMediaCallTypeAudio, kLateGateSip, nullptr);
    platform::NotificationCenter::defaultCenter().post(PellixClient::kLogoutNotification, nullptr);
    ASSERT_TRUE(pumpAll([&] { return endsHeard() > 0; }, 8)) << sip_->messages();
    EXPECT_TRUE(pumpAll([&] { return lateInvites() == 0 || sent("CANCEL") > 0 || sent("BYE") > 0; }))
        << sip_->messages();
    expectMicrophoneSilent(door);
    EXPECT_FALSE(host_->saw("connected"));
    EXPECT_FALSE(PellixClient::isExistCall());
}

// A second tap on "answer", in the same turn or while the door station
// rings, places no second call: one INVITE, one call the host hears
// connected, and the host's hang-up leaves the microphone silent.
TEST_F(DoorCallHangUpJourney, ASecondAnswerPlacesNoSecondCall) {
    ToneCalls tone;
    UdpCounter door;
    ASSERT_NE(door.port(), 0);
    startWithLateDoor(door);
    const int fdsBefore = fdBaseline();
    {
        for (const bool whileRinging : {false, true}) {
            SCOPED_TRACE(whileRinging ? "the second tap while the door station rings" : "both taps in one turn");
            const int invites = lateInvites(), connected = host_->countOf("connected");
            const auto call = doorCallReachesHost(std::string(R"({"doorSipNO":")") + kLateGateSip + R"("})");
            ASSERT_TRUE(call);
            PellixClient::answerDoorMediaCallType(PellixMediaCallTypeAudio, kLateGateSip, nullptr);
            if (whileRinging) {
                ASSERT_TRUE(pumpAll([&] { return lateInvites() > invites; })) << sip_->messages();
            }
            PellixClient::answerDoorMediaCallType(PellixMediaCallTypeAudio, kLateGateSip, nullptr);
            ASSERT_TRUE(pumpAll([&] { return host_->countOf("connected") > connected; })) << sip_->messages();
            EXPECT_TRUE(pumpAll([&] { return door.received() > 10; })) << "the call carries the microphone";
            settleAll(0.3);
            EXPECT_EQ(lateInvites(), invites + 1) << sip_->messages();
            EXPECT_EQ(host_->countOf("connected"), connected + 1);
            hangUp();
            expectMicrophoneSilent(door);
            EXPECT_FALSE(PellixClient::isExistCall());
        }
        ASSERT_NO_FATAL_FAILURE(doorCallCarriesSoundThenBye(tone, sent("BYE") + 1));
    }
    expectFdsBackTo(fdsBefore);
}

// The door station hangs up while the host waits on the main run loop
// inside the report that the call's sound is ready: the host hears the end
// once it has returned from that report, not inside it, and the call is
// gone. (Under ASan, a nested round that freed the call under the report
// shows as a use after free.)
TEST_F(DoorCallHangUpJourney, AHostWaitingInsideAReportHearsTheEndAfterIt) {
    ToneCalls tone;
    startPeers("door_station_answers_late.xml", {"-key", "audio_port", "9"});
    login();
    const int fdsBefore = fdBaseline();
    {
        const auto call = doorCallReachesHost(std::string(R"({"doorSipNO":")") + kHangingUpGateSip + R"("})");
        ASSERT_TRUE(call);
        waitingHost_->until = [&] { return sent("BYE") >= 1; };
        PellixClient::answerDoorMediaCallType(PellixMediaCallTypeAudio, kHangingUpGateSip, nullptr);
        ASSERT_TRUE(pumpAll([&] { return host_->saw("ends"); }, 20)) << sip_->messages();
        EXPECT_TRUE(host_->saw("voice ready")) << "the door station hung up before the sound was ready";
        EXPECT_TRUE(waitingHost_->heardInside.empty())
            << "heard inside the report: " << ::testing::PrintToString(waitingHost_->heardInside);
        EXPECT_EQ(host_->countOf("ends"), 1);
        EXPECT_FALSE(PellixClient::isExistCall());
        ASSERT_NO_FATAL_FAILURE(doorCallCarriesSoundThenBye(tone, 2));
    }
    expectFdsBackTo(fdsBefore);
}

}  // namespace
}  // namespace pellix::test
