// Bounded UTF-8 and UTF-16 conversions: nothing here reads past the end it
// was given or writes past its buffer, whatever the bytes are.
#include "dialog_utf.h"

namespace {

// Converts text between UTF-8 and UTF-16 and cleans save fields for display. utf8_next is the one
// decoder: utf8_to_utf16 walks text with it, and save_utf8 uses it through well_formed_length to
// tell real sequences from stray bytes. encode_utf8 is the matching encoder, shared by
// utf16_to_utf8 and save_utf8. The three converters end their output with a zero and cut only
// between characters; no state is kept between calls.
constexpr u32 kReplacement = 0xFFFD;

// The UTF-8 form of a code point in out (at most 4 bytes): its length.
std::size_t encode_utf8(u32 c, char* out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

// The length of the well-formed UTF-8 sequence at [at, end), or 0.
std::size_t well_formed_length(const u8* at, const u8* end) {
    const char* p = reinterpret_cast<const char*>(at);
    const char* stop = reinterpret_cast<const char*>(end);
    const char* start = p;
    const u32 c = utf8_next(&p, stop);
    const std::size_t length = static_cast<std::size_t>(p - start);
    // U+FFFD is also a character that text may really contain, spelled EF BF BD. Only those three
    // bytes count as well formed here; any other replacement result means a decoding failure and
    // gives 0.
    if (c == kReplacement && !(length == 3 && at[0] == 0xEF && at[1] == 0xBF && at[2] == 0xBD)) {
        return 0;
    }
    return length;
}

} // namespace

std::size_t utf16_to_utf8(const u16* text, std::size_t units, char* out, std::size_t size) {
    if (!out || size == 0) {
        return 0;
    }
    std::size_t used = 0;
    for (std::size_t i = 0; text && i < units && text[i] != 0; ++i) {
        u32 c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            // Each half carries 10 bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            // The extra step of i then passes over the second half.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        }
        char bytes[4];
        const std::size_t n = encode_utf8(c, bytes);
        // Using >= keeps one byte back for the terminating zero, and testing the whole character
        // first means a sequence is never split.
        if (used + n >= size) {
            break;
        }
        for (std::size_t k = 0; k < n; ++k) {
            out[used++] = bytes[k];
        }
    }
    out[used] = '\0';
    return used;
}

u32 utf8_next(const char** at, const char* end) {
    const u8* p = reinterpret_cast<const u8*>(*at);
    const u8* stop = reinterpret_cast<const u8*>(end);
    // The first byte is read without a check, so the caller must make sure that *at is before end.
    const u8 lead = *p++;
    u32 need = 0, c = 0;
    u8 low = 0x80, high = 0xBF; // the range of the second byte
    if (lead < 0x80) {
        *at = reinterpret_cast<const char*>(p);
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1, c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2, c = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong form
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3, c = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;  // no overlong form
        high = lead == 0xF4 ? 0x8F : 0xBF; // at most U+10FFFF
    } else {
        *at = reinterpret_cast<const char*>(p);
        return kReplacement;
    }
    for (u32 k = 0; k < need; ++k) {
        // The offending byte is not consumed, so the next call starts on it and a valid character
        // after a cut sequence is kept.
        if (p >= stop || *p < low || *p > high) {
            *at = reinterpret_cast<const char*>(p);
            return kReplacement;
        }
        // Each continuation byte adds 6 bits: E2 82 AC goes 0x2, 0x82, 0x20AC. The narrowed range
        // applies to the second byte alone, so it is widened again afterwards.
        c = (c << 6) | (*p++ & 0x3Fu);
        low = 0x80, high = 0xBF;
    }
    *at = reinterpret_cast<const char*>(p);
    return c;
}

void utf8_to_utf16(const char* text, std::size_t length, u16* out, std::size_t capacity) {
    std::size_t used = 0;
    const char* at = text;
    const char* end = text ? text + length : text;
    while (at && at < end && *at != '\0' && used < capacity) {
        const u32 c = utf8_next(&at, end);
        if (c < 0x10000) {
            out[used++] = static_cast<u16>(c);
            continue;
        }
        if (used + 2 > capacity) {
            break;
        }
        // The reverse of the joining above: 0x1F600 less 0x10000 is 0xF600, which splits into D83D
        // and DE00.
        out[used++] = static_cast<u16>(0xD800 + ((c - 0x10000) >> 10));
        out[used++] = static_cast<u16>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
    out[used] = 0;
}

void save_utf8(const char* field, std::size_t field_size, char* out, std::size_t out_size) {
    if (!out || out_size == 0) {
        return;
    }
    const u8* p = reinterpret_cast<const u8*>(field);
    const u8* end = p + (field ? field_size : 0);
    std::size_t used = 0;
    // Five bytes are the longest sequence, four, plus the terminating zero, so the body can write
    // without further checks. A buffer smaller than 5 bytes gets an empty string.
    while (p < end && *p != 0 && out_size - used >= 5) {
        const u8 b = *p;
        if (b >= 0x80) {
            if (const std::size_t n = well_formed_length(p, end); n > 1) {
                for (std::size_t k = 0; k < n; ++k) {
                    out[used++] = static_cast<char>(p[k]);
                }
                p += n;
                continue;
            }
        }
        ++p;
        if ((b < 32 && b != '\n') || b == 127 || (b >= 128 && b <= 159)) {
            out[used++] = '?';
        } else if (b < 0x80) {
            out[used++] = static_cast<char>(b);
        } else {
            // A lone byte from 0xA0 up equals its Latin-1 code point and becomes two bytes: E9
            // turns into C3 A9.
            used += encode_utf8(b, out + used);
        }
    }
    out[used] = '\0';
}
