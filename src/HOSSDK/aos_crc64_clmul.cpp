// Carry-less-multiplication folding for CRC-64 on x86-64.
//
// The message is folded 16 bytes at a time into 128-bit accumulators: each
// accumulator's two quadwords are multiplied by x^k mod P for the folding
// distance and added to the data that distance further on, which keeps the
// accumulator congruent (mod P) to everything read so far. Several
// independent accumulators hide the multiplier latency. The last accumulator
// is then reduced to the CRC register after it by Barrett's method, and a last
// partial block is folded in whole (see appendTail), so no message takes
// byte-at-a-time steps. Short messages, whose cost in a chain of calls is the
// incoming value's way to the result, go their own way (see shortResult).
#include "HOSSDK/aos_crc64.h"

#include "HOSSDK/aos_crc64_detail.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
// GCC 12's AVX-512 intrinsics start some results from a deliberately
// undefined register, which its own -Wuninitialized then reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#endif

namespace pellix::crc64 {

#if defined(__x86_64__)

namespace {

using crc64_detail::foldKey;
using crc64_detail::FoldKey;

constexpr FoldKey k128 = foldKey(128);
constexpr FoldKey k256 = foldKey(256);
constexpr FoldKey k384 = foldKey(384);
constexpr FoldKey k512 = foldKey(512);
constexpr FoldKey k640 = foldKey(640);
constexpr FoldKey k768 = foldKey(768);
constexpr FoldKey k896 = foldKey(896);
constexpr FoldKey k1024 = foldKey(1024);
constexpr FoldKey k1536 = foldKey(1536);
constexpr FoldKey k2048 = foldKey(2048);

#define PELLIX_CLMUL_TARGET __attribute__((target("sse4.1,pclmul")))
#define PELLIX_VPCLMUL_TARGET __attribute__((target("sse4.1,pclmul,avx2,avx512f,avx512vl,avx512bw,vpclmulqdq")))
// The 128-bit steps are inlined into each entry, so that under the 512-bit
// entry they are VEX-encoded too. Called out of line they were legacy SSE,
// reached with the 512-bit registers' upper halves still dirty, and on Intel
// cores that turned every call of 256 bytes or more into about 130 ns of
// state-transition stall (and left the caller's own SSE code paying for it).
#define PELLIX_CLMUL_STEP PELLIX_CLMUL_TARGET __attribute__((always_inline)) inline
#define PELLIX_VPCLMUL_STEP PELLIX_VPCLMUL_TARGET __attribute__((always_inline)) inline

PELLIX_CLMUL_STEP __m128i key(const FoldKey& k) {
    return _mm_set_epi64x(static_cast<long long>(k.hi), static_cast<long long>(k.lo));
}

// acc folded forward by the key's distance.
PELLIX_CLMUL_STEP __m128i fold(__m128i acc, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x00), _mm_clmulepi64_si128(acc, k, 0x11));
}

PELLIX_CLMUL_STEP __m128i load(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// pshufb masks: 16 bytes read at kShift + r move a register's first r bytes
// to its end; read at kShift + 16 + r they move its last 16 - r bytes to the
// front, and the top bit of the vacated lanes selects them in a blend.
alignas(16) constexpr unsigned char kShift[48] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

// The accumulator followed by the message's last r (1..15) bytes, which end
// at `end`, is the same polynomial as two blocks: the accumulator's first r
// bytes behind 16 - r zero bytes, then its other bytes with the r new ones.
// Folding the first onto the second absorbs the tail in one multiply instead
// of r table steps. The 16 bytes before `end` are all message bytes.
PELLIX_CLMUL_STEP __m128i appendTail(__m128i acc, const unsigned char* end, std::size_t r) {
    const __m128i toFront = load(kShift + 16 + r);
    const __m128i head = _mm_shuffle_epi8(acc, load(kShift + r));
    const __m128i rest = _mm_blendv_epi8(_mm_shuffle_epi8(acc, toFront), load(end - 16), toFront);
    return _mm_xor_si128(fold(head, key(k128)), rest);
}

// Bit j of the result is bit 63 - j of a.
constexpr std::uint64_t bitReverse(std::uint64_t a) {
    std::uint64_t r = 0;
    for (int i = 0; i < 64; ++i) r |= ((a >> i) & 1) << (63 - i);
    return r;
}

// Barrett's constant: floor(x^128 / P) = x^64 + m, answered as m in the
// reflected form. Long division: after the quotient's x^64 term, what is left
// of x^128 is P's low terms times x^64. Only the quotient is wanted, and each
// of its terms is decided by the dividend's upper word, so the lower word that
// each step would also change is not kept.
constexpr std::uint64_t barrettKey() {
    const std::uint64_t poly = bitReverse(crc64_detail::kPoly);  // P without x^64, x^0 at bit 0
    std::uint64_t hi = poly, q = 0;
    for (int s = 63; s >= 0; --s) {
        if (!((hi >> s) & 1)) continue;
        q |= std::uint64_t{1} << s;
        hi ^= (s ? poly >> (64 - s) : 0) ^ (std::uint64_t{1} << s);
    }
    return bitReverse(q);
}
static_assert(barrettKey() == 0x4E1F23360B94B1EAULL);

// Both of Barrett's products below are taken with keys scaled so that what
// they produce starts on a quadword boundary: the bit shifts and the two
// extracts that an unscaled product needs would sit on the path of every
// call's result.
//
// m has no constant term, so m / x fits a quadword, and a product with it
// (which carries one factor x of its own) is v * m itself.
static_assert((barrettKey() >> 63) == 0);
constexpr std::uint64_t kQuotientKey = barrettKey() << 1;
// P has a constant term, so P = x * P' + 1 with P' = (P + 1) / x, a
// polynomial of degree 63 (x^63 at bit 0). Then q * P = x * (q * P') + q, and
// the product of q and P' is x * (q * P') already: its low 64 terms fill the
// product's second quadword.
constexpr std::uint64_t kPolyKey = (crc64_detail::kPoly << 1) | 1;

// A 128-bit w stands for the polynomial whose x^127..x^64 terms are its first
// quadword v and whose x^63..x^0 terms are its second. Its quotient by P, in
// the first quadword of the result (the second is of no use): w is below
// x^128, so Barrett's method gives it as floor(v * (x^64 + m) / x^64), that is
// v + floor(v * m / x^64).
PELLIX_CLMUL_STEP __m128i quotient(__m128i w) {
    return _mm_xor_si128(w, _mm_clmulepi64_si128(w, _mm_cvtsi64_si128(static_cast<long long>(kQuotientKey)), 0x00));
}

// w mod P from q = floor(w / P) (first quadword) and the low 64 terms of w
// (second quadword of `low`; its first is of no use). w + q * P is below x^64,
// so it is the low 64 terms of w, of q, and of x * (q * P').
PELLIX_CLMUL_STEP std::uint64_t remainder(__m128i q, __m128i low) {
    const __m128i r = _mm_xor_si128(_mm_clmulepi64_si128(q, _mm_cvtsi64_si128(static_cast<long long>(kPolyKey)), 0x00),
                                    _mm_xor_si128(_mm_slli_si128(q, 8), low));
    return static_cast<std::uint64_t>(_mm_extract_epi64(r, 1));
}

// The CRC register after one 16-byte block from a zero register, that is
// block * x^64 mod P. The block's first quadword L stands for
// L * x^128 mod P after one product (by x^128 mod P, one factor x left to the
// product), which with the second quadword H moved to the first is a w as
// quotient() takes it, congruent to the block times x^64.
//
// Barrett's two products rather than a table step (eight dependent loads and
// the shifts that index them, which cost more than the two products where
// the tables compete with the data for the load ports).
PELLIX_CLMUL_STEP std::uint64_t reduce(__m128i acc) {
    constexpr FoldKey k64 = foldKey(64);
    const __m128i w = _mm_xor_si128(_mm_clmulepi64_si128(acc, key(k64), 0x00), _mm_srli_si128(acc, 8));
    return remainder(quotient(w), w);
}

// Folds the single accumulator over the remaining bytes and reduces it.
// Returns the bare register.
PELLIX_CLMUL_STEP std::uint64_t finish(__m128i acc, const unsigned char* p, std::size_t n) {
    const __m128i k = key(k128);
    while (n >= 16) {
        acc = _mm_xor_si128(fold(acc, k), load(p));
        p += 16;
        n -= 16;
    }
    if (n) acc = appendTail(acc, p + n, n);
    return reduce(acc);
}

// Short buffers are below this many bytes; under VPCLMULQDQ, whose wide
// products take the middle blocks (see shortBytesWide), below the second.
constexpr std::size_t kShortLimit = 256;
constexpr std::size_t kWideShortLimit = 512;

struct alignas(16) KeyPair {
    std::uint64_t lo, hi;
};

// A block that lies j blocks before the last one goes straight to a w as
// quotient() takes it, without a 128-bit accumulator in between: its first
// quadword L stands for L * x^(128j+128), its second H for H * x^(128j+64),
// so its keys are x^(128j+127) and x^(128j+63) mod P (one factor x left to
// the product), that is foldKey(128j + 64). The last block's H needs no
// product at all, only a move to the first quadword. The table runs from the
// farthest block to the last, so that consecutive blocks take consecutive
// keys, and two of them load as one 256-bit key.
constexpr std::size_t kMaxShortBlocks = kWideShortLimit / 16;
constexpr std::array<KeyPair, kMaxShortBlocks> kTailKeys = [] {
    std::array<KeyPair, kMaxShortBlocks> keys{};
    for (unsigned j = 0; j < kMaxShortBlocks; ++j)
        keys[kMaxShortBlocks - 1 - j] = {foldKey(128 * j + 64).lo, foldKey(128 * j + 64).hi};
    return keys;
}();

// The keys of a message of `blocks` blocks, block i (from 0) at index i.
inline const KeyPair* tailKeys(std::size_t blocks) { return &kTailKeys[kMaxShortBlocks - blocks]; }

PELLIX_CLMUL_STEP __m128i keyAt(const KeyPair* k) { return load(reinterpret_cast<const unsigned char*>(k)); }

// floor(a * b / x^64) for a and b in the reflected form, answered likewise.
constexpr std::uint64_t productHigh(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t pa = bitReverse(a), pb = bitReverse(b);  // x^0 at bit 0
    std::uint64_t hi = 0;
    for (int i = 1; i < 64; ++i)
        if ((pb >> i) & 1) hi ^= pa >> (64 - i);
    return bitReverse(hi);
}

// What a call over n bytes needs beyond the bytes, one cache line's half.
//
// The register c followed by n bytes is the register of the bytes alone plus
// c * x^(8n) mod P; c times `carry`, x^(8n-1) mod P, is that term as a w
// (one factor x comes with the product). Its quotient by P is, by Barrett's
// method, floor(x * c * carry * (x^64 + m) / x^128), the first quadword of c
// times `quotient` = floor(carry * (x^64 + m) / x^64): the terms this floor
// drops, times c, stay below x^127 and so below what the quotient reads. So
// the incoming value reaches the quotient through one product rather than
// through a product, the addition of the bytes' w and another product.
//
// `preset` is the all-ones preset register carried across the n bytes and
// complemented as the result is, both of which are therefore left out of the
// bytes' own w; `zero` puts it in the second quadword of a 16-byte load.
struct alignas(32) LengthKeys {
    std::uint64_t carry, quotient, zero, preset;
};
constexpr std::array<LengthKeys, kWideShortLimit> kLengthKeys = [] {
    std::array<LengthKeys, kWideShortLimit> keys{};
    std::uint64_t k = crc64_detail::xPowMod(7), ones = ~std::uint64_t{0};
    for (std::size_t n = 1; n < kWideShortLimit; ++n) {
        ones = crc64_detail::timesXPow(ones, 8);
        keys[n] = {k, k ^ productHigh(k, barrettKey()), 0, ~ones};
        k = crc64_detail::timesXPow(k, 8);
    }
    return keys;
}();

// A short message as whole blocks: behind 16 - r leading zero bytes, which
// leave the register from a zero register as it is, the first r bytes (1 to
// 16) make a block of their own. Every block goes straight to the w with its
// own key, the products independent of each other instead of a chain, and no
// partial block is left to fold in at the end.
struct ShortBlocks {
    std::size_t count;
    const unsigned char* middle;  // block i, 0 < i < count - 1, at middle + 16 * i
    const KeyPair* keys;
    __m128i w;  // of the first and the last block
};

PELLIX_CLMUL_STEP ShortBlocks shortBlocks(const unsigned char* p, std::size_t n) {
    const std::size_t count = (n + 15) / 16;
    const std::size_t r = n - 16 * (count - 1);
    const KeyPair* keys = tailKeys(count);
    const __m128i first = _mm_shuffle_epi8(load(p), load(kShift + r));
    const __m128i last = count == 1 ? first : load(p + n - 16);
    __m128i w = _mm_xor_si128(_mm_clmulepi64_si128(last, keyAt(&keys[count - 1]), 0x00), _mm_srli_si128(last, 8));
    if (count > 1) w = _mm_xor_si128(w, fold(first, keyAt(&keys[0])));
    return {count, p + r - 16, keys, w};
}

// The w of the n >= 16 bytes at p from a zero register.
PELLIX_CLMUL_STEP __m128i shortBytes(const unsigned char* p, std::size_t n) {
    const ShortBlocks b = shortBlocks(p, n);
    // Two sums, so the additions do not wait on each other either.
    __m128i w = b.w, other = _mm_setzero_si128();
    std::size_t i = 1;
    for (; i + 1 < b.count - 1; i += 2) {
        w = _mm_xor_si128(w, fold(load(b.middle + 16 * i), keyAt(&b.keys[i])));
        other = _mm_xor_si128(other, fold(load(b.middle + 16 * (i + 1)), keyAt(&b.keys[i + 1])));
    }
    if (i < b.count - 1) w = _mm_xor_si128(w, fold(load(b.middle + 16 * i), keyAt(&b.keys[i])));
    return _mm_xor_si128(w, other);
}

// From this many blocks on, the products (which all go to one port) rather
// than the incoming value's path bound a chain of calls, and 256-bit
// products, two blocks to one, pay for themselves. Not 512-bit ones: their
// registers would make the entry realign the stack for every short call.
constexpr std::size_t kWideShortBlocks = 5;

// shortBytes, the middle blocks two at a time.
PELLIX_VPCLMUL_STEP __m128i shortBytesWide(const unsigned char* p, std::size_t n) {
    if ((n + 15) / 16 < kWideShortBlocks) return shortBytes(p, n);
    const ShortBlocks b = shortBlocks(p, n);
    __m256i pairs = _mm256_setzero_si256();
    std::size_t i = 1;
    for (; i + 1 < b.count - 1; i += 2) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.middle + 16 * i));
        const __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&b.keys[i]));
        pairs = _mm256_ternarylogic_epi64(pairs, _mm256_clmulepi64_epi128(x, k, 0x00),
                                          _mm256_clmulepi64_epi128(x, k, 0x11), 0x96);
    }
    __m128i w = _mm_xor_si128(b.w, _mm_xor_si128(_mm256_castsi256_si128(pairs), _mm256_extracti128_si256(pairs, 1)));
    if (i < b.count - 1) w = _mm_xor_si128(w, fold(load(b.middle + 16 * i), keyAt(&b.keys[i])));
    return w;
}

// Finished value in, finished value out, for n bytes whose w from a zero
// register is `w`; 16 <= n < kWideShortLimit.
//
// A caller that chains calls waits for each value before the next call can
// finish, so what counts for short buffers is how long the incoming value
// takes to reach the result. The bytes are therefore reduced from a zero
// register on their own, independently of `crc`, and the incoming value
// (since preset and final complement are both all ones, the finished value
// itself) meets them only in the last product: on its way to the result it
// passes one product for the quotient, one for the remainder, and an
// extract.
PELLIX_CLMUL_STEP std::uint64_t shortResult(std::uint64_t crc, std::size_t n, __m128i w) {
    const LengthKeys& lk = kLengthKeys[n];
    const __m128i keys = load(reinterpret_cast<const unsigned char*>(&lk.carry));
    const __m128i low = _mm_xor_si128(w, load(reinterpret_cast<const unsigned char*>(&lk.zero)));
    const __m128i bytesQuotient = quotient(w);
    const __m128i c = _mm_cvtsi64_si128(static_cast<long long>(crc));
    const __m128i carried = _mm_clmulepi64_si128(c, keys, 0x00);
    const __m128i q = _mm_xor_si128(_mm_clmulepi64_si128(c, keys, 0x10), bytesQuotient);
    return remainder(q, _mm_xor_si128(carried, low));
}

// Bare register in, bare register out; n >= 128.
PELLIX_CLMUL_TARGET std::uint64_t clmulRaw(std::uint64_t c, const unsigned char* p, std::size_t n) {
    const __m128i init = _mm_cvtsi64_si128(static_cast<long long>(c));
    __m128i a0 = _mm_xor_si128(load(p), init), a1 = load(p + 16), a2 = load(p + 32), a3 = load(p + 48),
            a4 = load(p + 64), a5 = load(p + 80), a6 = load(p + 96), a7 = load(p + 112);
    p += 128;
    n -= 128;
    const __m128i k = key(k1024);
    while (n >= 128) {
        a0 = _mm_xor_si128(fold(a0, k), load(p));
        a1 = _mm_xor_si128(fold(a1, k), load(p + 16));
        a2 = _mm_xor_si128(fold(a2, k), load(p + 32));
        a3 = _mm_xor_si128(fold(a3, k), load(p + 48));
        a4 = _mm_xor_si128(fold(a4, k), load(p + 64));
        a5 = _mm_xor_si128(fold(a5, k), load(p + 80));
        a6 = _mm_xor_si128(fold(a6, k), load(p + 96));
        a7 = _mm_xor_si128(fold(a7, k), load(p + 112));
        p += 128;
        n -= 128;
    }
    __m128i acc = _mm_xor_si128(fold(a0, key(k896)), fold(a1, key(k768)));
    acc = _mm_xor_si128(acc, _mm_xor_si128(fold(a2, key(k640)), fold(a3, key(k512))));
    acc = _mm_xor_si128(acc, _mm_xor_si128(fold(a4, key(k384)), fold(a5, key(k256))));
    acc = _mm_xor_si128(acc, _mm_xor_si128(fold(a6, key(k128)), a7));
    return finish(acc, p, n);
}

PELLIX_VPCLMUL_TARGET inline __m512i key512(const FoldKey& k) {
    return _mm512_broadcast_i32x4(_mm_set_epi64x(static_cast<long long>(k.hi), static_cast<long long>(k.lo)));
}

// Every 128-bit lane of acc folded forward by the key's distance, plus data.
PELLIX_VPCLMUL_TARGET inline __m512i fold512(__m512i acc, __m512i k, __m512i data) {
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(acc, k, 0x00), _mm512_clmulepi64_epi128(acc, k, 0x11),
                                     data, 0x96);
}

PELLIX_VPCLMUL_TARGET inline __m512i load512(const unsigned char* p) { return _mm512_loadu_si512(p); }

// Bare register in, bare register out; n >= 256. Kept out of line: its
// 512-bit registers make a function realign the stack on entry, which short
// buffers should not pay for.
PELLIX_VPCLMUL_TARGET __attribute__((noinline)) std::uint64_t vpclmulRaw(std::uint64_t c, const unsigned char* p, std::size_t n) {
    const __m512i init = _mm512_zextsi128_si512(_mm_cvtsi64_si128(static_cast<long long>(c)));
    __m512i z0 = _mm512_xor_si512(load512(p), init), z1 = load512(p + 64), z2 = load512(p + 128),
            z3 = load512(p + 192);
    p += 256;
    n -= 256;
    const __m512i k = key512(k2048);
    while (n >= 256) {
        z0 = fold512(z0, k, load512(p));
        z1 = fold512(z1, k, load512(p + 64));
        z2 = fold512(z2, k, load512(p + 128));
        z3 = fold512(z3, k, load512(p + 192));
        p += 256;
        n -= 256;
    }
    __m512i z = fold512(z0, key512(k1536), fold512(z1, key512(k1024), fold512(z2, key512(k512), z3)));
    const __m512i k4 = key512(k512);
    while (n >= 64) {
        z = fold512(z, k4, load512(p));
        p += 64;
        n -= 64;
    }
    // Lanes 0..3 of z lie 384, 256, 128 and 0 bits before the end.
    __m128i acc = _mm_xor_si128(fold(_mm512_extracti32x4_epi32(z, 0), key(k384)),
                                fold(_mm512_extracti32x4_epi32(z, 1), key(k256)));
    acc = _mm_xor_si128(acc, _mm_xor_si128(fold(_mm512_extracti32x4_epi32(z, 2), key(k128)),
                                           _mm512_extracti32x4_epi32(z, 3)));
    return finish(acc, p, n);
}

}  // namespace

bool clmulSupported() {
    static const bool ok = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return ok;
}

bool vpclmulSupported() {
    static const bool ok = clmulSupported() && __builtin_cpu_supports("avx512f") &&
                           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") &&
                           __builtin_cpu_supports("vpclmulqdq");
    return ok;
}

// Both entries take buffers below 16 bytes through the table (one step per
// eight bytes, the last partial word included) and short ones through
// the short-buffer steps, inlined so a call costs one branch on the length.
PELLIX_CLMUL_TARGET std::uint64_t clmul(std::uint64_t crc, const void* buffer, std::size_t length) {
    const auto* p = static_cast<const unsigned char*>(buffer);
    if (length < 16) return length ? ~crc64_detail::updateRaw(~crc, p, length) : crc;
    if (length < kShortLimit) return shortResult(crc, length, shortBytes(p, length));
    return ~clmulRaw(~crc, p, length);
}

PELLIX_VPCLMUL_TARGET std::uint64_t vpclmul(std::uint64_t crc, const void* buffer, std::size_t length) {
    const auto* p = static_cast<const unsigned char*>(buffer);
    if (length < 16) return length ? ~crc64_detail::updateRaw(~crc, p, length) : crc;
    if (length < kWideShortLimit) return shortResult(crc, length, shortBytesWide(p, length));
    return ~vpclmulRaw(~crc, p, length);
}

#else  // not x86-64: only the table method exists

bool clmulSupported() { return false; }
bool vpclmulSupported() { return false; }
std::uint64_t clmul(std::uint64_t crc, const void* buffer, std::size_t length) {
    return crc64_little(crc, buffer, length);
}
std::uint64_t vpclmul(std::uint64_t crc, const void* buffer, std::size_t length) {
    return crc64_little(crc, buffer, length);
}

#endif

}  // namespace pellix::crc64
