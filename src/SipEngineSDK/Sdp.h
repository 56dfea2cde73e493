#pragma once
// SDP as the engine reads and writes it: the reader turns the text sofia hands
// over into media lines, the planner turns the negotiated pair into the
// StreamPlan's the call's media applies, and the writer makes the session
// description the engine offers (sofia's offer/answer engine derives answers
// from it).
//
// No I/O and no state: text in, records out. The reader never trusts the text:
// sizes are capped (kMaxSdpBytes, kMaxMediaLines, kMaxFormats), numbers are
// range-checked, and anything it does not understand is skipped; a text that
// is not SDP at all gives nullopt with the reason.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SipEngineSDK/CallMedia.h"

namespace client::sdp {

inline constexpr std::size_t kMaxSdpBytes = 64 * 1024;
inline constexpr std::size_t kMaxMediaLines = 16;
inline constexpr std::size_t kMaxFormats = 64;

// The RTP profiles we take: plain, and with RTCP feedback (RFC 4585).
inline constexpr const char* kAvp = "RTP/AVP";
inline constexpr const char* kAvpf = "RTP/AVPF";

struct Format {
    int payloadType = -1;
    std::string name;   // from rtpmap, or the static payload table; empty when unknown
    int clockRate = 0;
    int channels = 1;
    std::string fmtp;
    media::Codec::Feedback feedback;  // from a=rtcp-fb for this format or for "*"
};

struct MediaLine {
    std::string type;   // "audio", "video", ...
    uint16_t port = 0;
    std::string proto;  // "RTP/AVP", ...
    std::vector<Format> formats;  // the RTP payload numbers, with what the attributes say of them
    std::string firstFormat;      // the line's first format as written ("0", "webrtc-datachannel")
    std::string address;  // c= of the line, else the session's
    uint16_t rtcpPort = 0;
    media::Direction direction = media::Direction::SendReceive;
    int ptime = 0;     // a=ptime in ms, 0 when absent
    int maxptime = 0;  // a=maxptime in ms, 0 when absent
};

struct Session {
    std::string address;
    std::vector<MediaLine> media;
};

std::optional<Session> parse(std::string_view text, std::string* error = nullptr);

// A codec the engine can offer.
struct CodecSpec {
    std::string name;       // rtpmap spelling: "PCMU", "PCMA", "G729", "opus", "VP8", "VP9", "H264"
    int payloadType = -1;   // static number, or the dynamic one we offer
    int clockRate = 8000;
    int channels = 1;
    std::string fmtp;
};

// The codecs named in a configuration list ("g729,PCMU,PCMA"), in list order,
// case-insensitive, unknown and repeated names dropped, and those `carried`
// refuses (it is asked with the rtpmap spelling; the media stack says whether
// it can both send and receive the codec). One name may give more than one
// entry: "h264" is offered in non-interleaved and in single-NAL mode.
std::vector<CodecSpec> codecsCarried(std::string_view list, media::StreamKind kind,
                                     const std::function<bool(const std::string&)>& carried);
// The same with every codec carried except G.729, which needs `g729Encoder`.
std::vector<CodecSpec> codecsFromList(std::string_view list, media::StreamKind kind, bool g729Encoder);

// The codec we answer an offered line with: the first of `ours` (our order)
// that the line offers with format parameters we honour, as the offer spells
// it (its payload number) with the parameters of our answer. Of formats with
// one name (two H.264 modes) only the first offered is answerable: sofia's
// offer-answer engine numbers our codec after it. For H.264 the
// packetization mode must be one we send and receive (0 or 1) and equal to
// ours, and the profile one whose decoders take the constrained baseline
// stream we send; the answer keeps the offered profile-level-id.
std::optional<CodecSpec> answerCodec(const MediaLine& offered, const std::vector<CodecSpec>& ours);

struct Offer {
    uint64_t sessionId = 1;
    uint64_t version = 1;
    std::string address;          // IPv4 or IPv6 literal
    uint16_t audioPort = 0;
    std::vector<CodecSpec> audioCodecs;
    bool video = false;           // video runs; when false a first offer has no video line, and
                                  // the video line of an answer or of the session has port 0
    uint16_t videoPort = 0;       // 0 with video: the line is offered rejected
    std::vector<CodecSpec> videoCodecs;
    std::string userName = "-";
    // When set, the description answers this offer: it has the offer's
    // lines in the offer's order (RFC 3264). The offer's first audio line a
    // stream can run on (firstUsable) is answered, and so is its first such
    // video line (with port 0 when `video` is not set, so that the session
    // keeps it as the video's line); each answered line carries only the
    // codec answerCodec() picks from it, on its profile (video without a
    // port goes out rejected, with our first codec). Every other line goes
    // back refused: port 0, its type, profile and first format; one the
    // offer switched off (port 0) is left to sofia's offer-answer engine,
    // which refuses it and takes our lines in order for the others.
    // A line on the feedback profile names the feedback the offer asks of its
    // codec and we give (NACK, PLI, FIR on video; none on audio); one on
    // plain RTP names all we give, for peers that send it there anyway.
    const Session* answerTo = nullptr;
    // When set (and not answering), the description is a new offer in this
    // session, our last description in it: it has the session's lines in
    // their order (RFC 3264). Each stream takes its line there (streamLine)
    // and keeps its profile, video at port 0 when `video` is not set; every
    // other line stays refused (port 0, its type, profile and first format);
    // a stream the session has no line for is added at the end. Without
    // either, a first offer: audio, then video when `video` is set, on plain
    // RTP.
    const Session* session = nullptr;
};
std::string write(const Offer& offer);

// Whether a description we wrote has a line on the feedback profile. sofia's
// offer-answer engine reads no rtpmap on such a line, finds no codec in
// common and rejects it, unless told to take lines whose codecs it cannot
// match (SOATAG_RTP_MISMATCH): ours were matched by answerCodec().
bool hasFeedbackLine(std::string_view description);

// The stream of `kind` agreed between our description and the peer's, read
// on the line the stream runs on (streamLine of ours) and the peer's line in
// its place (an answer has the offer's lines in order, and so has every offer
// in the session): active when both have a non-zero port there, the peer's
// on RTP with an address and a codec of ours. The codec is the peer's
// first format that our description carries under the same number and name
// (after an offer and answer: the answer's codec), else the peer's first
// format we honour (with the peer's payload number, which is what we must
// send); the direction is ours as seen from this side. The packet time is
// the peer's ptime, capped by its maxptime.
media::StreamPlan plan(const Session& local, const Session& remote, media::StreamKind kind,
                       const std::vector<CodecSpec>& ours);

// The line the call's stream of `kind` runs on in a description of ours
// (written by write(), or as sofia's offer-answer engine sent it): the first
// of that kind with a non-zero port on RTP, else, the stream turned off, the
// first of that kind on RTP naming a codec of `codecs`. Null when there is
// none (or no codec of that kind is ours), so that a stream new to the session
// gets a new line at the end.
const MediaLine* streamLine(const Session& ours, media::StreamKind kind, const std::vector<CodecSpec>& codecs);

// The description's first line of `kind` a stream can run on: a non-zero
// port on RTP, an address we can send to, and a codec we know. Null when
// there is none.
const MediaLine* firstUsable(const Session& session, media::StreamKind kind, const std::vector<CodecSpec>& ours);
bool hasUsable(const Session& session, media::StreamKind kind, const std::vector<CodecSpec>& ours);

}  // namespace client::sdp
