/*
 * Decodes an MQTT 5 property block into the members of MQTTProperties. It uses small readers for
 * variable-byte integers, big-endian integers, and length-prefixed strings and binary data.
 * initFromData reads the block's length, then makes a single walk over its properties. describe
 * tells the walk how each identifier is laid out and how many bytes it needs at least. The walk
 * stores each known property in its member, and an unknown identifier or a property that does not
 * fit ends it, keeping what was read before. Nothing throws: failures come back as negative
 * lengths, zeros or nullopt.
 */
#include "MQTTClient/MQTTProperties.h"

#include <algorithm>

namespace pellix {

namespace {

using Span = std::span<const std::uint8_t>;

// The part of `data` from `offset` on; empty when `offset` is past its end.
Span tail(Span data, std::size_t offset) { return offset < data.size() ? data.subspan(offset) : Span(); }

// Layout of the value after the identifier; it decides both how the value is read and how far the
// walk advances.
enum class Kind { Byte, TwoByte, FourByte, VarInt, String, Binary, Pair };

struct Descriptor {
    Kind kind;
    std::size_t minimum;  // bytes from the identifier on
};

// Known identifiers 0x01..0x2A; kind and minimum size, or nullopt when unassigned.
std::optional<Descriptor> describe(std::uint8_t id) {
    switch (id) {
    case 0x01: case 0x17: case 0x19: case 0x24: case 0x25: case 0x28: case 0x29: case 0x2A:
        return Descriptor{Kind::Byte, 2};
    case 0x13: case 0x21: case 0x22: case 0x23:
        return Descriptor{Kind::TwoByte, 3};
    case 0x02: case 0x11: case 0x18: case 0x27:
        return Descriptor{Kind::FourByte, 5};
    case 0x0B:
        return Descriptor{Kind::VarInt, 2};
    case 0x03: case 0x08: case 0x12: case 0x15: case 0x1A: case 0x1C: case 0x1F:
        return Descriptor{Kind::String, 3};
    case 0x09: case 0x16:
        return Descriptor{Kind::Binary, 3};
    case 0x26:
        return Descriptor{Kind::Pair, 5};
    default:
        return std::nullopt;
    }
}

}  // namespace

// Reads base-128 groups, lowest first, where a set high bit means another byte follows, so C1 02
// gives 0x41 + 2 * 128 = 321. At most three bytes are read, so the largest result is 2,097,151.
// The result is -1 when the data ends before a byte without the high bit, and -2 when the third
// byte still has it set.
std::int32_t MQTTProperties::getVariableLength(Span data) {
    std::int32_t value = 0;
    std::int32_t multiplier = 1;
    for (std::size_t i = 0;; ++i) {
        if (i == 3) {
            return -2;
        }
        if (i >= data.size()) {
            return -1;
        }
        std::uint8_t digit = data[i];
        value += (digit & 0x7F) * multiplier;
        multiplier *= 128;
        if ((digit & 0x80) == 0) {
            return value;
        }
    }
}

// Number of bytes a variable-byte integer of this value takes, so 321 gives 2; values too large
// for four bytes give 0.
std::int32_t MQTTProperties::variableIntLength(std::int32_t value) {
    if (value < 128) {
        return 1;
    }
    if (value < 16384) {
        return 2;
    }
    if (value < 2097152) {
        return 3;
    }
    if (value < 268435456) {
        return 4;
    }
    return 0;
}

// Big-endian; a span shorter than two bytes reads as 0, the same as 00 00.
std::int32_t MQTTProperties::getTwoByteInt(Span data) {
    if (data.size() < 2) {
        return 0;
    }
    return data[0] * 256 + data[1];
}

// Big-endian; after the cast, values from 0x80000000 up come back negative.
std::int32_t MQTTProperties::getFourByteInt(Span data) {
    if (data.size() < 4) {
        return 0;
    }
    auto v = (std::uint32_t(data[0]) << 24) | (std::uint32_t(data[1]) << 16) | (std::uint32_t(data[2]) << 8) |
             std::uint32_t(data[3]);
    return static_cast<std::int32_t>(v);
}

// Lead bytes must be C2..F4, which refuses C0 and C1 and everything from F5 up. For E0, ED, F0 and
// F4 the second byte's range is narrowed, which shuts out overlong forms, surrogates and code
// points above U+10FFFF. Later continuation bytes need only match 10xxxxxx, and NUL bytes pass.
bool MQTTProperties::isValidUTF8(Span data) {
    std::size_t i = 0;
    const std::size_t n = data.size();
    while (i < n) {
        std::uint8_t c = data[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra;
        std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0) lo = 0xA0;        // overlong
            if (c == 0xED) hi = 0x9F;        // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) lo = 0x90;        // overlong
            if (c == 0xF4) hi = 0x8F;        // above U+10FFFF
        } else {
            return false;
        }
        // The lead byte and its extra continuation bytes must all lie inside the data. With extra
        // 2 at i = n - 2 only one byte follows, so the check fails.
        if (n - i <= extra) {
            return false;
        }
        if (data[i + 1] < lo || data[i + 1] > hi) {
            return false;
        }
        for (std::size_t k = 2; k <= extra; ++k) {
            if ((data[i + k] & 0xC0) != 0x80) {
                return false;
            }
        }
        i += extra + 1;
    }
    return true;
}

// Two length bytes, then that many bytes of text; any bytes after the string are ignored.
std::optional<std::string> MQTTProperties::getUtf8String(Span data) {
    auto length = static_cast<std::size_t>(getTwoByteInt(data));
    if (data.size() < length + 2) {
        return std::nullopt;
    }
    Span text = data.subspan(2, length);
    if (!isValidUTF8(text)) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// Same layout as getUtf8String, without the UTF-8 check.
std::optional<platform::Bytes> MQTTProperties::getBinaryData(Span data) {
    auto length = static_cast<std::size_t>(getTwoByteInt(data));
    if (data.size() < length + 2) {
        return std::nullopt;
    }
    return platform::Bytes(data.begin() + 2, data.begin() + 2 + static_cast<std::ptrdiff_t>(length));
}

// Properties absent from the block leave their members as they were. A single-valued property seen
// twice keeps the last value read.
void MQTTProperties::initFromData(Span data) {
    std::int32_t declared = getVariableLength(data);
    // An unreadable length, or a block shorter than it declares, returns before any member is
    // touched.
    if (declared < 0) {
        return;
    }
    // The block starts after the length field but runs to the end of the data; only the loop bound
    // applies the declared length.
    Span block = tail(data, static_cast<std::size_t>(variableIntLength(declared)));
    const auto length = static_cast<std::size_t>(declared);
    if (block.size() < length) {
        return;
    }
    std::size_t pos = 0;
    while (pos < length) {
        const std::uint8_t id = block[pos];
        auto descriptor = describe(id);
        // For example, with length 3 and bytes 01 01 24, the payload format indicator is stored as
        // 1. Then 0x24 at pos 2 has only 1 declared byte left, fewer than its 2, so the walk
        // stops.
        if (!descriptor || length - pos < descriptor->minimum) {
            break;
        }
        // A value is read up to the end of the data, never past it; one that
        // the block's length cuts off moves pos beyond the block and ends the walk.
        Span value = tail(block, pos + 1);
        switch (descriptor->kind) {
        case Kind::Byte: {
            // The minimum check guarantees this byte lies inside the block.
            std::int32_t v = value[0];
            switch (id) {
            case 0x01: payloadFormatIndicator_ = v; break;
            case 0x17: requestProblemInformation_ = v; break;
            case 0x19: requestResponseInformation_ = v; break;
            case 0x24: maximumQoS_ = v; break;
            case 0x25: retainAvailable_ = v; break;
            case 0x28: wildcardSubscriptionAvailable_ = v; break;
            case 0x29: subscriptionIdentifiersAvailable_ = v; break;
            default: sharedSubscriptionAvailable_ = v; break;
            }
            pos += 2;
            break;
        }
        case Kind::TwoByte: {
            std::int32_t v = getTwoByteInt(value);
            switch (id) {
            case 0x13: serverKeepAlive_ = v; break;
            case 0x21: receiveMaximum_ = v; break;
            case 0x22: topicAliasMaximum_ = v; break;
            default: topicAlias_ = v; break;
            }
            pos += 3;
            break;
        }
        case Kind::FourByte: {
            std::int32_t v = getFourByteInt(value);
            switch (id) {
            case 0x02: publicationExpiryInterval_ = v; break;
            case 0x11: sessionExpiryInterval_ = v; break;
            case 0x18: willDelayInterval_ = v; break;
            default: maximumPacketSize_ = v; break;
            }
            pos += 5;
            break;
        }
        case Kind::VarInt: {
            std::int32_t v = getVariableLength(value);
            // An identifier that can't be read is not stored as a number; the
            // rest of the block can't be located, so the walk ends.
            if (v < 0) {
                return;
            }
            subscriptionIdentifier_ = v;
            pos += 1 + static_cast<std::size_t>(variableIntLength(v));
            break;
        }
        case Kind::String: {
            // A truncated or invalid string stores nullopt, replacing any earlier value. pos still
            // advances by the declared length, so the walk carries on past it.
            auto v = getUtf8String(value);
            switch (id) {
            case 0x03: contentType_ = std::move(v); break;
            case 0x08: responseTopic_ = std::move(v); break;
            case 0x12: assignedClientIdentifier_ = std::move(v); break;
            case 0x15: authMethod_ = std::move(v); break;
            case 0x1A: responseInformation_ = std::move(v); break;
            case 0x1C: serverReference_ = std::move(v); break;
            default: reasonString_ = std::move(v); break;
            }
            pos += 3 + static_cast<std::size_t>(getTwoByteInt(value));
            break;
        }
        case Kind::Binary: {
            // Same rule as strings: a value cut short by the data stores nullopt, and pos moves by
            // the declared length.
            auto v = getBinaryData(value);
            if (id == 0x09) {
                correlationData_ = std::move(v);
            } else {
                authData_ = std::move(v);
            }
            pos += 3 + static_cast<std::size_t>(getTwoByteInt(value));
            break;
        }
        case Kind::Pair: {
            // For example, 26 00 01 'a' 00 02 'b' 'c' is 8 bytes: keyLength 1 + valueLength 2 + 5.
            auto keyLength = static_cast<std::size_t>(getTwoByteInt(value));
            auto key = getUtf8String(value);
            Span rest = tail(value, keyLength + 2);
            auto valueLength = static_cast<std::size_t>(getTwoByteInt(rest));
            auto text = getUtf8String(rest);
            if (!userProperty_) {
                userProperty_.emplace();
            }
            // A name may occur more than once, and the pairs keep their
            // order: each one is appended, never looked up among those before
            // it, which made a block of n pairs cost n * n (200,000 pairs, a
            // packet of 1.6 MB, held the connection's queue for 20 s).
            if (key && text) {
                userProperty_->append(std::move(*key), platform::Value(std::move(*text)));
            }
            pos += keyLength + valueLength + 5;
            break;
        }
        }
    }
}

}  // namespace pellix
