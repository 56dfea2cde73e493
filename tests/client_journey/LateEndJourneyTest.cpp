// The resident hangs up a door call whose end comes late, and meanwhile
// another door station rings over MQTT: that end is the hung-up call's
// alone. The door call that came meanwhile (which has no SIP call until it
// is answered) hears no end, keeps its room, transaction and time-out, which
// still gives it up after 30 s; answered, it tells the room's other devices
// it was taken here; and the video views built for it survive the old
// call's end. The lateness is made, not waited for: a door station that
// holds its 487 until the test's word, or a host that waits on the main run
// loop inside the report it hung up in (the engine's next round, which
// reports the end, comes once that report returns).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "client_journey/JourneyKit.h"

#include "PellixMQTTManager/PellixDoorCallModel.h"
#include "PellixMQTTManager/PellixMqttMessageHandle.h"
#include "PellixSipCallManager/PellixSipCallManager.h"
#include "PellixVideoView/PellixVideoView.h"
#include "platform/ManualClock.h"

namespace pellix::test {
namespace {

// The door station of door_station_holds_end.xml that only rings and holds
// the 487 of a cancelled call until it is given the word.
constexpr const char* kHoldingGateSip = "8007004";

// Told a call's sound is ready, the host runs `inside` there, once. That
// report comes at the end of the engine's round, so what the host asks of
// the engine inside it (a hang-up's end, a new call's first report) is
// reported in the next round, in the order asked.
class HostActingInAReport : public JourneyHost {
public:
    void callDidVoiceMediaStreamReady() override {
        JourneyHost::callDidVoiceMediaStreamReady();
        if (auto act = std::exchange(inside, nullptr)) act();
    }
    std::function<void()> inside;
};

bool isEnd(const std::string& event) {
    return event == "cancelled" || event == "ends" || event == "hangup message" || event.starts_with("failed") ||
           event.starts_with("rejected");
}

// The word for the held 487: an INFO in the dialog of the call to
// kHoldingGateSip, sent to the door station's port.
bool sendHeldEndWord(const SippPeer& sip) {
    const std::string log = sip.messages();
    const auto invite = log.find(std::string("INVITE sip:") + kHoldingGateSip + "@");
    const auto header = log.find("\nCall-ID:", invite);
    if (invite == std::string::npos || header == std::string::npos) return false;
    std::string callID = log.substr(header + 9, log.find_first_of("\r\n", header + 1) - header - 9);
    callID.erase(0, callID.find_first_not_of(' '));
    const std::string info = std::string("INFO sip:") + kHoldingGateSip + "@127.0.0.1:" +
                             std::to_string(sip.port()) +
                             " SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK-late-end-word\r\n"
                             "From: <sip:word@127.0.0.1>;tag=word\r\n"
                             "To: <sip:" + kHoldingGateSip + "@127.0.0.1>\r\n"
                             "Call-ID: " + callID + "\r\n"
                             "CSeq: 1 INFO\r\n"
                             "Max-Forwards: 70\r\n"
                             "Content-Length: 0\r\n\r\n";
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(sip.port()));
    const bool sent = fd >= 0 && ::sendto(fd, info.data(), info.size(), 0, reinterpret_cast<sockaddr*>(&to),
                                          sizeof to) == static_cast<ssize_t>(info.size());
    if (fd >= 0) ::close(fd);
    return sent;
}

struct LateEnd {
    const char* name;
    // The call hung up only rings, and its door station's 487 comes late;
    // else it is connected and hung up inside the report that its sound is
    // ready.
    bool ringing;
    // The door call that came meanwhile is answered (with a video view:
    // inside that report when the hung-up call was connected, after the
    // late end when it only rang); else it is left to its time-out.
    bool answered;
};
void PrintTo(const LateEnd& row, std::ostream* out) { *out << row.name; }

class LateEndJourney : public JourneyTest, public ::testing::WithParamInterface<LateEnd> {
protected:
    void SetUp() override { host_ = actingHost_; }

    bool releaseHeldEnd() const { return sendHeldEndWord(*sip_); }

    // The "hangUpCall" this device published on the home room's topic for
    // `transaction`, if any.
    static std::optional<platform::Value> hangUpFor(const TopicWatch& room, const std::string& transaction) {
        for (const auto& line : room.lines()) {
            const auto message = platform::JSON::parse(line);
            if (message && text(*message, "cmd") == "hangUpCall" && text(*message, "transactionID") == transaction)
                return message;
        }
        return std::nullopt;
    }

    std::shared_ptr<HostActingInAReport> actingHost_ = std::make_shared<HostActingInAReport>();
};

TEST_P(LateEndJourney, TheLateEndOfAHungUpCallLeavesTheDoorCallThatCameMeanwhile) {
    const LateEnd& row = GetParam();
    // Calls capture a tone, so that a connected call's sound is reported ready.
    ToneCalls tone;
    startPeers("door_station_holds_end.xml");
    login();
    // The door calls' time-outs run on a clock the test moves.
    auto clock = std::make_shared<platform::ManualClock>();
    platform::Clock::setShared(clock);
    auto& client = *PellixClient::sharedInstance();
    TopicWatch room(broker_->port(), "app/room_id/5001");
    ASSERT_TRUE(broker_->waitFor({"watch-"})) << broker_->log();
    const auto remoteView = PellixVideoView::create();

    // The second door call: published, and waited for on the main run loop
    // alone (inside a report, the engine is not pumped).
    std::string transaction;
    std::size_t heardFrom = 0;
    const auto secondDoorCallRings = [&] {
        heardFrom = host_->seen.size();
        const std::size_t before = host_->doorCalls.size();
        transaction = text(publish(R"({"cmd":"makeCall","room_id":"5001"})"), "transactionID");
        return platform::RunLoop::main()->runUntil([&] { return host_->doorCalls.size() > before; }, 15);
    };
    const auto viewsBuilt = [&] {
        return !remoteView->subviews().empty() && PellixSipCallManager::sharedInstance()->remoteRTCEAGLVideoView();
    };

    if (row.ringing) {
        ASSERT_TRUE(doorCallReachesHost(std::string(R"({"doorSipNO":")") + kHoldingGateSip + R"("})"));
        PellixClient::answerDoorMediaCallType(PellixMediaCallTypeAudio, kHoldingGateSip, nullptr);
        ASSERT_TRUE(pumpAll([&] { return sip_->count("SIP/2.0 180 Ringing") >= 1; })) << sip_->messages();
        PellixClient::hangupCurrentCall();
        ASSERT_TRUE(pumpAll([&] { return sip_->count(std::string("CANCEL sip:") + kHoldingGateSip) >= 1; }))
            << sip_->messages();
        ASSERT_TRUE(secondDoorCallRings()) << broker_->log();
        settleAll(0.3);
        EXPECT_EQ(sip_->count("SIP/2.0 487"), 0) << "the door station held its 487";
        ASSERT_TRUE(releaseHeldEnd());
        // The hung-up call's end has come once the call manager holds no call.
        ASSERT_TRUE(pumpAll([] { return !PellixClient::isExistCall(); })) << sip_->messages();
    } else {
        actingHost_->inside = [&] {
            PellixClient::hangupCurrentCall();
            ASSERT_TRUE(secondDoorCallRings()) << broker_->log();
            if (!row.answered) return;
            PellixClient::answerDoorMediaCallType(PellixMediaCallTypeAudio, kGateSip, remoteView);
            ASSERT_TRUE(platform::RunLoop::main()->runUntil(viewsBuilt, 15));
        };
        const auto first = doorCallReachesHost();
        ASSERT_TRUE(first);
        PellixClient::answerDoorMediaCallType(PellixMediaCallTypeAudio, kGateSip, nullptr);
        ASSERT_TRUE(pumpAll([&] { return !actingHost_->inside; })) << sip_->messages();
        ASSERT_FALSE(HasFatalFailure());
        // The hung-up call's end came in the engine's round after the report:
        // before the second call's new-call report when that one was placed,
        // else once the call manager holds no call.
        if (row.answered) {
            ASSERT_TRUE(pumpAll([&] { return host_->countOf("connected") == 2; })) << sip_->messages();
        } else {
            ASSERT_TRUE(pumpAll([] { return !PellixClient::isExistCall(); })) << sip_->messages();
        }
    }
    settleAll(0.2);

    const auto heard = [&] {
        return std::vector<std::string>(host_->seen.begin() + static_cast<std::ptrdiff_t>(heardFrom),
                                        host_->seen.end());
    };
    for (const auto& event : heard()) EXPECT_FALSE(isEnd(event)) << "the host heard an end: " << event;
    // A call already answered shows the room and transaction it kept by the
    // "hangUpCall" below (whose echo closes the transaction).
    if (!row.answered || row.ringing) {
        EXPECT_EQ(client.receiveCallToRoomID(), std::optional<std::string>(kHomeRoom));
        EXPECT_EQ(PellixMqttMessageHandle::sharedInstance()->transcationID(), PellixText(transaction));
    }

    if (!row.answered) {
        EXPECT_TRUE(client.callTimeOutTimerRunning());
        clock->advance(static_cast<double>(PellixClient::kCallOutTimerNumber) - 1);
        settleAll(0.3);
        EXPECT_FALSE(host_->saw("hangup message"));
        clock->advance(2);
        ASSERT_TRUE(pumpAll([&] { return host_->saw("hangup message"); })) << "the time-out is gone";
        EXPECT_EQ(host_->countOf("hangup message"), 1);
        return;
    }
    if (row.ringing) {
        EXPECT_TRUE(client.callTimeOutTimerRunning());
        PellixClient::answerDoorMediaCallType(PellixMediaCallTypeAudio, kGateSip, remoteView);
        ASSERT_TRUE(pumpAll([&] { return host_->countOf("connected") == 1; })) << sip_->messages();
    }
    EXPECT_TRUE(viewsBuilt()) << "the answered call's video views were taken down";
    EXPECT_FALSE(client.callTimeOutTimerRunning()) << "a connected call has no time-out";
    // The room's other devices stop ringing: this device took the call.
    ASSERT_TRUE(pumpAll([&] { return hangUpFor(room, transaction).has_value(); })) << broker_->log();
    EXPECT_EQ(text(member(*hangUpFor(room, transaction), "data"), "toSipNO"), kResidentSip);
    for (const auto& event : heard()) EXPECT_FALSE(isEnd(event)) << "the host heard an end: " << event;
}

INSTANTIATE_TEST_SUITE_P(
    HungUpCalls, LateEndJourney,
    ::testing::Values(LateEnd{"RingingThenTimesOut", true, false}, LateEnd{"RingingThenAnswered", true, true},
                      LateEnd{"ConnectedThenTimesOut", false, false},
                      LateEnd{"ConnectedThenAnsweredWithViews", false, true}),
    [](const ::testing::TestParamInfo<LateEnd>& info) { return std::string(info.param.name); });

// The resident hangs up a door call that still rings, whose door station
// answers the CANCEL at once and holds its 487 (sent late, or never), and
// calls a neighbour meanwhile: the family call's SIP leg is answered as it
// comes, carries the call, and the call ends at the resident's hang-up. The
// hung-up call's end, when it comes, tells the host nothing, not even once
// the family call is over.
struct HeldEnd {
    const char* name;
    enum class Word { Never, WhileTheLegRings, AfterTheFamilyCall } word;   // when the 487 comes
};
void PrintTo(const HeldEnd& row, std::ostream* out) { *out << row.name; }

class GivenUpCallJourney : public JourneyTest, public ::testing::WithParamInterface<HeldEnd> {};

TEST_P(GivenUpCallJourney, AFamilyCallPlacedAfterHangingUpARingingDoorCallIsAnswered) {
    const HeldEnd& row = GetParam();
    startPeers("door_station_holds_end.xml");
    login();
    ASSERT_TRUE(doorCallReachesHost(std::string(R"({"doorSipNO":")") + kHoldingGateSip + R"("})"));
    PellixClient::answerDoorMediaCallType(PellixMediaCallTypeAudio, kHoldingGateSip, nullptr);
    ASSERT_TRUE(pumpAll([&] { return sip_->count("SIP/2.0 180 Ringing") >= 1; })) << sip_->messages();
    PellixClient::hangupCurrentCall();
    ASSERT_TRUE(pumpAll([&] { return sip_->count("SIP/2.0 200 OK") >= 2 &&
                                     sip_->count(std::string("CANCEL sip:") + kHoldingGateSip) >= 1; }))
        << sip_->messages();
    const std::size_t heardFrom = host_->seen.size();

    PellixClient::makeEachFamilyAccessCallWithMediaCallType(PellixMediaCallTypeAudio, true, true, 0, nullptr,
                                                            nullptr, std::string(kHomeRoom), kNeighbourRoomNo,
                                                            [](const PellixErrorPtr& error) {
                                                                ADD_FAILURE() << "the family call failed: "
                                                                              << (error ? error->errorCode() : 0);
                                                            });
    ASSERT_TRUE(pumpAll([] { return PellixClient::sharedInstance()->pellixCallModel() != nullptr; }));
    const int enginePort = engineSipPort();
    ASSERT_NE(enginePort, 0) << sip_->messages();
    auto leg = SippPeer::caller("room_call_leg.xml", enginePort, kResidentSip);
    if (row.word == HeldEnd::Word::WhileTheLegRings) {
        ASSERT_TRUE(pumpAll([&] { return leg->count("SIP/2.0 180 Ringing") >= 1; })) << leg->messages();
        EXPECT_EQ(sip_->count("SIP/2.0 487"), 0) << "the door station held its 487";
        ASSERT_TRUE(sendHeldEndWord(*sip_));
        ASSERT_TRUE(pumpAll([&] { return sip_->count("SIP/2.0 487") >= 1; })) << sip_->messages();
    }
    ASSERT_TRUE(pumpAll([&] { return host_->saw("connected"); }))
        << "the family call's leg was never answered\n" << leg->messages() << leg->errors();
    EXPECT_EQ(leg->count("SIP/2.0 200 OK"), 1) << leg->messages();

    hangUp();
    ASSERT_TRUE(pumpAll([&] { return !leg->running(); })) << leg->messages();
    EXPECT_EQ(leg->wait(), 0) << leg->messages() << leg->errors();
    EXPECT_EQ(leg->requests("BYE sip:"), 1);
    if (row.word == HeldEnd::Word::AfterTheFamilyCall) {
        ASSERT_TRUE(sendHeldEndWord(*sip_));
        // The engine has the 487 once it acknowledges it; its report follows
        // within the next rounds.
        ASSERT_TRUE(pumpAll([&] { return sip_->count(std::string("ACK sip:") + kHoldingGateSip) >= 1; }))
            << sip_->messages();
        settleAll(0.3);
    }
    const std::vector<std::string> heard(host_->seen.begin() + static_cast<std::ptrdiff_t>(heardFrom),
                                         host_->seen.end());
    // The family call's connection and end, and nothing of the hung-up call.
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "connected"), 1) << ::testing::PrintToString(heard);
    EXPECT_EQ(std::count_if(heard.begin(), heard.end(), isEnd), 1) << ::testing::PrintToString(heard);
    EXPECT_EQ(heard.back(), "ends") << ::testing::PrintToString(heard);
    EXPECT_FALSE(PellixClient::sharedInstance()->isHTTPMakeCallOther());
}

INSTANTIATE_TEST_SUITE_P(HeldEnds, GivenUpCallJourney,
                         ::testing::Values(HeldEnd{"EndComesLate", HeldEnd::Word::WhileTheLegRings},
                                           HeldEnd{"EndComesAfterTheFamilyCall", HeldEnd::Word::AfterTheFamilyCall},
                                           HeldEnd{"EndNeverComes", HeldEnd::Word::Never}),
                         [](const ::testing::TestParamInfo<HeldEnd>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellix::test
