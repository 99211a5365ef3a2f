// Applying the table to the image: the choice of sites, their checks and the
// patch of each one (a jump to its stub slot, or a one-byte int3).
#include <cstring>

#include "emulate.h"
#include "rewrite.h"
#include "stubs.h"

namespace {

constexpr u8 kInt3 = 0xCC;
// Followed by a 32-bit displacement, so the whole jump takes five bytes.
constexpr u8 kJump = 0xE9;
constexpr u8 kNop = 0x90;

bool selected(const isa_site& s, int mask) { return (isa_site_set(s) & static_cast<u32>(mask)) != 0; }

// These have a stub builder of their own and no case in isa_emulate, so an int3 cannot serve them.
bool reciprocal(const isa_site& s) { return s.kind == isa_vrsqrtps || s.kind == isa_vrcpps; }

// The F16C conversions have a stub of their own and no trap path (their
// encodings are never shorter than a jump).
bool cannot_emulate(const isa_site& s) {
    // A reciprocal without room for a jump is acceptable, as the instruction can stay in place;
    // for the other kinds mode none means there is no way to replace them.
    const bool f16c = s.kind == isa_vcvtph2ps || s.kind == isa_vcvtps2ph;
    return (s.mode == isa_mode_none && !reciprocal(s)) || (f16c && s.mode != isa_mode_jump);
}

// A trap changes only the first byte and ignores slot. Otherwise the jump is padded with nops over
// all the replaced bytes; span must be at least 5, or the unsigned length of the padding would
// wrap.
void patch_site(const isa_site& s, u8* site, u64 slot) {
    if (s.mode == isa_mode_trap) {
        site[0] = kInt3;
        return;
    }
    const u64 span = s.mode == isa_mode_relocate ? 4u + s.carried_length : s.length;
    // Relative to the end of the five-byte jump: a site at 0x1000 and a slot at 0x5000 give 0x5000
    // - 0x1005 = 0x3FFB.
    const s32 displacement = static_cast<s32>(static_cast<s64>(slot - (reinterpret_cast<u64>(site) + 5)));
    site[0] = kJump;
    std::memcpy(site + 1, &displacement, 4);
    std::memset(site + 5, kNop, span - 5);
}

bool rel32_reach(u64 from_end, u64 to) {
    const s64 d = static_cast<s64>(to - from_end);
    return d >= INT32_MIN && d <= INT32_MAX;
}

} // namespace

void isa_rewrite_apply(isa_result* result, isa_table& table, u8* image, u8* stub_area, int mask) {
    *result = isa_result{};
    table.image_base = image;
    table.stub_area = stub_area;
    isa_emulate_set_image(image);

    u32 impossible = 0;
    // A full pass before the first write makes this all or nothing: one selected site that cannot
    // be emulated leaves the image unpatched.
    for (const isa_site& s : table.sites) {
        if (selected(s, mask) && cannot_emulate(s)) {
            ++impossible;
        }
    }
    if (impossible != 0) {
        result->impossible = impossible;
        return;
    }

    for (std::size_t i = 0; i < table.sites.size(); ++i) {
        isa_site& s = table.sites[i];
        if (!selected(s, mask)) {
            continue;
        }
        const unsigned long long offset = s.offset;
        const char* name = isa_kind_name(s.kind);
        u8* site = image + s.offset;
        if (s.mode == isa_mode_none) {
            std::printf("ISA: site 0x%llx %s left as it is: no room for the jump\n", offset, name);
            ++result->skipped;
            continue;
        }
        if (std::memcmp(site, s.bytes, s.length) != 0) {
            std::printf("ISA: site 0x%llx %s skipped: bytes changed\n", offset, name);
            ++result->skipped;
            continue;
        }
        // In this mode the instruction is 4 bytes long, too short for the jump, so the bytes from
        // site + 4 are overwritten too and must be the ones the stub will carry.
        if (s.mode == isa_mode_relocate && std::memcmp(site + 4, s.carried, s.carried_length) != 0) {
            if (reciprocal(s)) {
                std::printf("ISA: site 0x%llx %s skipped: next instruction changed\n", offset, name);
                ++result->skipped;
                continue;
            }
            std::printf("ISA: site 0x%llx %s: next instruction changed, int3 fallback\n", offset, name);
            // Stored in the table and not just in a local, because isa_rewrite_trap serves only
            // sites whose mode is trap.
            s.mode = isa_mode_trap;
        }
        if (s.mode == isa_mode_trap) {
            patch_site(s, site, 0);
            ++result->trap;
            ++result->rewritten;
            continue;
        }
        // Slots follow the table index, counting unselected and skipped sites too, so an address
        // in the area leads back to its site: index 3 begins at byte 768.
        const u64 slot = reinterpret_cast<u64>(stub_area) + i * kIsaStubBytes;
        const u64 site_address = reinterpret_cast<u64>(site);
        if (!rel32_reach(site_address + 5, slot)) {
            std::printf("ISA: site 0x%llx out of rel32 range\n", offset);
            ++result->skipped;
            continue;
        }
        stub_code stub;
        // The stub is built in a local buffer but for its final address, so a failure leaves both
        // the slot and the site untouched.
        const stub_status status = reciprocal(s)
                                       ? isa_build_reciprocal_stub(s, site_address, slot, &stub)
                                       : isa_build_emulation_stub(s, site_address, slot, &table.counts[i], &stub);
        if (status == stub_status::out_of_range) {
            std::printf("ISA: site 0x%llx out of rel32 range\n", offset);
            ++result->skipped;
            continue;
        }
        if (status == stub_status::too_long) {
            std::printf("ISA: stub for site 0x%llx exceeds 256 bytes, site skipped\n", offset);
            ++result->skipped;
            continue;
        }
        // The stub is in place before the jump that leads to it is written.
        std::memcpy(stub_area + i * kIsaStubBytes, stub.bytes, stub.length);
        patch_site(s, site, slot);
        if (s.mode == isa_mode_relocate) {
            ++result->relocated;
        } else {
            ++result->jump;
        }
        // Equals the sum of the jump, relocated and trap counts.
        ++result->rewritten;
    }
}
