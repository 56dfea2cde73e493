// A video call whose far end sends no video: a door station whose offer
// only takes our picture (recvonly), or one that will send but has not yet.
// The host starts its video when it hears the video stream is ready, as the
// SDK's call manager does (stop, start with the renderers, send and
// receive); that must come as soon as the call connects, and once, so that
// our camera starts and our video leaves at once.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MediaTestKit.h"
#include "SipEngineSDK/SipEngine.h"

namespace pellix::test::media {
namespace {

using client::Call;

// Starts the video the way the SDK's call manager does when the engine
// reports the video stream ready, and counts those reports.
struct VideoHost : States {
    void OnMediaStreamUpdate(Call* call, client::CallMediaStreamType type, Call::MediaDirection) override {
        if (type == client::kAudioStream) ++audioReady;
        if (type != client::kVideoStream) return;
        ++videoReady;
        auto* video = call->GetMediaSession()->GetVideoStream();
        video->SetDirection(client::VideoStream::kStopped);
        video->Start(0, 0, 0, local, remote, 0, 320, 240, 256, 15);
        video->SetDirection(client::VideoStream::kSendRecv);
    }
    int audioReady = 0, videoReady = 0;
    std::shared_ptr<RecordingRenderer> local = std::make_shared<RecordingRenderer>();
    std::shared_ptr<RecordingRenderer> remote = std::make_shared<RecordingRenderer>();
};

// RTP packets waiting on the socket, counted.
size_t drainCount(const UdpSocket& socket) {
    uint8_t buffer[65536];
    size_t n = 0;
    while (::recv(socket.fd(), buffer, sizeof buffer, MSG_DONTWAIT) >= 12) ++n;
    return n;
}

class SilentFarEnd : public MediaFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(SilentFarEnd, OurCameraStartsAndOurVideoLeavesAsSoonAsTheCallConnects) {
    if (run("command -v sipp >/dev/null") != 0) GTEST_SKIP() << "sipp is not installed";
    REQUIRE_GST_ELEMENTS("x264enc", "rtph264pay", "avdec_h264");
    TestDevicesForCalls devices;
    client::Config config;
    const uint16_t enginePort = freeRtpPort();
    config.transport.udpPort = enginePort;
    client::setText(config.transport.ipv4BindAddress, "127.0.0.1");
    client::setText(config.media.audioCodecs, "PCMU");
    client::setText(config.media.videoCodecs, "H264");
    // The far end sends nothing at all; the call must outlast a loaded
    // machine's start of our video.
    config.media.rtpTimeoutMs = 60000;
    auto* engine = client::SipEngineFactory::Create(config);
    ASSERT_TRUE(engine->Initialize());
    VideoHost host;
    engine->GetCallManager()->AddObserver(&host);
    engine->GetCallManager()->SetAutoRinging(1);

    UdpSocket audioPort, videoPort;
    Process door({"sipp", "-sf", sourceDir() + "/tests/sip_media/scenarios/uac_video_silent.xml", "-i", "127.0.0.1",
                  "-p", std::to_string(freeRtpPort()), "-m", "1", "-nostdin", "-trace_err", "-error_file",
                  dir.file("errors.log"), "-timeout", "60", "-timeout_error", "-key", "video_dir", GetParam(),
                  "-key", "audio_port", std::to_string(audioPort.port()), "-key", "video_port",
                  std::to_string(videoPort.port()), "-s", "1001", "127.0.0.1:" + std::to_string(enginePort)});
    ASSERT_TRUE(pumpUntil(*engine, [&] { return host.reached(Call::kNewCall); }, 20s)) << door.errorOutput();
    Call* call = host.last;
    ASSERT_TRUE(call->Answer(true, true));
    ASSERT_TRUE(pumpUntil(*engine, [&] { return host.reached(Call::kConnected); }, 10s)) << door.errorOutput();

    size_t sent = 0;
    EXPECT_TRUE(pumpUntil(*engine,
        [&] {
            sent += drainCount(videoPort);
            return sent >= 30 && host.local->count() >= 5;
        },
        20s))
        << sent << " video packets sent, " << host.local->count() << " pictures in the self-view, video ready "
        << host.videoReady << " times";
    // Long enough for a second report to come.
    pumpUntil(*engine, [] { return false; }, 500ms);
    EXPECT_EQ(host.videoReady, 1);
    EXPECT_EQ(host.audioReady, 1);
    EXPECT_EQ(host.remote->count(), 0);

    ASSERT_FALSE(host.reached(Call::kFailed));
    EXPECT_TRUE(call->Hangup());
    EXPECT_TRUE(pumpUntil(*engine, [&] { return host.reached(Call::kEnded); }, 10s));
    EXPECT_TRUE(pumpUntil(*engine, [&] { return !door.running(); }, 10s));
    EXPECT_EQ(door.wait(), 0) << door.output() << door.errorOutput();
    client::SipEngineFactory::Delete(engine);
}

// A stream whose pipeline is slow to start (its plugins loaded for the first
// time on a busy machine, a device slow to open) could not hear the far end
// before it ran: the engine ends a call as silent counting from then, not
// from when the stream began to be built.
TEST_F(MediaFixture, FarEndsSilenceIsCountedFromWhenTheStreamRuns) {
    REQUIRE_GST_ELEMENTS("mulawenc", "rtppcmupay", "mulawdec", "rtppcmudepay");
    // Opening a FIFO for writing waits for a reader: the sink holds the
    // stream's start until the test opens the other end.
    const std::string held = dir.file("held-sink");
    ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
    auto s = settings();
    s.audio.sinkDescription = "filesink location=" + held;
    auto media = makeMedia(s);
    UdpSocket silentPeer;
    media->apply(plan(StreamKind::Audio, "PCMU", 0, silentPeer.port()));
    pumpFor(*media, 1500ms);
    EXPECT_FALSE(media->lastReceived()) << "the stream ran before its sink could open";

    const auto released = std::chrono::steady_clock::now();
    const int reader = ::open(held.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const bool running = pumpUntil(*media, [&] { return media->lastReceived().has_value(); });
    EXPECT_TRUE(running);
    if (running) {
        EXPECT_GE(*media->lastReceived(), released)
            << "silent for " << std::chrono::duration<double>(released - *media->lastReceived()).count()
            << " s before the stream ran";
    }
    EXPECT_FALSE(saw(MediaEvent::Type::StreamFailed, StreamKind::Audio));
    media.reset();
    ::close(reader);
}

INSTANTIATE_TEST_SUITE_P(Offer, SilentFarEnd, ::testing::Values("recvonly", "sendrecv"),
                         [](const auto& info) { return std::string(info.param) == "recvonly" ? "ReceiveOnly" : "LateSender"; });

}  // namespace
}  // namespace pellix::test::media
