// The call manager on the real engine, against a sipp door station on
// loopback.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "PellixSipCallManager/PellixSipCallManager.h"
#include "PellixSipCallManager/SipEngineManager.h"
#include "SipEngineSDK/SofiaEngine.h"
#include "SipEngineSDK/media/GstCallMedia.h"
#include "platform/Application.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "support/TestCerts.h"
#include "support/TestSupport.h"
#include "support/TlsFront.h"

namespace pellix::test {
namespace {

// Pumps the main loop, driving the engine's timer, until `done` holds.
bool until(const std::function<bool()>& done, double seconds) {
    return platform::RunLoop::main()->runUntil(
        [&] {
            SipEngineManager::sharedInstance()->handleTimer();
            return done();
        },
        seconds);
}

// sipp started with `args`, where "{port}" stands for its SIP port and
// "{media}" for the first of its four media ports, both picked free, and
// started again on fresh ports when another program took one first. `port`
// is set to its SIP port.
std::unique_ptr<Process> sippOnFreePorts(const std::vector<std::string>& args, int* port = nullptr) {
    return startOnFreePort<Process>(
        [&](int sipPort) {
            if (port) *port = sipPort;
            const int mediaPort = freePortBelowEphemeral(4);
            std::vector<std::string> argv{"sipp"};
            for (const auto& a : args)
                argv.push_back(a == "{port}" ? std::to_string(sipPort) : a == "{media}" ? std::to_string(mediaPort) : a);
            return std::make_unique<Process>(argv);
        },
        [](int sipPort) { return !udpPortFree(sipPort); }, [](Process& p) { return p.errorOutput(); },
        std::chrono::milliseconds(300));
}

// The engine binds an ephemeral UDP port on 127.0.0.1: find it among this
// process's own sockets.
int engineUdpPort() {
    // A transport reset asked for earlier (a registration failure with 503
    // does) is done at the engine's next turn and binds a new port: let it
    // happen before looking.
    SipEngineManager::sharedInstance()->handleTimer();
    // An earlier call's media may still hold its RTP ports on 127.0.0.1
    // while it winds down on its own thread: the engine's is the one left.
    client::media::awaitCallMediaTeardowns();
    // /proc prints 127.0.0.1 as 0100007F on this little-endian machine.
    for (const auto& socket : test::ownUdpSockets())
        if (socket.address == 0x0100007F) return socket.port;
    return 0;
}

// The call manager with its engine up on 127.0.0.1. Call it inside
// ASSERT_NO_FATAL_FAILURE.
void startManagerOnLoopback() {
    SipEngineManager::setReachabilityHostName("localhost");
    client::setText(SipEngineManager::config().transport.ipv4BindAddress, "127.0.0.1");
    PellixSipCallManager::sharedInstance();
    ASSERT_TRUE(SipEngineManager::sharedInstance()->isInitialized());
}

struct Seen : PellixSipCallDelegate {
    std::vector<std::string> calls;
    void sipNewCallDirection(std::int64_t d, std::int64_t t, const std::optional<std::string>& id,
                             const std::optional<std::string>& room) override {
        calls.push_back("new " + std::to_string(d) + " " + std::to_string(t) + " " + id.value_or("nil") + " " +
                        room.value_or("nil"));
    }
    void sipTheCallWasRejected(std::int64_t, const std::optional<std::string>&) override { calls.push_back("rejected"); }
    void sipTheCallEndsDirection(std::int64_t d) override { calls.push_back("ended " + std::to_string(d)); }
    void sipTheCallIsCanceledDirection(std::int64_t d) override { calls.push_back("cancelled " + std::to_string(d)); }
};

TEST(CallManagerSipp, DoorStationRoomCallIsAudioAndTerminationWhileRingingDeclinesIt) {
    ASSERT_NO_FATAL_FAILURE(startManagerOnLoopback());
    auto& m = *PellixSipCallManager::sharedInstance();
    ASSERT_EQ(SipEngineManager::sharedInstance()->callDelegate(), &m);
    ASSERT_EQ(SipEngineManager::sharedInstance()->currentCall(), nullptr);
    const int port = engineUdpPort();
    if (port == 0) GTEST_SKIP() << "the engine's loopback port was not found";

    auto seen = std::make_shared<Seen>();
    PellixSipCallManager::registrationDelegate(seen);
    TempDir dir;
    auto doorSipp = sippOnFreePorts({"-sf", sourceDir() + "/tests/sip_call/scenarios/uac_room_declined.xml", "-i",
                                     "127.0.0.1", "-p", "{port}", "-m", "1", "-nostdin", "-trace_err", "-error_file",
                                     dir.file("errors.log"), "-timeout", "20", "-timeout_error", "-mi", "127.0.0.1",
                                     "-mp", "{media}", "-s", "1001", "127.0.0.1:" + std::to_string(port)});
    Process& door = *doorSipp;
    // Pump the engine here too: a test that swaps the shared clock can leave
    // the engine's repeating main-loop timer armed against the wrong clock.
    auto pumped = [](const std::function<bool()>& done) {
        return [done] {
            SipEngineManager::sharedInstance()->handleTimer();
            return done();
        };
    };
    auto main = platform::RunLoop::main();
    ASSERT_TRUE(main->runUntil(pumped([&] { return !seen->calls.empty(); }), 15)) << door.errorOutput();
    EXPECT_EQ(seen->calls.front(), "new 1 2 20001 1203");
    EXPECT_EQ(m.localMediaCallType(), 1) << "the leading a marks audio, whatever the offer";
    EXPECT_EQ(PellixSipCallManager::currentCallStatus(), 0);

    platform::NotificationCenter::defaultCenter().post(platform::Application::WillTerminateNotification, nullptr);
    ASSERT_TRUE(main->runUntil(pumped([&] { return m.callDirection() == -1; }), 10));
    ASSERT_TRUE(main->runUntil(pumped([&] { return !door.running(); }), 10));
    EXPECT_EQ(door.wait(), 0) << door.output() << door.errorOutput();
    PellixSipCallManager::removeDelegate();
}

// Callers that ring unanswered, each newer one becoming the current call:
// every call reported new gets exactly one end report, naming it, when the
// engine turns it away, not the current one alone.
TEST(CallManagerSipp, EveryRingingCallReportedNewHearsItsOwnEnd) {
    ASSERT_NO_FATAL_FAILURE(startManagerOnLoopback());
    const int port = engineUdpPort();
    if (port == 0) GTEST_SKIP() << "the engine's loopback port was not found";
    auto& sofia = *static_cast<client::SofiaEngine*>(SipEngineManager::sharedInstance()->gainSipEngine());
    sofia.setRingingTimeout(1500);
    struct RingingTimeout {
        client::SofiaEngine& engine;
        ~RingingTimeout() { engine.setRingingTimeout(0); }
    } restore{sofia};

    // What each report says, and the call it names.
    struct Reports : PellixSipCallDelegate {
        std::vector<std::string> seen;
        std::vector<PellixSipCallID> named;
        void add(std::string what) {
            seen.push_back(std::move(what));
            named.push_back(PellixSipCallManager::reportedCallID());
        }
        void sipNewCallDirection(std::int64_t, std::int64_t, const std::optional<std::string>&,
                                 const std::optional<std::string>&) override {
            add("new");
        }
        void sipCallFailedOrWrong(std::int64_t code, const std::optional<std::string>&) override {
            add("failed " + std::to_string(code));
        }
        void sipTheCallWasRejected(std::int64_t code, const std::optional<std::string>&) override {
            add("rejected " + std::to_string(code));
        }
        void sipTheCallIsCanceledDirection(std::int64_t) override { add("cancelled"); }
        void sipTheCallEndsDirection(std::int64_t) override { add("ended"); }
        int count(const std::string& what) const { return static_cast<int>(std::count(seen.begin(), seen.end(), what)); }
        std::multiset<PellixSipCallID> callsOf(bool news) const {
            std::multiset<PellixSipCallID> out;
            for (std::size_t i = 0; i < seen.size(); ++i)
                if ((seen[i] == "new") == news) out.insert(named[i]);
            return out;
        }
    };
    auto reports = std::make_shared<Reports>();
    PellixSipCallManager::registrationDelegate(reports);
    const int callers = client::SofiaEngine::kMaxLiveCalls;
    TempDir dir;
    auto ringingSipp = sippOnFreePorts({"-sf", sourceDir() + "/tests/sip_engine/scenarios/uac_never_cancels.xml", "-i",
                                        "127.0.0.1", "-p", "{port}", "-m", std::to_string(callers), "-l",
                                        std::to_string(callers), "-r", "50", "-nostdin", "-trace_err", "-error_file",
                                        dir.file("errors.log"), "-timeout", "20", "-timeout_error", "-mi", "127.0.0.1",
                                        "-mp", "{media}", "-s", "1001", "127.0.0.1:" + std::to_string(port)});
    Process& ringing = *ringingSipp;
    ASSERT_TRUE(until([&] { return !ringing.running(); }, 15)) << ringing.errorOutput();
    EXPECT_EQ(ringing.wait(), 0) << ringing.output() << ringing.errorOutput();
    until([] { return false; }, 0.2);
    EXPECT_EQ(reports->count("new"), callers);
    EXPECT_EQ(reports->count("failed 480"), callers) << "each call reported new hears its end";
    EXPECT_EQ(reports->seen.size(), 2u * callers);
    // Each report names its own call: four calls, each once new and once ended.
    const auto news = reports->callsOf(true);
    EXPECT_EQ(std::set<PellixSipCallID>(news.begin(), news.end()).size(), static_cast<std::size_t>(callers));
    EXPECT_EQ(news.count(0), 0u);
    EXPECT_EQ(reports->callsOf(false), news);
    EXPECT_EQ(PellixSipCallManager::reportedCallID(), 0u) << "outside a report";
    EXPECT_FALSE(PellixSipCallManager::isExistCall());
    EXPECT_EQ(PellixSipCallManager::sharedInstance()->callDirection(), -1);
    PellixSipCallManager::removeDelegate();
}

TEST(CallManagerSipp, PlacedCallOffersVideoForEveryMediaTypeButAudio) {
    ASSERT_NO_FATAL_FAILURE(startManagerOnLoopback());
    auto& m = *PellixSipCallManager::sharedInstance();
    auto seen = std::make_shared<Seen>();
    PellixSipCallManager::registrationDelegate(seen);
    struct Case {
        std::int64_t mediaCallType;
        bool video;
    };
    for (const Case c : {Case{1, false}, Case{2, true}, Case{0, true}}) {
        SCOPED_TRACE("media call type " + std::to_string(c.mediaCallType));
        seen->calls.clear();
        TempDir dir;
        int port = 0;
        // The door station is busy: the offer is all this needs of it. (A
        // request sent before sipp has bound its port would bounce: it is
        // up once it has.) The engine sends a process's first INVITE once
        // GStreamer has started, which with no plugin registry cached, on a
        // busy machine, takes seconds: the waits for it are generous.
        auto calleeSipp = sippOnFreePorts({"-sf", sourceDir() + "/tests/sip_engine/scenarios/uas_busy.xml", "-i",
                                           "127.0.0.1", "-p", "{port}", "-m", "1", "-nostdin", "-trace_err",
                                           "-error_file", dir.file("errors.log"), "-trace_msg", "-message_file",
                                           dir.file("messages.log"), "-timeout", "90", "-timeout_error", "-mi",
                                           "127.0.0.1", "-mp", "{media}"},
                                          &port);
        Process& callee = *calleeSipp;
        auto* profile = SipEngineManager::sharedInstance()->gainCurrentSipProfile();
        ASSERT_NE(profile, nullptr);
        profile->SetUserName("1001");
        profile->SetDomain(("127.0.0.1:" + std::to_string(port)).c_str());
        PellixSipCallManager::makeCallWithCallType(1, c.mediaCallType, true, false, PellixVideoView::create(), 0,
                                                   "2001", PellixVideoView::create());
        ASSERT_TRUE(until([&] { return !seen->calls.empty() && seen->calls.back() == "rejected"; }, 60))
            << callee.errorOutput();
        EXPECT_EQ(seen->calls.front(), "new 2 " + std::to_string(m.currentIncomingCallType()) + " 2001 nil");
        ASSERT_TRUE(until([&] { return !callee.running(); }, 10));
        EXPECT_EQ(callee.wait(), 0) << callee.errorOutput();
        std::ifstream in(dir.file("messages.log"));
        const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto invite = log.find("INVITE sip:2001@");
        ASSERT_NE(invite, std::string::npos) << log;
        const std::string offer = log.substr(invite, log.find("-----", invite) - invite);
        EXPECT_NE(offer.find("m=audio "), std::string::npos) << offer;
        if (c.video) {
            EXPECT_NE(offer.find("m=video "), std::string::npos) << offer;
            EXPECT_EQ(offer.find("m=video 0 "), std::string::npos) << offer;
        } else {
            EXPECT_EQ(offer.find("m=video"), std::string::npos) << offer;
        }
    }
    PellixSipCallManager::removeDelegate();
}

struct VideoSeen : Seen {
    int remoteFps = 0, remoteSize = 0, videoReady = 0, connected = 0, rateReports = 0;
    void sipRemoteVideoFps(std::int64_t fps, std::int64_t) override {
        remoteFps += fps > 0;
        ++rateReports;
    }
    void sipLocalVideoFps(std::int64_t, std::int64_t) override { ++rateReports; }
    void sipRemoteVideoScreenSizeChangeWidth(std::int64_t w, std::int64_t h) override { remoteSize += w > 0 && h > 0; }
    void sipVideoMediaStreamReady() override { ++videoReady; }
    void sipTheCallIsConnectedDirection(std::int64_t, bool, bool) override { ++connected; }
};

// Calls made while it lives capture from a generated picture and tone
// instead of a camera and a sound card.
class TestCamera {
public:
    TestCamera() : before_(client::media::callMediaFactory()) {
        client::media::setCallMediaFactory([](const client::media::MediaSettings& settings) {
            auto s = settings;
            s.cameras = {"videotestsrc is-live=true pattern=ball ! video/x-raw,framerate=15/1"};
            s.audio.sourceDescription = "audiotestsrc is-live=true wave=sine";
            s.audio.sinkDescription = "fakesink";
            return client::media::gstreamerCallMediaFactory()(s);
        });
    }
    ~TestCamera() { client::media::setCallMediaFactory(before_); }

private:
    client::media::CallMediaFactory before_;
};

TEST(CallManagerSipp, AnsweredVideoCallDrawsTheEchoedPicturePausesInTheBackgroundAndSwitchesToAudio) {
    ASSERT_NO_FATAL_FAILURE(startManagerOnLoopback());
    auto& m = *PellixSipCallManager::sharedInstance();
    const int port = engineUdpPort();
    if (port == 0) GTEST_SKIP() << "the engine's loopback port was not found";
    TestCamera camera;

    // Every wait is for an event, bounded far above what a busy machine
    // takes: the door station's own waits (its scenario's timeouts) are as
    // generous.
    constexpr double kEventBound = 120;
    auto seen = std::make_shared<VideoSeen>();
    PellixSipCallManager::registrationDelegate(seen);
    TempDir dir;
    auto doorSipp = sippOnFreePorts({"-sf", sourceDir() + "/tests/sip_call/scenarios/uac_video_echo.xml", "-i",
                                     "127.0.0.1", "-p", "{port}", "-m", "1", "-nostdin", "-trace_err", "-error_file",
                                     dir.file("errors.log"), "-trace_msg", "-message_file", dir.file("messages.log"),
                                     "-timeout", "600", "-timeout_error", "-mi", "127.0.0.1", "-mp", "{media}",
                                     "-rtp_echo", "-s", "1001", "127.0.0.1:" + std::to_string(port)});
    Process& door = *doorSipp;
    auto messages = [&] {
        std::ifstream log(dir.file("messages.log"));
        return std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    };
    ASSERT_TRUE(until([&] { return !seen->calls.empty(); }, kEventBound)) << door.errorOutput();
    EXPECT_EQ(seen->calls.front(), "new 1 1 10001 nil");
    ASSERT_EQ(m.localMediaCallType(), 2);

    auto window = std::make_shared<platform::View>();
    auto local = PellixVideoView::create(), remote = PellixVideoView::create();
    window->addSubview(local);
    window->addSubview(remote);
    PellixSipCallManager::answerSipCallWithMediaCallType(2, true, false, 0, local, remote);
    ASSERT_TRUE(until([&] { return seen->connected > 0; }, kEventBound)) << door.errorOutput();
    // The video stream reports ready on its first packet either way; an echo
    // sends nothing of its own, so start our camera as a host may.
    PellixSipCallManager::drawVideoStream();
    ASSERT_TRUE(until([&] { return seen->videoReady > 0; }, kEventBound)) << door.errorOutput();
    auto remoteView = m.remoteRTCEAGLVideoView();
    ASSERT_NE(remoteView, nullptr);
    ASSERT_EQ(remote->subviews(), std::vector<std::shared_ptr<platform::View>>{remoteView});

    // Our own picture comes back through the door station's echo.
    EXPECT_TRUE(until([&] { return remoteView->currentFrame().has_value() && seen->remoteFps > 0; }, kEventBound))
        << "frames " << remoteView->currentFrame().has_value() << " fps reports " << seen->remoteFps << "\n"
        << messages();
    ASSERT_NE(m.currentCall(), nullptr) << messages();
    EXPECT_GT(remoteView->videoSize().width, 0);
    EXPECT_GT(seen->remoteSize, 0);

    auto* video = m.currentCall()->GetMediaSession()->GetVideoStream();
    ASSERT_NE(video, nullptr);
    auto& center = platform::NotificationCenter::defaultCenter();
    center.post(platform::Application::WillResignActiveNotification, nullptr);
    EXPECT_EQ(video->GetDirection(), client::VideoStream::kInactive);
    center.post(platform::Application::DidBecomeActiveNotification, nullptr);
    EXPECT_EQ(video->GetDirection(), client::VideoStream::kSendRecv);
    EXPECT_FALSE(remoteView->currentFrame()) << "the display starts afresh";
    EXPECT_TRUE(until([&] { return remoteView->currentFrame().has_value(); }, kEventBound))
        << "no picture after resuming";

    ASSERT_TRUE(PellixSipCallManager::switchVideoModeToAudioMode());
    EXPECT_EQ(video->GetDirection(), client::VideoStream::kRecvOnly);
    // The door station sees the digit.
    auto infoAnswered = [&] {
        const std::string log = messages();
        const auto info = log.find("INFO sip:");
        return info != std::string::npos && log.find("SIP/2.0 200 OK", info) != std::string::npos;
    };
    ASSERT_TRUE(until(infoAnswered, kEventBound)) << messages();
    // Then the offer without video, once the INFO is done with.
    auto reinviteAnswered = [&] {
        const std::string log = messages();
        const auto info = log.find("INFO sip:");
        const auto reinvite = log.find("INVITE sip:", info);
        return reinvite != std::string::npos && log.find("SIP/2.0 200 OK", reinvite) != std::string::npos;
    };
    ASSERT_TRUE(until(reinviteAnswered, kEventBound)) << messages();
    // The agreed session has no video: its pipeline stops and so do its
    // statistics.
    ASSERT_TRUE(until([&] { return m.currentCall() && !m.currentCall()->SupportVideo(); }, kEventBound))
        << messages();
    const int reportsAfterSwitch = seen->rateReports;
    until([] { return false; }, 2.5);
    EXPECT_EQ(seen->rateReports, reportsAfterSwitch) << "video statistics after the video stopped";
    ASSERT_NE(m.currentCall(), nullptr) << "the call goes on as audio";
    PellixSipCallManager::hangupCurrentCall();
    ASSERT_TRUE(until([&] { return !door.running(); }, kEventBound));
    EXPECT_EQ(door.wait(), 0) << door.output() << door.errorOutput();
    EXPECT_EQ(local->superview(), nullptr) << "the call's end takes the views down";

    const std::string log = messages();
    const auto info = log.find("INFO sip:");
    ASSERT_NE(info, std::string::npos);
    EXPECT_NE(log.find("Signal=7", info), std::string::npos);
    PellixSipCallManager::removeDelegate();
}

// A registrar that answers 503 makes the call manager rebuild the engine's
// transport: the account registers again from a new socket (a new source
// port) without the host asking, and the host hears the failure and then
// the success.
TEST(CallManagerSipp, ARegistrationFailureOf503RegistersAgainFromAFreshTransport) {
    ASSERT_NO_FATAL_FAILURE(startManagerOnLoopback());
    const int portBefore = engineUdpPort();
    if (portBefore == 0) GTEST_SKIP() << "the engine's loopback port was not found";

    struct Registrations : PellixSipCallDelegate {
        std::vector<std::string> seen;
        void sipRegistrationSuccess() override { seen.push_back("registered"); }
        void sipRegistrationFailed(std::int64_t code, const std::optional<std::string>&) override {
            seen.push_back("failed " + std::to_string(code));
        }
        void sipCanceledSuccessfully() override { seen.push_back("unregistered"); }
    };
    auto seen = std::make_shared<Registrations>();
    PellixSipCallManager::registrationDelegate(seen);
    TempDir dir;
    int registrarPort = 0;
    auto registrarSipp = sippOnFreePorts({"-sf", sourceDir() + "/tests/sip_call/scenarios/registrar_503_then_200.xml",
                                          "-i", "127.0.0.1", "-p", "{port}", "-m", "1", "-nostdin", "-trace_err",
                                          "-error_file", dir.file("errors.log"), "-trace_msg", "-message_file",
                                          dir.file("messages.log"), "-timeout", "30", "-timeout_error", "-mi",
                                          "127.0.0.1", "-mp", "{media}"},
                                         &registrarPort);
    Process& registrar = *registrarSipp;
    auto messages = [&] {
        std::ifstream log(dir.file("messages.log"));
        return std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    };

    PellixSipCallManager::registerSipAccount("1001", "", std::string("secret"),
                                             "127.0.0.1:" + std::to_string(registrarPort), false, "", 0, false, false,
                                             1800, "", false, 0, "", "", "", "", "", "");
    ASSERT_TRUE(until([&] { return seen->seen.size() >= 2; }, 20)) << messages() << registrar.errorOutput();
    EXPECT_EQ(seen->seen, (std::vector<std::string>{"failed 503", "registered"}));
    const int portAfter = engineUdpPort();
    EXPECT_NE(portAfter, portBefore) << "the transport was rebuilt on a new socket";
    // Both REGISTERs as the registrar saw them: the second from the new port.
    const std::string log = messages();
    std::vector<std::string> vias;
    for (auto at = log.find("Via: SIP/2.0/UDP 127.0.0.1:"); at != std::string::npos;
         at = log.find("Via: SIP/2.0/UDP 127.0.0.1:", at + 1)) {
        const auto start = at + std::string("Via: SIP/2.0/UDP 127.0.0.1:").size();
        vias.push_back(log.substr(start, log.find_first_not_of("0123456789", start) - start));
    }
    ASSERT_GE(vias.size(), 3u) << log;
    EXPECT_EQ(vias.front(), std::to_string(portBefore)) << log;
    EXPECT_EQ(vias.back(), std::to_string(portAfter)) << log;

    PellixSipCallManager::logoutSipAccount();
    ASSERT_TRUE(until([&] { return !registrar.running(); }, 10)) << messages();
    EXPECT_EQ(registrar.wait(), 0) << registrar.errorOutput();
    PellixSipCallManager::removeDelegate();
}

// An account registered with transport type 1 (TCP) or 2 (TLS) registers
// and withdraws over it: sipp over TCP as the registrar, behind a TLS front
// for TLS, whose certificate the test CA (the system's trust store here)
// issued.
TEST(CallManagerSipp, AnAccountOnTcpOrTlsRegistersAndWithdrawsOverIt) {
    SipEngineManager::setReachabilityHostName("localhost");
    client::setText(SipEngineManager::config().transport.ipv4BindAddress, "127.0.0.1");
    auto& certs = TestCerts::processWideAsSystemStore();
    PellixSipCallManager::sharedInstance();
    ASSERT_TRUE(SipEngineManager::sharedInstance()->isInitialized());
    struct Registrations : PellixSipCallDelegate {
        std::vector<std::string> seen;
        void sipRegistrationSuccess() override { seen.push_back("registered"); }
        void sipRegistrationFailed(std::int64_t code, const std::optional<std::string>&) override {
            seen.push_back("failed " + std::to_string(code));
        }
        void sipCanceledSuccessfully() override { seen.push_back("unregistered"); }
    };
    for (const std::int64_t transport : {1, 2}) {
        SCOPED_TRACE(transport);
        auto seen = std::make_shared<Registrations>();
        PellixSipCallManager::registrationDelegate(seen);
        std::unique_ptr<TlsFront> front;
        if (transport == 2) front = std::make_unique<TlsFront>(certs.leaf);
        TempDir dir;
        const int registrarPort = freePortBelowEphemeral();
        if (front) front->relayTo(registrarPort);
        Process registrar({"sipp", "-sf", sourceDir() + "/tests/sip_engine/scenarios/register_and_withdraw.xml", "-t",
                           "t1", "-i", "127.0.0.1", "-p", std::to_string(registrarPort), "-m", "1", "-nostdin",
                           "-trace_err", "-error_file", dir.file("errors.log"), "-trace_msg", "-message_file",
                           dir.file("messages.log"), "-timeout", "30", "-timeout_error"});
        ASSERT_TRUE(waitForPort(registrarPort));
        auto messages = [&] {
            std::ifstream log(dir.file("messages.log"));
            return std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        };
        const int serverPort = front ? front->port() : registrarPort;
        PellixSipCallManager::registerSipAccount("1001", "", std::string("secret"),
                                                 "127.0.0.1:" + std::to_string(serverPort), false, "", transport,
                                                 false, false, 1800, "", false, 0, "", "", "", "", "", "");
        ASSERT_TRUE(until([&] { return !seen->seen.empty(); }, 15)) << messages() << registrar.errorOutput();
        EXPECT_EQ(seen->seen.front(), "registered") << messages();
        EXPECT_NE(messages().find(transport == 1 ? "Via: SIP/2.0/TCP " : "Via: SIP/2.0/TLS "), std::string::npos)
            << messages();
        PellixSipCallManager::logoutSipAccount();
        ASSERT_TRUE(until([&] { return !registrar.running(); }, 10)) << messages();
        EXPECT_EQ(registrar.wait(), 0) << registrar.errorOutput() << messages();
        EXPECT_EQ(seen->seen.back(), "unregistered");
        PellixSipCallManager::removeDelegate();
    }
    // The shared account goes back to UDP for whatever runs next here.
    SipEngineManager::sharedInstance()->gainCurrentSipProfile()->transport = client::SipProfile::kUdp;
}

}  // namespace
}  // namespace pellix::test
