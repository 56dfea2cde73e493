// The SIP engine against sipp on loopback:
// - call set-up: 200 calls one after the other, time from MakeCall to the
//   host hearing of the connected state (6), next to sipp's own caller
//   against the same called party in the same run (INVITE sent to 200
//   received, from the time stamps of sipp's message log); each call is hung
//   up before the next; the engine's calls once with the null media and once
//   with GStreamer media (test sources and sinks) as the SDK runs them;
// (What a call leaves behind in memory: sip_engine_memory.cpp.)
// The engine is pumped without pause in the set-up rows (the SDK pumps it every 50 ms),
// so the figure is the engine's own latency, not the pump's.
// - answer and call latency as the SDK runs the engine (BM_LatencyAsTheSdkPumps):
//   a 50 ms timer on the thread's run loop, and the rounds the engine asks
//   for itself; no busy loop. Each iteration makes three calls in turn (the
//   order rotates): a sipp caller to sipp's called party (the reference for
//   both rows), a sipp caller to the engine, whose host answers at once
//   (INVITE sent to 200 received, from sipp's message log), and the engine
//   calling sipp's called party (MakeCall to the host hearing of state 6).
//   The called party's message log splits our calls' time in three:
//   MakeCall until it had the INVITE, its own INVITE-to-200 time (sipp's
//   pacing, as in the reference), its 200 leaving until the host heard.
//   Argument 0: null media or GStreamer media (test sources and sinks);
//   argument 1: quiet, or every core kept busy by spinning threads.
// - the door station's picture after we answer its video call
//   (BM_FirstPictureAfterOurAnswer): p50 and p95 from our 200 OK to the
//   first decoded picture, against a sender that answers PLI.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "SipBench.h"
#include "SipEngineSDK/SipEngine.h"
#include "SipEngineSDK/media/GstCallMedia.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace {

using namespace sipbench;

// Per Call-ID, the time of day (s) of the INVITE and of its 200 in sipp's
// message log, whichever way they went.
struct Exchange {
    double invite = -1, ok = -1;
};
std::map<std::string, Exchange> sippExchanges(const fs::path& log) {
    std::map<std::string, Exchange> out;
    forEachSippMessage(log, [&](double stamp, const std::string& first, const std::string& callId) {
        Exchange& e = out[callId];
        if (first.rfind("INVITE ", 0) == 0 && e.invite < 0) e.invite = stamp;
        else if (first.rfind("SIP/2.0 200", 0) == 0 && e.invite >= 0 && e.ok < 0) e.ok = stamp;
    });
    return out;
}

// The time of day in seconds, as sipp writes it in its message log.
double timeOfDay() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    tm local{};
    ::localtime_r(&tv.tv_sec, &local);
    return local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + static_cast<double>(tv.tv_usec) / 1e6;
}

// INVITE sent -> 200 received per Call-ID, in ms, from sipp's message log.
std::vector<double> sippSetUpTimes(const fs::path& log) {
    std::map<std::string, double> invites;
    std::vector<double> out;
    forEachSippMessage(log, [&](double stamp, const std::string& first, const std::string& id) {
        if (first.rfind("INVITE ", 0) == 0) invites.emplace(id, stamp);
        else if (first.rfind("SIP/2.0 200", 0) == 0 && invites.count(id)) {
            out.push_back((stamp - invites[id]) * 1000);
            invites.erase(id);
        }
    });
    return out;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_CallSetUp(benchmark::State& state) {
    const int calls = 200;
    fs::path dir = fs::temp_directory_path() / ("pellix-sip-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (auto _ : state) {
        // sipp calling sipp.
        int sippUas = freeUdpPort();
        std::vector<double> sippTimes;
        {
            Sipp uas({"-sn", "uas", "-p", std::to_string(sippUas), "-m", std::to_string(calls)}, dir);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            Sipp uac({"-sn", "uac", "127.0.0.1:" + std::to_string(sippUas), "-p", std::to_string(freeUdpPort()), "-m",
                      std::to_string(calls), "-l", "1", "-r", "1000", "-trace_msg", "-message_file",
                      (dir / "uac_messages.log").string()},
                     dir);
            uac.wait();
        }
        sippTimes = sippSetUpTimes(dir / "uac_messages.log");
        // The engine calling the same kind of called party.
        int uasPort = freeUdpPort();
        Sipp uas({"-sn", "uas", "-p", std::to_string(uasPort), "-m", std::to_string(calls)}, dir);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto ourCalls = [&](int port) {
            Engine e;
            auto* profile = e.engine->GetSipProfileManager()->CreateProfile("bench");
            profile->SetUserName("1001");
            profile->SetDomain(("127.0.0.1:" + std::to_string(port)).c_str());
            std::vector<double> times;
            for (int i = 0; i < calls; ++i) {
                double ms = e.call(profile);
                if (ms >= 0) times.push_back(ms);
            }
            return times;
        };
        std::vector<double> ours = ourCalls(uasPort);
        state.counters["calls_connected"] = static_cast<double>(ours.size());
        state.counters["ours_p50_ms"] = percentile(ours, 0.5);
        state.counters["ours_p95_ms"] = percentile(ours, 0.95);
        {
            int mediaUasPort = freeUdpPort();
            Sipp mediaUas({"-sn", "uas", "-p", std::to_string(mediaUasPort), "-m", std::to_string(calls)}, dir);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            client::media::setCallMediaFactory([](const client::media::MediaSettings& settings) {
                auto s = settings;
                s.audio.sourceDescription = "audiotestsrc is-live=true wave=sine";
                s.audio.sinkDescription = "fakesink";
                return client::media::gstreamerCallMediaFactory()(s);
            });
            std::vector<double> withMedia = ourCalls(mediaUasPort);
            client::media::setCallMediaFactory({});
            state.counters["media_calls_connected"] = static_cast<double>(withMedia.size());
            state.counters["media_p50_ms"] = percentile(withMedia, 0.5);
            state.counters["media_p95_ms"] = percentile(withMedia, 0.95);
        }
        state.counters["sipp_p50_ms"] = percentile(sippTimes, 0.5);
        state.counters["sipp_p95_ms"] = percentile(sippTimes, 0.95);
        state.counters["sipp_calls"] = static_cast<double>(sippTimes.size());
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_CallSetUp)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Every core busy with a spinning thread while it lives.
class CpuLoad {
public:
    explicit CpuLoad(bool on) {
        if (!on) return;
        for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
            threads_.emplace_back([this] {
                unsigned long spin = 0;
                while (!stop_.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++spin);
            });
    }
    ~CpuLoad() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

void BM_LatencyAsTheSdkPumps(benchmark::State& state) {
    const bool gstMedia = state.range(0) != 0;
    const int calls = 100;
    fs::path dir = fs::temp_directory_path() / ("pellix-sip-bench-l-" + std::to_string(getpid()));
    fs::create_directories(dir);
    if (gstMedia) {
        client::media::setCallMediaFactory([](const client::media::MediaSettings& settings) {
            auto s = settings;
            s.audio.sourceDescription = "audiotestsrc is-live=true wave=sine";
            s.audio.sinkDescription = "fakesink";
            return client::media::gstreamerCallMediaFactory()(s);
        });
    }
    for (auto _ : state) {
        const int calleePort = freeUdpPort();
        // The called party logs when our INVITE reached it and when its 200
        // left, which splits our calls' time into the engine's and the wire's.
        const fs::path calleeLog = dir / "uas_messages.log";
        Sipp callee({"-sn", "uas", "-p", std::to_string(calleePort), "-trace_msg", "-message_file", calleeLog.string()},
                    dir);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));

        client::Config config;
        const int enginePort = freeUdpPort();
        config.transport.udpPort = enginePort;
        client::setText(config.transport.ipv4BindAddress, "127.0.0.1");
        client::setText(config.media.audioCodecs, "opus,pcma,pcmu");
        client::SipEngine* engine = client::SipEngineFactory::Create(config);
        engine->Initialize();
        struct Host : client::CallStateObserver {
            int state = -1;
            Clock::time_point connectedAt{};
            double connectedOfDay = 0;
            void OnCallStateChange(client::Call* call, client::Call::CallState s) override {
                state = s;
                if (s == client::Call::kConnected) {
                    connectedAt = Clock::now();
                    connectedOfDay = timeOfDay();
                }
                // The resident's app answers a door call as soon as it hears of it.
                if (s == client::Call::kNewCall && call->GetDirection() == client::Call::kIncoming)
                    call->Answer(true, false);
            }
            void OnDtmf(client::Call*, const char*) override {}
            void OnMediaStreamUpdate(client::Call*, client::CallMediaStreamType, client::Call::MediaDirection) override {}
        } host;
        engine->GetCallManager()->AddObserver(&host);
        engine->GetCallManager()->SetAutoRinging(1);
        auto* profile = engine->GetSipProfileManager()->CreateProfile("bench");
        profile->SetUserName("1001");
        profile->SetDomain(("127.0.0.1:" + std::to_string(calleePort)).c_str());
        // As the SDK pumps it.
        auto pump = pellix::platform::Timer::scheduled(0.05, true, [engine](pellix::platform::Timer&) {
            engine->ProcessEvents();
        });
        auto loop = pellix::platform::RunLoop::current();
        auto runUntil = [&](const std::function<bool()>& done) { return loop->runUntil(done, 20.0); };

        CpuLoad load(state.range(1) != 0);
        std::vector<double> reference, answered, connected;
        // Each of our calls: time of day at MakeCall and when the host heard of state 6.
        std::vector<std::pair<double, double>> ourWindows;
        int failures = 0;
        // A sipp caller's INVITE-to-200 time to `port`, or -1.
        auto sippCall = [&](int port) {
            const fs::path log = dir / "uac_messages.log";
            fs::remove(log);
            Sipp caller({"-sn", "uac", "127.0.0.1:" + std::to_string(port), "-p", std::to_string(freeUdpPort()), "-m",
                         "1", "-trace_msg", "-message_file", log.string(), "-timeout", "20", "-timeout_error"},
                        dir);
            if (!runUntil([&] { return caller.exited(); })) return -1.0;
            const auto times = sippSetUpTimes(log);
            return times.size() == 1 ? times[0] : -1.0;
        };
        auto ourCall = [&] {
            host.state = -1;
            const double startOfDay = timeOfDay();
            const auto start = Clock::now();
            client::Call* c = engine->GetCallManager()->MakeCall(profile, "service", "", false, 1, false, 0, {});
            if (!c || !runUntil([&] { return host.state == 6 || host.state == 2 || host.state == 3; }) || host.state != 6)
                return -1.0;
            const double ms = std::chrono::duration<double, std::milli>(host.connectedAt - start).count();
            ourWindows.emplace_back(startOfDay, host.connectedOfDay);
            c->Hangup();
            runUntil([&] { return host.state == 7; });
            return ms;
        };
        for (int i = 0; i < calls; ++i) {
            for (int k = 0; k < 3; ++k) {
                double ms = -1;
                std::vector<double>* into = nullptr;
                switch ((i + k) % 3) {
                case 0: ms = sippCall(calleePort), into = &reference; break;
                case 1:
                    host.state = -1;
                    ms = sippCall(enginePort), into = &answered;
                    runUntil([&] { return host.state == 7; });
                    break;
                default: ms = ourCall(), into = &connected; break;
                }
                if (ms < 0) ++failures;
                else into->push_back(ms);
            }
        }
        pump->invalidate();
        client::SipEngineFactory::Delete(engine);
        state.counters["failures"] = failures;
        const double sippP50 = percentile(reference, 0.5);
        state.counters["sipp_p50_ms"] = sippP50;
        state.counters["sipp_p95_ms"] = percentile(reference, 0.95);
        state.counters["answer_p50_ms"] = percentile(answered, 0.5);
        state.counters["answer_p95_ms"] = percentile(answered, 0.95);
        state.counters["call_p50_ms"] = percentile(connected, 0.5);
        state.counters["call_p95_ms"] = percentile(connected, 0.95);
        // Our calls split: MakeCall until the called party had the INVITE,
        // its INVITE-to-200 time, and its 200 leaving until the host heard of
        // state 6 (the engine's share is the first and last).
        std::vector<double> toInvite, calleeTime, fromOk;
        const auto exchanges = sippExchanges(calleeLog);
        for (const auto& [from, to] : ourWindows)
            for (const auto& [id, e] : exchanges)
                if (e.invite >= from && e.invite <= to && e.ok >= e.invite) {
                    toInvite.push_back((e.invite - from) * 1000);
                    calleeTime.push_back((e.ok - e.invite) * 1000);
                    fromOk.push_back((to - e.ok) * 1000);
                    break;
                }
        state.counters["call_to_invite_p50_ms"] = percentile(toInvite, 0.5);
        state.counters["call_callee_p50_ms"] = percentile(calleeTime, 0.5);
        state.counters["call_from_200_p50_ms"] = percentile(fromOk, 0.5);
        state.counters["answer_vs_sipp"] = sippP50 > 0 ? percentile(answered, 0.5) / sippP50 : 0;
        state.counters["call_vs_sipp"] = sippP50 > 0 ? percentile(connected, 0.5) / sippP50 : 0;
    }
    client::media::setCallMediaFactory({});
    fs::remove_all(dir);
}
BENCHMARK(BM_LatencyAsTheSdkPumps)
    ->ArgNames({"gst_media", "loaded"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();


// The door station that calls the resident with audio and H.264 video: its
// video goes to [video_port] (where its camera's RTCP comes in on the next
// port); it waits for our BYE.
const char* const kVideoDoorStation = R"(<?xml version="1.0" encoding="UTF-8"?>
<scenario name="bench_video_door_station">
  <send retrans="500"><![CDATA[
INVITE sip:[service]@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:2001@[local_ip]:[local_port]>;tag=[pid]uac[call_number]
To: <sip:[service]@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: <sip:2001@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Type: application/sdp
Content-Length: [len]

v=0
o=door 1 1 IN IP4 127.0.0.1
s=-
c=IN IP4 127.0.0.1
t=0 0
m=audio [media_port] RTP/AVP 0
a=rtpmap:0 PCMU/8000
m=video [video_port] RTP/AVP 96
a=rtpmap:96 H264/90000
a=fmtp:96 profile-level-id=42e01f;packetization-mode=1
a=rtcp-fb:96 nack pli
]]></send>
  <recv response="100" optional="true"/>
  <recv response="180"/>
  <recv response="200" rrs="true"/>
  <send><![CDATA[
ACK [next_url] SIP/2.0
[last_Via:]
From: <sip:2001@[local_ip]:[local_port]>;tag=[pid]uac[call_number]
[last_To:]
Call-ID: [call_id]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv request="BYE" timeout="30000"/>
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
</scenario>
)";

// The door station's picture after we answer its call: sipp calls the engine
// with audio and H.264 video; the door station's camera (gst-launch, 640x480
// at 17 frames/s, a keyframe every 10 s, answering PLI and FIR) sends through
// a relay that passes its RTP on only from our answer, so that its stream is
// mid-way between keyframes when ours begins, as a door station's is that
// has been streaming since it rang. The resident answers after 1 s of
// ringing; the host starts the call's video when it hears the video stream
// is ready, as the SDK's call manager does, and the engine is pumped as the
// SDK pumps it. Measured: from Answer (the 200 OK leaves in that round) to
// the first picture in the remote renderer.
// Goal: 300 ms, p50 and p95. The load average is printed beside: the figure
// moves with what else the machine runs. Argument 1: as the machine is, or
// every core kept busy by spinning threads besides.
void BM_FirstPictureAfterOurAnswer(benchmark::State& state) {
    const int calls = static_cast<int>(state.range(0));
    CpuLoad load(state.range(1) != 0);
    constexpr auto kRinging = std::chrono::milliseconds(1000);
    fs::path dir = fs::temp_directory_path() / ("pellix-sip-bench-p-" + std::to_string(getpid()));
    fs::create_directories(dir);
    { std::ofstream(dir / "door.xml") << kVideoDoorStation; }
    std::atomic<int> ourVideoPort{0};
    client::media::setCallMediaFactory([&ourVideoPort](const client::media::MediaSettings& settings) {
        auto s = settings;
        s.audio.sourceDescription = "audiotestsrc is-live=true wave=sine";
        s.audio.sinkDescription = "fakesink";
        s.cameras = {"videotestsrc is-live=true pattern=ball"};
        auto media = client::media::gstreamerCallMediaFactory()(s);
        ourVideoPort = media->localPort(client::media::StreamKind::Video);
        return media;
    });
    double loadBefore[3] = {0, 0, 0};
    ::getloadavg(loadBefore, 3);
    std::vector<double> ms;
    int failures = 0;
    for (auto _ : state) {
        client::Config config;
        const int enginePort = freeUdpPort();
        config.transport.udpPort = enginePort;
        client::setText(config.transport.ipv4BindAddress, "127.0.0.1");
        client::setText(config.media.audioCodecs, "pcmu");
        client::setText(config.media.videoCodecs, "h264");
        client::SipEngine* engine = client::SipEngineFactory::Create(config);
        engine->Initialize();
        struct Renderer : client::media::VideoRenderer {
            std::atomic<int> frames{0};
            Clock::time_point first{};
            void renderFrame(const client::media::VideoFrame&) override {
                if (frames++ == 0) first = Clock::now();
            }
        };
        struct Host : client::CallStateObserver {
            int state = -1;
            client::Call* call = nullptr;
            std::shared_ptr<Renderer> remote;
            bool drawn = false;
            void OnCallStateChange(client::Call* c, client::Call::CallState s) override {
                state = s;
                if (s == client::Call::kNewCall) call = c, drawn = false;
            }
            void OnDtmf(client::Call*, const char*) override {}
            // As the SDK's call manager starts a call's video: once a call.
            void OnMediaStreamUpdate(client::Call* c, client::CallMediaStreamType type, client::Call::MediaDirection) override {
                if (type != client::kVideoStream || !remote || drawn) return;
                drawn = true;
                auto* video = c->GetMediaSession()->GetVideoStream();
                video->SetDirection(client::VideoStream::kStopped);
                video->Start(0, 0, 0, nullptr, remote, 0, 640, 480, 512, 17);
                video->SetDirection(client::VideoStream::kSendRecv);
            }
        } host;
        engine->GetCallManager()->AddObserver(&host);
        engine->GetCallManager()->SetAutoRinging(1);
        // As the SDK pumps it: a 50 ms timer on the thread's run loop, and
        // the rounds the engine asks for itself. Pictures reach the renderer
        // in those rounds, as the host sees them.
        auto pump = pellix::platform::Timer::scheduled(0.05, true, [engine](pellix::platform::Timer&) {
            engine->ProcessEvents();
        });
        auto loop = pellix::platform::RunLoop::current();
        auto pumpUntil = [&](const std::function<bool()>& done, Clock::duration timeout) {
            return loop->runUntil(done, std::chrono::duration<double>(timeout).count());
        };

        // The door station's camera sends to the relay; its RTCP comes in
        // next to the video port its SDP names.
        const int videoPort = freeUdpPort() & ~1;
        const int relay = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(relay, reinterpret_cast<sockaddr*>(&where), sizeof where);
        socklen_t length = sizeof where;
        ::getsockname(relay, reinterpret_cast<sockaddr*>(&where), &length);
        const int relayPort = ntohs(where.sin_port);
        timeval wait{0, 20000};
        ::setsockopt(relay, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        std::atomic<bool> open{false}, stop{false};
        std::thread forward([&] {
            char buffer[2048];
            while (!stop) {
                const ssize_t n = ::recv(relay, buffer, sizeof buffer, 0);
                if (n <= 0 || !open) continue;
                sockaddr_in to = where;
                to.sin_port = htons(static_cast<uint16_t>(ourVideoPort.load()));
                ::sendto(relay, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            }
        });
        GstLaunch camera(
            "rtpbin name=b rtp-profile=avpf videotestsrc is-live=true pattern=smpte ! "
            "video/x-raw,width=640,height=480,framerate=17/1 ! x264enc tune=zerolatency speed-preset=ultrafast "
            "bitrate=512 key-int-max=170 ! rtph264pay pt=96 config-interval=-1 ! b.send_rtp_sink_0 b.send_rtp_src_0 ! "
            "udpsink host=127.0.0.1 port=" + std::to_string(relayPort) +
            " udpsrc address=127.0.0.1 port=" + std::to_string(videoPort + 1) + " ! b.recv_rtcp_sink_0");
        Sipp door({"-sf", (dir / "door.xml").string(), "-p", std::to_string(freeUdpPort()), "-m", std::to_string(calls),
                   "-l", "1", "-r", "50", "-mp", std::to_string(freeUdpPort()), "-key", "video_port",
                   std::to_string(videoPort), "-s", "1001", "-timeout", "600", "127.0.0.1:" + std::to_string(enginePort)},
                  dir);
        for (int i = 0; i < calls; ++i) {
            host.call = nullptr;
            host.state = -1;
            host.remote = std::make_shared<Renderer>();
            if (!pumpUntil([&] { return host.call != nullptr; }, std::chrono::seconds(20))) {
                ++failures;
                break;
            }
            pumpUntil([] { return false; }, kRinging);
            client::Call* call = host.call;
            const auto answered = Clock::now();
            open = true;
            call->Answer(true, true);
            if (pumpUntil([&] { return host.remote->frames > 0 || host.state == 2 || host.state == 7; }, std::chrono::seconds(15)) &&
                host.remote->frames > 0)
                ms.push_back(std::chrono::duration<double, std::milli>(host.remote->first - answered).count());
            else
                ++failures;
            call->Hangup();
            pumpUntil([&] { return host.state == 7 || host.state == 2; }, std::chrono::seconds(10));
            open = false;
        }
        pump->invalidate();
        stop = true;
        forward.join();
        ::close(relay);
        client::SipEngineFactory::Delete(engine);
    }
    double loadAfter[3] = {0, 0, 0};
    ::getloadavg(loadAfter, 3);
    client::media::setCallMediaFactory({});
    fs::remove_all(dir);
    state.counters["failures"] = failures;
    state.counters["first_picture_p50_ms"] = percentile(ms, 0.5);
    state.counters["first_picture_p95_ms"] = percentile(ms, 0.95);
    state.counters["load_average"] = (loadBefore[0] + loadAfter[0]) / 2;
    std::sort(ms.begin(), ms.end());
    std::printf("First picture after our 200 OK, each call (ms):");
    for (double x : ms) std::printf(" %.0f", x);
    std::printf("\n");
    std::printf("First picture after our 200 OK: p50 %.0f ms, p95 %.0f ms over %zu calls (goal 300 ms); "
                "load average %.1f before, %.1f after\n",
                percentile(ms, 0.5), percentile(ms, 0.95), ms.size(), loadBefore[0], loadAfter[0]);
}
BENCHMARK(BM_FirstPictureAfterOurAnswer)
    ->ArgNames({"calls", "loaded"})
    ->Args({20, 0})
    ->Args({20, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();


}  // namespace

BENCHMARK_MAIN();
