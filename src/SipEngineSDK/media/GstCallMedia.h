#pragma once
// The GStreamer media of one call: an RTP/RTCP port pair per stream kind,
// bound when the call is created, one pipeline per negotiated stream, and
// the camera's own pipeline once the host starts its video.
//
// Life cycle: ports are bound in the constructor (localPort() is 0 when no
// pair could be bound); the media's thread starts there, or, while
// GStreamer's start runs, at the first poll() after it has finished (what
// was asked meanwhile waits for it); apply() has a stream's pipeline built,
// rebuilt or stopped, startVideo() and changeCapture() the camera's; the
// destructor stops every pipeline (joining its threads) and closes every
// socket before it returns. The engine's media wrap this in one whose
// destruction hands it to a thread of its own (gstreamerCallMediaFactory()),
// once its own thread has started.
//
// Threads: all public members are for the pumping thread (see CallMedia).
// Building, changing and stopping pipelines (a camera or an encoder can take
// a second to open) run on the media's own thread, in the order they
// were asked for; the pumping thread only posts them and returns. That
// thread and the streaming threads only queue events and keep the newest
// pictures; poll() hands the events out and gives the renderers their
// pictures, so nothing here calls a host object from another thread. The
// destructor waits for the media's thread to stop every pipeline.
//
// Failures: a stream that cannot be built or that fails while running is
// reported once as StreamFailed and is stopped; the call goes on without it.
#include "SipEngineSDK/CallMedia.h"
#include "SipEngineSDK/media/GstCapture.h"
#include "SipEngineSDK/media/GstMediaStream.h"
#include "SipEngineSDK/media/GstSupport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace client::media {

class GstCallMedia final : public CallMedia {
public:
    explicit GstCallMedia(const MediaSettings& settings);
    ~GstCallMedia() override;

    uint16_t localPort(StreamKind kind) const override;
    void apply(const StreamPlan& plan) override;
    void setAudioMute(bool mute) override;
    void startVideo(const VideoCapture& capture) override;
    void changeCapture(int camera, int rotation, std::shared_ptr<VideoRenderer> localRenderer) override;
    void setRotation(int rotation) override;
    void poll(std::vector<MediaEvent>& out) override;
    std::optional<std::chrono::steady_clock::time_point> lastReceived() const override;
    // Lets go of the host's renderers: on the pumping thread, before the
    // media is destroyed on another.
    void releaseRenderers();
    // Whether the media's thread has started; without it there is no
    // pipeline to stop.
    bool hasWorker() const { return worker_.joinable(); }

private:
    struct Slot {
        std::unique_ptr<RtpSocketPair> sockets;
        std::optional<StreamPlan> plan;
        std::unique_ptr<GstMediaStream> stream;
    };
    Slot& slot(StreamKind kind) { return kind == StreamKind::Video ? video_ : audio_; }
    void post(std::function<void()> job);
    // Starts the media's thread once GStreamer's start has finished; the
    // jobs posted before wait for it.
    void startWorker();
    // Any thread: has the worker collect now (a pipeline posted an error).
    void wakeToCollect();
    void work();
    // On the media's thread from here on.
    void applyPlan(const StreamPlan& plan);
    void startCapture(const VideoCapture& capture);
    void rebuild(StreamKind kind);
    void fail(StreamKind kind, std::string text);
    // Starts the camera when a running video stream sends and the host has
    // started its video; stops it when either is gone.
    void syncCamera();
    void stopCamera();
    void collect();

    MediaSettings settings_;
    bool gstreamerStarted_ = false;   // the media's thread's own, set before its first job
    std::shared_ptr<MediaEventQueue> events_;
    Slot audio_, video_;
    std::optional<VideoCapture> capture_;
    std::unique_ptr<CameraCapture> camera_;
    std::shared_ptr<CameraInlet> inlet_ = std::make_shared<CameraInlet>();
    std::shared_ptr<PictureSlot> remotePictures_ = std::make_shared<PictureSlot>();
    std::shared_ptr<PictureSlot> localPictures_ = std::make_shared<PictureSlot>();
    bool mute_ = false;

    // A pipeline's error wakes the worker at once (wakeToCollect). Without
    // one, the worker wakes this often for what can wait: the video rates,
    // reported once a second, and the newest packet time for the media
    // time-out, which is seconds long. Every wake-up costs CPU through every
    // minute of a call, which for a sound call is most of the work.
    static constexpr std::chrono::milliseconds kCollectEvery{1000};
    std::mutex jobsMutex_;
    std::condition_variable jobsReady_;
    std::deque<std::function<void()>> jobs_;
    bool collectNow_ = false;
    bool stopping_ = false;
    std::thread worker_;
    // The newest packet time of the running streams, published by the
    // media's thread at each collection so that the pumping thread's
    // media time-out never touches the streams the worker rebuilds.
    static constexpr std::chrono::steady_clock::rep kNothingRunning =
        std::numeric_limits<std::chrono::steady_clock::rep>::min();
    std::atomic<std::chrono::steady_clock::rep> lastIn_{kNothingRunning};

    // The pumping thread's own: whether the host started its video, the
    // kinds reported started, and where pictures go.
    bool videoStarted_ = false;
    bool startReported_[2] = {false, false};   // audio, video
    std::shared_ptr<VideoRenderer> remoteRenderer_, localRenderer_;
    // Reused from picture to picture: a fresh megabyte for each would be
    // mapped and zeroed by the kernel every time.
    VideoFrame remoteFrame_, localFrame_;
};

// The default backend of the engine. The media it makes is torn down (its
// pipelines stopped, their threads joined, its sockets closed) on a thread
// of its own once its owner lets it go: stopping pipelines takes from
// milliseconds to a good part of a second, which the engine's thread would
// otherwise wait for between a hang-up and its next answers. From the
// moment it is let go it calls nothing of the host's.
CallMediaFactory gstreamerCallMediaFactory();

// Waits until every media of the factory above that was let go so far is
// torn down: its descriptors and threads are gone once this returns.
void awaitCallMediaTeardowns();

}  // namespace client::media
