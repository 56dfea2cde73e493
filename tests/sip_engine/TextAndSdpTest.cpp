// The engine's own readers and writers, as tables: fixed text fields, codec
// lists, SDP planning, custom headers and DTMF bodies.
#include <gtest/gtest.h>

#include <cstring>

#include "SipEngineSDK/Sdp.h"
#include "SipEngineSDK/SipEngineConfig.h"
#include "SipEngineSDK/SipHeaders.h"

namespace pellix::test {
namespace {

using namespace client;

// setText copies at most 63 bytes into a 64-byte field and always ends it with NUL; a UTF-8
// character that would cross the cut is dropped whole. Example: 62 'a' plus é (2 bytes) would need
// bytes 62 and 63, which leaves no room for the NUL, so only the 62 'a' remain. An embedded NUL
// ends the copy, as with "ab\0cd" giving "ab".
TEST(SipEngineText, FixedFieldsCutAt63BytesOnACharacterBoundary) {
    const std::string a60(60, 'a'), a61(61, 'a'), a62(62, 'a'), a63(63, 'a');
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"Client v2.0", "Client v2.0"},
        {a63, a63},
        {a63 + "xyz", a63},
        {a62 + "\xc3\xa9", a62},                  // é would straddle the cut: dropped whole
        {a61 + "\xc3\xa9", a61 + "\xc3\xa9"},     // é ends exactly at byte 63
        {a61 + "\xe4\xb8\xad", a61},              // 中 (3 bytes) would need 64
        {a60 + "\xe4\xb8\xad", a60 + "\xe4\xb8\xad"},
        {a60 + "\xf0\x9f\x93\xb1", a60},          // a 4-byte character never half-kept
        {std::string("ab\0cd", 5), "ab"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // Filling the field with 'X' first means the check on field[63] proves setText wrote the
        // terminator itself; a zeroed buffer would pass either way.
        char field[64];
        std::memset(field, 'X', sizeof(field));
        setText(field, c.in);
        EXPECT_EQ(textOf(field), c.out) << c.in.size();
        EXPECT_EQ(field[63], '\0');
        // Whatever is cut must still be valid UTF-8, so no half character is ever left behind.
        EXPECT_TRUE(headers::isValidUtf8(textOf(field)));
    }
}

// Pins every default of Config; changing any default makes this test fail. Reading certificates[7]
// requires the array to hold at least eight entries, each with an empty password by default.
TEST(SipEngineText, RecordDefaults) {
    Config c;
    EXPECT_EQ((std::vector<int>{c.transport.udpPort, c.transport.tcpPort, c.transport.tlsPort, c.transport.wsPort,
                                c.transport.wssPort}),
              (std::vector<int>{5060, 5060, 5061, 5080, 5081}));
    EXPECT_TRUE(c.transport.enableIPv4 && c.transport.enableIPv6);
    EXPECT_EQ(textOf(c.transport.ipv4BindAddress), "0.0.0.0");
    EXPECT_EQ(textOf(c.transport.ipv6BindAddress), "::");
    EXPECT_EQ(textOf(c.security.certificates[7].password), "");
    EXPECT_EQ((std::vector<int>{c.media.rtpPortMin, c.media.rtpPortMax, c.media.rtpTimeoutMs, c.media.audioBitrateKbps,
                                c.media.videoBitrateKbps}),
              (std::vector<int>{10000, 65535, 5000, 128, 512}));
    EXPECT_EQ(c.media.stunPort, 19302);
    EXPECT_FALSE(c.media.enableStun) << "STUN must be off unless asked for";
    EXPECT_EQ(textOf(c.media.audioCodecs), "opus,isac,g729,pcma,pcmu");
    EXPECT_EQ(textOf(c.media.videoCodecs), "vp8,vp9,h264,red,ulpfec,rtx");
    EXPECT_EQ(c.media.mtu, 1200);
    EXPECT_EQ(textOf(c.userAgent), "Client v2.0");
    EXPECT_EQ(c.log.level, 3);
    EXPECT_FALSE(c.log.enabled);
    EXPECT_EQ(textOf(c.log.traceFile), "sip_trac.txt");
}

// codecsFromList ignores case, trims spaces, skips empty and repeated entries, and keeps the
// host's order. G.729 comes through only when its flag is set, while isac, red, ulpfec and rtx are
// dropped. A name of the wrong kind gives nothing. H264 always yields two entries (the two
// packetization modes), and "h264,H264" still yields only two, not four.
TEST(SipEngineSdp, CodecListsKeepTheHostsOrderAndDropWhatCannotBeSent) {
    // Joins the names with commas so that a whole list compares as one string.
    auto names = [](const std::vector<sdp::CodecSpec>& v) {
        std::string s;
        for (const auto& c : v) s += (s.empty() ? "" : ",") + c.name;
        return s;
    };
    struct Case {
        const char* list;
        media::StreamKind kind;
        bool g729;
        const char* expected;
    };
    const Case cases[] = {
        {"g729,PCMU,PCMA", media::StreamKind::Audio, false, "PCMU,PCMA"},
        {"g729,PCMU,PCMA", media::StreamKind::Audio, true, "G729,PCMU,PCMA"},
        {"g729,pcma,pcmu", media::StreamKind::Audio, false, "PCMA,PCMU"},
        {"opus,isac,g729,pcma,pcmu", media::StreamKind::Audio, false, "opus,PCMA,PCMU"},
        {" PCMU , pcmu,,", media::StreamKind::Audio, false, "PCMU"},
        // H.264 is offered in non-interleaved and in single-NAL mode.
        {"H264", media::StreamKind::Video, false, "H264,H264"},
        {"h264,H264,vp8", media::StreamKind::Video, false, "H264,H264,VP8"},
        {"vp8,vp9,h264,red,ulpfec,rtx", media::StreamKind::Video, false, "VP8,VP9,H264,H264"},
        {"H264", media::StreamKind::Audio, false, ""},
        {"", media::StreamKind::Video, false, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(names(sdp::codecsFromList(c.list, c.kind, c.g729)), c.expected) << c.list;
}

std::string desc(const std::string& media, const std::string& session = "c=IN IP4 192.0.2.7\r\n") {
    return "v=0\r\no=- 1 1 IN IP4 192.0.2.7\r\ns=-\r\n" + session + "t=0 0\r\n" + media;
}

// Our side as these tests write it: audio on 4000 and video on 4002, an
// answer to `answerTo` when given.
sdp::Offer ours(std::vector<sdp::CodecSpec> audio, std::vector<sdp::CodecSpec> video,
                const sdp::Session* answerTo = nullptr) {
    // Without answerTo this is a fresh offer; with it, write() produces an answer to that
    // description.
    sdp::Offer o;
    o.address = "127.0.0.1";
    o.audioPort = 4000;
    o.audioCodecs = std::move(audio);
    o.video = true;
    o.videoPort = 4002;
    o.videoCodecs = std::move(video);
    o.answerTo = answerTo;
    return o;
}

// plan takes the first codec, in the peer's order, that our list also has: "8 0" gives PCMA. It
// uses the media-level address over the session's and mirrors the direction (the peer's sendonly
// becomes our receive-only). A session-level attribute applies to lines that state none. Port 0,
// no common codec, a profile other than RTP/AVP, no address, or a host name all leave the stream
// inactive.
TEST(SipEngineSdp, PlansFollowTheOfferAndAnswer) {
    auto ours = sdp::codecsFromList("PCMU,PCMA", media::StreamKind::Audio, false);
    auto video = sdp::codecsFromList("H264", media::StreamKind::Video, false);
    const std::string local = desc("m=audio 4000 RTP/AVP 0 8\r\nm=video 4002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n",
                                   "c=IN IP4 127.0.0.1\r\n");
    struct Case {
        const char* what;
        std::string remote;
        media::StreamKind kind;
        bool active;
        std::string codec;
        int pt;
        std::string address;
        int port;
        media::Direction direction;
    };
    using media::Direction;
    using media::StreamKind;
    const Case cases[] = {
        {"first common codec of the peer", desc("m=audio 5000 RTP/AVP 8 0\r\n"), StreamKind::Audio, true, "PCMA", 8,
         "192.0.2.7", 5000, Direction::SendReceive},
        {"media address beats session", desc("m=audio 5000 RTP/AVP 0\r\nc=IN IP4 192.0.2.9\r\n"), StreamKind::Audio,
         true, "PCMU", 0, "192.0.2.9", 5000, Direction::SendReceive},
        {"peer sends only: we receive only", desc("m=audio 5000 RTP/AVP 0\r\na=sendonly\r\n"), StreamKind::Audio,
         true, "PCMU", 0, "192.0.2.7", 5000, Direction::ReceiveOnly},
        {"session-level inactive", desc("a=inactive\r\nm=audio 5000 RTP/AVP 0\r\n"), StreamKind::Audio, true, "PCMU",
         0, "192.0.2.7", 5000, Direction::Inactive},
        {"rejected line", desc("m=audio 0 RTP/AVP 0\r\n"), StreamKind::Audio, false, "", -1, "", 0,
         Direction::SendReceive},
        {"no common codec", desc("m=audio 5000 RTP/AVP 9 18\r\n"), StreamKind::Audio, false, "", -1, "", 0,
         Direction::SendReceive},
        {"not RTP", desc("m=audio 5000 UDP/TLS/RTP/SAVPF 0\r\n"), StreamKind::Audio, false, "", -1, "", 0,
         Direction::SendReceive},
        {"no address anywhere", desc("m=audio 5000 RTP/AVP 0\r\n", ""), StreamKind::Audio, false, "", -1, "", 0,
         Direction::SendReceive},
        {"a host name is not an address", desc("m=audio 5000 RTP/AVP 0\r\n", "c=IN IP4 evil.example\r\n"),
         StreamKind::Audio, false, "", -1, "", 0, Direction::SendReceive},
        {"dynamic video number of the peer",
         desc("m=audio 5000 RTP/AVP 0\r\nm=video 5002 RTP/AVP 98\r\na=rtpmap:98 h264/90000\r\na=fmtp:98 "
              "packetization-mode=1\r\n"),
         StreamKind::Video, true, "h264", 98, "192.0.2.7", 5002, Direction::SendReceive},
        {"video line absent", desc("m=audio 5000 RTP/AVP 0\r\n"), StreamKind::Video, false, "", -1, "", 0,
         Direction::SendReceive},
    };
    auto l = sdp::parse(local);
    ASSERT_TRUE(l);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = sdp::parse(c.remote);
        ASSERT_TRUE(r);
        // Audio cases plan against the PCMU,PCMA list and video cases against the two H264
        // entries.
        auto p = sdp::plan(*l, *r, c.kind, c.kind == StreamKind::Audio ? ours : video);
        EXPECT_EQ(p.active, c.active);
        // For an inactive plan only active is checked; the other fields in those cases are
        // placeholders.
        if (!c.active) continue;
        EXPECT_EQ(p.codec.name, c.codec);
        EXPECT_EQ(p.codec.payloadType, c.pt);
        EXPECT_EQ(p.remoteAddress, c.address);
        EXPECT_EQ(p.remoteRtpPort, c.port);
        EXPECT_EQ(p.direction, c.direction);
    }
}

// What we answer a general-purpose phone's offer with: our list's order,
// the offer's payload number, and format parameters we honour.
TEST(SipEngineSdp, AnswerPicksOurFirstCodecTheOfferCarriesWithParametersWeHonour) {
    // Our full default lists, so these cases check preference order; h264 alone isolates the
    // packetization-mode rules.
    const auto audio = sdp::codecsFromList("opus,isac,g729,pcma,pcmu", media::StreamKind::Audio, false);
    const auto video = sdp::codecsFromList("vp8,vp9,h264,red,ulpfec,rtx", media::StreamKind::Video, false);
    const auto h264 = sdp::codecsFromList("h264", media::StreamKind::Video, false);
    struct Case {
        const char* what;
        std::string line;
        const std::vector<sdp::CodecSpec>* ours;
        std::string rtpmap;  // "" : nothing we can answer with
        std::string fmtp;
    };
    // Each rtpmap is written "pt name/rate[/channels]". The answer keeps the offer's payload
    // number and our list's order: opus at 109 beats 0 and 8. The offer's fmtp is rewritten
    // without spaces, so "profile-level-id=4d0032; packetization-mode=1" comes back without its
    // space. When the first H264 of the offer is single-NAL, the answer carries
    // profile-level-id=42000a alone.
    const Case cases[] = {
        {"opus before G.711 whatever the offer's order",
         "m=audio 5000 RTP/AVP 0 8 109\r\na=rtpmap:109 opus/48000/2\r\n", &audio, "109 opus/48000/2",
         "minptime=10;useinbandfec=1"},
        {"PCMA before PCMU", "m=audio 5000 RTP/AVP 0 8\r\n", &audio, "8 PCMA/8000", ""},
        {"single-NAL mode only: answered in single-NAL mode",
         "m=video 5002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 profile-level-id=42e01f;packetization-mode=0\r\n",
         &h264, "96 H264/90000", "profile-level-id=42e01f"},
        {"no mode at all is single-NAL mode",
         "m=video 5002 RTP/AVP 100\r\na=rtpmap:100 H264/90000\r\na=fmtp:100 profile-level-id=42801f\r\n", &h264,
         "100 H264/90000", "profile-level-id=42801f"},
        {"both modes, non-interleaved first",
         "m=video 5002 RTP/AVP 97 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=0\r\n"
         "a=rtpmap:97 H264/90000\r\na=fmtp:97 profile-level-id=4d0032; packetization-mode=1\r\n",
         &h264, "97 H264/90000", "profile-level-id=4d0032;packetization-mode=1"},
        {"both modes, single-NAL first: the first of a name is the one answered",
         "m=video 5002 RTP/AVP 96 97\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=0\r\n"
         "a=rtpmap:97 H264/90000\r\na=fmtp:97 profile-level-id=4d0032; packetization-mode=1\r\n",
         &h264, "96 H264/90000", "profile-level-id=42000a"},
        {"an interleaved first H.264 leaves VP8",
         "m=video 5002 RTP/AVP 96 97 100\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=2\r\n"
         "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1\r\na=rtpmap:100 VP8/90000\r\n",
         &video, "100 VP8/90000", ""},
        {"interleaved mode is not ours",
         "m=video 5002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=2\r\n", &h264, "", ""},
        {"a profile our stream does not fit (high 4:4:4)",
         "m=video 5002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 profile-level-id=f4001f;packetization-mode=1\r\n",
         &h264, "", ""},
        {"VP8 first in our list",
         "m=video 5002 RTP/AVP 126 120\r\na=rtpmap:126 H264/90000\r\na=fmtp:126 packetization-mode=1\r\n"
         "a=rtpmap:120 VP8/90000\r\n",
         &video, "120 VP8/90000", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = sdp::parse(desc(c.line));
        ASSERT_TRUE(s);
        auto answer = sdp::answerCodec(s->media[0], *c.ours);
        // A codec that cannot be answered must also make hasUsable false for the line's kind, so
        // the two functions agree.
        if (c.rtpmap.empty()) {
            EXPECT_FALSE(answer) << answer->name;
            EXPECT_FALSE(sdp::hasUsable(*s, s->media[0].type == "audio" ? media::StreamKind::Audio : media::StreamKind::Video, *c.ours));
            continue;
        }
        ASSERT_TRUE(answer);
        // Channels appear only above one, so opus gives "109 opus/48000/2" and PCMA gives "8
        // PCMA/8000".
        EXPECT_EQ(std::to_string(answer->payloadType) + " " + answer->name + "/" + std::to_string(answer->clockRate) +
                      (answer->channels > 1 ? "/" + std::to_string(answer->channels) : ""),
                  c.rtpmap);
        EXPECT_EQ(answer->fmtp, c.fmtp);

        // Written as an answer, the line carries that codec alone, and the
        // plan of the two descriptions is that codec.
        sdp::Offer o;
        o.address = "127.0.0.1";
        o.audioPort = 4000;
        o.videoPort = 4002;
        // Audio cases answer with the full audio list. Video cases carry a pcmu audio list and
        // turn video on, but the offer has only its one video line to answer.
        o.audioCodecs = c.ours == &audio ? audio : sdp::codecsFromList("pcmu", media::StreamKind::Audio, false);
        o.video = c.ours != &audio;
        o.videoCodecs = *c.ours;
        o.answerTo = &*s;
        auto written = sdp::parse(sdp::write(o));
        ASSERT_TRUE(written);
        // An answer has exactly as many lines as the offer, here one, and that line lists only the
        // chosen format with the fmtp computed above.
        ASSERT_EQ(written->media.size(), 1u) << "the offer's one line";
        const auto& line = written->media[0];
        ASSERT_EQ(line.formats.size(), 1u);
        EXPECT_EQ(line.formats[0].payloadType, answer->payloadType);
        EXPECT_EQ(line.formats[0].fmtp, c.fmtp);
        const auto kind = o.video ? media::StreamKind::Video : media::StreamKind::Audio;
        // Our written answer is the local side and the offer the remote side; the plan must land
        // on the same payload number the answer named.
        auto p = sdp::plan(*written, *s, kind, *c.ours);
        EXPECT_TRUE(p.active);
        EXPECT_EQ(p.codec.payloadType, answer->payloadType);
    }
}

// The packet time is the peer's ptime, capped by its maxptime: 60 with maxptime 30 gives 30.
// maxptime 10 on its own gives 10, but 150 on its own gives 0. A fractional ptime is cut down
// (20.5 gives 20), and a non-number gives 0, as does no attribute at all.
TEST(SipEngineSdp, PacketTimeIsThePeersPtimeWithinItsMaxptime) {
    const auto ours = sdp::codecsFromList("pcmu", media::StreamKind::Audio, false);
    auto l = sdp::parse(desc("m=audio 4000 RTP/AVP 0\r\n"));
    ASSERT_TRUE(l);
    struct Case {
        const char* attributes;
        int packetTimeMs;
    };
    const Case cases[] = {
        {"", 0},
        {"a=ptime:20\r\n", 20},
        {"a=ptime:40\r\na=maxptime:60\r\n", 40},
        {"a=ptime:60\r\na=maxptime:30\r\n", 30},
        {"a=maxptime:10\r\n", 10},
        {"a=maxptime:150\r\n", 0},
        {"a=ptime:20.5\r\n", 20},
        {"a=ptime:x\r\n", 0},
    };
    for (const auto& c : cases) {
        auto r = sdp::parse(desc(std::string("m=audio 5000 RTP/AVP 0\r\n") + c.attributes));
        ASSERT_TRUE(r);
        EXPECT_EQ(sdp::plan(*l, *r, media::StreamKind::Audio, ours).packetTimeMs, c.packetTimeMs) << c.attributes;
    }
}

// Refused inputs include empty text, text that is not a description, version 1, a port that is not
// a number, a media line without its fields, port 70000 (above 65535), and one byte over
// kMaxSdpBytes. Each must also give a non-empty reason.
TEST(SipEngineSdp, TextThatIsNotADescriptionIsRefusedWithAReason) {
    for (const std::string& bad : {std::string(), std::string("hello"), std::string("v=1\r\n"),
                                  std::string("v=0\r\nm=audio x RTP/AVP 0\r\n"), std::string("v=0\r\nm=audio\r\n"),
                                  std::string("v=0\r\nm=audio 70000 RTP/AVP 0\r\n"),
                                  std::string(sdp::kMaxSdpBytes + 1, 'v')}) {
        std::string why;
        EXPECT_FALSE(sdp::parse(bad, &why)) << bad.substr(0, 40);
        EXPECT_FALSE(why.empty());
    }
    // Forty media lines of valid syntax are still refused, which puts a limit on how many lines
    // one description may carry.
    std::string many = "v=0\r\n";
    for (int i = 0; i < 40; ++i) many += "m=audio 5000 RTP/AVP 0\r\n";
    EXPECT_FALSE(sdp::parse(many));
}

// The audio line lists both PCMU and PCMA. Video is still written at port 0 (refused) with its
// formats, and the first H264 entry is the non-interleaved one.
TEST(SipEngineSdp, OfferNamesOurPortsAndCodecs) {
    sdp::Offer o;
    o.address = "127.0.0.1";
    o.audioPort = 4000;
    o.audioCodecs = sdp::codecsFromList("PCMU,PCMA", media::StreamKind::Audio, false);
    o.video = true;
    o.videoPort = 0;
    o.videoCodecs = sdp::codecsFromList("H264", media::StreamKind::Video, false);
    auto s = sdp::parse(sdp::write(o));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->media.size(), 2u);
    EXPECT_EQ(s->media[0].port, 4000);
    EXPECT_EQ(s->media[0].formats.size(), 2u);
    EXPECT_EQ(s->media[1].port, 0) << "video offered rejected";
    EXPECT_EQ(s->media[1].formats[0].fmtp, "profile-level-id=42e01f;packetization-mode=1");
}

// Keyframe requests: what the far end accepts is read per format ("*" for
// all of them), and our video line offers PLI, FIR and NACK for every format.
TEST(SipEngineSdp, KeyframeFeedbackIsReadPerFormatAndOfferedOnVideo) {
    using F = media::Codec::Feedback;
    struct Case {
        const char* what;
        std::string lines;
        F for96, for97;
    };
    // A wildcard line applies to every format and adds to the other lines: "* nack" together with
    // "* nack pli" sets NACK and PLI on both 96 and 97. goog-remb, tmmbr, an unknown payload
    // number, an empty kind and a non-numeric format leave every flag clear.
    const Case cases[] = {
        {"none", "", {}, {}},
        {"per format", "a=rtcp-fb:96 nack pli\r\na=rtcp-fb:97 ccm fir\r\n", {false, true, false}, {false, false, true}},
        {"wildcard", "a=rtcp-fb:* nack\r\na=rtcp-fb:* nack pli\r\n", {true, true, false}, {true, true, false}},
        {"kinds we do not use and junk", "a=rtcp-fb:96 goog-remb\r\na=rtcp-fb:96 ccm tmmbr\r\na=rtcp-fb:300 nack pli\r\n"
                                         "a=rtcp-fb:96\r\na=rtcp-fb:x nack pli\r\n", {}, {}},
    };
    const auto video = sdp::codecsFromList("H264", media::StreamKind::Video, false);
    auto local = sdp::parse(desc("m=video 4002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", "c=IN IP4 127.0.0.1\r\n"));
    ASSERT_TRUE(local);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = sdp::parse(desc("m=video 5002 RTP/AVP 96 97\r\na=rtpmap:96 H264/90000\r\na=rtpmap:97 H264/90000\r\n" + c.lines));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->media[0].formats.size(), 2u);
        EXPECT_EQ(r->media[0].formats[0].feedback, c.for96);
        EXPECT_EQ(r->media[0].formats[1].feedback, c.for97);
        // The plan's codec carries the feedback of the format it chose, here 96 as the first
        // common one.
        EXPECT_EQ(sdp::plan(*local, *r, media::StreamKind::Video, video).codec.feedback, c.for96);
    }

    auto offered = sdp::parse(sdp::write(ours(sdp::codecsFromList("PCMU", media::StreamKind::Audio, false), video)));
    ASSERT_TRUE(offered);
    ASSERT_EQ(offered->media.size(), 2u);
    EXPECT_EQ(offered->media[0].formats[0].feedback, F{}) << "no feedback on audio";
    // Our own offer asks for NACK, PLI and FIR on every video format and nothing on audio.
    for (const auto& f : offered->media[1].formats) EXPECT_EQ(f.feedback, (F{true, true, true})) << f.payloadType;
}

// Phones and door stations with RTCP feedback offer on RTP/AVPF: each line
// is answered on the profile it was offered on, and on AVPF the video names
// only the feedback the offer asked for that we give. Our own offers stay on
// plain RTP unless asked otherwise.
TEST(SipEngineSdp, LinesAreAnsweredOnTheirOfferedProfileWithTheFeedbackBothTake) {
    using F = media::Codec::Feedback;
    // Each answered line keeps the profile its offer line used. On AVPF, video feedback is the
    // overlap of what the offer asked for and what we give (NACK, PLI, FIR); on plain RTP video,
    // all three are named. Audio never carries feedback.
    struct Case {
        const char* what;
        std::string offer;
        std::string audioProto, videoProto;
        F video;
    };
    const std::string h264 = "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n";
    const Case cases[] = {
        {"both on AVPF, NACK and PLI asked",
         "m=audio 5000 RTP/AVPF 0\r\nm=video 5002 RTP/AVPF 96\r\n" + h264 +
             "a=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\na=rtcp-fb:96 goog-remb\r\n",
         "RTP/AVPF", "RTP/AVPF", {true, true, false}},
        {"AVPF wildcard, FIR and PLI asked",
         "m=audio 5000 RTP/AVPF 0\r\nm=video 5002 RTP/AVPF 96\r\n" + h264 +
             "a=rtcp-fb:* ccm fir\r\na=rtcp-fb:* nack pli\r\na=rtcp-fb:* trr-int 100\r\n",
         "RTP/AVPF", "RTP/AVPF", {false, true, true}},
        {"AVPF video asking for nothing", "m=audio 5000 RTP/AVP 0\r\nm=video 5002 RTP/AVPF 96\r\n" + h264,
         "RTP/AVP", "RTP/AVPF", {}},
        {"plain RTP gets all we give", "m=audio 5000 RTP/AVPF 0\r\nm=video 5002 RTP/AVP 96\r\n" + h264, "RTP/AVPF",
         "RTP/AVP", {true, true, true}},
    };
    const auto audio = sdp::codecsFromList("PCMU", media::StreamKind::Audio, false);
    const auto video = sdp::codecsFromList("H264", media::StreamKind::Video, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto offer = sdp::parse(desc(c.offer));
        ASSERT_TRUE(offer);
        const std::string text = sdp::write(ours(audio, video, &*offer));
        auto answer = sdp::parse(text);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->media.size(), 2u);
        EXPECT_EQ(answer->media[0].proto, c.audioProto);
        EXPECT_EQ(answer->media[0].port, 4000);
        EXPECT_EQ(answer->media[0].formats.at(0).feedback, F{}) << "no feedback on audio";
        EXPECT_EQ(answer->media[1].proto, c.videoProto);
        EXPECT_EQ(answer->media[1].port, 4002);
        EXPECT_EQ(answer->media[1].formats.at(0).feedback, c.video) << text;
        // goog-remb and trr-int, offered in some cases, must not appear anywhere in the written
        // answer.
        EXPECT_EQ(text.find("remb"), std::string::npos);
        EXPECT_EQ(text.find("trr-int"), std::string::npos);
        EXPECT_TRUE(sdp::plan(*answer, *offer, media::StreamKind::Audio, audio).active);
        EXPECT_TRUE(sdp::plan(*answer, *offer, media::StreamKind::Video, video).active);
    }

    // A fresh offer with no session stays on RTP/AVP for both lines.
    auto o = ours(audio, video);
    auto plain = sdp::parse(sdp::write(o));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->media[0].proto, "RTP/AVP");
    EXPECT_EQ(plain->media[1].proto, "RTP/AVP");
    // Offered again in a session whose lines run with feedback, they keep it.
    const auto session = sdp::parse(desc("m=audio 4000 RTP/AVPF 0\r\nm=video 4002 RTP/AVPF 96\r\n" + h264));
    ASSERT_TRUE(session);
    o.session = &*session;
    auto feedback = sdp::parse(sdp::write(o));
    ASSERT_TRUE(feedback);
    EXPECT_EQ(feedback->media[0].proto, "RTP/AVPF");
    EXPECT_EQ(feedback->media[1].proto, "RTP/AVPF");
    for (const auto& f : feedback->media[1].formats) EXPECT_EQ(f.feedback, (F{true, true, true})) << f.payloadType;
}

// Door stations and PBXs offer lines we cannot carry (SRTP, a codec not
// ours, a data channel) before the ones we can: the answer keeps the
// offer's lines in its order, answers the first audio (and video) line it
// can carry and refuses every other with port 0, and the stream runs on the
// line answered. A line the offer switched off itself is left out of what we
// write: sofia's offer-answer engine puts its own refusal in its place.
TEST(SipEngineSdp, AnAnswerTakesTheOffersFirstLineItCanCarryAndRefusesTheOthers) {
    // The answer keeps the offer's lines in order. The first audio (and video) line we can carry
    // gets our port, and every other line is refused with port 0 on the profile it was offered
    // with. The plan's remote port shows which offer line the stream runs on: 5002 when the first
    // line was SRTP.
    struct Case {
        const char* what;
        std::string offer;
        std::vector<std::string> answer;   // "type port profile" of each line
        int audioPort;                     // where our audio goes; 0: not judged here (sofia fills the line in)
    };
    const std::string h264 = "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n";
    const std::string crypto = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
    const Case cases[] = {
        {"SRTP with feedback, then plain RTP", "m=audio 5000 RTP/SAVPF 0\r\n" + crypto + "m=audio 5002 RTP/AVP 0\r\n",
         {"audio 0 RTP/SAVPF", "audio 4000 RTP/AVP"}, 5002},
        {"a codec not ours first", "m=audio 5000 RTP/AVP 9\r\nm=audio 5002 RTP/AVP 8\r\n",
         {"audio 0 RTP/AVP", "audio 4000 RTP/AVP"}, 5002},
        {"two we can carry: the first", "m=audio 5000 RTP/AVP 0\r\nm=audio 5002 RTP/AVP 0\r\n",
         {"audio 4000 RTP/AVP", "audio 0 RTP/AVP"}, 5000},
        {"video first, a data channel between",
         "m=video 5004 RTP/AVP 96\r\n" + h264 + "m=application 5006 UDP/DTLS/SCTP webrtc-datachannel\r\n"
             "m=audio 5002 RTP/AVP 0\r\n",
         {"video 4002 RTP/AVP", "application 0 UDP/DTLS/SCTP", "audio 4000 RTP/AVP"}, 5002},
        {"the first switched off", "m=audio 0 RTP/AVP 0\r\nm=audio 5002 RTP/AVP 0\r\n", {"audio 4000 RTP/AVP"}, 0},
    };
    const auto audio = sdp::codecsFromList("PCMU,PCMA", media::StreamKind::Audio, false);
    const auto video = sdp::codecsFromList("H264", media::StreamKind::Video, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto offer = sdp::parse(desc(c.offer));
        ASSERT_TRUE(offer);
        // Every offer here has at least one audio line we can carry, even when it is not the
        // first.
        EXPECT_TRUE(sdp::hasUsable(*offer, media::StreamKind::Audio, audio));
        const std::string text = sdp::write(ours(audio, video, &*offer));
        auto answer = sdp::parse(text);
        ASSERT_TRUE(answer) << text;
        std::vector<std::string> lines;
        for (const auto& m : answer->media) lines.push_back(m.type + " " + std::to_string(m.port) + " " + m.proto);
        EXPECT_EQ(lines, c.answer) << text;
        // In the switched-off case the written answer has one line fewer than the offer, so the
        // plan is not checked there.
        if (c.audioPort == 0) continue;
        const auto p = sdp::plan(*answer, *offer, media::StreamKind::Audio, audio);
        EXPECT_TRUE(p.active);
        EXPECT_EQ(p.remoteRtpPort, c.audioPort);
    }
}

// An offer of ours in a session keeps the session's lines as our last
// description has them: each stream on its line, every refused line at port
// 0 in its place, video turned off at port 0 in its place (and back on it
// when turned on again), and only a stream new to the session at the end.
TEST(SipEngineSdp, AnOfferInASessionKeepsTheSessionsLinesInPlace) {
    // Each case lists our last description's lines and whether video is wanted now. The written
    // offer must keep every line in place: the refused ones at port 0 with their profile, audio
    // still on AVPF when it ran there, and video at port 0 on its own line when turned off. Video
    // new to the session is added last.
    struct Case {
        const char* what;
        std::string session;               // our last description's lines
        bool video;
        std::vector<std::string> offer;    // "type port profile" of each line
    };
    const std::string h264 = "a=rtpmap:96 H264/90000\r\n";
    const Case cases[] = {
        {"audio on the second line", "m=audio 0 RTP/AVP 19\r\nm=audio 4000 RTP/AVP 0\r\nm=video 4002 RTP/AVP 96\r\n" + h264,
         true, {"audio 0 RTP/AVP", "audio 4000 RTP/AVP", "video 4002 RTP/AVP"}},
        {"video turned off", "m=audio 0 RTP/SAVP 8\r\nm=audio 4000 RTP/AVP 0\r\nm=video 4002 RTP/AVP 96\r\n" + h264,
         false, {"audio 0 RTP/SAVP", "audio 4000 RTP/AVP", "video 0 RTP/AVP"}},
        {"video turned on again on its line, a refused one before it",
         "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\nm=audio 4000 RTP/AVPF 0\r\n"
         "m=video 0 RTP/AVP 96\r\nm=video 0 RTP/AVP 96\r\n" + h264,
         true, {"application 0 UDP/DTLS/SCTP", "audio 4000 RTP/AVPF", "video 0 RTP/AVP", "video 4002 RTP/AVP"}},
        {"video new to the session", "m=audio 0 RTP/SAVP 8\r\nm=audio 4000 RTP/AVP 0\r\n", true,
         {"audio 0 RTP/SAVP", "audio 4000 RTP/AVP", "video 4002 RTP/AVP"}},
    };
    const auto audio = sdp::codecsFromList("PCMU,PCMA", media::StreamKind::Audio, false);
    const auto video = sdp::codecsFromList("H264", media::StreamKind::Video, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto session = sdp::parse(desc(c.session, "c=IN IP4 127.0.0.1\r\n"));
        ASSERT_TRUE(session);
        auto o = ours(audio, video);
        o.video = c.video;
        o.session = &*session;
        const std::string text = sdp::write(o);
        const auto offer = sdp::parse(text);
        ASSERT_TRUE(offer) << text;
        std::vector<std::string> lines;
        for (const auto& m : offer->media) lines.push_back(m.type + " " + std::to_string(m.port) + " " + m.proto);
        EXPECT_EQ(lines, c.offer) << text;
        // An answer that keeps each stream on its line (here the session's
        // own lines) is read on the line the audio runs on.
        EXPECT_EQ(sdp::plan(*offer, *session, media::StreamKind::Audio, audio).remoteRtpPort, 4000) << text;
    }
}

// readCustom keeps headers whose names start with X-, are valid names, and whose values are valid
// UTF-8 no longer than kMaxValueBytes; for a repeated name the first value wins. A lone Latin-1
// byte, an overlong encoding and a surrogate each reject the value. writeBlock drops values
// holding CR LF (which would start a new header line) or NUL, and names with spaces; each kept
// pair is written as "Name: value\r\n".
TEST(SipEngineHeaders, CustomHeaderMapKeepsValidXHeadersOnly) {
    auto map = headers::readCustom({{"X-room-no", "a0101"},
                                    {"X-room-no", "second"},
                                    {"Subject", "not custom"},
                                    {"X-bad name", "v"},
                                    {"X-Latin1", "caf\xe9"},
                                    {"X-Overlong", "\xc0\xaf"},
                                    {"X-Surrogate", "\xed\xa0\x80"},
                                    {"X-Chinese", "\xe4\xb8\xad\xe6\x96\x87"},
                                    {"X-Big", std::string(headers::kMaxValueBytes + 1, 'a')}});
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"X-room-no", "a0101"}, {"X-Chinese", "\xe4\xb8\xad\xe6\x96\x87"}}));

    EXPECT_EQ(headers::writeBlock({{"X-room-no", "101"}, {"X-Evil", "a\r\nVia: x"}, {"Bad Name", "v"}, {"X-Nul", std::string("a\0b", 3)}}),
              "X-room-no: 101\r\n");
}

// readDtmfRelay finds the Signal key in any case, trims spaces after "=", and accepts bare LF line
// ends. 10 and 11 map to '*' and '#', and 'a' becomes 'A', while "77", an empty signal, 'E' and a
// body without Signal give no tone. The last line checks that what writeDtmfRelay produces reads
// back as the same tone.
TEST(SipEngineHeaders, DtmfRelayBodies) {
    struct Case {
        std::string body;
        std::optional<char> tone;
    };
    const Case cases[] = {
        {"Signal=7\r\nDuration=160\r\n", '7'}, {"Signal= 7\nDuration=100", '7'}, {"signal=#\r\n", '#'},
        {"Signal=10\r\n", '*'},                {"Signal=11\r\n", '#'},            {"Signal=a\r\n", 'A'},
        {"Signal=77\r\n", std::nullopt},       {"Signal=\r\n", std::nullopt},     {"Duration=160\r\n", std::nullopt},
        {"", std::nullopt},                    {"Signal=E\r\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(headers::readDtmfRelay(c.body), c.tone) << c.body;
    EXPECT_EQ(headers::readDtmfRelay(headers::writeDtmfRelay('7')), '7');
}

}  // namespace
}  // namespace pellix::test
