// SipEngineManager with its engine, against sipp and loopback listeners.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "PellixSipCallManager/SipEngineManager.h"
#include "PellixSipCallManager/SipEngineUIDelegates.h"
#include "SipEngineSDK/CallMedia.h"
#include "SipTestKit.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Reachability.h"
#include "platform/RunLoop.h"

namespace pellix::test {
namespace {

using client::Call;
using client::textOf;

// The manager is one per process: the first test that needs it starts it on
// loopback, and every test leaves its delegates as it found them.
SipEngineManager& startedManager() {
    // isInitialized() guards the whole set-up, so the reachability host, bind address and media
    // factory are set only before the process's one start; every later test reuses the engine as
    // it stands.
    auto& m = *SipEngineManager::sharedInstance();
    if (!m.isInitialized()) {
        SipEngineManager::setReachabilityHostName("localhost");
        client::setText(SipEngineManager::config().transport.ipv4BindAddress, "127.0.0.1");
        // These tests are about signalling: null media, which the start-up
        // keeps as a host's own choice (it installs GStreamer only when no
        // backend is set; this machine may have no sound device).
        client::media::setCallMediaFactory(
            [](const client::media::MediaSettings& s) { return client::media::makeNullCallMedia(s); });
        m.initializeSipEngineManager();
    }
    return m;
}

// Pumps the main run loop, where the manager delivers its delegate reports, and returns whether
// done() became true within `seconds` (10 by default). An always-false predicate turns it into a
// plain wait, as at the 0.5 s and 0.2 s pumps below.
bool runMainUntil(const std::function<bool()>& done, double seconds = 10) {
    return platform::RunLoop::main()->runUntil(done, seconds);
}

// Registration and call reports apart: an account left registering by an
// earlier test of the process may report while a call test runs.
struct Reports : SipEngineUIRegistrationDelegate, SipEngineUICallDelegate {
    // Reports in arrival order. Tests compare these vectors exactly, so the wording of each entry
    // is part of what they assert.
    std::vector<std::string> seen;       // registration
    std::vector<std::string> calls;
    // Searches both lists. A registration failure reads "failed 503", while a call failure reads
    // "call failed 503", so the two never match the same string.
    bool has(const std::string& s) const {
        return std::find(seen.begin(), seen.end(), s) != seen.end() ||
               std::find(calls.begin(), calls.end(), s) != calls.end();
    }
    void OnRegistrationProgress(client::SipProfile*) override { seen.push_back("progress"); }
    void OnRegistrationSucess(client::SipProfile*) override { seen.push_back("success"); }
    void OnRegistrationCleared(client::SipProfile*) override { seen.push_back("cleared"); }
    // The code is appended in decimal: code 503 gives "failed 503", the string the registration
    // tests wait for.
    void OnRegisterationFailed(client::SipProfile*, std::int64_t c, const std::optional<std::string>&) override {
        seen.push_back("failed " + std::to_string(c));
    }
    // Direction, id (or "nil" when absent) and video flag are appended as numbers: a call to
    // "2001" with d 1 and video true gives "new 1 2001 1".
    void OnNewCall(Call*, std::int32_t d, const std::optional<std::string>& id, bool v) override {
        calls.push_back("new " + std::to_string(d) + " " + id.value_or("nil") + " " + std::to_string(v));
    }
    void OnCallCancel(Call*) override { calls.push_back("cancel"); }
    void OnCallFailed(Call*, std::int64_t c, const std::optional<std::string>&) override {
        calls.push_back("call failed " + std::to_string(c));
    }
    void OnCallRejected(Call*, std::int64_t c, const std::optional<std::string>&) override {
        calls.push_back("rejected " + std::to_string(c));
    }
    void OnCallProcessing(Call*) override { calls.push_back("processing"); }
    void OnCallRinging(Call*) override { calls.push_back("ringing"); }
    // Both flags are appended as 0 or 1: v true and d false give "connected 1 0".
    void OnCallConnected(Call*, bool v, bool d) override {
        calls.push_back("connected " + std::to_string(v) + " " + std::to_string(d));
    }
    void OnCallEnded(Call*) override { calls.push_back("ended"); }
    // Pause, resume, remote-update and refer reports record nothing, so they never show in the
    // sequences the tests compare.
    void OnCallPausing(Call*) override {}
    void OnCallPaused(Call*) override {}
    void OnCallResuming(Call*) override {}
    void OnCallResumed(Call*) override {}
    void OnCallRemoteUpdating(Call*) override {}
    void OnCallRemoteUpdated(Call*) override {}
    void OnCallReferAccepted(Call*) override {}
    void OnCallReferRejected(Call*) override {}
    // The stream type is appended as a number; the call test expects "media 1" and then "media 2".
    void OnMediaStreamReady(Call*, std::int32_t t) override { calls.push_back("media " + std::to_string(t)); }
    void OnReceiveDtmf(Call*, const std::optional<std::string>& t) override { calls.push_back("dtmf " + t.value_or("")); }
};

// SetUp attaches one Reports object as both delegates. TearDown detaches them before `reports` is
// destroyed, so the long-lived manager never keeps a pointer into a finished fixture.
class Manager : public ::testing::Test {
protected:
    void SetUp() override {
        m = &startedManager();
        m->setRegistrationDelegate(&reports);
        m->setCallDelegate(&reports);
    }
    void TearDown() override {
        m->setRegistrationDelegate(nullptr);
        m->setCallDelegate(nullptr);
        // Hangs up any call a test left behind, so the next test starts with no current call. The
        // delegates are detached first, so no report this causes reaches this fixture.
        m->hangUpCurrentCall();
        // Restores the default sink, which drops the capturing lambda that refers to a test-local
        // vector.
        platform::Log::setSink({});
    }
    // Wraps the long configure call. Only account, password, domain, transport, expiry, video type
    // and the six STUN and relay strings vary; every other argument is fixed. The defaults are
    // transport 0, expiry 1800 and video type 0.
    void loadConfigure(const std::string& account, const std::optional<std::string>& password,
                       const std::string& domain, std::int64_t transport = 0, std::int64_t expire = 1800,
                       std::int64_t videoType = 0, const std::vector<std::string>& stun = {"", "", "", "", "", ""}) {
        m->loadConfigureWithSipAccount(account, "", password, domain, false, "", transport, false, false, expire, "",
                                       true, videoType, stun[0], stun[1], stun[2], stun[3], stun[4], stun[5]);
    }
    SipEngineManager* m = nullptr;
    Reports reports;
};

// Runs in a death-test child, so the singleton starts fresh. Every failed check prints to stderr
// and ends the child with status 1; gtest only checks for exit status 0.
TEST(SipEngineManagerStartUp, StartsOncePostsOnceAndStaysDownAfterShutdown) {
    // The "threadsafe" style re-executes the test binary for the child instead of forking the
    // current process, which may already run engine threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process: the manager is a singleton for the life of one.
    EXPECT_EXIT(
        {
            auto fail = [](const char* what) {
                std::fprintf(stderr, "FAILED: %s\n", what);
                // _Exit ends the child without running static destructors or atexit handlers, so
                // the half-started singleton is never torn down.
                std::_Exit(1);
            };
            auto& m = *SipEngineManager::sharedInstance();
            m.setRegistrationDelegate(reinterpret_cast<SipEngineUIRegistrationDelegate*>(8));
            int posted = 0;
            bool delegatesClearedBeforePost = false;
            platform::NotificationCenter::defaultCenter().addObserverWithOwner(
                &posted, kSipEngineManager_InitializeSuccess_Notification, nullptr, [&](const platform::Notification&) {
                    // Counts each post and records whether both delegates were already null.
                    // Because a non-null registration delegate was set just before, a true value
                    // shows that start-up cleared it before posting.
                    ++posted;
                    delegatesClearedBeforePost = m.registrationDelegate() == nullptr && m.callDelegate() == nullptr;
                });
            SipEngineManager::setReachabilityHostName("localhost");
            client::setText(SipEngineManager::config().transport.ipv4BindAddress, "127.0.0.1");
            m.initializeSipEngineManager();
            auto& c = SipEngineManager::config();
            if (posted != 1 || !delegatesClearedBeforePost) fail("one notification, delegates nil");
            if (!m.gainSipEngine() || m.connectivity() == 2) fail("engine started, loopback reachable");
            if (c.transport.udpPort != 0 || c.transport.tcpPort != 0 || c.transport.tlsPort != 0 ||
                !c.transport.enableIPv4 || c.transport.enableIPv6)
                fail("transport");
            if (textOf(c.media.audioCodecs) != "g729,pcma,pcmu" || !c.log.enabled || c.log.level != -1 ||
                c.media.rtpTimeoutMs != 10000)
                fail("record");
            std::string ua = textOf(c.userAgent);
            if (ua.rfind("iOS Client 1.0 (", 0) != 0 || ua.size() > 63) fail("user agent");
            m.initializeSipEngineManager();
            if (posted != 1) fail("second start posted");
            m.terminateSipEngine();
            if (m.gainSipEngine() || !m.isInitialized()) fail("shutdown");
            m.handleTimer();
            m.configureDNS();
            m.resetTransport();
            m.initializeSipEngineManager();
            if (m.gainSipEngine() || posted != 1) fail("restarted after shutdown");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A host that ends the engine from inside one of its reports (it logs out
// from its "ended" handler, say) hears nothing more, as when it ends the
// engine elsewhere, and nothing is freed under the report (under ASan a use
// after free ends the process). Run in a fresh process: an ended engine
// stays down for the process.
struct EndingHost : Reports {
    // The report that ends the engine: "new", "connected" or "ended".
    std::string at;          // the report that ends the engine
    // Also serves as a once-only flag: end() returns early once heard is non-zero. Each override
    // appends through the base class first, so after the engine ends, heard is at least 1.
    std::size_t heard = 0;   // reports heard when it did
    // Only the first matching report ends the engine. Reports of other kinds are recorded and pass
    // through.
    void end(const std::string& report) {
        if (report != at || heard != 0) return;
        heard = calls.size();
        SipEngineManager::sharedInstance()->terminateSipEngine();
    }
    void OnNewCall(Call* c, std::int32_t d, const std::optional<std::string>& id, bool v) override {
        Reports::OnNewCall(c, d, id, v);
        end("new");
    }
    void OnCallConnected(Call* c, bool v, bool d) override {
        Reports::OnCallConnected(c, v, d);
        end("connected");
    }
    void OnCallEnded(Call* c) override {
        Reports::OnCallEnded(c);
        end("ended");
    }
};

// Runs in a death-test child: it places a call to a sipp callee that answers and then sends BYE,
// and waits up to 20 s for the chosen report. The half-second pump afterwards catches any report
// delivered late.
[[noreturn]] void endEngineInsideReport(const std::string& report) {
    auto fail = [](const std::string& what) {
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
        std::_Exit(1);
    };
    EndingHost host;
    host.at = report;
    auto& m = startedManager();
    m.setCallDelegate(&host);
    auto callee = Sipp::server("uas_answer_bye");
    auto* profile = m.gainCurrentSipProfile();
    profile->SetUserName("1001");
    // The domain names the callee's loopback port, so the call to "2001" goes straight to sipp.
    profile->SetDomain(("127.0.0.1:" + std::to_string(callee->port())).c_str());
    if (!m.makeCall("2001", false, "")) fail("no call placed");
    if (!runMainUntil([&] { return host.heard != 0; }, 20)) fail("never reported " + report + ": " + callee->errors());
    runMainUntil([] { return false; }, 0.5);
    if (m.gainSipEngine()) fail("the engine is still there");
    // A size equal to `heard` means no report arrived after the engine ended; otherwise the last
    // one is named.
    if (host.calls.size() != host.heard) fail("heard after the engine ended: " + host.calls.back());
    // Destroyed explicitly because the _Exit below runs no destructors.
    callee.reset();
    std::_Exit(0);
}

TEST(SipEngineManagerShutdown, EndedFromInsideAReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // SCOPED_TRACE labels which report's child failed; each report gets its own child process.
    for (const std::string report : {"new", "connected", "ended"}) {
        SCOPED_TRACE(report);
        EXPECT_EXIT(endEngineInsideReport(report), ::testing::ExitedWithCode(0), "");
    }
}

// Calls the reachability callback directly with flag sets, then checks the connectivity code, the
// static reachability answer and the exact log lines captured through the sink.
TEST_F(Manager, ReachabilityVerdicts) {
    std::vector<std::string> lines;
    platform::Log::setSink([&](std::string_view l) { lines.emplace_back(l); });
    int port = 0;
    int listener = listenLoopback(port);
    // Down verdicts connect here. The accept loop below reads what they send.
    SipEngineManager::setNetworkKickAddress("127.0.0.1:" + std::to_string(port));
    using R = platform::Reachability;
    struct Case {
        std::uint32_t flags;
        const char* verdict;   // the log line before the last, or none
        std::int64_t connectivity;
        bool reachable;
    };
    // The cases run in order and share the manager's state. The third reports "Changed" because
    // the second left wifi; the fourth repeats the third and logs no verdict. Connectivity 2 means
    // down, 1 wwan and 0 wifi.
    const Case cases[] = {
        {0, "Network connectivity [DOWN] !", 2, false},
        {R::kReachable, "Network connectivity [UP] !", 0, true},
        {R::kReachable | R::kIsWWAN, "Network connectivity now [Changed] !", 1, true},
        {R::kReachable | R::kIsWWAN, nullptr, 1, true},
        {R::kReachable | R::kConnectionOnDemand, "Network connectivity [DOWN] !", 2, false},
        {R::kIsLocalAddress, "Network connectivity [UP] !", 0, true},   // the reachable bit itself is not asked
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        lines.clear();
        networkReachabilityCallBack(nullptr, c.flags, m);
        EXPECT_EQ(m->connectivity(), c.connectivity);
        EXPECT_EQ(SipEngineManager::networkIsReachable(), c.reachable);
        ASSERT_FALSE(lines.empty());
        char flagLine[64];
        // The flags are logged in lowercase hexadecimal through %x.
        std::snprintf(flagLine, sizeof(flagLine), "[PellixSDK Debug]: Network connection flag [%x]", c.flags);
        EXPECT_EQ(lines.front(), flagLine);
        // A down verdict logs no type line. Otherwise 1 logs "wwan" and 0 logs "wifi".
        bool down = c.connectivity == 2;
        std::vector<std::string> expected = {flagLine};
        if (c.verdict) expected.push_back(std::string("[PellixSDK Debug]: ") + c.verdict);
        if (!down)
            expected.push_back(std::string("[PellixSDK Debug]: New network connectivity  of type [") +
                               (c.connectivity == 1 ? "wwan" : "wifi") + "]");
        EXPECT_EQ(lines, expected);
    }
    // Each down verdict woke the network with five bytes to the LAN address.
    for (int i = 0; i < 2; ++i) {
        // The 5 s receive timeouts make a missing connection, or a sender that never closes, fail
        // the test instead of hanging it.
        timeval tv{5, 0};
        setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        // Two connections are accepted because two cases (flags 0 and reachable-on-demand) give a
        // down verdict.
        int conn = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(conn, 0);
        setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        std::string got;
        char buf[16];
        ssize_t n;
        while ((n = ::recv(conn, buf, sizeof(buf), 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
        EXPECT_EQ(got, "hello");
        ::close(conn);
    }
    ::close(listener);
    // Cleared so that down verdicts in later tests do not connect to the listener just closed.
    SipEngineManager::setNetworkKickAddress("");
}

TEST_F(Manager, AccountRegistersWithDigestAndUnregisters) {
    auto registrar = Sipp::server("register_digest");
    // Video type 2 is passed; the checks below expect the video codec list "H264".
    loadConfigure("1001", "secret", "127.0.0.1:" + std::to_string(registrar->port()), 0, 1800, 2);
    ASSERT_TRUE(runMainUntil([&] { return reports.has("success"); })) << registrar->errors();
    EXPECT_EQ(reports.seen.front(), "progress");
    EXPECT_TRUE(m->isSipRegistered());
    auto* profile = m->gainCurrentSipProfile();
    EXPECT_EQ(profile->Name(), "main_profile");
    EXPECT_EQ(textOf(profile->authName), "1001") << "no auth name: the account";
    EXPECT_TRUE(profile->persistentContact);
    // The audio codec list now differs from the start-up list "g729,pcma,pcmu" checked in the
    // start-up test.
    EXPECT_EQ(textOf(SipEngineManager::config().media.audioCodecs), "g729,PCMU,PCMA");
    EXPECT_EQ(textOf(SipEngineManager::config().media.videoCodecs), "H264");
    m->deRegisterSipAccount();
    ASSERT_TRUE(runMainUntil([&] { return reports.has("cleared"); })) << registrar->errors();
    EXPECT_FALSE(m->isSipRegistered());
    // wait() returns sipp's exit status; 0 means the scenario ran to its end.
    EXPECT_EQ(registrar->wait(), 0) << registrar->errors();
}

// The profile is the device's, kept from one account to the next: an account
// with the proxy switched off goes to its own registrar, not through a proxy
// an earlier account named.
TEST_F(Manager, AProxySwitchedOffIsNotUsedByTheNextAccount) {
    // Nothing listens on a free port, so a REGISTER sent there is expected to end in a 503 failure
    // report. Both the domain and the proxy name it, with the proxy switched on.
    const std::string closed = "127.0.0.1:" + std::to_string(freeUdpPort());
    m->loadConfigureWithSipAccount("1002", "", std::string("secret"), closed, true, closed, 0, false, false, 1800, "",
                                   true, 0, "", "", "", "", "", "");
    ASSERT_TRUE(runMainUntil([&] { return reports.has("failed 503"); }));
    // Clears the earlier account's reports, so the checks below see only the next account's.
    reports.seen.clear();
    auto registrar = Sipp::server("register_digest");
    // The default call passes the proxy switched off with an empty proxy. Success here shows the
    // REGISTER went to this registrar and not to the closed proxy the shared profile last held.
    loadConfigure("1001", "secret", "127.0.0.1:" + std::to_string(registrar->port()));
    ASSERT_TRUE(runMainUntil([&] { return reports.has("success"); })) << registrar->errors();
    m->deRegisterSipAccount();
    ASSERT_TRUE(runMainUntil([&] { return reports.has("cleared"); })) << registrar->errors();
    EXPECT_EQ(registrar->wait(), 0) << registrar->errors();
}

// Logging out before the registrar has answered: the answer's registration
// is withdrawn at once, and the host hears the account cleared, never
// registered.
TEST_F(Manager, LogoutBeforeTheRegistrarAnswersWithdrawsTheRegistration) {
    // Waits until the first REGISTER appears in sipp's log, so the logout below happens while the
    // registrar's answer is still pending.
    auto registrar = Sipp::server("register_late_and_withdraw");
    loadConfigure("1001", "secret", "127.0.0.1:" + std::to_string(registrar->port()));
    ASSERT_TRUE(runMainUntil([&] { return registrar->messages().find("REGISTER sip:") != std::string::npos; }))
        << registrar->errors();
    m->deRegisterSipAccount();
    ASSERT_TRUE(runMainUntil([&] { return reports.has("cleared"); })) << registrar->messages();
    EXPECT_EQ(registrar->wait(), 0) << registrar->errors();
    // The last REGISTER (after the first and its retransmissions) withdraws.
    const std::string log = registrar->messages();
    // The leading newline limits matches to request lines; a header such as "CSeq: 1 REGISTER"
    // does not match.
    const auto last = log.rfind("\nREGISTER sip:");
    ASSERT_NE(last, std::string::npos) << log;
    EXPECT_NE(log.find("Expires: 0", last), std::string::npos) << log;
    // The exact sequence shows "success" was never reported.
    EXPECT_EQ(reports.seen, (std::vector<std::string>{"progress", "cleared"}));
    EXPECT_FALSE(m->isSipRegistered());
}

// A registration starts only with a non-empty account, a non-empty domain and a password present.
// An empty string counts as present; nullopt does not.
TEST_F(Manager, WhatRegistrationNeedsAndWhatTheProfileKeeps) {
    std::string closed = "127.0.0.1:" + std::to_string(freeUdpPort());
    struct Case {
        const char* account;
        std::optional<std::string> password;
        std::string domain;
        bool registers;
    };
    const Case cases[] = {
        {"1001", std::string(), closed, true},   // an empty password is a password
        {"1001", std::nullopt, closed, false},
        {"", std::string("x"), closed, false},
        {"1001", std::string("x"), "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.account) + " " + (c.password ? "pw" : "nil") + " " + c.domain);
        reports.seen.clear();
        loadConfigure(c.account, c.password, c.domain);
        // Registering cases wait up to 10 s for two reports. The others wait only 0.3 s, since
        // they should report nothing.
        runMainUntil([&] { return reports.seen.size() >= 2; }, c.registers ? 10 : 0.3);
        if (c.registers) EXPECT_EQ(reports.seen, (std::vector<std::string>{"progress", "failed 503"}));
        else EXPECT_TRUE(reports.seen.empty());
    }
    // The same profile, overwritten field by field.
    loadConfigure("1001", "x", closed, 5, 600);
    auto* p = m->gainCurrentSipProfile();
    EXPECT_EQ(p->transport, 2) << "an unknown transport is stored as 2";
    EXPECT_EQ(p->expires, 600);
    // Transport 1 is kept as given, while expiry 0 leaves the earlier 600 in place.
    loadConfigure("1001", "x", closed, 1, 0);
    EXPECT_EQ(p->transport, 1);
    EXPECT_EQ(p->expires, 600) << "expiry 0 keeps the earlier one";
    // Every configuration returns the same profile pointer, so p stays valid for these checks.
    EXPECT_EQ(m->gainCurrentSipProfile(), p);
    // Pumps briefly so the reports these attempts cause are delivered while this fixture's
    // delegates are still attached.
    runMainUntil([] { return false; }, 0.2);
}

TEST_F(Manager, VideoPresetsAndStunAndRelaySettings) {
    struct Preset {
        std::int64_t type;
        int w, h;
        float bitrate, fps;
    };
    // Types 0 to 3 each select their own size, bitrate and rate. Types 4 and -1 give 320x240, 256
    // and 15, the same as type 0.
    for (const auto& p : {Preset{0, 320, 240, 256, 15}, Preset{1, 352, 288, 384, 15}, Preset{2, 640, 480, 512, 17},
                          Preset{3, 1280, 720, 1024, 20}, Preset{4, 320, 240, 256, 15}, Preset{-1, 320, 240, 256, 15}}) {
        // With an empty account and domain no registration starts (see the previous test); only
        // the video and STUN settings are applied.
        loadConfigure("", "", "", 0, 0, p.type);
        auto size = SipEngineManager::gainVideoSize();
        // Compared as one vector, so a mismatch prints all four values together.
        EXPECT_EQ(std::vector<float>({float(size.width), float(size.height), SipEngineManager::gainBitrate(),
                                      SipEngineManager::gainFrameRate()}),
                  std::vector<float>({float(p.w), float(p.h), p.bitrate, p.fps}))
            << p.type;
    }

    auto& media = SipEngineManager::config().media;
    struct Stun {
        std::vector<std::string> args;   // stun, port, relay, relay port, relay user, relay password
        const char* host;
        int port;
        const char* user;
        const char* password;
    };
    // With an empty port, the port keeps the 1 set before. A relay with a user replaces the server
    // and port with the relay's; a relay without a user changes nothing. A port of 70000 is stored
    // as 70000 & 0xffff = 4464.
    const Stun cases[] = {
        {{"stun.test", "3478", "", "", "", ""}, "stun.test", 3478, "", ""},
        {{"stun.test", "", "", "", "", ""}, "stun.test", 1, "", ""},
        {{"stun.test", "3478", "relay.test", "5349", "u", "p"}, "relay.test", 5349, "u", "p"},
        {{"", "", "relay.test", "5349", "", "p"}, "before", 1, "", ""},   // no relay user: nothing changes
        {{"", "", "relay.test", "", "u", ""}, "relay.test", 1, "u", ""},
        {{"stun.test", "70000", "", "", "", ""}, "stun.test", 70000 & 0xffff, "", ""},
    };
    for (const auto& c : cases) {
        // Reset before each case, so any field the case leaves unchanged shows as "before", 1, or
        // an empty string.
        client::setText(media.stunServer, "before");
        media.stunPort = 1;
        client::setText(media.relayUserName, "");
        client::setText(media.relayPassword, "");
        loadConfigure("", "", "", 0, 0, 0, c.args);
        EXPECT_EQ(textOf(media.stunServer), c.host) << c.args[0] << "/" << c.args[2];
        EXPECT_EQ(media.stunPort, c.port);
        EXPECT_EQ(textOf(media.relayUserName), c.user);
        EXPECT_EQ(textOf(media.relayPassword), c.password);
    }
    // Stays off after every case, including those that name a STUN server.
    EXPECT_FALSE(media.enableStun);
}

TEST_F(Manager, CallPlacedThroughTheManagerReachesTheDelegateAndEnds) {
    // The sipp scenario answers the call and then sends BYE itself.
    auto callee = Sipp::server("uas_answer_bye");
    auto* profile = m->gainCurrentSipProfile();
    profile->SetUserName("1001");
    profile->SetDomain(("127.0.0.1:" + std::to_string(callee->port())).c_str());
    // An earlier test may have left the shared profile on TCP, whose calls
    // to the account's server go over TCP; this callee is on UDP.
    profile->transport = client::SipProfile::kUdp;
    Call* call = m->makeCall("2001", true, "unused");
    ASSERT_NE(call, nullptr);
    // inCalling() becomes true once the call is connected.
    ASSERT_TRUE(runMainUntil([&] { return m->inCalling(); })) << callee->errors();
    // While a call is up, makeCall returns the existing call instead of placing a second one.
    EXPECT_EQ(m->makeCall("2002", false, ""), call) << "no second call while one is connected";
    ASSERT_TRUE(runMainUntil([&] { return reports.has("ended"); })) << callee->errors();
    EXPECT_EQ(m->currentCall(), nullptr);
    // Exact order of the call reports: a call to 2001 with direction 1 and video 1, connected with
    // video 1, then two media streams and the end.
    EXPECT_EQ(reports.calls, (std::vector<std::string>{"new 1 2001 1", "processing", "ringing", "connected 1 0",
                                                      "media 1", "media 2", "ended"}));
    EXPECT_EQ(callee->wait(), 0) << callee->errors();
    std::string log = callee->messages();
    // The INVITE carries both custom headers and the user-agent prefix that the start-up test
    // checked.
    EXPECT_NE(log.find("X-MyHeader1: MyValue1"), std::string::npos);
    EXPECT_NE(log.find("X-MyHeader2: MyValue2"), std::string::npos);
    EXPECT_NE(log.find("User-Agent: iOS Client 1.0 ("), std::string::npos);
}

}  // namespace
}  // namespace pellix::test
