#include "SipEngineSDK/SofiaEngine.h"

#include <arpa/inet.h>
#include <glob.h>
#include <gst/gst.h>
#include <netdb.h>
#include <sofia-sip/msg_header.h>
#include <sofia-sip/nta_tag.h>
#include <sofia-sip/nua.h>
#include <sofia-sip/nua_tag.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_status.h>
#include <sofia-sip/soa_tag.h>
#include <sofia-sip/sresolv.h>
#include <sofia-sip/stun_tag.h>
#include <sofia-sip/su.h>
#include <sofia-sip/su_log.h>
#include <sofia-sip/su_wait.h>
#include <sofia-sip/tport_tag.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <utility>

#include "SipEngineSDK/SipHeaders.h"
#include "SipEngineSDK/SofiaTransport.h"
#include "SipEngineSDK/media/GstCallMedia.h"
#include "SipEngineSDK/media/GstSupport.h"
#include "platform/Log.h"

extern "C" {
extern su_log_t nta_log[], tport_log[], nua_log[], soa_log[], sresolv_log[], stun_log[];
}

namespace client {
namespace {

// At exit, sofia's library destructor deletes the thread key of its random
// state whether or not it ever made one; never made, the key it deletes is
// key 0, which belongs to whoever took it first (GLib's slice allocator, when
// GStreamer is linked), and every GLib thread still running or exiting then
// aborts. Making sofia take its key while the library loads means the key it
// deletes at exit is its own.
[[maybe_unused]] const bool g_sofiaOwnsItsKey = [] {
    su_random();
    return true;
}();

// Sofia writes its own diagnostics to stderr unless told otherwise; they go
// to the system log, and only when the host's record asks for a trace.
std::atomic<int> g_sofiaLogLevel{-1};

void sofiaLogger(void*, char const* fmt, va_list ap) {
    if (g_sofiaLogLevel.load() < 0) return;
    char line[1024];
    vsnprintf(line, sizeof(line), fmt, ap);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    pellix::platform::Log::write("[sofia] " + text);
}

void routeSofiaLogs(const Config& config) {
    int level = config.log.enabled ? config.log.level : -1;
    if (level > 9) level = 9;
    g_sofiaLogLevel = level;
    su_log_redirect(nullptr, sofiaLogger, nullptr);
    for (su_log_t* l : {nta_log, tport_log, nua_log, soa_log, sresolv_log, stun_log}) {
        su_log_redirect(l, sofiaLogger, nullptr);
        su_log_set_level(l, level < 0 ? 0 : static_cast<unsigned>(level));
    }
    su_log_set_level(nullptr, level < 0 ? 0 : static_cast<unsigned>(level));
}

void nuaCallback(nua_event_t event, int status, char const* phrase, nua_t*, nua_magic_t* magic, nua_handle_t* nh,
                 nua_hmagic_t* hmagic, sip_t const* sip, tagi_t tags[]) {
    static_cast<SofiaEngine*>(magic)->onEvent(event, status, phrase, nh, hmagic, sip, tags);
}

void log(const std::string& text) { pellix::platform::Log::write("[SipEngine] " + text); }

}  // namespace

// ---------------------------------------------------------------- engine

SofiaEngine::SofiaEngine(Config& config) : config_(config) {}

SofiaEngine::~SofiaEngine() { Terminate(); }

void SofiaEngine::release(SofiaEngine* engine) {
    if (!engine) return;
    if (engine->pumping_) {
        engine->quiet_ = true;
        engine->endAfterRound_ = true;
        engine->deleteAfterRound_ = true;
        return;
    }
    delete engine;
}

bool SofiaEngine::Initialize() {
    if (nua_) return true;
    if (su_init() != 0) return false;
    suInitialized_ = true;
    routeSofiaLogs(config_);
    // A root whose descriptors the engine can follow (see SofiaWake.h).
    root_ = SofiaWake::createRoot();
    if (!root_) return false;
    // Sofia's stack on our thread: its callbacks then run only inside
    // ProcessEvents(), never on a thread of sofia's.
    su_root_threading(root_, 0);
    // Before the stack, which it follows from its first sockets on. A wake
    // that comes while a round runs (the host runs its loop inside a report)
    // is not lost: ProcessEvents() asks for another round then.
    wake_ = std::make_unique<SofiaWake>(root_, [this] {
        eager_ = true;
        ProcessEvents();
    });

    bindings_ = transportBindings(config_);
    if (bindings_.sipUrl.empty() && bindings_.sipsUrl.empty()) {
        log("no SIP transport is enabled");
        return false;
    }
    localAddress_ = bindings_.localAddress;
    tlsWanted_ = bindings_.sipUrl.empty();
    // Media sockets listen where signalling does; on every address when
    // signalling does (the SDP then names the address toward each peer).
    mediaSettings_.localAddress = localAddress_.empty() ? "0.0.0.0" : localAddress_;

    // The resolver's own copy of the name servers, which AddDnsServer
    // replaces. Its name goes as soon as it is made: the resolver reads it
    // through this process's descriptor of it, so nothing is left in /tmp
    // however the process ends (hosts never reach Terminate()).
    char tmpl[] = "/tmp/pellix-sip-resolv-XXXXXX";
    int fd = mkostemp(tmpl, O_CLOEXEC);
    if (fd >= 0) {
        ::unlink(tmpl);
        std::string viaProc = "/proc/self/fd/" + std::to_string(fd);
        if (::access(viaProc.c_str(), R_OK) == 0) {
            resolvFd_ = fd;
            resolvConf_ = viaProc;
            std::ifstream in("/etc/resolv.conf");
            std::ostringstream text;
            text << in.rdbuf();
            writeResolvConf(text.str());
        } else {
            ::close(fd);
        }
    }

    if (config_.media.enableStun && config_.media.stunServer[0])
        stunServer_ = textOf(config_.media.stunServer) + ":" + std::to_string(config_.media.stunPort);
    userAgent_ = textOf(config_.userAgent);
    if (!createNua()) {
        log("cannot bind " + bindings_.sipUrl + " " + bindings_.sipsUrl);
        return false;
    }
    // What a call's media has for the host (its streams ready, the first
    // picture) is polled at once rather than at the host's next pump.
    mediaSettings_.wake = wake_->ringer();
    hosts_.setRing(wake_->ringer());
    // Calls need GStreamer, whose first start on a machine takes seconds:
    // it starts now, aside, rather than when the first call rings. Only now,
    // so that what it opens is never taken for sofia's descriptors above.
    // What waits for it is done at the round its start rings in.
    media::warmGstreamer();
    media::whenGstreamerReady(wake_->ringer());
    return true;
}

bool SofiaEngine::createNua() {
    // Everything the record enables (TLS only while an account is on it);
    // where a port is taken, what can still be bound (without TLS, then UDP
    // alone) rather than no engine at all.
    TransportBindings b = bindings_;
    if (!tlsWanted_) b.sipsUrl.clear();
    if (createNua(b)) return true;
    if (!b.sipsUrl.empty()) {
        b.sipsUrl.clear();
        if (!b.sipUrl.empty() && createNua(b)) {
            log("cannot bind " + bindings_.sipsUrl + ": TLS is off");
            return true;
        }
    }
    if (!b.sipUdpUrl.empty() && b.sipUdpUrl != b.sipUrl) {
        b.sipUrl = b.sipUdpUrl;
        if (createNua(b)) {
            log("cannot bind " + bindings_.sipUrl + " " + bindings_.sipsUrl + ": UDP alone is on");
            return true;
        }
    }
    return false;
}

bool SofiaEngine::createNua(const TransportBindings& b) {
    // TLS reads its trust anchors while it binds; the folder goes once it has.
    std::optional<TlsFolder> tls;
    if (!b.sipsUrl.empty()) tls.emplace(config_);
    const bool tlsMaterial = tls && !tls->path().empty();
    nua_ = nua_create(root_, nuaCallback, this, TAG_IF(!b.sipUrl.empty(), NUTAG_URL(b.sipUrl.c_str())),
                      TAG_IF(!b.sipsUrl.empty(), NUTAG_SIPS_URL(b.sipsUrl.c_str())),
                      TAG_IF(tlsMaterial, TPTAG_CERTIFICATE(tlsMaterial ? tls->path().c_str() : "")),
                      // Any TLS version the library allows (sofia's own
                      // default, TLS 1.0 alone, is refused by today's
                      // libraries), and a server must present a chain to one
                      // of the anchors; one named by a DNS name must also name
                      // the host. sofia reads only DNS names from a
                      // certificate, so for a server named by its address the
                      // chain is all that is checked.
                      TAG_IF(tls, TPTAG_TLS_VERSION(0)),
                      TAG_IF(tls, TPTAG_TLS_VERIFY_POLICY(tlsByName_ ? TPTLS_VERIFY_SUBJECTS_OUT : TPTLS_VERIFY_OUT)),
                      NUTAG_USER_AGENT(userAgent_.c_str()), NUTAG_AUTOALERT(0), NUTAG_AUTOANSWER(0),
                      NUTAG_ENABLEINVITE(1), NUTAG_ALLOW("INFO"),
                      // No OPTIONS to ourselves through the registrar, no
                      // re-registering on NAT guesses: only what we ask goes out.
                      NUTAG_OUTBOUND("no-validate no-natify no-options-keepalive"),
                      // Where signalling is bound to one address, so are the
                      // media: the offer-answer engine need not look for one.
                      TAG_IF(!localAddress_.empty(), SOATAG_ADDRESS(localAddress_.c_str())),
                      TAG_IF(!resolvConf_.empty(), SRESTAG_RESOLV_CONF(resolvConf_.c_str())),
                      // The hosts file answers before DNS, through the cache
                      // sofia's resolver looks in first.
                      TAG_IF(hosts_.cache(), SRESTAG_CACHE(hosts_.cache())),
                      TAG_IF(!stunServer_.empty(), STUNTAG_SERVER(stunServer_.c_str())),
                      TAG_IF(transactionTimeoutMs_ != 0, NTATAG_SIP_T1X64(transactionTimeoutMs_)),
                      // Over TCP and TLS too, the registrar is asked to say
                      // which port our connection comes from (RFC 3581): the
                      // contact names it (see the registration's flow).
                      NTATAG_TCP_RPORT(1), NTATAG_TLS_RPORT(1),
                      // A connection we registered on is how the registrar
                      // reaches us: a double CRLF on it now and then (RFC
                      // 5626) keeps NATs and firewalls from forgetting it.
                      TPTAG_KEEPALIVE(static_cast<unsigned>(streamKeepAlive_.count())),
                      // A message that never completes holds its connection
                      // no longer than this.
                      TPTAG_TIMEOUT(static_cast<unsigned>(incompleteMessage_.count())), TAG_END());
    if (!nua_) return false;
    // Its transports are bound: watched from now on, rather than from the
    // end of the next round.
    if (wake_) wake_->follow();
    listenPorts_ = listeningPorts(sofiaSockets());
    return true;
}

void SofiaEngine::setConnectionBounds(std::chrono::milliseconds idle, std::chrono::milliseconds incomplete,
                                      std::size_t maxInbound) {
    idleConnection_ = idle.count() > 0 ? idle : std::chrono::milliseconds(kIdleConnection);
    incompleteMessage_ = incomplete.count() > 0 ? incomplete : std::chrono::milliseconds(kIncompleteMessage);
    maxInbound_ = maxInbound ? maxInbound : kMaxInboundConnections;
    if (nua_) nua_set_params(nua_, TPTAG_TIMEOUT(static_cast<unsigned>(incompleteMessage_.count())), TAG_END());
}

void SofiaEngine::setStreamKeepAlive(std::chrono::milliseconds interval) {
    streamKeepAlive_ = interval.count() > 0 ? interval : std::chrono::milliseconds(kStreamKeepAlive);
    if (nua_) nua_set_params(nua_, TPTAG_KEEPALIVE(static_cast<unsigned>(streamKeepAlive_.count())), TAG_END());
}

void SofiaEngine::boundInboundConnections() {
    const auto now = std::chrono::steady_clock::now();
    if (now - connectionsCheckedAt_ < kConnectionCheckInterval) return;
    connectionsCheckedAt_ = now;
    // Which of sofia's sockets are such connections changes only with the
    // set of them; what the kernel says of each, every check.
    if (wake_ && wake_->rearms() != inboundSocketsOf_) {
        inboundSocketsOf_ = wake_->rearms();
        inboundSockets_.clear();
        for (const auto& c : inboundConnections(sofiaSockets(), listenPorts_)) inboundSockets_.push_back(c.fd);
    }
    if (inboundSockets_.empty()) return;
    auto connections = inboundConnections(inboundSockets_, listenPorts_);
    std::sort(connections.begin(), connections.end(),
              [](const InboundConnection& a, const InboundConnection& b) { return a.silentMs > b.silentMs; });
    std::size_t idle = 0, over = 0;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        const bool tooIdle = connections[i].silentMs >= static_cast<unsigned>(idleConnection_.count());
        const bool tooMany = connections.size() - i > maxInbound_;
        if (!tooIdle && !tooMany) break;
        // Shut, not closed: the descriptor stays sofia's, which sees the
        // connection end and lets it go as it would any other.
        ::shutdown(connections[i].fd, SHUT_RDWR);
        ++(tooIdle ? idle : over);
    }
    if (idle || over)
        log("closed " + std::to_string(idle) + " idle inbound connections and " + std::to_string(over) +
            " beyond the " + std::to_string(maxInbound_) + " kept");
}

void SofiaEngine::setTransactionTimeout(unsigned ms) {
    transactionTimeoutMs_ = ms;
    if (nua_) nua_set_params(nua_, NTATAG_SIP_T1X64(ms ? ms : 64 * 500), TAG_END());
}

void SofiaEngine::Terminate() {
    quiet_ = true;
    if (pumping_) {
        endAfterRound_ = true;
        return;
    }
    wake_.reset();
    deferred_.clear();
    afterMediaStart_.clear();
    if (nua_) {
        destroyAbandoned();
        shutdownDone_ = false;
        nua_shutdown(nua_);
        auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
        while (!shutdownDone_ && std::chrono::steady_clock::now() < deadline) su_root_step(root_, 20);
        destroyAbandoned();
        for (auto* nh : zombies_) nua_handle_destroy(nh);
        zombies_.clear();
        for (auto& c : calls_)
            if (c->handle_) {
                nua_handle_destroy(c->handle_);
                c->handle_ = nullptr;
            }
        for (auto& [name, p] : profiles_) {
            for (auto** h : {&p->handle, &p->keepAliveHandle})
                if (*h) {
                    nua_handle_destroy(*h);
                    *h = nullptr;
                }
        }
        for (auto& p : retiring_)
            if (p->handle) nua_handle_destroy(std::exchange(p->handle, nullptr));
        retiring_.clear();
        nua_destroy(nua_);
        nua_ = nullptr;
    }
    calls_.clear();
    // Nothing of the calls' media outlives the engine.
    media::awaitCallMediaTeardowns();
    // A certificate check's name look-up, and a registrar's, run on the root.
    for (auto& [name, p] : profiles_) {
        p->tlsCheck.reset();
        p->lookup.reset();
    }
    if (root_) {
        SofiaWake::destroyRoot(root_);
        root_ = nullptr;
    }
    if (suInitialized_) {
        su_deinit();
        suInitialized_ = false;
    }
    if (resolvFd_ >= 0) {
        ::close(resolvFd_);
        resolvFd_ = -1;
    }
    resolvConf_.clear();
}

void SofiaEngine::writeResolvConf(const std::string& text) {
    if (resolvFd_ < 0) return;
    if (::ftruncate(resolvFd_, 0) != 0) return;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pwrite(resolvFd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void SofiaEngine::ProcessEvents() {
    if (!root_ || quiet_) return;
    // A host that runs its run loop inside one of our reports (it waits
    // there for a network answer, say) pumps us again from inside the round
    // that is reporting. That round holds calls, handles and the stack's own
    // event in hand; a nested round would free them under it. The nested
    // round does nothing, and the outer one asks for another as it ends.
    if (pumping_) {
        roundMissed_ = true;
        return;
    }
    struct Pumping {
        SofiaEngine& engine;
        bool saved;
        ~Pumping() {
            engine.pumping_ = saved;
            if (engine.endAfterRound_) {
                // Nothing of this round is in hand any more. The engine
                // may be gone once this returns.
                engine.endAfterRound_ = false;
                engine.Terminate();
                if (engine.deleteAfterRound_) delete &engine;
                return;
            }
            if (engine.roundMissed_) {
                engine.roundMissed_ = false;
                engine.soon();
            }
        }
    } pumping{*this, pumping_};
    pumping_ = true;
    // Rung for (by sofia's sockets or our own requests), or with work of ours
    // queued for it: the stack is stepped until what it set going is done.
    int steps = std::exchange(eager_, false) || !deferred_.empty() || !afterMediaStart_.empty() ? 8 : 1;
    // Only the pump brought it: its step may rest when nothing can be
    // waiting in the stack (see SofiaWake.h).
    bool mayRest = steps == 1;
    destroyRetired();
    destroyAbandoned();
    if (resetPending_ && !hasLiveCalls() && !registrationInFlight() && std::chrono::steady_clock::now() >= rebindRetryAt_) {
        // Its shutdown stepped the root outside our steps.
        mayRest = false;
        rebuildTransport();
    }
    if (reRegisterAt_ && std::chrono::steady_clock::now() >= *reRegisterAt_) {
        reRegisterAt_.reset();
        // One registered since the rebuild (its registrar moved back, say)
        // needs no other REGISTER.
        for (auto& [name, p] : profiles_)
            if (p->wanted && !p->inFlight && !p->registered && nua_ && reachable_) sendRegister(*p, false);
    }
    while (!deferred_.empty() && !quiet_) {
        auto work = std::move(deferred_.front());
        deferred_.pop_front();
        work();
    }
    if (!afterMediaStart_.empty() && media::gstreamerReady()) {
        auto waiting = std::move(afterMediaStart_);
        afterMediaStart_.clear();
        for (auto& [id, work] : waiting)
            if (SofiaCall* c = liveCall(id); c && !quiet_) work(*c);
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto& c : calls_)
        if (c->retryUpdateAt_ && now >= *c->retryUpdateAt_) {
            c->retryUpdateAt_.reset();
            if (!c->ended_ && !c->hangingUp_ && c->handle_) c->sendUpdate(c->wantVideo_);
            else c->updating_ = false;
        }
    refreshHosts();
    pollTlsChecks();
    boundInboundConnections();
    // A round that only the pump brought runs sofia's timers and looks at
    // its sockets once, waiting for nothing, unless nothing can be waiting
    // there; what a step sets going inside the stack (a report, a request
    // it asks for) takes the steps after it.
    int stepped = 0;
    for (int i = 0; i < steps && !quiet_; ++i) {
        stackSpoke_ = false;
        if (!wake_) su_root_step(root_, 0);
        else if (!wake_->step(mayRest && i == 0)) break;
        ++stepped;
        if (stackSpoke_) steps = 8;
    }
    keepAlive();
    checkCallTimeouts();
    if (!leftConnections_.empty()) releaseLeftConnections();
    std::vector<media::MediaEvent> events;
    for (std::size_t i = 0; i < calls_.size() && !quiet_; ++i) {
        SofiaCall& call = *calls_[i];
        if (!call.media_ || call.ended_) continue;
        events.clear();
        call.media_->poll(events);
        // A report may end the call: what its media had left to say goes with it.
        for (std::size_t e = 0; e < events.size() && !call.ended_ && !quiet_; ++e) reportMedia(call, events[e]);
    }
    // The sockets this round opened (a connection, a look-up) ring from now
    // on; those it closed are forgotten. A round of one step changed nothing
    // that the list of them does not show (see SofiaWake.h); after more, each
    // is set again.
    if (wake_ && !quiet_) wake_->follow(stepped > 1);
}

void SofiaEngine::destroyRetired() {
    // A call that ended in the previous round stayed readable through that
    // round's callbacks and until now.
    std::erase_if(calls_, [](const std::unique_ptr<SofiaCall>& c) { return c->ended_; });
}

void SofiaEngine::destroyAbandoned() {
    for (auto* nh : abandoned_) nua_handle_destroy(nh);
    abandoned_.clear();
    // Their handles gone, nothing of sofia's points at them any more.
    std::erase_if(retiring_, [](const auto& r) { return !r->handle && !r->keepAliveHandle; });
}

void SofiaEngine::ResetTransport() {
    // Asked from inside a registration failure, that is from inside sofia's
    // own callback: the stack cannot be taken down there.
    if (!root_ || quiet_) return;
    resetPending_ = true;
}

bool SofiaEngine::hasLiveCalls() const {
    return std::any_of(calls_.begin(), calls_.end(), [](const auto& c) { return !c->ended_; });
}

int SofiaEngine::liveCallCount() const {
    // A caller turned away holds nothing but the final answer on its way.
    return static_cast<int>(
        std::count_if(calls_.begin(), calls_.end(), [](const auto& c) { return !c->ended_ && !c->turnedAway_; }));
}

SofiaCall* SofiaEngine::liveCall(int id) const {
    for (const auto& c : calls_)
        if (c->id_ == id && !c->ended_) return c.get();
    return nullptr;
}

void SofiaEngine::reportLater(int id, Call::CallState state) {
    later([this, id, state] {
        if (SofiaCall* c = liveCall(id)) reportState(*c, state);
    });
}

void SofiaEngine::checkCallTimeouts() {
    const auto now = std::chrono::steady_clock::now();
    const auto ringing = std::chrono::milliseconds(ringingTimeoutMs_);
    const int mediaMs = config_.media.rtpTimeoutMs;
    // Observers may make or end calls: the list is walked by id.
    std::vector<int> ids;
    for (const auto& c : calls_) ids.push_back(c->id_);
    for (int id : ids) {
        if (quiet_) return;
        SofiaCall* c = liveCall(id);
        if (!c || !c->handle_ || c->hangingUp_) continue;
        if (c->direction_ == Call::kIncoming && !c->answered_ && now - c->since_ >= ringing) {
            // Nobody answered: the caller hears so, and the call's media
            // sockets close as it retires.
            c->answered_ = true;
            nua_respond(c->handle_, SIP_480_TEMPORARILY_UNAVAILABLE, TAG_END());
            soon();
            c->errorCode_ = 480;
            c->errorReason_ = "Temporarily Unavailable";
            reportState(*c, Call::kFailed);
            continue;
        }
        if (!c->connected_ || mediaMs <= 0 || !c->media_) continue;
        const auto last = c->media_->lastReceived();
        if (!last || now - std::max(*last, c->since_) < std::chrono::milliseconds(mediaMs)) continue;
        // The far end has gone silent (its BYE lost, its network gone): the
        // call is ended here rather than left sending into the void.
        log("call " + std::to_string(id) + ": nothing received for " + std::to_string(mediaMs) + " ms, ending it");
        c->hangingUp_ = true;
        nua_bye(c->handle_, TAG_END());
        soon();
        c->errorCode_ = 408;
        c->errorReason_ = "Media Timeout";
        reportState(*c, Call::kFailed);
    }
}

bool SofiaEngine::registrationInFlight() const {
    return std::any_of(profiles_.begin(), profiles_.end(), [](const auto& p) { return p.second->inFlight; }) ||
           std::any_of(retiring_.begin(), retiring_.end(), [](const auto& p) { return p->inFlight; });
}

void SofiaEngine::rebuildTransport() {
    resetPending_ = false;
    // Re-applying the same contact URL leaves sofia's sockets as they are;
    // only a new stack binds new ones. The old one goes with everything made
    // on it: registration handles (their Call-ID and CSeq stay on the
    // profile; a live registration is withdrawn by the old stack as its
    // handle goes) and the handles of calls that have ended. Nothing is in
    // flight: the rebuild waits for calls and registration answers.
    for (auto& [name, p] : profiles_) {
        for (auto** h : {&p->handle, &p->keepAliveHandle})
            if (*h) {
                nua_handle_destroy(*h);
                *h = nullptr;
            }
        p->handleIdentity.clear();
        p->registered = false;
        p->nextKeepAlive = {};
    }
    if (nua_) {
        rebuilding_ = true;
        destroyAbandoned();
        for (auto* nh : zombies_) nua_handle_destroy(nh);
        zombies_.clear();
        shutdownDone_ = false;
        nua_shutdown(nua_);
        auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
        while (!shutdownDone_ && std::chrono::steady_clock::now() < deadline) su_root_step(root_, 20);
        // Requests refused while the stack shut down.
        destroyAbandoned();
        for (auto* nh : zombies_) nua_handle_destroy(nh);
        zombies_.clear();
        nua_destroy(nua_);
        nua_ = nullptr;
        userAgent_ = textOf(config_.userAgent);
        rebuilding_ = false;
    }
    if (!createNua()) {
        log("cannot bind " + bindings_.sipUrl + " " + bindings_.sipsUrl + " again; retrying");
        resetPending_ = true;
        rebindRetryAt_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        return;
    }
    // A registrar that keeps answering 503 would otherwise be asked again
    // at once after every rebuild: the wait doubles from the second rebuild
    // in a row, up to a minute.
    ++resetStreak_;
    auto wait = std::chrono::seconds(resetStreak_ <= 1 ? 0 : 1 << std::min(resetStreak_ - 1, 6));
    reRegisterAt_ = std::chrono::steady_clock::now() + wait;
}

void SofiaEngine::AddDnsServer(const char* address) {
    if (!address || !*address || resolvConf_.empty()) return;
    in6_addr a6;
    in_addr a4;
    if (inet_pton(AF_INET, address, &a4) != 1 && inet_pton(AF_INET6, address, &a6) != 1) {
        log(std::string("DNS server is not an address literal: ") + address);
        return;
    }
    dnsServers_.emplace_back(address);
    std::string text;
    for (const auto& s : dnsServers_) text += "nameserver " + s + "\n";
    writeResolvConf(text);
    // sofia's resolver reads its file when it is made and only seconds
    // later looks at it again, asking the servers it replaced meanwhile: a
    // stack made afresh reads it at once. REGISTERs asked for until then go
    // out from the new stack.
    if (nua_) {
        resetPending_ = true;
        soon();
    }
}

void SofiaEngine::applyUserAgent() {
    std::string ua = textOf(config_.userAgent);
    if (nua_ && ua != userAgent_) {
        userAgent_ = ua;
        nua_set_params(nua_, NUTAG_USER_AGENT(userAgent_.c_str()), TAG_END());
    }
}

std::vector<sdp::CodecSpec> SofiaEngine::codecs(media::StreamKind kind) const {
    const auto known = [](const std::string& name) { return media::codecElements(name) != nullptr; };
    const auto list = kind == media::StreamKind::Audio ? textOf(config_.media.audioCodecs)
                                                        : textOf(config_.media.videoCodecs);
    if (!media::gstreamerReady()) return sdp::codecsCarried(list, kind, known);
    return sdp::codecsCarried(list, kind, &media::gstreamerCodecAvailable);
}

void SofiaEngine::whenMediaReady(int id, std::function<void(SofiaCall&)> work) {
    if (media::gstreamerReady()) {
        if (SofiaCall* c = liveCall(id)) work(*c);
        return;
    }
    afterMediaStart_.emplace_back(id, std::move(work));
}

std::unique_ptr<media::CallMedia> SofiaEngine::makeMedia() {
    std::unique_ptr<media::CallMedia> m;
    if (auto factory = media::callMediaFactory()) m = factory(mediaSettings_);
    if (!m) m = media::makeNullCallMedia(mediaSettings_);
    return m;
}

int SofiaEngine::NumberOfCaptureDevices() {
    glob_t g{};
    int n = 0;
    if (glob("/dev/video[0-9]*", 0, nullptr, &g) == 0) n = static_cast<int>(g.gl_pathc);
    globfree(&g);
    return n;
}

// Camera 0 (the one door calls use) is reported at 180: the call manager's
// rotation rule swaps 0 and 180 for that camera, so the two together leave
// its picture as the camera gives it, upright. Other cameras are reported
// as they are mounted, upright.
int SofiaEngine::GetOrientation(int camera) { return camera == 0 ? 180 : 0; }

// ---------------------------------------------------------------- events

void SofiaEngine::onEvent(int event, int status, const char* phrase, nua_handle_t* nh, void* hmagic,
                          sip_t const* sip, const void* tagList) {
    auto* tags = static_cast<tagi_t const*>(tagList);
    stackSpoke_ = true;
    if (event == nua_r_shutdown) {
        if (status >= 200) shutdownDone_ = true;
        return;
    }
    auto* owner = static_cast<HandleOwner*>(hmagic);
    if (quiet_ || rebuilding_) {
        // A request that arrives while the stack shuts down comes with a
        // handle of its own that nothing else frees: a call is refused and
        // its handle goes with the stack's other leftovers; anything else
        // nua has answered already.
        if (nh && !owner && !zombies_.count(nh) && event != nua_i_state && event != nua_i_terminated &&
            event != nua_i_error) {
            if (event == nua_i_invite) {
                nua_respond(nh, SIP_503_SERVICE_UNAVAILABLE, TAG_END());
                zombies_.insert(nh);
            } else if (std::find(abandoned_.begin(), abandoned_.end(), nh) == abandoned_.end()) {
                nua_handle_destroy(nh);
            }
        }
        return;
    }
    if (zombies_.count(nh)) {
        if (event == nua_i_state) {
            int cs = -1;
            tl_gets(tags, NUTAG_CALLSTATE_REF(cs), TAG_END());
            if (cs == nua_callstate_terminated) {
                zombies_.erase(nh);
                nua_handle_destroy(nh);
            }
        }
        return;
    }
    if (!owner) {
        if (event == nua_i_invite) {
            onIncomingInvite(nh, sip);
        } else if (nh && event != nua_i_state && event != nua_i_terminated && event != nua_i_error) {
            // Requests outside any call or registration we know: nua has
            // answered them; the handle is of no use to us.
            nua_handle_destroy(nh);
        }
        return;
    }
    if (owner->kind == HandleOwner::Profile) {
        SofiaProfile* profile = nullptr;
        for (auto& [name, p] : profiles_)
            if (&p->owner == owner) profile = p.get();
        for (auto& p : retiring_)
            if (&p->owner == owner) profile = p.get();
        if (!profile) return;
        if (event == nua_r_register) onRegister(*profile, false, status, phrase, sip);
        else if (event == nua_r_unregister) onRegister(*profile, true, status, phrase, sip);
        else if (event == nua_r_options) onKeepAlive(*profile, status);
        // Withdrawn, refused or given up: nothing of it is left at the registrar.
        if (profile->retiring && !profile->inFlight) letGo(*profile);
        sendAfterWithdrawals();
        return;
    }
    for (auto& c : calls_)
        if (&c->owner_ == owner) {
            onCallEvent(*c, event, status, phrase, sip, tags);
            return;
        }
}

void SofiaEngine::reportState(SofiaCall& call, Call::CallState state) {
    // A call is reported new first, once: one placed from inside a report
    // can reach another state within the same round, before its queued
    // new-call report is due.
    if (state == Call::kNewCall && call.reportedNew_) return;
    if (state != Call::kNewCall && !call.reportedNew_) reportState(call, Call::kNewCall);
    if (state == Call::kNewCall) call.reportedNew_ = true;
    call.state_ = state;
    bool terminal = state == Call::kCancel || state == Call::kFailed || state == Call::kRejected ||
                    state == Call::kEnded;
    if (terminal) retire(call);
    for (std::size_t i = 0; i < callObservers_.size() && !quiet_; ++i) callObservers_[i]->OnCallStateChange(&call, state);
}

void SofiaEngine::retire(SofiaCall& call) {
    if (call.ended_) return;
    call.ended_ = true;
    call.media_.reset();
    if (call.handle_) {
        // Sofia may still need the handle (a BYE or CANCEL in flight, a final
        // response to absorb); it is freed once its dialog has terminated.
        nua_handle_bind(call.handle_, nullptr);
        zombies_.insert(call.handle_);
        call.handle_ = nullptr;
    }
}

void SofiaEngine::reportMedia(SofiaCall& call, const media::MediaEvent& e) {
    switch (e.type) {
    case media::MediaEvent::Type::StreamStarted: {
        const auto& plan = e.kind == media::StreamKind::Audio ? call.audioPlan_ : call.videoPlan_;
        auto type = e.kind == media::StreamKind::Audio ? kAudioStream : kVideoStream;
        auto dir = static_cast<Call::MediaDirection>(static_cast<int>(plan.direction));
        for (std::size_t i = 0; i < callObservers_.size() && !quiet_; ++i)
            callObservers_[i]->OnMediaStreamUpdate(&call, type, dir);
        break;
    }
    // By index: an observer may add another while it is told.
    case media::MediaEvent::Type::IncomingFrameSize:
        for (std::size_t i = 0; i < call.videoStream_.observers().size() && !quiet_; ++i)
            call.videoStream_.observers()[i]->IncomingFrameSizeChanged(
                call.id_, static_cast<unsigned short>(e.width), static_cast<unsigned short>(e.height));
        break;
    case media::MediaEvent::Type::IncomingRate:
        for (std::size_t i = 0; i < call.videoStream_.observers().size() && !quiet_; ++i)
            call.videoStream_.observers()[i]->IncomingRate(call.id_, e.frameRate, e.bitRate);
        break;
    case media::MediaEvent::Type::OutgoingRate:
        for (std::size_t i = 0; i < call.videoStream_.observers().size() && !quiet_; ++i)
            call.videoStream_.observers()[i]->OutgoingRate(call.id_, e.frameRate, e.bitRate);
        break;
    case media::MediaEvent::Type::StreamFailed:
        log("call " + std::to_string(call.id_) + ": " + (e.kind == media::StreamKind::Audio ? "audio" : "video") +
            " stream failed: " + e.text);
        break;
    case media::MediaEvent::Type::StreamStopped:
        break;
    }
}

std::vector<Call*> SofiaEngine::GetCalls() {
    std::vector<Call*> out;
    for (auto& c : calls_)
        if (!c->ended_) out.push_back(c.get());
    return out;
}

}  // namespace client
