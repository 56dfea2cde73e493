// SIP over TCP and TLS: a profile that asks for either registers and calls
// over it. The registrar and door station is sipp over TCP; for TLS it sits
// behind a TLS front whose certificate the test CA issued, the CA being the
// system's trust store for this process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "SipEngineSDK/SofiaEngine.h"
#include "SipTestKit.h"
#include "support/TestCerts.h"
#include "support/Kamailio.h"
#include "support/TlsFront.h"

namespace pellix::test {
namespace {

using client::Call;
using client::SipProfile;

// sipp over TCP as registrar and door station, alone or behind a front; the
// door station's contact is where the engine reaches it.
std::unique_ptr<Sipp> building(TlsFront* front) {
    if (!front) return Sipp::server("registrar_and_door", {"-t", "t1", "-m", "2", "-key", "contact", "127.0.0.1:{port};transport=tcp"});
    auto peer = Sipp::server("registrar_and_door",
                             {"-t", "t1", "-m", "2", "-key", "contact", "127.0.0.1:" + std::to_string(front->port()) + ";transport=tls"});
    front->relayTo(peer->port());
    return peer;
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(SipTransports, AProfileOnTcpOrTlsRegistersCallsAndWithdrawsOverIt) {
    auto& certs = TestCerts::processWideAsSystemStore();
    struct Case {
        const char* name;
        int transport;
        const char* via;
        const char* contact;
    };
    for (const Case& c : {Case{"TCP", SipProfile::kTcp, "TCP", ";transport=tcp>"}, Case{"TLS", SipProfile::kTls, "TLS", "<sips:"}}) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TlsFront> front;
        if (c.transport == SipProfile::kTls) front = std::make_unique<TlsFront>(certs.leaf);
        auto peer = building(front.get());
        TestEngine engine;
        auto& rec = engine.recorder();
        auto* profile = engine.profile(front ? front->port() : peer->port());
        profile->transport = c.transport;
        engine->GetRegistrationManager()->Register(profile);
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.has("registered") || rec.events.size() > 1; }))
            << peer->messages() << peer->errors();
        ASSERT_TRUE(rec.has("registered")) << rec.events.back() << "\n" << peer->messages() << peer->errors();
        const std::string registered = peer->messages();
        EXPECT_NE(registered.find(std::string("Via: SIP/2.0/") + c.via + " "), std::string::npos) << registered;
        std::smatch contact;
        ASSERT_TRUE(std::regex_search(registered, contact, std::regex("Contact: *<sips?:1001@[^>]*>"))) << registered;
        EXPECT_NE(contact.str().find(c.contact), std::string::npos) << "reached back the way it registered\n"
                                                                     << contact.str();
        EXPECT_EQ(count(registered, "SIP/2.0/UDP"), 0) << registered;

        Call* call = engine->GetCallManager()->MakeCall(profile, "8007001", "ios-app", false, 1, false, 0, {});
        ASSERT_NE(call, nullptr);
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kConnected); }))
            << peer->messages() << peer->errors();
        EXPECT_TRUE(call->Hangup());
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kEnded) && count(peer->messages(), "BYE sip:") == 1; }))
            << peer->messages();

        engine->GetRegistrationManager()->Unregister(profile);
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.has("cleared"); })) << peer->messages() << peer->errors();
        const std::string log = peer->messages();
        EXPECT_EQ(count(log, "SIP/2.0/UDP"), 0) << "nothing went over UDP\n" << log;
        EXPECT_EQ(count(log, "INVITE sip:8007001@127.0.0.1"), 1) << log;
    }
}

// The connection a registration rode on ends with it: an account that
// registered over TCP or TLS, withdrew (its registrar then went, and the
// connection with it) and registers again over UDP is registered, with no
// "connection lost" for the connection of the registration it withdrew.
TEST(SipTransports, AnAccountThatWithdrewFromTcpOrTlsAndRegistersOverUdpHearsOfNoLostConnection) {
    auto& certs = TestCerts::processWideAsSystemStore();
    for (const int transport : {SipProfile::kTcp, SipProfile::kTls}) {
        SCOPED_TRACE(transport == SipProfile::kTcp ? "TCP" : "TLS");
        std::unique_ptr<TlsFront> front;
        if (transport == SipProfile::kTls) front = std::make_unique<TlsFront>(certs.leaf);
        auto stream = Sipp::server("register_and_withdraw", {"-t", "t1"});
        if (front) front->relayTo(stream->port());
        // Bound before the engine's port is picked: the engine rebinds it
        // when the account leaves TLS.
        auto datagrams = Sipp::server("register_and_withdraw");
        TestEngine engine;
        auto& rec = engine.recorder();
        auto* profile = engine.profile(front ? front->port() : stream->port());
        profile->transport = transport;
        engine->GetRegistrationManager()->Register(profile);
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.has("registered") || rec.has("failed"); })) << stream->errors();
        ASSERT_TRUE(rec.has("registered")) << rec.events.back() << "\n" << stream->messages();
        engine->GetRegistrationManager()->Unregister(profile);
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.has("cleared"); })) << stream->messages() << stream->errors();
        EXPECT_EQ(stream->wait(), 0) << stream->errors();

        profile->SetDomain(("127.0.0.1:" + std::to_string(datagrams->port())).c_str());
        profile->transport = SipProfile::kUdp;
        rec.events.clear();
        engine->GetRegistrationManager()->Register(profile);
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.has("registered") || rec.has("failed"); })) << datagrams->errors();
        engine.pumpFor(std::chrono::milliseconds(500));
        EXPECT_EQ(rec.events, (std::vector<std::string>{"progress", "registered"}));
        EXPECT_TRUE(engine->GetRegistrationManager()->IsRegistered(profile));
        engine->GetRegistrationManager()->Unregister(profile);
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.has("cleared"); })) << datagrams->messages();
        EXPECT_EQ(datagrams->wait(), 0) << datagrams->errors();
    }
}

// Over TLS the registrar's certificate must chain to an anchor the SIP stack
// trusts (the system's trust store, or the engine record's CA file, as a
// deployment with a private CA names it) and, for a registrar named by a DNS
// name, name it: one nobody we trust issued, one out of date, or one for
// another host fails the registration before a byte of SIP is sent, and the
// host hears so at once (well within SIP's 32 s transaction time-out), with
// the reason. One the CA file vouches for registers.
TEST(SipTransports, ARegistrarWhoseCertificateIsNotTrustedGetsNoRegister) {
    auto& certs = TestCerts::processWideAsSystemStore();
    TestCerts privateCa;
    struct Case {
        const TestCerts::Pair* pair;
        const char* host;
        const char* reason;   // null: trusted
        const char* caFile;
    };
    for (const Case& c : {Case{&certs.selfSigned, "127.0.0.1", "self-signed", nullptr},
                          Case{&certs.expired, "127.0.0.1", "expired", nullptr},
                          Case{&certs.wrongHost, "localhost", "hostname mismatch", nullptr},
                          Case{&privateCa.selfSigned, "127.0.0.1", "self-signed", privateCa.ca.cert.c_str()},
                          Case{&privateCa.expired, "127.0.0.1", "expired", privateCa.ca.cert.c_str()},
                          Case{&privateCa.wrongHost, "localhost", "hostname mismatch", privateCa.ca.cert.c_str()},
                          Case{&privateCa.leaf, "localhost", nullptr, privateCa.ca.cert.c_str()}}) {
        SCOPED_TRACE(std::string(c.pair->cert) + (c.caFile ? " with the CA file" : ""));
        TlsFront front(*c.pair);
        auto peer = building(&front);
        TestEngine engine;
        if (c.caFile) client::setText(engine.config().security.caFile, c.caFile);
        auto& rec = engine.recorder();
        auto* profile = engine.profile(front.port());
        profile->SetDomain((std::string(c.host) + ":" + std::to_string(front.port())).c_str());
        profile->transport = SipProfile::kTls;
        engine->GetRegistrationManager()->Register(profile);
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.events.size() > 1; }))
            << rec.events.size() << " " << peer->messages() << front.output();
        if (!c.reason) {
            EXPECT_EQ(rec.events.back(), "registered") << peer->messages() << front.output();
            continue;
        }
        EXPECT_EQ(rec.events.back().rfind("failed 503 Certificate refused: ", 0), 0u) << rec.events.back();
        EXPECT_NE(rec.events.back().find(c.reason), std::string::npos) << rec.events.back();
        EXPECT_FALSE(rec.has("registered"));
        engine.pumpFor(std::chrono::milliseconds(300));
        EXPECT_EQ(count(peer->messages(), "REGISTER sip:"), 0) << peer->messages();
        EXPECT_EQ(rec.events.size(), 2u) << "one failure, heard once: " << ::testing::PrintToString(rec.events);
    }
}

// The connections established to these ports of 127.0.0.1 (each seen once,
// from the accepting side).
int connectionsAccepted(const std::vector<int>& ports) {
    int n = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state != "01" || local.size() < 5) continue;
            const int port = std::stoi(local.substr(local.size() - 4), nullptr, 16);
            n += std::find(ports.begin(), ports.end(), port) != ports.end();
        }
    }
    return n;
}

// A shell command's standard output.
std::string capture(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
        ::pclose(pipe);
    }
    return out;
}

// What the one connection accepted at this port of 127.0.0.1 has received
// (the kernel's count, as ss shows it); -1 when there is not exactly one.
long bytesReceivedAt(int port) {
    const std::string out = capture("ss -tinH state established '( sport = :" + std::to_string(port) + " )'");
    std::smatch m;
    const std::regex re("bytes_received:(\\d+)");
    if (!std::regex_search(out, m, re)) return -1;
    const long received = std::stol(m[1]);
    return std::regex_search(m.suffix().first, out.cend(), re) ? -1 : received;
}

// A door station calls the host through the registrar (over UDP); the call
// comes in once, is answered, carries audio and ends with the caller's BYE
// once the caller has held it for `hold`.
void callComesInOnce(TestEngine& engine, Kamailio& registrar,
                     std::chrono::milliseconds hold = std::chrono::milliseconds(500)) {
    auto& rec = engine.recorder();
    const auto calls = std::count(rec.states.begin(), rec.states.end(), Call::kNewCall);
    const auto ended = std::count(rec.states.begin(), rec.states.end(), Call::kEnded);
    rec.media.clear();
    // sipp's run time (the last -timeout counts) covers the hold.
    const auto runTime = std::chrono::duration_cast<std::chrono::seconds>(hold) + std::chrono::seconds(20);
    auto caller = Sipp::client("uac_call_via_proxy", registrar.port(),
                               {"-d", std::to_string(hold.count()), "-timeout", std::to_string(runTime.count())});
    ASSERT_TRUE(engine.pumpUntil([&] { return std::count(rec.states.begin(), rec.states.end(), Call::kNewCall) > calls || !caller->running(); },
                                 std::chrono::seconds(20)))
        << caller->messages() << caller->errors() << registrar.log();
    ASSERT_TRUE(std::count(rec.states.begin(), rec.states.end(), Call::kNewCall) > calls)
        << caller->messages() << caller->errors() << registrar.log();
    ASSERT_TRUE(rec.lastCall->Answer(true, false));
    ASSERT_TRUE(engine.pumpUntil([&] { return rec.states.back() == Call::kConnected || !caller->running(); }));
    ASSERT_EQ(rec.states.back(), Call::kConnected) << caller->messages() << caller->errors();
    EXPECT_TRUE(engine.pumpUntil([&] {
        return std::count(rec.media.begin(), rec.media.end(), client::kAudioStream) > 0 || !caller->running();
    })) << "the call's audio stream never started";
    ASSERT_TRUE(engine.pumpUntil(
        [&] { return std::count(rec.states.begin(), rec.states.end(), Call::kEnded) > ended; },
        hold + std::chrono::seconds(10)))
        << caller->messages();
    EXPECT_EQ(std::count(rec.states.begin(), rec.states.end(), Call::kNewCall), calls + 1);
    EXPECT_EQ(caller->wait(), 0) << caller->messages() << caller->errors();
}

// Registered over TCP or TLS with a registrar in its default settings, the
// host can be called: the registrar reaches a contact over a connection to
// the contact's address and port, so ours must lead back to the connection
// we registered on (nothing can connect to us over TLS: we have no
// certificate to show). The caller reaches the registrar over UDP. Over TLS
// the registrar's CA is in the system store, or named only by the engine
// record's CA file, as a deployment with a private CA has it.
TEST(SipTransports, ARegistrarInItsDefaultSettingsReachesUsOverTheConnectionWeRegisteredOn) {
    if (!Kamailio::available()) GTEST_SKIP() << "kamailio is not installed (scripts/setup.sh installs it)";
    auto& certs = TestCerts::processWideAsSystemStore();
    Kamailio known(certs.leaf);
    // Over TLS also a registrar whose CA only the engine record's CA file names.
    TestCerts privateCa;
    Kamailio vouched(privateCa.leaf);
    struct Case {
        const char* name;
        int transport;
        Kamailio* registrar;
        const char* caFile;
    };
    for (const Case& c : {Case{"TCP", SipProfile::kTcp, &known, nullptr}, Case{"TLS", SipProfile::kTls, &known, nullptr},
                          Case{"TLS, the CA file", SipProfile::kTls, &vouched, privateCa.ca.cert.c_str()}}) {
        SCOPED_TRACE(c.name);
        Kamailio& registrar = *c.registrar;
        const int transport = c.transport;
        TestEngine engine;
        if (c.caFile) client::setText(engine.config().security.caFile, c.caFile);
        static_cast<client::SofiaEngine*>(engine.get())->setStreamKeepAlive(std::chrono::milliseconds(200));
        auto& rec = engine.recorder();
        const int registrarPort = transport == SipProfile::kTls ? registrar.tlsPort() : registrar.port();
        auto* profile = engine.profile(registrarPort);
        profile->transport = transport;
        // The host's own OPTIONS keep-alive is off: the connection is kept
        // alive all the same.
        profile->keepAlive = false;
        engine->GetRegistrationManager()->Register(profile);
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.has("registered") || rec.has("failed"); })) << registrar.log();
        ASSERT_TRUE(rec.has("registered")) << rec.events.back() << "\n" << registrar.log();
        EXPECT_EQ(std::count(rec.events.begin(), rec.events.end(), "registered"), 1)
            << ::testing::PrintToString(rec.events);

        // While nothing else is said, the connection is kept alive.
        const long before = bytesReceivedAt(registrarPort);
        engine.pumpFor(std::chrono::milliseconds(1000));
        EXPECT_GT(bytesReceivedAt(registrarPort), before) << "keep-alives on the registration's connection";

        // A call comes in once, over that connection: the registrar opens
        // none, and holds no binding but the connection's.
        callComesInOnce(engine, registrar);
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(connectionsAccepted({registrar.port(), registrar.tlsPort()}), 1);
        // So again once the host has registered anew on the same account.
        engine->GetRegistrationManager()->Register(profile);
        ASSERT_TRUE(engine.pumpUntil(
            [&] { return std::count(rec.events.begin(), rec.events.end(), "registered") == 2; }))
            << ::testing::PrintToString(rec.events);
        callComesInOnce(engine, registrar);
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(connectionsAccepted({registrar.port(), registrar.tlsPort()}), 1);

        // Withdrawn, the account has no binding left there.
        engine->GetRegistrationManager()->Unregister(profile);
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.has("cleared"); })) << registrar.log();
        auto late = Sipp::client("uac_not_found", registrar.port());
        EXPECT_EQ(late->wait(), 0) << late->messages() << late->errors();
    }
}

// A TCP relay on 127.0.0.1 in front of a port of 127.0.0.1 (relayTo()),
// standing for a NAT or firewall on the way to the registrar. silence() makes
// it forget the
// connections it relays: from then on what they carry is dropped both ways,
// and neither end hears that anything happened (no FIN, no reset). Connections
// made after that are relayed as before. With dropOptions() (before any
// connection is made) it lets every other SIP message through towards the
// registrar but no OPTIONS request, as some firewalls do.
class ForgetfulRelay {
public:
    ForgetfulRelay() {
        listener_ = listenLoopback(port_);
        thread_ = std::thread([this] { run(); });
    }
    ~ForgetfulRelay() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (const Pair& p : pairs_) {
            if (p.near >= 0) ::close(p.near);
            if (p.far >= 0) ::close(p.far);
        }
        ::close(listener_);
    }
    int port() const { return port_; }
    void relayTo(int target) { target_ = target; }
    void silence() {
        std::lock_guard lock(mutex_);
        for (Pair& p : pairs_) p.silent = true;
    }
    int connections() {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    void dropOptions() { dropOptions_ = true; }
    int optionsDropped() {
        std::lock_guard lock(mutex_);
        return optionsDropped_;
    }

private:
    struct Pair {
        int near, far;   // the engine's side, the registrar's side
        bool silent = false;
        std::string toFar;   // with dropOptions(): what is not yet a whole message
    };

    // The whole messages (and the CRLFs between them) at the start of
    // `stream` that go on, all but OPTIONS requests; what is left of a
    // message stays in `stream`.
    std::string withoutOptions(std::string& stream) {
        static const std::regex length("\r\n(content-length|l)[ \t]*:[ \t]*([0-9]+)", std::regex::icase);
        std::string out;
        for (;;) {
            const auto start = std::min(stream.find_first_not_of("\r\n"), stream.size());
            out += stream.substr(0, start);
            stream.erase(0, start);
            const auto end = stream.find("\r\n\r\n");
            if (end == std::string::npos) return out;
            std::smatch m;
            const std::string head = stream.substr(0, end + 2);
            const std::size_t total = end + 4 + (std::regex_search(head, m, length) ? std::stoul(m[2]) : 0);
            if (stream.size() < total) return out;
            if (stream.rfind("OPTIONS ", 0) == 0) ++optionsDropped_;
            else out += stream.substr(0, total);
            stream.erase(0, total);
        }
    }

    void run() {
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            {
                std::lock_guard lock(mutex_);
                for (const Pair& p : pairs_) {
                    fds.push_back({p.near, POLLIN, 0});
                    fds.push_back({p.far, POLLIN, 0});
                }
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            std::lock_guard lock(mutex_);
            if (fds[0].revents & POLLIN) accept();
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                Pair& p = pairs_[(i - 1) / 2];
                const bool fromNear = i % 2 == 1;
                int& from = fromNear ? p.near : p.far;
                int& to = fromNear ? p.far : p.near;
                if (from < 0 || from != fds[i].fd) continue;
                char buf[65536];
                const ssize_t n = ::recv(from, buf, sizeof buf, 0);
                if (n > 0 && !p.silent && to >= 0) {
                    std::string data(buf, static_cast<std::size_t>(n));
                    if (fromNear && dropOptions_) data = withoutOptions(p.toFar.append(data));
                    if (::send(to, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size()))
                        closePair(p);
                } else if (n <= 0) {
                    // A forgotten connection carries no end across either.
                    if (p.silent) ::close(from), from = -1;
                    else closePair(p);
                }
            }
            std::erase_if(pairs_, [](const Pair& p) { return p.near < 0 && p.far < 0; });
        }
    }
    void accept() {
        const int near = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (near < 0) return;
        const int far = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(target_.load()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(far, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(near);
            ::close(far);
            return;
        }
        pairs_.push_back({near, far, false, {}});
        ++accepted_;
    }
    static void closePair(Pair& p) {
        if (p.near >= 0) ::close(p.near);
        if (p.far >= 0) ::close(p.far);
        p.near = p.far = -1;
    }

    std::atomic<int> target_{0};
    std::atomic<bool> dropOptions_{false};
    int optionsDropped_ = 0;
    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<Pair> pairs_;
    int accepted_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Registered over TCP or TLS, a path that starts dropping every packet both
// ways (a NAT or firewall that forgot the connection, a cable pulled) is
// noticed by the keep-alive OPTIONS (the host's, or the engine's own when the
// host turned it off) timing out, and then the REGISTER the engine sends on
// the connection.
// The connection is closed, the host hears the registration drop, the
// account registers again over a new connection at once, and calls reach
// the host again. (The keep-alive intervals and the transaction time-out are
// shortened here.)
TEST(SipTransports, AConnectionThatFallsSilentIsGivenUpAndTheAccountRegistersAgainOverANewOne) {
    if (!Kamailio::available()) GTEST_SKIP() << "kamailio is not installed (scripts/setup.sh installs it)";
    auto& certs = TestCerts::processWideAsSystemStore();
    // The registrar takes the relays' addresses for its own: requests to
    // the account's domain are its to serve.
    ForgetfulRelay tcpRelay, tlsRelay;
    ASSERT_TRUE(tcpRelay.port() && tlsRelay.port());
    Kamailio registrar(certs.leaf, {"127.0.0.1:" + std::to_string(tcpRelay.port()),
                                    "127.0.0.1:" + std::to_string(tlsRelay.port())});
    tcpRelay.relayTo(registrar.port());
    tlsRelay.relayTo(registrar.tlsPort());
    struct Case {
        const char* name;
        int transport;
        bool optionsKeepAlive;
    };
    for (const Case& c : {Case{"TCP, OPTIONS", SipProfile::kTcp, true}, Case{"TCP, the host's keep-alive off", SipProfile::kTcp, false},
                          Case{"TLS", SipProfile::kTls, true}}) {
        SCOPED_TRACE(c.name);
        ForgetfulRelay& relay = c.transport == SipProfile::kTls ? tlsRelay : tcpRelay;
        TestEngine engine;
        auto* sofia = static_cast<client::SofiaEngine*>(engine.get());
        sofia->setKeepAliveInterval(300);
        sofia->setStreamKeepAlive(std::chrono::milliseconds(300));
        sofia->setTransactionTimeout(3000);
        auto& rec = engine.recorder();
        auto* profile = engine.profile(relay.port());
        profile->transport = c.transport;
        profile->keepAlive = c.optionsKeepAlive;
        engine->GetRegistrationManager()->Register(profile);
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.has("registered") || rec.has("failed"); })) << registrar.log();
        ASSERT_TRUE(rec.has("registered")) << rec.events.back() << "\n" << registrar.log();
        engine.pumpFor(std::chrono::milliseconds(1000));
        ASSERT_EQ(std::count(rec.events.begin(), rec.events.end(), "registered"), 1)
            << "a healthy connection is kept: " << ::testing::PrintToString(rec.events);
        const int connections = relay.connections();

        relay.silence();
        const auto dropped = [&] { return std::find_if(rec.events.begin(), rec.events.end(), [](const std::string& e) { return e.rfind("failed 408", 0) == 0; }); };
        ASSERT_TRUE(engine.pumpUntil([&] { return dropped() != rec.events.end(); }, std::chrono::seconds(25)))
            << "the silent connection went unnoticed: " << ::testing::PrintToString(rec.events);
        ASSERT_TRUE(engine.pumpUntil([&] { return std::find(dropped(), rec.events.end(), "registered") != rec.events.end(); }))
            << ::testing::PrintToString(rec.events) << registrar.log();
        EXPECT_GT(relay.connections(), connections) << "registered again over a new connection";
        callComesInOnce(engine, registrar);
        if (::testing::Test::HasFatalFailure()) return;
        engine->GetRegistrationManager()->Unregister(profile);
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.has("cleared"); })) << registrar.log();
    }
}

// A registrar whose answers to OPTIONS never come back (it does not answer
// them, or, as here, a firewall in front of it drops them) keeps the account
// registered on its connection: an OPTIONS left unanswered has the engine
// ask the registrar with a REGISTER on that connection, which it answers. A
// door call the registrar routes over that connection stays up past several
// such time-outs and ends with the door's BYE. Once the connection falls
// silent, the REGISTER goes unanswered too: the loss is noticed and the
// account registers again over a new connection. (The keep-alive interval
// and the transaction time-out are shortened here.)
TEST(SipTransports, ARegistrarWhoseOptionsGoUnansweredKeepsTheRegistrationAndTheCallOnItsConnection) {
    if (!Kamailio::available()) GTEST_SKIP() << "kamailio is not installed (scripts/setup.sh installs it)";
    auto& certs = TestCerts::processWideAsSystemStore();
    ForgetfulRelay firewall;
    ASSERT_TRUE(firewall.port());
    firewall.dropOptions();
    Kamailio registrar(certs.leaf, {"127.0.0.1:" + std::to_string(firewall.port())});
    firewall.relayTo(registrar.port());
    TestEngine engine;
    auto* sofia = static_cast<client::SofiaEngine*>(engine.get());
    constexpr auto kTimeout = std::chrono::milliseconds(3000);
    sofia->setKeepAliveInterval(300);
    sofia->setTransactionTimeout(static_cast<unsigned>(kTimeout.count()));
    auto& rec = engine.recorder();
    auto* profile = engine.profile(firewall.port());
    profile->transport = SipProfile::kTcp;
    engine->GetRegistrationManager()->Register(profile);
    ASSERT_TRUE(engine.pumpUntil([&] { return rec.has("registered") || rec.has("failed"); })) << registrar.log();
    ASSERT_TRUE(rec.has("registered")) << rec.events.back() << "\n" << registrar.log();
    const int connections = firewall.connections();

    const auto failed = [&] {
        return std::find_if(rec.events.begin(), rec.events.end(), [](const std::string& e) { return e.rfind("failed", 0) == 0; });
    };

    callComesInOnce(engine, registrar, 4 * kTimeout);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_GT(firewall.optionsDropped(), 0);
    EXPECT_EQ(failed(), rec.events.end()) << ::testing::PrintToString(rec.events);
    EXPECT_GE(std::count(rec.events.begin(), rec.events.end(), "registered"), 3)
        << "asked again on the connection, time after time: " << ::testing::PrintToString(rec.events);
    EXPECT_EQ(firewall.connections(), connections) << "the registration kept its connection";

    firewall.silence();
    ASSERT_TRUE(engine.pumpUntil([&] { return failed() != rec.events.end(); }, std::chrono::seconds(25)))
        << "the silent connection went unnoticed: " << ::testing::PrintToString(rec.events);
    EXPECT_EQ(*failed(), "failed 408 Connection lost");
    ASSERT_TRUE(engine.pumpUntil([&] { return std::find(failed(), rec.events.end(), "registered") != rec.events.end(); }))
        << ::testing::PrintToString(rec.events) << registrar.log();
    EXPECT_GT(firewall.connections(), connections) << "registered again over a new connection";
    engine->GetRegistrationManager()->Unregister(profile);
    ASSERT_TRUE(engine.pumpUntil([&] { return rec.has("cleared"); })) << registrar.log();
}

// A raw TCP connection to the engine's SIP port, or -1.
int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the engine has closed the connection (what it sent is read away).
bool closedByEngine(int fd) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

struct RawConnections {
    std::vector<int> fds;
    ~RawConnections() {
        for (int fd : fds) ::close(fd);
    }
    int open() const {
        int n = 0;
        for (int fd : fds) n += !closedByEngine(fd);
        return n;
    }
};

// The SIP TCP port holds no connection for ever: a message that never
// completes is dropped with its connection, idle ones are closed, and of
// many at once only a bounded number is kept, while a call still comes in
// over the port. (Bounds shortened here; the engine's own are in its header.)
TEST(SipTransports, TheTcpPortClosesHalfSentAndIdleConnectionsAndKeepsABoundedNumber) {
    TestEngine engine;
    auto* sofia = static_cast<client::SofiaEngine*>(engine.get());
    using std::chrono::milliseconds;
    sofia->setConnectionBounds(std::chrono::minutes(10), milliseconds(1000), 1000);
    engine.pumpFor(milliseconds(50));

    RawConnections halfSent;
    for (int i = 0; i < 5; ++i) {
        halfSent.fds.push_back(connectTo(engine.port()));
        ASSERT_GE(halfSent.fds.back(), 0);
        const std::string start = "INVITE sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:9;branch=z9hG4bK" +
                                  std::to_string(i) + "\r\nContent-Length: 400\r\n\r\nv=0\r\n";
        ASSERT_EQ(::send(halfSent.fds.back(), start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
    }
    EXPECT_TRUE(engine.pumpUntil([&] { return halfSent.open() == 0; })) << halfSent.open() << " half-sent kept";

    constexpr std::size_t kBound = 20;
    sofia->setConnectionBounds(std::chrono::minutes(10), milliseconds(1000), kBound);
    RawConnections idle;
    for (int i = 0; i < 60; ++i) {
        idle.fds.push_back(connectTo(engine.port()));
        ASSERT_GE(idle.fds.back(), 0) << i;
    }
    EXPECT_TRUE(engine.pumpUntil([&] { return idle.open() <= static_cast<int>(kBound); }))
        << idle.open() << " idle kept";
    engine.pumpFor(milliseconds(500));
    EXPECT_GE(idle.open(), static_cast<int>(kBound) - 1) << "only what is over the bound goes";

    // With the bound full of idle connections, a call still comes in.
    auto door = Sipp::client("uac_rejected", engine.port(), {"-t", "t1"});
    auto& rec = engine.recorder();
    ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kNewCall); })) << door->errors();
    EXPECT_TRUE(rec.lastCall->Reject(603, 0));
    ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kRejected); })) << door->errors();
    EXPECT_EQ(door->wait(), 0) << door->errors();

    sofia->setConnectionBounds(milliseconds(1000), milliseconds(1000), kBound);
    EXPECT_TRUE(engine.pumpUntil([&] { return idle.open() == 0; })) << idle.open() << " idle kept";
}

}  // namespace
}  // namespace pellix::test
