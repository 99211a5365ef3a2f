// Byte-signature search over the game's image: finds code and variables that
// keep their shape across builds of the game.
#pragma once

#include <cstdint>

#include "types.h"

// A signature is text of space-separated byte pairs: two lower-case hex
// digits, or "??" for any byte; at most 64 bytes. The result is the match's
// offset plus result_offset.
struct kw_signature {
    const char* text;
    u64 result_offset;
};

extern "C" {
// The image offset of the single match plus the record's result offset, or -1
// when the text is malformed, wildcards only, not found or found twice.
s64 kw_signature_find(const u8* data, u64 length, const kw_signature* signature);
}

// The target of a 32-bit instruction-pointer-relative displacement stored at
// `at` (the next instruction starts 4 bytes on): its image offset when
// [target, target + size) lies in the data, else -1.
s64 kw_rip_target(const u8* data, u64 length, s64 at, u64 size);
