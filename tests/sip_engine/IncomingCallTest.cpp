#include <glob.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "SipEngineSDK/SofiaEngine.h"
#include "SipTestKit.h"

namespace pellix::test {
namespace {

using client::Call;

// The body of the n-th message in the log that starts with `firstLine`.
std::string messageStartingWith(const std::string& log, const std::string& firstLine, int n = 0) {
    std::size_t pos = 0;
    for (int i = 0; i <= n; ++i) {
        pos = log.find("\n" + firstLine, pos ? pos + 1 : 0);
        if (pos == std::string::npos) return {};
    }
    auto end = log.find("-----", pos);
    return log.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(SipIncomingCall, RoomCallAnsweredWithVideoThenDtmfBothWaysThenRemoteDropsVideoThenHangUp) {
    TestEngine engine;
    auto door = Sipp::client("uac_room_call", engine.port());
    auto& rec = engine.recorder();
    ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kNewCall); })) << door->errors();
    Call* call = rec.lastCall;
    EXPECT_EQ(call->GetDirection(), Call::kIncoming);
    EXPECT_STREQ(call->RemoteId(), "2001");
    EXPECT_TRUE(call->SupportVideo());
    EXPECT_EQ(call->GetCustomHeaders(), (std::map<std::string, std::string>{{"X-room-no", "a0101"}}));
    EXPECT_EQ(engine->GetCallManager()->GetCalls(), std::vector<Call*>{call});

    ASSERT_TRUE(call->Answer(true, true));
    ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kConnected) && rec.media.size() == 2; }))
        << door->errors();
    EXPECT_FALSE(call->Answer(true, true)) << "answered twice";

    ASSERT_TRUE(engine.pumpUntil([&] { return rec.tones == "7"; })) << door->errors();
    EXPECT_TRUE(call->SendDtmf(0, "7", 0));

    ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kRemoteUpdated); })) << door->errors();
    EXPECT_EQ(rec.states, (std::vector<int>{0, 6, 12, 13}));
    EXPECT_FALSE(call->SupportVideo());

    ASSERT_TRUE(call->Hangup());
    ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kEnded); }));
    EXPECT_EQ(door->wait(), 0) << door->errors();

    std::string log = door->messages();
    std::string answer = messageStartingWith(log, "SIP/2.0 200 OK", 0);
    EXPECT_NE(answer.find("m=video "), std::string::npos) << answer;
    EXPECT_EQ(answer.find("m=video 0 "), std::string::npos) << answer;
    EXPECT_NE(answer.find("a=rtpmap:98 H264/90000"), std::string::npos) << "answer keeps the offerer's number";
    EXPECT_NE(answer.find("a=rtcp-fb:* nack pli"), std::string::npos) << "keyframe requests are answered";
    EXPECT_NE(answer.find("a=rtcp-fb:* ccm fir"), std::string::npos) << answer;
    std::string reanswer;
    for (int i = 1; i < 4 && reanswer.find("m=audio") == std::string::npos; ++i)
        reanswer = messageStartingWith(log, "SIP/2.0 200 OK", i);
    EXPECT_NE(reanswer.find("m=video 0 "), std::string::npos) << reanswer;
}

TEST(SipIncomingCall, CallerCancelsOrResidentDeclines) {
    struct Case {
        const char* scenario;
        bool reject;
        int finalState;
        int code;
    };
    for (const Case& c : {Case{"uac_cancel", false, Call::kCancel, 487}, Case{"uac_rejected", true, Call::kRejected, 603}}) {
        SCOPED_TRACE(c.scenario);
        TestEngine engine;
        auto door = Sipp::client(c.scenario, engine.port());
        auto& rec = engine.recorder();
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kNewCall); })) << door->errors();
        Call* call = rec.lastCall;
        EXPECT_TRUE(call->GetCustomHeaders().empty());
        EXPECT_FALSE(call->SupportVideo());
        if (c.reject) {
            EXPECT_TRUE(call->Reject(603, 0));
        }
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(c.finalState); })) << door->errors();
        EXPECT_EQ(rec.states, (std::vector<int>{0, c.finalState}));
        EXPECT_EQ(call->GetErrorCode(), c.code);
        EXPECT_FALSE(call->Answer(true, false)) << "answered after it ended";
        EXPECT_EQ(door->wait(), 0) << door->errors();
        engine.pumpFor(std::chrono::milliseconds(20));
        EXPECT_TRUE(engine->GetCallManager()->GetCalls().empty());
    }
}

// A caller behind a PBX sends its INVITE without SDP: the call rings as any
// other, the 200 OK carries our offer, and an ACK that brings no answer we
// can use (none at all, or a codec we never offered) ends the call with a
// BYE. The host hears it fail and never connected; no media started.
TEST(SipIncomingCall, DelayedOfferWhoseAckBringsNoUsableAnswerEndsWithABye) {
    for (const char* scenario : {"uac_delayed_offer_empty_ack", "uac_delayed_offer_g722_ack"}) {
        SCOPED_TRACE(scenario);
        TestEngine engine;
        auto caller = Sipp::client(scenario, engine.port());
        auto& rec = engine.recorder();
        int errorCode = 0;
        rec.onState = [&](Call* call, Call::CallState state) {
            if (state == Call::kFailed) errorCode = call->GetErrorCode();
        };
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kNewCall); })) << caller->errors();
        EXPECT_STREQ(rec.lastCall->RemoteId(), "2001");
        ASSERT_TRUE(rec.lastCall->Answer(true, false));
        ASSERT_TRUE(engine.pumpUntil([&] { return !caller->running() && rec.states.size() >= 2; }))
            << caller->messages() << caller->errors();
        EXPECT_EQ(caller->wait(), 0) << caller->messages() << caller->errors();
        EXPECT_EQ(rec.states, (std::vector<int>{Call::kNewCall, Call::kFailed}));
        EXPECT_EQ(errorCode, 488);
        EXPECT_TRUE(rec.media.empty());
        const std::string ok = messageStartingWith(caller->messages(), "SIP/2.0 200 OK");
        EXPECT_NE(ok.find("a=rtpmap:0 PCMU/8000"), std::string::npos) << "our offer in the 200 OK\n" << ok;
        EXPECT_EQ(ok.find("m=video"), std::string::npos) << "answered without video\n" << ok;
        engine.pumpFor(std::chrono::milliseconds(20));
        EXPECT_TRUE(engine->GetCallManager()->GetCalls().empty());
    }
}

// During a call the caller re-INVITEs twice. An offer of only G.722 is
// refused with 488 and leaves the audio as it was (no plan handed to the
// media turns it off; the host hears nothing). A re-INVITE without SDP gets
// our offer in the 200 OK and the answer in the ACK, as a remote update.
TEST(SipIncomingCall, ReInvitesWithoutAnOfferWeCanTakeKeepTheAudio) {
    auto audio = std::make_shared<std::vector<client::media::StreamPlan>>();
    NullMediaWatchingPlans media([audio](const client::media::StreamPlan& plan) {
        if (plan.kind == client::media::StreamKind::Audio) audio->push_back(plan);
    });
    TestEngine engine;
    auto caller = Sipp::client("uac_reinvite_offers", engine.port());
    auto& rec = engine.recorder();
    ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kNewCall); })) << caller->errors();
    Call* call = rec.lastCall;
    ASSERT_TRUE(call->Answer(true, false));
    ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kRemoteUpdated); }))
        << caller->messages() << caller->errors();
    EXPECT_EQ(rec.states, (std::vector<int>{Call::kNewCall, Call::kConnected, Call::kRemoteUpdating,
                                            Call::kRemoteUpdated}));
    EXPECT_EQ(count(caller->messages(), "SIP/2.0 488"), 1) << caller->messages();
    ASSERT_FALSE(audio->empty());
    for (const auto& plan : *audio) {
        EXPECT_TRUE(plan.active);
        EXPECT_EQ(plan.codec.name, "PCMA");
    }
    EXPECT_EQ(call->GetState(), Call::kRemoteUpdated);
    EXPECT_TRUE(call->Hangup());
    ASSERT_TRUE(engine.pumpUntil([&] { return !caller->running(); })) << caller->messages();
    EXPECT_EQ(caller->wait(), 0) << caller->messages() << caller->errors();
}

// Mid-call requests we do not take leave the call as it was or end it
// outright, never silent or half ended: a re-INVITE the caller cancels at
// once is the only thing cancelled (487 for it, the call stays up until the
// caller's BYE); an UPDATE offering only G.722 is refused with 488 and the
// audio stays; a re-INVITE without SDP whose ACK answers our offer with
// G.722 alone ends the call with a BYE, reported failed with 488.
TEST(SipIncomingCall, MidCallOffersThatComeToNothingLeaveTheCallUpOrEndIt) {
    struct Case {
        const char* scenario;
        std::vector<int> states;
        int code;
        // The caller's next two requests reach the engine together.
        bool together;
    };
    const Case cases[] = {
        {"uac_reinvite_cancelled", {Call::kNewCall, Call::kConnected, Call::kRemoteUpdating, Call::kEnded}, 0, true},
        {"uac_update_and_ack_answer_g722", {Call::kNewCall, Call::kConnected, Call::kRemoteUpdating, Call::kFailed},
         488, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        auto audio = std::make_shared<std::vector<client::media::StreamPlan>>();
        NullMediaWatchingPlans media([audio](const client::media::StreamPlan& plan) {
            if (plan.kind == client::media::StreamKind::Audio) audio->push_back(plan);
        });
        TestEngine engine;
        TempDir dir;
        const std::string sent = dir.file("sent");
        auto caller = Sipp::client(c.scenario, engine.port(), {"-key", "sent_marker", sent});
        auto& rec = engine.recorder();
        int code = 0;
        rec.onState = [&](Call* call, Call::CallState state) {
            if (state == Call::kFailed) code = call->GetErrorCode();
        };
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kNewCall); })) << caller->errors();
        ASSERT_TRUE(rec.lastCall->Answer(true, false));
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kConnected); })) << caller->messages();
        if (c.together) {
            // The engine's next round waits until the caller has sent both
            // requests, however long a loaded sipp takes: the stack then has
            // both in hand at once, and the CANCEL finds the re-INVITE
            // unanswered.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (::access(sent.c_str(), F_OK) != 0 && caller->running() &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_EQ(::access(sent.c_str(), F_OK), 0) << "the caller never sent both\n" << caller->messages();
        }
        ASSERT_TRUE(engine.pumpUntil([&] { return !caller->running(); }, std::chrono::seconds(15)))
            << caller->messages();
        EXPECT_EQ(caller->wait(), 0) << caller->messages() << caller->errors();
        engine.pumpFor(std::chrono::milliseconds(50));
        EXPECT_EQ(rec.states, c.states) << caller->messages();
        EXPECT_EQ(code, c.code);
        ASSERT_FALSE(audio->empty());
        for (const auto& plan : *audio) EXPECT_TRUE(plan.active) << "the audio was turned off";
        EXPECT_TRUE(engine->GetCallManager()->GetCalls().empty());
    }
}

// A door station with RTCP feedback offers audio and video on RTP/AVPF: the
// call is answered on that profile with both lines up (the scenario checks
// the 200 OK), the video names the feedback it asked for that we give, and a
// re-INVITE that asks for our offer gets it on the same profile.
TEST(SipIncomingCall, CallOfferedWithRtcpFeedbackIsAnsweredOnThatProfile) {
    auto plans = std::make_shared<std::vector<client::media::StreamPlan>>();
    NullMediaWatchingPlans media([plans](const client::media::StreamPlan& plan) { plans->push_back(plan); });
    TestEngine engine;
    auto door = Sipp::client("uac_avpf_call", engine.port());
    auto& rec = engine.recorder();
    ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kNewCall); })) << door->errors();
    Call* call = rec.lastCall;
    EXPECT_TRUE(call->SupportVideo());
    ASSERT_TRUE(call->Answer(true, true));
    ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kRemoteUpdated); }))
        << door->messages() << door->errors();
    EXPECT_EQ(rec.states, (std::vector<int>{Call::kNewCall, Call::kConnected, Call::kRemoteUpdating,
                                            Call::kRemoteUpdated}));
    // Our first codec the offer carries; then the one the caller's answer
    // to our offer picked.
    std::vector<std::string> audio;
    bool video = false;
    for (const auto& plan : *plans) {
        if (plan.kind == client::media::StreamKind::Audio) {
            EXPECT_TRUE(plan.active);
            audio.push_back(plan.codec.name);
        } else {
            EXPECT_TRUE(plan.active);
            EXPECT_EQ(plan.codec.name, "H264");
            EXPECT_EQ(plan.codec.feedback, (client::media::Codec::Feedback{true, true, false}));
            video = true;
        }
    }
    EXPECT_EQ(audio, (std::vector<std::string>{"PCMU", "PCMA"}));
    EXPECT_TRUE(video);
    EXPECT_TRUE(call->Hangup());
    ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kEnded) && !door->running(); }));
    EXPECT_EQ(door->wait(), 0) << door->messages() << door->errors();

    const std::string ok = messageStartingWith(door->messages(), "SIP/2.0 200 OK");
    const std::string videoLine = ok.substr(std::min(ok.find("m=video"), ok.size()));
    EXPECT_NE(videoLine.find("a=rtcp-fb:96 nack\r"), std::string::npos) << ok;
    EXPECT_NE(videoLine.find("a=rtcp-fb:96 nack pli"), std::string::npos) << ok;
    EXPECT_EQ(ok.find("ccm fir"), std::string::npos) << "not asked for\n" << ok;
    EXPECT_EQ(ok.find("remb"), std::string::npos) << "not ours to give\n" << ok;
}

// An offer whose audio no stream could run on is refused with 488 before it
// rings (the scenario fails on a 180), and the host never hears of it.
TEST(SipIncomingCall, OfferWithoutAudioWeCanCarryIsRefusedBeforeItRings) {
    struct Case {
        const char* what;
        const char* address;
        const char* proto;
    };
    const Case cases[] = {
        {"a host name where the address goes", "door.invalid", "RTP/AVP"},
        {"audio only on SRTP", "127.0.0.1", "RTP/SAVP"},
        {"audio only on DTLS-SRTP with feedback", "127.0.0.1", "UDP/TLS/RTP/SAVPF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestEngine engine;
        auto caller = Sipp::client("uac_unusable_offer", engine.port(),
                                   {"-key", "address", c.address, "-key", "proto", c.proto});
        ASSERT_TRUE(engine.pumpUntil([&] { return !caller->running(); })) << caller->messages();
        EXPECT_EQ(caller->wait(), 0) << caller->messages() << caller->errors();
        engine.pumpFor(std::chrono::milliseconds(20));
        EXPECT_TRUE(engine.recorder().states.empty());
        EXPECT_TRUE(engine->GetCallManager()->GetCalls().empty());
    }
}

// Door stations and PBXs offer an SRTP audio line with a plain one after it,
// or switch their first audio line off: the call rings, our answer takes the
// first audio line we can carry and refuses the other with port 0 in its
// place, in the offer's order (the scenario checks both lines), and the
// call's audio goes to the line taken.
TEST(SipIncomingCall, AnOfferWhoseFirstAudioLineCannotBeCarriedIsAnsweredOnTheFirstThatCan) {
    struct Case {
        const char* what;
        const char* port;
        const char* proto;
    };
    const Case cases[] = {
        {"SRTP with feedback, then plain RTP", "49170", "RTP/SAVPF"},
        {"the first line switched off", "0", "RTP/AVP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto plans = std::make_shared<std::vector<client::media::StreamPlan>>();
        NullMediaWatchingPlans media([plans](const client::media::StreamPlan& plan) { plans->push_back(plan); });
        TestEngine engine;
        auto door = Sipp::client("uac_fallback_audio", engine.port(), {"-key", "port", c.port, "-key", "proto", c.proto});
        auto& rec = engine.recorder();
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kNewCall); })) << door->messages();
        Call* call = rec.lastCall;
        ASSERT_TRUE(call->Answer(true, false));
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kConnected); })) << door->messages();
        const std::string invite = messageStartingWith(door->messages(), "INVITE sip:");
        const auto plain = invite.find("RTP/AVP 0 8");
        const auto port = invite.rfind("m=audio ", plain);
        ASSERT_NE(port, std::string::npos) << invite;
        const int fallbackPort = std::stoi(invite.substr(port + 8));
        const auto audio = std::find_if(plans->begin(), plans->end(), [](const client::media::StreamPlan& p) {
            return p.kind == client::media::StreamKind::Audio;
        });
        ASSERT_NE(audio, plans->end());
        EXPECT_TRUE(audio->active);
        EXPECT_EQ(audio->remoteRtpPort, fallbackPort);
        EXPECT_EQ(audio->codec.name, "PCMU");
        EXPECT_TRUE(call->Hangup());
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kEnded) && !door->running(); }));
        EXPECT_EQ(door->wait(), 0) << door->messages() << door->errors();
    }
}

// Each m= line of a description: its type, whether it is live, its profile.
std::vector<std::string> lineLayout(const std::string& message) {
    const auto body = message.find("v=0");
    const auto sdp = body == std::string::npos ? std::nullopt : client::sdp::parse(message.substr(body));
    std::vector<std::string> lines;
    for (const auto& m : sdp ? sdp->media : std::vector<client::sdp::MediaLine>{})
        lines.push_back(m.type + (m.port ? " live " : " 0 ") + m.proto);
    return lines;
}

// A call answered on the door's second audio line (its first one we cannot
// take), with video on the third, is offered again by us: on the door's
// refresh (a re-INVITE without SDP) and when the host turns video off. Our
// offer keeps the session's lines in place, the refused one at port 0 and
// video at port 0 in its place when turned off; the door answers each stream
// on its line, and the call goes on with its audio on the second line.
TEST(SipIncomingCall, OurOfferInTheSessionKeepsTheLinesTheCallWasAnsweredOn) {
    struct FirstLine {
        const char* what;
        const char* port;
        const char* proto;
        const char* format;
        const char* codec;
    };
    const FirstLine firstLines[] = {
        {"switched off", "0", "RTP/AVP", "8", "PCMA/8000"},
        {"a codec we do not carry", "49170", "RTP/AVP", "9", "G722/8000"},
        {"SRTP", "49170", "RTP/SAVP", "8", "PCMA/8000"},
    };
    struct Reoffer {
        const char* mode;
        const char* ourOffer;  // the first line of the message that carries it (the second such)
        const char* video;     // our video line in it
    };
    const Reoffer reoffers[] = {
        {"refresh", "SIP/2.0 200 OK", "video live RTP/AVP"},
        {"videooff", "INVITE sip:", "video 0 RTP/AVP"},
    };
    for (const auto& first : firstLines) {
        for (const auto& again : reoffers) {
            SCOPED_TRACE(std::string(first.what) + ", " + again.mode);
            auto plans = std::make_shared<std::vector<client::media::StreamPlan>>();
            NullMediaWatchingPlans media([plans](const client::media::StreamPlan& plan) { plans->push_back(plan); });
            TestEngine engine;
            auto door = Sipp::client("uac_fallback_reoffer", engine.port(),
                                     {"-set", "mode", again.mode, "-key", "port", first.port, "-key", "proto",
                                      first.proto, "-key", "format", first.format, "-key", "codec", first.codec});
            auto& rec = engine.recorder();
            ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kNewCall); })) << door->messages();
            Call* call = rec.lastCall;
            ASSERT_TRUE(call->Answer(true, true));
            ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kConnected); })) << door->messages();
            const bool videoOff = std::string(again.mode) == "videooff";
            if (videoOff) {
                ASSERT_TRUE(call->UpdateMedia(false));
            }
            ASSERT_TRUE(engine.pumpUntil([&] {
                if (rec.reached(Call::kFailed) || rec.reached(Call::kEnded)) return true;
                return videoOff ? !call->SupportVideo() : rec.reached(Call::kRemoteUpdated);
            })) << door->messages();
            const std::string log = door->messages();
            EXPECT_EQ(lineLayout(messageStartingWith(log, again.ourOffer, 1)),
                      (std::vector<std::string>{std::string("audio 0 ") + first.proto, "audio live RTP/AVP",
                                                again.video}))
                << log;
            const std::string invite = messageStartingWith(log, "INVITE sip:");
            const int doorAudioPort = std::stoi(invite.substr(invite.find("m=audio ", invite.find("m=audio ") + 1) + 8));
            const auto audio = std::find_if(plans->rbegin(), plans->rend(), [](const client::media::StreamPlan& p) {
                return p.kind == client::media::StreamKind::Audio;
            });
            ASSERT_NE(audio, plans->rend());
            EXPECT_TRUE(audio->active);
            EXPECT_EQ(audio->remoteRtpPort, doorAudioPort);
            if (rec.reached(Call::kFailed) || rec.reached(Call::kEnded)) {
                ADD_FAILURE() << "the call ended: " << ::testing::PrintToString(rec.states) << log;
                continue;   // and the call with it
            }
            EXPECT_TRUE(call->Hangup());
            ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kEnded) && !door->running(); }));
            EXPECT_EQ(door->wait(), 0) << door->messages() << door->errors();
        }
    }
}

// A caller that never acknowledges our 200 OK (its INVITE had no SDP, so
// the answer would have come in the ACK) has its call end with the stack's
// own status for the missing ACK, not as a refused codec.
TEST(SipIncomingCall, AMissingAckIsReportedAsATimeOutNotACodecRefusal) {
    TestEngine engine;
    static_cast<client::SofiaEngine*>(engine.get())->setTransactionTimeout(2000);
    auto caller = Sipp::client("uac_delayed_offer_no_ack", engine.port());
    auto& rec = engine.recorder();
    ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kNewCall); })) << caller->errors();
    Call* call = rec.lastCall;
    ASSERT_TRUE(call->Answer(true, false));
    int code = 0;
    rec.onState = [&](Call* ended, Call::CallState state) {
        if (state == Call::kFailed) code = ended->GetErrorCode();
    };
    ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kFailed); }, std::chrono::seconds(15)))
        << caller->messages();
    EXPECT_TRUE(code == 408 || code == 500) << code;
    EXPECT_FALSE(rec.reached(Call::kConnected));
    ASSERT_TRUE(engine.pumpUntil([&] { return !caller->running(); }, std::chrono::seconds(20))) << caller->messages();
    EXPECT_EQ(caller->wait(), 0) << caller->messages() << caller->errors();
}

// While it lives, calls bind their RTP ports on an address this host does
// not have, as the null media would with no descriptor left: none can be bound.
class MediaPortsUnbindable {
public:
    MediaPortsUnbindable() : before_(client::media::callMediaFactory()) {
        client::media::setCallMediaFactory([](const client::media::MediaSettings& settings) {
            auto s = settings;
            s.localAddress = "192.0.2.1";
            return client::media::makeNullCallMedia(s);
        });
    }
    ~MediaPortsUnbindable() { client::media::setCallMediaFactory(before_); }
    MediaPortsUnbindable(const MediaPortsUnbindable&) = delete;
    MediaPortsUnbindable& operator=(const MediaPortsUnbindable&) = delete;

private:
    client::media::CallMediaFactory before_;
};

// A call whose RTP ports cannot be bound (the descriptor limit reached) still
// rings, as ports may be free by the answer; once answered without them it
// is refused with 503 (the scenario fails on a 200 OK) and the host hears it
// fail. A call the host places then gets no INVITE with its audio refused.
TEST(SipCallPorts, CallWhosePortsCannotBeBoundFailsInsteadOfRefusingItsAudio) {
    MediaPortsUnbindable unbindable;
    TestEngine engine;
    auto& rec = engine.recorder();
    int errorCode = 0;
    rec.onState = [&](Call* call, Call::CallState state) {
        if (state == Call::kFailed) errorCode = call->GetErrorCode();
    };
    auto caller = Sipp::client("uac_answered_unavailable", engine.port());
    ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kNewCall); })) << caller->errors();
    EXPECT_FALSE(rec.lastCall->Answer(true, false));
    ASSERT_TRUE(engine.pumpUntil([&] { return rec.reached(Call::kFailed) && !caller->running(); }))
        << caller->messages() << caller->errors();
    EXPECT_EQ(caller->wait(), 0) << caller->messages() << caller->errors();
    EXPECT_EQ(rec.states, (std::vector<int>{Call::kNewCall, Call::kFailed}));
    EXPECT_EQ(errorCode, 503);

    auto callee = Sipp::server("uas_answer_bye");
    EXPECT_EQ(engine->GetCallManager()->MakeCall(engine.profile(callee->port()), "2001", "", false, 1, false, 0, {}),
              nullptr);
    engine.pumpFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(engine->GetCallManager()->GetCalls().empty());
    EXPECT_EQ(callee->messages().find("INVITE sip:"), std::string::npos) << callee->messages();
}

// Callers that ring and never give up: no more than the bound ring at once,
// the rest hear busy at once and cost no media ports; the ones that ring are
// refused as unavailable once nobody answers, and their ports close.
TEST(SipIncomingCall, RingingCallsAreBoundedAndEndUnansweredAfterTheRingingTimeOut) {
    TestEngine engine;
    static_cast<client::SofiaEngine*>(engine.get())->setRingingTimeout(2000);
    auto& rec = engine.recorder();
    awaitLibraryStarts();
    const int fdsBefore = openDescriptorCount();
    const int bound = client::SofiaEngine::kMaxLiveCalls;
    const int callers = bound + 2;
    auto door = Sipp::client("uac_never_cancels", engine.port(),
                             {"-m", std::to_string(callers), "-l", std::to_string(callers), "-r", "50"});
    ASSERT_TRUE(engine.pumpUntil([&] { return count(door->messages(), "SIP/2.0 486") == callers - bound; }))
        << door->messages() << door->errors();
    const auto newCalls = [&] { return static_cast<int>(std::count(rec.states.begin(), rec.states.end(), 0)); };
    EXPECT_EQ(newCalls(), bound);
    EXPECT_EQ(static_cast<int>(engine->GetCallManager()->GetCalls().size()), bound);
    // Audio and video, RTP and RTCP: four sockets a ringing call, none for the refused.
    EXPECT_LE(openDescriptorCount() - fdsBefore, bound * 4);

    ASSERT_TRUE(engine.pumpUntil([&] { return count(door->messages(), "SIP/2.0 480") == bound; },
                                 std::chrono::seconds(15)))
        << door->messages();
    EXPECT_EQ(static_cast<int>(std::count(rec.states.begin(), rec.states.end(), Call::kFailed)), bound);
    EXPECT_EQ(door->wait(), 0) << door->errors();
    engine.pumpFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(engine->GetCallManager()->GetCalls().empty());
    EXPECT_LE(openDescriptorCount(), fdsBefore) << "the rung calls' media sockets are closed";
}

// A host that refuses or hangs up from inside the new-call report (as a
// host may for a call it will not take) hears the call rejected (3) or
// ended (7), as it would outside the report, and the call object is not
// touched once the engine has freed it.
TEST(SipIncomingCall, RefusedOrHungUpFromInsideTheNewCallReport) {
    struct Case {
        const char* name;
        std::function<bool(Call*)> act;
        int finalState;
    };
    const Case cases[] = {
        {"reject", [](Call* c) { return c->Reject(603, 0); }, Call::kRejected},
        {"hang up", [](Call* c) { return c->Hangup(); }, Call::kEnded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestEngine engine;
        auto door = Sipp::client("uac_rejected", engine.port());
        auto& rec = engine.recorder();
        rec.onState = [&](Call* call, Call::CallState state) {
            if (state == Call::kNewCall) {
                EXPECT_TRUE(c.act(call));
            }
        };
        ASSERT_TRUE(engine.pumpUntil([&] { return rec.states.size() >= 2; })) << door->errors();
        engine.pumpFor(std::chrono::milliseconds(200));
        EXPECT_EQ(rec.states, (std::vector<int>{Call::kNewCall, c.finalState}));
        EXPECT_EQ(door->wait(), 0) << door->errors();
    }
}

// The resolver's copy of the name servers leaves nothing in /tmp, even for
// a process that never reaches Terminate().
TEST(SipEngineFiles, TheResolverFileHasNoNameWhileTheEngineRuns) {
    // Other test programs running beside this one make (and at once unlink)
    // files of the same pattern: only a name that appeared during this test
    // and is still there a moment later counts as left behind.
    auto resolverFiles = [] {
        glob_t g{};
        std::set<std::string> names;
        if (glob("/tmp/pellix-sip-resolv-*", 0, nullptr, &g) == 0)
            for (std::size_t i = 0; i < g.gl_pathc; ++i) names.insert(g.gl_pathv[i]);
        globfree(&g);
        return names;
    };
    const auto before = resolverFiles();
    TestEngine engine;
    engine->AddDnsServer("127.0.0.1");
    engine.pumpFor(std::chrono::milliseconds(20));
    std::vector<std::string> appeared;
    for (const auto& name : resolverFiles())
        if (!before.count(name)) appeared.push_back(name);
    engine.pumpFor(std::chrono::milliseconds(200));
    std::vector<std::string> left;
    for (const auto& name : appeared)
        if (::access(name.c_str(), F_OK) == 0) left.push_back(name);
    EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace pellix::test
