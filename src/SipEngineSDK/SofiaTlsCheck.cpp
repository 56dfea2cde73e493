#include "SipEngineSDK/SofiaTlsCheck.h"

#include <arpa/inet.h>
#include <sofia-sip/sresolv.h>

#include <mutex>

#include "platform/DispatchQueue.h"
#include "platform/ServerTrust.h"
#include "platform/SocketInputStream.h"
#include "platform/SocketOutputStream.h"
#include "platform/SocketStreamPair.h"
#include "platform/TLSSettings.h"

namespace client {

namespace plat = pellix::platform;

struct SofiaTlsCheck::State : plat::SocketStreamDelegate {
    mutable std::mutex mutex;
    Outcome outcome;
    bool evaluated = false;
    std::function<void()> ring;
    plat::SocketStreamPair pair;

    void finish(Verdict verdict, std::string reason = {}) {
        std::function<void()> r;
        {
            std::lock_guard lock(mutex);
            if (outcome.verdict != Verdict::Pending) return;
            outcome.verdict = verdict;
            outcome.reason = std::move(reason);
            r = ring;
        }
        if (r) r();
    }
    void stream(plat::SocketInputStream&, plat::StreamEvent event) override {
        if (event == plat::StreamEvent::OpenCompleted) {
            finish(Verdict::Trusted);
        } else if (event == plat::StreamEvent::ErrorOccurred || event == plat::StreamEvent::EndEncountered) {
            // A refusal was recorded by the evaluation itself; anything else
            // is no verdict on the certificate.
            finish(Verdict::Undecided);
        }
    }
};

SofiaTlsCheck::SofiaTlsCheck(std::string host, int port, bool checkName, std::string caFile, const Resolver& resolver,
                             std::function<void()> ring)
    : state_(std::make_shared<State>()), host_(std::move(host)), port_(port), checkName_(checkName),
      caFile_(std::move(caFile)) {
    state_->ring = std::move(ring);
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, host_.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, host_.c_str(), bytes) == 1) {
        connect(host_);
        return;
    }
    // No other look-up than sofia's: without its resolver, sofia judges.
    if (resolver.root)
        resolver_ = sres_resolver_create(resolver.root, resolver.resolvConf.empty() ? nullptr : resolver.resolvConf.c_str(),
                                         TAG_IF(resolver.cache, SRESTAG_CACHE(resolver.cache)), TAG_END());
    if (!resolver_) {
        state_->outcome.verdict = Verdict::Undecided;
        return;
    }
    ask(sres_type_a);
}

void SofiaTlsCheck::ask(uint16_t type) {
    if (sres_record_t** cached = sres_cached_answers(resolver_, type, host_.c_str())) {
        answered(type, cached);
        return;
    }
    asking_ = type;
    query_ = sres_query(resolver_, &SofiaTlsCheck::onAnswer, reinterpret_cast<sres_context_t*>(this), type,
                        host_.c_str());
    if (!query_) state_->finish(Verdict::Undecided);
}

void SofiaTlsCheck::onAnswer(sres_context_t* self, sres_query_t*, sres_record_t** answers) {
    auto* check = reinterpret_cast<SofiaTlsCheck*>(self);
    check->query_ = nullptr;
    check->answered(check->asking_, answers);
}

void SofiaTlsCheck::answered(uint16_t type, sres_record_t** answers) {
    std::string address;
    char text[INET6_ADDRSTRLEN];
    for (int i = 0; answers && answers[i] && address.empty(); ++i) {
        const sres_common_t* r = answers[i]->sr_record;
        if (r->r_status != SRES_OK || r->r_type != type) continue;
        if (type == sres_type_a && ::inet_ntop(AF_INET, &answers[i]->sr_a->a_addr, text, sizeof text))
            address = text;
        else if (type == sres_type_aaaa && ::inet_ntop(AF_INET6, &answers[i]->sr_aaaa->aaaa_addr, text, sizeof text))
            address = text;
    }
    if (answers) sres_free_answers(resolver_, answers);
    if (!address.empty()) connect(address);
    else if (type == sres_type_a) ask(sres_type_aaaa);
    // Not found: sofia finds nothing either, and says so itself.
    else state_->finish(Verdict::Undecided);
}

void SofiaTlsCheck::connect(const std::string& address) {
    state_->pair = plat::SocketStreamPair::create(address, static_cast<std::uint32_t>(port_));
    plat::TLSSettings settings;
    settings.peerName = host_;
    // For a server named by its address sofia checks the chain alone (it
    // reads only DNS names from a certificate), and so does this.
    std::weak_ptr<State> weak = state_;
    settings.trustEvaluator = [weak, checkName = checkName_, caFile = caFile_, host = host_](const plat::ServerTrust& trust) {
        auto state = weak.lock();
        if (!state) return false;
        plat::ServerTrust::Policy policy;
        if (checkName) policy.host = host;
        if (!caFile.empty()) policy.extraAnchorsFile = caFile;
        auto result = trust.evaluate(policy);
        if (result.trusted) return true;
        state->finish(Verdict::Refused, result.reason.empty() ? "certificate not trusted" : result.reason);
        return false;
    };
    auto queue = plat::DispatchQueue::serial("pellix.sip.tls-check");
    if (!state_->pair.input->setTLSSettings(settings)) {
        state_->finish(Verdict::Undecided);
        return;
    }
    state_->pair.input->setDelegate(state_);
    state_->pair.input->scheduleInQueue(queue);
    state_->pair.output->scheduleInQueue(queue);
    state_->pair.input->open();
    state_->pair.output->open();
}

SofiaTlsCheck::~SofiaTlsCheck() {
    {
        std::lock_guard lock(state_->mutex);
        state_->ring = nullptr;
    }
    if (state_->pair.input) {
        state_->pair.input->close();
        state_->pair.output->close();
    }
    if (query_) sres_query_bind(query_, nullptr, nullptr);
    if (resolver_) sres_resolver_destroy(resolver_);
}

SofiaTlsCheck::Outcome SofiaTlsCheck::outcome() const {
    std::lock_guard lock(state_->mutex);
    Outcome out = state_->outcome;
    if (out.verdict == Verdict::Pending && std::chrono::steady_clock::now() - started_ >= kTimeout)
        out.verdict = Verdict::Undecided;
    return out;
}

}  // namespace client
