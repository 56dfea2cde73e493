// ReceivedBody: one contiguous buffer for a reply's body, grown as its bytes
// arrive.
//
// A reply's Content-Length is the server's word, not bytes in hand: a reply
// may announce a gigabyte and send ten bytes, or stop after a few. So room is
// taken as the bytes come: a buffer never has more room than kGrowth times
// the bytes it holds, or kHint, whichever is larger. Within that bound the
// announced length picks the sizes: they are that length divided by powers
// of kGrowth, so an honest reply's buffer ends exactly at its length (nothing
// left over to give back), and the copy at its last step moves a sixteenth
// of the body, which keeps the peak near the body's size. The smaller
// buffers before the last one cost fresh pages too, about a fifteenth of the
// body in all: a larger step costs less there and allows more room per byte. A body without a
// length, or longer than announced (a decoded one), doubles as it grows and
// is fitted to its size at the end.
//
// Plain functions on a caller's Bytes; no state, no threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Value.h"

namespace pellix::platform::received_body {

// Room taken on a reply's word alone, before its bytes prove it.
constexpr std::size_t kHint = std::size_t{1} << 20;
// The most room per byte held, and the step between sizes.
constexpr std::size_t kGrowth = 16;

// The room for a body that must hold `needed` bytes, whose buffer has
// `capacity` now, of a reply that announced `announced` bytes (< 0 unknown).
std::size_t capacityFor(std::size_t needed, std::size_t capacity, std::int64_t announced);

// Appends `length` bytes, growing `body` by capacityFor when they do not fit.
// Throws std::bad_alloc as a vector does when the room cannot be had.
void append(Bytes& body, const std::uint8_t* data, std::size_t length, std::int64_t announced);

// Moves `body` into a buffer of exactly `capacity` (at least its size).
void grow(Bytes& body, std::size_t capacity);

// Gives back any room past the body's end, so the buffer handed on is no
// larger than the body; where there is no memory for that, leaves it as it is.
void fit(Bytes& body);

}  // namespace pellix::platform::received_body
