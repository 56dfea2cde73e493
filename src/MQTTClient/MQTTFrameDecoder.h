// MQTTFrameDecoder: cuts a byte stream into whole MQTT control packets.
//
// It knows only the framing of the fixed header: one type byte, then the
// remaining length as a variable byte integer, then that many bytes. It does
// not look at packet contents; a wrong type, flags or body is for the parser
// (MQTTMessage::parse) to find. Chunks may split a packet anywhere and may
// hold several packets; packets come out in arrival order.
//
// Bounds: a remaining length needing a fifth byte, or above 2,097,151 (the
// largest the parser accepts), is a protocol error at once, so the decoder
// never holds more than one maximal packet (2,097,156 bytes); but without a
// limit set (a client that could announce none) a PUBLISH that large is
// skipped: its body streams past, only its start kept (kSkippedHead bytes
// at most, as far as its topic and packet identifier go), and that start is
// handed over with skippedSize() telling the whole packet's size, so the
// session can acknowledge it and say what it lost. With a limit
// set (the Maximum Packet Size a level-5 client announced, never above that
// maximal packet), a packet whose fixed header says it is larger is refused
// the same way as soon as the length bytes read so far put it over, before
// any of its body is held, and tooLarge() tells the two refusals apart; a
// length beyond 2,097,151 is then too large, not malformed, as it is over
// the limit too.
//
// A packet that lies whole inside one chunk is handed over as a view of that
// chunk without copying; only packets split across chunks are assembled in a
// buffer, which is reused from packet to packet.
//
// No I/O, no threads, no allocation except for assembling split packets.
// Not synchronised: one thread at a time (MQTTDecoder runs it on its queue).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "platform/Value.h"

namespace pellix {

// The decoder's states; 4 is not used.
enum MQTTDecoderState : std::uint32_t {
    MQTTDecoderStateIdle = 0,    // not opened; bytes are not read
    MQTTDecoderStateHeader = 1,  // waiting for the first byte of a packet
    MQTTDecoderStateLength = 2,  // reading remaining-length bytes
    MQTTDecoderStateBody = 3,    // reading the remaining bytes
    MQTTDecoderStateError = 5,   // framing failed; bytes are no longer read
};

class MQTTFrameDecoder {
public:
    // Largest remaining length accepted, and the largest packet held.
    static constexpr std::uint32_t kMaxRemainingLength = 2097151;
    static constexpr std::size_t kMaxPacketSize = 1 + 4 + kMaxRemainingLength;

    MQTTDecoderState state() const { return state_; }
    // Remaining length of the packet being read, the weight of its next
    // length byte, and the fixed-header bytes read so far (1 + length bytes).
    std::uint32_t length() const { return length_; }
    std::uint32_t lengthMultiplier() const { return lengthMultiplier_; }
    std::int32_t offset() const { return offset_; }
    // Bytes of a split packet assembled so far (empty between packets and
    // while a packet is read straight from its chunk).
    std::span<const std::uint8_t> buffered() const { return buffer_; }
    // Memory held for assembling: below 64 KiB between packets, never more
    // than twice the largest packet.
    std::size_t bufferCapacity() const { return buffer_.capacity(); }

    // Largest whole packet (fixed header included) accepted from here on; 0
    // for no limit beyond kMaxPacketSize. A limit above kMaxPacketSize is
    // taken as kMaxPacketSize, which is what maximumPacketSize() then gives:
    // nothing larger is ever held. Kept across open().
    void setMaximumPacketSize(std::size_t bytes) { maximumPacketSize_ = std::min(bytes, kMaxPacketSize); }
    std::size_t maximumPacketSize() const { return maximumPacketSize_; }
    // In the error state: whether the packet that put it there was larger
    // than maximumPacketSize() (rather than beyond what MQTT can frame).
    bool tooLarge() const { return tooLarge_; }
    // While a skipped PUBLISH's start is handed over: the whole packet's
    // size; 0 otherwise, and 0 again once its handler feeds the next chunk
    // (what that reads are packets of their own).
    std::size_t skippedSize() const { return skippedSize_; }
    // In the body state: whether the packet being read is being skipped.
    bool skipping() const { return skipping_; }
    // Body bytes of a skipped PUBLISH kept: its topic's length, the longest
    // topic, and the packet identifier.
    static constexpr std::size_t kSkippedHead = 2 + 65535 + 2;

    // Starts (or restarts) reading at a packet boundary: state Header, and
    // whatever was assembled is dropped.
    void open() {
        state_ = MQTTDecoderStateHeader;
        length_ = 0;
        lengthMultiplier_ = 1;
        offset_ = 0;
        tooLarge_ = false;
        skipping_ = false;
        buffer_.clear();
    }

    // Feeds one chunk. `deliver(std::span<const uint8_t> packet)` is called
    // for each whole packet, the view valid only during the call; it returns
    // false to stop reading (the rest of the chunk is then dropped, the state
    // stays at the packet boundary). Reads nothing in the idle and error
    // states; ends in the error state on a bad remaining length.
    // `deliver` may feed the next chunk itself (a packet's handler that waits
    // on the same thread for an answer further on in the stream): that call
    // first reads what is left of the chunk being read, so packets still
    // come out in arrival order, and the outer call finds it read.
    template <class Deliver>
    void feed(std::span<const std::uint8_t> chunk, Deliver&& deliver);

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    // A buffer that grew past this after a big packet is given back.
    static constexpr std::size_t kKeptCapacity = 64 * 1024;

    void releaseBuffer() {
        if (buffer_.capacity() > kKeptCapacity) {
            platform::Bytes().swap(buffer_);
        } else {
            buffer_.clear();
        }
    }

    // Reads one chunk; false when reading is to stop (`deliver` said so, or
    // a feed from inside it ended in the error state).
    template <class Deliver>
    bool read(std::span<const std::uint8_t> chunk, Deliver& deliver);

    MQTTDecoderState state_ = MQTTDecoderStateIdle;
    std::uint32_t length_ = 0;
    std::uint32_t lengthMultiplier_ = 1;
    std::int32_t offset_ = 0;
    std::size_t maximumPacketSize_ = 0;
    bool tooLarge_ = false;
    std::uint8_t first_ = 0;  // the packet's type and flags
    // A PUBLISH too large to hold goes past: bytes of it read so far.
    bool skipping_ = false;
    std::size_t consumed_ = 0;
    std::size_t skippedSize_ = 0;
    platform::Bytes buffer_;
    // While a packet is handed over: the unread rest of its chunk, which a
    // feed from inside the handler reads first.
    std::span<const std::uint8_t> rest_;
};

template <class Deliver>
void MQTTFrameDecoder::feed(std::span<const std::uint8_t> chunk, Deliver&& deliver) {
    skippedSize_ = 0;
    if (!rest_.empty() && !read(std::exchange(rest_, {}), deliver)) {
        return;
    }
    read(chunk, deliver);
}

template <class Deliver>
bool MQTTFrameDecoder::read(std::span<const std::uint8_t> chunk, Deliver& deliver) {
    if (state_ == MQTTDecoderStateIdle || state_ == MQTTDecoderStateError) {
        return true;
    }
    std::size_t n = chunk.size();
    std::size_t i = 0;
    // Where the current packet starts in this chunk; kNone when it began in an
    // earlier chunk and its first bytes are in buffer_.
    std::size_t start = kNone;
    // Reading goes on with what a feed from inside the call left of the
    // chunk (all of it when there was none), and stops in the error state it
    // may have ended in.
    const auto handOver = [&](std::span<const std::uint8_t> packet) {
        rest_ = chunk.subspan(i);
        const bool go = deliver(packet);
        chunk = std::exchange(rest_, {});
        n = chunk.size();
        i = 0;
        start = kNone;
        return go && state_ != MQTTDecoderStateIdle && state_ != MQTTDecoderStateError;
    };
    for (;;) {
        if (state_ == MQTTDecoderStateHeader) {
            if (i == n) {
                return true;
            }
            first_ = chunk[i];
            start = i++;
            length_ = 0;
            lengthMultiplier_ = 1;
            offset_ = 1;
            state_ = MQTTDecoderStateLength;
        }
        while (state_ == MQTTDecoderStateLength) {
            if (i == n) {
                if (start != kNone) {
                    buffer_.assign(chunk.begin() + static_cast<std::ptrdiff_t>(start), chunk.end());
                }
                return true;
            }
            const std::uint8_t digit = chunk[i++];
            if (start == kNone) {
                buffer_.push_back(digit);
            }
            ++offset_;
            length_ += (digit & 0x7Fu) * lengthMultiplier_;
            if ((digit & 0x80) != 0 && offset_ == 5) {
                state_ = MQTTDecoderStateError;
                releaseBuffer();
                return true;
            }
            // What is read of the length so far is a lower bound of the
            // packet's size, so a packet is refused for its size as soon as
            // that is over the limit. This comes before the parser's bound,
            // which a limit never exceeds, so that a client that announced a
            // limit answers a 256 MiB packet as too large, not as garbage.
            if (maximumPacketSize_ != 0 && static_cast<std::size_t>(offset_) + length_ > maximumPacketSize_) {
                state_ = MQTTDecoderStateError;
                tooLarge_ = true;
                releaseBuffer();
                return true;
            }
            // Without a limit, a length the parser would refuse is garbage,
            // waiting for whose body would hold up to 256 MiB; but for a
            // PUBLISH, which a broker may send that large to a client that
            // announced no limit, it is skipped.
            const bool publish = first_ >> 4 == 3;
            if (length_ > kMaxRemainingLength && (maximumPacketSize_ != 0 || !publish)) {
                state_ = MQTTDecoderStateError;
                releaseBuffer();
                return true;
            }
            if ((digit & 0x80) != 0) {
                lengthMultiplier_ *= 128;
            } else {
                state_ = MQTTDecoderStateBody;
                skipping_ = length_ > kMaxRemainingLength;
                consumed_ = static_cast<std::size_t>(offset_);
            }
        }
        const std::size_t total = static_cast<std::size_t>(offset_) + length_;
        if (skipping_) {
            if (start != kNone) {
                buffer_.assign(chunk.begin() + static_cast<std::ptrdiff_t>(start),
                               chunk.begin() + static_cast<std::ptrdiff_t>(i));
                start = kNone;
            }
            const std::size_t head = static_cast<std::size_t>(offset_) + kSkippedHead;
            const std::size_t take = std::min(total - consumed_, n - i);
            const std::size_t keep = std::min(take, head - std::min(head, buffer_.size()));
            buffer_.insert(buffer_.end(), chunk.begin() + static_cast<std::ptrdiff_t>(i),
                           chunk.begin() + static_cast<std::ptrdiff_t>(i + keep));
            consumed_ += take;
            i += take;
            if (consumed_ < total) {
                return true;
            }
            state_ = MQTTDecoderStateHeader;
            skipping_ = false;
            platform::Bytes packet;
            packet.swap(buffer_);
            skippedSize_ = total;
            const bool go = handOver(packet);
            skippedSize_ = 0;
            if (buffer_.empty()) {
                buffer_.swap(packet);
                releaseBuffer();
            }
            if (!go) {
                return false;
            }
            continue;
        }
        if (start != kNone) {
            if (total <= n - start) {
                i = start + total;
                state_ = MQTTDecoderStateHeader;
                if (!handOver(chunk.subspan(start, total))) {
                    return false;
                }
                continue;
            }
            buffer_.assign(chunk.begin() + static_cast<std::ptrdiff_t>(start), chunk.end());
            return true;
        }
        const std::size_t take = std::min(total - buffer_.size(), n - i);
        buffer_.insert(buffer_.end(), chunk.begin() + static_cast<std::ptrdiff_t>(i),
                       chunk.begin() + static_cast<std::ptrdiff_t>(i + take));
        i += take;
        if (buffer_.size() < total) {
            return true;
        }
        state_ = MQTTDecoderStateHeader;
        // The packet is handed over out of the buffer, which a feed from
        // inside the call may fill anew; taken back afterwards when that left
        // nothing in it, so its memory serves the next packet.
        platform::Bytes packet;
        packet.swap(buffer_);
        const bool go = handOver(packet);
        if (buffer_.empty()) {
            buffer_.swap(packet);
            releaseBuffer();
        }
        if (!go) {
            return false;
        }
    }
}

}  // namespace pellix
