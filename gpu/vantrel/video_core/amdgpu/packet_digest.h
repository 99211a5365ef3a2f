// The 64-bit digest of one register packet that the running register hash
// folds. Inline: the interpreter digests every register packet, and the
// copy of a packet's values into the register file shares its loads.
//
// Up to 4 dwords: two 64-bit words. 5 to 32 dwords (nearly every register
// packet): dwords 0 and 1 (a packet's header and register offset) form one
// 64-bit word, the rest is taken 16 bytes at a time in two SSE2 lanes, the
// last chunk ending with the packet (overlapping the one before it, so
// nothing past the packet is read). Each chunk, keyed by its position, adds
// the products of its keyed dword pairs to one accumulator and its dwords to
// another, whose lanes are swapped at the end: a product that a zero factor
// wiped out still leaves its data in the digest. That is one 32 x 32-bit
// multiply per 8 bytes, about half the instructions of one 128-bit multiply
// per 16 bytes over a short input read from both ends. Either way one
// 128-bit multiply folds the two words. Longer packets go to XXH3.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>

#include <emmintrin.h>
#include <xxhash.h>

#include "common/types.h"

namespace AmdGpu {

inline constexpr std::size_t kShortPacketDwords = 32;

namespace Digest {

constexpr u64 SplitMix64(u64& state) {
    u64 z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A key per 16-byte chunk after the first two dwords of a short packet
// (at most 30 dwords: 8 chunks), then the fold's.
struct Keys {
    alignas(16) std::array<u64, 16> chunk{};
    u64 fold_lo = 0;
    u64 fold_hi = 0;
};

// Internal linkage: read in place, not through the library's symbol table.
constexpr Keys kKeys = [] {
    Keys keys;
    u64 state = 0x5245475041434B54ull;
    for (u64& k : keys.chunk) {
        k = SplitMix64(state);
    }
    keys.fold_lo = SplitMix64(state);
    keys.fold_hi = SplitMix64(state);
    return keys;
}();

[[gnu::always_inline]] inline u64 Fold(u64 lo, u64 hi, std::size_t count) {
    // The count keeps a packet apart from the same dwords with zeros after them.
    const unsigned __int128 product =
        static_cast<unsigned __int128>(lo ^ kKeys.fold_lo) * (hi ^ (kKeys.fold_hi + count));
    return static_cast<u64>(product) ^ static_cast<u64>(product >> 64);
}

// 5 to kShortPacketDwords dwords. With kCopy, also stores dwords 2.. to
// `to` (count at least 6, so that no chunk starts before dword 2).
template <bool kCopy>
[[gnu::always_inline]] inline u64 Chunked(const u32* dwords, std::size_t count, u32* to) {
    // Dword i after the first two and key i / 4 (16 bytes each) share one index.
    const u32* const rest = dwords + 2;
    const std::size_t n = count - 2;
    const u32* const keys = reinterpret_cast<const u32*>(kKeys.chunk.data());
    __m128i products = _mm_setzero_si128();
    __m128i sum = _mm_setzero_si128();
    // Signed: the last step may start one dword before `rest`.
    const auto step = [&](std::ptrdiff_t at, std::size_t key) {
        const __m128i data = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rest + at));
        if constexpr (kCopy) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at), data);
        }
        const __m128i keyed = _mm_xor_si128(data, _mm_load_si128(reinterpret_cast<const __m128i*>(keys + key)));
        products = _mm_add_epi64(products, _mm_mul_epu32(keyed, _mm_shuffle_epi32(keyed, _MM_SHUFFLE(2, 3, 0, 1))));
        sum = _mm_add_epi64(sum, data);
    };
    std::size_t i = 0;
    for (; i + 4 < n; i += 4) {
        step(static_cast<std::ptrdiff_t>(i), i);
    }
    step(static_cast<std::ptrdiff_t>(n) - 4, i); // may start before dword 2 when n is 3
    const __m128i acc = _mm_add_epi64(products, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
    u64 first_two;
    std::memcpy(&first_two, dwords, 8);
    const u64 lo = static_cast<u64>(_mm_cvtsi128_si64(acc)) ^ first_two;
    const u64 hi = static_cast<u64>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
    return Fold(lo, hi, count);
}

// 1 to 4 dwords: two 64-bit words, overlapping for 3 and equal for 2.
[[gnu::always_inline]] inline u64 Tiny(const u32* dwords, std::size_t count) {
    u64 lo = dwords[0];
    u64 hi = 0;
    if (count >= 2) {
        std::memcpy(&lo, dwords, 8);
        std::memcpy(&hi, dwords + count - 2, 8);
    }
    return Fold(lo, hi, count);
}

[[gnu::noinline]] inline u64 Long(const u32* dwords, std::size_t count) {
    return XXH3_64bits(dwords, count * sizeof(u32));
}

} // namespace Digest

// The digest of `count` (at least 1) dwords; reads only those.
[[gnu::always_inline]] inline u64 PacketDigest(const u32* dwords, std::size_t count) {
    if (count <= 4) {
        return Digest::Tiny(dwords, count);
    }
    if (count <= kShortPacketDwords) {
        return Digest::Chunked<false>(dwords, count, nullptr);
    }
    return Digest::Long(dwords, count);
}

// The same digest of a packet of 6 to kShortPacketDwords dwords, copying
// dwords 2.. (the values of a SET_*_REG packet) to `to` on the way.
[[gnu::always_inline]] inline u64 PacketDigestCopyingValues(const u32* dwords, std::size_t count, u32* to) {
    return Digest::Chunked<true>(dwords, count, to);
}

} // namespace AmdGpu
