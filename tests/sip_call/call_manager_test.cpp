// The call manager driven through the engine manager's bridge protocols
// directly: a scripted engine call stands in for the network.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "PellixLog/PellixLog.h"
#include "PellixSipCallManager/PellixSipCallManager.h"
#include "PellixSipCallManager/SipEngineManager.h"
#include "platform/Log.h"
#include "platform/Device.h"
#include "platform/RunLoop.h"

namespace pellix::test {
namespace {

using M = PellixSipCallManager;
using S = std::optional<std::string>;

// Holds the mute flag in a plain field so a test can change it behind the manager's back and then
// see whether the manager sets it again.
struct FakeAudio : client::AudioStream {
    void Mute(bool m) override { muted = m; }
    bool IsMuted() const override { return muted; }
    bool muted = false;
};
using Renderer = std::shared_ptr<client::media::VideoRenderer>;
// Records the direction changes, starts and capture changes in one list so
// their order shows.
struct FakeVideo : client::VideoStream {
    // Records one "start" step holding camera, rotation, width x height, bitrate and fps; the two
    // unnamed ints are not recorded. The renderers are kept so a test can compare them with the
    // manager's render views.
    void Start(int camera, int, int, Renderer local, Renderer remote, int rotation, uint16_t w, uint16_t h, int bitrate,
               int fps) override {
        steps.push_back("start " + std::to_string(camera) + " " + std::to_string(rotation) + " " + std::to_string(w) + "x" +
                        std::to_string(h) + " " + std::to_string(bitrate) + " " + std::to_string(fps));
        localRenderer = std::move(local);
        remoteRenderer = std::move(remote);
    }
    // Each direction change is logged as "dir d" in the same list as starts and capture changes,
    // so a test can check their order, for example "dir 4", then the start, then "dir 1".
    void SetDirection(int d) override {
        direction = d;
        steps.push_back("dir " + std::to_string(d));
    }
    int GetDirection() const override { return direction; }
    void AddObserver(client::VideoStreamObserver*) override {}
    // Only the camera index is recorded, as "capture 1" or "capture 0"; the local renderer is
    // replaced so a test can check it now points at the manager's local render view.
    void ChangeCapture(int camera, int, int, Renderer local) override {
        steps.push_back("capture " + std::to_string(camera));
        localRenderer = std::move(local);
    }
    void SetRotation(int) override {}
    // Starts at 1, so a test that expects another value knows the manager called SetDirection.
    int direction = 1;
    std::vector<std::string> steps;
    Renderer localRenderer, remoteRenderer;
};
// The streams live inside the session and are handed out by pointer, so whatever the manager does
// through the call lands in fields the test can read.
struct FakeSession : client::MediaSession {
    client::VideoStream* GetVideoStream() override { return &video; }
    client::AudioStream* GetAudioStream() override { return &audio; }
    FakeVideo video;
    FakeAudio audio;
};

// Records what the manager asks of the call.
struct FakeCall : client::Call {
    // Answering always succeeds and leaves no trace; the answer tests check settings and views,
    // not this call.
    bool Answer(bool, bool) override { return true; }
    bool Reject(int, int) override {
        ++rejects;
        return true;
    }
    // The two ints and the tone text are joined with no separator, so the DTMF check in the
    // media-switch test compares against a single string, "070".
    bool SendDtmf(int a, const char* t, int b) override {
        dtmf.push_back(std::to_string(a) + t + std::to_string(b));
        return true;
    }
    bool Hangup() override {
        ++hangups;
        return true;
    }
    // Each media update is recorded in order: false is expected from a switch to audio only, true
    // from turning video back on.
    bool UpdateMedia(bool v) override {
        updates.push_back(v);
        return true;
    }
    const char* RemoteId() const override { return ""; }
    int GetDirection() const override { return 0; }
    // Returns whatever a test stored in state; the media-switch test sets kRinging after the call
    // is reported.
    CallState GetState() const override { return state; }
    // Mirrors the video flag the incoming helper passes to OnNewCall, so the fake call and the
    // engine event agree.
    bool SupportVideo() const override { return video; }
    bool SupportData() const override { return false; }
    client::MediaSession* GetMediaSession() override { return &session; }
    const std::map<std::string, std::string>& GetCustomHeaders() const override { return headers; }
    int GetErrorCode() const override { return 0; }
    const char* GetErrorReason() const override { return ""; }

    // kNewCall until a test moves it on.
    CallState state = kNewCall;
    bool video = true;
    std::map<std::string, std::string> headers;
    // Owned by value, so GetMediaSession hands out the same session for the whole test.
    FakeSession session;
    std::vector<std::string> dtmf;
    std::vector<bool> updates;
    int rejects = 0;
    int hangups = 0;
};

// Absent values print as "nil", so an empty room ("new 1 3 30001 ") and no room ("new 1 3 30001
// nil") give different report texts.
std::string n(const S& s) { return s.value_or("nil"); }

// Each delegate callback appends one short text to seen, so a test can compare the full list of
// reports an event produced, in order.
struct Reports : PellixSipCallDelegate {
    std::vector<std::string> seen;
    void add(std::string s) { seen.push_back(std::move(s)); }
    void sipIsRegistering() override { add("registering"); }
    void sipRegistrationSuccess() override { add("registered"); }
    void sipCanceledSuccessfully() override { add("unregistered"); }
    void sipRegistrationFailed(std::int64_t c, const S& m) override { add("reg failed " + std::to_string(c) + " " + n(m)); }
    void sipNewCallDirection(std::int64_t d, std::int64_t t, const S& id, const S& room) override {
        add("new " + std::to_string(d) + " " + std::to_string(t) + " " + n(id) + " " + n(room));
    }
    void sipTheCallIsCanceledDirection(std::int64_t d) override { add("cancelled " + std::to_string(d)); }
    void sipCallFailedOrWrong(std::int64_t c, const S& m) override { add("failed " + std::to_string(c) + " " + n(m)); }
    void sipTheCallWasRejected(std::int64_t c, const S& m) override { add("rejected " + std::to_string(c) + " " + n(m)); }
    void sipCallConnectionIsBeingEstablished() override { add("processing"); }
    void sipTheCalledPartyRings() override { add("ringing"); }
    void sipTheCallIsConnectedDirection(std::int64_t d, bool v, bool data) override {
        // The video and data flags are joined with no space between them: direction 2, video true,
        // data false gives "connected 2 10".
        add("connected " + std::to_string(d) + " " + std::to_string(v) + std::to_string(data));
    }
    void sipTheCallEndsDirection(std::int64_t d) override { add("ended " + std::to_string(d)); }
    void sipACallPauseIsBeingSetDirection(std::int64_t d) override { add("pausing " + std::to_string(d)); }
    void sipTheCallIsPausedDirection(std::int64_t d) override { add("paused " + std::to_string(d)); }
    void sipSettingUpTerminationCallPauseDirection(std::int64_t d) override { add("resuming " + std::to_string(d)); }
    void sipTerminatedCallPauseResumeCallDirection(std::int64_t d) override { add("resumed " + std::to_string(d)); }
    void sipCallRemoteSettingsAreBeingUpdated() override { add("remote updating"); }
    void sipCallRemoteSettingsHaveBeenUpdated() override { add("remote updated"); }
    void sipCallTransferIsAcceptedDirection(std::int64_t d) override { add("refer accepted " + std::to_string(d)); }
    void sipCallForwardingIsRejectedDirection(std::int64_t d) override { add("refer rejected " + std::to_string(d)); }
    void sipVoiceMediaStreamReady() override { add("audio ready"); }
    void sipVideoMediaStreamReady() override { add("video ready"); }
    void sipDataMediaStreamReady() override { add("data ready"); }
    void sipRemoteVideoScreenSizeChangeWidth(std::int64_t w, std::int64_t h) override {
        add("size " + std::to_string(w) + "x" + std::to_string(h));
    }
    void sipRemoteVideoFps(std::int64_t f, std::int64_t b) override {
        add("remote fps " + std::to_string(f) + " " + std::to_string(b));
    }
    void sipLocalVideoFps(std::int64_t f, std::int64_t b) override {
        add("local fps " + std::to_string(f) + " " + std::to_string(b));
    }
    void sipReceiveRemoteSwitchVideoModeToAudioMode() override { add("remote went audio"); }
};

// The lambda runs once per process, before the first sharedInstance call, so the engine uses
// localhost for reachability and binds to 127.0.0.1. Because every test shares this one manager,
// any state a test leaves behind is seen by the next.
PellixSipCallManager& manager() {
    static bool once = [] {
        SipEngineManager::setReachabilityHostName("localhost");
        client::setText(SipEngineManager::config().transport.ipv4BindAddress, "127.0.0.1");
        return true;
    }();
    (void)once;
    // The same instance is returned on every call, which is why TearDown ends any call still open.
    return *M::sharedInstance();
}

class CallManagerEvents : public ::testing::Test {
protected:
    // Each test gets a new Reports delegate and an empty log list. Logging is turned on again here
    // because the event test switches it off partway through.
    void SetUp() override {
        m = &manager();
        reports = std::make_shared<Reports>();
        M::registrationDelegate(reports);
        // The sink captures this, so it must be cleared in TearDown before the fixture is
        // destroyed.
        platform::Log::setSink([this](std::string_view line) { logs.emplace_back(line); });
        PellixLog::enableLog();
    }
    void TearDown() override {
        // Leave no call behind for the next test.
        if (m->currentCall()) m->OnCallEnded(m->currentCall());
        // Removed after the call is ended, so the final end report still reaches this test's
        // delegate and not the next one's.
        M::removeDelegate();
        // Clearing the sink stops later log lines from being written through a pointer to a
        // destroyed fixture.
        platform::Log::setSink({});
    }
    // Headers and the video flag go onto the fake call before OnNewCall, because the room number
    // the manager reports is read from this call's headers.
    void incoming(const std::string& caller, std::map<std::string, std::string> headers = {}, bool video = true) {
        call.headers = std::move(headers);
        call.video = video;
        m->OnNewCall(&call, client::Call::kIncoming, caller, video);
    }
    // A substring match after the debug prefix, so an expected text may be followed by more, as in
    // the resume row, whose text stops at an opening bracket.
    bool logged(const std::string& text) const {
        for (const auto& l : logs)
            if (l.find("[PellixSDK Debug]: " + text) != std::string::npos) return true;
        return false;
    }
    PellixSipCallManager* m = nullptr;
    std::shared_ptr<Reports> reports;
    std::vector<std::string> logs;
    FakeCall call;
};

TEST_F(CallManagerEvents, EachEngineEventSendsItsReportAndLogsItsText) {
    // An empty log text means the row checks only the report.
    struct Row {
        std::function<void(PellixSipCallManager&, client::Call*)> event;
        std::string report;
        std::string log;  // empty: the event logs nothing of its own
    };
    // Run during an outgoing call (direction 2) so the direction reports are
    // told apart from the default 0.
    const std::vector<Row> rows = {
        {[](auto& x, auto*) { x.OnRegistrationProgress(nullptr); }, "registering", ""},
        {[](auto& x, auto*) { x.OnRegistrationSucess(nullptr); }, "registered", "音视频--注册成功"},
        {[](auto& x, auto*) { x.OnRegistrationCleared(nullptr); }, "unregistered", "音视频--注销成功"},
        {[](auto& x, auto*) { x.OnRegisterationFailed(nullptr, 403, "Forbidden"); }, "reg failed 403 Forbidden",
         "音视频--注册失败"},
        {[](auto& x, auto* c) { x.OnCallProcessing(c); }, "processing", "音视频--正在建立连接(呼出)"},
        {[](auto& x, auto* c) { x.OnCallRinging(c); }, "ringing", ""},
        {[](auto& x, auto* c) { x.OnCallConnected(c, true, false); }, "connected 2 10", "音视频--呼叫接通"},
        {[](auto& x, auto* c) { x.OnCallPausing(c); }, "pausing 2", "音视频--正在设置呼叫暂停"},
        {[](auto& x, auto* c) { x.OnCallPaused(c); }, "paused 2", "音视频--呼叫已暂停"},
        {[](auto& x, auto* c) { x.OnCallResuming(c); }, "resuming 2", "音视频--正在设置终止呼叫暂停"},
        {[](auto& x, auto* c) { x.OnCallResumed(c); }, "resumed 2", "音视频--已终止呼叫暂停，恢复通话("},
        {[](auto& x, auto* c) { x.OnCallRemoteUpdating(c); }, "remote updating", "音视频--呼叫远程设置正在更新(远程)"},
        {[](auto& x, auto* c) { x.OnCallRemoteUpdated(c); }, "remote updated", "音视频--呼叫远程设置已更新(远程)"},
        {[](auto& x, auto* c) { x.OnCallReferAccepted(c); }, "refer accepted 2", "音视频--呼叫转移被接受"},
        {[](auto& x, auto* c) { x.OnCallReferRejected(c); }, "refer rejected 2", "音视频--呼叫转移被拒绝"},
        {[](auto& x, auto* c) { x.OnMediaStreamReady(c, 1); }, "audio ready", ""},
        {[](auto& x, auto* c) { x.OnMediaStreamReady(c, 2); }, "video ready", ""},
        {[](auto& x, auto* c) { x.OnMediaStreamReady(c, 3); }, "data ready", ""},
        {[](auto& x, auto*) { x.IncomingFrameWidth(640, 480); }, "size 640x480",
         "音视频--远程视频画面尺寸改变：宽度：640、高度：480"},
        {[](auto& x, auto*) { x.IncomingFps(15, 256); }, "remote fps 15 256", "音视频--远程视频帧率和码率：帧率：15、码率：256"},
        {[](auto& x, auto*) { x.OutgoingFps(12, 200); }, "local fps 12 200", "音视频--本地视频帧率和码率：帧率：12、码率：200"},
        {[](auto& x, auto* c) { x.OnReceiveDtmf(c, "7"); }, "remote went audio", ""},
    };
    // Later rows act on this outgoing call, so each report that carries a direction must say 2.
    m->OnNewCall(&call, client::Call::kOutgoing, "1001", true);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.report);
        // Both lists are cleared before every row, so each row sees only what its own event
        // produced.
        reports->seen.clear();
        logs.clear();
        // Rows run in table order on one call; connect comes before the pause and resume rows, and
        // the DTMF row comes last.
        row.event(*m, &call);
        EXPECT_EQ(reports->seen, std::vector<std::string>{row.report});
        if (!row.log.empty()) {
            // On failure, prints the last captured line or "no log", to show what was written
            // instead.
            EXPECT_TRUE(logged(row.log)) << (logs.empty() ? "no log" : logs.back());
        }
    }
    // The same events with logging off write nothing.
    PellixLog::disableLog();
    logs.clear();
    for (const auto& row : rows) row.event(*m, &call);
    PellixLog::enableLog();
    // The streamed message is built only when the check fails, so front() is only read when the
    // list is not empty.
    EXPECT_TRUE(logs.empty()) << logs.front();
}

TEST_F(CallManagerEvents, EndingEventsResetTheCallAndReportTheEndedDirection) {
    struct Row {
        std::function<void(PellixSipCallManager&, client::Call*)> event;
        std::string report;
        std::string log;
    };
    const std::vector<Row> rows = {
        {[](auto& x, auto* c) { x.OnCallCancel(c); }, "cancelled 1", "音视频--呼叫被取消"},
        {[](auto& x, auto* c) { x.OnCallFailed(c, 408, "Request Timeout"); }, "failed 408 Request Timeout",
         "音视频--呼叫失败或错误"},
        {[](auto& x, auto* c) { x.OnCallRejected(c, 486, S{}); }, "rejected 486 nil", "音视频--呼叫被拒绝"},
        {[](auto& x, auto* c) { x.OnCallEnded(c); }, "ended 1", "音视频--呼叫结束"},
    };
    // Each ending event gets a fresh call: an incoming call (direction 1), connected, with video
    // ready, so there is state for the end to clear.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.report);
        incoming("1001");
        m->OnCallConnected(&call, true, false);
        m->OnMediaStreamReady(&call, 2);
        // Video ready installs the manager as the frame-info delegate; this makes sure there is a
        // delegate for the end to remove.
        ASSERT_EQ(SipEngineManager::sharedInstance()->videoFrameInfoDelegate(), m);
        reports->seen.clear();
        logs.clear();
        row.event(*m, &call);
        EXPECT_EQ(reports->seen, std::vector<std::string>{row.report});
        EXPECT_TRUE(logged(row.log));
        // After the end the manager reports no call: direction -1, status -1, no account and no
        // frame-info delegate.
        EXPECT_EQ(m->callDirection(), -1);
        EXPECT_FALSE(M::isExistCall());
        EXPECT_EQ(M::currentCallStatus(), -1);
        EXPECT_EQ(M::getCurrentSipAccount(), std::nullopt);
        EXPECT_EQ(SipEngineManager::sharedInstance()->videoFrameInfoDelegate(), nullptr);
        // The connected flag outlives the end; the message says it is kept until the next call.
        EXPECT_TRUE(m->isCallConnected()) << "kept until the next call";
    }
}

TEST_F(CallManagerEvents, IncomingCallsAreClassifiedFromCallerAndRoomHeader) {
    struct Row {
        std::string caller;
        std::map<std::string, std::string> headers;
        bool engineVideo;
        std::string report;
        std::int64_t media;
    };
    // The report is "new direction type id room", and media is the expected localMediaCallType.
    // The type follows the caller's first digit: 2, 3 and 1 give those types, and anything else
    // ("00001", "door", "") gives 0. For a 2 caller, "a1203" is reported as "1203". A 3 caller's
    // room passes through as given, including "a" and the empty string. A 1 caller never reports a
    // room. The engine's video flag also changes media: for 20001, video gives 1 and audio gives
    // 2; for 10001 it is the other way round.
    const std::vector<Row> rows = {
        {"20001", {{"X-room-no", "a1203"}}, true, "new 1 2 20001 1203", 1},
        {"20001", {{"X-room-no", "1203"}}, false, "new 1 2 20001 1203", 2},
        {"30001", {}, true, "new 1 3 30001 nil", 1},
        {"30001", {{"X-room-no", "a"}}, true, "new 1 3 30001 a", 1},
        {"30001", {{"X-room-no", ""}}, true, "new 1 3 30001 ", 1},
        {"20001", {{"X-room-no", "\xff\xfe"}}, true, "new 1 2 20001 nil", 1},  // not UTF-8: absent
        {"10001", {{"X-room-no", "1203"}}, true, "new 1 1 10001 nil", 2},
        {"10001", {}, false, "new 1 1 10001 nil", 1},
        {"00001", {}, true, "new 1 0 00001 nil", 2},
        {"door", {}, false, "new 1 0 door nil", 1},
        {"", {}, false, "new 1 0  nil", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.caller + " " + row.report);
        reports->seen.clear();
        // Every row arrives as a new incoming call on the same fake call, without an end in
        // between.
        incoming(row.caller, row.headers, row.engineVideo);
        EXPECT_EQ(reports->seen, std::vector<std::string>{row.report});
        EXPECT_EQ(m->localMediaCallType(), row.media);
        // A new incoming call is not connected yet, whatever the previous row left.
        EXPECT_FALSE(m->isCallConnected());
        EXPECT_EQ(m->callDirection(), 1);
    }
}

TEST_F(CallManagerEvents, OutgoingAndUnknownDirectionsKeepThePreviousIncomingType) {
    // Caller 40001 sets type 4, which the next two reports must keep.
    incoming("40001");
    reports->seen.clear();
    m->OnNewCall(&call, client::Call::kOutgoing, "1001", false);
    // 7 is neither incoming nor outgoing; the report then carries direction 0.
    m->OnNewCall(&call, 7, "1001", true);
    EXPECT_EQ(reports->seen, (std::vector<std::string>{"new 2 4 1001 nil", "new 0 4 1001 nil"}));
    // Neither later call changes the media type set by the incoming video call, even though the
    // outgoing one offers no video.
    EXPECT_EQ(m->localMediaCallType(), 2);
}

TEST_F(CallManagerEvents, RegistrationFailureOf503RebuildsTheTransportAndReports) {
    // Without a live engine we can only see the report; the reset itself is
    // covered by the engine manager's own tests of resetTransport.
    for (auto code : {503, 404}) {
        reports->seen.clear();
        m->OnRegisterationFailed(nullptr, code, "x");
        EXPECT_EQ(reports->seen, std::vector<std::string>{"reg failed " + std::to_string(code) + " x"});
    }
}

TEST_F(CallManagerEvents, DtmfSevenSwitchesToAudioOnlyDuringACall) {
    // With no call this must do nothing. Its report would be cleared below anyway, so the check on
    // call.updates, which allows one entry, is what shows it did nothing.
    m->OnReceiveDtmf(&call, "7");  // no call yet
    incoming("1001");
    reports->seen.clear();
    // Only the exact tone "7" counts: "1", an absent tone and "77" produce no report and no media
    // update.
    for (const S& tone : {S{"1"}, S{}, S{"77"}, S{"7"}}) m->OnReceiveDtmf(&call, tone);
    EXPECT_EQ(reports->seen, std::vector<std::string>{"remote went audio"});
    EXPECT_EQ(call.updates, std::vector<bool>{false});
}

TEST_F(CallManagerEvents, AudioReadyReappliesMicrophoneAndSpeakerOnlyOnceConnected) {
    // Audio ready with no call must not even report.
    m->OnMediaStreamReady(&call, 1);  // no call: nothing at all
    EXPECT_TRUE(reports->seen.empty());
    incoming("1001");
    // Turns the microphone off through the public switch; the fake audio is then unmuted by hand
    // to see whether the manager mutes it again.
    ASSERT_TRUE(M::switchMicrophone(false));
    call.session.audio.muted = false;  // as if the engine had reset it
    m->OnMediaStreamReady(&call, 1);
    EXPECT_FALSE(call.session.audio.muted) << "not connected: settings not reapplied";
    // Once connected, the next audio ready puts the stored microphone setting back on the stream.
    m->OnCallConnected(&call, false, false);
    m->OnMediaStreamReady(&call, 1);
    EXPECT_TRUE(call.session.audio.muted);
    // 4 is not a media type the manager reports, so the last report must still be the second
    // "audio ready".
    m->OnMediaStreamReady(&call, 4);
    EXPECT_EQ(std::count(reports->seen.begin(), reports->seen.end(), "audio ready"), 2);
    EXPECT_EQ(reports->seen.back(), "audio ready") << "type 4 reports nothing";
}

TEST_F(CallManagerEvents, MediaSwitchesNeedACallAndKeepTheMediaTypeInStep) {
    // Every switch fails while there is no call, and the two video switches leave the media type
    // at 0.
    EXPECT_FALSE(M::switchVideoModeToAudioMode());
    EXPECT_FALSE(M::enableVideo(true));
    EXPECT_EQ(m->localMediaCallType(), 0);
    EXPECT_FALSE(M::enableCamera(true));
    EXPECT_EQ(m->localMediaCallType(), 0);
    EXPECT_FALSE(M::sendDTMFWithCode("1"));
    EXPECT_FALSE(M::switchMicrophone(true));
    EXPECT_FALSE(M::switchSpeaker(true));

    incoming("1001", {}, true);
    // Set after the report so the status read below comes from a ringing call.
    call.state = client::Call::kRinging;
    EXPECT_TRUE(M::isExistCall());
    EXPECT_FALSE(M::isCalling());
    // The expected status for a ringing call is 5, and the account is the caller's id.
    EXPECT_EQ(M::currentCallStatus(), 5);
    EXPECT_EQ(M::getCurrentSipAccount(), "1001");

    // Directions 0 and 4 are refused and leave the media type at 2, from the incoming video offer.
    for (auto bad : {0, 4}) EXPECT_FALSE(M::switchVideoStreamDirection(bad));
    EXPECT_EQ(m->localMediaCallType(), 2);
    // Direction 2 is passed to the stream and drops the media type to 1; direction 3 brings it
    // back to 2.
    EXPECT_TRUE(M::switchVideoStreamDirection(2));
    EXPECT_EQ(call.session.video.direction, 2);
    EXPECT_EQ(m->localMediaCallType(), 1);
    EXPECT_TRUE(M::switchVideoStreamDirection(3));
    EXPECT_EQ(m->localMediaCallType(), 2);

    // Switching to audio sends one DTMF, sets stream direction 3, asks the call for an update
    // without video and sets the media type to 1.
    EXPECT_TRUE(M::switchVideoModeToAudioMode());
    EXPECT_EQ(call.dtmf, std::vector<std::string>{"070"});
    EXPECT_EQ(call.session.video.direction, 3);
    EXPECT_EQ(call.updates, std::vector<bool>{false});
    EXPECT_EQ(m->localMediaCallType(), 1);
    // A second switch while already in audio must fail and send nothing.
    EXPECT_FALSE(M::switchVideoModeToAudioMode()) << "already audio: no second DTMF";
    EXPECT_EQ(call.dtmf.size(), 1u);

    // With the camera off the stream stays at 3; turning video on sets direction 1 and media type
    // 2, and sends an update with video.
    EXPECT_TRUE(M::enableCamera(false));
    EXPECT_EQ(call.session.video.direction, 3);
    EXPECT_TRUE(M::enableVideo(true));
    EXPECT_EQ(call.session.video.direction, 1);
    EXPECT_EQ(m->localMediaCallType(), 2);
    EXPECT_EQ(call.updates, (std::vector<bool>{false, true}));
}

TEST_F(CallManagerEvents, AnsweringNeedsARingingIncomingCall) {
    // No call, and an outgoing call: nothing is queued, no setting changes.
    const bool microphone = m->microphoneEnable();
    M::answerSipCallWithMediaCallType(2, !microphone, false, 1, nullptr, nullptr);
    m->OnNewCall(&call, client::Call::kOutgoing, "1001", true);
    M::answerSipCallWithMediaCallType(1, !microphone, true, 1, nullptr, nullptr);
    // The predicate is never true, so this just runs the main loop for 0.05 seconds, letting any
    // queued answer work run before the checks.
    platform::RunLoop::main()->runUntil([] { return false; }, 0.05);
    EXPECT_EQ(m->microphoneEnable(), microphone);
    EXPECT_EQ(m->localMediaCallType(), 2);
}

TEST_F(CallManagerEvents, PlacingACallWithoutACalleeFailsInsteadOfSendingABlank) {
    // No callee is given here; the expected result is a failure report and not a call to a blank
    // address.
    M::makeCallWithCallType(2, 1, true, false, nullptr, 0, "20001", nullptr);
    // Waits up to 5 seconds for the first report, since the attempt runs through the main run
    // loop.
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return !reports->seen.empty(); }, 5));
    // rfind from position 0 is a prefix test: the first report must begin with "failed ".
    EXPECT_EQ(reports->seen.front().rfind("failed ", 0), 0u) << reports->seen.front();
    // The failed attempt leaves the microphone on, the media type at 1 and no call.
    EXPECT_TRUE(m->microphoneEnable());
    EXPECT_EQ(m->localMediaCallType(), 1);
    EXPECT_FALSE(M::isExistCall());
}

// A caller that only rings gives way to the call the host places; a call
// in progress gives way to nobody: another call's events change nothing and
// report nothing, but for the one end of a call reported new, which names
// that call; refusal and hang-up reach the current call alone.
TEST_F(CallManagerEvents, TheCurrentCallStaysWithTheCallInProgressAndIsTheOneEnded) {
    // stray rings first, door is placed by the host, and second is a caller that arrives while
    // door is live.
    FakeCall stray, door, second;
    m->OnNewCall(&stray, client::Call::kIncoming, "2009", false);
    const auto strayID = M::currentCallID();
    // A ringing incoming call already gets a nonzero id, but does not count as live.
    EXPECT_NE(strayID, 0u);
    EXPECT_FALSE(M::hasLiveCall()) << "a caller that only rings";
    // An outgoing call replaces the ringing one as the current call and gets a new id.
    m->OnNewCall(&door, client::Call::kOutgoing, "8007001", false);
    EXPECT_EQ(m->currentCall(), &door);
    EXPECT_NE(M::currentCallID(), strayID);
    EXPECT_TRUE(M::hasLiveCall()) << "placed here: being set up";
    m->OnCallConnected(&door, false, false);
    reports->seen.clear();
    std::vector<PellixSipCallID> named;
    // Reads reportedCallID from inside the cancel callback, so the recorded id is the one the
    // manager names while that report is being delivered.
    struct Naming : Reports {
        std::vector<PellixSipCallID>& named;
        explicit Naming(std::vector<PellixSipCallID>& n) : named(n) {}
        void sipTheCallIsCanceledDirection(std::int64_t d) override {
            named.push_back(M::reportedCallID());
            Reports::sipTheCallIsCanceledDirection(d);
        }
    };
    auto naming = std::make_shared<Naming>(named);
    // From here reports go to naming, which has its own seen list; the fixture's reports list no
    // longer changes.
    M::registrationDelegate(naming);

    struct Row {
        std::function<void(PellixSipCallManager&, client::Call*)> event;
        const char* name;
    };
    const std::vector<Row> others = {
        {[](auto& x, auto* c) { x.OnNewCall(c, client::Call::kIncoming, "2010", true); }, "new"},
        {[](auto& x, auto* c) { x.OnCallRinging(c); }, "ringing"},
        {[](auto& x, auto* c) { x.OnCallConnected(c, true, false); }, "connected"},
        {[](auto& x, auto* c) { x.OnMediaStreamReady(c, 1); }, "audio ready"},
        {[](auto& x, auto* c) { x.OnReceiveDtmf(c, "7"); }, "dtmf"},
        {[](auto& x, auto* c) { x.OnCallCancel(c); }, "cancel"},
        {[](auto& x, auto* c) { x.OnCallFailed(c, 480, "Temporarily Unavailable"); }, "failed"},
        {[](auto& x, auto* c) { x.OnCallEnded(c); }, "ended"},
    };
    // second has never been reported; stray was reported as new earlier. Every event for either
    // one must leave door current, outgoing and connected.
    for (client::Call* other : {static_cast<client::Call*>(&second), static_cast<client::Call*>(&stray)}) {
        for (const auto& row : others) {
            SCOPED_TRACE(row.name);
            // Includes a new-call event for second and repeated ending events for stray; only the
            // first of stray's ending events may report.
            row.event(*m, other);
            EXPECT_EQ(m->currentCall(), &door);
            EXPECT_EQ(m->callDirection(), 2);
            EXPECT_TRUE(m->isCallConnected());
        }
    }
    // The second caller was never reported, so neither is its end; the
    // stray's first end is reported, once, with the stray's own direction.
    EXPECT_EQ(naming->seen, std::vector<std::string>{"cancelled 1"});
    EXPECT_EQ(named, std::vector<PellixSipCallID>{strayID});

    // Both go to door, the current call; the other calls' counters must stay at zero.
    M::rejectCurrentCall();
    M::hangupCurrentCall();
    EXPECT_EQ(door.rejects, 1);
    EXPECT_EQ(door.hangups, 1);
    EXPECT_EQ(stray.rejects + stray.hangups + second.rejects + second.hangups, 0);
    naming->seen.clear();
    // Ending door reports its own direction, 2.
    m->OnCallEnded(&door);
    EXPECT_EQ(naming->seen, std::vector<std::string>{"ended 2"});
}

TEST_F(CallManagerEvents, ReportsToAnUnsetDelegateAreDroppedButStateStillChanges) {
    // With no delegate the manager must still update state and must not reach the old Reports
    // object.
    M::removeDelegate();
    incoming("20001", {{"X-room-no", "0101"}});
    // Caller 20001 gives incoming type 2 even when nothing hears about it.
    EXPECT_EQ(m->currentIncomingCallType(), 2);
    m->OnCallEnded(&call);
    EXPECT_EQ(m->callDirection(), -1);
    EXPECT_TRUE(reports->seen.empty());
}

class CallVideo : public CallManagerEvents {
protected:
    // Each test starts with new containers inside a new window.
    void SetUp() override {
        CallManagerEvents::SetUp();
        freshContainers();
    }
    // Both containers are added to a window so a test can check that ending the call takes them
    // out again.
    void freshContainers() {
        window = std::make_shared<platform::View>();
        local = PellixVideoView::create();
        remote = PellixVideoView::create();
        window->addSubview(local);
        window->addSubview(remote);
    }
    void TearDown() override {
        CallManagerEvents::TearDown();
        // The camera test changes the device's capture device count; setting it back to 0 keeps
        // that change out of later tests.
        platform::Device::currentDevice().setVideoCaptureDeviceCount(0);
    }
    // Answers a ringing incoming video call into the given containers and
    // waits for the queued set-up.
    void answerInto(std::shared_ptr<PellixVideoView> l, std::shared_ptr<PellixVideoView> r, bool video = true) {
        // Audio-only answers use media type 1 and video answers type 2, so the type always matches
        // what the call offers.
        incoming("1001", {}, video);
        M::answerSipCallWithMediaCallType(video ? 2 : 1, true, true, 0, std::move(l), std::move(r));
        // Lets the queued answer set-up run before the test reads the views.
        platform::RunLoop::main()->runUntil([] { return false; }, 0.05);
    }
    std::shared_ptr<platform::View> window;
    std::shared_ptr<PellixVideoView> local, remote;
};

// Makes a solid frame of w*h*4 RGBA bytes, each 0x40; for example 4x2 gives 32 bytes. The cast to
// size_t comes before multiplying.
client::media::VideoFrame picture(int w, int h) {
    client::media::VideoFrame f;
    f.width = w;
    f.height = h;
    f.rgba.assign(static_cast<std::size_t>(w) * h * 4, 0x40);
    return f;
}

TEST_F(CallVideo, RenderViewsArePinnedIntoTheGivenContainersAndGoneWhenTheCallEnds) {
    struct Row {
        bool withLocal, withRemote;
    };
    // Every mix of present and absent containers; a missing container must give no render view on
    // that side.
    for (const Row row : {Row{true, true}, Row{false, true}, Row{true, false}, Row{false, false}}) {
        SCOPED_TRACE(::testing::Message() << "local " << row.withLocal << " remote " << row.withRemote);
        // New containers each round, since the end of the previous round emptied and detached the
        // old ones.
        freshContainers();
        answerInto(row.withLocal ? local : nullptr, row.withRemote ? remote : nullptr);
        const std::pair<std::shared_ptr<PellixVideoView>, std::shared_ptr<client::RTCEAGLVideoView>> pairs[] = {
            {row.withLocal ? local : nullptr, m->localRTCEAGLVideoView()},
            {row.withRemote ? remote : nullptr, m->remoteRTCEAGLVideoView()},
        };
        for (const auto& [container, view] : pairs) {
            if (!container) {
                EXPECT_EQ(view, nullptr) << "no container, no render view";
                continue;
            }
            ASSERT_NE(view, nullptr);
            // The render view must be the container's only subview.
            EXPECT_EQ(container->subviews(), std::vector<std::shared_ptr<platform::View>>{view});
            EXPECT_FALSE(view->translatesAutoresizingMaskIntoConstraints());
            EXPECT_FALSE(view->dragEnable());
            // Exactly four constraints, each tying the same attribute of container and render view
            // with Equal, so the view fills the container.
            ASSERT_EQ(container->constraints().size(), 4u);
            for (const auto& c : container->constraints()) {
                EXPECT_EQ(c.firstItem.lock(), container);
                EXPECT_EQ(c.secondItem.lock(), view);
                EXPECT_EQ(c.firstAttribute, c.secondAttribute);
                EXPECT_EQ(c.relation, platform::LayoutConstraint::Relation::Equal);
            }
            EXPECT_TRUE(container->needsLayout()) << "laid out once, then marked for the host's pass";
        }
        // Another call set-up replaces the views rather than stacking them.
        if (row.withRemote) {
            auto first = m->remoteRTCEAGLVideoView();
            // The remote container is added to the window again before the second set-up, which is
            // given only the remote container.
            window->addSubview(remote);
            M::answerSipCallWithMediaCallType(2, true, true, 0, nullptr, remote);
            platform::RunLoop::main()->runUntil([] { return false; }, 0.05);
            // The old remote render view is taken out, so the container still holds one view, now
            // a new one.
            EXPECT_EQ(remote->subviews().size(), 1u);
            EXPECT_NE(m->remoteRTCEAGLVideoView(), first);
        }
        m->OnCallEnded(&call);
        for (const auto& [container, view] : pairs) {
            if (!container) continue;
            // The end removes each container from its superview and takes out its subviews and
            // constraints.
            EXPECT_EQ(container->superview(), nullptr);
            EXPECT_TRUE(container->subviews().empty());
            EXPECT_TRUE(container->constraints().empty());
        }
        EXPECT_EQ(m->localRTCEAGLVideoView(), nullptr);
        EXPECT_EQ(m->remoteRTCEAGLVideoView(), nullptr);
    }
}

TEST_F(CallVideo, VideoReadyStartsTheStreamIntoTheRenderViewsAndPauseResumeStopAndRestartIt) {
    answerInto(local, remote);
    auto& video = call.session.video;
    auto remoteView = m->remoteRTCEAGLVideoView();
    ASSERT_NE(remoteView, nullptr);
    // A leftover frame is drawn first, so the check below can tell that the display was cleared.
    remoteView->externalRenderer()->renderFrame(picture(4, 2));  // left over from an earlier stream
    ASSERT_TRUE(remoteView->currentFrame());

    m->OnMediaStreamReady(&call, 2);
    // The expected start step is built from the engine manager's own video size, bitrate and frame
    // rate, with camera 0 and rotation 0.
    const auto size = SipEngineManager::gainVideoSize();
    // Camera 0 as it stands: no turn.
    const std::string start = "start 0 0 " + std::to_string(size.width) + "x" + std::to_string(size.height) + " " +
                              std::to_string(static_cast<int>(SipEngineManager::gainBitrate())) + " " +
                              std::to_string(static_cast<int>(SipEngineManager::gainFrameRate()));
    // Expected order: direction 4 before the start, direction 1 after it.
    EXPECT_EQ(video.steps, (std::vector<std::string>{"dir 4", start, "dir 1"}));
    EXPECT_EQ(video.localRenderer, m->localRTCEAGLVideoView()->externalRenderer());
    EXPECT_EQ(video.remoteRenderer, remoteView->externalRenderer());
    EXPECT_FALSE(remoteView->currentFrame()) << "the display is reset before the stream starts";
    EXPECT_EQ(reports->seen.back(), "video ready");
    // Starting rebuilds the stream and the rebuilt stream reports ready again:
    // that report must not start it once more, or the video never settles.
    m->OnMediaStreamReady(&call, 2);
    // Still three steps: the repeated ready reports but does not start the stream again.
    EXPECT_EQ(video.steps.size(), 3u);
    EXPECT_EQ(reports->seen.back(), "video ready");

    video.steps.clear();
    M::pauseCurrentCall();
    // Pausing a video call only sets direction 0.
    EXPECT_EQ(video.steps, std::vector<std::string>{"dir 0"});
    video.steps.clear();
    M::resumeCurrentCall();
    // Resuming starts the stream and sets direction 1, with no "dir 4" step before it.
    EXPECT_EQ(video.steps, (std::vector<std::string>{start, "dir 1"})) << "resume does not stop the stream first";

    // A remote picture of a new size marks the remote container for layout.
    remote->layoutIfNeeded();
    logs.clear();
    // A frame of a new size (8x6) is drawn through the renderer the manager gave the stream.
    video.remoteRenderer->renderFrame(picture(8, 6));
    EXPECT_TRUE(platform::RunLoop::main()->runUntil([&] { return remote->needsLayout(); }, 5));
    // The size appears in the log as floating-point numbers with six decimals.
    EXPECT_TRUE(logged("音视频--视频界面尺寸变化：宽度：8.000000、高度：6.000000"));

    // An audio call has no video to draw, pause or resume.
    m->OnCallEnded(&call);
    video.steps.clear();
    // An audio-only answer; video ready, pause and resume must not touch the video stream.
    answerInto(local, remote, false);
    m->OnMediaStreamReady(&call, 2);
    M::pauseCurrentCall();
    M::resumeCurrentCall();
    EXPECT_TRUE(video.steps.empty());
}

TEST_F(CallVideo, SwitchingCameraGoesToTheOtherCameraOnlyWhenThereIsOne) {
    // Fails when there is no call.
    EXPECT_FALSE(M::switchCameraDirection()) << "no call";
    answerInto(local, remote);
    auto& video = call.session.video;
    auto* engineVideo = SipEngineManager::sharedInstance()->gainRTCVideoEngine();
    ASSERT_NE(engineVideo, nullptr);
    // The engine's own capture device count is read once and is not changed by the test.
    const int engineCameras = engineVideo->NumberOfCaptureDevices();
    // The device count is set to 1, then 2; a switch takes place only when both the device and the
    // engine have at least two cameras.
    for (int deviceCameras : {1, 2}) {
        SCOPED_TRACE(::testing::Message() << deviceCameras << " device and " << engineCameras << " engine cameras");
        platform::Device::currentDevice().setVideoCaptureDeviceCount(deviceCameras);
        video.steps.clear();
        ASSERT_TRUE(M::switchCameraDirection());
        if (deviceCameras < 2 || engineCameras < 2) {
            // Nowhere to go: the capture stays on camera 0 and so does the selector.
            for (const auto& step : video.steps) EXPECT_EQ(step.rfind("capture", 0), std::string::npos) << step;
            // The camera selector stays at 0 when the switch has nowhere to go.
            EXPECT_EQ(m->localCameraOrientation(), 0);
            continue;
        }
        // The switch moves capture to camera 1 and gives the stream the manager's local render
        // view again.
        EXPECT_EQ(video.steps, std::vector<std::string>{"capture 1"});
        EXPECT_EQ(video.localRenderer, m->localRTCEAGLVideoView()->externalRenderer());
        EXPECT_EQ(m->localCameraOrientation(), 1);
        video.steps.clear();
        ASSERT_TRUE(M::switchCameraDirection());
        // Switching a second time returns capture to camera 0.
        EXPECT_EQ(video.steps, std::vector<std::string>{"capture 0"}) << "twice returns to the first camera";
    }
}

}  // namespace
}  // namespace pellix::test
