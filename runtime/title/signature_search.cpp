#include "signature_search.h"

#include <cstring>

namespace {

constexpr int kMaxSignatureBytes = 64;

struct parsed_signature {
    u8 bytes[kMaxSignatureBytes];
    bool fixed[kMaxSignatureBytes];
    int size = 0;
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

bool parse(const char* text, parsed_signature* out) {
    if (!text) {
        return false;
    }
    for (const char* p = text;;) {
        while (*p == ' ') {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        if (p[1] == '\0' || out->size == kMaxSignatureBytes) {
            return false;
        }
        if (p[0] == '?' && p[1] == '?') {
            out->fixed[out->size] = false;
            out->bytes[out->size] = 0;
        } else {
            const int hi = hex_digit(p[0]);
            const int lo = hex_digit(p[1]);
            if (hi < 0 || lo < 0) {
                return false;
            }
            out->fixed[out->size] = true;
            out->bytes[out->size] = static_cast<u8>(hi << 4 | lo);
        }
        ++out->size;
        p += 2;
    }
    return out->size > 0;
}

bool matches_at(const u8* data, const parsed_signature& sig, u64 start) {
    for (int i = 0; i < sig.size; ++i) {
        if (sig.fixed[i] && data[start + static_cast<u64>(i)] != sig.bytes[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

s64 kw_signature_find(const u8* data, u64 length, const kw_signature* signature) {
    parsed_signature sig;
    if (!data || !signature || !parse(signature->text, &sig)) {
        return -1;
    }
    const u64 size = static_cast<u64>(sig.size);
    if (length < size || signature->result_offset >= size) {
        return -1;
    }
    // The anchor: the first of the longest runs of fixed bytes.
    int anchor = -1;
    int anchor_size = 0;
    for (int i = 0; i < sig.size;) {
        if (!sig.fixed[i]) {
            ++i;
            continue;
        }
        int j = i;
        while (j < sig.size && sig.fixed[j]) {
            ++j;
        }
        if (j - i > anchor_size) {
            anchor = i;
            anchor_size = j - i;
        }
        i = j;
    }
    if (anchor < 0) {
        return -1;
    }
    const u64 anchor_at = static_cast<u64>(anchor);
    const u64 last_start = length - size;
    s64 found = -1;
    const u8* from = data + anchor_at;
    const u8* end = data + last_start + anchor_at + 1; // candidates for the anchor's first byte
    while (from < end) {
        const void* hit = std::memchr(from, sig.bytes[anchor], static_cast<std::size_t>(end - from));
        if (!hit) {
            break;
        }
        const u64 start = static_cast<u64>(static_cast<const u8*>(hit) - data) - anchor_at;
        if (matches_at(data, sig, start)) {
            if (found >= 0) {
                return -1; // an ambiguous signature never patches
            }
            found = static_cast<s64>(start);
        }
        from = static_cast<const u8*>(hit) + 1;
    }
    return found < 0 ? -1 : found + static_cast<s64>(signature->result_offset);
}

s64 kw_rip_target(const u8* data, u64 length, s64 at, u64 size) {
    if (at < 0 || static_cast<u64>(at) + 4 > length) {
        return -1;
    }
    s32 displacement;
    std::memcpy(&displacement, data + at, 4);
    const s64 target = at + 4 + displacement;
    if (target < 0 || static_cast<u64>(target) > length || size > length - static_cast<u64>(target)) {
        return -1;
    }
    return target;
}
