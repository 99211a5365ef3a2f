// Byte-signature search over the game's image: finds code and variables that
// keep their shape across builds of the game.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "types.h"

// A signature is text of space-separated byte pairs: two lower-case hex
// digits, or "??" for any byte; at most 64 bytes. The result is the match's
// offset plus result_offset.
struct kw_signature {
    const char* text;
    u64 result_offset;
};

// A range of the image that holds code (an executable segment).
struct kw_code_range {
    u64 offset;
    u64 size;
};

extern "C" {
// The image offset of the single match plus the record's result offset, or -1
// when the text is malformed, wildcards only, not found or found twice.
s64 kw_signature_find(const u8* data, u64 length, const kw_signature* signature);
}

// Several signatures searched together in one pass over the image's code:
// every signature is an instruction pattern, so data and bss are never
// scanned. A match lies inside one code range; a signature matched twice, in
// one range or in two, is ambiguous and counts as not found.
class kw_signature_hits {
public:
    kw_signature_hits() = default;
    kw_signature_hits(const u8* image, u64 length, const kw_code_range* code, std::size_t code_count,
                      const std::vector<const kw_signature*>& signatures);
    // The whole of [0, length) taken as code.
    static kw_signature_hits whole(const u8* image, u64 length, const std::vector<const kw_signature*>& signatures);

    // The hits given, or else those of the signatures that `list` gives,
    // searched over the whole image and kept in *own.
    static const kw_signature_hits& given_or_whole(const kw_signature_hits* given, kw_signature_hits* own,
                                                   const u8* image, u64 length,
                                                   void (*list)(std::vector<const kw_signature*>*));

    // As kw_signature_find gives it: the single match's image offset plus the
    // result offset, or -1 (also for a signature that was not searched).
    s64 find(const kw_signature& signature) const;

private:
    struct hit {
        const kw_signature* signature;
        s64 result;
    };
    std::vector<hit> hits_;
};

// The target of a 32-bit instruction-pointer-relative displacement stored at
// `at` (the next instruction starts 4 bytes on): its image offset when
// [target, target + size) lies in the data, else -1.
s64 kw_rip_target(const u8* data, u64 length, s64 at, u64 size);
