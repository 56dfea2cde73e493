// An account withdrawn while its registration has not finished: the REGISTER
// is in flight, or held back for the hosts file's read or for the check of the
// registrar's certificate. Once the withdrawal returns, no REGISTER with a
// non-zero expiry leaves for it, and one already sent is withdrawn as soon as
// it is answered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BindingRegistrar.h"
#include "SipEngineSDK/SofiaEngine.h"
#include "SipTestKit.h"
#include "support/TestCerts.h"
#include "support/TlsFront.h"

namespace pellix::test {
namespace {

// The REGISTERs in a registrar's log (of `user`'s account only, when given),
// each once however often it was retransmitted, as the expiry it asks for
// ("" when it names none).
std::vector<std::string> registerExpiries(const std::string& log, const std::string& user = {}) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (auto at = log.find("\nREGISTER sip:"); at != std::string::npos; at = log.find("\nREGISTER sip:", at + 1)) {
        const std::string message = log.substr(at, log.find("\n---", at) - at);
        const auto field = [&](const std::string& name) {
            const auto p = message.find("\n" + name + ": ");
            if (p == std::string::npos) return std::string();
            const auto start = p + name.size() + 3;
            return message.substr(start, message.find_first_of("\r\n", start) - start);
        };
        if (!user.empty() && field("From").find("sip:" + user + "@") == std::string::npos) continue;
        if (seen.insert(field("Call-ID") + " " + field("CSeq")).second) out.push_back(field("Expires"));
    }
    return out;
}

// A hosts file whose read does not end until release(): a pipe at its path,
// given the names and closed only then.
class HeldHostsFile {
public:
    HeldHostsFile(std::string path, std::string text) : path_(std::move(path)), text_(std::move(text)) {
        made_ = ::mkfifo(path_.c_str(), 0600) == 0;
    }
    // The engine reads the file from the moment it is given it: a reader
    // has the pipe open, or opens it, so release() does not wait for long.
    ~HeldHostsFile() { release(); }
    bool made() const { return made_; }
    void release() {
        if (!made_ || released_) return;
        released_ = true;
        // The engine's reader has the pipe open (or opens it now).
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        const ssize_t written = ::write(fd, text_.data(), text_.size());
        ::close(fd);
        (void)written;   // a short read shows as the names missing
    }

private:
    std::string path_, text_;
    bool made_ = false;
    bool released_ = false;
};

// Its process stopped until the object goes (or go() is called): a TLS
// handshake with it waits.
class Stopped {
public:
    explicit Stopped(int pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
    ~Stopped() { go(); }
    void go() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
        pid_ = -1;
    }

private:
    int pid_;
};

TEST(SipLogout, ARegistrationNotYetFinishedLeavesNothingRegistered) {
    auto& certs = TestCerts::processWideAsSystemStore();
    enum Hold { InFlight, HostsFile, CertificateCheck };
    for (Hold hold : {InFlight, HostsFile, CertificateCheck}) {
        SCOPED_TRACE(hold == InFlight ? "in flight" : hold == HostsFile ? "hosts file" : "certificate check");
        TempDir dir;
        std::unique_ptr<TlsFront> front;
        std::unique_ptr<Sipp> registrar;
        if (hold == InFlight) {
            registrar = Sipp::server("register_late_and_withdraw");
        } else if (hold == CertificateCheck) {
            front = std::make_unique<TlsFront>(certs.leaf);
            registrar = Sipp::server("register_and_withdraw", {"-t", "t1"});
            front->relayTo(registrar->port());
        } else {
            registrar = Sipp::server("register_and_withdraw");
        }
        std::optional<HeldHostsFile> hosts;
        std::optional<Stopped> frontStopped;
        TestEngine engine;
        auto* sofia = static_cast<client::SofiaEngine*>(engine.get());
        auto* profile = engine.profile(front ? front->port() : registrar->port());
        if (hold == HostsFile) {
            hosts.emplace(dir.file("hosts"), "127.0.0.1 held.registrar.test\n");
            ASSERT_TRUE(hosts->made());
            sofia->setHostsFile(dir.file("hosts"));
            profile->SetDomain(("held.registrar.test:" + std::to_string(registrar->port())).c_str());
        }
        if (hold == CertificateCheck) {
            profile->transport = client::SipProfile::kTls;
            frontStopped.emplace(front->pid());
        }
        auto& rec = engine.recorder();
        engine->GetRegistrationManager()->Register(profile);
        if (hold == InFlight) {
            ASSERT_TRUE(engine.pumpUntil([&] { return registrar->messages().find("REGISTER sip:") != std::string::npos; }))
                << registrar->errors();
        } else {
            // Long enough for the REGISTER to reach its hold (a TLS account
            // rebuilds the transport first); had it not, it is held there.
            engine.pumpFor(std::chrono::milliseconds(200));
        }
        engine->GetRegistrationManager()->Unregister(profile);
        // A host that ends once this turns false leaves nothing registered.
        EXPECT_EQ(engine->GetRegistrationManager()->IsRegistered(profile), hold == InFlight);

        // The hold ends: the file read, the certificate judged, the answer in.
        if (hold == HostsFile) {
            hosts->release();
            ASSERT_TRUE(engine.pumpUntil([&] { return !sofia->readingHostsFile(); }));
        }
        if (hold == CertificateCheck) frontStopped->go();
        EXPECT_TRUE(engine.pumpUntil([&] { return rec.has("cleared"); })) << registrar->messages();
        if (hold == InFlight) {
            EXPECT_EQ(registrar->wait(), 0) << registrar->errors();
        } else {
            // What would have followed the hold has had its time.
            engine.pumpFor(std::chrono::milliseconds(hold == CertificateCheck ? 1500 : 300));
        }
        // The REGISTER sent before the logout, then its withdrawal; or none.
        const std::vector<std::string> expected =
            hold == InFlight ? std::vector<std::string>{"1800", "0"} : std::vector<std::string>{};
        EXPECT_EQ(registerExpiries(registrar->messages()), expected) << registrar->messages();
        EXPECT_EQ(rec.events, (std::vector<std::string>{"progress", "cleared"}));
        EXPECT_FALSE(engine->GetRegistrationManager()->IsRegistered(profile));
    }
}

// An account the host gives up for another on the same profile (logging it
// out first or not) ends unregistered at the registrar, whatever its REGISTER
// was doing: one in flight is withdrawn once it is answered, a registration
// at once. The other account registers meanwhile, and the host hears only of
// it: the profile is the new account's.
TEST(SipLogout, AnAccountReplacedByAnotherEndsUnregistered) {
    struct Case {
        const char* name;
        const char* scenario;
        bool answered;   // A's REGISTER answered before B logs in
        bool logout;     // A logged out first
    };
    for (const Case& c : {Case{"in flight, logged out, then B", "register_late_and_withdraw", false, true},
                          Case{"in flight, B at once", "register_late_and_withdraw", false, false},
                          Case{"registered, B at once", "register_and_withdraw", true, false}}) {
        SCOPED_TRACE(c.name);
        // One run of the scenario for each account's registration.
        auto registrar = Sipp::server(c.scenario, {"-m", "2"});
        TestEngine engine;
        auto& rec = engine.recorder();
        auto* registration = engine->GetRegistrationManager();
        auto* profile = engine.profile(registrar->port(), "1000101");
        registration->Register(profile);
        ASSERT_TRUE(engine.pumpUntil([&] {
            return c.answered ? rec.has("registered") : registrar->messages().find("REGISTER sip:") != std::string::npos;
        })) << registrar->errors();
        if (c.logout) registration->Unregister(profile);
        const auto before = rec.events.size();
        engine.profile(registrar->port(), "2000202", "other");
        registration->Register(profile);
        ASSERT_TRUE(engine.pumpUntil([&] {
            return registerExpiries(registrar->messages(), "1000101").size() >= 2 &&
                   registration->IsRegistered(profile);
        })) << registrar->messages();
        EXPECT_EQ(registerExpiries(registrar->messages(), "1000101"), (std::vector<std::string>{"1800", "0"}));
        EXPECT_EQ(std::vector<std::string>(rec.events.begin() + static_cast<long>(before), rec.events.end()),
                  (std::vector<std::string>{"progress", "registered"}));

        registration->Unregister(profile);
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.has("cleared"); })) << registrar->messages();
        EXPECT_EQ(registrar->wait(), 0) << registrar->errors();
        EXPECT_EQ(registerExpiries(registrar->messages(), "2000202"), (std::vector<std::string>{"1800", "0"}));
        EXPECT_EQ(registerExpiries(registrar->messages(), "1000101"), (std::vector<std::string>{"1800", "0"}));
    }
}


// An account given up (logged out, or replaced by another account on the
// profile) and logged in again while its withdrawal is still on its way. A
// registrar may take that withdrawal after the new REGISTER: its first
// datagram lost and sent again, or the registrar slow to get to it and
// taking each copy on its own. Under another Call-ID, the withdrawal would
// remove what the new REGISTER bound. Whenever the engine says the account
// is registered, the registrar holds it.
TEST(SipLogout, AnAccountLoggedInAgainIsBoundWheneverItIsSaidToBeRegistered) {
    enum Between { Logout, OtherAccount, LogoutThenOtherAccount };
    // TakenLate: the registrar slow to take each copy. AnsweredThenTakenLate:
    // the same, A logged in again once the first copy has been answered,
    // while the stack's second copy still waits to be taken.
    enum Fault { FirstCopyLost, TakenLate, AnsweredThenTakenLate };
    struct Case {
        const char* name;
        Between between;
        Fault fault;
    };
    const std::string a = "1000101", b = "2000202";
    for (const Case& c : {Case{"logout, withdrawal's first copy lost", Logout, FirstCopyLost},
                          Case{"logout, withdrawal taken late", Logout, TakenLate},
                          Case{"other account, withdrawal's first copy lost", OtherAccount, FirstCopyLost},
                          Case{"other account, withdrawal taken late", OtherAccount, TakenLate},
                          Case{"logout then other account, first copy lost", LogoutThenOtherAccount, FirstCopyLost},
                          Case{"logout then other account, taken late", LogoutThenOtherAccount, TakenLate},
                          Case{"logout, answered, second copy taken late", Logout, AnsweredThenTakenLate},
                          Case{"other account, answered, second copy taken late", OtherAccount, AnsweredThenTakenLate}}) {
        SCOPED_TRACE(c.name);
        BindingRegistrar registrar;
        // Only A's withdrawal meets the fault. Taken late, each copy of it is
        // taken 700 ms after it came: the stack's second copy, sent 500 ms
        // after the first, after what the engine sends once the first is
        // answered.
        registrar.setFate([&](const BindingRegistrar::Request& r) {
            BindingRegistrar::Fate fate;
            if (r.user == a && r.withdrawal) {
                if (c.fault == FirstCopyLost) fate.lost = true;
                else fate.held = std::chrono::milliseconds(700);
            }
            return fate;
        });
        TestEngine engine;
        auto& rec = engine.recorder();
        auto* registration = engine->GetRegistrationManager();
        auto* profile = engine.profile(registrar.port(), a);
        std::string account = a;
        std::vector<std::string> unbound;
        const auto pumpUntil = [&](const std::function<bool()>& done) {
            return engine.pumpUntil([&] {
                // Everything the registrar has answered has reached the engine.
                const std::string seen = account + " after " + std::to_string(registrar.taken().size()) + " REGISTERs";
                if (registration->IsRegistered(profile) && !registrar.bound(account) &&
                    (unbound.empty() || unbound.back() != seen))
                    unbound.push_back(seen);
                registrar.serve();
                return done();
            });
        };
        const auto registered = [&] { return std::count(rec.events.begin(), rec.events.end(), "registered"); };
        const auto logIn = [&](const std::string& user) {
            engine.profile(registrar.port(), user);
            account = user;
            registration->Register(profile);
        };
        registration->Register(profile);
        ASSERT_TRUE(pumpUntil([&] { return registered() == 1; })) << ::testing::PrintToString(rec.events);

        if (c.between != OtherAccount) registration->Unregister(profile);
        if (c.between != Logout) {
            logIn(b);
            ASSERT_TRUE(pumpUntil([&] { return registered() == 2; })) << ::testing::PrintToString(rec.events);
        }
        const auto withdrawalTaken = [&] {
            return std::any_of(registrar.taken().begin(), registrar.taken().end(),
                               [&](const auto& r) { return r.user == a && r.withdrawal; });
        };
        if (c.fault == AnsweredThenTakenLate) {
            ASSERT_TRUE(pumpUntil(withdrawalTaken));
        }
        const auto before = registered();
        logIn(a);
        // Settled: A registered again, its withdrawal taken, nothing held.
        ASSERT_TRUE(pumpUntil([&] { return registered() > before && withdrawalTaken() && !registrar.holding(); }))
            << ::testing::PrintToString(rec.events);
        EXPECT_TRUE(registration->IsRegistered(profile));
        EXPECT_TRUE(registrar.bound(a));
        EXPECT_EQ(unbound, std::vector<std::string>{});
        EXPECT_EQ(rec.events.back(), "registered") << ::testing::PrintToString(rec.events);
        // Nothing left for the engine's end to withdraw.
        registration->Unregister(profile);
        EXPECT_TRUE(pumpUntil([&] { return rec.events.back() == "cleared"; }));
    }
}

// An account logged out and in again whose withdrawal the registrar refuses
// (a challenge it refuses again, too brief, an error, unavailable) or takes
// without its answer ever arriving. What the withdrawal met is the
// withdrawal's: the host hears of the new registration alone, and a host that
// rebuilds the transport on a 503, as the call manager does, is not told to.
// The new REGISTER goes on with the account's Call-ID past every CSeq the
// withdrawal used, so the registrar orders the two; and whenever the engine
// says the account is registered, the registrar holds it.
TEST(SipLogout, ALoginHearsNothingOfWhatItsLogoutsWithdrawalMet) {
    struct Case {
        const char* name;
        int refused;   // 0: taken, and its answer lost
    };
    const std::string a = "1000101";
    for (const Case& c : {Case{"401 to the withdrawal and to its answer", 401}, Case{"423", 423}, Case{"500", 500},
                          Case{"503", 503}, Case{"never answered", 0}}) {
        SCOPED_TRACE(c.name);
        BindingRegistrar registrar;
        bool faulty = true;
        registrar.setFate([&](const BindingRegistrar::Request& r) {
            BindingRegistrar::Fate fate;
            if (faulty && r.user == a && r.withdrawal) {
                fate.refused = c.refused;
                fate.unanswered = c.refused == 0;
            }
            return fate;
        });
        // What the call manager does with a 503.
        struct ResetOnUnavailable : client::RegistrationObserver {
            client::SipEngine* engine = nullptr;
            void OnRegistrationProgress(client::SipProfile*) override {}
            void OnRegistrationSuccess(client::SipProfile*) override {}
            void OnRegistrationCleared(client::SipProfile*) override {}
            void OnRegistrationFailed(client::SipProfile*, int code, const char*) override {
                if (code == 503) engine->ResetTransport();
            }
        } resetter;
        TestEngine engine;
        resetter.engine = engine.get();
        engine->GetRegistrationManager()->AddObserver(&resetter);
        // The withdrawal never answered is given up in 2 s, not the stack's 32.
        static_cast<client::SofiaEngine*>(engine.get())->setTransactionTimeout(2000);
        auto& rec = engine.recorder();
        auto* registration = engine->GetRegistrationManager();
        auto* profile = engine.profile(registrar.port(), a);
        bool saidRegisteredUnbound = false;
        const auto pumpUntil = [&](const std::function<bool()>& done,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
            return engine.pumpUntil(
                [&] {
                    if (registration->IsRegistered(profile) && !registrar.bound(a)) saidRegisteredUnbound = true;
                    registrar.serve();
                    return done();
                },
                timeout);
        };
        registration->Register(profile);
        ASSERT_TRUE(pumpUntil([&] { return rec.has("registered"); })) << ::testing::PrintToString(rec.events);
        const auto heardBefore = rec.events.size();
        const auto receivedBefore = registrar.received().size();

        registration->Unregister(profile);
        registration->Register(profile);
        // The withdrawal, then the registration that follows it.
        const auto sinceLogout = [&] {
            return std::vector<BindingRegistrar::Request>(
                registrar.received().begin() + static_cast<std::ptrdiff_t>(receivedBefore), registrar.received().end());
        };
        const auto registeredAgain = [&] {
            const auto sent = sinceLogout();
            return std::any_of(sent.begin(), sent.end(), [](const auto& r) { return r.withdrawal; }) &&
                   !sent.back().withdrawal && registration->IsRegistered(profile);
        };
        ASSERT_TRUE(pumpUntil(registeredAgain)) << ::testing::PrintToString(rec.events);
        // Long enough for a rebuilt transport's withdrawal and REGISTER.
        pumpUntil([] { return false; }, std::chrono::milliseconds(1000));

        const std::vector<std::string> heard(rec.events.begin() + static_cast<std::ptrdiff_t>(heardBefore),
                                             rec.events.end());
        EXPECT_EQ(heard, (std::vector<std::string>{"progress", "registered"}));
        const auto sent = sinceLogout();
        ASSERT_FALSE(sent.empty());
        EXPECT_TRUE(sent.front().withdrawal);
        std::uint32_t withdrawalCSeq = 0;
        std::size_t lastWithdrawal = 0;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].callId, registrar.received().front().callId) << "REGISTER " << i << " since the logout";
            if (sent[i].withdrawal) {
                withdrawalCSeq = std::max(withdrawalCSeq, sent[i].cseq);
                lastWithdrawal = i;
            }
        }
        EXPECT_FALSE(sent.back().withdrawal) << "a withdrawal followed the new REGISTER";
        EXPECT_EQ(lastWithdrawal + 2, sent.size()) << "one REGISTER follows the withdrawal";
        EXPECT_GT(sent.back().cseq, withdrawalCSeq);
        EXPECT_FALSE(saidRegisteredUnbound) << "said registered while the registrar held nothing";
        EXPECT_TRUE(registration->IsRegistered(profile));
        EXPECT_TRUE(registrar.bound(a));

        // The next logout, taken, is heard as such.
        faulty = false;
        registration->Unregister(profile);
        EXPECT_TRUE(pumpUntil([&] { return rec.events.back() == "cleared"; })) << ::testing::PrintToString(rec.events);
        EXPECT_FALSE(registrar.bound(a));
    }
}

// A quick account switch that meets a REGISTER of the account's registration
// still on its way, its answer held back by the registrar: a refresh the host
// asked for (which the engine's own contact update resembles: the engine
// knows it is on its way), or one the stack sends unasked as the registration
// nears its end. The account is logged out (or not) and in again, with
// another account between (or not). Its registration may be withdrawn
// meanwhile, and that withdrawal's answer may come late or never, the
// registrar taking a late copy of it after whatever came meanwhile. Every
// REGISTER of the account keeps its Call-ID with a higher CSeq each time, so
// that the registrar orders them; and whenever the engine says the account is
// registered, the registrar holds it.
TEST(SipLogout, AQuickSwitchMeetingARegisterInFlightKeepsTheAccountBound) {
    enum Between { Logout, OtherAccount, LogoutThenOtherAccount };
    // Whose REGISTER is on its way: the host's refresh, or the stack's own as
    // the registration nears its end.
    enum InFlight { HostsRefresh, StacksRefresh };
    enum Fault { TakenLate, AnswerLost };
    struct Case {
        const char* name;
        Between between;
        InFlight inFlight;
        Fault fault;
    };
    const std::string a = "1000101", b = "2000202";
    const Case cases[] = {
        {"logout, B, A; withdrawal taken late", LogoutThenOtherAccount, HostsRefresh, TakenLate},
        {"logout, B, A; withdrawal's answer lost", LogoutThenOtherAccount, HostsRefresh, AnswerLost},
        {"B, A; withdrawal taken late", OtherAccount, HostsRefresh, TakenLate},
        {"B, A; withdrawal's answer lost", OtherAccount, HostsRefresh, AnswerLost},
        {"logout, A; withdrawal taken late", Logout, HostsRefresh, TakenLate},
        {"stack's refresh; logout, B, A; taken late", LogoutThenOtherAccount, StacksRefresh, TakenLate},
        {"stack's refresh; B, A; answer lost", OtherAccount, StacksRefresh, AnswerLost},
        {"stack's refresh; logout, A; taken late", Logout, StacksRefresh, TakenLate},
        {"stack's refresh; logout, A; answer lost", Logout, StacksRefresh, AnswerLost},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BindingRegistrar registrar;
        bool holdRegister = false, faulty = true;
        registrar.setFate([&](const BindingRegistrar::Request& r) {
            BindingRegistrar::Fate fate;
            if (r.user != a) return fate;
            if (r.withdrawal && faulty) {
                if (c.fault == TakenLate) fate.held = std::chrono::milliseconds(700);
                else fate.unanswered = true;
            } else if (holdRegister) {
                fate.held = std::chrono::milliseconds(400);
            }
            return fate;
        });
        TestEngine engine;
        // A withdrawal never answered is given up in 2 s, not the stack's 32.
        static_cast<client::SofiaEngine*>(engine.get())->setTransactionTimeout(2000);
        auto& rec = engine.recorder();
        auto* registration = engine->GetRegistrationManager();
        auto* profile = engine.profile(registrar.port(), a);
        std::string account = a;
        std::vector<std::string> unbound;
        const auto pumpUntil = [&](const std::function<bool()>& done,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
            return engine.pumpUntil(
                [&] {
                    const std::string seen =
                        account + " after " + std::to_string(registrar.taken().size()) + " REGISTERs taken";
                    if (registration->IsRegistered(profile) && !registrar.bound(account) &&
                        (unbound.empty() || unbound.back() != seen))
                        unbound.push_back(seen);
                    registrar.serve();
                    return done();
                },
                timeout);
        };
        const auto registered = [&] { return std::count(rec.events.begin(), rec.events.end(), "registered"); };
        const auto logIn = [&](const std::string& user) {
            engine.profile(registrar.port(), user);
            account = user;
            registration->Register(profile);
        };
        const auto ofA = [&] {
            std::vector<BindingRegistrar::Request> out;
            for (const auto& r : registrar.received())
                if (r.user == a) out.push_back(r);
            return out;
        };
        const auto log = [&] {
            std::string text;
            for (const auto& r : registrar.received())
                text += r.user + " " + r.callId + " " + std::to_string(r.cseq) +
                        (r.withdrawal ? " withdrawal\n" : "\n");
            return text + ::testing::PrintToString(rec.events);
        };
        // The stack refreshes a registration granted for 2 s within a second or two.
        if (c.inFlight == StacksRefresh) registrar.setGranted(2);
        registration->Register(profile);
        ASSERT_TRUE(pumpUntil([&] { return registered() == 1; })) << log();

        // A REGISTER of the registration on its way, its answer held back.
        holdRegister = true;
        registrar.setGranted(1800);
        if (c.inFlight == HostsRefresh) registration->Refresh(profile);
        ASSERT_TRUE(pumpUntil([&] { return ofA().size() == 2; })) << log();
        holdRegister = false;

        if (c.between != OtherAccount) registration->Unregister(profile);
        if (c.between != Logout) logIn(b);
        logIn(a);
        // Settled: A registered again, nothing of it held, its withdrawals
        // (if any) answered or given up.
        ASSERT_TRUE(pumpUntil([&] {
            return rec.events.back() == "registered" && !registrar.holding() && registration->IsRegistered(profile);
        })) << log();
        pumpUntil([] { return false; }, std::chrono::milliseconds(1500));
        EXPECT_TRUE(registration->IsRegistered(profile)) << log();
        EXPECT_TRUE(registrar.bound(a)) << log();
        EXPECT_EQ(unbound, std::vector<std::string>{}) << log();
        const auto sent = ofA();
        for (std::size_t i = 1; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].callId, sent.front().callId) << "REGISTER " << i << "\n" << log();
            EXPECT_GT(sent[i].cseq, sent[i - 1].cseq) << "REGISTER " << i << "\n" << log();
        }
        EXPECT_FALSE(sent.back().withdrawal) << log();
        // Nothing left for the engine's end to withdraw.
        faulty = false;
        registration->Unregister(profile);
        EXPECT_TRUE(pumpUntil([&] { return rec.events.back() == "cleared"; })) << log();
    }
}

// The host logs an account in and ends the engine in the same turn (an app
// closing as it switches accounts): the engine sends nothing new as it ends,
// so the account is not left bound with nothing to withdraw it; an account
// it had registered is withdrawn.
TEST(SipLogout, AnAccountLoggedInAsTheEngineEndsIsNeverRegistered) {
    const std::string a = "1000101", b = "2000202";
    for (const bool aRegistered : {false, true}) {
        SCOPED_TRACE(aRegistered ? "B replaces registered A" : "B alone");
        BindingRegistrar registrar;
        registrar.setFate([](const BindingRegistrar::Request&) { return BindingRegistrar::Fate{}; });
        auto engine = std::make_unique<TestEngine>();
        auto* registration = (*engine)->GetRegistrationManager();
        auto* profile = engine->profile(registrar.port(), a);
        if (aRegistered) {
            registration->Register(profile);
            ASSERT_TRUE(engine->pumpUntil([&] {
                registrar.serve();
                return engine->recorder().has("registered");
            }));
        }
        engine->profile(registrar.port(), b);
        registration->Register(profile);
        // The registrar answers while the engine ends, as one of its own would.
        std::atomic<bool> ended{false};
        std::thread serving([&] {
            while (!ended) {
                registrar.serve();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        engine.reset();
        ended = true;
        serving.join();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < deadline) {
            registrar.serve();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (const auto& r : registrar.received())
            EXPECT_TRUE(r.user == a || r.withdrawal) << "a REGISTER of " << r.user << " left as the engine ended";
        EXPECT_FALSE(registrar.bound(b));
        EXPECT_FALSE(registrar.bound(a));
    }
}

}  // namespace
}  // namespace pellix::test
