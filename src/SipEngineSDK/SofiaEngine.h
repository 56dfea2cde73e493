#pragma once
// The engine on sofia-sip: nua for SIP, soa (inside nua) for SDP offer and
// answer. Internal to the SDK layer; hosts use the interfaces of SipEngine.h.
//
// sofia runs on one su_root, created on the engine's thread with sofia's
// threading switched off, so nua's stack and its callbacks run only inside
// the steps of that root from ProcessEvents() (SofiaWake::step()). Work the
// API must report (a state the host caused, such as a call made or
// rejected) is queued and reported at the start of the next
// ProcessEvents(), never from inside the API call.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "SipEngineSDK/Sdp.h"
#include "SipEngineSDK/SofiaHosts.h"
#include "SipEngineSDK/SofiaLookup.h"
#include "SipEngineSDK/SofiaTlsCheck.h"
#include "SipEngineSDK/SofiaTransport.h"
#include "SipEngineSDK/SofiaWake.h"
#include "SipEngineSDK/SipEngine.h"

struct su_root_s;
struct nua_s;
struct nua_handle_s;
struct sip_s;
struct tag_type_s;
union tag_value_u;

namespace client {

class SofiaEngine;
class SofiaCall;

// What a nua handle's magic points at.
struct HandleOwner {
    enum Kind { Profile, Call } kind;
};

class SofiaProfile final : public SipProfile {
public:
    explicit SofiaProfile(std::string name) : SipProfile(std::move(name)) {}
    HandleOwner owner{HandleOwner::Profile};
    nua_handle_s* handle = nullptr;
    std::string handleIdentity;   // what the handle was made for
    // The address of record the registration's state below (its Call-ID
    // and CSeq, realm, connection) belongs to.
    std::string account;
    // A registration of an account the host gave up for another on this
    // profile: this copy of it owns its handle until its withdrawal is
    // done, and reports nothing (see SofiaEngine::retireRegistration()).
    bool retiring = false;
    nua_handle_s* keepAliveHandle = nullptr;
    std::chrono::steady_clock::time_point nextKeepAlive{};
    int authAttempts = 0;
    bool unregistering = false;
    bool inFlight = false;  // a REGISTER of ours awaits its final answer
    bool wanted = false;   // registered or being registered at the host's request
    bool awaitingHosts = false;  // the REGISTER waits for the hosts file's names
    std::chrono::steady_clock::time_point awaitingHostsSince{};   // (at most SofiaHosts::kReadWait)
    // The REGISTER waits for the end of a withdrawal of the same account
    // still on its way (see withdrawalOnItsWay()).
    bool awaitingWithdrawal = false;
    // The host asked for a REGISTER: it goes out at the engine's next round
    // (see SofiaEngine::registerNextRound()).
    bool registerQueued = false;
    // The registration's Call-ID and last CSeq: a handle made afresh after a
    // transport rebuild goes on with the same registration.
    std::string callId;
    uint32_t lastCSeq = 0;
    // The realm the registrar challenged with: a call's challenge is
    // answered only in it.
    std::string realm;
    // Over TLS: the server's certificate as checked before the first
    // REGISTER (see SofiaTlsCheck.h); trusted until the account changes or
    // a registration fails.
    std::unique_ptr<SofiaTlsCheck> tlsCheck;
    bool tlsChecked = false;
    // Over TCP and TLS: the contact that leads back over the connection the
    // account registered on, once the registrar has said where it sees that
    // connection (empty until then, and on UDP). Moves to another connection
    // are counted, so that a connection that keeps changing cannot keep the
    // account re-registering.
    std::string flowContact;
    bool flowNamed = false;  // the last REGISTER named flowContact (sofia's refreshes repeat it)
    int flowMoves = 0;
    // Where the last 200 to a REGISTER came from (raw IPv4 or IPv6 bytes),
    // and the look-up of the registrar's (or proxy's) name under way, whose
    // answer is compared with it: a name that now leads elsewhere is
    // followed (followMovedRegistrars()). The name is looked up whenever the
    // hosts file's answers change (hostsSeen: the last generation looked
    // at) and before each keep-alive, which waits for it (optionsDue) at
    // most kLookupWait. Not
    // registered, the registration follows a change of the look-up's own
    // answers (lookedUp: the last ones).
    std::string registrarAddress;
    unsigned hostsSeen = 0;
    std::unique_ptr<SofiaLookup> lookup;
    std::vector<std::string> lookedUp;
    bool optionsDue = false;
    std::chrono::steady_clock::time_point lookupStarted{};
    // The name server's last answer for the registrar's name (lastHost),
    // which the cache serves once the server's own copy has lapsed, until
    // the server answers again (serving: the cache holds our copy, and
    // look-ups ask the server). See serveLastAnswer().
    std::string lastHost;
    std::vector<std::string> lastAnswer;
    bool serving = false;
    // Over TCP and TLS: our connection the last 200 to a REGISTER came in
    // on; it ends with the registration (none once withdrawn, or on UDP).
    // Once it has closed the registration is lost (see keepAlive()).
    StreamConnection connection;
    // When the registrar last answered a REGISTER on it, and whether the
    // REGISTER awaited asks whether it still carries (see onKeepAlive()).
    std::chrono::steady_clock::time_point answeredAt{};
    bool probing = false;
    // The keep-alive OPTIONS awaiting its answer, and when it went. One at a
    // time: sofia holds a handle's next request until the last is answered,
    // so more would only pile up behind an unanswered one.
    bool optionsInFlight = false;
    std::chrono::steady_clock::time_point optionsSentAt{};
};

class SofiaVideoStream final : public VideoStream {
public:
    explicit SofiaVideoStream(SofiaCall& call) : call_(call) {}
    void Start(int camera, int, int, std::shared_ptr<media::VideoRenderer> localRenderer,
               std::shared_ptr<media::VideoRenderer> remoteRenderer, int rotation, uint16_t width,
               uint16_t height, int bitRateKbps, int frameRate) override;
    void SetDirection(int direction) override;
    int GetDirection() const override { return direction_; }
    void AddObserver(VideoStreamObserver* observer) override;
    void ChangeCapture(int camera, int rotation, int, std::shared_ptr<media::VideoRenderer> localRenderer) override;
    void SetRotation(int rotation) override;
    const std::vector<VideoStreamObserver*>& observers() const { return observers_; }

private:
    SofiaCall& call_;
    int direction_ = kSendRecv;
    std::vector<VideoStreamObserver*> observers_;
};

class SofiaAudioStream final : public AudioStream {
public:
    explicit SofiaAudioStream(SofiaCall& call) : call_(call) {}
    void Mute(bool mute) override;
    bool IsMuted() const override { return muted_; }

private:
    SofiaCall& call_;
    bool muted_ = false;
};

class SofiaCall final : public Call, public MediaSession {
public:
    SofiaCall(SofiaEngine& engine, int id, int direction);
    ~SofiaCall() override;

    // Call
    bool Answer(bool audio, bool video) override;
    bool Reject(int status, int reserved) override;
    bool SendDtmf(int, const char* tones, int) override;
    bool Hangup() override;
    bool UpdateMedia(bool video) override;
    const char* RemoteId() const override { return remoteId_.c_str(); }
    int GetDirection() const override { return direction_; }
    CallState GetState() const override { return state_; }
    bool SupportVideo() const override { return video_; }
    bool SupportData() const override { return false; }
    MediaSession* GetMediaSession() override { return this; }
    const std::map<std::string, std::string>& GetCustomHeaders() const override { return headers_; }
    int GetErrorCode() const override { return errorCode_; }
    const char* GetErrorReason() const override { return errorReason_.c_str(); }
    // MediaSession
    VideoStream* GetVideoStream() override { return &videoStream_; }
    AudioStream* GetAudioStream() override { return &audioStream_; }

private:
    friend class SofiaEngine;
    friend class SofiaVideoStream;
    friend class SofiaAudioStream;

    bool ended() const { return ended_; }
    // Our description; given the peer's offer, the answer to it.
    std::string offer(bool video, const std::string& answering = {});
    // Takes the SDP texts of a nua state event and, once the call is up,
    // hands the agreed streams to the media: planMedia() agrees them (and
    // with them the call's video flag), startMedia() hands what changed to
    // the media; applyMedia() does both.
    void applyMedia();
    // Whether the offer and answer exchanged (either way round, the answer
    // perhaps in an ACK) leave an audio stream we can carry.
    bool answerUsable() const;
    void planMedia();
    void startMedia();
    void applyVideoPlan();
    // Sends the re-INVITE of a media update.
    void sendUpdate(bool video);
    // The dialog is up at the far end but no audio was agreed: a BYE, and
    // the host hears the call failed (488) rather than connected silent.
    void endWithoutUsableAudio(const char* why);
    // The 200 OK of an answer held until GStreamer had started.
    void sendHeldAnswer();

    SofiaEngine& engine_;
    SofiaProfile* profile_ = nullptr;   // outgoing: the caller's account, for challenges
    bool toOwnServer_ = false;          // outgoing: sent to the account's domain or proxy
    HandleOwner owner_{HandleOwner::Call};
    nua_handle_s* handle_ = nullptr;
    int id_;
    int direction_;
    CallState state_ = kNewCall;
    bool video_ = false;
    bool wantVideo_ = false;
    bool answered_ = false;     // incoming: final answer sent; outgoing: 200 received
    bool accepted_ = false;     // incoming: answered with 200 (being set up or up)
    bool rejected_ = false;     // incoming: refused by the host
    bool turnedAway_ = false;   // incoming: refused to make room for a call placed here
    bool delayedOffer_ = false; // incoming: the INVITE had no SDP; we offer in the 200 OK
    // Our SDP names what GStreamer carries, known once it has started: an
    // answer (incoming) or INVITE (outgoing) asked for before waits for it.
    bool answerHeld_ = false;
    bool inviteHeld_ = false;
    bool acked_ = false;        // incoming: the ACK of our 200 OK has come
    // Incoming: when the INVITE arrived (the ringing time-out counts from it).
    // Connected: when the media last began (the media time-out counts from it
    // until a packet arrives).
    std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
    bool hangingUp_ = false;
    // Over TCP and TLS: the connection the call came in on, or its answers
    // (fd -1 over UDP); see SofiaEngine::releaseLeftConnections().
    StreamConnection connection_;
    bool updating_ = false;     // our re-INVITE in flight or waiting for the INFOs
    int infosInFlight_ = 0;     // DTMF INFOs not yet answered
    std::optional<bool> queuedUpdate_;   // re-INVITE (video on/off) held until they are
    std::optional<std::chrono::steady_clock::time_point> retryUpdateAt_;   // after a 491
    bool remoteUpdating_ = false;
    bool answerInAck_ = false;  // our offer went in a re-INVITE's 200: its answer comes in the ACK
    bool reported1xx_[2] = {false, false};
    bool ended_ = false;
    bool reportedNew_ = false;  // state 0 reported
    bool connected_ = false;    // state 6 reported
    std::string sdpAddress_;
    int authAttempts_ = 0;
    uint64_t sdpVersion_ = 1;
    std::string remoteId_;
    std::map<std::string, std::string> headers_;
    int errorCode_ = 0;
    std::string errorReason_;
    std::string localSdp_, remoteSdp_;
    media::StreamPlan audioPlan_, videoPlan_;
    bool audioPlanPending_ = false, videoPlanPending_ = false;   // agreed, not yet handed to the media
    std::unique_ptr<media::CallMedia> media_;
    SofiaVideoStream videoStream_{*this};
    SofiaAudioStream audioStream_{*this};
};

class SofiaEngine final : public SipEngine,
                          SipProfileManager,
                          RegistrationManager,
                          CallManager,
                          MediaEngine,
                          RTCVoiceEngine,
                          RTCVideoEngine {
public:
    explicit SofiaEngine(Config& config);
    ~SofiaEngine() override;
    // What SipEngineFactory::Delete does: asked from inside one of our
    // reports, the engine is ended and freed as that round returns.
    static void release(SofiaEngine* engine);

    // SipEngine
    bool Initialize() override;
    void Terminate() override;
    void ProcessEvents() override;
    SipProfileManager* GetSipProfileManager() override { return this; }
    CallManager* GetCallManager() override { return this; }
    RegistrationManager* GetRegistrationManager() override { return this; }
    MediaEngine* GetMediaEngine() override { return this; }
    void ResetTransport() override;
    void AddDnsServer(const char* address) override;

    // SipProfileManager
    SipProfile* CreateProfile(const char* name) override;
    SipProfile* FindProfile(const char* name) override;

    // RegistrationManager
    void Register(SipProfile* profile) override;
    void Unregister(SipProfile* profile) override;
    void Refresh(SipProfile* profile) override;
    void AddObserver(RegistrationObserver* observer) override;
    void SetNetworkReachable(bool reachable) override;
    bool IsRegistered(SipProfile* profile) override;

    // CallManager
    Call* MakeCall(SipProfile* profile, const char* callee, const char* subject, bool webrtc, int, bool video, int,
                   const std::map<std::string, std::string>& headers) override;
    void AddObserver(CallStateObserver* observer) override;
    std::vector<Call*> GetCalls() override;
    void SetAutoRinging(int on) override { autoRinging_ = on != 0; }

    // MediaEngine
    RTCVoiceEngine* GetVoiceEngine() override { return this; }
    RTCVideoEngine* GetVideoEngine() override { return this; }
    // RTCVoiceEngine
    void SetEchoCancellation(bool on, int) override { mediaSettings_.echoCancellation = on; }
    void SetNoiseSuppression(bool on, int) override { mediaSettings_.noiseSuppression = on; }
    void SetLoudspeakerStatus(bool on) override { mediaSettings_.loudspeaker = on; }
    bool GetLoudspeakerStatus() const override { return mediaSettings_.loudspeaker; }
    // RTCVideoEngine
    int NumberOfCaptureDevices() override;
    int GetOrientation(int camera) override;

    // Interval of the registration keep-alive (30 s unless changed).
    void setKeepAliveInterval(unsigned ms) { keepAliveMs_ = ms; }
    // How long a request waits for its final answer before it fails with
    // 408 (SIP's 64 x T1, 32 s, unless changed); 0 restores that.
    void setTransactionTimeout(unsigned ms);
    // What the SIP TCP and TLS ports hold of connections others made: one
    // silent both ways for kIdleConnection is closed, a message not complete
    // kIncompleteMessage after it began is dropped with its connection, and
    // beyond kMaxInboundConnections at once the most silent are closed
    // (checked every kConnectionCheckInterval). Connections we made (to the
    // registrar, to a proxy or a callee) are not touched. A far end whose
    // connection was closed while idle opens a new one for its next
    // request, as SIP over TCP allows.
    static constexpr std::chrono::seconds kIdleConnection{60};
    static constexpr std::chrono::seconds kIncompleteMessage{16};
    static constexpr std::size_t kMaxInboundConnections = 64;
    // Re-registrations in a row that follow a connection that moved.
    static constexpr int kMaxFlowMoves = 2;
    static constexpr std::chrono::milliseconds kConnectionCheckInterval{250};
    // A connection carrying nothing for this long gets a keep-alive (RFC
    // 5626 asks for one within 120 s); longer than kIdleConnection, so an
    // idle inbound connection is closed before it would be kept alive.
    static constexpr std::chrono::seconds kStreamKeepAlive{110};
    // Another interval (tests); zero restores the default.
    void setStreamKeepAlive(std::chrono::milliseconds interval);
    // How long a keep-alive waits for the look-up of its registrar's name
    // before it goes where the last answer leads; and how long the cache
    // serves a name server's last answer at a time while the server is
    // silent (it is served again, and the server asked, as it lapses).
    static constexpr std::chrono::seconds kLookupWait{1};
    static constexpr uint32_t kServedTtl = 5;
    // The same bounds, other values (tests); zero keeps the default.
    void setConnectionBounds(std::chrono::milliseconds idle, std::chrono::milliseconds incomplete,
                             std::size_t maxInbound);

    // The hosts file names are looked up in before DNS (/etc/hosts unless
    // changed).
    void setHostsFile(const std::string& path) { hosts_.setPath(path); }
    // Whether the hosts file is being read (its names not stored yet).
    bool readingHostsFile() const { return hosts_.reading(); }
    // How often the engine has set one of sofia's descriptors in the event
    // set that wakes it (epoll_ctl calls; tests).
    std::uint64_t socketRearms() const { return wake_ ? wake_->rearms() : 0; }
    // Steps of the stack taken, and those a round only the pump brought
    // spared because nothing could be waiting in the stack (tests).
    std::uint64_t stackSteps() const { return wake_ ? wake_->steps() : 0; }
    std::uint64_t stackRests() const { return wake_ ? wake_->rests() : 0; }
    const SofiaHosts& hostsFile() const { return hosts_; }
    // How long an incoming call may ring unanswered before it is refused
    // with 480 (kRingingTimeoutMs unless changed); 0 restores that.
    void setRingingTimeout(unsigned ms) { ringingTimeoutMs_ = ms ? ms : kRingingTimeoutMs; }

    // Calls alive at once; an INVITE over this is refused at once with 486,
    // before any media port is bound for it. MakeCall first turns away the
    // caller that has rung longest unanswered (486, reported failed), and
    // gives null only when every call is up or being set up.
    static constexpr int kMaxLiveCalls = 4;
    static constexpr unsigned kRingingTimeoutMs = 60000;
    // How long ending the engine (or rebuilding its transport) waits for the
    // stack's shutdown: its last answers, a BYE's or an un-REGISTER's. The
    // stack is freed only once that is done; a busy machine may need seconds.
    static constexpr std::chrono::seconds kShutdownWait{5};

    // For the calls.
    nua_s* nua() const { return nua_; }
    Config& config() { return config_; }
    void later(std::function<void()> work) {
        deferred_.push_back(std::move(work));
        soon();
    }
    // Another round as soon as the thread is free: sofia sends what the
    // API asked for (and the host hears of it) without waiting for the pump.
    void soon() {
        if (wake_) wake_->soon();
    }
    // Reports `state` for call `id` at the next ProcessEvents(), unless the
    // call has ended by then. By id: the call object itself may be gone.
    void reportLater(int id, Call::CallState state);
    SofiaCall* liveCall(int id) const;
    void reportState(SofiaCall& call, Call::CallState state);
    void reportMedia(SofiaCall& call, const media::MediaEvent& event);
    // Until GStreamer has started, the codecs the media knows by name stand
    // in for those it carries; whatever rests on them is done again, or
    // done only, once it has (whenMediaReady).
    std::vector<sdp::CodecSpec> codecs(media::StreamKind kind) const;
    // Runs `work` on call `id` once GStreamer has started: at once when it
    // has, else at the round its start rings in, unless the call has ended.
    // The engine's thread never waits for GStreamer's start.
    void whenMediaReady(int id, std::function<void(SofiaCall&)> work);
    // A call's media, its ports bound (0 for those that could not be).
    std::unique_ptr<media::CallMedia> makeMedia();
    // The address our SDP names for a call whose peer is at `peerHost`.
    std::string mediaAddressFor(const std::string& peerHost) const;
    void applyUserAgent();
    void retire(SofiaCall& call);
    void onEvent(int event, int status, const char* phrase, nua_handle_s* nh, void* hmagic, sip_s const* sip,
                 const void* tags);

private:
    void onRegister(SofiaProfile& profile, bool unregister, int status, const char* phrase, sip_s const* sip);
    void onIncomingInvite(nua_handle_s* nh, sip_s const* sip);
    // An incoming call whose offer was judged before GStreamer had started:
    // refused (488) if it has no audio GStreamer carries; its video decided.
    void confirmOffer(SofiaCall& call);
    void onCallEvent(SofiaCall& call, int event, int status, const char* phrase, sip_s const* sip, const void* tags);
    void sendRegister(SofiaProfile& profile, bool unregister);
    // A REGISTER the host asks for, sent at the engine's next round.
    void registerNextRound(SofiaProfile& profile);
    // `realmOut`, when given, receives the realm answered; `onlyRealm`, when
    // not empty, is the one realm credentials may be given in.
    bool authenticate(nua_handle_s* nh, sip_s const* sip, const SipProfile& profile, int& attempts,
                      std::string* realmOut = nullptr, const std::string& onlyRealm = {});
    void registrationFailed(SofiaProfile& profile, int status, const char* phrase);
    // The host's observers, or none for a retiring registration.
    const std::vector<RegistrationObserver*>& observersOf(const SofiaProfile& profile) const;
    // The profile is about to register another account: what it has at the
    // registrar for the last one (a registration, a REGISTER or its
    // withdrawal in flight) is handed to a retiring copy that withdraws it,
    // and the profile starts afresh.
    void retireRegistration(SofiaProfile& profile);
    // A retiring registration whose withdrawal is done (or whose last
    // request ended with nothing to withdraw) lets its handle go; it is
    // dropped once the handle is. Its Call-ID and last CSeq are kept for the
    // account (ended_).
    void letGo(SofiaProfile& retiring);
    // Whether a withdrawal of the profile's account (the profile's own, or a
    // retiring copy's) awaits its final answer, or is still to follow a
    // retiring copy's REGISTER in flight. A REGISTER of the account waits for
    // it: a registrar may take the withdrawal after a REGISTER that raced
    // it, and remove what that one bound.
    bool withdrawalOnItsWay(const SofiaProfile& profile) const;
    // Sends the REGISTERs that waited for a withdrawal now ended.
    void sendAfterWithdrawals();
    // The profile's registration and keep-alive handles go to abandoned_, to
    // be freed once sofia is done with them; the next REGISTER makes a new
    // handle that goes on with the same Call-ID and CSeq.
    void abandonHandles(SofiaProfile& profile);
    // Over TCP and TLS, after a registration's 200: re-registers towards the
    // connection it went over when the contact leads elsewhere (true: the
    // registration is not settled yet).
    bool followFlow(SofiaProfile& profile, struct sip_s const* sip);
    void destroyRetired();
    void destroyAbandoned();
    bool createNua();
    bool createNua(const TransportBindings& bindings);
    // Closes sofia's transports (with the stack that owns them), binds new
    // ones and registers again what was registered or being registered.
    void rebuildTransport();
    bool hasLiveCalls() const;
    void writeResolvConf(const std::string& text);
    int liveCallCount() const;
    // Refuses, with 486, the incoming call that has rung longest unanswered
    // and releases its media at once; false when no call only rings.
    bool turnAwayLongestRinging();
    // Ends unanswered incoming calls that rang too long and connected calls
    // whose far end has sent nothing for the media time-out.
    void checkCallTimeouts();
    bool registrationInFlight() const;
    // Sends the REGISTERs whose server's certificate has been checked, and
    // reports those refused.
    void pollTlsChecks();
    // OPTIONS to the registrar of each registered profile that asks for it,
    // every keep-alive interval, and over TCP and TLS to each registered
    // profile (every kStreamKeepAlive when the host turned its own off). A
    // registration whose connection has closed (the registrar left a
    // REGISTER on it unanswered, or went away) is reported lost with 408;
    // sofia registers it again at once over a new connection.
    void keepAlive();
    // The answer to a keep-alive OPTIONS: none within the transaction
    // time-out has the registrar asked with a REGISTER on the registration's
    // connection, whose time-out gives the connection up.
    void onKeepAlive(SofiaProfile& profile, int status);
    // Reports a registration whose connection has closed as lost (true).
    bool connectionLost(SofiaProfile& profile);
    // The connection the answer being reported came in on (fd -1 when it is
    // not one of ours, or came over UDP).
    StreamConnection answerConnection() const;
    // Looks at the hosts file, and sends the REGISTERs that waited for its
    // names once they are in.
    void refreshHosts();
    // A registration whose registrar's (or proxy's) name now resolves to
    // other addresses, whoever answered (the hosts file or the name
    // server), registers there at once, whatever it is doing: registered,
    // failed, waiting to be tried again, or with a REGISTER (or the check of
    // the server's certificate) on its way to the old address. sofia keeps a
    // registration's REGISTERs on the connection it was made on, and one
    // awaiting its answer on its transaction, so a new handle registers
    // (over TCP and TLS on a new connection; the old one is left, see
    // releaseLeftConnections()). A keep-alive that waited for the look-up
    // is sent once it shows no move, or once it has waited kLookupWait.
    void followMovedRegistrars();
    // A name server's answer lapses at the end of its lifetime, and the
    // stack then asks the server before each request to the name: a server
    // that does not answer would hold every REGISTER and keep-alive. So the
    // last answer is put back in the cache as it lapses, and the server
    // asked, until it answers again.
    void serveLastAnswer(SofiaProfile& p);
    // The host the account's requests go to: its proxy's, or its domain's.
    std::string registrarHostOf(const SofiaProfile& p) const;
    // Starts a look-up of the registrar's (or proxy's) name, as the stack
    // looks it up; none for an address.
    void lookUpRegistrar(SofiaProfile& p);
    void sendKeepAlive(SofiaProfile& p);
    // Connections a registration has left (it followed its registrar
    // elsewhere) are shut once no call they carry is alive and no
    // registration uses them again; until then the far ends of those calls
    // still reach us over them.
    void releaseLeftConnections();
    // The address (raw bytes) the message being reported came from; "" when
    // it is not known.
    std::string answerAddress() const;
    SofiaProfile* profileOf(SipProfile* p);

    Config& config_;
    su_root_s* root_ = nullptr;
    // Runs ProcessEvents() as soon as sofia has work, between the host's pumps.
    std::unique_ptr<SofiaWake> wake_;
    bool pumping_ = false;
    bool eager_ = false;          // the round was rung for (see ProcessEvents())
    bool stackSpoke_ = false;     // the stack reported something in the step in hand
    bool roundMissed_ = false;    // ProcessEvents() was asked for while a round ran
    // Ended (or deleted) from inside a report: the round in hand is not torn
    // down under itself; it falls silent, and the engine ends as it returns.
    bool endAfterRound_ = false;
    bool deleteAfterRound_ = false;
    nua_s* nua_ = nullptr;
    bool suInitialized_ = false;
    bool quiet_ = false;          // shutting down: no observer calls
    bool shutdownDone_ = false;
    bool reachable_ = true;
    bool autoRinging_ = false;
    std::string localAddress_;
    TransportBindings bindings_;  // where sofia binds
    bool tlsWanted_ = false;      // TLS bound: an account is on TLS
    bool tlsByName_ = false;      // its server is named by a DNS name, not an address
    std::string stunServer_;
    // Transport reset: asked for, done at the next ProcessEvents() outside
    // sofia's callbacks, once no call needs the dialogs of the old stack and
    // no REGISTER awaits its answer on it.
    bool resetPending_ = false;
    bool rebuilding_ = false;
    int resetStreak_ = 0;         // rebuilds since the last successful registration
    std::optional<std::chrono::steady_clock::time_point> reRegisterAt_;
    std::chrono::steady_clock::time_point rebindRetryAt_{};
    std::string userAgent_;
    std::string resolvConf_;
    int resolvFd_ = -1;           // the resolver's file, unlinked at once and reached through /proc
    std::vector<std::string> dnsServers_;
    SofiaHosts hosts_;            // the hosts file's names, in the resolver's cache
    // Inbound connections: where sofia listens, and their bounds.
    std::set<int> listenPorts_;
    std::chrono::steady_clock::time_point connectionsCheckedAt_{};
    // The connections others made to our ports, as of the set of sofia's
    // sockets that the wake last followed (its rearms() count then): looked
    // for again only once that set has changed.
    std::vector<int> inboundSockets_;
    std::uint64_t inboundSocketsOf_ = ~std::uint64_t{0};
    std::vector<StreamConnection> leftConnections_;
    std::chrono::milliseconds idleConnection_ = kIdleConnection;
    std::chrono::milliseconds incompleteMessage_ = kIncompleteMessage;
    std::chrono::milliseconds streamKeepAlive_ = kStreamKeepAlive;
    std::size_t maxInbound_ = kMaxInboundConnections;
    void boundInboundConnections();
    // sofia's sockets as its event loop has them now (none once the engine
    // has begun to end).
    std::vector<int> sofiaSockets() const { return wake_ ? wake_->sockets() : std::vector<int>{}; }
    media::MediaSettings mediaSettings_;
    std::map<std::string, std::unique_ptr<SofiaProfile>> profiles_;
    // Registrations of accounts given up for others, until withdrawn.
    std::vector<std::unique_ptr<SofiaProfile>> retiring_;
    // The Call-ID and last CSeq of withdrawn registrations of accounts given
    // up, newest last (at most kEndedKept): the account's next registration
    // goes on with them, so that a registrar that takes a late copy of the
    // withdrawal after it orders the two (same Call-ID, lower CSeq) and
    // keeps the new binding.
    struct EndedRegistration {
        std::string account, callId;
        uint32_t lastCSeq = 0;
    };
    static constexpr std::size_t kEndedKept = 8;
    std::deque<EndedRegistration> ended_;
    std::vector<std::unique_ptr<SofiaCall>> calls_;
    std::set<nua_handle_s*> zombies_;   // handles of ended calls, freed when sofia is done with them
    // Handles whose request was challenged with credentials we will not give
    // again: sofia would hold the request open for them (and its shutdown
    // would wait on it), so they are freed at the next ProcessEvents().
    std::vector<nua_handle_s*> abandoned_;
    std::vector<RegistrationObserver*> registrationObservers_;
    std::vector<CallStateObserver*> callObservers_;
    std::deque<std::function<void()>> deferred_;
    std::vector<std::pair<int, std::function<void(SofiaCall&)>>> afterMediaStart_;
    int nextCallId_ = 1;
    unsigned keepAliveMs_ = 30000;
    unsigned transactionTimeoutMs_ = 0;
    unsigned ringingTimeoutMs_ = kRingingTimeoutMs;
};

}  // namespace client
