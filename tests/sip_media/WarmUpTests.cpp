// The first door call of a fresh machine: GStreamer builds its registry of
// plugins the first time it starts, which takes seconds. The engine must
// have that done, and the elements of a call loaded, once it has started and
// before any call comes, without holding up Initialize() or the thread that
// pumps it. Seen in a child process whose registry is a fresh file, so that
// neither this process's GStreamer nor the machine's registry hides it.
#include <link.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "MediaTestKit.h"
#include "SipEngineSDK/SipEngine.h"
#include "SipEngineSDK/SofiaEngine.h"
#include "SipEngineSDK/media/GstCallMedia.h"

namespace pellix::test::media {
namespace {

using client::Call;

bool fileHasBytes(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

bool loaded(const char* element) {
    GstPluginFeature* feature = gst_registry_lookup_feature(gst_registry_get(), element);
    if (!feature) return false;
    GstPlugin* plugin = gst_plugin_feature_get_plugin(feature);
    gst_object_unref(feature);
    if (!plugin) return false;
    const bool yes = gst_plugin_is_loaded(plugin);
    gst_object_unref(plugin);
    return yes;
}

// Pumps `engine` on this thread until `done` or `timeout`; whether done.
bool pumpEngineUntil(client::SipEngine& engine, const std::function<bool()>& done, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        engine.ProcessEvents();
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// Calls send a 1 kHz tone and write what they hear to `played`.
void playToneAndRecord(const std::string& played) {
    client::media::setCallMediaFactory([played](const client::media::MediaSettings& settings) {
        auto s = settings;
        s.audio.sourceDescription = toneSource(1000);
        s.audio.sinkDescription = rawSink(played);
        return client::media::gstreamerCallMediaFactory()(s);
    });
}

TEST(GstWarmUpChild, EngineStartBuildsTheRegistryAndLoadsTheCallElementsAside) {
    const char* registry = std::getenv("PELLIX_WARM_CHILD");
    if (!registry) GTEST_SKIP() << "child of GstWarmUp.FirstCallOfAFreshMachineFindsGStreamerReady";
    ASSERT_FALSE(fileHasBytes(registry));
    client::Config config;
    config.transport.udpPort = 0;
    client::setText(config.transport.ipv4BindAddress, "127.0.0.1");
    client::setText(config.media.audioCodecs, "PCMU,PCMA");
    client::setText(config.media.videoCodecs, "H264");
    auto* engine = client::SipEngineFactory::Create(config);
    ASSERT_TRUE(engine->Initialize());
    EXPECT_FALSE(fileHasBytes(registry)) << "Initialize() waited for GStreamer's registry";

    // No call is made: the engine is only pumped, as the SDK's timer does.
    // Building a registry takes seconds on an idle machine, a minute or
    // more on a busy one.
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while (!fileHasBytes(registry) && std::chrono::steady_clock::now() < deadline) {
        engine->ProcessEvents();
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(fileHasBytes(registry)) << "GStreamer's registry is built only when a call comes";
    ASSERT_TRUE(client::media::ensureGstreamer());
    const std::vector<const char*> elements = {"rtpbin", "udpsrc", "udpsink", "appsink", "x264enc", "avdec_h264",
                                               "rtph264depay", "rtppcmupay", "videoconvert"};
    for (const char* element : elements) {
        if (!client::media::gstElementAvailable(element)) continue;
        bool ready = false;
        while (!(ready = loaded(element)) && std::chrono::steady_clock::now() < deadline) {
            engine->ProcessEvents();
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(ready) << element << " is loaded only when a call needs it";
    }
    client::SipEngineFactory::Delete(engine);
}

TEST(GstWarmUp, FirstCallOfAFreshMachineFindsGStreamerReady) {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    TempDir dir;
    const std::string registry = dir.file("registry.bin");
    Process child({self, "--gtest_filter=GstWarmUpChild.*"},
                  {{"PELLIX_WARM_CHILD", registry}, {"GST_REGISTRY", registry}});
    const int status = child.wait();
    const std::string output = child.output();
    EXPECT_EQ(status, 0) << output << child.errorOutput();
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// The real plugin scanner of GStreamer, which builds its registry.
std::string pluginScanner() {
    std::string dir;
    if (FILE* p = ::popen("pkg-config --variable=pluginscannerdir gstreamer-1.0 2>/dev/null", "r")) {
        char line[PATH_MAX] = {};
        if (std::fgets(line, sizeof line, p)) dir = line;
        ::pclose(p);
    }
    while (!dir.empty() && (dir.back() == '\n' || dir.back() == ' ')) dir.pop_back();
    const std::string scanner = dir + "/gst-plugin-scanner";
    return !dir.empty() && ::access(scanner.c_str(), X_OK) == 0 ? scanner : std::string();
}

int countIn(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Callers ring while GStreamer builds a fresh registry, which the parent
// below holds unfinished (its plugin scanner waits for a file) until this
// side has seen what it must: every caller within the bound hears 180 and
// the rest 486 with the registry still unbuilt, so the engine's thread
// answered them without waiting for it. The host answers a call then too;
// once the registry is let go, that call connects and carries sound.
TEST(GstFreshStartChild, CallersAreAnsweredWhileTheRegistryIsBuiltAndTheAnsweredOneCarriesSound) {
    const char* go = std::getenv("PELLIX_REGISTRY_GO");
    const char* registry = std::getenv("GST_REGISTRY");
    if (!go || !registry) GTEST_SKIP() << "child of GstFreshStart.CallersArriveWhileGStreamerBuildsItsRegistry";
    ASSERT_FALSE(fileHasBytes(registry));
    TempDir dir;
    const std::string played = dir.file("played.raw");
    playToneAndRecord(played);
    client::Config config;
    States states;
    auto* engine = startLoopbackEngine(config, states);
    ASSERT_NE(engine, nullptr);
    const uint16_t enginePort = static_cast<uint16_t>(config.transport.udpPort);
    const auto pumpUntil = [engine](const std::function<bool()>& done, std::chrono::seconds timeout) {
        return pumpEngineUntil(*engine, done, timeout);
    };

    const int bound = client::SofiaEngine::kMaxLiveCalls;
    const int callers = bound + 2;
    const std::string messages = dir.file("messages.log");
    Process door({"sipp", "-sf", sourceDir() + "/tests/sip_media/scenarios/uac_audio_echo.xml", "-i", "127.0.0.1",
                  "-p", std::to_string(freeRtpPort()), "-m", std::to_string(callers), "-l", std::to_string(callers),
                  "-r", "50", "-nostdin", "-trace_msg", "-message_file", messages, "-trace_err", "-error_file",
                  dir.file("errors.log"), "-timeout", "90", "-mi", "127.0.0.1", "-mp", std::to_string(freeRtpPort()),
                  "-rtp_echo", "-s", "1001", "127.0.0.1:" + std::to_string(enginePort)});
    const auto log = [&] {
        std::ifstream in(messages);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    ASSERT_TRUE(pumpUntil([&] {
        const std::string m = log();
        return countIn(m, "SIP/2.0 180") >= bound && countIn(m, "SIP/2.0 486") >= callers - bound;
    }, 60s)) << log() << door.errorOutput();
    EXPECT_FALSE(client::media::gstreamerReady());
    EXPECT_FALSE(fileHasBytes(registry)) << "the answers waited for the registry";
    ASSERT_EQ(std::count(states.seen.begin(), states.seen.end(), Call::kNewCall), bound);

    const auto calls = engine->GetCallManager()->GetCalls();
    ASSERT_EQ(static_cast<int>(calls.size()), bound);
    Call* answered = calls.front();
    ASSERT_TRUE(answered->Answer(true, false));
    for (Call* other : calls) {
        if (other != answered) {
            EXPECT_TRUE(other->Reject(486, 0));
        }
    }
    EXPECT_FALSE(client::media::gstreamerReady()) << "answered too late to show anything";

    writeFile(go, "");
    ASSERT_TRUE(pumpUntil([&] { return states.reached(Call::kConnected); }, 60s)) << log();
    // A second of sound back through the door station's echo.
    ASSERT_TRUE(pumpUntil([&] { return fileSize(played) > 16000; }, 30s)) << "played " << fileSize(played);
    EXPECT_TRUE(answered->Hangup());
    ASSERT_TRUE(pumpUntil([&] { return states.reached(Call::kEnded); }, 10s));
    client::SipEngineFactory::Delete(engine);
    const auto samples = readSamples(played, 1600);
    EXPECT_GT(toneShare(samples, 8000, 1000), 0.8);
}

TEST(GstFreshStart, CallersArriveWhileGStreamerBuildsItsRegistry) {
    REQUIRE_GST_ELEMENTS("mulawenc", "mulawdec", "rtppcmupay", "rtppcmudepay");
    const std::string scanner = pluginScanner();
    if (scanner.empty()) GTEST_SKIP() << "GStreamer's plugin scanner is not where pkg-config says";
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    TempDir dir;
    const std::string go = dir.file("go");
    // The scanner is held until the child lets it go, or a minute at most.
    const std::string heldScanner = dir.file("held-scanner.sh");
    writeFile(heldScanner, "#!/bin/sh\ni=0\nwhile [ ! -e '" + go + "' ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i+1)); done\n"
                           "exec '" + scanner + "' \"$@\"\n");
    ASSERT_EQ(::chmod(heldScanner.c_str(), 0755), 0);
    Process child({self, "--gtest_filter=GstFreshStartChild.*"}, {{"GST_REGISTRY", dir.file("registry.bin")},
                                                                  {"GST_PLUGIN_SCANNER", heldScanner},
                                                                  {"GST_REGISTRY_FORK", "yes"},
                                                                  {"PELLIX_REGISTRY_GO", go}});
    const int status = child.wait();
    const std::string output = child.output();
    EXPECT_EQ(status, 0) << output << child.errorOutput();
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// The first caller rings while the engine's start has GStreamer load the
// call elements' plugins, a machine's registry being warm. Loading a plugin
// holds the dynamic loader, which a new thread needs too. Here the loading
// is held for as long as the test likes: once GStreamer itself is up, a
// thread of the test waits inside dl_iterate_phdr, which the next plugin's
// loading needs while it holds the loader. The engine's thread is seen to
// wait for nothing that loading holds: the caller hears 180 and the host's
// answer is taken while it is held. Once it is let go, the call connects
// and carries sound.
TEST(GstLoaderHeldChild, FirstCallerHearsRingingWhileThePluginsLoad) {
    if (!std::getenv("PELLIX_LOADER_CHILD")) GTEST_SKIP() << "child of GstLoaderHeld.FirstCallerHearsRingingWhileThePluginsLoad";
    TempDir dir;
    const std::string played = dir.file("played.raw");
    playToneAndRecord(played);
    static std::atomic<bool> held{false}, letGo{false};
    // Both made before the engine starts: no thread of the test is made
    // while the loading is held. The watchdog lets go after a minute
    // whatever happens, so that a thread that waits for the loader shows as
    // a failure rather than a hang.
    std::thread holder([] {
        while (!gst_is_initialized() && !letGo) std::this_thread::sleep_for(100us);
        dl_iterate_phdr(
            [](dl_phdr_info*, std::size_t, void*) {
                held = true;
                while (!letGo) std::this_thread::sleep_for(2ms);
                return 1;
            },
            nullptr);
    });
    std::thread watchdog([] {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!letGo && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        letGo = true;
    });

    client::Config config;
    States states;
    auto* engine = startLoopbackEngine(config, states);
    ASSERT_NE(engine, nullptr);
    const auto pumpUntil = [engine](const std::function<bool()>& done, std::chrono::seconds timeout) {
        return pumpEngineUntil(*engine, done, timeout);
    };
    ASSERT_TRUE(pumpUntil([] { return held.load(); }, 90s));
    const std::string messages = dir.file("messages.log");
    Process door({"sipp", "-sf", sourceDir() + "/tests/sip_media/scenarios/uac_audio_echo.xml", "-i", "127.0.0.1",
                  "-p", std::to_string(freeRtpPort()), "-m", "1", "-nostdin", "-trace_msg", "-message_file", messages,
                  "-trace_err", "-error_file", dir.file("errors.log"), "-timeout", "90", "-mi", "127.0.0.1", "-mp",
                  std::to_string(freeRtpPort()), "-rtp_echo", "-s", "1001",
                  "127.0.0.1:" + std::to_string(config.transport.udpPort)});
    const auto log = [&] {
        std::ifstream in(messages);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    ASSERT_TRUE(pumpUntil([&] { return log().find("SIP/2.0 180") != std::string::npos; }, 90s)) << log();
    EXPECT_FALSE(letGo) << "the 180 waited for the loader";
    ASSERT_TRUE(states.last);
    ASSERT_TRUE(states.last->Answer(true, false));
    pumpUntil([] { return false; }, 1s);
    EXPECT_FALSE(letGo) << "the answer waited for the loader";
    EXPECT_FALSE(client::media::gstreamerReady()) << "the plugins had loaded before the loader was held";

    letGo = true;
    holder.join();
    watchdog.join();
    ASSERT_TRUE(pumpUntil([&] { return states.reached(Call::kConnected); }, 60s)) << log();
    ASSERT_TRUE(pumpUntil([&] { return fileSize(played) > 16000; }, 30s)) << "played " << fileSize(played);
    EXPECT_TRUE(states.last->Hangup());
    ASSERT_TRUE(pumpUntil([&] { return states.reached(Call::kEnded); }, 10s));
    client::SipEngineFactory::Delete(engine);
    EXPECT_GT(toneShare(readSamples(played, 1600), 8000, 1000), 0.8);
}

TEST(GstLoaderHeld, FirstCallerHearsRingingWhileThePluginsLoad) {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    Process child({self, "--gtest_filter=GstLoaderHeldChild.*"}, {{"PELLIX_LOADER_CHILD", "1"}});
    const int status = child.wait();
    const std::string output = child.output();
    EXPECT_EQ(status, 0) << output << child.errorOutput();
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace pellix::test::media
