/*
 * Implements SipEngineManager, a single shared object that creates the SIP engine, pumps its
 * events from a repeating timer, follows network reachability to tell the registration manager
 * when the network drops or returns, sets up and registers the one "main_profile" account, and
 * tracks one current call for placing, answering, refusing and hanging up. Settings the host
 * supplies (DNS servers, kick address, reachability host, keep-alive installer, notification
 * canceller) sit in a mutex-guarded struct and are copied out under the lock before use.
 * initializeSipEngineManager must run before anything else does real work. terminateSipEngine
 * stops the timer, lets the call delegate hear OnEngineEnding, and only then deletes the engine
 * and clears the call and profile pointers.
 */
#include "PellixSipCallManager/SipEngineManager.h"

#include <csignal>
#include <cstdio>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "CommonMethod/PellixCommonTypes.h"
#include "PellixLog/PellixLog.h"
#include "PellixSipCallManager/SipEngineUIDelegates.h"
#include "PellixSipCallManager/SipEventObserver.h"
#include "SipEngineSDK/CallMedia.h"
#include "SipEngineSDK/media/GstCallMedia.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Reachability.h"
#include "platform/SocketOutputStream.h"
#include "platform/SocketStreamPair.h"
#include "platform/Timer.h"

namespace pellix {

// Posted with no object by the first initializeSipEngineManager call only; later calls return
// before reaching the post.
const char* const kSipEngineManager_InitializeSuccess_Notification = "kSipEngineManager_InitializeSuccess_Notification";

namespace {

// The engine's record: constant-initialised, so it exists before any code of
// the library runs, and lives for the whole process.
client::Config s_config;
// Last reachability verdict. Only networkReachabilityCallBack writes it and networkIsReachable
// reads it, so it stays false until a callback sees the network up.
bool kNetworkReachable = false;
// These three defaults equal presetFor's default case, so the getters answer the same before any
// account is loaded as after a load with an unknown video type.
_SipEngineManager_VideoSize s_video_size = {320, 240};
float s_bitrate = 256.0f;
std::int32_t s_fps = 15;

// Every field is read or written under `mutex`. Readers copy the value out and act after
// unlocking, so no host callback ever runs while the lock is held.
struct HostSettings {
    std::mutex mutex;
    std::vector<std::string> dnsServers;
    std::string kickAddress;
    std::string reachabilityHost = "www.example.com";
    SipEngineManager::KeepAliveInstaller keepAlive;
    std::function<void()> cancelNotifications;
};
// Allocated once and never deleted, so it survives static destruction; a detached kick thread
// still running at exit can reach it.
HostSettings& host() {
    static auto* h = new HostSettings;
    return *h;
}

void log(const std::string& text) { PellixLog::debug(text); }

struct VideoPreset {
    std::int32_t width, height;
    float bitrate;
    std::int32_t fps;
};
// Maps the account's videoType to size, bitrate and frame rate. For example, 2 gives 640x480, 512
// and 17. Zero, negative values and anything above 3 fall back to 320x240, 256 and 15.
VideoPreset presetFor(std::int64_t videoType) {
    switch (videoType) {
    case 1: return {352, 288, 384.0f, 15};
    case 2: return {640, 480, 512.0f, 17};
    case 3: return {1280, 720, 1024.0f, 20};
    default: return {320, 240, 256.0f, 15};
    }
}

struct CodecSwitch {
    const char* name;
    bool on;
};
// Only entries marked on reach the configuration, in table order. With these tables the audio list
// becomes "g729,PCMU,PCMA" and the video list "H264".
constexpr CodecSwitch kAudioCodecs[] = {{"g729", true},  {"GSM", false},  {"ILBC", false}, {"PCMU", true},
                                        {"PCMA", true},  {"isac", false}, {"opus", false}, {"g722", false}};
constexpr CodecSwitch kVideoCodecs[] = {{"VP8", false},    {"VP9", false},    {"H264", true},
                                        {"red", false},    {"ulpfec", false}, {"rtx", false}};

// Joins with commas and adds no trailing separator; a table with nothing switched on gives an
// empty string.
template <std::size_t N>
std::string joinSwitchedOn(const CodecSwitch (&table)[N]) {
    std::string out;
    for (const auto& c : table) {
        if (!c.on) continue;
        if (!out.empty()) out += ",";
        out += c.name;
    }
    return out;
}

// The integer value of a decimal text as the platform's strings read it:
// leading blanks, a sign, digits; anything else ends it; none gives 0;
// out of range saturates.
std::int32_t intValue(const std::string& s) {
    // Worked cases: "  -12ab" gives -12, "abc" gives 0, "99999999999" gives 2147483647 and
    // "-99999999999" gives -2147483648.
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        // Clamping while accumulating keeps the long long from overflowing on long inputs.
        // Stopping one past INT32_MAX lets a negative text reach the int32 minimum exactly.
        if (v > 2147483648LL) v = 2147483648LL;
    }
    if (negative) v = -v;
    // After the sign is applied only a positive value can lie outside int32, so only the upper
    // bound needs this second clamp.
    if (v > 2147483647LL) v = 2147483647LL;
    return static_cast<std::int32_t>(v);
}

}  // namespace

// ---------------------------------------------------------------- life

SipEngineManager::SipEngineManager() = default;
SipEngineManager::~SipEngineManager() = default;

// A heap shared_ptr that is never freed, so every caller gets a reference to the same pointer and
// the manager outlives static destruction.
const std::shared_ptr<SipEngineManager>& SipEngineManager::sharedInstance() {
    static auto* theSipEngineManager = new std::shared_ptr<SipEngineManager>(new SipEngineManager());
    return *theSipEngineManager;
}

// One process-wide record, shared by every config() caller and by the engine created from it.
client::Config& SipEngineManager::config() { return s_config; }

// Each setter below only stores its value. DNS servers take effect at the next configureDNS, and
// the reachability host at the next configureProxyReachability.
void SipEngineManager::setDNSServers(std::vector<std::string> servers) {
    std::lock_guard lock(host().mutex);
    host().dnsServers = std::move(servers);
}
void SipEngineManager::setNetworkKickAddress(std::string address) {
    std::lock_guard lock(host().mutex);
    host().kickAddress = std::move(address);
}
void SipEngineManager::setReachabilityHostName(std::string name) {
    std::lock_guard lock(host().mutex);
    host().reachabilityHost = std::move(name);
}
void SipEngineManager::setKeepAliveInstaller(KeepAliveInstaller installer) {
    std::lock_guard lock(host().mutex);
    host().keepAlive = std::move(installer);
}
void SipEngineManager::setLocalNotificationCanceller(std::function<void()> canceller) {
    std::lock_guard lock(host().mutex);
    host().cancelNotifications = std::move(canceller);
}
// The canceller is called outside the lock. std::mutex is not recursive, so a canceller that calls
// one of the setters would otherwise deadlock.
void SipEngineManager::cancelAllLocalNotifications() {
    std::function<void()> f;
    {
        std::lock_guard lock(host().mutex);
        f = host().cancelNotifications;
    }
    if (f) f();
}

void SipEngineManager::initializeSipEngineManager() {
    // Once initialisation has run, later calls do nothing. terminateSipEngine never clears this
    // flag, so the engine is not built again in the process.
    if (isInitialized_) return;
    // Value 2 marks connectivity as unknown or down, so the first reachable callback counts as a
    // fresh "UP" and toggles the registration manager.
    connectivity_ = 2;
    // A write to a socket the peer has closed then returns an error instead of ending the process
    // with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    if (!sipEngine_) {
        s_config.transport.udpPort = 0;
        s_config.transport.tcpPort = 0;
        s_config.transport.tlsPort = 0;
        s_config.transport.enableIPv4 = true;
        s_config.transport.enableIPv6 = false;
        // A first audio list; loadConfigureWithSipAccount later replaces it with the table-driven
        // list.
        client::setText(s_config.media.audioCodecs, "g729,pcma,pcmu");
        s_config.log.enabled = true;
        s_config.log.level = -1;
        // Calls carry real media unless the host chose its own backend.
        if (!client::media::callMediaFactory()) {
            client::media::setCallMediaFactory(client::media::gstreamerCallMediaFactory());
        }
        sipEngine_ = client::SipEngineFactory::Create(s_config);
        // One observer, bound to this manager and the engine, receives both registration and call
        // events. terminateSipEngine deletes it.
        if (!eventObserver_) eventObserver_ = new SipEventObserver(this, sipEngine_);
        s_config.media.rtpTimeoutMs = 10000;
        sipEngine_->Initialize();
        sipEngine_->GetRegistrationManager()->AddObserver(eventObserver_);
        sipEngine_->GetCallManager()->AddObserver(eventObserver_);
        // Runs the reachability callback once right away, so the registration manager learns the
        // network state before any change arrives.
        configureProxyReachability();
        // Pumps the engine every 0.05 seconds, 20 times a second, for as long as the timer lives.
        // terminateSipEngine invalidates it before teardown.
        mIterateTimer_ = platform::Timer::scheduled(0.05, true, [this](platform::Timer&) { handleTimer(); });
        registrationDelegate_ = nullptr;
        callDelegate_ = nullptr;
        // snprintf truncates the agent text to 255 characters plus the terminator.
        char ua[256];
        std::snprintf(ua, sizeof(ua), "iOS Client 1.0 (%s %s)", PellixCommonTypes::gainPlatformString().c_str(),
                      "64bit");
        client::setText(s_config.userAgent, ua);
        sipEngine_->GetCallManager()->SetAutoRinging(1);
    }
    isInitialized_ = true;
    platform::NotificationCenter::defaultCenter().post(kSipEngineManager_InitializeSuccess_Notification, nullptr);
}

void SipEngineManager::handleTimer() {
    // A host that runs the main run loop inside one of the engine's reports
    // brings this timer round again inside the engine's round: the engine
    // is not pumped from within itself.
    if (!sipEngine_ || pumping_) return;
    pumping_ = true;
    sipEngine_->ProcessEvents();
    pumping_ = false;
}

void SipEngineManager::configureProxyReachability() {
    // The old watcher's callback is cleared before it is unscheduled and released, so no late
    // route event calls back through the pointer that is about to die.
    if (proxyReachability_) {
        log("Cancelling old network reachability");
        proxyReachability_->setCallback({});
        proxyReachability_->unschedule();
        proxyReachability_.reset();
    }
    std::string name;
    {
        std::lock_guard lock(host().mutex);
        name = host().reachabilityHost;
    }
    proxyReachability_ = platform::Reachability::withName(name);
    // With no watcher, reachability stays at its last verdict until the watcher is configured
    // again.
    if (!proxyReachability_) return;
    std::uint32_t flags = 0;
    // Unreadable flags count as 0, which the callback treats as the network being down.
    if (auto f = proxyReachability_->flags()) flags = *f;
    else log("Cannot get reachability flags");
    // The raw pointer stays valid while proxyReachability_ holds the watcher. Every path that
    // releases the watcher clears its callback first.
    platform::Reachability* target = proxyReachability_.get();
    networkReachabilityCallBack(target, flags, this);
    proxyReachability_->setCallback([this, target](std::uint32_t f) { networkReachabilityCallBack(target, f, this); });
    // The callback is only ever called from the kernel's route announcements:
    // when they cannot be subscribed to, it is as good as not registered.
    // A watcher thread that cannot be started leaves it unscheduled.
    try {
        if (!proxyReachability_->schedule()) log("Cannot register reachability cb");
    } catch (const std::system_error&) {
        log("Cannot register schedule reachability cb");
    }
}

// Worked cases: flags with kConnectionRequired mean down, which kicks the network, sets
// connectivity 2 and marks the network unreachable. Wi-Fi flags with connectivity 2 toggle
// reachability off and on ("UP"). Wi-Fi (0) to WWAN (1) toggles and logs "Changed". The same kind
// again sends nothing.
void networkReachabilityCallBack(platform::Reachability*, std::uint32_t flags, void* info) {
    char line[64];
    std::snprintf(line, sizeof(line), "Network connection flag [%x]", flags);
    log(line);
    auto* m = static_cast<SipEngineManager*>(info);
    // With no engine the flags are only logged, and neither the stored verdict nor connectivity
    // changes.
    if (!m || !m->sipEngine_) return;
    auto* registration = m->sipEngine_->GetRegistrationManager();
    constexpr std::uint32_t kDownBits = platform::Reachability::kConnectionRequired |
                                        platform::Reachability::kConnectionOnTraffic |
                                        platform::Reachability::kConnectionOnDemand;
    // Flags of 0 mean nothing at all is reachable.
    if (flags == 0 || (flags & kDownBits) != 0) {
        m->kickOffNetworkConnection();
        m->connectivity_ = 2;
        registration->SetNetworkReachable(false);
        kNetworkReachable = false;
        log("Network connectivity [DOWN] !");
        return;
    }
    std::int64_t kind = (flags & platform::Reachability::kIsWWAN) ? 1 : 0;
    // Setting false and then true makes the registration manager see a fresh transition, not a
    // repeat of its current state.
    if (m->connectivity_ == 2) {
        registration->SetNetworkReachable(false);
        registration->SetNetworkReachable(true);
        kNetworkReachable = true;
        log("Network connectivity [UP] !");
    } else if (m->connectivity_ != kind) {
        registration->SetNetworkReachable(false);
        registration->SetNetworkReachable(true);
        kNetworkReachable = true;
        log("Network connectivity now [Changed] !");
    }
    // After this connectivity_ holds 0 (Wi-Fi) or 1 (WWAN); only the down path and initialisation
    // set it to 2.
    m->connectivity_ = kind;
    log(std::string("New network connectivity  of type [") + (kind == 1 ? "wwan" : "wifi") + "]");
}

// Returns the stored verdict; it does not query the network.
bool SipEngineManager::networkIsReachable() { return kNetworkReachable; }

// The cheap check avoids a thread when no address is set. The connection runs detached, so the
// reachability callback on the main thread never waits up to five seconds for it.
void SipEngineManager::kickOffNetworkConnection() {
    {
        std::lock_guard lock(host().mutex);
        if (host().kickAddress.empty()) return;
    }
    std::thread([] { sharedInstance()->runNetworkConnection(); }).detach();
}

// The address is read again here because the host may have changed it since the kick was
// requested.
void SipEngineManager::runNetworkConnection() {
    std::string address;
    {
        std::lock_guard lock(host().mutex);
        address = host().kickAddress;
    }
    if (address.empty()) return;
    std::uint32_t port = 15000;
    // A single colon splits off the port ("host:8080" gives host and 8080). No colon, or more than
    // one (as in an IPv6 literal), keeps the whole text and port 15000.
    if (auto colon = address.rfind(':'); colon != std::string::npos && address.find(':') == colon) {
        port = static_cast<std::uint32_t>(intValue(address.substr(colon + 1)));
        address = address.substr(0, colon);
    }
    // Waking the radio is the point; nothing is read and no outcome matters.
    // The write waits for the connection (bytes written before it is up would
    // be dropped when the stream closes), at most a few seconds.
    struct Writer : platform::SocketStreamDelegate {
        // `finished` makes set_value run at most once. A second call on the promise would throw
        // std::future_error.
        std::promise<void> done;
        bool finished = false;
        // The first space-available event writes five bytes and finishes. An error finishes
        // without writing. Every other event is ignored.
        void stream(platform::SocketOutputStream& out, platform::StreamEvent event) override {
            if (finished) return;
            if (event == platform::StreamEvent::HasSpaceAvailable) {
                static const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
                out.write(hello, sizeof(hello));
            } else if (event != platform::StreamEvent::ErrorOccurred) {
                return;
            }
            finished = true;
            done.set_value();
        }
    };
    auto writer = std::make_shared<Writer>();
    auto finished = writer->done.get_future();
    auto pair = platform::SocketStreamPair::create(address, port);
    // Only the output side is used; the input stream is released at once.
    pair.input.reset();
    pair.output->setDelegate(writer);
    // Stream events arrive on a private serial queue, so this thread can block in wait_for while
    // the writer runs elsewhere.
    pair.output->scheduleInQueue(platform::DispatchQueue::serial("pellix.sip.network-kick"));
    pair.output->open();
    // Returns after the write, after an error, or after five seconds, whichever comes first. The
    // stream is closed in every case.
    finished.wait_for(std::chrono::seconds(5));
    pair.output->close();
}

void SipEngineManager::applicationDidEnterBackground() {
    if (!sipEngine_) return;
    KeepAliveInstaller installer;
    {
        std::lock_guard lock(host().mutex);
        installer = host().keepAlive;
    }
    // `ok` is false when no installer is set or the installer reports failure. The handler is
    // passed with 600, and when the installer runs it, it kicks the network and refreshes the
    // registration.
    bool ok = installer && installer(600, [] {
                  log("keepalive handler");
                  auto& m = *sharedInstance();
                  m.kickOffNetworkConnection();
                  m.refreshSipRegister();
              });
    log(ok ? "keepalive handler succesfully registered" : "keepalive handler cannot be registered");
    log("Enter to background mode !");
}

void SipEngineManager::applicationDidBecomeActive() {
    // Unreadable flags rebuild the watcher. Readable flags are evaluated like a route change, and
    // flags of 0 also rebuild the watcher.
    if (!proxyReachability_) {
        log("No proxy reachability context created !");
    } else {
        std::uint32_t flags = 0;
        auto f = proxyReachability_->flags();
        if (!f) {
            log("Cannot get reachability flags, re-creating reachability context.");
            configureProxyReachability();
        } else {
            flags = *f;
            networkReachabilityCallBack(proxyReachability_.get(), flags, this);
            if (flags == 0) configureProxyReachability();
        }
    }
    // Refreshes the registration only when the profile is already registered, as
    // refreshSipRegister requires.
    if (sipEngine_) refreshSipRegister();
}

void SipEngineManager::configureDNS() {
    if (!sipEngine_) return;
    std::vector<std::string> servers;
    {
        std::lock_guard lock(host().mutex);
        servers = host().dnsServers;
    }
    // Servers are added in the order the host gave them, on each call.
    for (const auto& s : servers) sipEngine_->AddDnsServer(s.c_str());
}

void SipEngineManager::resetTransport() {
    if (sipEngine_) sipEngine_->ResetTransport();
}

void SipEngineManager::terminateSipEngine() {
    // The timer goes first, so no event pump runs during the rest of the teardown.
    if (mIterateTimer_) {
        mIterateTimer_->invalidate();
        mIterateTimer_.reset();
    }
    // The engine reports nothing from here on, and frees its calls: whoever
    // keeps them hears them end first, while they are alive. A delegate may
    // end the engine itself from in there.
    if (sipEngine_ && callDelegate_) callDelegate_->OnEngineEnding();
    // The engine frees its calls and profiles here, so the pointers to them are cleared. The
    // reachability watcher below is torn down even when no engine exists.
    if (sipEngine_) {
        sipEngine_->Terminate();
        delete eventObserver_;
        eventObserver_ = nullptr;
        client::SipEngineFactory::Delete(sipEngine_);
        currentCall_ = nullptr;
        answeredCall_ = nullptr;
        currentProfile_ = nullptr;
    }
    if (proxyReachability_) {
        proxyReachability_->setCallback({});
        proxyReachability_->unschedule();
        proxyReachability_.reset();
    }
}

// ---------------------------------------------------------------- engine access

client::CallManager* SipEngineManager::gainCallManager() const {
    // These accessors all return null once the engine is gone, so callers can test the result in
    // place of testing the engine.
    return sipEngine_ ? sipEngine_->GetCallManager() : nullptr;
}
client::SipProfileManager* SipEngineManager::gainSipProfileManager() const {
    return sipEngine_ ? sipEngine_->GetSipProfileManager() : nullptr;
}
client::RegistrationManager* SipEngineManager::gainRegistrationManager() const {
    return sipEngine_ ? sipEngine_->GetRegistrationManager() : nullptr;
}
client::RTCVoiceEngine* SipEngineManager::gainRTCVoiceEngine() const {
    return sipEngine_ ? sipEngine_->GetMediaEngine()->GetVoiceEngine() : nullptr;
}
client::RTCVideoEngine* SipEngineManager::gainRTCVideoEngine() const {
    return sipEngine_ ? sipEngine_->GetMediaEngine()->GetVideoEngine() : nullptr;
}

// Finds or creates the single fixed-name profile and makes it current, so registration queries
// refer to it even before registerSipAccount runs.
client::SipProfile* SipEngineManager::gainCurrentSipProfile() {
    auto* profiles = gainSipProfileManager();
    if (!profiles) return nullptr;
    currentProfile_ = profiles->FindProfile("main_profile");
    if (!currentProfile_) currentProfile_ = profiles->CreateProfile("main_profile");
    return currentProfile_;
}

_SipEngineManager_VideoSize SipEngineManager::gainVideoSize() { return s_video_size; }
float SipEngineManager::gainBitrate() { return s_bitrate; }
float SipEngineManager::gainFrameRate() { return static_cast<float>(s_fps); }

// ---------------------------------------------------------------- account

void SipEngineManager::loadConfigureWithSipAccount(
    const std::string& account, const std::string& authName, const std::optional<std::string>& password,
    const std::string& domain, bool supportSipProxy, const std::string& sipProxy, std::int64_t transportType,
    bool supportWebrtc, bool supportRtcpFb, std::int64_t expire, const std::string& displayName, bool keepAlive,
    std::int64_t videoType, const std::string& stunServer, const std::string& stunServerPort,
    const std::string& turnServer, const std::string& turnServerPort, const std::string& turnUserName,
    const std::string& turnPassword) {
    // Registers only when account, domain and a password are present; presence alone counts, so an
    // empty password passes. Video, STUN, TURN and codec settings are applied either way.
    if (!account.empty() && !domain.empty() && password)
        registerSipAccount(account, authName, password, domain, supportSipProxy, sipProxy, transportType,
                           supportWebrtc, supportRtcpFb, expire, displayName, keepAlive);

    // For example, videoType 3 sets 1280x720, bitrate 1024 and 20 frames per second for the
    // getters.
    VideoPreset preset = presetFor(videoType);
    s_video_size = {preset.width, preset.height};
    s_bitrate = preset.bitrate;
    s_fps = preset.fps;

    if (!stunServer.empty()) {
        client::setText(s_config.media.stunServer, stunServer);
        if (!stunServerPort.empty()) s_config.media.stunPort = static_cast<std::uint16_t>(intValue(stunServerPort));
    }
    // TURN needs both a server and a user name. It is applied after STUN and writes the same
    // server and port fields, so when both are given TURN's values are the ones kept.
    if (!turnServer.empty() && !turnUserName.empty()) {
        client::setText(s_config.media.stunServer, turnServer);
        if (!turnServerPort.empty()) s_config.media.stunPort = static_cast<std::uint16_t>(intValue(turnServerPort));
        client::setText(s_config.media.relayUserName, turnUserName);
        if (!turnPassword.empty()) client::setText(s_config.media.relayPassword, turnPassword);
    }

    std::string audio = joinSwitchedOn(kAudioCodecs);
    log("Set Audio Codecs : " + audio);
    client::setText(s_config.media.audioCodecs, audio);
    std::string video = joinSwitchedOn(kVideoCodecs);
    log("Set Video Codecs : " + video);
    client::setText(s_config.media.videoCodecs, video);

    // The voice engine exists only between initialisation and teardown; outside that window the
    // echo and noise settings are skipped.
    if (auto* voice = gainRTCVoiceEngine()) {
        voice->SetEchoCancellation(true, 3);
        voice->SetNoiseSuppression(true, 5);
    }
}

void SipEngineManager::registerSipAccount(const std::string& account, const std::string& authName,
                                          const std::optional<std::string>& password, const std::string& domain,
                                          bool supportSipProxy, const std::string& sipProxy,
                                          std::int64_t transportType, bool supportWebrtc, bool supportRtcpFb,
                                          std::int64_t expire, const std::string& displayName, bool keepAlive) {
    // The same guard as the caller's, for direct calls.
    if (account.empty() || domain.empty() || !password) return;
    auto* profiles = gainSipProfileManager();
    if (!profiles) return;
    currentProfile_ = profiles->FindProfile("main_profile");
    if (!currentProfile_) currentProfile_ = profiles->CreateProfile("main_profile");
    client::SipProfile* p = currentProfile_;
    p->SetUserName(account.c_str());
    // An empty auth name falls back to the account name.
    p->SetAuthName(authName.empty() ? account.c_str() : authName.c_str());
    if (!displayName.empty()) p->SetDisplayName(displayName.c_str());
    p->SetPassword(password->c_str());
    p->SetDomain(domain.c_str());
    // The profile outlives the account: a proxy an earlier account named must
    // not carry this one's requests when its own switch is off.
    p->SetProxy(supportSipProxy ? sipProxy.c_str() : "");
    // An expire of 0 leaves the profile's current value in place.
    if (expire != 0) p->expires = static_cast<std::int32_t>(expire);
    p->supportWebrtc = supportWebrtc;
    p->supportRtcpFb = supportRtcpFb;
    // Transport values 0, 1 and 2 are kept as given; any other value becomes 2.
    p->transport = (transportType >= 0 && transportType <= 2) ? static_cast<std::int32_t>(transportType) : 2;
    p->keepAlive = keepAlive;
    p->persistentContact = true;
    // A non-null profile manager means the engine exists, so the registration manager is available
    // here.
    gainRegistrationManager()->Register(p);
}

// False with no profile or no engine; otherwise the engine's own answer.
bool SipEngineManager::isSipRegistered() {
    if (!currentProfile_) return false;
    auto* registration = gainRegistrationManager();
    return registration && registration->IsRegistered(currentProfile_);
}

void SipEngineManager::deRegisterSipAccount() {
    // Registered or not yet: a registration still on its way is withdrawn
    // too, or it would stand at the registrar after the logout.
    auto* registration = gainRegistrationManager();
    if (registration && currentProfile_) registration->Unregister(currentProfile_);
}

// Refreshes only a registered profile. A first registration comes only through registerSipAccount.
void SipEngineManager::refreshSipRegister() {
    auto* registration = gainRegistrationManager();
    if (registration && currentProfile_ && registration->IsRegistered(currentProfile_))
        registration->Refresh(currentProfile_);
}

// ---------------------------------------------------------------- calls

bool SipEngineManager::isEstablished(client::Call::CallState state) {
    // Relies on the enum's order: connected, or any state from pausing through refer-rejected. A
    // new or ringing call is not established.
    return state == client::Call::kConnected || (state >= client::Call::kPausing && state <= client::Call::kReferRejected);
}

// True only for an established current call. A call still ringing or being dialled does not count.
bool SipEngineManager::inCalling() const {
    return sipEngine_ && currentCall_ && isEstablished(currentCall_->GetState());
}

client::Call* SipEngineManager::gainIncomingCall() const {
    if (sipEngine_ && currentCall_ && currentCall_->GetDirection() == client::Call::kIncoming) return currentCall_;
    return nullptr;
}

// Only a current incoming call in the new or ringing state counts.
bool SipEngineManager::haveIncomingCall() const {
    if (!sipEngine_ || !currentCall_ || currentCall_->GetDirection() != client::Call::kIncoming) return false;
    auto s = currentCall_->GetState();
    return s == client::Call::kNewCall || s == client::Call::kRinging;
}

void SipEngineManager::answerIncomingCall(bool audio, bool enableVideo) {
    if (!sipEngine_ || !currentCall_ || currentCall_->GetDirection() != client::Call::kIncoming) return;
    if (isEstablished(currentCall_->GetState())) return;
    // answeredCall_ is recorded only when Answer reports success. adoptNewCall uses it so that an
    // answered call is not displaced by a later one.
    if (currentCall_->Answer(audio, enableVideo)) answeredCall_ = currentCall_;
}

// Worked cases: no current call, or the same call, gives true. A current incoming call that is
// only ringing and was not answered here is replaced, which gives true. Any other current call is
// kept, and the result is false.
bool SipEngineManager::adoptNewCall(client::Call* call) {
    if (currentCall_ && currentCall_ != call) {
        const auto state = currentCall_->GetState();
        const bool onlyRinging = currentCall_->GetDirection() == client::Call::kIncoming &&
                                 answeredCall_ != currentCall_ &&
                                 (state == client::Call::kNewCall || state == client::Call::kRinging);
        if (!onlyRinging) return false;
    }
    currentCall_ = call;
    return true;
}

// Refusal and hang-up act on the current call alone: another engine call
// (a caller still ringing here) is not the host's to end this way.
void SipEngineManager::rejectCurrentCall() {
    // 603 is SIP's Decline status. The current pointer is cleared even when there is no engine or
    // no call.
    if (sipEngine_ && currentCall_) currentCall_->Reject(603, 0);
    currentCall_ = nullptr;
}

void SipEngineManager::hangUpCurrentCall() {
    if (sipEngine_ && currentCall_) currentCall_->Hangup();
    currentCall_ = nullptr;
}

void SipEngineManager::hangUpEveryCall() {
    // Hangs up every call the engine holds, ringing callers included, not just the current one.
    if (auto* calls = gainCallManager())
        for (auto* call : calls->GetCalls()) call->Hangup();
    currentCall_ = nullptr;
}

client::Call* SipEngineManager::makeCall(const std::string& callee, bool withVideoCall, const std::string&) {
    // A call is placed only when no established current call exists. Otherwise the existing
    // current call is returned unchanged. A current call that is only ringing or being dialled is
    // replaced by whatever MakeCall returns.
    if (!inCalling()) {
        std::map<std::string, std::string> headers{{"X-MyHeader1", "MyValue1"}, {"X-MyHeader2", "MyValue2"}};
        if (currentProfile_ && sipEngine_)
            currentCall_ = gainCallManager()->MakeCall(currentProfile_, callee.c_str(), "ios-app",
                                                       currentProfile_->supportWebrtc, 1, withVideoCall, 0, headers);
    }
    return currentCall_;
}

void SipEngineManager::configureLoudSpeakerStatus(bool on) {
    // Does nothing before initialisation and after teardown.
    if (auto* voice = gainRTCVoiceEngine()) voice->SetLoudspeakerStatus(on);
}

}  // namespace pellix
