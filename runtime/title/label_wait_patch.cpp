#include "label_wait_patch.h"

#include <cpuid.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "code_patch.h"
#include "kwgpu.h"
#include "signature_search.h"

extern "C" {
// Weak, as not every GPU library build exports it: without it the wait sleeps in short
// steps here.
[[gnu::weak]] void kwgpu_wait_label(volatile uint32_t* label, uint32_t value);

// Read by the assembly entry: bytes of the XSAVE area plus alignment slack.
u64 runtime_label_wait_xsave_bytes = 0;
}

namespace {

constexpr kw_signature kLoops[] = {
    {"48 8b 10 43 8b 8c 3c d0 e7 00 00 eb 0b 66 90 ff 85 ?? ?? ?? ?? 48 8b 10 39 ca 78 f3", 11},
    {"48 8b 39 48 69 d2 f8 e7 00 00 41 8b b4 14 d0 e7 00 00 eb 09 ff 85 ?? ?? ?? ?? 48 8b 39 39 f7 78 f3", 18},
    {"48 8b 39 48 69 d2 f8 e7 00 00 8b b4 10 d0 e7 00 00 eb 0d 0f 1f 40 00 ff 85 ?? ?? ?? ?? 48 8b 39 39 f7 78 f3",
     17},
    {"48 8b 10 43 8b 8c 25 d0 e7 00 00 4c 89 e7 4c 89 ee eb 0c 0f 1f 00 ff 85 ?? ?? ?? ?? 48 8b 10 39 ca 78 f3", 17},
};

// Where the stub finds each saved register, from the stack pointer after its
// ten pushes; -1 for rsp and rbp, which are never used.
constexpr int kSavedOffset[8] = {72, 64, 56, 0, -1, -1, 48, 40};

constexpr int kRsp = 4;
constexpr int kRbp = 5;
constexpr long kFallbackSleepNs = 100000;

struct spin_loop {
    u8* site;
    u8* resume;
    int base;  // B: holds the label's address
    int value; // V: the awaited value
    int load;  // L: receives the label word
};

struct xsave_size {
    xsave_size() {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid(1, &a, &b, &c, &d) && (c & bit_OSXSAVE) && __get_cpuid_max(0, nullptr) >= 0xD) {
            __cpuid_count(0xD, 0, a, b, c, d);
            runtime_label_wait_xsave_bytes = b + 64;
        }
    }
} xsave_size_at_start;

bool loop_shape(u8* image, u64 length, s64 s, spin_loop* out) {
    if (s < 0 || static_cast<u64>(s) + 2 > length || image[s] != 0xEB) {
        return false;
    }
    const s64 t = s + 2 + static_cast<std::int8_t>(image[s + 1]);
    if (t - 9 < s + 2 || static_cast<u64>(t) + 4 > length) {
        return false;
    }
    const u8* p = image + t;
    if (p[-9] != 0xFF || p[-8] != 0x85 || p[-3] != 0x48 || p[-2] != 0x8B || p[0] != 0x39 || p[2] != 0x78 ||
        p[3] != 0xF3) {
        return false;
    }
    const u8 g = p[-1];
    const u8 h = p[1];
    if ((g >> 6) != 0 || (g & 7) == kRsp || (g & 7) == kRbp || (h >> 6) != 3 || (h & 7) != ((g >> 3) & 7)) {
        return false;
    }
    out->site = image + s;
    out->resume = image + t + 4;
    out->base = g & 7;
    out->load = (g >> 3) & 7;
    out->value = (h >> 3) & 7;
    return out->load != kRsp && out->load != kRbp && out->value != kRsp && out->value != kRbp;
}

void put32(u8* at, s64 v) {
    const s32 w = static_cast<s32>(v);
    std::memcpy(at, &w, 4);
}

// The stub saves the caller-saved registers and rbx, calls the waiting entry
// on an aligned stack, restores them, loads L from [B] as the loop's last
// load would, and returns past the red zone that the site stepped over.
void write_stub(u8* slot, const spin_loop& loop) {
    static constexpr u8 kPushes[] = {0x50, 0x51, 0x52, 0x56, 0x57, 0x41, 0x50, 0x41, 0x51, 0x41, 0x52, 0x41, 0x53, 0x53};
    static constexpr u8 kPops[] = {0x5B, 0x41, 0x5B, 0x41, 0x5A, 0x41, 0x59, 0x41, 0x58, 0x5F, 0x5E, 0x5A, 0x59, 0x58};
    u8* p = slot;
    std::memcpy(p, kPushes, sizeof kPushes);
    p += sizeof kPushes;
    const u8 frame[] = {
        0x48, 0x89, 0xE3,                                                // mov rbx, rsp
        0x48, 0x83, 0xE4, 0xF0,                                          // and rsp, -16
        0x48, 0x8B, 0x7B, static_cast<u8>(kSavedOffset[loop.base]),      // mov rdi, [rbx+B]
        0x8B, 0x73, static_cast<u8>(kSavedOffset[loop.value]),           // mov esi, [rbx+V]
        0x48, 0xB8,                                                      // mov rax, imm64
    };
    std::memcpy(p, frame, sizeof frame);
    p += sizeof frame;
    const u64 entry = reinterpret_cast<u64>(&runtime_wait_label_preserving);
    std::memcpy(p, &entry, 8);
    p += 8;
    const u8 call[] = {0xFF, 0xD0, 0x48, 0x89, 0xDC}; // call rax; mov rsp, rbx
    std::memcpy(p, call, sizeof call);
    p += sizeof call;
    std::memcpy(p, kPops, sizeof kPops);
    p += sizeof kPops;
    const u8 tail[] = {
        0x48, 0x8B, static_cast<u8>(loop.load << 3 | loop.base), // mov L, [B]
        0xC2, static_cast<u8>(kRedZoneBytes), 0x00,              // ret 128
    };
    std::memcpy(p, tail, sizeof tail);
}

// lea rsp, [rsp-128]; call stub; jmp resume; int3 up to the resume address.
void patch_site(const spin_loop& loop, u8* slot) {
    u8* s = loop.site;
    const u8 lea[] = {0x48, 0x8D, 0x64, 0x24, 0x80};
    std::memcpy(s, lea, sizeof lea);
    s[5] = 0xE8;
    put32(s + 6, slot - (s + 10));
    s[10] = 0xEB;
    s[11] = static_cast<u8>(loop.resume - (s + 12));
    std::memset(s + 12, 0xCC, static_cast<std::size_t>(loop.resume - (s + 12)));
}

} // namespace

u64 runtime_wait_label(const volatile void* label, u32 value) {
    const volatile u64* word = static_cast<const volatile u64*>(label);
    u64 now = *word;
    if (static_cast<s32>(static_cast<u32>(now) - value) >= 0) {
        return now;
    }
    if (kwgpu_wait_label) {
        kwgpu_wait_label(const_cast<volatile uint32_t*>(static_cast<const volatile uint32_t*>(label)), value);
        return *word;
    }
    const timespec pause = {0, kFallbackSleepNs};
    while (static_cast<s32>(static_cast<u32>(now = *word) - value) < 0) {
        nanosleep(&pause, nullptr);
    }
    return now;
}

void runtime_label_wait_signatures(std::vector<const kw_signature*>* out) {
    for (const kw_signature& s : kLoops) {
        out->push_back(&s);
    }
}

unsigned runtime_label_wait_install(u8* image, u64 length, u8* page, u64 page_size, const kw_signature_hits* given) {
    const char* setting = std::getenv("KW_LABEL_WAIT");
    if (setting && setting[0] == '0') {
        std::printf("GPU waits: the render thread spins on the GPU's labels (KW_LABEL_WAIT=0)\n");
        return 0;
    }
    kw_signature_hits own;
    const kw_signature_hits& hits =
        kw_signature_hits::given_or_whole(given, &own, image, length, runtime_label_wait_signatures);
    unsigned patched = 0;
    for (const kw_signature& signature : kLoops) {
        spin_loop loop;
        if (!loop_shape(image, length, hits.find(signature), &loop)) {
            continue;
        }
        if (!page || (patched + 1) * kLabelWaitSlotBytes > page_size) {
            break;
        }
        u8* slot = page + patched * kLabelWaitSlotBytes;
        if (!fits_rel32(slot - (loop.site + 10))) {
            continue;
        }
        write_stub(slot, loop);
        patch_site(loop, slot);
        ++patched;
    }
    if (patched > 0) {
        std::printf("GPU waits: the render thread sleeps until the GPU writes its label (%u loops)\n", patched);
    } else {
        std::printf("GPU waits: the render thread's loops were not found in this game build: it spins on the GPU's "
                    "labels\n");
    }
    return patched;
}
