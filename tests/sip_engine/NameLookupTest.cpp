// Registrar names are looked up as the system does: the hosts file first,
// then DNS. The only name server the engine knows is one the test starts on
// a loopback address of its own (port 53, as resolv.conf cannot name
// another); it answers the addresses it is given for a name, "no such name"
// for every other, and records what it was asked.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "BindingRegistrar.h"
#include "SipEngineSDK/SofiaEngine.h"
#include "SipTestKit.h"
#include "support/Kamailio.h"
#include "support/TestCerts.h"
#include "support/TlsFront.h"

namespace pellix::test {
namespace {

// A pump condition that first lets the registrar answer what has come.
template <typename Done>
auto serving(BindingRegistrar& registrar, Done done) {
    return [&registrar, done] {
        registrar.serve();
        return done();
    };
}

class RecordingNameServer {
public:
    // `addresses`: IPv4 addresses by name ("name.", as asked).
    explicit RecordingNameServer(std::map<std::string, std::string> addresses = {}) : addresses_(std::move(addresses)) {

        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // An address of 127/8 that no other test program picks at once.
        const unsigned id = static_cast<unsigned>(::getpid());
        address_ = "127.53." + std::to_string((id >> 8) & 0xff) + "." + std::to_string(1 + id % 250);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        ::inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            error_ = "cannot bind " + address_ + ":53: " + std::strerror(errno);
        else
            thread_ = std::thread([this] { serve(); });
    }
    ~RecordingNameServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    const std::string& address() const { return address_; }
    const std::string& error() const { return error_; }
    std::string asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    // Records what it is asked and answers nothing.
    void setSilent(bool silent) { silent_ = silent; }
    // From now on answers `name` ("name.") with `address`, its records to be
    // kept `ttl` seconds.
    void answer(const std::string& name, const std::string& address, unsigned char ttl = 60) {
        std::lock_guard lock(mutex_);
        addresses_[name] = address;
        ttl_ = ttl;
    }

private:
    void serve() {
        unsigned char q[512 + 16];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, q, 512, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 12) continue;
            std::string name;
            std::size_t at = 12;
            for (; at < static_cast<std::size_t>(n) && q[at] != 0 && q[at] < 64; at += q[at] + 1)
                name.append(reinterpret_cast<const char*>(q) + at + 1,
                            std::min<std::size_t>(q[at], static_cast<std::size_t>(n) - at - 1)) += '.';
            {
                std::lock_guard lock(mutex_);
                asked_ += name + "\n";
            }
            if (silent_) continue;
            // The question sent back: with the name's address for an A
            // query, with nothing for another query about the name, else
            // with "no such name".
            std::unique_lock lock(mutex_);
            const auto known = addresses_.find(name);
            const bool isKnown = known != addresses_.end();
            const std::string address = isKnown ? known->second : std::string();
            const unsigned char ttl = ttl_;
            lock.unlock();
            // The answer follows the question (anything after it dropped).
            std::size_t size = std::min(at + 5, static_cast<std::size_t>(n));
            const bool isA = at + 5 <= static_cast<std::size_t>(n) && q[at + 1] == 0 && q[at + 2] == 1;
            q[2] = 0x81;
            q[3] = isKnown ? 0x80 : 0x83;
            std::memset(q + 6, 0, 6);
            if (isKnown && isA) {
                q[7] = 1;
                // Name (a pointer to the question's), A, IN, TTL, 4 bytes.
                const unsigned char record[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, ttl, 0, 4};
                std::memcpy(q + size, record, sizeof record);
                ::inet_pton(AF_INET, address.c_str(), q + size + sizeof record);
                size += sizeof record + 4;
            }
            ::sendto(fd_, q, size, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    std::map<std::string, std::string> addresses_;
    int fd_ = -1;
    std::string address_, error_;
    std::atomic<bool> stop_{false}, silent_{false};
    unsigned char ttl_ = 60;
    std::mutex mutex_;
    std::string asked_;
    std::thread thread_;
};

// Hosts-file names register without a query to the name server: "localhost"
// from the system's file, a name of the test's own file (in any case, among
// comments and aliases); a name in neither is asked of the name server,
// which shows it is the one the engine asks.
TEST(SipNameLookup, NamesOfTheHostsFileRegisterWithoutAskingDns) {
    RecordingNameServer dns;
    ASSERT_TRUE(dns.error().empty()) << dns.error();
    TempDir dir;
    writeFile(dir.file("hosts"), "# the test's hosts file\n"
                                 "10.99.99.99\tsomewhere.else.test\n"
                                 "127.0.0.1  Registrar.Pellix.Test   door-alias   # the registrar\n"
                                 "not-an-address broken.pellix.test\n");
    struct Case {
        const char* name;
        bool ownFile;
        bool inFile;
    };
    for (const Case& c : {Case{"localhost", false, true}, Case{"registrar.pellix.test", true, true},
                          Case{"nowhere.pellix.test", true, false}}) {
        SCOPED_TRACE(c.name);
        auto registrar = Sipp::server("register_and_withdraw");
        TestEngine engine;
        engine->AddDnsServer(dns.address().c_str());
        if (c.ownFile) static_cast<client::SofiaEngine*>(engine.get())->setHostsFile(dir.file("hosts"));
        auto* profile = engine.profile(registrar->port());
        profile->SetDomain((std::string(c.name) + ":" + std::to_string(registrar->port())).c_str());
        auto& rec = engine.recorder();
        engine->GetRegistrationManager()->Register(profile);
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.has("registered") || rec.events.size() > 1; }))
            << registrar->messages() << registrar->errors();
        if (!c.inFile) {
            EXPECT_EQ(rec.events.back().rfind("failed 503", 0), 0u) << rec.events.back();
            EXPECT_NE(dns.asked().find(c.name), std::string::npos) << dns.asked() << rec.events.back();
            continue;
        }
        ASSERT_EQ(rec.events.back(), "registered") << registrar->errors();
        EXPECT_EQ(dns.asked().find(c.name), std::string::npos) << dns.asked();
        engine->GetRegistrationManager()->Unregister(profile);
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.has("cleared"); })) << registrar->messages();
        EXPECT_EQ(dns.asked().find(c.name), std::string::npos) << dns.asked();
    }
}

// A new read of the hosts file replaces what the last one answered: once the
// registrar's name moves to another address, the next REGISTER goes there;
// once it is taken out of the file, it is asked of the name server.
TEST(SipNameLookup, ARegistrarNameTheHostsFileMovesOrDropsIsFollowedAtTheNextRegister) {
    RecordingNameServer dns;
    ASSERT_TRUE(dns.error().empty()) << dns.error();
    TempDir dir;
    const auto writeHosts = [&](const std::string& text) {
        // A new file, as editors and tools write one: the engine notices it
        // whatever the clock's resolution.
        writeFile(dir.file("hosts.new"), text);
        ASSERT_EQ(::rename(dir.file("hosts.new").c_str(), dir.file("hosts").c_str()), 0);
    };
    writeHosts("127.0.0.1 moving.registrar.test\n");
    auto before = Sipp::server("register_and_withdraw");
    auto after = Sipp::serverAt("127.0.0.2", before->port(), "register_and_withdraw");
    ASSERT_TRUE(after->running()) << after->errors();
    TestEngine engine;
    engine->AddDnsServer(dns.address().c_str());
    static_cast<client::SofiaEngine*>(engine.get())->setHostsFile(dir.file("hosts"));
    auto* profile = engine.profile(before->port());
    profile->SetDomain(("moving.registrar.test:" + std::to_string(before->port())).c_str());
    auto& rec = engine.recorder();
    auto* registration = engine->GetRegistrationManager();
    const auto registered = [&] { return std::count(rec.events.begin(), rec.events.end(), "registered"); };
    const auto failed = [&] { return !rec.events.empty() && rec.events.back().rfind("failed", 0) == 0; };
    registration->Register(profile);
    ASSERT_TRUE(engine.pumpUntil([&] { return registered() == 1 || failed(); })) << before->errors();
    ASSERT_EQ(rec.events.back(), "registered");

    writeHosts("127.0.0.2 moving.registrar.test\n");
    registration->Refresh(profile);
    ASSERT_TRUE(engine.pumpUntil([&] { return registered() == 2 || failed(); }))
        << ::testing::PrintToString(rec.events);
    EXPECT_EQ(rec.events.back(), "registered");
    EXPECT_NE(after->messages().find("REGISTER sip:"), std::string::npos) << before->messages();
    registration->Unregister(profile);
    ASSERT_TRUE(engine.pumpUntil([&] { return rec.has("cleared"); })) << ::testing::PrintToString(rec.events);
    EXPECT_EQ(after->wait(), 0) << after->errors() << after->messages();

    writeHosts("127.0.0.1 somewhere.else.test\n");
    registration->Register(profile);
    ASSERT_TRUE(engine.pumpUntil(failed)) << ::testing::PrintToString(rec.events);
    EXPECT_NE(dns.asked().find("moving.registrar.test."), std::string::npos) << dns.asked();
    EXPECT_EQ(rec.events.back().rfind("failed 503", 0), 0u) << rec.events.back();
}

// This process's established connections to address:port: the engine's
// own, never another program's connection to the same registrar.
int connectionsAt(const std::string& address, int port) {
    in_addr a{};
    ::inet_pton(AF_INET, address.c_str(), &a);
    int n = 0;
    for (const char* table : {"tcp", "tcp6"})
        for (const auto& socket : ownSockets(table))
            n += socket.remoteAddress == a.s_addr && socket.remotePort == port && socket.state == 1;
    return n;
}

// What the tests of a registrar that moves share: a name the test
// certificates vouch for (for TLS), which only the test's own hosts file
// answers for, and the ports the registrars at either address listen on,
// each taking the name for its own (a registrar serves its domain).
struct RegistrarName {
    TempDir dir;
    const std::string name = "test.hos.halvane.com";
    const int port = freeUdpPort(), tlsPort = freeUdpPort();
    const std::vector<std::string> aliases{name + ":" + std::to_string(port), name + ":" + std::to_string(tlsPort)};

    std::string hostsFile() const { return dir.file("hosts"); }
    // A new hosts file, as editors and tools write one.
    void write(const std::string& text) {
        writeFile(dir.file("hosts.new"), text);
        ASSERT_EQ(::rename(dir.file("hosts.new").c_str(), hostsFile().c_str()), 0);
    }
    // The hosts file names the registrar at `address`.
    void point(const std::string& address) { write(address + " " + name + "\n"); }
    int portFor(int transport) const { return transport == client::SipProfile::kTls ? tlsPort : port; }
    // The engine's account over `transport`, which names its registrar by
    // `name`, with the engine reading the test's hosts file.
    client::SipProfile* account(TestEngine& engine, int transport) const {
        static_cast<client::SofiaEngine*>(engine.get())->setHostsFile(hostsFile());
        auto* profile = engine.profile(portFor(transport));
        profile->SetDomain((name + ":" + std::to_string(portFor(transport))).c_str());
        profile->transport = transport;
        return profile;
    }
};

// A registrar whose name the hosts file moves to another address (a second
// registrar on the same ports) gets the registration as soon as the engine
// sees the file change, over UDP as over TCP and TLS, where it goes on a new
// connection (over TLS once the new server's certificate is checked) and the
// old one is given up: a door call through the new registrar reaches the
// host.
TEST(SipNameLookup, ARegistrationMovesToTheAddressTheHostsFileMovesItsRegistrarTo) {
    if (!Kamailio::available()) GTEST_SKIP() << "kamailio is not installed (scripts/setup.sh installs it)";
    auto& certs = TestCerts::processWideAsSystemStore();
    RegistrarName names;
    Kamailio before(certs.hosLeaf, names.aliases, "127.0.0.1", names.port, names.tlsPort);
    Kamailio after(certs.hosLeaf, names.aliases, "127.0.0.2", names.port, names.tlsPort);
    using client::SipProfile;
    for (const int transport : {SipProfile::kUdp, SipProfile::kTcp, SipProfile::kTls}) {
        SCOPED_TRACE(transport == SipProfile::kUdp ? "UDP" : transport == SipProfile::kTcp ? "TCP" : "TLS");
        const int registrarPort = names.portFor(transport);
        names.point("127.0.0.1");
        TestEngine engine;
        auto& rec = engine.recorder();
        auto* registration = engine->GetRegistrationManager();
        auto* profile = names.account(engine, transport);
        const auto registered = [&] { return std::count(rec.events.begin(), rec.events.end(), "registered"); };
        registration->Register(profile);
        ASSERT_TRUE(engine.pumpUntil([&] { return registered() == 1 || rec.has("failed"); })) << before.log();
        ASSERT_EQ(rec.events.back(), "registered");
        EXPECT_EQ(connectionsAt("127.0.0.1", registrarPort), transport == SipProfile::kUdp ? 0 : 1);

        names.point("127.0.0.2");
        ASSERT_TRUE(engine.pumpUntil([&] { return registered() == 2 || rec.has("failed"); }))
            << ::testing::PrintToString(rec.events);
        EXPECT_EQ(rec.events.back(), "registered");
        EXPECT_TRUE(engine.pumpUntil([&] { return connectionsAt("127.0.0.1", registrarPort) == 0; }))
            << "the connection to the old address is given up";
        auto door = Sipp::client("uac_rejected", after.port(), {}, "127.0.0.2");
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(client::Call::kNewCall) || !door->running(); },
                                     std::chrono::seconds(20)))
            << door->messages() << after.log();
        ASSERT_TRUE(rec.reached(client::Call::kNewCall)) << door->messages() << door->errors();
        // Declined once the door has heard it ring.
        EXPECT_TRUE(engine.pumpUntil([&] { return door->messages().find("SIP/2.0 180") != std::string::npos; }));
        EXPECT_TRUE(rec.lastCall->Reject(603, 0));
        EXPECT_TRUE(engine.pumpUntil([&] { return !door->running(); }));
        EXPECT_EQ(door->wait(), 0) << door->messages() << door->errors();

        registration->Unregister(profile);
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.has("cleared"); })) << ::testing::PrintToString(rec.events);
    }
}

// Takes the requests that came to `fd` (UDP) and, with a status, answers each
// REGISTER with it; true when a REGISTER came.
bool answerRegisters(int fd, const char* status) {
    bool seen = false;
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n;
    while ((n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0) {
        const std::string request(buf, static_cast<std::size_t>(n));
        if (request.rfind("REGISTER ", 0) != 0) continue;
        seen = true;
        if (!status) continue;
        std::string reply = std::string("SIP/2.0 ") + status + "\r\n";
        for (const char* h : {"Via:", "From:", "To:", "Call-ID:", "CSeq:"}) {
            const auto p = request.find(std::string("\r\n") + h);
            if (p == std::string::npos) continue;
            reply += request.substr(p + 2, request.find("\r\n", p + 2) - p - 2);
            reply += std::string(h) == "To:" ? ";tag=wrong\r\n" : "\r\n";
        }
        reply += "Content-Length: 0\r\n\r\n";
        ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    return seen;
}

// A registration that the move of its registrar went wrong for follows the
// next move at once, whatever became of it at the wrong address: refused
// (a certificate not to be trusted, or 403), failed unanswered, still on its
// way there (a REGISTER, or the check of the server's certificate), or
// waiting for the back-off after a registrar that kept answering 503 (the
// host resets the transport on 503, as the call manager does). Nothing but
// the move would register it in time: refused or failed, nothing tries it
// again; on its way, the answer that never comes would take the stack's
// 32 s; waiting, it is due only once its back-off has run.
TEST(SipNameLookup, ARegistrationThatFailedAtTheAddressItMovedToFollowsTheMoveBack) {
    if (!Kamailio::available()) GTEST_SKIP() << "kamailio is not installed (scripts/setup.sh installs it)";
    auto& certs = TestCerts::processWideAsSystemStore();
    RegistrarName names;
    Kamailio good(certs.hosLeaf, names.aliases, "127.0.0.1", names.port, names.tlsPort);
    // What answers at the wrong address (127.0.0.2, the same ports): a
    // registrar whose certificate is its own, or a port of the test's own.
    enum Wrong { SelfSigned, Forbidden, Silent, SilentTls, Unavailable };
    enum State { Failed, OnItsWay, Retrying };
    struct Case {
        const char* name;
        Wrong wrong;
        State state;
        const char* failure;   // what the host hears at the wrong address
    };
    using client::SipProfile;
    for (const Case& c : {Case{"certificate refused", SelfSigned, Failed, "failed 503 Certificate refused"},
                          Case{"403", Forbidden, Failed, "failed 403 Forbidden"},
                          Case{"unanswered, failed", Silent, Failed, "failed 408"},
                          Case{"REGISTER on its way", Silent, OnItsWay, nullptr},
                          Case{"certificate check on its way", SilentTls, OnItsWay, nullptr},
                          Case{"503, waiting to try again", Unavailable, Retrying, "failed 503 Service Unavailable"}}) {
        SCOPED_TRACE(c.name);
        const bool tls = c.wrong == SelfSigned || c.wrong == SilentTls;
        const int registrarPort = tls ? names.tlsPort : names.port;
        names.point("127.0.0.1");
        TestEngine engine;
        auto* sofia = static_cast<client::SofiaEngine*>(engine.get());
        sofia->setHostsFile(names.hostsFile());
        if (c.wrong == Silent && c.state == Failed) sofia->setTransactionTimeout(1000);
        auto& rec = engine.recorder();
        auto* registration = engine->GetRegistrationManager();
        ResetOn503 host(engine.get());
        if (c.state == Retrying) registration->AddObserver(&host);
        auto* profile = engine.profile(registrarPort);
        profile->SetDomain((names.name + ":" + std::to_string(registrarPort)).c_str());
        profile->transport = tls ? SipProfile::kTls : SipProfile::kUdp;
        const auto registered = [&] { return std::count(rec.events.begin(), rec.events.end(), "registered"); };
        registration->Register(profile);
        ASSERT_TRUE(engine.pumpUntil([&] { return registered() == 1 || rec.has("failed"); })) << good.log();
        ASSERT_EQ(rec.events.back(), "registered");

        std::unique_ptr<Kamailio> wrongServer;
        struct Socket {
            int fd = -1;
            ~Socket() {
                if (fd >= 0) ::close(fd);
            }
        } wrongSocket;
        int& wrongPort = wrongSocket.fd;
        const char* answer = c.wrong == Forbidden ? "403 Forbidden" : c.wrong == Unavailable ? "503 Service Unavailable" : nullptr;
        if (c.wrong == SelfSigned) {
            wrongServer = std::make_unique<Kamailio>(certs.selfSigned, names.aliases, "127.0.0.2", freeUdpPort(), names.tlsPort);
        } else {
            // A UDP port that answers each REGISTER with `answer`, or takes
            // it and never answers; or a TCP port whose connections are
            // never accepted (the handshake of the certificate check never
            // begins).
            wrongPort = ::socket(AF_INET, (c.wrong == SilentTls ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(registrarPort));
            ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
            ASSERT_EQ(::bind(wrongPort, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
            if (c.wrong == SilentTls) {
                ASSERT_EQ(::listen(wrongPort, 8), 0);
            }
        }
        const auto beforeMove = rec.events.size();
        const auto movedAt = std::chrono::steady_clock::now();
        names.point("127.0.0.2");
        if (c.state == OnItsWay) {
            // A REGISTER has reached the silent port, or the check's
            // connection is waiting to be accepted.
            ASSERT_TRUE(engine.pumpUntil([&] {
                return c.wrong == SilentTls ? connectionsAt("127.0.0.2", names.tlsPort) > 0 : answerRegisters(wrongPort, nullptr);
            })) << ::testing::PrintToString(rec.events);
        } else {
            ASSERT_TRUE(engine.pumpUntil([&] {
                if (wrongPort >= 0) answerRegisters(wrongPort, answer);
                return rec.events.size() > beforeMove && rec.events.back().rfind(c.failure, 0) == 0 &&
                       (c.state != Retrying || host.resets >= 3);
            })) << ::testing::PrintToString(rec.events);
        }
        // (On its way, the account is still registered at the good one.)
        if (c.state != OnItsWay) {
            EXPECT_FALSE(registration->IsRegistered(profile));
        }

        // Back to the good registrar: registered at once, before the engine
        // would try again on its own. After the third reset in a row it
        // waits 4 s; a certificate check without a verdict lets the REGISTER
        // go (to where the file then says) after its time-out.
        names.point("127.0.0.1");
        const auto due = c.state == Retrying    ? host.last + std::chrono::seconds(4)
                         : c.wrong == SilentTls ? movedAt + client::SofiaTlsCheck::kTimeout
                                                : std::chrono::steady_clock::now() + std::chrono::seconds(10);
        EXPECT_TRUE(engine.pumpUntil([&] { return registered() == 2; },
                                     std::chrono::duration_cast<std::chrono::milliseconds>(
                                         due - std::chrono::steady_clock::now())))
            << ::testing::PrintToString(rec.events);
        EXPECT_EQ(rec.events.back(), "registered");
        registration->Unregister(profile);
        EXPECT_TRUE(engine.pumpUntil([&] { return rec.has("cleared"); })) << ::testing::PrintToString(rec.events);
    }
}


// Opens the gate of a sipp caller on scenario uac_call_via_proxy_gated: an
// INFO in its call's dialog (its Call-ID and the To of the answer, which the
// scenario's BYE repeats, read from its message log), sent to it from the
// test itself over UDP. False when it has no answered call yet.
bool openGate(const Sipp& caller) {
    const std::string log = caller.messages();
    const auto line = [&](const std::string& header, std::size_t from) {
        const auto at = log.find("\n" + header, from);
        return at == std::string::npos ? std::string() : log.substr(at + 1, log.find_first_of("\r\n", at + 1) - at - 1);
    };
    const auto ok = log.find("SIP/2.0 200");
    const std::string callId = line("Call-ID: ", 0), answerTo = ok == std::string::npos ? "" : line("To: ", ok);
    if (callId.empty() || answerTo.empty()) return false;
    int port = 0;
    const int fd = bindLoopbackUdp(port);
    const std::string info = "INFO sip:2001@127.0.0.1:" + std::to_string(caller.port()) +
                             " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) +
                             ";branch=z9hG4bKgate\r\nFrom: <sip:1001@127.0.0.1>;tag=gate\r\n" + answerTo + "\r\n" + callId +
                             "\r\nCSeq: 9 INFO\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(caller.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool sent = ::sendto(fd, info.data(), info.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                      static_cast<ssize_t>(info.size());
    ::close(fd);
    return sent;
}

// A door call the first registrar routes over the registration's connection
// outlives a move of that registrar by the hosts file: the registration
// moves at once (to a new connection to the second registrar), while the
// old connection stays until the call ends. The door's BYE, sent once the
// move is done (the test opens the gate), still ends the call, and the old
// connection then goes. (tests/sip_engine_plugin runs this again with the
// engine loaded as a plugin after sofia-sip.)
TEST(SipNameLookup, ACallOnTheOldConnectionOutlivesTheMoveOfItsRegistrar) {
    if (!Kamailio::available()) GTEST_SKIP() << "kamailio is not installed (scripts/setup.sh installs it)";
    auto& certs = TestCerts::processWideAsSystemStore();
    RegistrarName names;
    Kamailio before(certs.hosLeaf, names.aliases, "127.0.0.1", names.port, names.tlsPort);
    Kamailio after(certs.hosLeaf, names.aliases, "127.0.0.2", names.port, names.tlsPort);
    using client::Call;
    using client::SipProfile;
    for (const int transport : {SipProfile::kTcp, SipProfile::kTls}) {
        SCOPED_TRACE(transport == SipProfile::kTcp ? "TCP" : "TLS");
        const int registrarPort = names.portFor(transport);
        names.point("127.0.0.1");
        TestEngine engine;
        auto& rec = engine.recorder();
        auto* registration = engine->GetRegistrationManager();
        auto* profile = names.account(engine, transport);
        const auto registered = [&] { return std::count(rec.events.begin(), rec.events.end(), "registered"); };
        registration->Register(profile);
        ASSERT_TRUE(engine.pumpUntil([&] { return registered() == 1 || rec.has("failed"); })) << before.log();
        ASSERT_EQ(rec.events.back(), "registered");

        auto door = Sipp::client("uac_call_via_proxy_gated", before.port(), {"-timeout", "60"});
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kNewCall) || !door->running(); }, std::chrono::seconds(20)))
            << door->messages() << before.log();
        ASSERT_TRUE(rec.reached(Call::kNewCall)) << door->messages() << door->errors();
        ASSERT_TRUE(rec.lastCall->Answer(true, false));
        // The engine holds a process's first answer until GStreamer has
        // started (its SDP names the codecs GStreamer carries): with no
        // plugin registry cached, on a busy machine, that start alone takes
        // seconds; the wait is bounded by the door's own 60 s.
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.states.back() == Call::kConnected || !door->running(); },
                                     std::chrono::seconds(60)))
            << ::testing::PrintToString(rec.states) << door->messages() << before.log();
        ASSERT_EQ(rec.states.back(), Call::kConnected) << door->messages() << door->errors();

        names.point("127.0.0.2");
        ASSERT_TRUE(engine.pumpUntil([&] { return registered() == 2 || rec.has("failed"); }))
            << ::testing::PrintToString(rec.events);
        EXPECT_EQ(rec.events.back(), "registered");
        EXPECT_EQ(connectionsAt("127.0.0.1", registrarPort), 1) << "the call's connection is kept";
        EXPECT_EQ(rec.states.back(), Call::kConnected);

        ASSERT_TRUE(openGate(*door));
        EXPECT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kEnded); }, std::chrono::seconds(20)))
            << "the door's BYE did not end the call\n" << door->messages() << before.log();
        EXPECT_TRUE(engine.pumpUntil([&] { return !door->running(); }));
        EXPECT_EQ(door->wait(), 0) << door->messages() << door->errors();
        EXPECT_TRUE(engine.pumpUntil([&] { return connectionsAt("127.0.0.1", registrarPort) == 0; }))
            << "the old connection goes once its call has ended";

        registration->Unregister(profile);
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.has("cleared"); })) << ::testing::PrintToString(rec.events);
    }
}

// A registration follows its registrar's name wherever it resolves, whoever
// answers: the name taken out of the hosts file (the test's name server then
// answers another address), or moved by the name server itself (once its
// answer's lifetime is over). The REGISTERs go to the new address, over TCP
// and TLS on a new connection, as the keep-alives do: none of either goes to
// the old address, whose connection is given up, and a door call through the
// new registrar reaches the host. (The keep-alive interval is shortened: the
// name is looked up again before each.)
TEST(SipNameLookup, ARegistrationFollowsItsRegistrarsNameWhereverItResolves) {
    if (!Kamailio::available()) GTEST_SKIP() << "kamailio is not installed (scripts/setup.sh installs it)";
    auto& certs = TestCerts::processWideAsSystemStore();
    RegistrarName names;
    Kamailio before(certs.hosLeaf, names.aliases, "127.0.0.1", names.port, names.tlsPort);
    Kamailio after(certs.hosLeaf, names.aliases, "127.0.0.2", names.port, names.tlsPort);
    struct Case {
        const char* name;
        bool inHostsFile;   // the hosts file names the registrar first; else the name server does
    };
    using client::SipProfile;
    for (const Case& c : {Case{"the name taken out of the hosts file", true}, Case{"the name moved by the name server", false}}) {
        for (const int transport : {SipProfile::kTcp, SipProfile::kTls}) {
            SCOPED_TRACE(std::string(c.name) + (transport == SipProfile::kTcp ? ", TCP" : ", TLS"));
            const int registrarPort = names.portFor(transport);
            RecordingNameServer dns;
            ASSERT_TRUE(dns.error().empty()) << dns.error();
            dns.answer(names.name + ".", c.inHostsFile ? "127.0.0.2" : "127.0.0.1", 1);
            names.write(c.inHostsFile ? "127.0.0.1 " + names.name + "\n" : "127.0.0.1 somewhere.else.test\n");
            TestEngine engine;
            engine->AddDnsServer(dns.address().c_str());
            auto* sofia = static_cast<client::SofiaEngine*>(engine.get());
            sofia->setKeepAliveInterval(300);
            auto& rec = engine.recorder();
            auto* registration = engine->GetRegistrationManager();
            auto* profile = names.account(engine, transport);
            profile->keepAlive = true;
            const auto registered = [&] { return std::count(rec.events.begin(), rec.events.end(), "registered"); };
            registration->Register(profile);
            ASSERT_TRUE(engine.pumpUntil([&] { return registered() == 1 || rec.has("failed"); })) << before.log();
            ASSERT_EQ(rec.events.back(), "registered");
            ASSERT_EQ(connectionsAt("127.0.0.1", registrarPort), 1);

            if (c.inHostsFile) names.write("127.0.0.1 somewhere.else.test\n");
            else dns.answer(names.name + ".", "127.0.0.2", 1);
            ASSERT_TRUE(engine.pumpUntil([&] { return registered() == 2 || rec.has("failed"); }))
                << ::testing::PrintToString(rec.events) << dns.asked();
            EXPECT_EQ(rec.events.back(), "registered");
            EXPECT_TRUE(engine.pumpUntil([&] { return connectionsAt("127.0.0.1", registrarPort) == 0; }))
                << "the connection to the old address is given up";
            // Several keep-alives later, everything still goes to the new
            // address, over one connection.
            engine.pumpFor(std::chrono::milliseconds(1500));
            EXPECT_EQ(connectionsAt("127.0.0.1", registrarPort), 0);
            EXPECT_EQ(connectionsAt("127.0.0.2", registrarPort), 1);
            auto door = Sipp::client("uac_rejected", after.port(), {}, "127.0.0.2");
            ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(client::Call::kNewCall) || !door->running(); },
                                         std::chrono::seconds(20)))
                << door->messages() << after.log();
            ASSERT_TRUE(rec.reached(client::Call::kNewCall)) << door->messages() << door->errors();
            EXPECT_TRUE(engine.pumpUntil([&] { return door->messages().find("SIP/2.0 180") != std::string::npos; }));
            EXPECT_TRUE(rec.lastCall->Reject(603, 0));
            EXPECT_TRUE(engine.pumpUntil([&] { return !door->running(); }));
            EXPECT_EQ(door->wait(), 0) << door->messages() << door->errors();

            registration->Unregister(profile);
            ASSERT_TRUE(engine.pumpUntil([&] { return rec.has("cleared"); })) << ::testing::PrintToString(rec.events);
        }
    }
}

// The hosts file, where it names the registrar, decides alone, as the
// system's resolver has it, also while it is rewritten in place (truncated,
// then written, as a shell's ">" writes it) and the name server answers the
// registrar's old address for a minute: the registration follows the file
// as soon as it is whole, over TCP and TLS. Caught empty for a moment, the
// file is read again once whole, and the name is never asked of the name
// server; left empty for longer, the file names nothing and the name server
// answers, but only until the file names the registrar again.
TEST(SipNameLookup, AHostsFileRewrittenInPlaceDecidesAloneWhereTheRegistrarIs) {
    if (!Kamailio::available()) GTEST_SKIP() << "kamailio is not installed (scripts/setup.sh installs it)";
    auto& certs = TestCerts::processWideAsSystemStore();
    RegistrarName names;
    Kamailio before(certs.hosLeaf, names.aliases, "127.0.0.1", names.port, names.tlsPort);
    Kamailio after(certs.hosLeaf, names.aliases, "127.0.0.2", names.port, names.tlsPort);
    struct Case {
        const char* name;
        bool emptyForLong;   // until the name server has been asked and has answered
    };
    using client::SipProfile;
    for (const Case& c : {Case{"caught part-written", false}, Case{"empty for a while", true}}) {
        for (const int transport : {SipProfile::kTcp, SipProfile::kTls}) {
            SCOPED_TRACE(std::string(c.name) + (transport == SipProfile::kTcp ? ", TCP" : ", TLS"));
            const int registrarPort = names.portFor(transport);
            RecordingNameServer dns;
            ASSERT_TRUE(dns.error().empty()) << dns.error();
            dns.answer(names.name + ".", "127.0.0.1");
            names.point("127.0.0.1");
            TestEngine engine;
            engine->AddDnsServer(dns.address().c_str());
            auto& rec = engine.recorder();
            auto* registration = engine->GetRegistrationManager();
            auto* profile = names.account(engine, transport);
            const auto registered = [&] { return std::count(rec.events.begin(), rec.events.end(), "registered"); };
            registration->Register(profile);
            ASSERT_TRUE(engine.pumpUntil([&] { return registered() == 1 || rec.has("failed"); })) << before.log();
            ASSERT_EQ(rec.events.back(), "registered");

            // Rewritten in place: the same file, truncated, then written.
            std::ofstream file(names.hostsFile(), std::ios::trunc);
            ASSERT_TRUE(file.is_open());
            if (c.emptyForLong) {
                ASSERT_TRUE(engine.pumpUntil([&] { return dns.asked().find(names.name + ".") != std::string::npos; }));
                // Its answer is in (and kept for its minute).
                engine.pumpFor(std::chrono::milliseconds(500));
            } else {
                engine.pumpFor(std::chrono::milliseconds(300));
            }
            file << "127.0.0.2 " << names.name << "\n";
            file.close();
            ASSERT_TRUE(engine.pumpUntil([&] { return registered() == 2 || rec.has("failed"); }))
                << ::testing::PrintToString(rec.events) << dns.asked();
            EXPECT_EQ(rec.events.back(), "registered");
            EXPECT_TRUE(engine.pumpUntil([&] { return connectionsAt("127.0.0.1", registrarPort) == 0; }))
                << "the connection to the old address is given up";
            EXPECT_EQ(connectionsAt("127.0.0.2", registrarPort), 1);
            if (!c.emptyForLong) {
                EXPECT_EQ(dns.asked().find(names.name + "."), std::string::npos) << dns.asked();
            }

            registration->Unregister(profile);
            ASSERT_TRUE(engine.pumpUntil([&] { return rec.has("cleared"); })) << ::testing::PrintToString(rec.events);
        }
    }
}

// A name server that falls silent stops neither the keep-alive nor the
// refresh of a registration whose registrar only it names, its answers kept
// 1 s: the last address it gave serves until it answers again. Keep-alives
// go on there at their interval, as do the stack's own refreshes (the
// registrar grants 2 s) and the REGISTER the host asks for; the account
// stays registered throughout.
TEST(SipNameLookup, ASilentNameServerStopsNeitherTheKeepAliveNorTheRefresh) {
    BindingRegistrar registrar;
    registrar.setGranted(2);
    RecordingNameServer dns;
    ASSERT_TRUE(dns.error().empty()) << dns.error();
    dns.answer("registrar.dns.test.", "127.0.0.1", 1);
    TestEngine engine;
    engine->AddDnsServer(dns.address().c_str());
    static_cast<client::SofiaEngine*>(engine.get())->setKeepAliveInterval(300);
    auto& rec = engine.recorder();
    auto* registration = engine->GetRegistrationManager();
    auto* profile = engine.profile(registrar.port());
    profile->SetDomain(("registrar.dns.test:" + std::to_string(registrar.port())).c_str());
    profile->keepAlive = true;
    registration->Register(profile);
    ASSERT_TRUE(engine.pumpUntil(serving(registrar, [&] { return rec.events.size() > 1; }))) << dns.asked();
    ASSERT_EQ(rec.events.back(), "registered");

    dns.setSilent(true);
    // Past the answer's lifetime, and the name server's silence has been
    // heard by the look-up before a keep-alive.
    const std::size_t asked = dns.asked().size();
    ASSERT_TRUE(engine.pumpUntil(serving(registrar, [&] { return dns.asked().size() > asked; })));
    // While it stays silent: keep-alives, and two of the stack's refreshes,
    // each taken and answered. Every REGISTER the registrar takes is
    // answered once, so the engine has heard the two refreshes taken from
    // here on once it has heard as many answers as the registrar has taken
    // REGISTERs by then, and two more (one taken just before may still be
    // on its way).
    const auto answers = [&] {
        return static_cast<std::size_t>(std::count(rec.events.begin(), rec.events.end(), "registered"));
    };
    const int options = registrar.optionsTaken();
    const std::size_t registers = registrar.taken().size();
    EXPECT_TRUE(engine.pumpUntil(serving(registrar, [&] {
        return (registrar.optionsTaken() - options >= 4 && registrar.taken().size() >= registers + 2 &&
                answers() >= registers + 2) || rec.has("failed");
    }), std::chrono::seconds(30)))
        << registrar.optionsTaken() - options << " keep-alives, " << registrar.taken().size() - registers
        << " refreshes taken, " << answers() << " answers heard of " << registrar.taken().size() << "\n"
        << dns.asked();
    EXPECT_GE(registrar.optionsTaken() - options, 4) << "keep-alives at 0.3 s";
    EXPECT_GE(registrar.taken().size() - registers, 2u) << "the stack's refreshes of a 2 s registration";
    EXPECT_GE(answers(), registers + 2) << ::testing::PrintToString(rec.events);
    EXPECT_TRUE(registration->IsRegistered(profile));

    const std::size_t before = registrar.taken().size();
    registration->Refresh(profile);
    EXPECT_TRUE(engine.pumpUntil(serving(registrar, [&] { return registrar.taken().size() > before; }))) << "the host's refresh";
    EXPECT_FALSE(rec.has("failed")) << ::testing::PrintToString(rec.events);
    EXPECT_TRUE(registration->IsRegistered(profile));

    registration->Unregister(profile);
    EXPECT_TRUE(engine.pumpUntil(serving(registrar, [&] { return rec.has("cleared"); }))) << ::testing::PrintToString(rec.events);
}

// Over TLS the registrar's certificate is checked before the first REGISTER
// on a connection of the engine's own, made to the address the SIP stack
// will use: the registrar's name is looked up as the stack looks it up, in
// the engine's hosts file and through its name server, and asked of no
// other server (the system knows none of these names). A certificate that
// does not name the registrar is then refused at once, however its address
// was found; one that names it registers.
TEST(SipNameLookup, TheCertificateCheckLooksTheRegistrarUpAsTheStackDoes) {
    auto& certs = TestCerts::processWideAsSystemStore();
    RecordingNameServer dns({{"dns-registrar.pellix.test.", "127.0.0.1"}, {"wrong.example.", "127.0.0.1"}});
    ASSERT_TRUE(dns.error().empty()) << dns.error();
    TempDir dir;
    writeFile(dir.file("hosts"), "127.0.0.1 hosts-registrar.pellix.test\n");
    struct Case {
        const char* name;
        bool inDns;
        bool trusted;   // the certificate names it
    };
    for (const Case& c : {Case{"hosts-registrar.pellix.test", false, false}, Case{"dns-registrar.pellix.test", true, false},
                          Case{"wrong.example", true, true}}) {
        SCOPED_TRACE(c.name);
        // Its certificate names only wrong.example.
        TlsFront front(certs.wrongHost);
        auto registrar = Sipp::server("register_and_withdraw", {"-t", "t1"});
        front.relayTo(registrar->port());
        TestEngine engine;
        engine->AddDnsServer(dns.address().c_str());
        static_cast<client::SofiaEngine*>(engine.get())->setHostsFile(dir.file("hosts"));
        auto* profile = engine.profile(front.port());
        profile->SetDomain((std::string(c.name) + ":" + std::to_string(front.port())).c_str());
        profile->transport = client::SipProfile::kTls;
        auto& rec = engine.recorder();
        engine->GetRegistrationManager()->Register(profile);
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.events.size() > 1; }))
            << dns.asked() << registrar->messages() << front.output();
        if (c.trusted) {
            EXPECT_EQ(rec.events.back(), "registered") << registrar->messages() << front.output();
        } else {
            EXPECT_EQ(rec.events.back(), "failed 503 Certificate refused: hostname mismatch") << front.output();
            EXPECT_EQ(registrar->messages().find("REGISTER sip:"), std::string::npos) << registrar->messages();
        }
        EXPECT_EQ(dns.asked().find(std::string(c.name) + ".") != std::string::npos, c.inDns) << dns.asked();
    }
}

// A name server that never answers holds the certificate check up, never
// the engine: the account can move to another registrar, and the engine be
// deleted, while a check still waits for its answer.
TEST(SipNameLookup, ACheckAwaitingASilentNameServerLetsTheAccountMoveOnAndTheEngineGo) {
    RecordingNameServer dns;
    ASSERT_TRUE(dns.error().empty()) << dns.error();
    dns.setSilent(true);
    TestEngine engine;
    engine->AddDnsServer(dns.address().c_str());
    auto* profile = engine.profile(5061);
    profile->transport = client::SipProfile::kTls;
    for (const std::string name : {"silent.pellix.test", "quiet.pellix.test"}) {
        profile->SetDomain((name + ":5061").c_str());
        engine->GetRegistrationManager()->Register(profile);
        ASSERT_TRUE(engine.pumpUntil([&] { return dns.asked().find(name + ".") != std::string::npos; })) << dns.asked();
    }
    EXPECT_EQ(engine.recorder().events, (std::vector<std::string>{"progress", "progress"}));
    engine.destroy();
}

// A hosts file that is slow to read: a pipe at the file's path, fed an
// ad-blocking list of 200,000 names after the registrar's, and held open (the
// file not yet read to its end) until release() or a deadline. Once fed, the
// same names are also put at the path as a plain file.
class SlowHostsFile {
public:
    explicit SlowHostsFile(std::string path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) return;
        writer_ = std::thread([this] {
            const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;
            std::string text = "127.0.0.1 registrar.slow.test\n";
            for (int i = 0; i < 200000; ++i) text += "0.0.0.0 ad" + std::to_string(i) + ".tracker.example\n";
            for (std::size_t done = 0; done < text.size();) {
                const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            // Whoever opens the path from now on finds the same names in a
            // plain file, and reads them without waiting for this pipe.
            writeFile(path_ + ".new", text);
            ::rename((path_ + ".new").c_str(), path_.c_str());
            std::unique_lock lock(mutex_);
            released_.wait_for(lock, std::chrono::seconds(20), [this] { return release_; });
            closed_ = true;
            lock.unlock();
            ::close(fd);
        });
    }
    ~SlowHostsFile() {
        release();
        if (writer_.joinable()) writer_.join();
    }
    bool made() const { return writer_.joinable(); }
    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        release_ = true;
        released_.notify_all();
    }

private:
    std::string path_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
    bool closed_ = false;
    std::thread writer_;
};

// However long the hosts file takes to read, the engine's thread (the host's
// main loop) does not wait for it: the engine starts and an account on a
// registrar named by its address registers while the file is still being
// read. Once it has been read, its names register without DNS.
TEST(SipNameLookup, AHostsFileStillBeingReadHoldsNeitherTheEngineNorItsRegistrations) {
    RecordingNameServer dns;
    ASSERT_TRUE(dns.error().empty()) << dns.error();
    TempDir dir;
    SlowHostsFile hosts(dir.file("hosts"));
    ASSERT_TRUE(hosts.made());
    auto registrar = Sipp::server("register_and_withdraw");
    TestEngine engine;
    engine->AddDnsServer(dns.address().c_str());
    static_cast<client::SofiaEngine*>(engine.get())->setHostsFile(dir.file("hosts"));
    auto& rec = engine.recorder();
    const auto registerAndWithdraw = [&](client::SipProfile* profile, Sipp& registrar) {
        const auto registered = std::count(rec.events.begin(), rec.events.end(), "registered");
        engine->GetRegistrationManager()->Register(profile);
        ASSERT_TRUE(engine.pumpUntil([&] {
            return std::count(rec.events.begin(), rec.events.end(), "registered") > registered || rec.has("failed");
        })) << registrar.messages() << registrar.errors();
        ASSERT_EQ(rec.events.back(), "registered") << registrar.errors();
        engine->GetRegistrationManager()->Unregister(profile);
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.events.back() == "cleared"; })) << registrar.messages();
    };
    registerAndWithdraw(engine.profile(registrar->port()), *registrar);
    EXPECT_FALSE(hosts.closed()) << "registered only once the hosts file had been read";

    // The file's names are asked for once it has been read: how long a slow
    // machine takes to parse it is not what is measured here.
    hosts.release();
    auto* sofia = static_cast<client::SofiaEngine*>(engine.get());
    ASSERT_TRUE(engine.pumpUntil([&] { return !sofia->readingHostsFile(); }, std::chrono::seconds(120)));
    auto named = Sipp::server("register_and_withdraw");
    auto* profile = engine->GetSipProfileManager()->CreateProfile("named");
    profile->SetUserName("1002");
    profile->SetDomain(("registrar.slow.test:" + std::to_string(named->port())).c_str());
    registerAndWithdraw(profile, *named);
    EXPECT_EQ(dns.asked().find("registrar.slow.test"), std::string::npos) << dns.asked();
}

// A registrar's name taken out of a hosts file rewritten in place (a
// shell's ">": truncated, then written), the same text then written in
// place again every second for 8 s: the name, missing from every read since
// the first that lacked it, goes to DNS 2 s after that read (within 3 s of
// the removal), whatever writes follow, and the registration moves to where
// the name server says, over UDP, TCP and TLS, and stays there while the
// writes go on.
TEST(SipNameLookup, ANameRemovedFromAHostsFileRewrittenEverySecondGoesAfterTheHold) {
    if (!Kamailio::available()) GTEST_SKIP() << "kamailio is not installed (scripts/setup.sh installs it)";
    auto& certs = TestCerts::processWideAsSystemStore();
    RegistrarName names;
    Kamailio before(certs.hosLeaf, names.aliases, "127.0.0.1", names.port, names.tlsPort);
    Kamailio after(certs.hosLeaf, names.aliases, "127.0.0.2", names.port, names.tlsPort);
    using client::SipProfile;
    for (const int transport : {SipProfile::kUdp, SipProfile::kTcp, SipProfile::kTls}) {
        SCOPED_TRACE(transport == SipProfile::kUdp ? "UDP" : transport == SipProfile::kTcp ? "TCP" : "TLS");
        RecordingNameServer dns;
        ASSERT_TRUE(dns.error().empty()) << dns.error();
        dns.answer(names.name + ".", "127.0.0.2");
        names.point("127.0.0.1");
        TestEngine engine;
        engine->AddDnsServer(dns.address().c_str());
        auto& rec = engine.recorder();
        auto* registration = engine->GetRegistrationManager();
        auto* profile = names.account(engine, transport);
        const auto registered = [&] { return std::count(rec.events.begin(), rec.events.end(), "registered"); };
        registration->Register(profile);
        ASSERT_TRUE(engine.pumpUntil([&] { return registered() == 1 || rec.has("failed"); })) << before.log();
        ASSERT_EQ(rec.events.back(), "registered");

        const auto rewrite = [&] {
            std::ofstream file(names.hostsFile(), std::ios::trunc);
            file << "127.0.0.1 somewhere.else.test\n";
        };
        const auto removed = std::chrono::steady_clock::now();
        rewrite();
        auto nextWrite = removed + std::chrono::seconds(1);
        const auto writing = [&](auto done) {
            return [&, done] {
                if (std::chrono::steady_clock::now() >= nextWrite && nextWrite < removed + std::chrono::seconds(8)) {
                    rewrite();
                    nextWrite += std::chrono::seconds(1);
                }
                return done();
            };
        };
        // The name goes to the name server once the hold is over (what
        // follows, a new connection and its certificate check, takes what
        // the transport takes on a loaded machine).
        ASSERT_TRUE(engine.pumpUntil(writing([&] { return dns.asked().find(names.name + ".") != std::string::npos; }),
                                     std::chrono::seconds(15)))
            << ::testing::PrintToString(rec.events);
        const auto asked = std::chrono::steady_clock::now() - removed;
        EXPECT_LE(asked, std::chrono::seconds(3))
            << "the name went to DNS " << std::chrono::duration_cast<std::chrono::milliseconds>(asked).count()
            << " ms after the removal";
        ASSERT_TRUE(engine.pumpUntil(writing([&] { return registered() == 2 || rec.has("failed"); })))
            << ::testing::PrintToString(rec.events) << dns.asked();
        EXPECT_EQ(rec.events.back(), "registered");
        // The writes go on; the registration stays where it went.
        engine.pumpUntil(writing([] { return false; }),
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             removed + std::chrono::seconds(9) - std::chrono::steady_clock::now()));
        EXPECT_EQ(registered(), 2) << ::testing::PrintToString(rec.events);
        EXPECT_FALSE(rec.has("failed")) << ::testing::PrintToString(rec.events);
        registration->Unregister(profile);
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.has("cleared"); })) << ::testing::PrintToString(rec.events);
    }
}

constexpr unsigned kNobody = 65534;

// A hosts file that names the registrar and then cannot be read (its mode
// taken away, with a new modification time; a socket or a folder put at its
// path), or that keeps changing (8 MiB, a line appended every 20 ms), costs
// the engine one attempt at each change of what can be read, or a read now
// and then: keep-alives (every 0.3 s) and the stack's refreshes (of a 2 s
// registration) go on to the registrar the file named, never asked of the
// name server. The reads are counted against the keep-alives: both go by
// the engine's clocks, however loaded the machine.
TEST(SipNameLookup, AHostsFileThatCannotBeReadOrKeepsChangingStopsNeitherKeepAliveNorRefresh) {
    enum Shape { Unreadable, Socket, Folder, Growing };
    struct Case {
        const char* name;
        Shape shape;
    };
    for (const Case& c : {Case{"mode 000, new mtime", Unreadable}, Case{"a socket at the path", Socket},
                          Case{"a folder at the path", Folder}, Case{"8 MiB, a line appended every 20 ms", Growing}}) {
        SCOPED_TRACE(c.name);
        BindingRegistrar registrar;
        registrar.setGranted(2);
        RecordingNameServer dns;
        ASSERT_TRUE(dns.error().empty()) << dns.error();
        TempDir dir;
        // Looked into as "nobody" too.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        const std::string path = dir.file("hosts");
        std::string text = "127.0.0.1 registrar.hosts.test\n";
        if (c.shape == Growing)
            while (text.size() < (8u << 20)) text += "0.0.0.0 ad" + std::to_string(text.size()) + ".tracker.example\n";
        writeFile(path, text);
        TestEngine engine;
        engine->AddDnsServer(dns.address().c_str());
        auto* sofia = static_cast<client::SofiaEngine*>(engine.get());
        sofia->setKeepAliveInterval(300);
        sofia->setHostsFile(path);
        // Its names are in before the account registers (8 MiB take a
        // while on a slow machine).
        ASSERT_TRUE(engine.pumpUntil([&] { return !sofia->readingHostsFile(); }, std::chrono::seconds(120)));
        auto& rec = engine.recorder();
        auto* registration = engine->GetRegistrationManager();
        auto* profile = engine.profile(registrar.port());
        profile->SetDomain(("registrar.hosts.test:" + std::to_string(registrar.port())).c_str());
        profile->keepAlive = true;
        registration->Register(profile);
        ASSERT_TRUE(engine.pumpUntil(serving(registrar, [&] { return rec.events.size() > 1; }))) << dns.asked();
        ASSERT_EQ(rec.events.back(), "registered");

        std::optional<ActingAs> nobody;
        int socketFd = -1;
        std::atomic<bool> stop{false};
        std::thread appender;
        switch (c.shape) {
        case Unreadable: {
            ASSERT_EQ(::chmod(path.c_str(), 0), 0);
            const timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 5, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
            nobody.emplace(kNobody);
            break;
        }
        case Socket: {
            ASSERT_EQ(::unlink(path.c_str()), 0);
            socketFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            ASSERT_LT(path.size(), sizeof a.sun_path);
            std::strcpy(a.sun_path, path.c_str());
            ASSERT_EQ(::bind(socketFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
            break;
        }
        case Folder:
            ASSERT_EQ(::unlink(path.c_str()), 0);
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
            break;
        case Growing:
            appender = std::thread([&] {
                for (int i = 0; !stop; ++i) {
                    std::ofstream(path, std::ios::app) << "0.0.0.0 grown" << i << ".example\n";
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
            break;
        }
        const unsigned reads = sofia->hostsFile().reads();
        const int options = registrar.optionsTaken();
        const std::size_t registers = registrar.taken().size();
        int rounds = 0;
        const bool kept = engine.pumpUntil(serving(registrar, [&] {
                                               ++rounds;
                                               // A file that keeps changing is read again, now and then.
                                               return registrar.optionsTaken() - options >= 8 &&
                                                      registrar.taken().size() - registers >= 2 &&
                                                      (c.shape != Growing || sofia->hostsFile().reads() - reads >= 2);
                                           }),
                                           // The next read waits nine times the CPU the last
                                           // took: 8 MiB under a sanitizer, beside other test
                                           // programs, can hold it well past 30 s.
                                           std::chrono::seconds(150));
        const unsigned read = sofia->hostsFile().reads() - reads;
        const int kept_alive = registrar.optionsTaken() - options;
        nobody.reset();
        stop = true;
        if (appender.joinable()) appender.join();
        if (socketFd >= 0) ::close(socketFd);
        EXPECT_TRUE(kept) << kept_alive << " keep-alives, " << registrar.taken().size() - registers << " refreshes; "
                          << read << " reads of the hosts file in " << rounds << " rounds";
        if (c.shape == Growing) {
            EXPECT_LE(read, static_cast<unsigned>(kept_alive) + 2) << rounds << " rounds";
        } else {
            EXPECT_EQ(read, 1u) << "tried once, not again until it changes; " << rounds << " rounds";
        }
        EXPECT_TRUE(registration->IsRegistered(profile));
        EXPECT_FALSE(rec.has("failed")) << ::testing::PrintToString(rec.events);
        EXPECT_EQ(dns.asked().find("registrar.hosts.test"), std::string::npos) << dns.asked();
        registration->Unregister(profile);
        EXPECT_TRUE(engine.pumpUntil(serving(registrar, [&] { return rec.has("cleared"); }))) << ::testing::PrintToString(rec.events);
    }
}

// Reads `path` with a SofiaHosts of its own, to the end.
void readThrough(client::SofiaHosts& hosts, const std::string& path) {
    hosts.setPath(path);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (hosts.reading() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        hosts.refresh();
    }
}

// The file is parsed as it is read, a chunk at a time: a line split across
// two chunks is whole, and a line longer than the bound gives the fields
// wholly within it (a name it cuts is not taken, nor one past it), the next
// line being read as ever.
TEST(SipNameLookup, AHostsFileIsParsedLineByLineAsItIsRead) {
    std::string text;
    for (int i = 0; text.size() < 65536 - 20; ++i) text += "10.0.0.1 n" + std::to_string(i) + ".example\n";
    text += "10.0.0.2 across.the.chunks.test\n";
    std::string longLine = "10.0.0.3 first.of.a.long.line";
    while (longLine.size() < client::SofiaHosts::kMaxLine) longLine += " filler" + std::to_string(longLine.size());
    // The bound falls inside the next name.
    longLine.resize(client::SofiaHosts::kMaxLine - 10);
    longLine.back() = 'x';
    longLine += " cut.by.the.bound.test past.the.bound.test\n";
    text += longLine + "10.0.0.4 after.the.long.line\n";
    TempDir dir;
    writeFile(dir.file("hosts"), text);
    client::SofiaHosts hosts;
    readThrough(hosts, dir.file("hosts"));
    ASSERT_FALSE(hosts.reading());
    for (const char* name : {"n0.example", "across.the.chunks.test", "first.of.a.long.line", "after.the.long.line"})
        EXPECT_TRUE(hosts.names(name)) << name;
    for (const char* name : {"cut.by.the.bound.test", "cut.by.t", "cut.by.th", "past.the.bound.test"})
        EXPECT_FALSE(hosts.names(name)) << name;
}

// The peak of this process's resident memory since the last reset().
struct PeakMemory {
    static void reset() { std::ofstream("/proc/self/clear_refs") << "5"; }
    static long kib() {
        std::ifstream in("/proc/self/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
        return -1;
    }
};

// A hosts file of 256 MiB, nearly all of it a hole (one line of zero bytes),
// then a name: the name is taken, and what the read holds is bounded by the
// names it keeps, not by the file's size.
TEST(SipNameLookup, AHugeHostsFileIsReadWithinTheMemoryOfItsNames) {
    TempDir dir;
    const std::string path = dir.file("hosts");
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::string tail = "\n127.0.0.1 past.the.hole.test\n";
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), off_t{256} << 20), static_cast<ssize_t>(tail.size()));
        ::close(fd);
    }
    client::SofiaHosts hosts;
    // Its first read, of the system's file, is done.
    while (hosts.reading()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        hosts.refresh();
    }
    PeakMemory::reset();
    const long before = PeakMemory::kib();
    readThrough(hosts, path);
    ASSERT_FALSE(hosts.reading());
    EXPECT_TRUE(hosts.names("past.the.hole.test"));
    ASSERT_GT(before, 0);
    EXPECT_LT(PeakMemory::kib() - before, 32 * 1024) << "KiB more at the peak while the file was read";
}

// While nothing changes, the engine looks at the hosts file's status on a
// clock of its own (twice a second), not in each of its rounds; a REGISTER
// still finds a change at once (see ARegistrarNameTheHostsFileMovesOrDrops...).
TEST(SipNameLookup, IdleRoundsDoNotLookAtTheHostsFileEachTime) {
    TempDir dir;
    writeFile(dir.file("hosts"), "127.0.0.1 idle.hosts.test\n");
    TestEngine engine;
    auto* sofia = static_cast<client::SofiaEngine*>(engine.get());
    sofia->setHostsFile(dir.file("hosts"));
    ASSERT_TRUE(engine.pumpUntil([&] { return !sofia->readingHostsFile(); }));
    const unsigned looks = sofia->hostsFile().looks();
    const auto start = std::chrono::steady_clock::now();
    constexpr int kRounds = 200;
    for (int i = 0; i < kRounds; ++i) engine->ProcessEvents();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto allowed = 1 + elapsed / client::SofiaHosts::kCheckEvery;
    EXPECT_LE(sofia->hostsFile().looks() - looks, allowed)
        << kRounds << " rounds in " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
}

TEST(SipNameLookup, TheHostsFileIsReadAsTheSystemReadsIt) {
    const auto names = client::parseHostsFile("127.0.0.1 localhost\n"
                                              "::1 localhost ip6-localhost # both families\n"
                                              "  192.0.2.7\tPBX.lan pbx.lan. alias\r\n"
                                              "fe80::1%eth0 link-local\n"
                                              "garbage line here\n"
                                              "10.0.0.1 bad/name ok.name\n"
                                              "# 10.0.0.2 commented.out\n"
                                              "10.0.0.3",
                                              100);
    EXPECT_EQ(names.v4.size(), 4u);   // localhost, pbx.lan, alias, ok.name
    ASSERT_TRUE(names.v4.count("pbx.lan"));
    EXPECT_EQ(names.v4.at("pbx.lan"), std::vector<std::string>{std::string("\xc0\x00\x02\x07", 4)})
        << "one address however often the name is given";
    EXPECT_EQ(names.v6.size(), 2u);
    EXPECT_TRUE(names.v6.count("ip6-localhost"));
    EXPECT_FALSE(names.v4.count("commented.out") || names.v4.count("bad/name") || names.v6.count("link-local"));
    EXPECT_FALSE(names.truncated);

    const auto few = client::parseHostsFile("10.0.0.1 a b c\n10.0.0.2 d\n::1 a\n", 2);
    EXPECT_TRUE(few.truncated);
    EXPECT_EQ(few.v4.size(), 2u);
    EXPECT_EQ(few.v6.size(), 1u) << "a name already taken keeps its other family";
}

}  // namespace
}  // namespace pellix::test
