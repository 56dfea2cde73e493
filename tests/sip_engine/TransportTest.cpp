// SIP over TCP and TLS: a profile that asks for either registers and calls
// over it. The registrar and door station is sipp over TCP; for TLS it sits
// behind a TLS front whose certificate the test CA issued, the CA being the
// system's trust store for this process.
#include <gtest/gtest.h>

#include <regex>

#include "SipEngineSDK/SofiaEngine.h"
#include "SipTestKit.h"
#include "support/TestCerts.h"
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

// Over TLS the registrar's certificate must chain to the system's trust
// store and, for a registrar named by a DNS name, name it: one nobody we
// trust issued, one out of date, or one for another host fails the
// registration before a byte of SIP is sent, and the host hears so at once
// (well within SIP's 32 s transaction time-out), with the reason.
TEST(SipTransports, ARegistrarWhoseCertificateIsNotTrustedGetsNoRegister) {
    auto& certs = TestCerts::processWideAsSystemStore();
    struct Case {
        const TestCerts::Pair* pair;
        const char* host;
        const char* reason;
    };
    for (const Case& c : {Case{&certs.selfSigned, "127.0.0.1", "self-signed"}, Case{&certs.expired, "127.0.0.1", "expired"},
                          Case{&certs.wrongHost, "localhost", "hostname mismatch"}}) {
        SCOPED_TRACE(c.pair->cert);
        TlsFront front(*c.pair);
        auto peer = building(&front);
        TestEngine engine;
        auto& rec = engine.recorder();
        auto* profile = engine.profile(front.port());
        profile->SetDomain((std::string(c.host) + ":" + std::to_string(front.port())).c_str());
        profile->transport = SipProfile::kTls;
        engine->GetRegistrationManager()->Register(profile);
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.events.size() > 1; }))
            << rec.events.size() << " " << peer->messages() << front.output();
        EXPECT_EQ(rec.events.back().rfind("failed 503 Certificate refused: ", 0), 0u) << rec.events.back();
        EXPECT_NE(rec.events.back().find(c.reason), std::string::npos) << rec.events.back();
        EXPECT_FALSE(rec.has("registered"));
        engine.pumpFor(std::chrono::milliseconds(300));
        EXPECT_EQ(count(peer->messages(), "REGISTER sip:"), 0) << peer->messages();
        EXPECT_EQ(rec.events.size(), 2u) << "one failure, heard once: " << ::testing::PrintToString(rec.events);
    }
}

}  // namespace
}  // namespace pellix::test
