/*
 * Drives the engine's outgoing calls against scripted SIPp callees and checks three things: the
 * exact sequence of call states the host hears, the error codes, and the SIP text the callee
 * logged. Each test starts a `Sipp::server` scenario and points a `TestEngine` profile at its
 * port. It places a call with `MakeCall`, then pumps the engine until the recorder shows the
 * awaited state, so every report arrives from the pump and never from inside the call. At the end,
 * `wait()` returning 0 confirms that the far end's script ran to completion.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "SipEngineSDK/CallMedia.h"
#include "SipTestKit.h"

namespace pellix::test {
namespace {

using client::Call;

// The callee answers and then hangs up itself, so the call ends with no `Hangup` from our side;
// the sixth `MakeCall` argument is true here, and the checks below show it puts video in the
// offer.
TEST(SipOutgoingCall, AnsweredCallRunsThroughItsStatesAndEndsOnTheFarEndsBye) {
    auto callee = Sipp::server("uas_answer_bye");
    TestEngine engine;
    auto* profile = engine.profile(callee->port());
    Call* call = engine->GetCallManager()->MakeCall(profile, "2001", "ios-app", false, 1, true, 0, {});
    ASSERT_NE(call, nullptr);
    // Reports must come only from pumping, so right after `MakeCall` returns the recorder has to
    // be empty.
    EXPECT_TRUE(engine.recorder().states.empty()) << "reported from inside MakeCall";
    ASSERT_TRUE(engine.pumpUntil([&] { return engine.recorder().reached(Call::kConnected); })) << callee->errors();
    // The whole sequence of state values is compared in order, so an extra, missing or reordered
    // report fails here.
    EXPECT_EQ(engine.recorder().states, (std::vector<int>{0, 4, 5, 6}));
    EXPECT_EQ(call->GetDirection(), Call::kOutgoing);
    EXPECT_TRUE(call->SupportVideo());
    EXPECT_STREQ(call->RemoteId(), "2001");
    // Media reports follow the connected report, so they need a pump of their own.
    ASSERT_TRUE(engine.pumpUntil([&] { return engine.recorder().media.size() == 2; }));
    EXPECT_EQ(engine.recorder().media, (std::vector<int>{client::kAudioStream, client::kVideoStream}));

    ASSERT_TRUE(engine.pumpUntil([&] { return engine.recorder().reached(Call::kEnded); })) << callee->errors();
    EXPECT_EQ(callee->wait(), 0) << callee->errors();
    // A short pump lets the ended call leave the manager's list before it is checked as empty.
    engine.pumpFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(engine->GetCallManager()->GetCalls().empty());

    // The offer: the codecs the host switched on that can be encoded, in its order.
    std::string log = callee->messages();
    // The log holds every message; the search starts at the outgoing INVITE and stops at the
    // dashed separator line that ends it, so later messages cannot satisfy the checks.
    auto invite = log.substr(log.find("INVITE sip:2001@127.0.0.1"));
    invite = invite.substr(0, invite.find("-----"));
    EXPECT_NE(invite.find("m=audio "), std::string::npos) << invite;
    // The media line has to end with exactly payload types 0 and 8, so no further audio format can
    // have been appended.
    EXPECT_NE(invite.find(" RTP/AVP 0 8\r\n"), std::string::npos) << invite;
    EXPECT_EQ(invite.find("G729"), std::string::npos) << "offered without an encoder";
    EXPECT_NE(invite.find("m=video "), std::string::npos);
    EXPECT_NE(invite.find("a=rtpmap:96 H264/90000"), std::string::npos);
    EXPECT_NE(invite.find("Subject: ios-app"), std::string::npos);
}

TEST(SipOutgoingCall, ConnectedIsReportedWithTheAgreedVideoBeforeTheMediaStart) {
    // Starting real media takes tens of milliseconds; the host hears of the
    // connected call first, already knowing whether it has video.
    auto applied = std::make_shared<int>(0);
    // The counter sits behind a `shared_ptr` so that the callback kept by the media object and the
    // loop body read one count; it is reset to zero for each case.
    NullMediaWatchingPlans media([applied](const client::media::StreamPlan&) { ++*applied; });
    struct Case {
        const char* scenario;
        bool video;
        int streams;
    };
    // The two cases differ only in whether the answer accepts video, which changes what
    // `SupportVideo` says at connect and how many streams get reported.
    for (const Case& c : {Case{"uas_answer_video", true, 2}, Case{"uas_answer_audio_only", false, 1}}) {
        SCOPED_TRACE(c.scenario);
        *applied = 0;
        auto callee = Sipp::server(c.scenario);
        TestEngine engine;
        auto& rec = engine.recorder();
        // The value -1 stays put if no connected report is ever seen, so the check below fails
        // instead of passing on a default of 0.
        int appliedAtConnect = -1;
        bool videoAtConnect = false;
        rec.onState = [&](Call* connected, Call::CallState state) {
            if (state != Call::kConnected) return;
            appliedAtConnect = *applied;
            videoAtConnect = connected->SupportVideo();
        };
        Call* call = engine->GetCallManager()->MakeCall(engine.profile(callee->port()), "2001", "ios-app", false, 1,
                                                        true, 0, {});
        ASSERT_NE(call, nullptr);
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kConnected); })) << callee->errors();
        EXPECT_EQ(appliedAtConnect, 0);
        EXPECT_EQ(videoAtConnect, c.video);
        // Then the streams start, and the host hears of each one agreed.
        ASSERT_TRUE(engine.pumpUntil([&] { return static_cast<int>(rec.media.size()) == c.streams; }));
        // Two plans are applied in both cases, one per media line, even when the audio-only answer
        // leaves the video stream inactive.
        EXPECT_EQ(*applied, 2) << "an audio and a video plan, active or not";
        EXPECT_TRUE(call->Hangup());
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kEnded); }));
        EXPECT_EQ(callee->wait(), 0) << callee->errors();
    }
}

// The callee answers with its video and refuses our audio: a call without
// sound is no call. It ends with a BYE (the scenario waits for it) and the
// host hears it fail, never connected, with no stream started.
TEST(SipOutgoingCall, AnswerThatRefusesTheAudioEndsTheCallWithAByeAndFails) {
    auto callee = Sipp::server("uas_answer_audio_refused");
    TestEngine engine;
    auto& rec = engine.recorder();
    int errorCode = 0;
    rec.onState = [&](Call* call, Call::CallState state) {
        if (state == Call::kFailed) errorCode = call->GetErrorCode();
    };
    Call* call = engine->GetCallManager()->MakeCall(engine.profile(callee->port()), "2001", "ios-app", false, 1,
                                                    true, 0, {});
    ASSERT_NE(call, nullptr);
    // The loop waits for the SIPp process to exit as well, since the scenario only finishes once
    // our BYE has arrived.
    ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kFailed) && !callee->running(); }))
        << callee->messages() << callee->errors();
    EXPECT_EQ(callee->wait(), 0) << callee->messages() << callee->errors();
    EXPECT_FALSE(rec.reached(Call::kConnected));
    EXPECT_EQ(rec.states.back(), Call::kFailed);
    // 488 is the status the host is handed in the failed report.
    EXPECT_EQ(errorCode, 488);
    // The extra pump gives any late stream start a chance to show up before the media list is
    // checked as empty.
    engine.pumpFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(rec.media.empty());
    EXPECT_TRUE(engine->GetCallManager()->GetCalls().empty());
}

TEST(SipOutgoingCall, ProxyChallengeOnTheInviteIsAnsweredWithTheAccountsCredentials) {
    auto callee = Sipp::server("uas_proxy_auth");
    TestEngine engine;
    auto& rec = engine.recorder();
    // Video is off here, so the connected sequence has one value fewer than in the first test.
    Call* call = engine->GetCallManager()->MakeCall(engine.profile(callee->port()), "2001", "ios-app", false, 1, false,
                                                    0, {});
    ASSERT_NE(call, nullptr);
    // The wait also stops on any error code, so a call that fails on the challenge ends the wait
    // at once and does not run into the timeout.
    ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kConnected) || call->GetErrorCode() != 0; }))
        << callee->errors();
    // The challenge itself is nothing the host hears of.
    EXPECT_EQ(rec.states, (std::vector<int>{0, 4, 6}));
    EXPECT_TRUE(call->Hangup());
    ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kEnded); }));
    EXPECT_EQ(callee->wait(), 0) << callee->errors();
    const std::string log = callee->messages();
    // `digestProblem` checks the `Proxy-Authorization` digest on the retried INVITE in the log
    // against the password "secret"; any non-empty result is printed as the failure.
    EXPECT_EQ(digestProblem(log, "Proxy-Authorization", "INVITE", "secret"), "");
}

TEST(SipOutgoingCall, ProxyThatChallengesTheAnswerAgainFailsTheCallWithItsOwnStatus) {
    auto callee = Sipp::server("uas_proxy_auth_refused");
    TestEngine engine;
    auto& rec = engine.recorder();
    // The profile carries the password "wrong", so the retry with credentials gets challenged
    // again.
    Call* call = engine->GetCallManager()->MakeCall(engine.profile(callee->port(), "1001", "wrong"), "2001", "ios-app",
                                                    false, 1, false, 0, {});
    ASSERT_NE(call, nullptr);
    ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kFailed); })) << callee->errors();
    EXPECT_EQ(call->GetErrorCode(), 407);
    EXPECT_STREQ(call->GetErrorReason(), "Proxy Authentication Required");
    EXPECT_EQ(callee->wait(), 0) << callee->errors();
    engine.pumpFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(engine->GetCallManager()->GetCalls().empty());
    const std::string log = callee->messages();
    std::size_t invites = 0;
    // Each match moves `at` forward by one so the next search cannot find the same INVITE twice;
    // two means the first INVITE plus a single retry with credentials.
    for (std::size_t at = 0; (at = log.find("\nINVITE sip:", at)) != std::string::npos; ++at) ++invites;
    EXPECT_EQ(invites, 2u) << "the refused credentials were sent again\n" << log;
}

// The account's digest goes only to its own server, in the realm its
// registrar challenged with: a callee URI at another host, or a proxy that
// challenges in another realm, gets no credentials and the call fails with
// the challenge's status.
TEST(SipOutgoingCall, ChallengesAreAnsweredOnlyByTheAccountsOwnServerInItsRealm) {
    auto registrar = Sipp::server("register_digest");
    TestEngine engine;
    auto& rec = engine.recorder();
    auto* profile = engine.profile(registrar->port());
    // Registering first runs the registrar's digest challenge, which sets the realm that later
    // challenges are judged against.
    engine->GetRegistrationManager()->Register(profile);
    ASSERT_TRUE(engine.pumpUntil([&] { return rec.has("registered"); })) << registrar->errors();

    for (const bool viaProxy : {false, true}) {
        SCOPED_TRACE(viaProxy ? "proxy in another realm" : "callee at another host");
        auto other = Sipp::server("uas_foreign_challenge");
        const std::string otherHost = "127.0.0.1:" + std::to_string(other->port());
        std::string callee = "sip:2001@" + otherHost;
        // In the proxy pass the bare number goes out through the foreign proxy, while in the other
        // pass the callee URI itself names the foreign host.
        if (viaProxy) {
            profile->SetProxy(otherHost.c_str());
            callee = "2001";
        }
        // The recorder is cleared so that the second pass waits on its own failure rather than the
        // first pass's.
        rec.states.clear();
        Call* call = engine->GetCallManager()->MakeCall(profile, callee.c_str(), "ios-app", false, 1, false, 0, {});
        ASSERT_NE(call, nullptr);
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kFailed); })) << other->messages();
        EXPECT_EQ(call->GetErrorCode(), 407);
        EXPECT_EQ(other->wait(), 0) << other->errors() << other->messages();
        // The foreign server must never see any credentials at all, whether on the first try or on
        // a retry.
        EXPECT_EQ(other->messages().find("Proxy-Authorization"), std::string::npos) << other->messages();
        engine.pumpFor(std::chrono::milliseconds(20));
    }
    // The proxy is cleared before unregistering, so the REGISTER that clears the binding goes to
    // the registrar again.
    profile->SetProxy("");
    engine->GetRegistrationManager()->Unregister(profile);
    ASSERT_TRUE(engine.pumpUntil([&] { return rec.has("cleared"); })) << registrar->errors();
    EXPECT_EQ(registrar->wait(), 0) << registrar->errors();
}

TEST(SipOutgoingCall, AudioOnlyCallOffersNoVideo) {
    auto callee = Sipp::server("uas_busy");
    TestEngine engine;
    auto* profile = engine.profile(callee->port());
    Call* call = engine->GetCallManager()->MakeCall(profile, "2001", "ios-app", false, 1, false, 0,
                                                    {{"X-room-no", "101"}});
    ASSERT_NE(call, nullptr);
    EXPECT_FALSE(call->SupportVideo());
    ASSERT_TRUE(engine.pumpUntil([&] { return engine.recorder().reached(Call::kRejected); })) << callee->errors();
    EXPECT_EQ(engine.recorder().states, (std::vector<int>{0, 4, 3}));
    EXPECT_EQ(call->GetErrorCode(), 486);
    EXPECT_STREQ(call->GetErrorReason(), "Busy Here");
    EXPECT_EQ(callee->wait(), 0) << callee->errors();
    std::string log = callee->messages();
    EXPECT_EQ(log.find("m=video"), std::string::npos) << log;
    EXPECT_NE(log.find("X-room-no: 101"), std::string::npos) << log;
}

}  // namespace
}  // namespace pellix::test

namespace pellix::test {
namespace {

// The test runs once per scenario; in both, dropping video has to leave the call connected with
// its video gone.
TEST(SipOutgoingCall, DroppingVideoSendsAReInviteWithTheVideoLineRejected) {
  for (const char* scenario : {"uas_update", "uas_update_glare"}) {
    // The second: the far end's own offer crossed ours (491), and ours is
    // sent again a little later.
    SCOPED_TRACE(scenario);
    auto callee = Sipp::server(scenario);
    TestEngine engine;
    auto& rec = engine.recorder();
    Call* call = engine->GetCallManager()->MakeCall(engine.profile(callee->port()), "2001", "ios-app", false, 1, true,
                                                    0, {});
    ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kConnected); })) << callee->errors();
    EXPECT_TRUE(call->SupportVideo());
    ASSERT_TRUE(call->UpdateMedia(false));
    // Only one media update may be in flight, so the second call is refused while the first is
    // still unanswered.
    EXPECT_FALSE(call->UpdateMedia(false)) << "a second update while the first is in flight";
    // `SupportVideo` turns false only once the re-INVITE has been answered, which in the glare
    // scenario comes after our resent offer.
    ASSERT_TRUE(engine.pumpUntil([&] { return !call->SupportVideo(); })) << callee->errors() << callee->messages();
    EXPECT_EQ(call->GetState(), Call::kConnected);
    EXPECT_TRUE(call->Hangup());
    ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kEnded); }));
    EXPECT_EQ(callee->wait(), 0) << callee->errors();
    // The sequence carries one value more than the plain connected case because the call ended
    // after the update.
    EXPECT_EQ(rec.states, (std::vector<int>{0, 4, 5, 6, 7}));
  }
}

// A call placed from inside a report (here, the one of the previous
// call's end, which the stack delivers while it still has work in hand) is
// reported new before anything else happens to it, and new once.
TEST(SipOutgoingCall, ACallPlacedFromInsideAReportIsReportedNewFirst) {
    auto first = Sipp::server("uas_answer_bye");
    auto second = Sipp::server("uas_busy");
    TestEngine engine;
    auto* profile = engine.profile(first->port());
    Call* placed = nullptr;
    std::vector<int> placedStates;
    // The second call is placed from inside the first call's ended report, and the `!placed` check
    // keeps it to one.
    engine.recorder().onState = [&](Call* call, Call::CallState state) {
        // The new call is only reported after `MakeCall` returns, so `placed` is already set when
        // its first report comes in.
        if (placed && call == placed) placedStates.push_back(state);
        if (state == Call::kEnded && !placed) {
            const std::string callee = "sip:2002@127.0.0.1:" + std::to_string(second->port());
            placed = engine->GetCallManager()->MakeCall(profile, callee.c_str(), "ios-app", false, 1, false, 0, {});
        }
    };
    ASSERT_NE(engine->GetCallManager()->MakeCall(profile, "2001", "ios-app", false, 1, false, 0, {}), nullptr);
    // The wait ends on the busy answer to the second call; the lines below check that the new-call
    // state came first and only once.
    ASSERT_TRUE(engine.pumpUntil([&] { return placed && !placedStates.empty() && placedStates.back() == Call::kRejected; }))
        << first->messages() << second->messages();
    EXPECT_EQ(placedStates.front(), Call::kNewCall) << ::testing::PrintToString(placedStates);
    EXPECT_EQ(std::count(placedStates.begin(), placedStates.end(), Call::kNewCall), 1)
        << ::testing::PrintToString(placedStates);
    EXPECT_EQ(first->wait(), 0) << first->errors();
    EXPECT_EQ(second->wait(), 0) << second->errors();
}

TEST(SipOutgoingCall, HangingUpBeforeTheAnswerCancels) {
    auto callee = Sipp::server("uas_no_answer");
    TestEngine engine;
    auto& rec = engine.recorder();
    Call* call = engine->GetCallManager()->MakeCall(engine.profile(callee->port()), "2001", "ios-app", false, 1, false,
                                                    0, {});
    ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kRinging); })) << callee->errors();
    EXPECT_TRUE(call->Hangup());
    // Once a cancel is under way, a second `Hangup` has nothing left to do and returns false.
    EXPECT_FALSE(call->Hangup());
    ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kCancel); })) << callee->errors();
    EXPECT_EQ(rec.states, (std::vector<int>{0, 4, 5, 1}));
    EXPECT_EQ(callee->wait(), 0) << callee->errors();
}

TEST(SipOutgoingCall, UnusableCalleeOrProfileGivesNoCall) {
    TestEngine engine;
    auto* profile = engine.profile(5060);
    auto* calls = engine->GetCallManager();
    // Each of these is turned away before any call exists: an empty or blank callee, one with a
    // space or a stray '>', a URI without a user, one with a line break inside, and one with a
    // trailing parameter.
    for (const char* callee : {"", " ", "a b", "2001>", "sip:nohost", "x\r\nX-Evil: 1", "sip:a@b;c"})
        EXPECT_EQ(calls->MakeCall(profile, callee, "", false, 1, false, 0, {}), nullptr) << callee;
    EXPECT_EQ(calls->MakeCall(nullptr, "2001", "", false, 1, false, 0, {}), nullptr);
    // A profile with no user name can place no call.
    profile->SetUserName("");
    EXPECT_EQ(calls->MakeCall(profile, "2001", "", false, 1, false, 0, {}), nullptr);
    engine.pumpFor(std::chrono::milliseconds(20));
    // Refused calls are never reported, not even after pumping.
    EXPECT_TRUE(engine.recorder().states.empty());
}

}  // namespace
}  // namespace pellix::test
