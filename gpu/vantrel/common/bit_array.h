// A fixed set of bits in 64-bit words; bit i is bit i % 64 of word i / 64.
// Range operations touch whole words where they can, so a 1024-bit mask
// (one bit per 4 KiB page of a 4 MiB region) costs sixteen word operations.
#pragma once

#include <array>
#include <bit>
#include <cstddef>

#include "common/types.h"

namespace Common {

template <std::size_t N>
class BitArray {
    static_assert(N > 0 && N % 64 == 0, "whole 64-bit words only");

public:
    static constexpr std::size_t kBits = N;
    static constexpr std::size_t kWords = N / 64;

    constexpr BitArray() = default;

    constexpr bool Test(std::size_t i) const { return (words[i / 64] >> (i % 64)) & 1; }
    constexpr void Set(std::size_t i) { words[i / 64] |= u64{1} << (i % 64); }
    constexpr void Clear(std::size_t i) { words[i / 64] &= ~(u64{1} << (i % 64)); }

    // [start, end), end at most N.
    constexpr void SetRange(std::size_t start, std::size_t end) { ApplyRange(start, end, true); }
    constexpr void ClearRange(std::size_t start, std::size_t end) { ApplyRange(start, end, false); }
    constexpr void SetAll() { words.fill(~u64{0}); }
    constexpr void ClearAll() { words.fill(0); }

    // The bits of [start, end) of this array, all others clear.
    constexpr BitArray Range(std::size_t start, std::size_t end) const {
        BitArray mask;
        mask.SetRange(start, end);
        return *this & mask;
    }

    constexpr bool Any() const {
        for (const u64 word : words) {
            if (word != 0) {
                return true;
            }
        }
        return false;
    }
    constexpr bool None() const { return !Any(); }
    constexpr std::size_t Count() const {
        std::size_t count = 0;
        for (const u64 word : words) {
            count += static_cast<std::size_t>(std::popcount(word));
        }
        return count;
    }

    // The first set (or clear) bit at or above `from`; N when there is none.
    constexpr std::size_t FindSet(std::size_t from) const { return Find(from, 0); }
    constexpr std::size_t FindClear(std::size_t from) const { return Find(from, ~u64{0}); }
    // One past the highest set bit; 0 when no bit is set.
    constexpr std::size_t EndOfSet() const {
        for (std::size_t w = kWords; w-- > 0;) {
            if (words[w] != 0) {
                return w * 64 + 64 - static_cast<std::size_t>(std::countl_zero(words[w]));
            }
        }
        return 0;
    }

    // Calls fn(start, end) for each maximal run of set bits, ascending.
    template <typename Fn>
    constexpr void ForEachRun(Fn&& fn) const {
        std::size_t start = FindSet(0);
        while (start < N) {
            const std::size_t end = FindClear(start);
            fn(start, end);
            if (end >= N) {
                break;
            }
            start = FindSet(end);
        }
    }

    constexpr u64 Word(std::size_t w) const { return words[w]; }
    constexpr void SetWord(std::size_t w, u64 value) { words[w] = value; }

    constexpr BitArray operator~() const {
        BitArray r;
        for (std::size_t w = 0; w < kWords; ++w) {
            r.words[w] = ~words[w];
        }
        return r;
    }
    constexpr BitArray& operator&=(const BitArray& o) {
        for (std::size_t w = 0; w < kWords; ++w) {
            words[w] &= o.words[w];
        }
        return *this;
    }
    constexpr BitArray& operator|=(const BitArray& o) {
        for (std::size_t w = 0; w < kWords; ++w) {
            words[w] |= o.words[w];
        }
        return *this;
    }
    constexpr BitArray& operator^=(const BitArray& o) {
        for (std::size_t w = 0; w < kWords; ++w) {
            words[w] ^= o.words[w];
        }
        return *this;
    }
    friend constexpr BitArray operator&(BitArray a, const BitArray& b) { return a &= b; }
    friend constexpr BitArray operator|(BitArray a, const BitArray& b) { return a |= b; }
    friend constexpr BitArray operator^(BitArray a, const BitArray& b) { return a ^= b; }
    friend constexpr bool operator==(const BitArray&, const BitArray&) = default;

private:
    constexpr void ApplyRange(std::size_t start, std::size_t end, bool value) {
        while (start < end) {
            const std::size_t w = start / 64;
            const std::size_t low = start % 64;
            const std::size_t high = (end - w * 64) >= 64 ? 64 : end - w * 64;
            const u64 mask = (high == 64 ? ~u64{0} : (u64{1} << high) - 1) & ~((u64{1} << low) - 1);
            words[w] = value ? (words[w] | mask) : (words[w] & ~mask);
            start = w * 64 + high;
        }
    }
    // `invert` turns the search for a clear bit into one for a set bit.
    constexpr std::size_t Find(std::size_t from, u64 invert) const {
        if (from >= N) {
            return N;
        }
        std::size_t w = from / 64;
        u64 word = (words[w] ^ invert) & (~u64{0} << (from % 64));
        while (true) {
            if (word != 0) {
                return w * 64 + static_cast<std::size_t>(std::countr_zero(word));
            }
            if (++w == kWords) {
                return N;
            }
            word = words[w] ^ invert;
        }
    }

    std::array<u64, kWords> words{};
};

} // namespace Common
