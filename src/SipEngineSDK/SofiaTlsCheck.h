#pragma once
// The check of a SIP server's certificate that comes before the first
// REGISTER over TLS. Internal to the SDK layer.
//
// sofia, given a certificate it refuses, drops the connection without a word
// and its request waits for the transaction time-out (32 s) to end as 408.
// So the engine first makes a TLS connection of its own to the server (on
// the platform's sockets), to the address sofia will use: a name is looked
// up as sofia looks it up, through the engine's resolver settings (its name
// servers and the hosts file's answers in its cache), IPv4 addresses before
// IPv6 ones, and in no other way. It then evaluates the chain as sofia
// will: against the anchors sofia trusts (the system's trust store and the
// record's caFile), and, for a server named by a DNS name, for that name. A
// refusal is reported to the host at once with its reason. Anything else
// (trusted, the name not found, the server not reached, no verdict within
// kTimeout) lets the REGISTER go and sofia judge.
//
// Threads: made, polled and destroyed on the engine's thread, whose root
// runs the name look-up (the object goes before the root); the connection
// runs on the platform's socket thread and a queue of its own, which call
// `ring` (from any thread) once the outcome is known. Destroying the object
// closes the connection; nothing is called after that.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "SipEngineSDK/SofiaLookup.h"


namespace client {

class SofiaTlsCheck {
public:
    static constexpr std::chrono::seconds kTimeout{10};
    enum class Verdict { Pending, Trusted, Refused, Undecided };
    struct Outcome {
        Verdict verdict = Verdict::Pending;
        std::string reason;   // why refused (OpenSSL's words)
    };
    // What sofia's resolver is made with (see SofiaLookup.h).
    using Resolver = SofiaLookup::Resolver;

    // `caFile`: the record's own anchors (PEM), or empty.
    SofiaTlsCheck(std::string host, int port, bool checkName, std::string caFile, const Resolver& resolver,
                  std::function<void()> ring);
    ~SofiaTlsCheck();
    SofiaTlsCheck(const SofiaTlsCheck&) = delete;
    SofiaTlsCheck& operator=(const SofiaTlsCheck&) = delete;

    Outcome outcome() const;

    struct State;

private:
    // The name's first address, once looked up: connected to; none: no verdict.
    void lookedUp();
    void connect(const std::string& address);

    std::shared_ptr<State> state_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::string host_;
    int port_;
    bool checkName_;
    std::string caFile_;
    std::unique_ptr<SofiaLookup> lookup_;
};

}  // namespace client
