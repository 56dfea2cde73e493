// Framing of the byte stream into packets, however the chunks fall.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "CodecTestUtil.h"
#include "MQTTClient/MQTTFrameDecoder.h"

using pellix::MQTTFrameDecoder;
using pellix::platform::Bytes;
using pellix::test::hex;
using pellix::test::toHex;

namespace {

struct Collector {
    MQTTFrameDecoder decoder;
    std::vector<Bytes> packets;

    Collector() { decoder.open(); }
    void feed(const Bytes& chunk) {
        decoder.feed(chunk, [this](std::span<const std::uint8_t> p) {
            packets.emplace_back(p.begin(), p.end());
            return true;
        });
    }
};

// A stream of a few packets of different shapes: empty body, one- and
// two-byte lengths, a body of exactly 127.
Bytes sampleStream() {
    Bytes s = hex("D0 00 20 02 00 00");
    Bytes publish = hex("30 C8 01 00 01 74");
    publish.resize(3 + 200, 0x5A);
    s.insert(s.end(), publish.begin(), publish.end());
    Bytes p127 = hex("32 7F 00 01 74 00 01");
    p127.resize(2 + 127, 0x11);
    s.insert(s.end(), p127.begin(), p127.end());
    auto tail = hex("E0 00");
    s.insert(s.end(), tail.begin(), tail.end());
    return s;
}

std::vector<Bytes> wholeFeed(const Bytes& stream) {
    Collector c;
    c.feed(stream);
    return c.packets;
}

}  // namespace

TEST(MQTTFrameDecoder, SeveralPacketsInOneChunkComeOutInOrder) {
    Collector c;
    c.feed(hex("D0 00 D0 00"));
    ASSERT_EQ(c.packets.size(), 2u);
    EXPECT_EQ(toHex(c.packets[0]), "D0 00");
    EXPECT_EQ(toHex(c.packets[1]), "D0 00");
    EXPECT_EQ(c.decoder.state(), pellix::MQTTDecoderStateHeader);
}

TEST(MQTTFrameDecoder, EverySplitPointGivesTheSamePackets) {
    const Bytes stream = sampleStream();
    const auto expected = wholeFeed(stream);
    ASSERT_EQ(expected.size(), 5u);
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        for (std::size_t cut2 = cut; cut2 <= stream.size(); cut2 += 7) {
            Collector c;
            c.feed(Bytes(stream.begin(), stream.begin() + cut));
            c.feed(Bytes(stream.begin() + cut, stream.begin() + cut2));
            c.feed(Bytes(stream.begin() + cut2, stream.end()));
            ASSERT_EQ(c.packets, expected) << "cuts at " << cut << ", " << cut2;
        }
    }
    Collector bytewise;
    for (auto b : stream) {
        bytewise.feed(Bytes{b});
    }
    EXPECT_EQ(bytewise.packets, expected);
}

TEST(MQTTFrameDecoder, NothingIsReadBeforeOpen) {
    MQTTFrameDecoder decoder;
    int calls = 0;
    decoder.feed(hex("D0 00"), [&](auto) { return ++calls, true; });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(decoder.state(), pellix::MQTTDecoderStateIdle);
}

TEST(MQTTFrameDecoder, RemainingLengthLimits) {
    struct Case {
        const char* bytes;
        bool error;
        std::size_t packets;
    } cases[] = {
        {"30 80 80 80 80", true, 0},          // a fifth length byte follows
        {"90 80 80 80 01", true, 0},          // 2,097,152: above what the parser takes
        {"90 FF FF FF 7F", true, 0},          // the MQTT maximum, refused at once
        {"D0 80 80 80 00", false, 1},         // four bytes, value 0: framed, the parser refuses it
        {"D0 80 00 D0 00", false, 2},         // non-minimal two-byte zero
    };
    for (const auto& c : cases) {
        Collector col;
        col.feed(hex(c.bytes));
        EXPECT_EQ(col.decoder.state() == pellix::MQTTDecoderStateError, c.error) << c.bytes;
        EXPECT_EQ(col.packets.size(), c.packets) << c.bytes;
        EXPECT_TRUE(col.decoder.buffered().empty()) << c.bytes;
    }
    // After an error nothing more is read until the decoder is opened again.
    Collector col;
    col.feed(hex("30 80 80 80 80"));
    col.feed(hex("D0 00"));
    EXPECT_TRUE(col.packets.empty());
    col.decoder.open();
    col.feed(hex("D0 00"));
    EXPECT_EQ(col.packets.size(), 1u);
}

// A limit on the whole packet (a level-5 client's Maximum Packet Size) is
// checked on the fixed header: a packet of the limit passes, one byte more is
// refused before any of its body is held, and tooLarge() says why.
TEST(MQTTFrameDecoder, MaximumPacketSizeRefusesOnTheHeader) {
    struct Case {
        const char* header;  // 10 bytes of body follow each
        std::size_t limit;
        bool refused;
    } cases[] = {
        {"30 0A", 12, false},
        {"30 0A", 11, true},
        {"30 8A 00", 13, false},  // the length field's bytes count too
        {"30 8A 00", 12, true},
    };
    for (const auto& c : cases) {
        Collector col;
        col.decoder.setMaximumPacketSize(c.limit);
        Bytes first = hex(c.header);
        first.push_back(0x00);
        col.feed(first);
        EXPECT_EQ(col.decoder.state() == pellix::MQTTDecoderStateError, c.refused) << c.header << " " << c.limit;
        EXPECT_EQ(col.decoder.tooLarge(), c.refused) << c.header << " " << c.limit;
        if (c.refused) {
            EXPECT_TRUE(col.decoder.buffered().empty());
        }
        col.feed(Bytes(9, 0x41));
        EXPECT_EQ(col.packets.size(), c.refused ? 0u : 1u) << c.header << " " << c.limit;
    }
    // Framing errors are not taken for size: tooLarge() stays false.
    Collector col;
    col.decoder.setMaximumPacketSize(100);
    col.feed(hex("30 80 80 80 80"));
    EXPECT_EQ(col.decoder.state(), pellix::MQTTDecoderStateError);
    EXPECT_FALSE(col.decoder.tooLarge());
}

// With a limit set, a length beyond what the parser takes (up to MQTT's
// 256 MiB) is over the limit too: refused for its size, whether the header
// comes whole or a byte at a time, with nothing of the body held. A limit
// above the largest packet is that packet's size.
TEST(MQTTFrameDecoder, LengthsBeyondTheParserAreTooLargeUnderALimit) {
    struct Case {
        const char* header;
        std::size_t limit;
    } cases[] = {
        {"30 80 80 80 01", 65536},    // 2,097,152
        {"30 FF FF FF 7F", 65536},    // 268,435,455
        {"20 C0 8D B7 01", 65536},    // a CONNACK of 3,000,000
        {"30 80 80 80 01", 4000000},  // the limit is above what any frame holds
        {"30 C0 8D B7 01", 4000000},  // under the limit given, over the one kept
    };
    for (const auto& c : cases) {
        for (bool bytewise : {false, true}) {
            Collector col;
            col.decoder.setMaximumPacketSize(c.limit);
            EXPECT_EQ(col.decoder.maximumPacketSize(), std::min(c.limit, MQTTFrameDecoder::kMaxPacketSize));
            if (bytewise) {
                for (auto b : hex(c.header)) {
                    col.feed(Bytes{b});
                }
            } else {
                col.feed(hex(c.header));
            }
            col.feed(Bytes(65536, 0x41));
            EXPECT_EQ(col.decoder.state(), pellix::MQTTDecoderStateError) << c.header << " " << c.limit;
            EXPECT_TRUE(col.decoder.tooLarge()) << c.header << " " << c.limit;
            EXPECT_TRUE(col.decoder.buffered().empty()) << c.header;
            EXPECT_LE(col.decoder.bufferCapacity(), 64u) << c.header;
            EXPECT_TRUE(col.packets.empty()) << c.header;
        }
    }
}

// Without a limit, and under a limit above what any frame holds.
TEST(MQTTFrameDecoder, LargestPacketAssembledFromSmallChunks) {
    Bytes stream = hex("30 FF FF 7F");
    stream.resize(4 + 2097151, 0x42);
    stream.push_back(0xD0);
    stream.push_back(0x00);
    for (std::size_t limit : {std::size_t{0}, std::size_t{4000000}}) {
        SCOPED_TRACE(limit);
        Collector c;
        c.decoder.setMaximumPacketSize(limit);
        for (std::size_t i = 0; i < stream.size(); i += 768) {
            c.feed(Bytes(stream.begin() + i, stream.begin() + std::min(stream.size(), i + 768)));
        }
        ASSERT_EQ(c.packets.size(), 2u);
        EXPECT_EQ(c.packets[0].size(), 4u + 2097151);
        EXPECT_EQ(c.packets[0], Bytes(stream.begin(), stream.end() - 2));
        EXPECT_EQ(c.decoder.buffered().size(), 0u);
        EXPECT_LE(c.decoder.bufferCapacity(), 64u * 1024);  // the 2 MiB buffer is given back
    }
}

TEST(MQTTFrameDecoder, DeliveryCanStopReading) {
    MQTTFrameDecoder decoder;
    decoder.open();
    int calls = 0;
    decoder.feed(hex("D0 00 D0 00 D0 00"), [&](auto) { return ++calls < 2; });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(decoder.state(), pellix::MQTTDecoderStateHeader);
}

// A packet's handler may feed the next chunk before it returns (it waits on
// the session's thread for an answer further on in the stream). Whichever
// packet's handler does so, and wherever the chunks fall, the packets come
// out in arrival order, the rest of the chunk being read before the new one,
// and the packet being handled stays intact under the inner feed.
TEST(MQTTFrameDecoder, AHandlerThatFeedsTheNextChunkKeepsTheOrder) {
    const Bytes stream = sampleStream();
    const auto expected = wholeFeed(stream);
    for (std::size_t nestAt = 0; nestAt < expected.size(); ++nestAt) {
        for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
            for (std::size_t cut2 = cut; cut2 <= stream.size(); cut2 += 11) {
                MQTTFrameDecoder decoder;
                decoder.open();
                const Bytes chunks[] = {Bytes(stream.begin(), stream.begin() + cut),
                                        Bytes(stream.begin() + cut, stream.begin() + cut2),
                                        Bytes(stream.begin() + cut2, stream.end())};
                std::size_t next = 0;
                std::vector<Bytes> packets;
                std::function<bool(std::span<const std::uint8_t>)> deliver = [&](std::span<const std::uint8_t> p) {
                    const Bytes copy(p.begin(), p.end());
                    packets.push_back(copy);
                    if (packets.size() == nestAt + 1 && next < 3) {
                        decoder.feed(chunks[next++], deliver);
                        EXPECT_EQ(Bytes(p.begin(), p.end()), copy) << "the packet changed under the inner feed";
                    }
                    return true;
                };
                while (next < 3) {
                    decoder.feed(chunks[next++], deliver);
                }
                ASSERT_EQ(packets, expected) << "fed inside packet " << nestAt << ", cuts at " << cut << ", " << cut2;
                EXPECT_EQ(decoder.state(), pellix::MQTTDecoderStateHeader);
            }
        }
    }
}

// Without a limit (a client that could announce none), a PUBLISH too large to
// hold is skipped as its body streams past, whatever the chunks: only its
// start is kept and handed over, with its whole size, once its last byte has
// gone by; the packets around it come out as usual, also when the skipped
// packet's handler feeds the next chunk itself: what that reads is a packet
// of its own, not more of the skipped one.
TEST(MQTTFrameDecoder, APublishTooLargeToHoldIsSkippedInBoundedMemory) {
    struct Case {
        const char* name;
        std::size_t remaining;
        std::size_t chunk;
        bool fedInside;  // the packet after it comes in a chunk the skipped packet's handler feeds
    } cases[] = {
        {"2,097,152 in 768-byte chunks", 2097152, 768, false},
        {"3,000,000 in 64 KiB chunks", 3000000, 65536, false},
        {"3,000,000 a few bytes at a time around the header", 3000000, 3, false},
        {"3,000,000 in 768-byte chunks, the next one fed by its handler", 3000000, 768, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes stream = hex("D0 00 32");  // a PINGRESP, then a QoS 1 PUBLISH on "t/x", id 0x0102
        const std::size_t lengthAt = stream.size();
        for (std::size_t v = c.remaining; v > 0; v >>= 7) {
            stream.push_back(static_cast<std::uint8_t>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0)));
        }
        const std::size_t header = stream.size() - lengthAt + 1;
        const Bytes head = hex("00 03 74 2F 78 01 02");
        stream.insert(stream.end(), head.begin(), head.end());
        stream.resize(lengthAt - 1 + header + c.remaining, 0x5A);
        const Bytes tail = hex("D0 00");
        if (!c.fedInside) {
            stream.insert(stream.end(), tail.begin(), tail.end());
        }

        MQTTFrameDecoder decoder;
        decoder.open();
        std::vector<Bytes> packets;
        std::vector<std::size_t> skipped;
        std::size_t mostHeld = 0;
        bool fed = false;
        std::function<bool(std::span<const std::uint8_t>)> deliver = [&](std::span<const std::uint8_t> p) {
            packets.emplace_back(p.begin(), p.end());
            skipped.push_back(decoder.skippedSize());
            if (c.fedInside && skipped.back() != 0 && !fed) {
                fed = true;
                decoder.feed(tail, deliver);
            }
            return true;
        };
        for (std::size_t i = 0; i < stream.size();) {
            // Small chunks only around the fixed header, to keep the case short.
            const std::size_t n = i < 16 || c.chunk > 3 ? c.chunk : 65536;
            decoder.feed(std::span<const std::uint8_t>(stream).subspan(i, std::min(n, stream.size() - i)), deliver);
            mostHeld = std::max(mostHeld, decoder.bufferCapacity());
            i += n;
        }
        ASSERT_EQ(packets.size(), 3u);
        EXPECT_EQ(toHex(packets[0]), "D0 00");
        EXPECT_EQ(skipped, (std::vector<std::size_t>{0, header + c.remaining, 0}));
        EXPECT_LE(packets[1].size(), header + MQTTFrameDecoder::kSkippedHead);
        EXPECT_TRUE(std::equal(head.begin(), head.end(), packets[1].begin() + static_cast<std::ptrdiff_t>(header)));
        EXPECT_EQ(packets[1][0], 0x32);
        EXPECT_EQ(toHex(packets[2]), "D0 00");
        EXPECT_LE(mostHeld, 2 * (header + MQTTFrameDecoder::kSkippedHead)) << "the body was held";
        EXPECT_EQ(decoder.state(), pellix::MQTTDecoderStateHeader);
    }
}
