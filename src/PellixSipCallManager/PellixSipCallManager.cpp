#include "PellixSipCallManager/PellixSipCallManager.h"

#include <cctype>
#include <cstdio>
#include <iterator>
#include <map>

#include "PellixLog/PellixLog.h"
#include "PellixSipCallManager/PellixIncomingCallClass.h"
#include "PellixSipCallManager/SipEngineManager.h"
#include "PellixVideoView/PellixCameraRotation.h"
#include "platform/Application.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"

namespace pellix {

namespace {

SipEngineManager& engine() { return *SipEngineManager::sharedInstance(); }

void logDebug(std::string_view text) {
    if (PellixLog::isLogEnable()) PellixLog::debug(text);
}

void logNumbers(const char* format, std::int64_t a, std::int64_t b) {
    if (!PellixLog::isLogEnable()) return;
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, format, static_cast<long>(a), static_cast<long>(b));
    PellixLog::debug(buffer);
}

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A plain number is called at the account's domain; a SIP URI only when it
// names that same host and port (or the account's proxy).
bool calleeAtOwnServer(const std::string& callee, const client::SipProfile& profile) {
    std::string target = callee;
    while (!target.empty() && target.front() == ' ') target.erase(target.begin());
    if (lowered(target.substr(0, 4)) != "sip:") return true;
    const auto at = target.find('@');
    if (at == std::string::npos) return false;
    std::string host = target.substr(at + 1);
    if (const auto end = host.find_first_of(";?> "); end != std::string::npos) host.resize(end);
    host = lowered(host);
    const std::string domain = lowered(client::textOf(profile.domain));
    const std::string proxy = lowered(client::textOf(profile.proxy));
    return !host.empty() && (host == domain || (!proxy.empty() && host == proxy));
}

client::MediaSession* sessionOf(client::Call* call) { return call ? call->GetMediaSession() : nullptr; }

client::VideoStream* videoStreamOf(client::Call* call) {
    auto* session = sessionOf(call);
    return session ? session->GetVideoStream() : nullptr;
}

}  // namespace

const std::shared_ptr<PellixSipCallManager>& PellixSipCallManager::sharedInstance() {
    static const std::shared_ptr<PellixSipCallManager> instance = [] {
        std::shared_ptr<PellixSipCallManager> created(new PellixSipCallManager());
        created->setupSipCallManagerData();
        return created;
    }();
    return instance;
}

PellixSipCallManager::~PellixSipCallManager() {
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    removeCTCallCenterMonitoring();
}

void PellixSipCallManager::setupSipCallManagerData() {
    auto& center = platform::NotificationCenter::defaultCenter();
    center.addObserverWithOwner(this, kSipEngineManager_InitializeSuccess_Notification, nullptr,
                                [this](const platform::Notification& n) { receiveSipEngineNotification(n.name()); });
    center.addObserverWithOwner(this, platform::Application::DidEnterBackgroundNotification, nullptr,
                                [](const platform::Notification&) { engine().applicationDidEnterBackground(); });
    center.addObserverWithOwner(this, platform::Application::WillResignActiveNotification, nullptr,
                                [](const platform::Notification&) {
                                    if (engine().inCalling()) pauseCurrentCall();
                                });
    center.addObserverWithOwner(this, platform::Application::DidBecomeActiveNotification, nullptr,
                                [](const platform::Notification&) {
                                    engine().applicationDidBecomeActive();
                                    if (engine().inCalling()) resumeCurrentCall();
                                });
    center.addObserverWithOwner(this, platform::Application::WillTerminateNotification, nullptr,
                                [this](const platform::Notification&) {
                                    if (callDirection_ == PellixSipCallDirectionIncoming) {
                                        if (engine().inCalling())
                                            hangupCurrentCall();
                                        else
                                            rejectCurrentCall();
                                    } else if (callDirection_ == PellixSipCallDirectionOutgoing) {
                                        hangupCurrentCall();
                                    }
                                });
    engine().initializeSipEngineManager();
}

void PellixSipCallManager::receiveSipEngineNotification(const std::string& name) {
    logDebug("音视频-初始化完毕");
    if (name != kSipEngineManager_InitializeSuccess_Notification) return;
    engine().configureDNS();
    engine().setRegistrationDelegate(this);
    engine().setCallDelegate(this);
}

void PellixSipCallManager::registrationDelegate(const std::shared_ptr<PellixSipCallDelegate>& delegate) {
    sharedInstance()->deleagte_ = delegate;
}

void PellixSipCallManager::removeDelegate() { sharedInstance()->deleagte_.reset(); }

// ---------------------------------------------------------------- account

void PellixSipCallManager::registerSipAccount(
    const std::string& sipAccount, const std::string& sipAuthName, const std::optional<std::string>& sipPassword,
    const std::string& sipDomain, bool supportSipProxy, const std::string& sipProxy, std::int64_t sipTransportType,
    bool supportWebrtc, bool supportRtcpFb, std::int64_t sipExpire, const std::string& sipDisplayName,
    bool keepAlive, std::int64_t videoType, const std::string& stunServer, const std::string& stunServerPort,
    const std::string& turnServer, const std::string& turnServerPort, const std::string& turnUserName,
    const std::string& turnPassword) {
    sharedInstance()->userSipAccount_ = sipAccount;
    engine().loadConfigureWithSipAccount(sipAccount, sipAuthName, sipPassword, sipDomain, supportSipProxy, sipProxy,
                                         sipTransportType, supportWebrtc, supportRtcpFb, sipExpire, sipDisplayName,
                                         keepAlive, videoType, stunServer, stunServerPort, turnServer,
                                         turnServerPort, turnUserName, turnPassword);
}

void PellixSipCallManager::logoutSipAccount() { engine().deRegisterSipAccount(); }
void PellixSipCallManager::refreshSipRegister() { engine().refreshSipRegister(); }
bool PellixSipCallManager::checkSipRegisteredSussess() { return engine().isSipRegistered(); }
std::optional<std::string> PellixSipCallManager::getUserSipAccount() { return sharedInstance()->userSipAccount_; }

std::optional<std::string> PellixSipCallManager::getCurrentSipAccount() {
    const auto& self = sharedInstance();
    return self->currentCall_ ? self->currentSipAccount_ : std::nullopt;
}

// ---------------------------------------------------------------- calls

bool PellixSipCallManager::makeCallWithCallType(std::int64_t callType, std::int64_t mediaCallType,
                                                bool localMicrophoneEnable, bool localSpeakerEnable,
                                                std::shared_ptr<PellixVideoView> localVideoView,
                                                std::int64_t localCameraOrientation,
                                                const std::string& remoteCallerID,
                                                std::shared_ptr<PellixVideoView> remoteVideoView) {
    // One call at a time: a second tap while a call is being placed or is
    // up would place another the host never hears of, sending the
    // resident's microphone on after the host's hang-up. The refusal is the
    // result alone: a failure report would name no call the host could tell
    // from the one in progress, and read as that call's end.
    const auto& placing = sharedInstance();
    if (engine().inCalling() || placing->callInProgress()) {
        logDebug("音视频--通话中，忽略新呼叫");
        return false;
    }
    // The engine is ended for the process (or never came up): nothing could
    // be placed, and no report would ever come.
    if (!engine().gainCallManager()) {
        logDebug("音视频--引擎已结束，忽略新呼叫");
        return false;
    }
    // The call is named from the request on, so that its reports, even one
    // from before it went out, are told from those of a later call.
    const PellixSipCallID id = ++placing->lastCallID_;
    placing->placement_ = Placement{id, nullptr};
    platform::DispatchQueue::main()->async([=] {
        const auto& self = sharedInstance();
        if (!self->placement_ || self->placement_->id != id) {
            // Hung up (or logged out) before it went out: nothing is placed,
            // and the call asked for is heard to end, under its own name.
            self->report(id, [](auto& d) { d.sipTheCallIsCanceledDirection(PellixSipCallDirectionOutgoing); });
            return;
        }
        self->takeCallSettings(mediaCallType, localMicrophoneEnable, localSpeakerEnable, localCameraOrientation,
                               localVideoView, remoteVideoView);

        client::SipProfile* profile = engine().gainCurrentSipProfile();
        auto* calls = engine().gainCallManager();
        if (!profile || !calls) {
            self->placement_.reset();
            return;
        }
        // A caller that only rings here, or a call hung up or refused here
        // whose end has yet to come, stops being the call the manager works
        // on: the call placed now is, and until its new-call report a
        // refusal or hang-up must not reach the older call, nor the older
        // call's end take down the views just built for this call.
        if (self->currentCall_ && (!self->currentCallIsLive() || self->currentCall_ == self->ending_)) {
            if (self->currentCall_ == self->ending_) self->removeCTCallCenterMonitoring();
            self->currentCall_ = nullptr;
            self->currentSipAccount_.reset();
        }
        // Only call types 0 and 1 name a callee. For any other type the
        // callee would be a lone space, which no SIP URI can carry: the call
        // is failed at once through the delegate instead of being sent.
        if (callType != 0 && callType != 1) {
            self->placement_.reset();
            self->report(id, [](auto& d) { d.sipCallFailedOrWrong(400, std::string("Bad callee for call type")); });
            return;
        }
        // A callee given as a SIP URI is called only at the account's own
        // server: elsewhere the engine would hand the resident's sound,
        // picture and (when challenged) digest to whoever runs that host.
        if (!calleeAtOwnServer(remoteCallerID, *profile)) {
            self->placement_.reset();
            self->report(id, [](auto& d) {
                d.sipCallFailedOrWrong(403, std::string("Callee is not at the account's server"));
            });
            return;
        }
        const bool video = mediaCallType != PellixMediaCallTypeAudio;
        self->placement_->call = calls->MakeCall(profile, remoteCallerID.c_str(), "ios-app", profile->supportWebrtc,
                                                 1, video, 0, std::map<std::string, std::string>{});
        if (!self->placement_->call) {
            self->placement_.reset();
            // Refused by the engine (an unusable callee, too many calls): the
            // host hears of it instead of waiting for a call that never comes.
            self->report(id, [](auto& d) { d.sipCallFailedOrWrong(500, std::string("The call could not be placed")); });
        }
    });
    return true;
}

void PellixSipCallManager::answerSipCallWithMediaCallType(std::int64_t mediaCallType, bool localMicrophoneEnable,
                                                          bool localSpeakerEnable,
                                                          std::int64_t localCameraOrientation,
                                                          std::shared_ptr<PellixVideoView> localVideoView,
                                                          std::shared_ptr<PellixVideoView> remoteVideoView) {
    const auto& self = sharedInstance();
    if (!self->currentCall_ || self->callDirection_ != PellixSipCallDirectionIncoming || engine().inCalling())
        return;
    self->answering_ = true;
    platform::DispatchQueue::main()->async([=] {
        const auto& self = sharedInstance();
        self->takeCallSettings(mediaCallType, localMicrophoneEnable, localSpeakerEnable, localCameraOrientation,
                               localVideoView, remoteVideoView);
        if (const auto id = self->idOf(self->currentCall_)) self->answeredHere_.insert(id);
        engine().answerIncomingCall(true, mediaCallType == PellixMediaCallTypeVideo);
    });
}

void PellixSipCallManager::takeCallSettings(std::int64_t mediaCallType, bool microphone, bool speaker,
                                            std::int64_t cameraOrientation, std::shared_ptr<PellixVideoView> local,
                                            std::shared_ptr<PellixVideoView> remote) {
    clearVideoUI();
    localCameraOrientation_ = cameraOrientation;
    microphoneEnable_ = microphone;
    speakerEnable_ = speaker;
    localVideoBgView_ = std::move(local);
    remoteVideoBgView_ = std::move(remote);
    localMediaCallType_ = mediaCallType;
    configVideoUI();
}

bool PellixSipCallManager::withdrawPlacement() {
    if (!placement_) return false;
    if (placement_->call) {
        // Placed, not yet reported new: CANCEL (or BYE once answered); the
        // engine reports it new and then its end, as for any call.
        placement_->withdrawn = true;
        placement_->call->Hangup();
    } else {
        // Still queued: it will not go out.
        placement_.reset();
    }
    return true;
}

// Both act on the call being placed, if any, else on the call this manager
// reports to its delegate, which is the engine manager's current call too
// unless that one was let go already.
void PellixSipCallManager::rejectCurrentCall() {
    const auto& self = sharedInstance();
    if (self->withdrawPlacement()) return;
    if (auto* call = self->currentCall_) {
        self->ending_ = call;
        engine().configureCurrentCall(call);
        engine().rejectCurrentCall();
    }
}

void PellixSipCallManager::hangupCurrentCall() {
    const auto& self = sharedInstance();
    if (self->withdrawPlacement()) return;
    if (auto* call = self->currentCall_) {
        self->ending_ = call;
        engine().configureCurrentCall(call);
        engine().hangUpCurrentCall();
    }
}

void PellixSipCallManager::hangupEveryCall() {
    // A placed call is among the engine's calls; a queued one is withdrawn.
    const auto& self = sharedInstance();
    if (self->placement_ && !self->placement_->call) self->placement_.reset();
    if (self->currentCall_) self->ending_ = self->currentCall_;
    engine().hangUpEveryCall();
}

// ---------------------------------------------------------------- status

std::int64_t PellixSipCallManager::currentCallStatus() {
    auto* call = sharedInstance()->currentCall_;
    return call ? static_cast<std::int64_t>(call->GetState()) : -1;
}

bool PellixSipCallManager::isCalling() { return sharedInstance()->currentCall_ && engine().inCalling(); }
bool PellixSipCallManager::isCurrentCallUp() {
    auto* call = sharedInstance()->currentCall_;
    return call && SipEngineManager::isEstablished(call->GetState());
}
bool PellixSipCallManager::isExistCall() {
    const auto& self = sharedInstance();
    return self->currentCall_ != nullptr || self->placement_.has_value();
}
bool PellixSipCallManager::isPlacingCall() { return sharedInstance()->placement_.has_value(); }
bool PellixSipCallManager::hasLiveCall() { return sharedInstance()->callInProgress(); }
PellixSipCallID PellixSipCallManager::reportedCallID() { return sharedInstance()->reporting_; }
bool PellixSipCallManager::reportedCallAnsweredHere() {
    const auto& self = sharedInstance();
    return self->reporting_ != 0 && self->answeredHere_.contains(self->reporting_);
}
PellixSipCallID PellixSipCallManager::currentCallID() {
    const auto& self = sharedInstance();
    return self->placement_ ? self->placement_->id : self->idOf(self->currentCall_);
}

PellixSipCallID PellixSipCallManager::idOf(client::Call* call) const {
    const auto it = reported_.find(call);
    return call && it != reported_.end() ? it->second.id : 0;
}

template <typename Send>
void PellixSipCallManager::report(PellixSipCallID id, Send send) {
    const auto d = delegate();
    if (!d) return;
    // Reports can nest (a delegate that acts from inside one): each names
    // its own call, and the outer one's name comes back after.
    struct Naming {
        PellixSipCallID& slot;
        PellixSipCallID saved;
        ~Naming() { slot = saved; }
    } naming{reporting_, reporting_};
    reporting_ = id;
    send(*d);
}

bool PellixSipCallManager::callInProgress() const {
    return placement_.has_value() || (currentCallIsLive() && currentCall_ != ending_);
}

bool PellixSipCallManager::currentCallIsLive() const {
    if (!currentCall_) return false;
    if (callDirection_ != PellixSipCallDirectionIncoming || isCallConnected_ || answering_) return true;
    const auto state = currentCall_->GetState();
    return state != client::Call::kNewCall && state != client::Call::kRinging;
}

// ---------------------------------------------------------------- media switches

bool PellixSipCallManager::switchMicrophone(bool on) {
    const auto& self = sharedInstance();
    auto* session = sessionOf(self->currentCall_);
    auto* audio = session ? session->GetAudioStream() : nullptr;
    if (!audio) return false;
    audio->Mute(!on);
    self->microphoneEnable_ = on;
    return true;
}

bool PellixSipCallManager::switchSpeaker(bool on) {
    const auto& self = sharedInstance();
    if (!self->currentCall_) return false;
    if (auto* voice = engine().gainRTCVoiceEngine()) voice->SetLoudspeakerStatus(on);
    self->speakerEnable_ = on;
    return true;
}

bool PellixSipCallManager::enableVideo(bool on) {
    const auto& self = sharedInstance();
    if (!self->currentCall_) {
        self->localMediaCallType_ = PellixMediaCallTypeNone;
        return false;
    }
    if (on) {
        if (auto* video = videoStreamOf(self->currentCall_)) video->SetDirection(client::VideoStream::kSendRecv);
        self->localMediaCallType_ = PellixMediaCallTypeVideo;
    } else {
        self->localMediaCallType_ = PellixMediaCallTypeAudio;
    }
    self->currentCall_->UpdateMedia(on);
    return true;
}

bool PellixSipCallManager::enableCamera(bool on) {
    const auto& self = sharedInstance();
    if (!self->currentCall_) {
        self->localMediaCallType_ = PellixMediaCallTypeNone;
        return false;
    }
    auto* video = videoStreamOf(self->currentCall_);
    if (!video) {
        self->localMediaCallType_ = PellixMediaCallTypeAudio;
        return false;
    }
    video->SetDirection(on ? client::VideoStream::kSendRecv : client::VideoStream::kRecvOnly);
    self->localMediaCallType_ = on ? PellixMediaCallTypeVideo : PellixMediaCallTypeAudio;
    return true;
}

bool PellixSipCallManager::switchVideoStreamDirection(std::int64_t direction) {
    const auto& self = sharedInstance();
    auto* video = videoStreamOf(self->currentCall_);
    if (!video || direction < 1 || direction > 3) return false;
    video->SetDirection(static_cast<int>(direction));
    self->localMediaCallType_ = direction == 2 ? PellixMediaCallTypeAudio : PellixMediaCallTypeVideo;
    return true;
}

bool PellixSipCallManager::switchVideoModeToAudioMode() {
    const auto& self = sharedInstance();
    if (!self->currentCall_ || self->localMediaCallType_ == PellixMediaCallTypeAudio) return false;
    // The far end's manager reads the digit "7" as "the call is audio now".
    sendDTMFWithCode("7");
    if (auto* video = videoStreamOf(self->currentCall_)) video->SetDirection(client::VideoStream::kRecvOnly);
    self->currentCall_->UpdateMedia(false);
    self->localMediaCallType_ = PellixMediaCallTypeAudio;
    return true;
}

bool PellixSipCallManager::sendDTMFWithCode(const std::string& code) {
    auto* call = sharedInstance()->currentCall_;
    if (!call) return false;
    call->SendDtmf(0, code.c_str(), 0);
    return true;
}

// ---------------------------------------------------------------- cellular-call guard

void PellixSipCallManager::startCTCallCenterMonitoring() {
    removeCTCallCenterMonitoring();
    logDebug("音视频-开启外部电话监听");
    if (!callCenter_) callCenter_ = platform::CallCenter::create();
    std::weak_ptr<platform::CallCenter> weakCenter = callCenter_;
    callCenter_->setCallEventHandler([weakCenter](const platform::CellularCall&) {
        platform::DispatchQueue::main()->async([weakCenter] {
            auto center = weakCenter.lock();
            if (!center || !center->currentCalls()) return;
            logDebug("音视频-来电话了，挂断当前通话");
            hangupCurrentCall();
        });
    });
}

void PellixSipCallManager::removeCTCallCenterMonitoring() {
    if (!callCenter_) return;
    callCenter_->setCallEventHandler({});
    callCenter_.reset();
}

// ---------------------------------------------------------------- call video

namespace {

std::shared_ptr<client::RTCEAGLVideoView> pinRenderView(PellixVideoView& container,
                                                        const std::shared_ptr<PellixSipCallManager>& delegate) {
    auto view = client::RTCEAGLVideoView::create();
    view->setTranslatesAutoresizingMaskIntoConstraints(false);
    container.addSubview(view);
    view->setDragEnable(false);
    view->setDelegate(delegate);
    const auto self = container.shared_from_this();
    using A = platform::LayoutConstraint::Attribute;
    for (auto a : {A::Leading, A::Trailing, A::Top, A::Bottom})
        container.addConstraint({self, a, platform::LayoutConstraint::Relation::Equal, view, a, 1.0, 0.0});
    return view;
}

void takeDown(std::shared_ptr<PellixVideoView>& container, std::shared_ptr<client::RTCEAGLVideoView>& view) {
    if (container) {
        for (auto sub : std::vector<std::shared_ptr<platform::View>>(container->subviews())) sub->removeFromSuperview();
        container->removeFromSuperview();
    }
    container.reset();
    view.reset();
}

int cameraAngle(client::RTCVideoEngine* video, std::int64_t selector) {
    return video ? video->GetOrientation(selector == 1 ? 1 : 0) : 0;
}

std::shared_ptr<client::media::VideoRenderer> rendererOf(const std::shared_ptr<client::RTCEAGLVideoView>& view) {
    return view ? view->externalRenderer() : nullptr;
}

}  // namespace

void PellixSipCallManager::configVideoUI() {
    const auto& self = sharedInstance();
    if (self->localVideoBgView_) self->localRTCEAGLVideoView_ = pinRenderView(*self->localVideoBgView_, self);
    if (self->remoteVideoBgView_) self->remoteRTCEAGLVideoView_ = pinRenderView(*self->remoteVideoBgView_, self);
    for (auto* container : {self->localVideoBgView_.get(), self->remoteVideoBgView_.get()}) {
        if (!container) continue;
        container->layoutIfNeeded();
        container->setNeedsLayout();
    }
}

void PellixSipCallManager::clearVideoUI() {
    const auto& self = sharedInstance();
    takeDown(self->localVideoBgView_, self->localRTCEAGLVideoView_);
    takeDown(self->remoteVideoBgView_, self->remoteRTCEAGLVideoView_);
}

void PellixSipCallManager::videoView(client::RTCEAGLVideoView* view, double width, double height) {
    if (PellixLog::isLogEnable()) {
        char buffer[256];
        std::snprintf(buffer, sizeof buffer, "音视频--视频界面尺寸变化：宽度：%lf、高度：%lf", width, height);
        PellixLog::debug(buffer);
    }
    if (view && view == localRTCEAGLVideoView_.get()) {
        if (localVideoBgView_) localVideoBgView_->setNeedsLayout();
    } else if (view && view == remoteRTCEAGLVideoView_.get()) {
        if (remoteVideoBgView_) remoteVideoBgView_->setNeedsLayout();
    }
}

std::int64_t PellixSipCallManager::localCameraOrientation() const {
    auto* video = engine().gainRTCVideoEngine();
    const int engineCameras = video ? video->NumberOfCaptureDevices() : 0;
    return usableCameraSelector(static_cast<int>(localCameraOrientation_), engineCameras);
}

int PellixSipCallManager::gainCameraOrientation(int angle) {
    return cameraRotation(angle, static_cast<int>(sharedInstance()->localCameraOrientation()));
}

void PellixSipCallManager::startVideo(client::VideoStream* video) {
    const auto size = SipEngineManager::gainVideoSize();
    const auto frameRate = SipEngineManager::gainFrameRate();
    const auto bitrate = SipEngineManager::gainBitrate();
    if (localRTCEAGLVideoView_) localRTCEAGLVideoView_->resetDisplay();
    if (remoteRTCEAGLVideoView_) remoteRTCEAGLVideoView_->resetDisplay();
    const auto camera = localCameraOrientation();
    const int rotation = gainCameraOrientation(cameraAngle(engine().gainRTCVideoEngine(), camera));
    video->Start(static_cast<int>(camera), 0, 0, rendererOf(localRTCEAGLVideoView_), rendererOf(remoteRTCEAGLVideoView_),
                 rotation, static_cast<std::uint16_t>(size.width), static_cast<std::uint16_t>(size.height),
                 static_cast<int>(bitrate), static_cast<int>(frameRate));
    video->SetDirection(client::VideoStream::kSendRecv);
    changeLocalRemoteVideoSize();
}

void PellixSipCallManager::drawVideoStream() {
    const auto& self = sharedInstance();
    auto* call = self->currentCall_;
    if (!call || !call->SupportVideo()) return;
    auto* video = videoStreamOf(call);
    if (!video) return;
    self->videoDrawn_ = true;
    video->SetDirection(client::VideoStream::kStopped);
    self->startVideo(video);
}

void PellixSipCallManager::pauseCurrentCall() {
    auto* call = sharedInstance()->currentCall_;
    if (!call || !call->SupportVideo()) return;
    if (auto* video = videoStreamOf(call)) video->SetDirection(client::VideoStream::kInactive);
}

void PellixSipCallManager::resumeCurrentCall() {
    const auto& self = sharedInstance();
    auto* call = self->currentCall_;
    if (!call || !call->SupportVideo()) return;
    if (auto* video = videoStreamOf(call)) self->startVideo(video);
}

bool PellixSipCallManager::switchCameraDirection() {
    const auto& self = sharedInstance();
    auto* video = videoStreamOf(self->currentCall_);
    if (!video) return false;
    const auto selector = self->localCameraOrientation();
    auto* engineVideo = engine().gainRTCVideoEngine();
    const int angle = cameraAngle(engineVideo, selector);
    // With one camera there is nothing to switch to: the selector stays 0 and
    // the capture stays where it is rather than moving to a missing camera.
    const int next = usableCameraSelector(selector == 1 ? 0 : 1, engineVideo ? engineVideo->NumberOfCaptureDevices() : 0);
    if (next != selector)
        video->ChangeCapture(next, gainCameraOrientation(angle), 0, rendererOf(self->localRTCEAGLVideoView_));
    self->localCameraOrientation_ = next;
    changeLocalRemoteVideoSize();
    return true;
}

void PellixSipCallManager::changeLocalRemoteVideoSize() {
    const auto& self = sharedInstance();
    auto* video = videoStreamOf(self->currentCall_);
    if (!video) return;
    video->SetRotation(gainCameraOrientation(cameraAngle(engine().gainRTCVideoEngine(), self->localCameraOrientation())));
}

// ---------------------------------------------------------------- registration events

void PellixSipCallManager::OnRegistrationProgress(client::SipProfile*) {
    if (auto d = delegate()) d->sipIsRegistering();
}

void PellixSipCallManager::OnRegistrationSucess(client::SipProfile*) {
    logDebug("音视频--注册成功");
    if (auto d = delegate()) d->sipRegistrationSuccess();
}

void PellixSipCallManager::OnRegistrationCleared(client::SipProfile*) {
    logDebug("音视频--注销成功");
    if (auto d = delegate()) d->sipCanceledSuccessfully();
}

void PellixSipCallManager::OnRegisterationFailed(client::SipProfile*, std::int64_t errorCode,
                                                 const std::optional<std::string>& errorReason) {
    logDebug("音视频--注册失败");
    // A 503 usually means the transport to the proxy is dead: rebuild it so
    // the next registration attempt has a chance.
    if (errorCode == 503) engine().resetTransport();
    if (auto d = delegate()) d->sipRegistrationFailed(errorCode, errorReason);
}

// ---------------------------------------------------------------- call events

std::optional<PellixSipCallManager::ReportedCall> PellixSipCallManager::takeEnd(client::Call* call) {
    const auto it = reported_.find(call);
    if (!call || it == reported_.end()) return std::nullopt;
    const ReportedCall ended = it->second;
    reported_.erase(it);
    if (placement_ && placement_->call == call) placement_.reset();
    if (ending_ == call) ending_ = nullptr;
    if (call == currentCall_) endOfCallReset(call);
    return ended;
}

void PellixSipCallManager::endOfCallReset(client::Call* call) {
    currentCall_ = nullptr;
    currentSipAccount_.reset();
    callDirection_ = PellixSipCallDirectionEnded;
    removeCTCallCenterMonitoring();
    clearVideoUI();
    if (call && call->SupportVideo()) engine().setVideoFrameInfoDelegate(nullptr);
}

void PellixSipCallManager::OnNewCall(client::Call* call, std::int32_t direction,
                                     const std::optional<std::string>& callerID, bool supportVideo) {
    // The call placed here is the host's, even while the call it replaces
    // (hung up just before) has yet to report its end.
    const bool placedHere = placement_ && placement_->call == call;
    const PellixSipCallID placedID = placedHere ? placement_->id : 0;
    // An address the engine reuses for a new call is not the call hung up.
    if (ending_ == call) ending_ = nullptr;
    // A call the host hung up or refused (before it was reported new, too)
    // is over for the host, however late its end comes (a door station that
    // holds its 487): it keeps nothing from the next call, whose leg would
    // otherwise ring on unanswered.
    if (placedHere && placement_->withdrawn) {
        ending_ = call;
        // Nor is it the engine manager's call to answer or hang up, as for a
        // call hung up once reported.
        engine().releaseCall(call);
    }
    if (placedHere) placement_.reset();
    if (!placedHere && currentCall_ && call != currentCall_ && currentCallIsLive() && currentCall_ != ending_) {
        // The engine turns such callers away as busy; one that gets through
        // still does not take the call in progress from the host.
        logDebug("音视频--通话中，忽略新呼叫");
        return;
    }
    answering_ = false;
    localMediaCallType_ = supportVideo ? PellixMediaCallTypeVideo : PellixMediaCallTypeAudio;
    isCallConnected_ = false;
    videoDrawn_ = false;
    currentCall_ = call;
    currentSipAccount_ = callerID;
    std::optional<std::string> roomName;
    if (direction == client::Call::kIncoming) {
        callDirection_ = PellixSipCallDirectionIncoming;
        static const std::map<std::string, std::string> kNoHeaders;
        const auto& headers = call ? call->GetCustomHeaders() : kNoHeaders;
        const auto cls = classifyIncomingCall(callerID.value_or(""), headers, supportVideo);
        currentIncomingCallType_ = cls.incomingCallType;
        localMediaCallType_ = cls.mediaCallType;
        roomName = cls.roomName;
    } else if (direction == client::Call::kOutgoing) {
        callDirection_ = PellixSipCallDirectionOutgoing;
    } else {
        callDirection_ = PellixSipCallDirectionUnknown;
    }
    // A call placed here keeps the name it had from the host's request on.
    const ReportedCall named{placedHere ? placedID : ++lastCallID_, callDirection_};
    reported_[call] = named;
    report(named.id, [&](auto& d) {
        d.sipNewCallDirection(callDirection_, currentIncomingCallType_, currentSipAccount_, roomName);
    });
}

// The four ends are reported for every call reported new, current or not;
// only the current call's end resets the manager's call state.
void PellixSipCallManager::OnCallCancel(client::Call* call) {
    const auto ended = takeEnd(call);
    if (!ended) return;
    logDebug("音视频--呼叫被取消");
    report(ended->id, [&](auto& d) { d.sipTheCallIsCanceledDirection(ended->direction); });
    answeredHere_.erase(ended->id);
}

void PellixSipCallManager::OnCallFailed(client::Call* call, std::int64_t errorCode,
                                        const std::optional<std::string>& errorReason) {
    const auto ended = takeEnd(call);
    if (!ended) return;
    logDebug("音视频--呼叫失败或错误");
    report(ended->id, [&](auto& d) { d.sipCallFailedOrWrong(errorCode, errorReason); });
    answeredHere_.erase(ended->id);
}

void PellixSipCallManager::OnCallRejected(client::Call* call, std::int64_t errorCode,
                                          const std::optional<std::string>& errorReason) {
    const auto ended = takeEnd(call);
    if (!ended) return;
    logDebug("音视频--呼叫被拒绝");
    report(ended->id, [&](auto& d) { d.sipTheCallWasRejected(errorCode, errorReason); });
    answeredHere_.erase(ended->id);
}

void PellixSipCallManager::OnCallProcessing(client::Call* call) {
    if (!concerns(call)) return;
    logDebug("音视频--正在建立连接(呼出)");
    report(idOf(currentCall_), [&](auto& d) { d.sipCallConnectionIsBeingEstablished(); });
}

void PellixSipCallManager::OnCallRinging(client::Call* call) {
    if (!concerns(call)) return;
    report(idOf(currentCall_), [&](auto& d) { d.sipTheCalledPartyRings(); });
}

void PellixSipCallManager::OnCallConnected(client::Call* call, bool supportVideo, bool supportData) {
    if (!concerns(call)) return;
    logDebug("音视频--呼叫接通");
    isCallConnected_ = true;
    startCTCallCenterMonitoring();
    report(idOf(currentCall_), [&](auto& d) {
        d.sipTheCallIsConnectedDirection(callDirection_, supportVideo, supportData);
    });
}

void PellixSipCallManager::OnCallEnded(client::Call* call) {
    const auto ended = takeEnd(call);
    if (!ended) return;
    logDebug("音视频--呼叫结束");
    report(ended->id, [&](auto& d) { d.sipTheCallEndsDirection(ended->direction); });
    answeredHere_.erase(ended->id);
}

void PellixSipCallManager::OnCallPausing(client::Call* call) {
    if (!concerns(call)) return;
    logDebug("音视频--正在设置呼叫暂停");
    report(idOf(currentCall_), [&](auto& d) { d.sipACallPauseIsBeingSetDirection(callDirection_); });
}

void PellixSipCallManager::OnCallPaused(client::Call* call) {
    if (!concerns(call)) return;
    logDebug("音视频--呼叫已暂停");
    report(idOf(currentCall_), [&](auto& d) { d.sipTheCallIsPausedDirection(callDirection_); });
}

void PellixSipCallManager::OnCallResuming(client::Call* call) {
    if (!concerns(call)) return;
    logDebug("音视频--正在设置终止呼叫暂停");
    report(idOf(currentCall_), [&](auto& d) { d.sipSettingUpTerminationCallPauseDirection(callDirection_); });
}

void PellixSipCallManager::OnCallResumed(client::Call* call) {
    if (!concerns(call)) return;
    logDebug("音视频--已终止呼叫暂停，恢复通话(");
    report(idOf(currentCall_), [&](auto& d) { d.sipTerminatedCallPauseResumeCallDirection(callDirection_); });
}

void PellixSipCallManager::OnCallRemoteUpdating(client::Call* call) {
    if (!concerns(call)) return;
    logDebug("音视频--呼叫远程设置正在更新(远程)");
    report(idOf(currentCall_), [&](auto& d) { d.sipCallRemoteSettingsAreBeingUpdated(); });
}

void PellixSipCallManager::OnCallRemoteUpdated(client::Call* call) {
    if (!concerns(call)) return;
    logDebug("音视频--呼叫远程设置已更新(远程)");
    report(idOf(currentCall_), [&](auto& d) { d.sipCallRemoteSettingsHaveBeenUpdated(); });
}

void PellixSipCallManager::OnCallReferAccepted(client::Call* call) {
    if (!concerns(call)) return;
    logDebug("音视频--呼叫转移被接受");
    report(idOf(currentCall_), [&](auto& d) { d.sipCallTransferIsAcceptedDirection(callDirection_); });
}

void PellixSipCallManager::OnCallReferRejected(client::Call* call) {
    if (!concerns(call)) return;
    logDebug("音视频--呼叫转移被拒绝");
    clearVideoUI();
    report(idOf(currentCall_), [&](auto& d) { d.sipCallForwardingIsRejectedDirection(callDirection_); });
}

void PellixSipCallManager::OnMediaStreamReady(client::Call* call, std::int32_t mediaType) {
    if (!concerns(call)) return;
    engine().setVideoFrameInfoDelegate(this);
    if (mediaType == client::kAudioStream) {
        if (isCallConnected_) {
            switchMicrophone(microphoneEnable_);
            switchSpeaker(speakerEnable_);
        }
        report(idOf(currentCall_), [&](auto& d) { d.sipVoiceMediaStreamReady(); });
    } else if (mediaType == client::kVideoStream) {
        if (!videoDrawn_) drawVideoStream();
        report(idOf(currentCall_), [&](auto& d) { d.sipVideoMediaStreamReady(); });
    } else if (mediaType == client::kDataStream) {
        report(idOf(currentCall_), [&](auto& d) { d.sipDataMediaStreamReady(); });
    }
}

void PellixSipCallManager::OnReceiveDtmf(client::Call* call, const std::optional<std::string>& tone) {
    if (!concerns(call)) return;
    if (tone != "7") return;
    currentCall_->UpdateMedia(false);
    report(idOf(currentCall_), [&](auto& d) { d.sipReceiveRemoteSwitchVideoModeToAudioMode(); });
}

void PellixSipCallManager::OnEngineEnding() {
    // The calls end with the engine, which reports none of it: each ends
    // here as a hang-up would end it (a call placed here and not yet
    // answered is cancelled, any other ends), and nothing of them is kept.
    // A report may end the engine again or place a call: every call is let
    // go before its end is reported.
    ending_ = nullptr;
    answering_ = false;
    if (placement_) {
        // Still queued, it hears itself cancelled when its turn comes;
        // placed, it has not been reported new yet.
        const Placement ended = *placement_;
        placement_.reset();
        if (ended.call)
            report(ended.id, [](auto& d) { d.sipTheCallIsCanceledDirection(PellixSipCallDirectionOutgoing); });
    }
    while (!reported_.empty()) {
        client::Call* call = reported_.begin()->first;
        // The current call last: the host's call ends after the callers it never heard of.
        if (call == currentCall_ && reported_.size() > 1) call = std::next(reported_.begin())->first;
        const bool cancelled = call->GetDirection() == client::Call::kOutgoing &&
                               !SipEngineManager::isEstablished(call->GetState());
        const auto ended = takeEnd(call);
        if (cancelled) {
            logDebug("音视频--呼叫被取消");
            report(ended->id, [&](auto& d) { d.sipTheCallIsCanceledDirection(ended->direction); });
        } else {
            logDebug("音视频--呼叫结束");
            report(ended->id, [&](auto& d) { d.sipTheCallEndsDirection(ended->direction); });
        }
        answeredHere_.erase(ended->id);
    }
}

// ---------------------------------------------------------------- video statistics

void PellixSipCallManager::IncomingFrameWidth(std::int64_t width, std::int64_t height) {
    logNumbers("音视频--远程视频画面尺寸改变：宽度：%ld、高度：%ld", width, height);
    report(idOf(currentCall_), [&](auto& d) { d.sipRemoteVideoScreenSizeChangeWidth(width, height); });
}

void PellixSipCallManager::IncomingFps(std::int64_t fps, std::int64_t bitrate) {
    logNumbers("音视频--远程视频帧率和码率：帧率：%ld、码率：%ld", fps, bitrate);
    report(idOf(currentCall_), [&](auto& d) { d.sipRemoteVideoFps(fps, bitrate); });
}

void PellixSipCallManager::OutgoingFps(std::int64_t fps, std::int64_t bitrate) {
    logNumbers("音视频--本地视频帧率和码率：帧率：%ld、码率：%ld", fps, bitrate);
    report(idOf(currentCall_), [&](auto& d) { d.sipLocalVideoFps(fps, bitrate); });
}

}  // namespace pellix
