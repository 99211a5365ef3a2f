/*
 * Widens a 16:9 picture by patching the loaded game code in two ways. The wanted aspect comes from
 * the environment; unless it is clearly wider than 16:9, nothing is touched. Otherwise the
 * hard-coded aspect constants are overwritten in place, and then the layout camera's load is
 * diverted through a small stub written to the given page. The two steps are independent: either
 * may find nothing while the other succeeds.
 */
#include "aspect_patch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "code_patch.h"
#include "signature_search.h"

namespace {

constexpr float kWiderThan16x9 = 1.7877778f; // 16:9 plus 0.01
// The length of the replaced vbroadcastss; the signature's result 36 is the offset of its first
// byte.
constexpr u64 kSiteBytes = 9;

// Its result: vbroadcastss xmm11, [rbx+0x29c], the layout camera's aspect.
constexpr kw_signature kLayoutCamera = {
    "55 48 89 e5 53 50 48 89 fb c4 62 79 18 8b a0 02 00 00 c4 62 79 18 93 a4 02 00 00 c4 e2 79 18 93 98 02 00 00 "
    "c4 62 79 18 9b 9c 02 00 00",
    36};

bool read_decimal(const char*& p, u64* out) {
    if (*p < '0' || *p > '9') {
        return false;
    }
    u64 v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<u64>(*p - '0');
        // Testing after each digit keeps v within 32 bits before the next multiplication, so the
        // u64 cannot overflow; 4294967296 is refused.
        if (v > 0xFFFFFFFFu) {
            return false;
        }
        ++p;
    }
    *out = v;
    return true;
}

void put32(u8* at, u32 v) { std::memcpy(at, &v, 4); }

} // namespace

float runtime_aspect_parse(const char* text) {
    if (!text) {
        return 0;
    }
    const char* p = text;
    u64 w = 0;
    u64 h = 0;
    if (!read_decimal(p, &w) || (*p != 'x' && *p != ':')) {
        return 0;
    }
    ++p;
    // Requiring the end of the text refuses trailing characters: "21:9" gives 2.333, "21:9x" gives
    // 0.
    if (!read_decimal(p, &h) || *p != '\0' || w == 0 || h == 0) {
        return 0;
    }
    return static_cast<float>(w) / static_cast<float>(h);
}

unsigned runtime_aspect_set_cameras(u8* code, u64 length, float aspect) {
    unsigned replaced = 0;
    if (!code || length < 12) {
        return 0;
    }
    // Starting at 8 keeps the look-back of up to six bytes inside the code.
    for (u64 q = 8; q + 4 <= length; ++q) {
        u32 word;
        std::memcpy(&word, code + q, 4);
        if (word != kAspect16x9Bits) {
            continue;
        }
        const u8 op = code[q - 1];
        // The immediate ends the instruction, so its opcode lies 1 byte before it for mov r32, 3
        // with a disp8 and 6 with a disp32. An rm field of 4 would add a SIB byte and shift these
        // distances, so it is excluded.
        const auto store_modrm = [](u8 modrm, u8 mod) { return (modrm >> 6) == mod && ((modrm >> 3) & 7) == 0 && (modrm & 7) != 4; };
        const bool register_move = op >= 0xB8 && op <= 0xBF;
        const bool store_disp8 = code[q - 3] == 0xC7 && store_modrm(code[q - 2], 1);
        const bool store_disp32 = code[q - 6] == 0xC7 && store_modrm(code[q - 5], 2);
        if (register_move || store_disp8 || store_disp32) {
            std::memcpy(code + q, &aspect, 4);
            ++replaced;
            q += 3;
        }
    }
    return replaced;
}

int runtime_aspect_hook_layouts(u8* code, u64 length, u8* page, u64 page_size, float aspect) {
    const s64 site = kw_signature_find(code, length, &kLayoutCamera);
    if (site < 0 || !page || page_size < 64) {
        return 0;
    }
    const s64 site_address = reinterpret_cast<s64>(code + site);
    const s64 stub_address = reinterpret_cast<s64>(page);
    // Both displacements count from the end of their jump: site + 5 for the way in, the stub's end
    // for the way back to site + 9. Both are checked before any write, so a refusal leaves code
    // and page as they were.
    const s64 to_stub = stub_address - (site_address + 5);
    const s64 back = (site_address + static_cast<s64>(kSiteBytes)) - (stub_address + static_cast<s64>(kAspectStubBytes));
    if (!fits_rel32(to_stub) || !fits_rel32(back)) {
        return 0;
    }
    // The stub's compare is unsigned: the stored 0x3FE38E39 gives 0x19, below 0x40, and is
    // replaced, while an aspect below 0x3FE38E20 wraps to a large number and is reloaded.
    u32 aspect_bits;
    std::memcpy(&aspect_bits, &aspect, 4);
    // eax = the stored aspect; near 16:9 (within 64 units above 0x3FE38E20)
    // it becomes the wider one; then broadcast into xmm11 as the site did.
    u8 stub[kAspectStubBytes] = {
        0x8B, 0x83, 0x9C, 0x02, 0x00, 0x00,       // mov eax, [rbx+0x29c]
        0x2D, 0x20, 0x8E, 0xE3, 0x3F,             // sub eax, 0x3fe38e20
        0x83, 0xF8, 0x40,                         // cmp eax, 0x40
        0x73, 0x07,                               // jae reload
        0xB8, 0, 0, 0, 0,                         // mov eax, aspect
        0xEB, 0x06,                               // jmp broadcast
        0x8B, 0x83, 0x9C, 0x02, 0x00, 0x00,       // reload: mov eax, [rbx+0x29c]
        0xC5, 0x79, 0x6E, 0xD8,                   // broadcast: vmovd xmm11, eax
        0xC4, 0x41, 0x79, 0x70, 0xDB, 0x00,       // vpshufd xmm11, xmm11, 0
        0xE9, 0, 0, 0, 0,                         // jmp site + 9
    };
    put32(stub + 17, aspect_bits);
    put32(stub + 40, static_cast<u32>(static_cast<s32>(back)));
    // The stub is complete before the site jumps to it.
    std::memcpy(page, stub, sizeof stub);
    u8* at = code + site;
    at[0] = 0xE9;
    put32(at + 1, static_cast<u32>(static_cast<s32>(to_stub)));
    std::memset(at + 5, 0xCC, kSiteBytes - 5);
    return 1;
}

unsigned runtime_aspect_install(u8* code, u64 length, u8* page, u64 page_size) {
    float aspect = runtime_aspect_parse(std::getenv("KW_ASPECT"));
    const char* scene = std::getenv("KW_SCENE_SIZE");
    if (scene && scene[0] != '\0') {
        // A non-empty KW_SCENE_SIZE wins even when malformed; it then parses to 0 and nothing is
        // patched.
        aspect = runtime_aspect_parse(scene);
    }
    if (!(aspect > kWiderThan16x9)) {
        return 0;
    }
    const unsigned cameras = runtime_aspect_set_cameras(code, length, aspect);
    const int hooked = runtime_aspect_hook_layouts(code, length, page, page_size, aspect);
    std::printf("Aspect: %.3f (wider than 16:9): %u camera aspects set, layout cameras %s\n", static_cast<double>(aspect),
                cameras, hooked ? "widened" : "not found in this game build");
    return cameras + static_cast<unsigned>(hooked);
}
