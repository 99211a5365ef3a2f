#include "signature_search.h"

#include <immintrin.h>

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

// Matches of one signature in data[0, length): 0, 1 (its start in *start)
// or 2 for two or more. The anchor is the first of the longest runs of fixed
// bytes; -1 when the signature has no fixed byte.
int count_matches(const u8* data, u64 length, const parsed_signature& sig, u64* start) {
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
    const u64 size = static_cast<u64>(sig.size);
    if (length < size) {
        return 0;
    }
    const u64 anchor_at = static_cast<u64>(anchor);
    int found = 0;
    const u8* from = data + anchor_at;
    const u8* end = data + (length - size) + anchor_at + 1; // candidates for the anchor's first byte
    while (from < end) {
        const void* hit = std::memchr(from, sig.bytes[anchor], static_cast<std::size_t>(end - from));
        if (!hit) {
            break;
        }
        const u64 at = static_cast<u64>(static_cast<const u8*>(hit) - data) - anchor_at;
        if (matches_at(data, sig, at)) {
            if (++found == 2) {
                return 2;
            }
            *start = at;
        }
        from = static_cast<const u8*>(hit) + 1;
    }
    return found;
}

// The multi-signature pass. Each signature is looked for through a window
// of three consecutive fixed bytes; one filter tests every window at once
// with nibble tables (bucket bit b of low[k][x] is set when a signature of
// bucket b has a window byte k with low nibble x; high[k] likewise), so the
// pass costs the same for one signature as for eight buckets of them. Only
// the positions that pass are compared byte by byte.
constexpr int kWindow = 3;
constexpr int kBuckets = 8;

struct searched {
    parsed_signature sig;
    const kw_signature* record;
    int window = -1; // -1: no run of three fixed bytes, searched on its own
    u64 start = 0;
    int found = 0; // 0, 1 or 2 (ambiguous)
};

struct nibble_tables {
    alignas(16) u8 low[kWindow][16] = {};
    alignas(16) u8 high[kWindow][16] = {};
    std::vector<searched*> bucket[kBuckets];
};

// Machine code is dense in a few bytes (zero, all ones, the 64-bit operand
// prefix, moves, the two-byte opcode escape, calls, REX.WR/B prefixes, SIB
// bytes on rsp); a window without them passes the filter less often.
int commonness(u8 b) {
    switch (b) {
    case 0x00: case 0xff: case 0x48: case 0x8b: case 0x89: case 0x0f: case 0xe8: case 0x4c: case 0x41: case 0x24:
        return 1;
    default:
        return 0;
    }
}

int choose_window(const parsed_signature& sig) {
    int best = -1;
    int best_score = 0;
    for (int i = 0; i + kWindow <= sig.size; ++i) {
        if (!sig.fixed[i] || !sig.fixed[i + 1] || !sig.fixed[i + 2]) {
            continue;
        }
        const int score = commonness(sig.bytes[i]) + commonness(sig.bytes[i + 1]) + commonness(sig.bytes[i + 2]);
        if (best < 0 || score < best_score) {
            best = i;
            best_score = score;
        }
    }
    return best;
}

void note(searched& s, u64 start) {
    if (s.found == 0) {
        s.start = start;
        s.found = 1;
    } else {
        s.found = 2;
    }
}

// A window candidate at q, with the buckets whose nibble tests passed.
void candidate(const u8* image, const kw_code_range& r, const nibble_tables& t, u64 q, unsigned buckets) {
    while (buckets != 0) {
        const int b = __builtin_ctz(buckets);
        buckets &= buckets - 1;
        for (searched* s : t.bucket[b]) {
            const u64 window = static_cast<u64>(s->window);
            const u64 size = static_cast<u64>(s->sig.size);
            if (q - r.offset < window || q - window + size > r.offset + r.size) {
                continue;
            }
            if (matches_at(image, s->sig, q - window)) {
                note(*s, q - window);
            }
        }
    }
}

unsigned scalar_buckets(const u8* d, const nibble_tables& t) {
    unsigned m = 0xff;
    for (int k = 0; k < kWindow; ++k) {
        m &= t.low[k][d[k] & 15] & t.high[k][d[k] >> 4];
    }
    return m;
}

// Window positions q in [from, to), each reading d[q, q + 3).
void scan_scalar(const u8* image, const kw_code_range& r, const nibble_tables& t, u64 from, u64 to) {
    for (u64 q = from; q < to; ++q) {
        if (const unsigned m = scalar_buckets(image + q, t)) {
            candidate(image, r, t, q, m);
        }
    }
}

// 32 window positions per step while the loads (32 bytes from q + 2 at the
// most) stay before `end`; gives the first position left unscanned.
[[gnu::target("avx2")]] u64 scan_avx2(const u8* image, const kw_code_range& r, const nibble_tables& t, u64 from,
                                      u64 end) {
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    __m256i low[kWindow], high[kWindow];
    for (int k = 0; k < kWindow; ++k) {
        low[k] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.low[k])));
        high[k] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.high[k])));
    }
    u64 q = from;
    for (; q + 32 + kWindow - 1 <= end; q += 32) {
        __m256i m = _mm256_set1_epi8(-1);
        for (int k = 0; k < kWindow; ++k) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(image + q + k));
            const __m256i lo = _mm256_shuffle_epi8(low[k], _mm256_and_si256(v, nibble));
            const __m256i hi = _mm256_shuffle_epi8(high[k], _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
            m = _mm256_and_si256(m, _mm256_and_si256(lo, hi));
        }
        unsigned passed = ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(m, _mm256_setzero_si256())));
        if (passed == 0) {
            continue;
        }
        alignas(32) u8 buckets[32];
        _mm256_store_si256(reinterpret_cast<__m256i*>(buckets), m);
        while (passed != 0) {
            const unsigned at = static_cast<unsigned>(__builtin_ctz(passed));
            passed &= passed - 1;
            candidate(image, r, t, q + at, buckets[at]);
        }
    }
    return q;
}

void scan_range(const u8* image, const kw_code_range& r, const nibble_tables& t) {
    if (r.size < kWindow) {
        return;
    }
    const u64 end = r.offset + r.size;
    u64 q = r.offset;
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        q = scan_avx2(image, r, t, q, end);
    }
    scan_scalar(image, r, t, q, end - kWindow + 1);
}

} // namespace

s64 kw_signature_find(const u8* data, u64 length, const kw_signature* signature) {
    parsed_signature sig;
    if (!data || !signature || !parse(signature->text, &sig)) {
        return -1;
    }
    if (length < static_cast<u64>(sig.size) || signature->result_offset >= static_cast<u64>(sig.size)) {
        return -1;
    }
    u64 start = 0;
    if (count_matches(data, length, sig, &start) != 1) {
        return -1; // an ambiguous signature never patches
    }
    return static_cast<s64>(start + signature->result_offset);
}

kw_signature_hits::kw_signature_hits(const u8* image, u64 length, const kw_code_range* code, std::size_t code_count,
                                     const std::vector<const kw_signature*>& signatures) {
    std::vector<searched> all(signatures.size());
    nibble_tables tables;
    int next_bucket = 0;
    for (std::size_t i = 0; i < signatures.size(); ++i) {
        searched& s = all[i];
        s.record = signatures[i];
        if (!image || !s.record || !parse(s.record->text, &s.sig) ||
            s.record->result_offset >= static_cast<u64>(s.sig.size)) {
            s.found = 2; // never a result
            continue;
        }
        s.window = choose_window(s.sig);
        if (s.window < 0) {
            continue;
        }
        const int b = next_bucket++ % kBuckets;
        tables.bucket[b].push_back(&s);
        for (int k = 0; k < kWindow; ++k) {
            const u8 byte = s.sig.bytes[s.window + k];
            tables.low[k][byte & 15] |= static_cast<u8>(1u << b);
            tables.high[k][byte >> 4] |= static_cast<u8>(1u << b);
        }
    }
    for (std::size_t i = 0; i < code_count; ++i) {
        kw_code_range r = code[i];
        if (!image || r.offset >= length) {
            continue;
        }
        r.size = r.size < length - r.offset ? r.size : length - r.offset;
        scan_range(image, r, tables);
        for (searched& s : all) {
            u64 start = 0;
            if (s.window < 0 && s.found < 2) {
                const int n = count_matches(image + r.offset, r.size, s.sig, &start);
                if (n == 2 || n < 0) {
                    s.found = 2;
                } else if (n == 1) {
                    note(s, r.offset + start);
                }
            }
        }
    }
    for (const searched& s : all) {
        hits_.push_back({s.record, s.found == 1 ? static_cast<s64>(s.start + s.record->result_offset) : -1});
    }
}

kw_signature_hits kw_signature_hits::whole(const u8* image, u64 length,
                                           const std::vector<const kw_signature*>& signatures) {
    const kw_code_range all = {0, length};
    return kw_signature_hits(image, length, &all, 1, signatures);
}

const kw_signature_hits& kw_signature_hits::given_or_whole(const kw_signature_hits* given, kw_signature_hits* own,
                                                          const u8* image, u64 length,
                                                          void (*list)(std::vector<const kw_signature*>*)) {
    if (given) {
        return *given;
    }
    std::vector<const kw_signature*> signatures;
    list(&signatures);
    *own = whole(image, length, signatures);
    return *own;
}

s64 kw_signature_hits::find(const kw_signature& signature) const {
    for (const hit& h : hits_) {
        if (h.signature == &signature) {
            return h.result;
        }
    }
    return -1;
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
