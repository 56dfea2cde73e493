#include "SipEngineSDK/SofiaTlsCheck.h"

#include <arpa/inet.h>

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
    // No other look-up than sofia's: without its resolver, sofia judges. An
    // answer from the name server comes in a round of the engine's root, on
    // the engine's thread, while this object (which owns the look-up) lives.
    lookup_ = std::make_unique<SofiaLookup>(host_, resolver, [this] { lookedUp(); });
    if (lookup_->done()) lookedUp();
}

void SofiaTlsCheck::lookedUp() {
    const auto& addresses = lookup_->addresses();
    char text[INET6_ADDRSTRLEN];
    const std::string* first = addresses.empty() ? nullptr : &addresses.front();
    if (first && ::inet_ntop(first->size() == 4 ? AF_INET : AF_INET6, first->data(), text, sizeof text)) {
        connect(text);
        return;
    }
    // Not found: sofia finds nothing either, and says so itself.
    state_->finish(Verdict::Undecided);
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
    lookup_.reset();
}

SofiaTlsCheck::Outcome SofiaTlsCheck::outcome() const {
    std::lock_guard lock(state_->mutex);
    Outcome out = state_->outcome;
    if (out.verdict == Verdict::Pending && std::chrono::steady_clock::now() - started_ >= kTimeout)
        out.verdict = Verdict::Undecided;
    return out;
}

}  // namespace client
