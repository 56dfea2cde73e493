// A whole call through the engine against sipp as the door station, whose
// media port echoes our RTP: the tone we capture must come back through the
// network, the jitter buffer and the decoder, and silence when muted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "MediaTestKit.h"
#include "SipEngineSDK/SipEngine.h"
#include "SipEngineSDK/media/GstCallMedia.h"

namespace pellix::test::media {
namespace {

using client::Call;

// Calls made while it lives capture `source` and play into `sink`.
class AudioDevicesForCalls {
public:
    AudioDevicesForCalls(std::string source, std::string sink) : before_(client::media::callMediaFactory()) {
        client::media::setCallMediaFactory([source, sink](const client::media::MediaSettings& settings) {
            auto s = settings;
            s.audio.sourceDescription = source;
            s.audio.sinkDescription = sink;
            return client::media::gstreamerCallMediaFactory()(s);
        });
    }
    ~AudioDevicesForCalls() { client::media::setCallMediaFactory(before_); }

private:
    client::media::CallMediaFactory before_;
};

std::string readFileOrEmpty(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct EchoCase {
    const char* name;
    const char* scenario;
    bool muted;
};

void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class SippEchoCall : public MediaFixture, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(SippEchoCall, DoorStationEchoesOurToneBackUnlessMuted) {
    const bool muted = GetParam().muted;
    REQUIRE_GST_ELEMENTS("mulawenc", "mulawdec", "rtppcmupay", "rtppcmudepay");
    const std::string played = dir.file("played.raw");
    AudioDevicesForCalls devices(toneSource(1000), rawSink(played));

    client::Config config;
    States states;
    auto* engine = startLoopbackEngine(config, states);
    ASSERT_NE(engine, nullptr);
    const uint16_t enginePort = static_cast<uint16_t>(config.transport.udpPort);

    Process door({"sipp", "-sf", sourceDir() + "/tests/sip_media/scenarios/" + GetParam().scenario + ".xml", "-i", "127.0.0.1",
                  "-p", std::to_string(freeRtpPort()), "-m", "1", "-nostdin", "-trace_err", "-error_file",
                  dir.file("errors.log"), "-timeout", "60", "-timeout_error", "-mi", "127.0.0.1", "-mp",
                  std::to_string(freeRtpPort()), "-rtp_echo", "-s", "1001",
                  "127.0.0.1:" + std::to_string(enginePort)});
    ASSERT_TRUE(pumpUntil(*engine, [&] { return states.reached(Call::kNewCall); }, 20s)) << door.errorOutput();
    Call* call = states.last;
    call->GetMediaSession()->GetAudioStream()->Mute(muted);
    ASSERT_TRUE(call->Answer(true, false));
    ASSERT_TRUE(pumpUntil(*engine, [&] { return states.reached(Call::kConnected); }, 10s)) << door.errorOutput();
    // Two seconds of sound back, whatever the echo loop's delay.
    ASSERT_TRUE(pumpUntil(*engine, [&] { return fileSize(played) > 32000; }, 60s))
        << "played " << fileSize(played) << " bytes; " << door.errorOutput();
    EXPECT_TRUE(call->Hangup());
    ASSERT_TRUE(pumpUntil(*engine, [&] { return states.reached(Call::kEnded); }, 10s));
    ASSERT_TRUE(pumpUntil(*engine, [&] { return !door.running(); }, 10s));
    EXPECT_EQ(door.wait(), 0) << door.output() << door.errorOutput();
    client::SipEngineFactory::Delete(engine);

    // The first 0.2 s are the loop filling up.
    const auto samples = readSamples(played, 1600);
    ASSERT_GT(samples.size(), 12000u);
    if (muted) {
        EXPECT_LT(rms(samples), 0.001);
    } else {
        EXPECT_GT(toneShare(samples, 8000, 1000), 0.8);
        EXPECT_LT(toneShare(samples, 8000, 1500), 0.05);
        // The source's sine at half scale has an RMS of about 0.35; G.711
        // there and back keeps it.
        EXPECT_NEAR(rms(samples), 0.35, 0.07);
    }
}

// A door station with RTCP feedback offers its audio and video on RTP/AVPF.
INSTANTIATE_TEST_SUITE_P(Mute, SippEchoCall,
                         ::testing::Values(EchoCase{"Open", "uac_audio_echo", false},
                                           EchoCase{"Muted", "uac_audio_echo", true},
                                           EchoCase{"FeedbackProfile", "uac_avpf_echo", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A call's media whose pipelines cannot stop until the test lets them: its
// sound goes to a named pipe nobody reads yet, so the sink's start blocks in
// opening it, and so does stopping the pipeline. The host hangs the call up;
// the engine's next answers (the next caller's 180) must not wait for that
// teardown, which ends once the pipe is read.
TEST_F(MediaFixture, AHungUpCallsSlowTeardownDoesNotHoldTheNextCallersRinging) {
    REQUIRE_GST_ELEMENTS("mulawenc", "mulawdec", "rtppcmupay", "rtppcmudepay");
    const std::string pipe = dir.file("played.fifo");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    AudioDevicesForCalls devices(toneSource(1000), rawSink(pipe));
    // Reads the pipe once let go, or after a while in any case, so that an
    // engine that waits for the teardown is seen to have waited rather than
    // left hanging; it keeps the pipe open until the test is done.
    std::atomic<bool> released{false}, finished{false};
    std::mutex releaseMutex;
    std::condition_variable releaseNow;
    std::thread reader([&] {
        {
            std::unique_lock lock(releaseMutex);
            releaseNow.wait_for(lock, 30s, [&] { return released.load(); });
        }
        released = true;
        const int fd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
        char buffer[4096];
        while (fd >= 0 && !finished) {
            if (::read(fd, buffer, sizeof buffer) <= 0) std::this_thread::sleep_for(10ms);
        }
        if (fd >= 0) ::close(fd);
    });
    struct StopReader {
        std::atomic<bool>& released;
        std::atomic<bool>& finished;
        std::condition_variable& wake;
        std::mutex& mutex;
        std::thread& thread;
        ~StopReader() {
            {
                std::lock_guard lock(mutex);
                released = true;
                finished = true;
            }
            wake.notify_all();
            client::media::awaitCallMediaTeardowns();
            thread.join();
        }
    } stopReader{released, finished, releaseNow, releaseMutex, reader};
    const auto release = [&] {
        {
            std::lock_guard lock(releaseMutex);
            released = true;
        }
        releaseNow.notify_all();
    };

    client::Config config;
    States states;
    auto* engine = startLoopbackEngine(config, states);
    ASSERT_NE(engine, nullptr);
    const uint16_t enginePort = static_cast<uint16_t>(config.transport.udpPort);
    const auto caller = [&](const std::string& name) {
        return std::make_unique<Process>(std::vector<std::string>{
            "sipp", "-sf", sourceDir() + "/tests/sip_media/scenarios/uac_audio_echo.xml", "-i", "127.0.0.1", "-p",
            std::to_string(freeRtpPort()), "-m", "1", "-nostdin", "-trace_msg", "-message_file",
            dir.file(name + ".log"), "-timeout", "60", "-mi", "127.0.0.1", "-mp", std::to_string(freeRtpPort()),
            "-rtp_echo", "-s", "1001", "127.0.0.1:" + std::to_string(enginePort)});
    };

    auto first = caller("first");
    ASSERT_TRUE(pumpUntil(*engine, [&] { return states.reached(Call::kNewCall); }, 20s)) << first->errorOutput();
    ASSERT_TRUE(states.last->Answer(true, false));
    ASSERT_TRUE(pumpUntil(*engine, [&] { return states.reached(Call::kConnected); }, 20s)) << first->errorOutput();
    EXPECT_TRUE(states.last->Hangup());
    ASSERT_TRUE(pumpUntil(*engine, [&] { return states.reached(Call::kEnded); }, 60s));

    auto second = caller("second");
    const auto rang = [&] { return readFileOrEmpty(dir.file("second.log")).find("SIP/2.0 180") != std::string::npos; };
    ASSERT_TRUE(pumpUntil(*engine, rang, 60s)) << second->errorOutput();
    EXPECT_FALSE(released.load()) << "the next caller rang only once the hung-up call's pipelines had stopped";
    release();
    ASSERT_EQ(std::count(states.seen.begin(), states.seen.end(), Call::kNewCall), 2);
    EXPECT_TRUE(states.last->Reject(486, 0));
    ASSERT_TRUE(pumpUntil(*engine, [&] { return !second->running(); }, 20s));
    client::SipEngineFactory::Delete(engine);
}

}  // namespace
}  // namespace pellix::test::media
