#include "SipEngineSDK/Sdp.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace client::sdp {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

template <typename T>
bool number(std::string_view s, T& out, T max) {
    if (s.empty() || s.size() > 10) return false;
    unsigned long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v > static_cast<unsigned long long>(max)) return false;
    out = static_cast<T>(v);
    return true;
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ') ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// "IN IP4 192.0.2.1" -> the address, empty when it is not an address literal
// we could send to (host names are not looked up: nothing goes to a name the
// peer chose).
std::string connectionAddress(std::string_view value) {
    auto w = words(value);
    if (w.size() < 3 || w[0] != "IN" || (w[1] != "IP4" && w[1] != "IP6")) return {};
    std::string_view a = w[2];
    if (auto slash = a.find('/'); slash != std::string_view::npos) a = a.substr(0, slash);
    if (a.empty() || a.size() > 45) return {};
    for (char c : a)
        if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':')) return {};
    return std::string(a);
}

struct StaticType {
    int pt;
    const char* name;
    int rate;
};
constexpr StaticType kStatic[] = {{0, "PCMU", 8000}, {3, "GSM", 8000}, {8, "PCMA", 8000},
                                  {9, "G722", 8000}, {18, "G729", 8000}, {34, "H263", 90000}};

Format* findFormat(MediaLine& m, int pt) {
    for (auto& f : m.formats)
        if (f.payloadType == pt) return &f;
    return nullptr;
}

void attribute(MediaLine* m, std::string_view a, media::Direction& sessionDirection) {
    auto colon = a.find(':');
    std::string_view name = a.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : a.substr(colon + 1);
    media::Direction* dir = m ? &m->direction : &sessionDirection;
    if (name == "sendrecv") *dir = media::Direction::SendReceive;
    else if (name == "sendonly") *dir = media::Direction::SendOnly;
    else if (name == "recvonly") *dir = media::Direction::ReceiveOnly;
    else if (name == "inactive") *dir = media::Direction::Inactive;
    if (!m) return;
    if (name == "rtcp") {
        auto w = words(value);
        if (!w.empty()) number(w[0], m->rtcpPort, uint16_t(65535));
    } else if (name == "rtcp-fb") {
        // "<pt or *> nack", "... nack pli", "... ccm fir"; other kinds are not used.
        auto w = words(value);
        if (w.size() < 2) return;
        int pt = -1;
        if (w[0] != "*" && !number(w[0], pt, 127)) return;
        for (auto& f : m->formats) {
            if (pt >= 0 && f.payloadType != pt) continue;
            if (w[1] == "nack" && w.size() == 2) f.feedback.nack = true;
            else if (w[1] == "nack" && w[2] == "pli") f.feedback.pli = true;
            else if (w[1] == "ccm" && w.size() > 2 && w[2] == "fir") f.feedback.fir = true;
        }
    } else if (name == "ptime" || name == "maxptime") {
        // Whole milliseconds; a fraction ("20.5") keeps its whole part.
        auto w = words(value);
        int ms = 0;
        if (w.empty() || !number(w[0].substr(0, w[0].find('.')), ms, 10000)) return;
        (name == "ptime" ? m->ptime : m->maxptime) = ms;
    } else if (name == "rtpmap" || name == "fmtp") {
        auto space = value.find(' ');
        if (space == std::string_view::npos) return;
        int pt = 0;
        if (!number(value.substr(0, space), pt, 127)) return;
        Format* f = findFormat(*m, pt);
        if (!f) return;
        std::string_view rest = value.substr(space + 1);
        if (name == "fmtp") {
            f->fmtp = std::string(rest.substr(0, 512));
            return;
        }
        // encoding/clock[/channels]
        auto s1 = rest.find('/');
        if (s1 == std::string_view::npos || s1 == 0 || s1 > 32) return;
        std::string_view clock = rest.substr(s1 + 1), channels;
        if (auto s2 = clock.find('/'); s2 != std::string_view::npos) {
            channels = clock.substr(s2 + 1);
            clock = clock.substr(0, s2);
        }
        int rate = 0, ch = 1;
        if (!number(clock, rate, 1000000) || rate == 0) return;
        if (!channels.empty() && !number(channels, ch, 8)) return;
        f->name = std::string(rest.substr(0, s1));
        f->clockRate = rate;
        f->channels = ch == 0 ? 1 : ch;
    }
}

}  // namespace

std::optional<Session> parse(std::string_view text, std::string* error) {
    auto fail = [&](const char* why) -> std::optional<Session> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (text.size() > kMaxSdpBytes) return fail("description too large");
    Session s;
    media::Direction sessionDirection = media::Direction::SendReceive;
    std::vector<bool> explicitDirection;
    bool sawVersion = false;
    MediaLine* current = nullptr;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (line.size() < 2 || line[1] != '=') return fail("line without type=value");
        char type = line[0];
        std::string_view value = line.substr(2);
        if (!sawVersion) {
            if (type != 'v' || value != "0") return fail("description does not start with v=0");
            sawVersion = true;
            continue;
        }
        switch (type) {
        case 'c': {
            std::string a = connectionAddress(value);
            if (current) current->address = a;
            else s.address = a;
            break;
        }
        case 'm': {
            if (s.media.size() == kMaxMediaLines) return fail("too many media lines");
            auto w = words(value);
            MediaLine m;
            if (w.size() < 3) return fail("malformed m= line");
            m.type = std::string(w[0].substr(0, 32));
            std::string_view port = w[1];
            if (auto slash = port.find('/'); slash != std::string_view::npos) port = port.substr(0, slash);
            if (!number(port, m.port, uint16_t(65535))) return fail("malformed m= port");
            m.proto = std::string(w[2].substr(0, 32));
            if (w.size() > 3) m.firstFormat = std::string(w[3].substr(0, 32));
            for (std::size_t i = 3; i < w.size() && m.formats.size() < kMaxFormats; ++i) {
                Format f;
                if (!number(w[i], f.payloadType, 127) || findFormat(m, f.payloadType)) continue;
                for (const auto& st : kStatic)
                    if (st.pt == f.payloadType) {
                        f.name = st.name;
                        f.clockRate = st.rate;
                    }
                m.formats.push_back(std::move(f));
            }
            m.direction = sessionDirection;
            s.media.push_back(std::move(m));
            current = &s.media.back();
            break;
        }
        case 'a':
            attribute(current, value, sessionDirection);
            break;
        default:
            break;
        }
    }
    if (!sawVersion) return fail("empty description");
    for (auto& m : s.media)
        if (m.address.empty()) m.address = s.address;
    return s;
}

namespace {

// The value of `key` in an fmtp text ("a=1;b=2", spaces allowed), if present.
std::optional<std::string_view> fmtpValue(std::string_view fmtp, std::string_view key) {
    std::size_t pos = 0;
    while (pos < fmtp.size()) {
        std::size_t end = fmtp.find(';', pos);
        if (end == std::string_view::npos) end = fmtp.size();
        std::string_view item = fmtp.substr(pos, end - pos);
        pos = end + 1;
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        auto eq = item.find('=');
        std::string_view k = item.substr(0, eq);
        while (!k.empty() && k.back() == ' ') k.remove_suffix(1);
        if (!iequals(k, key)) continue;
        std::string_view v = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return v;
    }
    return std::nullopt;
}

// RFC 6184: a missing packetization-mode is mode 0, a missing
// profile-level-id is baseline at level 1.0.
int h264Mode(std::string_view fmtp) {
    int mode = 0;
    if (auto v = fmtpValue(fmtp, "packetization-mode"); v && !number(*v, mode, 2)) return -1;
    return mode;
}

std::optional<uint32_t> h264ProfileLevel(std::string_view fmtp) {
    auto v = fmtpValue(fmtp, "profile-level-id");
    if (!v) return 0x42000a;
    if (v->size() != 6) return std::nullopt;
    uint32_t out = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), out, 16);
    if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
    return out;
}

// We send a constrained baseline stream; decoders of these profiles take it
// (baseline, main, extended, high). Anything else (high 10, 4:2:2, 4:4:4,
// scalable or multiview profiles) we do not claim.
bool h264ProfileTakesOurStream(uint32_t profileLevel) {
    switch (profileLevel >> 16) {
    case 0x42: case 0x4d: case 0x58: case 0x64: return true;
    default: return false;
    }
}

bool isH264(std::string_view name) { return iequals(name, "H264"); }

// Whether the offered or answered format is our codec with parameters we honour.
bool honours(const Format& f, const CodecSpec& c) {
    if (!iequals(f.name, c.name) || f.clockRate != c.clockRate) return false;
    if (isH264(c.name)) {
        auto profile = h264ProfileLevel(f.fmtp);
        return h264Mode(f.fmtp) == h264Mode(c.fmtp) && profile && h264ProfileTakesOurStream(*profile);
    }
    return true;
}

}  // namespace

std::vector<CodecSpec> codecsCarried(std::string_view list, media::StreamKind kind,
                                     const std::function<bool(const std::string&)>& carried) {
    struct Entry {
        const char* key;  // as the host lists it
        CodecSpec spec;
    };
    // Dynamic numbers as general-purpose phones commonly use them, so that
    // an answer rarely has to renumber.
    static const Entry kAudio[] = {
        {"opus", {"opus", 111, 48000, 2, "minptime=10;useinbandfec=1"}},
        {"g729", {"G729", 18, 8000, 1, "annexb=no"}},
        {"pcmu", {"PCMU", 0, 8000, 1, ""}},
        {"pcma", {"PCMA", 8, 8000, 1, ""}},
    };
    static const Entry kVideo[] = {
        {"vp8", {"VP8", 97, 90000, 1, ""}},
        {"vp9", {"VP9", 98, 90000, 1, ""}},
        {"h264", {"H264", 96, 90000, 1, "profile-level-id=42e01f;packetization-mode=1"}},
        // Peers that take only single NAL units (mode 0) get them too.
        {"h264", {"H264", 99, 90000, 1, "profile-level-id=42e01f"}},
    };
    std::vector<CodecSpec> out;
    std::vector<std::string_view> seen;
    std::size_t pos = 0;
    while (pos <= list.size()) {
        std::size_t comma = list.find(',', pos);
        if (comma == std::string_view::npos) comma = list.size();
        std::string_view name = list.substr(pos, comma - pos);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        pos = comma + 1;
        auto pick = [&](const auto& table) {
            if (std::any_of(seen.begin(), seen.end(), [&](std::string_view k) { return iequals(k, name); })) return;
            for (const auto& e : table) {
                if (!iequals(e.key, name)) continue;
                if (carried(e.spec.name)) out.push_back(e.spec);
                if (seen.empty() || seen.back() != e.key) seen.push_back(e.key);
            }
        };
        if (kind == media::StreamKind::Audio) pick(kAudio);
        else pick(kVideo);
    }
    return out;
}

std::vector<CodecSpec> codecsFromList(std::string_view list, media::StreamKind kind, bool g729Encoder) {
    return codecsCarried(list, kind, [g729Encoder](const std::string& name) { return name != "G729" || g729Encoder; });
}

std::optional<CodecSpec> answerCodec(const MediaLine& offered, const std::vector<CodecSpec>& ours) {
    // sofia's offer-answer engine gives each codec of our answer the number
    // of the first offered format with its name, rate and channels, whatever
    // their parameters: only that format can be answered with its own.
    auto firstOfItsName = [&](const Format& f) {
        for (const auto& g : offered.formats) {
            if (iequals(g.name, f.name) && g.clockRate == f.clockRate && g.channels == f.channels) return &g == &f;
        }
        return false;
    };
    for (const auto& c : ours)
        for (const auto& f : offered.formats) {
            if (!honours(f, c) || !firstOfItsName(f)) continue;
            CodecSpec answer = c;
            answer.payloadType = f.payloadType;
            answer.name = f.name;
            answer.channels = f.channels;
            if (isH264(c.name)) {
                // The offered profile and level describe what the offerer
                // decodes; our constrained baseline stream fits them. The
                // mode is the one both use on this number.
                const auto offeredProfile = fmtpValue(f.fmtp, "profile-level-id");
                answer.fmtp = "profile-level-id=" + std::string(offeredProfile ? *offeredProfile : "42000a");
                if (h264Mode(c.fmtp) != 0) answer.fmtp += ";packetization-mode=" + std::to_string(h264Mode(c.fmtp));
            }
            return answer;
        }
    return std::nullopt;
}

namespace {

const char* typeOf(media::StreamKind kind) { return kind == media::StreamKind::Audio ? "audio" : "video"; }

bool isRtp(const MediaLine& m) { return m.proto == kAvp || m.proto == kAvpf; }

const Format* common(const MediaLine& remote, const std::vector<CodecSpec>& ours) {
    for (const auto& f : remote.formats)
        for (const auto& c : ours)
            if (honours(f, c)) return &f;
    return nullptr;
}

// `text` when it is an SDP token (RFC 4566, with "/" for a profile), else
// `otherwise`: what the peer wrote goes back into our description only when
// it cannot make another line of it.
std::string tokenOr(const std::string& text, const char* otherwise) {
    static constexpr std::string_view kMarks = "!#$%&'*+-./^_`{|}~";
    const bool token = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || kMarks.find(c) != std::string_view::npos;
    });
    return token ? text : otherwise;
}

}  // namespace

std::string write(const Offer& o) {
    bool v6 = o.address.find(':') != std::string::npos;
    std::string ip = v6 ? "IP6 " : "IP4 ";
    std::string s;
    s += "v=0\r\n";
    s += "o=" + o.userName + " " + std::to_string(o.sessionId) + " " + std::to_string(o.version) + " IN " + ip +
         o.address + "\r\n";
    s += "s=-\r\n";
    s += "c=IN " + ip + o.address + "\r\n";
    s += "t=0 0\r\n";
    // `offered`: the line this one answers, or the session's line it takes
    // the place of (its profile is kept), if any.
    auto line = [&](const char* type, uint16_t port, std::vector<CodecSpec> codecs, const MediaLine* offered) {
        // sofia's offer-answer engine rejects a line answered on another
        // profile than the one offered; the far end of a session may refuse
        // a line moved back to plain RTP.
        const std::string proto = offered && isRtp(*offered) ? offered->proto : kAvp;
        const Format* answered = nullptr;
        if (o.answerTo) {
            auto chosen = offered && offered->port != 0 ? answerCodec(*offered, codecs) : std::nullopt;
            if (chosen) {
                codecs = {*chosen};
                for (const auto& f : offered->formats)
                    if (f.payloadType == chosen->payloadType) answered = &f;
            } else {
                port = 0;
                codecs.resize(1);
            }
        }
        s += std::string("m=") + type + " " + std::to_string(port) + " " + proto;
        for (const auto& c : codecs) s += " " + std::to_string(c.payloadType);
        s += "\r\n";
        for (const auto& c : codecs) {
            s += "a=rtpmap:" + std::to_string(c.payloadType) + " " + c.name + "/" + std::to_string(c.clockRate);
            if (c.channels > 1) s += "/" + std::to_string(c.channels);
            s += "\r\n";
            if (!c.fmtp.empty()) s += "a=fmtp:" + std::to_string(c.payloadType) + " " + c.fmtp + "\r\n";
        }
        // Keyframe requests and loss reports are what our video honours
        // (audio takes no feedback). On the feedback profile an answer may
        // only keep what the offer asked for; elsewhere every video format
        // gets all three (the wildcard stays right when the answerer
        // renumbers the formats).
        if (port != 0 && std::string_view(type) == "video") {
            if (answered && proto == kAvpf) {
                const std::string pt = "a=rtcp-fb:" + std::to_string(answered->payloadType);
                if (answered->feedback.nack) s += pt + " nack\r\n";
                if (answered->feedback.pli) s += pt + " nack pli\r\n";
                if (answered->feedback.fir) s += pt + " ccm fir\r\n";
            } else {
                s += "a=rtcp-fb:* nack\r\na=rtcp-fb:* nack pli\r\na=rtcp-fb:* ccm fir\r\n";
            }
        }
        if (port != 0) s += "a=sendrecv\r\n";
    };
    // The lines written, in order, and those the streams take. An answer has
    // the offer's lines (RFC 3264 section 6); an offer in a session has the
    // session's, each in its place, a refused one staying at port 0 and a
    // stream the session lacks added at the end (section 8); a first offer
    // has only its streams.
    const MediaLine* audio = nullptr;
    const MediaLine* video = nullptr;
    static const Session kNoLines;
    const Session& lines = o.answerTo ? *o.answerTo : o.session ? *o.session : kNoLines;
    if (o.answerTo) {
        audio = firstUsable(*o.answerTo, media::StreamKind::Audio, o.audioCodecs);
        video = firstUsable(*o.answerTo, media::StreamKind::Video, o.videoCodecs);
    } else if (o.session) {
        audio = streamLine(*o.session, media::StreamKind::Audio, o.audioCodecs);
        video = streamLine(*o.session, media::StreamKind::Video, o.videoCodecs);
    }
    for (const auto& m : lines.media) {
        if (&m == audio) {
            line("audio", o.audioPort, o.audioCodecs, &m);
        } else if (&m == video) {
            line("video", o.video ? o.videoPort : 0, o.videoCodecs, &m);
        } else if (m.port != 0 || !o.answerTo) {
            // Refused, as RFC 3264 has it: the line with port 0. A line an
            // offer switched off itself is left out of the answer: sofia's
            // offer-answer engine refuses it, and takes our lines, in order,
            // for the offer's other lines.
            s += "m=" + tokenOr(m.type, "application") + " 0 " + tokenOr(m.proto, "RTP/AVP") + " " +
                 tokenOr(m.firstFormat, "0") + "\r\n";
        }
    }
    // Past the line cap nothing is added: no reader of ours would take the
    // description.
    std::size_t written = lines.media.size();
    if (!o.answerTo && !audio && !o.audioCodecs.empty() && written < kMaxMediaLines) {
        line("audio", o.audioPort, o.audioCodecs, nullptr);
        ++written;
    }
    if (!o.answerTo && !video && o.video && !o.videoCodecs.empty() && written < kMaxMediaLines)
        line("video", o.videoPort, o.videoCodecs, nullptr);
    return s;
}

bool hasFeedbackLine(std::string_view description) {
    const auto s = parse(description);
    return s && std::any_of(s->media.begin(), s->media.end(), [](const MediaLine& m) { return m.proto == kAvpf; });
}

namespace {

// The peer's first format we honour that our description carries under the
// same number and name: the codec the offer and answer settled on.
const Format* agreed(const MediaLine& local, const MediaLine& remote, const std::vector<CodecSpec>& ours) {
    for (const auto& f : remote.formats) {
        if (std::none_of(ours.begin(), ours.end(), [&](const CodecSpec& c) { return honours(f, c); })) continue;
        for (const auto& l : local.formats)
            if (l.payloadType == f.payloadType && iequals(l.name, f.name) &&
                (!isH264(f.name) || h264Mode(l.fmtp) == h264Mode(f.fmtp)))
                return &f;
    }
    return nullptr;
}

media::Direction reverse(media::Direction d) {
    switch (d) {
    case media::Direction::SendOnly: return media::Direction::ReceiveOnly;
    case media::Direction::ReceiveOnly: return media::Direction::SendOnly;
    default: return d;
    }
}

media::Direction meet(media::Direction a, media::Direction b) {
    int bits = static_cast<int>(a) & static_cast<int>(b);
    return static_cast<media::Direction>(bits);
}

}  // namespace

const MediaLine* firstUsable(const Session& session, media::StreamKind kind, const std::vector<CodecSpec>& ours) {
    for (const auto& m : session.media)
        if (m.type == typeOf(kind) && m.port != 0 && isRtp(m) && !m.address.empty() && common(m, ours)) return &m;
    return nullptr;
}

bool hasUsable(const Session& session, media::StreamKind kind, const std::vector<CodecSpec>& ours) {
    return firstUsable(session, kind, ours) != nullptr;
}

const MediaLine* streamLine(const Session& ours, media::StreamKind kind, const std::vector<CodecSpec>& codecs) {
    if (codecs.empty()) return nullptr;
    for (const auto& m : ours.media)
        if (m.type == typeOf(kind) && m.port != 0 && isRtp(m)) return &m;
    for (const auto& m : ours.media)
        if (m.type == typeOf(kind) && isRtp(m) && common(m, codecs)) return &m;
    return nullptr;
}

media::StreamPlan plan(const Session& local, const Session& remote, media::StreamKind kind,
                       const std::vector<CodecSpec>& ours) {
    media::StreamPlan p;
    p.kind = kind;
    // The peer's line in the place of ours (an answer has the offer's lines
    // in order, and so has every offer in the session).
    const MediaLine* l = streamLine(local, kind, ours);
    const std::size_t place = l ? static_cast<std::size_t>(l - local.media.data()) : local.media.size();
    const MediaLine* r = place < remote.media.size() ? &remote.media[place] : nullptr;
    if (!l || !r || l->port == 0 || r->type != l->type || r->port == 0 || !isRtp(*r) || r->address.empty()) return p;
    const Format* f = agreed(*l, *r, ours);
    if (!f) f = common(*r, ours);
    if (!f) return p;
    p.active = true;
    p.remoteAddress = r->address;
    p.remoteRtpPort = r->port;
    p.remoteRtcpPort = r->rtcpPort;
    p.codec.payloadType = f->payloadType;
    p.codec.name = f->name;
    p.codec.clockRate = f->clockRate;
    p.codec.fmtp = f->fmtp;
    p.codec.feedback = f->feedback;
    p.direction = meet(l->direction, reverse(r->direction));
    p.packetTimeMs = r->ptime;
    if (r->maxptime > 0 && (p.packetTimeMs == 0 || p.packetTimeMs > r->maxptime)) {
        // Asked only for a limit: our usual 20 ms unless that is too long.
        p.packetTimeMs = p.packetTimeMs == 0 && r->maxptime >= 20 ? 0 : r->maxptime;
    }
    return p;
}

}  // namespace client::sdp
