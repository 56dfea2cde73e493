// PellixSipCallManager: the one object between the client facade and the SIP
// engine manager. It registers the user's SIP account, places, answers,
// rejects and hangs up calls, and turns the engine's events into
// PellixSipCallDelegate reports.
//
// Several engine calls can be alive at once (callers that only ring while
// another call is placed or connected); the manager works on one, its
// current call, and names each call in its reports (reportedCallID()), so
// that the delegate can tell the call it acts on from the others; a call
// placed here is named from the request on, so a report about it, even one
// from before it went out, is never taken for one about a later call. A
// call hung up or refused here stops being the current call once another is
// placed, so its end, however late, leaves the new call's state and video
// views alone. Every call reported new gets exactly one end report, also
// when the engine is ended under it (SipEngineManager::terminateSipEngine),
// after which the manager holds no call. A call placed here is placed once:
// while one is being placed or is up, another is not placed, and the request
// says so by its result alone, as does a request made once the engine has
// ended.
//
// Threads: every entry point and every engine event runs on the main thread;
// placing and answering queue their work on the main queue, so it runs after
// the caller's current turn. Ownership: the delegate is held weakly; the
// engine owns its call objects, the manager only points at the current one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "PellixSipCallManager/PellixSipCallDelegate.h"
#include "PellixSipCallManager/SipEngineUIDelegates.h"
#include "PellixVideoView/PellixVideoView.h"
#include "SipEngineSDK/RTCEAGLVideoView.h"
#include "platform/CallCenter.h"

namespace pellix {

class PellixSipCallManager final : public SipEngineUIRegistrationDelegate,
                                   public SipEngineUICallDelegate,
                                   public VideoFrameInfoDelegate,
                                   public client::RTCEAGLVideoViewDelegate {
public:
    static const std::shared_ptr<PellixSipCallManager>& sharedInstance();

    void setupSipCallManagerData();
    void receiveSipEngineNotification(const std::string& name);

    static void registrationDelegate(const std::shared_ptr<PellixSipCallDelegate>& delegate);
    static void removeDelegate();

    // ---- account
    static void registerSipAccount(const std::string& sipAccount, const std::string& sipAuthName,
                                   const std::optional<std::string>& sipPassword, const std::string& sipDomain,
                                   bool supportSipProxy, const std::string& sipProxy, std::int64_t sipTransportType,
                                   bool supportWebrtc, bool supportRtcpFb, std::int64_t sipExpire,
                                   const std::string& sipDisplayName, bool keepAlive, std::int64_t videoType,
                                   const std::string& stunServer, const std::string& stunServerPort,
                                   const std::string& turnServer, const std::string& turnServerPort,
                                   const std::string& turnUserName, const std::string& turnPassword);
    static void logoutSipAccount();
    static void refreshSipRegister();
    static bool checkSipRegisteredSussess();  // (sic) the API's own spelling
    static std::optional<std::string> getUserSipAccount();
    static std::optional<std::string> getCurrentSipAccount();

    // ---- calls
    // False while another call is in progress, and once the engine has
    // ended (it is not made again in the process): nothing is sent, changed
    // or reported, and a call in progress goes on as it was. True: the
    // call's outcome comes through the delegate, under the name
    // currentCallID() gives from now on.
    static bool makeCallWithCallType(std::int64_t callType, std::int64_t mediaCallType, bool localMicrophoneEnable,
                                     bool localSpeakerEnable, std::shared_ptr<PellixVideoView> localVideoView,
                                     std::int64_t localCameraOrientation, const std::string& remoteCallerID,
                                     std::shared_ptr<PellixVideoView> remoteVideoView);
    static void answerSipCallWithMediaCallType(std::int64_t mediaCallType, bool localMicrophoneEnable,
                                               bool localSpeakerEnable, std::int64_t localCameraOrientation,
                                               std::shared_ptr<PellixVideoView> localVideoView,
                                               std::shared_ptr<PellixVideoView> remoteVideoView);
    // Both end a call being placed first, at any moment: still queued, it
    // is not placed and is reported cancelled under its name when its turn
    // comes (by then another call may be in hand); placed, it is cancelled
    // (or, answered meanwhile, hung up) and reported as usual.
    static void rejectCurrentCall();
    static void hangupCurrentCall();
    // Hangs up every engine call, the current one and callers that only
    // ring alike; each call reported new hears its end as usual.
    static void hangupEveryCall();

    // ---- status
    static std::int64_t currentCallStatus();
    static bool isCalling();
    // The current call is up: connected, and still after a refresh, an
    // update, a hold or a resume (states other than 6).
    static bool isCurrentCallUp();
    // A current call, or a call being placed (asked for, not yet reported new).
    static bool isExistCall();
    static bool isPlacingCall();
    // A call that is connected or being set up (being placed, placed here, or
    // answered here) and not being hung up: not a caller that only rings,
    // which the host may never hear of.
    static bool hasLiveCall();
    // The call the report now being delivered to the delegate is about, read
    // from inside a delegate method. 0 outside a report and in reports about
    // no call (registration).
    static PellixSipCallID reportedCallID();
    // Whether the call of the report now being delivered was answered
    // through answerSipCallWithMediaCallType: from the answer on it is the
    // host's call, whose end is news however early it comes.
    static bool reportedCallAnsweredHere();
    // The name of the call the manager works on: the call being placed
    // while one is, else the current call; 0 with neither.
    static PellixSipCallID currentCallID();

    // ---- media switches
    static bool switchMicrophone(bool on);
    static bool switchSpeaker(bool on);
    static bool enableVideo(bool on);
    static bool enableCamera(bool on);
    static bool switchVideoStreamDirection(std::int64_t direction);
    static bool switchVideoModeToAudioMode();
    static bool sendDTMFWithCode(const std::string& code);

    // ---- call video: render views inside the host's containers
    // Builds the render views inside the containers stored for the call.
    static void configVideoUI();
    // Empties the containers, takes them out of their superviews and lets
    // them and the render views go.
    static void clearVideoUI();
    // Starts the current call's video stream drawing into both render views.
    static void drawVideoStream();
    // Stop and restart the video while the application is in the background.
    static void pauseCurrentCall();
    static void resumeCurrentCall();
    static bool switchCameraDirection();
    static int gainCameraOrientation(int angle);
    // Reapplies the capture rotation to the running video stream.
    static void changeLocalRemoteVideoSize();
    // The camera selector in use, after the camera-count check.
    std::int64_t localCameraOrientation() const;
    const std::shared_ptr<client::RTCEAGLVideoView>& localRTCEAGLVideoView() const { return localRTCEAGLVideoView_; }
    const std::shared_ptr<client::RTCEAGLVideoView>& remoteRTCEAGLVideoView() const { return remoteRTCEAGLVideoView_; }

    // ---- RTCEAGLVideoViewDelegate
    void videoView(client::RTCEAGLVideoView* view, double width, double height) override;

    // ---- cellular-call guard
    void startCTCallCenterMonitoring();
    void removeCTCallCenterMonitoring();

    // ---- read-only state, for the facade and tests
    std::int64_t callDirection() const { return callDirection_; }
    std::int64_t localMediaCallType() const { return localMediaCallType_; }
    std::int64_t currentIncomingCallType() const { return currentIncomingCallType_; }
    bool isCallConnected() const { return isCallConnected_; }
    bool microphoneEnable() const { return microphoneEnable_; }
    bool speakerEnable() const { return speakerEnable_; }
    client::Call* currentCall() const { return currentCall_; }

    // ---- SipEngineUIRegistrationDelegate
    void OnRegistrationProgress(client::SipProfile* profile) override;
    void OnRegistrationSucess(client::SipProfile* profile) override;
    void OnRegistrationCleared(client::SipProfile* profile) override;
    void OnRegisterationFailed(client::SipProfile* profile, std::int64_t errorCode,
                               const std::optional<std::string>& errorReason) override;

    // ---- SipEngineUICallDelegate
    void OnNewCall(client::Call* call, std::int32_t direction, const std::optional<std::string>& callerID,
                   bool supportVideo) override;
    void OnCallCancel(client::Call* call) override;
    void OnCallFailed(client::Call* call, std::int64_t errorCode, const std::optional<std::string>& errorReason) override;
    void OnCallRejected(client::Call* call, std::int64_t errorCode,
                        const std::optional<std::string>& errorReason) override;
    void OnCallProcessing(client::Call* call) override;
    void OnCallRinging(client::Call* call) override;
    void OnCallConnected(client::Call* call, bool supportVideo, bool supportData) override;
    void OnCallEnded(client::Call* call) override;
    void OnCallPausing(client::Call* call) override;
    void OnCallPaused(client::Call* call) override;
    void OnCallResuming(client::Call* call) override;
    void OnCallResumed(client::Call* call) override;
    void OnCallRemoteUpdating(client::Call* call) override;
    void OnCallRemoteUpdated(client::Call* call) override;
    void OnCallReferAccepted(client::Call* call) override;
    void OnCallReferRejected(client::Call* call) override;
    void OnMediaStreamReady(client::Call* call, std::int32_t mediaType) override;
    void OnReceiveDtmf(client::Call* call, const std::optional<std::string>& tone) override;
    void OnEngineEnding() override;

    // ---- VideoFrameInfoDelegate
    void IncomingFrameWidth(std::int64_t width, std::int64_t height) override;
    void IncomingFps(std::int64_t fps, std::int64_t bitrate) override;
    void OutgoingFps(std::int64_t fps, std::int64_t bitrate) override;

    PellixSipCallManager(const PellixSipCallManager&) = delete;
    PellixSipCallManager& operator=(const PellixSipCallManager&) = delete;
    ~PellixSipCallManager() override;

private:
    PellixSipCallManager() = default;

    std::shared_ptr<PellixSipCallDelegate> delegate() const { return deleagte_.lock(); }
    // A call reported new: its name and its direction at that time.
    struct ReportedCall {
        PellixSipCallID id = 0;
        std::int64_t direction = PellixSipCallDirectionUnknown;
    };
    // Sends `send` to the delegate, if any, as a report about call `id`.
    template <typename Send>
    void report(PellixSipCallID id, Send send);
    PellixSipCallID idOf(client::Call* call) const;
    // The engine ended `call`: what it was reported as, and the current
    // call's reset when it was the current call; nothing for a call never
    // reported new (or whose end was reported already).
    std::optional<ReportedCall> takeEnd(client::Call* call);
    void endOfCallReset(client::Call* call);
    // What placing and answering both store before the call's views are built.
    void takeCallSettings(std::int64_t mediaCallType, bool microphone, bool speaker, std::int64_t cameraOrientation,
                          std::shared_ptr<PellixVideoView> local, std::shared_ptr<PellixVideoView> remote);
    // Resume's part of starting the video: everything but stopping it first.
    void startVideo(client::VideoStream* video);
    bool currentCallIsLive() const;
    // A call being placed, or a live current call the host has not ended.
    bool callInProgress() const;
    // Ends the call being placed, if any; false when none is.
    bool withdrawPlacement();
    // Whether an engine event is about the current call: events of any
    // other call (a caller refused or still ringing elsewhere) change and
    // report nothing, but for its end, which every call reported new hears.
    bool concerns(client::Call* call) const { return call && call == currentCall_; }

    client::Call* currentCall_ = nullptr;
    // The call being placed: from the host's request (the placing itself is
    // queued) until the engine reports the call new. `id` names it from the
    // request on, and the engine's call once reported new; `call` is the
    // engine's call once placed. While it exists no other call is placed.
    struct Placement {
        PellixSipCallID id = 0;
        client::Call* call = nullptr;
        bool withdrawn = false;   // hung up or refused before it was reported new
    };
    std::optional<Placement> placement_;
    // The call the host hung up or refused, until its end is reported.
    client::Call* ending_ = nullptr;
    // Every call reported new whose end is not reported yet. A call's entry
    // goes with its end report, so an address the engine reuses for a later
    // call is named afresh.
    std::map<client::Call*, ReportedCall> reported_;
    PellixSipCallID lastCallID_ = 0;
    PellixSipCallID reporting_ = 0;   // the call of the report in progress
    std::set<PellixSipCallID> answeredHere_;   // answered through this manager, until their end is reported
    bool microphoneEnable_ = false;
    bool speakerEnable_ = false;
    bool isCallConnected_ = false;
    bool answering_ = false;   // the current incoming call is being answered here
    std::shared_ptr<platform::CallCenter> callCenter_;
    std::weak_ptr<PellixSipCallDelegate> deleagte_;
    std::int64_t callDirection_ = 0;
    std::int64_t localCameraOrientation_ = 0;
    std::shared_ptr<PellixVideoView> localVideoBgView_;
    std::shared_ptr<PellixVideoView> remoteVideoBgView_;
    std::shared_ptr<client::RTCEAGLVideoView> localRTCEAGLVideoView_;
    std::shared_ptr<client::RTCEAGLVideoView> remoteRTCEAGLVideoView_;
    // Starting the stream rebuilds it, and a rebuilt stream reports ready
    // again: the ready report draws only once per call.
    bool videoDrawn_ = false;
    std::int64_t localMediaCallType_ = 0;
    std::int64_t currentIncomingCallType_ = 0;
    std::optional<std::string> currentSipAccount_;
    std::optional<std::string> userSipAccount_;
};

}  // namespace pellix
