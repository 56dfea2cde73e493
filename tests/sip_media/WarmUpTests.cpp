// The first door call of a fresh machine: GStreamer builds its registry of
// plugins the first time it starts, which takes seconds. The engine must
// have that done, and the elements of a call loaded, once it has started and
// before any call comes, without holding up Initialize() or the thread that
// pumps it. Seen in a child process whose registry is a fresh file, so that
// neither this process's GStreamer nor the machine's registry hides it.
#include <linux/limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "MediaTestKit.h"
#include "SipEngineSDK/SipEngine.h"

namespace pellix::test::media {
namespace {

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
    const auto deadline = std::chrono::steady_clock::now() + 30s;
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

}  // namespace
}  // namespace pellix::test::media
