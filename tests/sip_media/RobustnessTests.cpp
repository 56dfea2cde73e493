// Ports, plans the media cannot carry, hostile input and tearing down a
// call while packets still arrive.
#include "MediaTestKit.h"
#include "SipEngineSDK/media/StreamThreads.h"

#include <arpa/inet.h>

#include <cstring>
#include <filesystem>
#include <set>

namespace pellix::test::media {
namespace {

using client::media::Direction;
using client::media::StreamPlan;

// Checks four ports, audio and video of two media objects. Each must be nonzero, even, and bound
// together with the next port. After sorting, adjacent_find finding no equal neighbours means all
// four are distinct.
TEST_F(MediaFixture, PortsAreEvenPairsBoundAtCreationAndFreedAtDestruction) {
    auto first = makeMedia(settings());
    auto second = makeMedia(settings());
    std::vector<uint16_t> ports;
    for (auto* media : {first.get(), second.get()})
        for (StreamKind kind : {StreamKind::Audio, StreamKind::Video}) ports.push_back(media->localPort(kind));
    for (uint16_t port : ports) {
        ASSERT_NE(port, 0);
        EXPECT_EQ(port % 2, 0) << port;
        EXPECT_FALSE(udpPortFree(port)) << "RTP " << port;
        EXPECT_FALSE(udpPortFree(port + 1)) << "RTCP " << port + 1;
    }
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(std::adjacent_find(ports.begin(), ports.end()), ports.end());

    // Freed at once even with a stream running.
    first->apply(plan(StreamKind::Audio, "PCMA", 8, freeRtpPort()));
    // Waits for the stream to actually start, so the reset below tears down a running pipeline.
    ASSERT_TRUE(pumpUntil(*first, [&] { return saw(MediaEvent::Type::StreamStarted, StreamKind::Audio); }));
    // Both objects are destroyed before checking. Every port and its RTCP neighbour must then be
    // free at once, with no wait.
    first.reset();
    second.reset();
    for (uint16_t port : ports) {
        EXPECT_TRUE(udpPortFree(port)) << port;
        EXPECT_TRUE(udpPortFree(port + 1)) << port + 1;
    }
}

TEST_F(MediaFixture, PlansItCannotCarryFailThatStreamOnly) {
    struct Case {
        const char* what;
        StreamPlan plan;
    };
    // Starts from a valid plan via MediaFixture::plan and then replaces the remote address, so
    // each case changes only the fields its name gives.
    auto bad = [](StreamKind kind, const char* codec, int pt, const char* address, uint16_t port) {
        StreamPlan p = plan(kind, codec, pt, port);
        p.remoteAddress = address;
        return p;
    };
    std::vector<Case> cases = {
        {"unknown codec", bad(StreamKind::Audio, "iSAC", 103, "127.0.0.1", 40000)},
        {"video codec on the audio stream", bad(StreamKind::Audio, "H264", 96, "127.0.0.1", 40000)},
        {"audio codec on the video stream", bad(StreamKind::Video, "PCMU", 0, "127.0.0.1", 40000)},
        {"payload type out of range", bad(StreamKind::Audio, "PCMU", 300, "127.0.0.1", 40000)},
        {"remote address not an IP literal", bad(StreamKind::Audio, "PCMU", 0, "door.example", 40000)},
        {"remote port zero", bad(StreamKind::Audio, "PCMU", 0, "127.0.0.1", 0)},
    };
    // This case is added only where G.729 cannot be encoded; on other hosts such a plan is valid.
    if (!client::media::gstreamerCodecAvailable("G729"))
        cases.push_back({"G.729 without an encoder on this host", bad(StreamKind::Audio, "G729", 18, "127.0.0.1", 40000)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto media = makeMedia(settings());
        // events belongs to the fixture and collects across cases, so it is cleared for each fresh
        // media.
        events.clear();
        media->apply(c.plan);
        // Plans are carried out on the media's own thread: the failure comes
        // with a later poll.
        ASSERT_TRUE(pumpUntil(*media, [&] { return !events.empty(); }));
        // Exactly one event is expected: the failure, with no StreamStarted for the rejected plan.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, MediaEvent::Type::StreamFailed);
        EXPECT_EQ(events[0].kind, c.plan.kind);
        EXPECT_FALSE(events[0].text.empty());
        // The other stream of the call is unaffected.
        const StreamKind other = c.plan.kind == StreamKind::Audio ? StreamKind::Video : StreamKind::Audio;
        // Only a failed video plan leads to this check that audio still starts; the audio cases
        // check nothing further.
        if (other == StreamKind::Audio) {
            media->apply(plan(StreamKind::Audio, "PCMU", 0, freeRtpPort()));
            EXPECT_TRUE(pumpUntil(*media, [&] { return saw(MediaEvent::Type::StreamStarted, StreamKind::Audio); }));
        }
    }
    // A receive-only G.729 stream needs only the decoder.
    if (client::media::gstElementAvailable("avdec_g729")) {
        // The plan is applied before events is cleared, and only the absence of an audio failure
        // during 100 ms of pumping is checked.
        auto media = makeMedia(settings());
        media->apply(plan(StreamKind::Audio, "G729", 18, freeRtpPort(), Direction::ReceiveOnly));
        events.clear();
        pumpFor(*media, 100ms);
        EXPECT_FALSE(saw(MediaEvent::Type::StreamFailed, StreamKind::Audio));
    }
}

TEST_F(MediaFixture, HostileInputIsDroppedAndTheRealStreamStillPlays) {
    auto s = settings();
    // The sink writes decoded audio to played.raw, so the file stays empty as long as nothing has
    // been played.
    s.audio.sinkDescription = rawSink(dir.file("played.raw"));
    auto media = makeMedia(s);
    const uint16_t audio = media->localPort(StreamKind::Audio);
    media->apply(plan(StreamKind::Audio, "PCMA", 8, freeRtpPort(), Direction::ReceiveOnly));

    // 160 one-byte A-law samples make 20 ms at 8000 Hz, which is why each packet's timestamp
    // advances by n*160.
    const std::vector<uint8_t> alawSilence(160, 0xd5);
    UdpSocket peer("127.0.0.1");
    struct Junk {
        const char* what;
        std::string from;
        uint16_t to;
        std::function<std::vector<uint8_t>(uint16_t)> packet;
    };
    // Each entry builds packet n of 50. Setting byte 0 to 0x40 makes the version 1. Setting it to
    // 0x8f keeps version 2 with 15 CSRCs, which needs 12+15*4 = 72 header bytes, but only 12 are
    // sent.
    const std::vector<Junk> junk = {
        {"valid RTP from an address that was not negotiated", "127.0.0.2", audio,
         [&](uint16_t n) { return rtpPacket(8, n, n * 160u, 0x1234, alawSilence); }},
        {"payload type that was not negotiated", "127.0.0.1", audio,
         [&](uint16_t n) { return rtpPacket(0, n, n * 160u, 0x1234, alawSilence); }},
        {"not RTP at all", "127.0.0.1", audio,
         [](uint16_t n) { return std::vector<uint8_t>(static_cast<size_t>(1 + n % 40), static_cast<uint8_t>(n * 37)); }},
        {"RTP version 1", "127.0.0.1", audio,
         [&](uint16_t n) { auto p = rtpPacket(8, n, n * 160u, 0x1234, alawSilence); p[0] = 0x40; return p; }},
        {"header claims more CSRCs than the packet holds", "127.0.0.1", audio,
         [](uint16_t n) { auto p = rtpPacket(8, n, n * 160u, 0x1234, {}); p[0] = 0x8f; return p; }},
        {"garbage on the RTCP port", "127.0.0.1", static_cast<uint16_t>(audio + 1),
         [](uint16_t n) { return std::vector<uint8_t>(static_cast<size_t>(4 + n % 60), static_cast<uint8_t>(0x80 + n)); }},
        {"video in an audio-only call", "127.0.0.1", media->localPort(StreamKind::Video),
         [&](uint16_t n) { return rtpPacket(96, n, n * 3000u, 0x5678, std::vector<uint8_t>(900, 0x65)); }},
    };
    for (const auto& j : junk) {
        SCOPED_TRACE(j.what);
        UdpSocket from(j.from);
        for (uint16_t n = 0; n < 50; ++n) from.sendTo(j.packet(n), j.to);
        pumpFor(*media, 150ms);
        // Prints -1 as the type when no event arrived.
        EXPECT_EQ(events.size(), 0u) << "first event type " << static_cast<int>(events.empty() ? -1 : int(events[0].type));
        EXPECT_EQ(fileSize(dir.file("played.raw")), 0u);
    }

    for (uint16_t n = 0; n < 50; ++n) {
        peer.sendTo(rtpPacket(8, n, n * 160u, 0x1234, alawSilence), audio);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(pumpUntil(*media, [&] { return fileSize(dir.file("played.raw")) > 0; }));
    EXPECT_TRUE(saw(MediaEvent::Type::StreamStarted, StreamKind::Audio));
    // The stray packets on the video port must not have started a video stream.
    EXPECT_FALSE(saw(MediaEvent::Type::StreamStarted, StreamKind::Video));
    EXPECT_FALSE(saw(MediaEvent::Type::StreamFailed, StreamKind::Audio));
}

// Which threads create elements or change their states while it lives
// (through GStreamer's own debug log).
class GstWorkThreads {
public:
    // Turns debug logging on, raises the two categories to DEBUG, and swaps the default log output
    // for log, so nothing is printed while the instance lives.
    GstWorkThreads() {
        gst_debug_set_active(TRUE);
        for (const char* category : kCategories) gst_debug_set_threshold_for_name(category, GST_LEVEL_DEBUG);
        gst_debug_remove_log_function(gst_debug_log_default);
        gst_debug_add_log_function(&GstWorkThreads::log, this, nullptr);
    }
    // Undoes the constructor's steps; since both steps remove the default handler, only one
    // instance should live at a time.
    ~GstWorkThreads() {
        gst_debug_remove_log_function(&GstWorkThreads::log);
        gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
        for (const char* category : kCategories) gst_debug_unset_threshold_for_name(category);
    }
    bool seen(std::thread::id thread) {
        std::lock_guard lock(mutex_);
        return threads_.count(thread) != 0;
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return threads_.size();
    }

private:
    static constexpr const char* kCategories[] = {"GST_ELEMENT_FACTORY", "GST_STATES"};
    static void log(GstDebugCategory* category, GstDebugLevel, const gchar*, const gchar*, gint, GObject*,
                    GstDebugMessage*, gpointer data) {
        // log receives every category that passes its threshold, so it filters by name. It can run
        // on any GStreamer thread, which is why the set is guarded by the mutex.
        const char* name = gst_debug_category_get_name(category);
        if (std::strcmp(name, kCategories[0]) != 0 && std::strcmp(name, kCategories[1]) != 0) return;
        auto* self = static_cast<GstWorkThreads*>(data);
        std::lock_guard lock(self->mutex_);
        self->threads_.insert(std::this_thread::get_id());
    }
    std::mutex mutex_;
    std::set<std::thread::id> threads_;
};

// Opening a camera or an encoder can take a second on a busy machine: the
// thread that pumps the engine (and with it every SIP message and host
// callback) must not be the one that waits for it.
TEST_F(MediaFixture, PipelinesAreBuiltChangedAndStoppedOffThePumpingThread) {
    REQUIRE_GST_ELEMENTS("x264enc", "avdec_h264");
    auto s = settings();
    // Two cameras are configured so the capture change below has a second source available.
    s.cameras = {"videotestsrc is-live=true pattern=ball", "videotestsrc is-live=true pattern=snow"};
    auto media = makeMedia(s);
    auto local = std::make_shared<RecordingRenderer>();
    UdpEcho audioEcho, videoEcho;
    GstWorkThreads work;
    auto videoPlan = plan(StreamKind::Video, "H264", 96, videoEcho.port());
    media->apply(plan(StreamKind::Audio, "PCMU", 0, audioEcho.port()));
    media->apply(videoPlan);
    client::media::VideoCapture c;
    c.localRenderer = local;
    media->startVideo(c);
    // The first local frame proves the capture pipeline was built before the changes start.
    ASSERT_TRUE(pumpUntil(*media, [&] { return local->count() > 0; }));
    // The next calls come back to back with no pumping in between. The last one deactivates video,
    // and its StreamStopped is what the test waits for.
    media->changeCapture(1, 90, local);
    media->setAudioMute(true);
    videoPlan.direction = Direction::ReceiveOnly;
    media->apply(videoPlan);
    videoPlan.active = false;
    media->apply(videoPlan);
    ASSERT_TRUE(pumpUntil(*media, [&] { return saw(MediaEvent::Type::StreamStopped, StreamKind::Video); }));
    // Without any recorded work, the next check would pass without having tested anything.
    EXPECT_GT(work.count(), 0u) << "the debug log saw no pipeline work at all";
    EXPECT_FALSE(work.seen(std::this_thread::get_id()));
}

TEST_F(MediaFixture, TearingDownWhilePacketsArriveLeavesNothingRunning) {
    REQUIRE_GST_ELEMENTS("x264enc", "avdec_h264");
    auto remote = std::make_shared<RecordingRenderer>();
    auto s = settings();
    s.cameras = {"videotestsrc is-live=true pattern=snow"};
    UdpEcho audioEcho, videoEcho;
    awaitLibraryStarts();
    // The count is taken after the library's threads and both echo threads exist, so none of them
    // count against the bound.
    const size_t threadsBefore = threadCount();
    for (int round = 0; round < 3; ++round) {
        auto media = makeMedia(s);
        media->apply(plan(StreamKind::Audio, "PCMU", 0, audioEcho.port()));
        media->apply(plan(StreamKind::Video, "H264", 96, videoEcho.port()));
        client::media::VideoCapture c;
        c.remoteRenderer = remote;
        c.localRenderer = remote;
        media->startVideo(c);
        // More than two frames shows the echoed video is being decoded and rendered.
        ASSERT_TRUE(pumpUntil(*media, [&] { return remote->count() > 2; }));
        media->changeCapture(0, 180, remote);
        pumpFor(*media, 100ms);
        media.reset();
        const int shown = remote->count();
        // GLib starts one shared worker on first use and keeps it; every
        // streaming thread of the call is gone.
        EXPECT_LE(threadCount(), threadsBefore + 1) << "round " << round;
        // If any streaming thread outlived the reset and still rendered, the count would rise
        // during this pause.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(remote->count(), shown) << "a renderer is called after the call ended";
    }
    EXPECT_FALSE(saw(MediaEvent::Type::StreamFailed, StreamKind::Video));
}

// The media's worker sleeps between its rounds; a pipeline that breaks must
// wake it at once. The hook runs on the posting thread for errors only, and
// the error still reaches the bus, where the worker reads what went wrong.
TEST(PipelineLaunch, AnErrorWakesTheOwnerOnThePostingThreadAndStaysOnTheBus) {
    ASSERT_TRUE(client::media::ensureGstreamer());
    std::atomic<int> woken{0};
    std::string error;
    // The last argument is the hook; here it counts how often it is woken.
    GstElement* pipeline = client::media::launchPipeline("fakesrc ! fakesink", "no pipeline", error, [&] { ++woken; });
    ASSERT_NE(pipeline, nullptr) << error;
    // Posts a message of the given kind from this thread. The message keeps its own copy of the
    // error, so e is freed right away.
    auto post = [&](GstMessage* (*make)(GstObject*, GError*, const gchar*), const char* text) {
        GError* e = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, text);
        gst_element_post_message(pipeline, make(GST_OBJECT(pipeline), e, nullptr));
        g_error_free(e);
    };
    post(&gst_message_new_warning, "only a warning");
    EXPECT_EQ(woken.load(), 0);
    post(&gst_message_new_error, "broken");
    // The count is checked as soon as post returns, with no waiting, so the hook must have run on
    // the posting thread.
    EXPECT_EQ(woken.load(), 1);

    GstBus* bus = gst_element_get_bus(pipeline);
    // Takes the error message off the bus without blocking; the caller owns it and unrefs it
    // below.
    GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    ASSERT_NE(message, nullptr);
    GError* e = nullptr;
    gst_message_parse_error(message, &e, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->message, "broken");
    g_error_free(e);
    gst_message_unref(message);
    // gst_element_get_bus returned a reference, released here; the pipeline from launchPipeline is
    // released last.
    gst_object_unref(bus);
    gst_object_unref(pipeline);
}

}  // namespace
}  // namespace pellix::test::media
