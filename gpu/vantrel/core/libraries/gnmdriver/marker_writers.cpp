// The wait and debug-marker packet writers.
#include <array>
#include <cstdint>
#include <cstring>

#include <emmintrin.h>

#include "common/assert.h"
#include "core/libraries/gnmdriver/draw_writers.h"
#include "core/libraries/gnmdriver/gnm_driver.h"
#include "core/libraries/gnmdriver/gnm_log.h"
#include "core/libraries/gnmdriver/pm4_writers.h"

namespace Libraries::GnmDriver {

namespace {

// The NOP payloads the command processor turns into debug labels (push, pop,
// coloured) or skips (set).
constexpr u32 kPushMarker = 0x68750001;
constexpr u32 kPopMarker = 0x68750002;
constexpr u32 kSetMarker = 0x68750003;
constexpr u32 kColourMarker = 0x6875000E;

// WAIT_REG_MEM: compare function 3 (equal) on memory.
constexpr u32 kWaitMemoryEqual = 0x13;
constexpr u32 kWaitMemory = 0x10;
constexpr u32 kPollInterval = 10;

// A marker NOP whose count field is n: n + 2 dwords in all.
u32 MarkerHeader(std::size_t n) {
    return 0xC0001000 | (static_cast<u32>(n << 16) & 0x3FFF0000);
}

// Markers are written for every pass the game records, so the text is
// measured and copied 16 bytes at a time.
constexpr std::size_t kBlock = 16;
constexpr std::uintptr_t kPageMask = 0xFFF;

// The text's length, or a value above max when none of its first max + 1
// bytes is the NUL. The scan reads aligned blocks, which never cross a page,
// and none that starts past byte max: it touches no page that
// strnlen(text, max + 1) would not.
[[gnu::always_inline, gnu::no_sanitize_address]] inline std::size_t TextLength(const char* text, std::size_t max) {
    const auto start = reinterpret_cast<std::uintptr_t>(text);
    const std::uintptr_t skip = start & (kBlock - 1);
    const auto* block = reinterpret_cast<const __m128i*>(start - skip);
    const __m128i zero = _mm_setzero_si128();
    u32 nuls = static_cast<u32>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_load_si128(block), zero))) >> skip;
    std::size_t scanned = 0; // text bytes before the current block
    const std::size_t first = kBlock - skip;
    while (nuls == 0) {
        scanned = scanned == 0 ? first : scanned + kBlock;
        if (scanned > max) {
            return scanned;
        }
        ++block;
        nuls = static_cast<u32>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_load_si128(block), zero)));
    }
    return scanned + static_cast<std::size_t>(__builtin_ctz(nuls));
}

// The text of `length` bytes and its NUL at out, then zeros up to
// out + bytes; bytes is at least 16 and at least the text's blocks
// (length / 16 + 1 of them).
[[gnu::always_inline, gnu::no_sanitize_address]] inline void WriteText(unsigned char* out, std::size_t bytes,
                                                                       const char* text, std::size_t length) {
    const std::size_t last = length / kBlock * kBlock; // the block with the NUL
    const std::size_t text_end = last + kBlock;
    const __m128i zero = _mm_setzero_si128();
    // The zeros first: the last of them ends at the slot's end and may
    // overlap the text's blocks, which are written after.
    for (std::size_t at = text_end; at + kBlock < bytes; at += kBlock) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), zero);
    }
    if (bytes > text_end) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + bytes - kBlock), zero);
    }
    for (std::size_t at = 0; at < last; at += kBlock) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at)));
    }
    // The NUL's block may reach past the NUL's page only through bytes after
    // the NUL: then those are not read.
    const auto nul = reinterpret_cast<std::uintptr_t>(text + length);
    __m128i tail;
    if ((nul | kPageMask) >= reinterpret_cast<std::uintptr_t>(text + text_end - 1)) {
        tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + last));
    } else {
        alignas(kBlock) unsigned char copy[kBlock] = {};
        std::memcpy(copy, text + last, length - last);
        tail = _mm_load_si128(reinterpret_cast<const __m128i*>(copy));
    }
    const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i kept = _mm_cmplt_epi8(index, _mm_set1_epi8(static_cast<char>(length - last)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + last), _mm_and_si128(tail, kept));
}

// The longest text a slot of `size` dwords can hold under either marker's
// formula (n grows by at least one dword for every two characters).
std::size_t MaxTextLength(u32 size) { return 2 * std::size_t{size}; }

// 32 bytes of 0xFF, then 32 of 0: masks that keep a text's first bytes.
alignas(64) constexpr unsigned char kKeep[4 * kBlock] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

constexpr std::size_t TextMarkerDwords(std::size_t length) { return length / 4 + 2 * ((length + 12) / 8) + 2; }

// The same for the texts of the short road (below 32 bytes), looked up.
constexpr std::array<u8, 2 * kBlock> kShortTextMarkerDwords = [] {
    std::array<u8, 2 * kBlock> dwords{};
    for (std::size_t length = 0; length < dwords.size(); ++length) {
        dwords[length] = static_cast<u8>(TextMarkerDwords(length));
    }
    return dwords;
}();

// Any text, block by block.
[[gnu::noinline, gnu::no_sanitize_address]] s32 WriteLongTextMarker(u32* cmdbuf, u32 size, const char* text,
                                                                      u32 kind) {
    const std::size_t length = TextLength(text, MaxTextLength(size));
    const std::size_t n = TextMarkerDwords(length);
    if (size != n + 2) {
        return kRefused;
    }
    cmdbuf[0] = MarkerHeader(n);
    cmdbuf[1] = kind;
    // The text with its NUL from byte 8, zeros to the slot's end: 4n bytes,
    // at least 16 and, by the formula, never fewer than the text's blocks.
    WriteText(reinterpret_cast<unsigned char*>(cmdbuf + 2), 4 * n, text, length);
    return 0;
}

[[gnu::no_sanitize_address]] s32 WriteTextMarker(u32* cmdbuf, u32 size, const char* text, u32 kind) {
    if (!cmdbuf || !text) {
        return kRefused;
    }
    auto* out = reinterpret_cast<unsigned char*>(cmdbuf + 2);
    // Most texts are short: when the 32 bytes from the text's start lie in
    // its page, two loads find a NUL among them and hold the whole text.
    if ((reinterpret_cast<std::uintptr_t>(text) & kPageMask) <= kPageMask + 1 - 2 * kBlock) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + kBlock));
        const __m128i zero = _mm_setzero_si128();
        const u32 nuls = static_cast<u32>(_mm_movemask_epi8(_mm_cmpeq_epi8(low, zero))) |
                         static_cast<u32>(_mm_movemask_epi8(_mm_cmpeq_epi8(high, zero))) << 16;
        if (nuls != 0) {
            const std::size_t length = static_cast<std::size_t>(__builtin_ctz(nuls));
            const std::size_t n = kShortTextMarkerDwords[length];
            if (size != n + 2) {
                return kRefused;
            }
            cmdbuf[0] = MarkerHeader(n);
            cmdbuf[1] = kind;
            // The slot is 16 to 76 bytes: zeros from byte 32 (the last store
            // may overlap the text's 32 bytes, written after), then the text
            // with everything from its NUL cleared.
            const std::size_t bytes = 4 * n;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + bytes - kBlock), zero);
            if (bytes > 3 * kBlock) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * kBlock), zero);
                if (bytes > 4 * kBlock) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * kBlock), zero);
                }
            }
            // Byte i of the mask at kKeep + 32 - length is 0xFF while i < length.
            const unsigned char* keep = kKeep + 2 * kBlock - length;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                             _mm_and_si128(low, _mm_loadu_si128(reinterpret_cast<const __m128i*>(keep))));
            if (bytes >= 2 * kBlock) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + kBlock),
                                 _mm_and_si128(high, _mm_loadu_si128(reinterpret_cast<const __m128i*>(keep + kBlock))));
            }
            return 0;
        }
    }
    return WriteLongTextMarker(cmdbuf, size, text, kind);
}

template <u32 kKind>
s32 TextMarker(u32* cmdbuf, u32 size, const char* text) {
    return WriteTextMarker(cmdbuf, size, text, kKind);
}

[[gnu::no_sanitize_address]] s32 ColorMarker(u32* cmdbuf, u32 size, const char* text, u32 colour) {
    if (!cmdbuf || !text) {
        return kRefused;
    }
    const std::size_t length = TextLength(text, MaxTextLength(size));
    const std::size_t n = length / 4 + 2 * (length / 8) + 7;
    if (size != n + 2) {
        return kRefused;
    }
    cmdbuf[0] = MarkerHeader(n);
    cmdbuf[1] = kColourMarker;
    // The text and its NUL from byte 8; the colour 8 bytes after the NUL
    // (those bytes keep what the buffer held), then zeros.
    auto* bytes = reinterpret_cast<unsigned char*>(cmdbuf);
    std::memcpy(bytes + 8, text, length + 1);
    std::memcpy(bytes + length + 17, &colour, sizeof(colour));
    std::memset(bytes + length + 21, 0, 4 * n + 8 - (length + 21));
    return 0;
}

s32 PopMarker(u32* cmdbuf, u32 size) {
    if (!cmdbuf || size != 6) {
        return kRefused;
    }
    Pm4::Packet(cmdbuf, AmdGpu::PM4ItOpcode::Nop, {kPopMarker, 0, 0, 0, 0});
    return 0;
}

s32 DingDongMarker(u32* cmdbuf, u32 size) {
    if (!cmdbuf || size != 4) {
        return kRefused;
    }
    Pm4::Packet(cmdbuf, AmdGpu::PM4ItOpcode::Nop, {0, 0, 0});
    return 0;
}

s32 ComputeWaitOnAddress(u32* cmdbuf, u32 size, u64 address, u32 mask, u32 function, u32 reference) {
    if (!cmdbuf || size != 14) {
        return kRefused;
    }
    // Below 0x10000 the address is a register offset.
    const bool memory = address > 0xFFFF;
    Pm4::Fill(cmdbuf, 3);
    cmdbuf[4] = 0xC0053C00;
    cmdbuf[5] = (function & 7) | (memory ? kWaitMemory : 0);
    cmdbuf[6] = static_cast<u32>(address) & (memory ? 0xFFFFFFFC : 0xFFFF);
    cmdbuf[7] = static_cast<u32>(address >> 32);
    cmdbuf[8] = reference;
    cmdbuf[9] = mask;
    cmdbuf[10] = kPollInterval;
    Pm4::Fill(cmdbuf + 11, 2);
    return 0;
}

} // namespace

s32 sceGnmComputeWaitOnAddress(u32* cmdbuf, u32 size, u64 address, u32 mask, u32 function, u32 reference) {
    return GNM_WRITER_ENTRY(ComputeWaitOnAddress, cmdbuf, size, address, mask, function, reference);
}

s32 sceGnmInsertWaitFlipDone(u32* cmdbuf, u32 size, s32 vo_handle, u32 index) {
    GNM_LOG_CALLED();
    if (!cmdbuf || size != 7) {
        return kRefused;
    }
    std::uintptr_t labels = 0;
    const s32 count = CurrentDriver().VideoOut().get_buffer_label_address(vo_handle, &labels);
    // The handle is the game's: one that names no port is refused.
    if (count != 16) {
        LOG_ERROR(kLogClass, "sceVideoOutGetBufferLabelAddress call failed (handle {})", vo_handle);
        return kRefused;
    }
    const u64 label = (u64{labels} + u64{index} * 8) & ~u64{3};
    // Until video out writes 0 into the label: the buffer has left the screen.
    cmdbuf[0] = 0xC0053C00;
    cmdbuf[1] = kWaitMemoryEqual;
    cmdbuf[2] = static_cast<u32>(label);
    cmdbuf[3] = static_cast<u32>(label >> 32);
    cmdbuf[4] = 0;
    cmdbuf[5] = 0xFFFFFFFF;
    cmdbuf[6] = kPollInterval;
    return 0;
}

s32 sceGnmInsertPushMarker(u32* cmdbuf, u32 size, const char* text) {
    return GNM_WRITER_ENTRY(TextMarker<kPushMarker>, cmdbuf, size, text);
}

s32 sceGnmInsertSetMarker(u32* cmdbuf, u32 size, const char* text) {
    return GNM_WRITER_ENTRY(TextMarker<kSetMarker>, cmdbuf, size, text);
}

s32 sceGnmInsertPushColorMarker(u32* cmdbuf, u32 size, const char* text, u32 colour) {
    return GNM_WRITER_ENTRY(ColorMarker, cmdbuf, size, text, colour);
}

s32 sceGnmInsertPopMarker(u32* cmdbuf, u32 size) {
    return GNM_WRITER_ENTRY(PopMarker, cmdbuf, size);
}

s32 sceGnmInsertDingDongMarker(u32* cmdbuf, u32 size) {
    return GNM_WRITER_ENTRY(DingDongMarker, cmdbuf, size);
}

} // namespace Libraries::GnmDriver
