// The engine's accounts: profiles, registration, its refresh and withdrawal,
// digest answers and the registrar keep-alive. Part of SofiaEngine (its
// header states the contract); runs on the engine's thread.
#include <arpa/inet.h>
#include <sofia-sip/msg_addr.h>
#include <sofia-sip/msg_header.h>
#include <sofia-sip/nua.h>
#include <sofia-sip/nua_tag.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_status.h>
#include <sofia-sip/url.h>
#include <strings.h>

#include <algorithm>
#include <utility>

#include "SipEngineSDK/SofiaEngine.h"
#include "platform/Log.h"

namespace client {
namespace {

void log(const std::string& text) { pellix::platform::Log::write("[SipEngine] " + text); }

std::string aorOf(const SipProfile& p) {
    return "sip:" + textOf(p.userName) + "@" + textOf(p.domain);
}

std::string identityOf(const SipProfile& p) {
    std::string display = textOf(p.displayName);
    std::string out;
    if (!display.empty()) {
        std::string quoted;
        for (char c : display)
            if (c != '"' && c != '\\' && c != '\r' && c != '\n') quoted += c;
        out = "\"" + quoted + "\" ";
    }
    return out + "<" + aorOf(p) + ">";
}

const char* transportParam(int transport) {
    switch (transport) {
    case SipProfile::kTcp: return ";transport=tcp";
    case SipProfile::kTls: return ";transport=tls";
    default: return ";transport=udp";
    }
}

// Profile texts end up inside SIP URIs; characters that would change the
// URI's meaning make the profile unusable instead.
bool uriSafe(const std::string& s, bool allowColon) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7f) return false;
        if (std::string_view("<>\"@;?#\\,").find(static_cast<char>(c)) != std::string_view::npos) return false;
        if (c == ':' && !allowColon) return false;
    }
    return true;
}

std::string hostOfDomain(const std::string& domain) {
    if (!domain.empty() && domain.front() == '[') return domain.substr(1, domain.find(']') - 1);
    return domain.substr(0, domain.find(':'));
}

bool isAddressLiteral(const std::string& host) {
    in_addr a4;
    in6_addr a6;
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Host and port of "sip:host:port;params", "host:port" or "[v6]:port";
// `dflt` when no port is given.
std::pair<std::string, int> hostAndPort(std::string text, int dflt) {
    if (text.rfind("sips:", 0) == 0) text = text.substr(5);
    else if (text.rfind("sip:", 0) == 0) text = text.substr(4);
    text = text.substr(0, text.find_first_of(";?>"));
    if (auto at = text.find('@'); at != std::string::npos) text = text.substr(at + 1);
    std::string host = hostOfDomain(text);
    std::string rest = !text.empty() && text.front() == '[' ? text.substr(std::min(text.size(), text.find(']') + 1))
                                                            : text.substr(std::min(text.size(), text.find(':')));
    int port = dflt;
    if (rest.size() > 1 && rest.front() == ':') {
        try {
            port = std::stoi(rest.substr(1));
        } catch (...) {
            port = dflt;
        }
    }
    return {host, port};
}

// A registrar in its default settings reaches a contact over a connection to
// the contact's own address and port, and opens one if it has none; nothing
// can open one to us over TLS (we have no certificate to show), and a NAT
// lets nothing in. So over TCP and TLS the contact names the address and
// port the registrar sees our connection come from, as its answer's Via
// tells (received and rport, RFC 3581): its requests then come back over
// that connection. "" when the answer does not say.
std::string flowContactOf(const SipProfile& p, sip_t const* sip) {
    sip_via_t const* via = sip ? sip->sip_via : nullptr;
    if (!via || !via->v_rport || !via->v_host) return {};
    const std::string rport = via->v_rport;
    if (rport.empty() || rport.size() > 5 || rport.find_first_not_of("0123456789") != std::string::npos) return {};
    std::string host = via->v_received ? via->v_received : via->v_host;
    if (!uriSafe(host, true) || host.find('[') != std::string::npos) return {};
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    const bool tls = p.transport == SipProfile::kTls;
    return std::string(tls ? "<sips:" : "<sip:") + textOf(p.userName) + "@" + host + ":" + rport +
           (tls ? ">" : ";transport=tcp>");
}

// The binding sofia registered under its own contact (our Via's address and
// port) as the registrar lists it, to be withdrawn once a flow contact
// replaces it; "" when the answer does not list it.
std::string stackContactIn(const SipProfile& p, sip_t const* sip) {
    sip_via_t const* via = sip ? sip->sip_via : nullptr;
    if (!via || !via->v_host) return {};
    const std::string port = via->v_port ? via->v_port : "";
    for (sip_contact_t const* m = sip->sip_contact; m; m = m->m_next) {
        url_t const* u = m->m_url;
        if (!u || !u->url_user || !u->url_host || textOf(p.userName) != u->url_user) continue;
        if (strcasecmp(u->url_host, via->v_host) != 0 || port != (u->url_port ? u->url_port : "")) continue;
        char text[512];
        if (url_e(text, sizeof text, u) <= 0 || static_cast<std::size_t>(url_len(u)) >= sizeof text) return {};
        return "<" + std::string(text) + ">";
    }
    return {};
}

// The account's proxy as sofia takes it ("" without one). sofia sends a
// request through it only when the request itself names it: named on the
// handle alone, every REGISTER and keep-alive went to the domain's own
// address.
std::string proxyUrlOf(const SipProfile& p) {
    const std::string proxy = textOf(p.proxy);
    if (proxy.empty() || !uriSafe(proxy, true)) return {};
    return (proxy.rfind("sip:", 0) == 0 ? proxy : "sip:" + proxy) + transportParam(p.transport);
}

bool usable(const SipProfile& p) {
    return uriSafe(textOf(p.userName), false) && uriSafe(textOf(p.domain), true);
}

}  // namespace

// ---------------------------------------------------------------- profiles and registration

SipProfile* SofiaEngine::CreateProfile(const char* name) {
    if (!name) return nullptr;
    auto& slot = profiles_[name];
    if (!slot) slot = std::make_unique<SofiaProfile>(name);
    return slot.get();
}

SipProfile* SofiaEngine::FindProfile(const char* name) {
    if (!name) return nullptr;
    auto it = profiles_.find(name);
    return it == profiles_.end() ? nullptr : it->second.get();
}

SofiaProfile* SofiaEngine::profileOf(SipProfile* p) {
    for (auto& [name, prof] : profiles_)
        if (prof.get() == p) return prof.get();
    return nullptr;
}

void SofiaEngine::AddObserver(RegistrationObserver* observer) {
    if (observer) registrationObservers_.push_back(observer);
}

void SofiaEngine::AddObserver(CallStateObserver* observer) {
    if (observer) callObservers_.push_back(observer);
}

void SofiaEngine::Register(SipProfile* p) {
    SofiaProfile* profile = profileOf(p);
    if (!profile || !nua_) return;
    profile->wanted = true;
    if (!usable(*profile)) {
        later([this, profile] { registrationFailed(*profile, 400, "Bad account or domain"); });
        return;
    }
    const std::string account = aorOf(*profile);
    if (profile->account != account) {
        // Another account: the last one's registration ends at the registrar
        // whatever this one does, and this one starts its own.
        retireRegistration(*profile);
        profile->account = account;
    }
    // This account again, given up a moment ago with a REGISTER of it still
    // on its way: that one is left to end, and is withdrawn as it does
    // (onRegister()); this one follows the withdrawal, as the same
    // registration (sendRegister()). Dropped instead, its handle would take
    // the registration's Call-ID and CSeq with it, and could still send its
    // own withdrawal as it goes, which a registrar may take after this
    // REGISTER under a new Call-ID, removing what it bound.
    // The same account keeps its handle while registered (and its Call-ID
    // throughout, as registrars expect of one client); a new account or
    // domain needs a new one.
    std::string identity = identityOf(*profile) + transportParam(profile->transport) + textOf(profile->proxy) +
                           (profile->keepAlive ? " keep-alive " : " ") + std::to_string(profile->expires);
    if (profile->handleIdentity != identity) {
        profile->tlsCheck.reset();
        profile->tlsChecked = false;
    }
    if (profile->handle && profile->handleIdentity != identity) {
        nua_handle_destroy(profile->handle);
        profile->handle = nullptr;
        if (profile->keepAliveHandle) nua_handle_destroy(profile->keepAliveHandle);
        profile->keepAliveHandle = nullptr;
        profile->registered = false;
        // A request of that handle has gone with it: no answer will come.
        profile->inFlight = false;
        profile->unregistering = false;
    }
    profile->handleIdentity = identity;
    later([this, profile] {
        for (auto* o : registrationObservers_)
            if (!quiet_) o->OnRegistrationProgress(profile);
    });
    const bool tls = profile->transport == SipProfile::kTls;
    if (tls && bindings_.sipsUrl.empty()) {
        later([this, profile] { registrationFailed(*profile, 503, "TLS is off"); });
        return;
    }
    const bool byName = tls && !isAddressLiteral(hostOfDomain(textOf(profile->domain)));
    if (tls != tlsWanted_ || (tls && byName != tlsByName_)) {
        // sofia names itself with a sips: contact in every request while TLS
        // is bound, so TLS is bound while the account is on TLS and not
        // otherwise. The REGISTER goes out once the transports are rebuilt.
        tlsWanted_ = tls;
        tlsByName_ = byName;
        resetPending_ = true;
        soon();
        return;
    }
    // A stack about to be made afresh sends it.
    if (resetPending_) {
        soon();
        return;
    }
    registerNextRound(*profile);
}

void SofiaEngine::registerNextRound(SofiaProfile& profile) {
    // sofia sends what it is asked for only as its root runs, and an engine
    // ended in the same turn runs it once more, to shut down: a REGISTER
    // asked of it now would go out then, and bind an account nothing is
    // left to withdraw. Asked at the next round instead, it goes with the
    // rest of the engine's queued work when the engine ends first.
    if (std::exchange(profile.registerQueued, true)) return;
    later([this, &profile] {
        if (!std::exchange(profile.registerQueued, false) || !profile.wanted || !nua_ || quiet_) return;
        sendRegister(profile, false);
    });
}

void SofiaEngine::retireRegistration(SofiaProfile& profile) {
    if (profile.keepAliveHandle) nua_handle_destroy(profile.keepAliveHandle);
    profile.keepAliveHandle = nullptr;
    if (profile.handle && (profile.registered || profile.inFlight)) {
        auto owned = std::make_unique<SofiaProfile>(profile.Name());
        SofiaProfile& old = *owned;
        old.retiring = true;
        // What its withdrawal and the answer to a challenge need.
        old.SetUserName(profile.userName);
        old.SetAuthName(profile.authName);
        old.SetPassword(profile.password);
        old.SetDomain(profile.domain);
        old.SetProxy(profile.proxy);
        old.transport = profile.transport;
        old.account = profile.account;
        old.handle = std::exchange(profile.handle, nullptr);
        nua_handle_bind(old.handle, &old.owner);
        old.callId = profile.callId;
        old.lastCSeq = profile.lastCSeq;
        old.realm = profile.realm;
        old.flowContact = profile.flowContact;
        old.connection = profile.connection;
        old.registered = profile.registered;
        old.inFlight = profile.inFlight;
        old.unregistering = profile.unregistering;
        old.authAttempts = profile.authAttempts;
        retiring_.push_back(std::move(owned));
        // One in flight is withdrawn once answered (onRegister).
        if (!old.inFlight) sendRegister(old, true);
    } else if (profile.handle) {
        nua_handle_destroy(profile.handle);
        profile.handle = nullptr;
    }
    profile.handleIdentity.clear();
    profile.registered = false;
    profile.inFlight = false;
    profile.unregistering = false;
    profile.awaitingWithdrawal = false;
    profile.probing = false;
    profile.optionsInFlight = false;
    profile.authAttempts = 0;
    profile.callId.clear();
    profile.lastCSeq = 0;
    profile.realm.clear();
    profile.flowContact.clear();
    profile.flowNamed = false;
    profile.flowMoves = 0;
    profile.connection = {};
    profile.registrarAddress.clear();
    profile.lookup.reset();
    profile.lastHost.clear();
    profile.lastAnswer.clear();
    profile.serving = false;
    profile.optionsDue = false;
    profile.nextKeepAlive = {};
}

void SofiaEngine::letGo(SofiaProfile& retiring) {
    // Its last request has ended: the account's next registration goes on
    // past every CSeq it used.
    if (!retiring.callId.empty()) {
        std::erase_if(ended_, [&](const EndedRegistration& e) { return e.account == retiring.account; });
        ended_.push_back({retiring.account, retiring.callId, retiring.lastCSeq});
        if (ended_.size() > kEndedKept) ended_.pop_front();
    }
    abandonHandles(retiring);
}

bool SofiaEngine::withdrawalOnItsWay(const SofiaProfile& profile) const {
    if (profile.inFlight && profile.unregistering) return true;
    // A retiring registration's REGISTER in flight is withdrawn once it ends.
    return std::any_of(retiring_.begin(), retiring_.end(), [&](const auto& r) {
        return r->account == profile.account && r->handle && r->inFlight;
    });
}

void SofiaEngine::sendAfterWithdrawals() {
    for (auto& [name, p] : profiles_) {
        if (quiet_) return;
        if (!p->awaitingWithdrawal || withdrawalOnItsWay(*p)) continue;
        p->awaitingWithdrawal = false;
        if (p->wanted && nua_ && reachable_) sendRegister(*p, false);
    }
}

void SofiaEngine::abandonHandles(SofiaProfile& profile) {
    for (auto** h : {&profile.handle, &profile.keepAliveHandle})
        if (*h) {
            abandoned_.push_back(*h);
            *h = nullptr;
        }
    profile.handleIdentity.clear();
    profile.nextKeepAlive = {};
}

const std::vector<RegistrationObserver*>& SofiaEngine::observersOf(const SofiaProfile& profile) const {
    static const std::vector<RegistrationObserver*> none;
    return profile.retiring ? none : registrationObservers_;
}

void SofiaEngine::sendRegister(SofiaProfile& profile, bool unregister) {
    applyUserAgent();
    // A registrar just named in the hosts file is found there at once: the
    // file is looked at now, and a REGISTER to a name waits (briefly) for a
    // read of it under way.
    hosts_.refresh(true);
    const auto now = std::chrono::steady_clock::now();
    if (!std::exchange(profile.awaitingHosts, false)) profile.awaitingHostsSince = now;
    // However often the file changes, a REGISTER waits kReadWait at most.
    if (!unregister && hosts_.awaited() && now - profile.awaitingHostsSince < SofiaHosts::kReadWait) {
        const std::string proxy = textOf(profile.proxy);
        const bool byName = !isAddressLiteral(hostOfDomain(textOf(profile.domain))) ||
                            (!proxy.empty() && !isAddressLiteral(hostAndPort(proxy, 0).first));
        if (byName) {
            profile.awaitingHosts = true;
            return;
        }
    }
    if (!unregister) {
        // Where the name leads as the request (or the check of the server's
        // certificate) leaves: a later move is one from there, and the
        // look-up's first answer is taken as that, not as a move.
        profile.lookedUp.clear();
        profile.lookup.reset();
        profile.hostsSeen = hosts_.generation();
        lookUpRegistrar(profile);
    }
    if (!unregister && profile.transport == SipProfile::kTls && !profile.tlsChecked) {
        // The REGISTER waits for the check of the server's certificate.
        if (!profile.tlsCheck) {
            const std::string proxy = textOf(profile.proxy);
            auto [host, port] = hostAndPort(proxy.empty() ? textOf(profile.domain) : proxy, 5061);
            profile.tlsCheck = std::make_unique<SofiaTlsCheck>(
                host, port, !isAddressLiteral(host), textOf(config_.security.caFile),
                SofiaTlsCheck::Resolver{root_, resolvConf_, hosts_.cache()},
                wake_ ? wake_->ringer() : std::function<void()>{});
        }
        return;
    }
    profile.awaitingWithdrawal = false;
    if (!unregister && withdrawalOnItsWay(profile)) {
        // The account was given up a moment ago and its withdrawal has not
        // ended: sent now, this REGISTER could reach the registrar first and
        // the withdrawal then remove what it bound. It follows once the
        // withdrawal is answered (or has failed), as the same registration.
        profile.awaitingWithdrawal = true;
        return;
    }
    if (!profile.handle && profile.callId.empty() && !profile.retiring) {
        // The account's last registration here, withdrawn: this one goes on
        // with its Call-ID and CSeq.
        auto e = std::find_if(ended_.begin(), ended_.end(),
                              [&](const EndedRegistration& r) { return r.account == profile.account; });
        if (e != ended_.end()) {
            profile.callId = e->callId;
            profile.lastCSeq = e->lastCSeq;
            ended_.erase(e);
        }
    }
    std::string expires = std::to_string(profile.expires > 0 ? profile.expires : 3600);
    const bool fresh = !profile.handle;
    if (!profile.handle) {
        // Everything that stays the same for the account is set once on its
        // handle: sofia copies the strings of each request's tags into the
        // handle and keeps them, so repeating them on every REGISTER would
        // grow the handle for as long as the account lives.
        std::string id = identityOf(profile);
        std::string registrar = "sip:" + textOf(profile.domain) + transportParam(profile.transport);
        profile.handle = nua_handle(
            nua_, &profile.owner, SIPTAG_TO_STR(id.c_str()), SIPTAG_FROM_STR(id.c_str()),
            TAG_IF(!profile.callId.empty(), SIPTAG_CALL_ID_STR(profile.callId.c_str())),
            NUTAG_REGISTRAR(registrar.c_str()), NUTAG_M_USERNAME(textOf(profile.userName).c_str()),
            SIPTAG_EXPIRES_STR(expires.c_str()),
            // Reach us over TCP, as the registration went (sofia's contact
            // names no transport, which means UDP).
            TAG_IF(profile.transport == SipProfile::kTcp, NUTAG_M_PARAMS("transport=tcp")),
            // sofia's own keep-alive holds memory for every REGISTER until
            // shutdown; ours is an OPTIONS on a handle of its own (below).
            NUTAG_OUTBOUND("no-options-keepalive no-validate no-natify"), NUTAG_KEEPALIVE(0), TAG_END());
        if (!profile.handle) return;
        // Over TCP and TLS the registration's connection is the registrar's
        // way to us, so it is asked whether it still carries even when the
        // host turned its keep-alive off: sofia's double CRLF keeps a TCP
        // connection open through NATs (it has none for TLS), but not every
        // registrar answers it, so its silence proves nothing.
        if (profile.keepAlive || profile.transport != SipProfile::kUdp)
            profile.keepAliveHandle =
                nua_handle(nua_, &profile.owner, SIPTAG_TO_STR(("<" + registrar + ">").c_str()),
                           SIPTAG_FROM_STR(id.c_str()), TAG_END());
        // No OPTIONS of the new handle awaits its answer.
        profile.optionsInFlight = false;
    }
    profile.authAttempts = 0;
    profile.unregistering = unregister;
    profile.inFlight = true;
    // A handle made for a registration that already has a Call-ID goes on
    // counting from its last CSeq, as registrars expect of one registration.
    // sofia sends the number after the one given; one more leaves room for
    // the withdrawal the old stack sent as the old handle went.
    std::string cseq;
    if (fresh && profile.lastCSeq) cseq = std::to_string(profile.lastCSeq + 1) + " REGISTER";
    // Once the account is reached over its connection, each REGISTER names
    // that contact; sofia would otherwise add its own again.
    const std::string flow = fresh ? std::string() : profile.flowContact;
    profile.flowNamed = !flow.empty();
    const std::string proxy = proxyUrlOf(profile);
    if (unregister) {
        profile.flowContact.clear();
        nua_unregister(profile.handle, TAG_IF(!cseq.empty(), SIPTAG_CSEQ_STR(cseq.c_str())),
                       TAG_IF(!flow.empty(), SIPTAG_CONTACT_STR(flow.c_str())),
                       TAG_IF(!proxy.empty(), NUTAG_PROXY(proxy.c_str())), TAG_END());
        return;
    }
    nua_register(profile.handle, TAG_IF(!cseq.empty(), SIPTAG_CSEQ_STR(cseq.c_str())),
                 TAG_IF(!flow.empty(), SIPTAG_CONTACT_STR(flow.c_str())),
                 TAG_IF(!proxy.empty(), NUTAG_PROXY(proxy.c_str())), TAG_END());
}

void SofiaEngine::pollTlsChecks() {
    for (auto& [name, p] : profiles_) {
        if (!p->tlsCheck || quiet_) continue;
        const auto outcome = p->tlsCheck->outcome();
        if (outcome.verdict == SofiaTlsCheck::Verdict::Pending) continue;
        p->tlsCheck.reset();
        if (outcome.verdict == SofiaTlsCheck::Verdict::Refused) {
            log("registrar certificate refused: " + outcome.reason);
            registrationFailed(*p, 503, ("Certificate refused: " + outcome.reason).c_str());
            continue;
        }
        p->tlsChecked = true;
        if (p->wanted && nua_ && reachable_) sendRegister(*p, false);
    }
}

void SofiaEngine::refreshHosts() {
    hosts_.refresh();
    // A REGISTER held for a read goes once it is done (looking at the file
    // once more, which a file that keeps changing may hold it for again),
    // or has waited kReadWait.
    const bool awaited = hosts_.awaited();
    const auto now = std::chrono::steady_clock::now();
    for (auto& [name, p] : profiles_) {
        if (!p->awaitingHosts || quiet_) continue;
        if (awaited && now - p->awaitingHostsSince < SofiaHosts::kReadWait) continue;
        if (p->wanted && nua_ && reachable_) sendRegister(*p, false);
        else p->awaitingHosts = false;
    }
    // Keep-alives and moves never wait for a read: until it is done, the
    // file's last names answer.
    followMovedRegistrars();
}

std::string SofiaEngine::registrarHostOf(const SofiaProfile& p) const {
    return proxyUrlOf(p).empty() ? hostOfDomain(textOf(p.domain)) : hostAndPort(textOf(p.proxy), 0).first;
}

void SofiaEngine::lookUpRegistrar(SofiaProfile& p) {
    const std::string host = registrarHostOf(p);
    if (isAddressLiteral(host)) return;
    hosts_.answerAlone(host);
    // What the cache holds for the name is our copy of the last answer: the
    // server is asked for a new one.
    const bool askServer = p.serving && p.lastHost == host && !hosts_.names(host);
    p.lookupStarted = std::chrono::steady_clock::now();
    p.lookup = std::make_unique<SofiaLookup>(host, SofiaLookup::Resolver{root_, resolvConf_, hosts_.cache()},
                                             wake_ ? wake_->ringer() : std::function<void()>{}, askServer);
}

void SofiaEngine::serveLastAnswer(SofiaProfile& p) {
    if (p.lastAnswer.empty()) return;
    const std::string host = registrarHostOf(p);
    if (p.lastHost != host || hosts_.names(host) || hosts_.answers(host)) return;
    hosts_.serve(host, p.lastAnswer, kServedTtl);
    p.serving = true;
    if (!p.lookup) lookUpRegistrar(p);
}

void SofiaEngine::followMovedRegistrars() {
    for (auto& [name, p] : profiles_) {
        if (quiet_ || !nua_ || !reachable_) return;
        if (!p->wanted) continue;
        // The name is looked up again whenever the hosts file's answers
        // change, and before each keep-alive (keepAlive()).
        if (p->hostsSeen != hosts_.generation() && !p->lookup) {
            p->hostsSeen = hosts_.generation();
            lookUpRegistrar(*p);
        }
        serveLastAnswer(*p);
        if (p->optionsDue && !p->lookup) lookUpRegistrar(*p);
        if (!p->lookup) {
            if (std::exchange(p->optionsDue, false)) sendKeepAlive(*p);
            continue;
        }
        if (!p->lookup->done()) {
            // A keep-alive waits for the look-up only briefly: meanwhile the
            // name leads where the last answer did.
            if (p->optionsDue && std::chrono::steady_clock::now() - p->lookupStarted >= kLookupWait) {
                p->optionsDue = false;
                sendKeepAlive(*p);
            }
            continue;
        }
        const auto addresses = p->lookup->addresses();
        const bool heard = p->lookup->heard();
        p->lookup.reset();
        if (!heard) {
            // No new answer: the last one serves on.
            if (std::exchange(p->optionsDue, false)) sendKeepAlive(*p);
            continue;
        }
        const std::string host = registrarHostOf(*p);
        if (!hosts_.names(host)) {
            // The server's answer, in the cache beside what was served of
            // the last one: from now on it alone.
            if (std::exchange(p->serving, false)) hosts_.keepOnly(host, addresses);
            p->lastHost = host;
            p->lastAnswer = addresses;
        }
        const auto before = std::exchange(p->lookedUp, addresses);
        // Registered, nothing on its way: the name no longer leads to the
        // address the registrar answered from. Otherwise (refused, failed,
        // waiting to be tried again, a REGISTER or a certificate check on
        // its way): the name leads elsewhere than it did, so a registration
        // that went wrong at the old address is not left to its back-off,
        // or to an answer that will not come, once the registrar is back.
        const bool settled = p->registered && !p->inFlight && !p->tlsCheck;
        const bool moved =
            !addresses.empty() &&
            (settled ? !p->registrarAddress.empty() &&
                           std::find(addresses.begin(), addresses.end(), p->registrarAddress) == addresses.end()
                     : !before.empty() && before != addresses);
        // A REGISTER held back goes, when it goes, where the name then leads.
        if (!moved || p->awaitingHosts || p->awaitingWithdrawal) {
            // The keep-alive that waited for the look-up goes where the
            // registration is.
            if (std::exchange(p->optionsDue, false)) sendKeepAlive(*p);
            continue;
        }
        log(registrarHostOf(*p) + " now resolves to another address: registering there");
        p->optionsDue = false;
        if (p->transport != SipProfile::kUdp || p->inFlight) {
            if (p->transport != SipProfile::kUdp) {
                // Calls it carries still end over it; it goes once they have.
                if (p->connection.fd >= 0) leftConnections_.push_back(p->connection);
                p->connection = {};
                p->flowContact.clear();
                p->flowNamed = false;
                p->flowMoves = 0;
                // Another server, perhaps: its certificate is checked first.
                p->tlsChecked = false;
            }
            for (auto** h : {&p->handle, &p->keepAliveHandle})
                if (*h) {
                    nua_handle_destroy(*h);
                    *h = nullptr;
                }
            p->nextKeepAlive = {};
            p->optionsInFlight = false;
            // What was on its way goes with its handle; the new handle goes
            // on with the same Call-ID, past its CSeq.
            p->inFlight = false;
            p->probing = false;
        }
        // A check of the old server's certificate under way is of no use.
        p->tlsCheck.reset();
        if (resetPending_) {
            // The stack about to be made afresh registers as it comes up,
            // without the back-off of a registrar that kept failing: this
            // is another address.
            resetStreak_ = 0;
            soon();
            continue;
        }
        sendRegister(*p, false);
    }
}

void SofiaEngine::releaseLeftConnections() {
    std::erase_if(leftConnections_, [this](const StreamConnection& left) {
        if (!established(left)) return true;
        const auto carries = [&](const StreamConnection& c) { return c == left; };
        if (std::any_of(calls_.begin(), calls_.end(), [&](const auto& c) { return !c->ended_ && carries(c->connection_); }) ||
            std::any_of(profiles_.begin(), profiles_.end(), [&](const auto& p) { return carries(p.second->connection); }))
            return false;
        log("a connection the registration left carries no call any more: giving it up");
        shut(left);
        return true;
    });
}

std::string SofiaEngine::answerAddress() const {
    msg_t* msg = nua_ ? nua_current_request(nua_) : nullptr;
    su_addrinfo_t const* from = msg ? msg_addrinfo(msg) : nullptr;
    if (!from || !from->ai_addr) return {};
    const sockaddr* a = from->ai_addr;
    if (a->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a);
        return std::string(reinterpret_cast<const char*>(&in->sin_addr), 4);
    }
    if (a->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
            return std::string(reinterpret_cast<const char*>(&in6->sin6_addr) + 12, 4);
        return std::string(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
    }
    return {};
}

StreamConnection SofiaEngine::answerConnection() const {
    // The message of the event being reported (an answer, for a response
    // event), still the stack's: no reference is taken.
    msg_t* msg = nua_ ? nua_current_request(nua_) : nullptr;
    su_addrinfo_t const* from = msg ? msg_addrinfo(msg) : nullptr;
    if (!from || !from->ai_addr) return {};
    return connectionTo(sofiaSockets(), from->ai_addr, static_cast<socklen_t>(from->ai_addrlen), listenPorts_);
}

void SofiaEngine::onKeepAlive(SofiaProfile& profile, int status) {
    // Only the transaction's own time-out says nothing came back: any answer,
    // a refusal too, shows the path still carries. Nor is silence proof the
    // connection has gone: some registrars never answer an OPTIONS sent to
    // them, and firewalls drop them, while the registrar still reaches us
    // (its calls) over it. So it is asked on the connection what it must
    // answer, a REGISTER; only that going unanswered gives it up. One it
    // answered after this OPTIONS went shows the connection carries.
    if (status < 200) return;
    profile.optionsInFlight = false;
    if (status != 408 || !profile.registered || profile.connection.fd < 0 || profile.probing ||
        profile.answeredAt > profile.optionsSentAt)
        return;
    log("keep-alive unanswered: asking the registrar on the connection the account registered on");
    profile.probing = true;
    // One in flight answers for it.
    if (!profile.inFlight) sendRegister(profile, false);
}

bool SofiaEngine::connectionLost(SofiaProfile& profile) {
    if (!profile.registered || profile.connection.fd < 0 || established(profile.connection)) return false;
    // Closed by us (its keep-alive went unanswered) or by the far end: the
    // registrar has no way back to us until the account registers again,
    // which sofia does at once over a new connection.
    profile.connection = {};
    profile.registered = false;
    log("the connection the account registered on has closed: registering again");
    for (auto* o : observersOf(profile))
        if (!quiet_) o->OnRegistrationFailed(&profile, 408, "Connection lost");
    return true;
}

void SofiaEngine::keepAlive() {
    auto now = std::chrono::steady_clock::now();
    for (auto& [name, p] : profiles_) {
        if (connectionLost(*p)) continue;
        if (!p->keepAliveHandle || !p->registered || !reachable_ || p->optionsInFlight || p->optionsDue) continue;
        const auto interval = p->keepAlive ? std::chrono::milliseconds(keepAliveMs_) : streamKeepAlive_;
        if (p->nextKeepAlive.time_since_epoch().count() == 0) p->nextKeepAlive = now + interval;
        if (now < p->nextKeepAlive) continue;
        p->nextKeepAlive = now + interval;
        // The stack looks the registrar's name up afresh for each keep-alive
        // (the registration's own REGISTERs stay on their connection): it is
        // looked up first, and a new address followed before anything goes
        // there (followMovedRegistrars()); a look-up that takes longer than
        // kLookupWait holds it no more, the last answer serving meanwhile.
        if (!p->lookup) lookUpRegistrar(*p);
        if (p->lookup) {
            p->optionsDue = true;
            continue;
        }
        sendKeepAlive(*p);
    }
}

void SofiaEngine::sendKeepAlive(SofiaProfile& p) {
    if (!p.keepAliveHandle || !p.registered || !reachable_ || p.optionsInFlight) return;
    p.optionsInFlight = true;
    p.optionsSentAt = std::chrono::steady_clock::now();
    const std::string proxy = proxyUrlOf(p);
    nua_options(p.keepAliveHandle, TAG_IF(!proxy.empty(), NUTAG_PROXY(proxy.c_str())), TAG_END());
    soon();
}

void SofiaEngine::Unregister(SipProfile* p) {
    SofiaProfile* profile = profileOf(p);
    if (!profile || !nua_) return;
    const bool wasWanted = profile->wanted;
    profile->wanted = false;
    // A REGISTER held back (for the hosts file's names, the certificate
    // check, a new transport) never leaves now.
    profile->awaitingHosts = false;
    profile->awaitingWithdrawal = false;
    profile->registerQueued = false;
    profile->tlsCheck.reset();
    // One already sent is withdrawn as soon as it is answered (onRegister).
    if (profile->inFlight) return;
    if (profile->handle) {
        sendRegister(*profile, true);
        return;
    }
    // Nothing reached the registrar: the registration the host asked for
    // ends here.
    if (wasWanted)
        later([this, profile] {
            if (profile->wanted) return;
            for (auto* o : registrationObservers_)
                if (!quiet_) o->OnRegistrationCleared(profile);
        });
}

void SofiaEngine::Refresh(SipProfile* p) {
    SofiaProfile* profile = profileOf(p);
    // A rebuilt transport leaves the account without a handle until it
    // registers again; that is made here if need be.
    if (!profile || !nua_ || !profile->wanted || !reachable_ || (!profile->handle && !usable(*profile))) return;
    registerNextRound(*profile);
}

void SofiaEngine::SetNetworkReachable(bool reachable) {
    bool wasDown = !reachable_;
    reachable_ = reachable;
    if (reachable && wasDown)
        for (auto& [name, p] : profiles_)
            if (p->wanted && nua_ && (p->handle || usable(*p))) registerNextRound(*p);
}

bool SofiaEngine::IsRegistered(SipProfile* p) {
    SofiaProfile* profile = profileOf(p);
    // A REGISTER sent before the account was withdrawn may yet register it:
    // a host that waits for this to turn false before it ends waits for the
    // withdrawal that follows.
    if (!profile) return false;
    const bool retiring = std::any_of(retiring_.begin(), retiring_.end(), [&](const auto& r) {
        return r->inFlight && r->Name() == profile->Name();
    });
    if (!profile->wanted) return profile->registered || profile->inFlight || retiring;
    // Logged in again while its withdrawal is on its way: the registrar
    // holds nothing until the REGISTER that follows it is answered.
    return profile->registered && !withdrawalOnItsWay(*profile);
}

bool SofiaEngine::authenticate(nua_handle_t* nh, sip_t const* sip, const SipProfile& profile, int& attempts,
                               std::string* realmOut, const std::string& onlyRealm) {
    if (!sip || attempts >= 2) return false;
    msg_auth_t const* au = sip->sip_www_authenticate ? sip->sip_www_authenticate : sip->sip_proxy_authenticate;
    if (!au || !au->au_scheme) return false;
    char const* realm = msg_params_find(au->au_params, "realm=");
    if (!realm) return false;
    // A challenge to the request that carried our answer refuses the
    // credentials, unless it only says our nonce went stale. Answering it
    // again would only earn sofia's own "no matching challenge" (904) in
    // place of the server's answer, so the server's answer is what the
    // host hears.
    char const* stale = msg_params_find(au->au_params, "stale=");
    const bool onlyStale = stale && (strcasecmp(stale, "true") == 0 || strcasecmp(stale, "\"true\"") == 0);
    if (attempts > 0 && !onlyStale) return false;
    std::string user = textOf(profile.authName);
    if (user.empty()) user = textOf(profile.userName);
    std::string realmText = realm;
    if (realmText.empty() || realmText.front() != '"') realmText = "\"" + realmText + "\"";
    if (!onlyRealm.empty() && realmText != onlyRealm) {
        log("challenge in realm " + realmText + " not answered: the account's realm is " + onlyRealm);
        return false;
    }
    if (realmOut) *realmOut = realmText;
    std::string cred = std::string(au->au_scheme) + ":" + realmText + ":" + user + ":" + textOf(profile.password);
    ++attempts;
    nua_authenticate(nh, NUTAG_AUTH(cred.c_str()), TAG_END());
    return true;
}

bool SofiaEngine::followFlow(SofiaProfile& profile, sip_t const* sip) {
    const std::string flow = flowContactOf(profile, sip);
    if (flow.empty() || (flow == profile.flowContact && profile.flowNamed) || profile.flowMoves >= kMaxFlowMoves ||
        !profile.handle)
        return false;
    // One REGISTER binds the contact on this connection and withdraws what
    // led elsewhere: sofia's own contact, and the last connection's.
    std::string contacts = flow;
    const std::string stack = stackContactIn(profile, sip);
    if (!stack.empty() && stack != flow) contacts += ", " + stack + ";expires=0";
    if (!profile.flowContact.empty() && profile.flowContact != stack && profile.flowContact != flow)
        contacts += ", " + profile.flowContact + ";expires=0";
    log("reached over our connection at " + flow + ": registering it");
    profile.flowContact = flow;
    profile.flowNamed = true;
    ++profile.flowMoves;
    profile.inFlight = true;
    const std::string proxy = proxyUrlOf(profile);
    nua_register(profile.handle, SIPTAG_CONTACT_STR(contacts.c_str()),
                 TAG_IF(!proxy.empty(), NUTAG_PROXY(proxy.c_str())), TAG_END());
    return true;
}

void SofiaEngine::registrationFailed(SofiaProfile& profile, int status, const char* phrase) {
    profile.registered = false;
    // The next registration checks the server's certificate again.
    profile.tlsChecked = false;
    setText(profile.lastError, phrase ? phrase : "");
    for (auto* o : observersOf(profile)) {
        if (quiet_) return;
        o->OnRegistrationFailed(&profile, status, phrase);
    }
}

void SofiaEngine::onRegister(SofiaProfile& profile, bool unregister, int status, const char* phrase,
                             sip_t const* sip) {
    if (sip && sip->sip_call_id && sip->sip_call_id->i_id && profile.callId != sip->sip_call_id->i_id) {
        profile.callId = sip->sip_call_id->i_id;
        profile.lastCSeq = 0;
    }
    // Answers may come out of order (one to a REGISTER sent before a
    // withdrawal, after the withdrawal's): the registration goes on past the
    // highest CSeq it used.
    if (sip && sip->sip_cseq) profile.lastCSeq = std::max(profile.lastCSeq, sip->sip_cseq->cs_seq);
    if (status < 200) return;
    if (!unregister && profile.inFlight && profile.unregistering) {
        // The answer to a REGISTER that left before the withdrawal on its way
        // (the stack's own refresh, which it sends unasked): the withdrawal's
        // answer decides what the registrar holds, and a REGISTER that waits
        // for it (sendAfterWithdrawals()) waits on.
        return;
    }
    // Answered after the host withdrew the account: a registration it made
    // (or one it was refreshing) is withdrawn at once, and a challenge to it
    // is not answered.
    const bool withdrawn = !unregister && !profile.wanted;
    if (withdrawn && profile.handle && (status < 300 || profile.registered)) {
        profile.inFlight = false;
        profile.probing = false;  // nothing is left to ask about
        sendRegister(profile, true);
        return;
    }
    if (!withdrawn && (status == 401 || status == 407) &&
        authenticate(profile.handle, sip, profile, profile.authAttempts, &profile.realm))
        return;
    profile.inFlight = false;
    if (std::exchange(profile.probing, false) && status == 408 && !unregister && profile.registered &&
        profile.connection.fd >= 0) {
        // The registrar left it unanswered: the connection has gone.
        log("the registrar did not answer on the connection the account registered on: giving it up");
        shut(profile.connection);
        connectionLost(profile);
        // sofia gave the registration up with its REGISTER: it is made again
        // at once, over a new connection.
        if (profile.wanted && reachable_) sendRegister(profile, false);
        return;
    }
    if ((status == 401 || status == 407) && profile.handle) {
        // The next registration makes a new handle that goes on with the
        // same Call-ID and CSeq.
        abandonHandles(profile);
    }
    if (unregister && status >= 300) {
        // The withdrawal failed (refused, or never answered): what the
        // registrar holds is unknown, so nothing is counted as registered.
        // Its handle goes as a withdrawn registration's does, and the next
        // REGISTER goes on with the account's Call-ID past every CSeq the
        // withdrawal used, whatever it met (sofia would give the handle's
        // next REGISTER a new Call-ID).
        profile.registered = false;
        profile.connection = {};
        // No answer names the CSeq of a request that met none.
        if (!sip || !sip->sip_cseq) ++profile.lastCSeq;
        abandonHandles(profile);
        // Logged in again meanwhile: the failure is the withdrawal's, not the
        // new registration's, whose own outcome is what the host hears.
        if (profile.wanted) return;
        registrationFailed(profile, status, phrase);
        return;
    }
    if (withdrawn) {
        // Refused: nothing is registered to withdraw.
        profile.registered = false;
        for (auto* o : observersOf(profile))
            if (!quiet_) o->OnRegistrationCleared(&profile);
        return;
    }
    if (status >= 300) {
        registrationFailed(profile, status, phrase);
        return;
    }
    profile.authAttempts = 0;
    if (unregister) {
        profile.registered = false;
        // The connection was this registration's: the next one, over
        // whatever transport, has its own.
        profile.connection = {};
        // Every REGISTER a handle sends leaves sofia's copy of its contact
        // and address-of-record in the handle until the handle goes, so a
        // withdrawn registration gives its handle up: the next one makes a
        // fresh handle that goes on with the same Call-ID and CSeq (sofia
        // would give the old handle's next REGISTER a new Call-ID). The
        // host's REGISTER asked for meanwhile has waited for this answer.
        abandonHandles(profile);
        // The last account on TLS has gone: the sips: contact goes with it.
        const bool tlsInUse = std::any_of(profiles_.begin(), profiles_.end(), [](const auto& p) {
            return p.second->wanted && p.second->transport == SipProfile::kTls;
        });
        if (tlsWanted_ && !tlsInUse && !bindings_.sipUrl.empty()) {
            tlsWanted_ = false;
            resetPending_ = true;
        }
        for (auto* o : observersOf(profile))
            if (!quiet_) o->OnRegistrationCleared(&profile);
        return;
    }
    if (profile.transport != SipProfile::kUdp && followFlow(profile, sip)) return;
    profile.flowMoves = 0;
    // Registered again before the loss was seen: it is reported first.
    connectionLost(profile);
    profile.registered = true;
    profile.connection = profile.transport != SipProfile::kUdp ? answerConnection() : StreamConnection{};
    profile.registrarAddress = answerAddress();
    profile.answeredAt = std::chrono::steady_clock::now();
    resetStreak_ = 0;
    for (auto* o : observersOf(profile))
        if (!quiet_) o->OnRegistrationSuccess(&profile);
}

}  // namespace client
