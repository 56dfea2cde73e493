#include "PellixDataManager/PellixNetServer/DataService/PXJSONResponseSerializer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>

#include "CommonMethod/PellixCommonTypes.h"
#include "PellixProxyInfo/PellixProxyInfo.h"
#include "platform/Crypto.h"
#include "platform/JSON.h"

namespace pellix {

using platform::ErrorPtr;

namespace {

// Sextet of each byte of the standard alphabet; -1 outside it, -2 for "=".
constexpr std::array<std::int8_t, 256> kSextets = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    t['='] = -2;
    return t;
}();

// The sextet of each byte as it lands in a group's three decoded bytes, read
// as a little-endian word, one table per place in the group of four: the
// four entries of a group OR into the three bytes at once. kNotSextet marks
// a byte outside the alphabet ("=" among them).
constexpr std::uint32_t kNotSextet = 0x01000000;
constexpr auto placedSextets(int place) {
    std::array<std::uint32_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const int v = kSextets[static_cast<std::size_t>(c)];
        if (v < 0) {
            t[static_cast<std::size_t>(c)] = kNotSextet;
            continue;
        }
        const auto u = static_cast<std::uint32_t>(v);
        // The group's 24 bits are a<<18 | b<<12 | c<<6 | d, the highest
        // byte first in memory.
        const std::uint32_t bits = u << (18 - 6 * place);
        t[static_cast<std::size_t>(c)] = (bits >> 16 & 0xFF) | (bits >> 8 & 0xFF) << 8 | (bits & 0xFF) << 16;
    }
    return t;
}
constexpr std::array<std::array<std::uint32_t, 256>, 4> kPlaced = {placedSextets(0), placedSextets(1),
                                                                    placedSextets(2), placedSextets(3)};

// Room decodeLenientBase64 needs for a text of this length: the decoded bytes
// and the spare byte a whole group's four-byte store writes past them.
std::size_t decodedCapacity(std::size_t textSize) { return textSize / 4 * 3 + 4; }

// Decodes a whole group of four alphabet bytes at s into o (writing four
// bytes, the last one spare); false, writing nothing, when one of them is
// outside the alphabet.
inline bool decodeGroup(const unsigned char* s, std::uint8_t* o) {
    const std::uint32_t v = kPlaced[0][s[0]] | kPlaced[1][s[1]] | kPlaced[2][s[2]] | kPlaced[3][s[3]];
    if (v & kNotSextet) return false;
    std::memcpy(o, &v, 4);
    return true;
}

// Base64 decoding in one pass, bytes outside the alphabet skipped: the same
// answers as the SDK's lenient decoder (padding closes the text; a lone
// final sextet fails), without its intermediate buffer. Answers are large
// and this runs for every one of them. Writes into out (decodedCapacity
// bytes) and gives the length decoded. `ascii`: every byte of the text was
// seen and none is above 0x7F (the alphabet's groups are ASCII by
// themselves), so the text is UTF-8 without another pass over it.
std::optional<std::size_t> decodeLenientBase64(std::string_view text, std::uint8_t* out, bool& ascii) {
    static_assert(std::endian::native == std::endian::little, "the group tables are laid out little-endian");
    std::uint8_t* o = out;
    std::uint32_t acc = 0;
    int count = 0;
    std::size_t padding = 0;
    unsigned char high = 0;
    ascii = false;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        // Whole groups of four alphabet characters, the bulk of any answer.
        if (count == 0 && padding == 0) {
            while (i + 4 <= n && decodeGroup(s + i, o)) {
                o += 3;
                i += 4;
            }
            if (i == n) break;
        }
        high |= s[i];
        const int v = kSextets[s[i++]];
        if (v == -1) continue;
        if (v == -2) {
            ++padding;
            continue;
        }
        if (padding > 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            o[0] = static_cast<std::uint8_t>(acc >> 16);
            o[1] = static_cast<std::uint8_t>(acc >> 8);
            o[2] = static_cast<std::uint8_t>(acc);
            o += 3;
            acc = 0;
            count = 0;
        }
    }
    ascii = high < 0x80;
    if (count == 1 || padding > 2) return std::nullopt;
    if (count == 2) {
        *o++ = static_cast<std::uint8_t>(acc >> 4);
    } else if (count == 3) {
        *o++ = static_cast<std::uint8_t>(acc >> 10);
        *o++ = static_cast<std::uint8_t>(acc >> 2);
    }
    return static_cast<std::size_t>(o - out);
}

bool isPadding(std::uint8_t c) { return c == 0 || c == 8; }

// The first NUL or backspace byte of p[0..n) (the sender pads with them), or
// n. The padding sits at the end of a whole answer, so the text is searched
// eight bytes at a time.
std::size_t firstPadding(const std::uint8_t* p, std::size_t n) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        const std::uint64_t b = w ^ (kOnes * 8);
        // Nonzero exactly when some byte of w is 0, or some byte of b is 0 (8 in w).
        if (((w - kOnes) & ~w & kHigh) | ((b - kOnes) & ~b & kHigh)) break;
    }
    while (i < n && !isPadding(p[i])) ++i;
    return i;
}

// Drops every padding byte of p[from..n), from being the first, and gives
// the length left.
std::size_t dropPadding(std::uint8_t* p, std::size_t from, std::size_t n) {
    std::size_t kept = from;
    for (std::size_t i = from; i < n; ++i) {
        if (!isPadding(p[i])) p[kept++] = p[i];
    }
    return kept;
}

}  // namespace

std::shared_ptr<PXJSONResponseSerializer> PXJSONResponseSerializer::serializer() {
    return std::make_shared<PXJSONResponseSerializer>();
}

PXJSONResponseSerializer::PXJSONResponseSerializer()
    : PXJSONResponseSerializer(PellixProxyInfo::sharedInstance()->deviceUUID()) {}

PXJSONResponseSerializer::PXJSONResponseSerializer(const std::string& deviceUUID)
    : key_(PellixCommonTypes::md5Crypt16WithString(deviceUUID)) {
    setAcceptableContentTypes(std::set<std::string>{"application/json", "text/json", "text/javascript", "text/html"});
}

std::shared_ptr<TVHTTPResponseSerializer> PXJSONResponseSerializer::copy() const {
    auto c = std::make_shared<PXJSONResponseSerializer>(std::string());
    copyInto(*c);
    c->setReadingOptions(readingOptions());
    c->setRemovesKeysWithNullValues(removesKeysWithNullValues());
    c->key_ = key_;
    return c;
}

std::optional<PXJSONResponseSerializer::Plain> PXJSONResponseSerializer::decryptPlain(std::string_view body,
                                                                                   bool checkUTF8,
                                                                                   bool* bodyASCII) const {
    // PellixCommonTypes::AES128DecryptWithString in fewer passes: the cipher
    // text is decoded into one buffer and decrypted where it lies.
    Plain plain;
    plain.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(decodedCapacity(body.size()));
    bool ascii = false;
    const auto decoded = decodeLenientBase64(body, plain.bytes.get(), ascii);
    if (bodyASCII) *bodyASCII = ascii;
    if (!decoded) return std::nullopt;
    if (!platform::crypto::aesDecryptInPlace(platform::crypto::CipherMode::CBC, key_, kResponseIV,
                                             std::span<std::uint8_t>(plain.bytes.get(), *decoded))) {
        return std::nullopt;
    }
    plain.size = *decoded;
    // The text must be UTF-8 as it came, padding included. Dropping padding
    // from the end changes nothing of that (an unfinished character stays
    // unfinished), so that check may wait for the parser, which checks every
    // character; padding amid the text could join the halves of a broken
    // one, so then the text is checked now.
    const std::size_t pad = firstPadding(plain.bytes.get(), plain.size);
    const bool padAmid = std::any_of(plain.bytes.get() + pad, plain.bytes.get() + plain.size,
                                     [](std::uint8_t c) { return !isPadding(c); });
    if (checkUTF8 || padAmid) {
        if (!platform::isValidUTF8(plain.text())) return std::nullopt;
        plain.checked = true;
    }
    plain.size = dropPadding(plain.bytes.get(), pad, plain.size);
    return plain;
}

std::optional<std::string> PXJSONResponseSerializer::decrypt(std::string_view body) const {
    auto plain = decryptPlain(body, true);
    if (!plain) return std::nullopt;
    return std::string(plain->text());
}

TVResponseObject PXJSONResponseSerializer::responseObject(const TVResponse& response, const TVResponseData& data,
                                                          ErrorPtr* error) const {
    if (!passesDecodingGate(response, data, error)) return {};
    if (!data || data->empty() || (data->size() == 1 && (*data)[0] == ' ')) return {};

    // A body that is not UTF-8 text is neither cipher text nor JSON. Cipher
    // text is ASCII, which decoding it finds out on the way.
    const std::string_view body(reinterpret_cast<const char*>(data->data()), data->size());
    bool ascii = false;
    std::optional<Plain> plain = decryptPlain(body, false, &ascii);
    if (!ascii && !platform::isValidUTF8(body)) return {};

    std::optional<platform::Value> value;
    ErrorPtr parseError;
    if (plain && plain->size > 0) {
        // A text that parses is UTF-8 throughout (the parser takes nothing
        // else); one that does not is the parse error only if it is UTF-8,
        // and otherwise did not decrypt to text at all.
        value = platform::JSON::parse(plain->text(), kReadingOptions, &parseError);
        if (!value && !plain->checked && !platform::isValidUTF8(plain->text())) {
            plain.reset();
            parseError.reset();
        }
    }
    if (!value && !parseError) {
        if (body.front() != '{') return {};
        value = platform::JSON::parse(body, kReadingOptions, &parseError);
    }
    if (!value) {
        if (error) *error = TVErrorWithUnderlyingError(parseError, *error);
        return {};
    }
    if (removesKeysWithNullValues()) {
        return TVResponseObject(TVJSONObjectByRemovingKeysWithNullValues(*value, readingOptions()));
    }
    return TVResponseObject(std::move(*value));
}

}  // namespace pellix
