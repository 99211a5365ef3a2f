/*
 * Sweeps the code ranges of an image, turns instructions of the handled kinds into fixed-size
 * records and packs those into a table behind a header. find_sites works in two passes: the first
 * decodes the ranges and gathers instruction starts, relative targets and sites; the second picks
 * a mode for each site from these sets. table_bytes must get the same image the sites were found
 * in, since its header carries that image's size and hash.
 */
#include "isa_sites.h"

#include <Zydis/Zydis.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>

#include "site_decode.h"

namespace mkisa {
namespace {

void collect_branch_targets(const isa_decoded& d, std::uint64_t offset, std::set<std::uint64_t>* targets) {
    for (const auto& imm : d.insn.raw.imm) {
        if (imm.is_relative) {
            // Relative operands count from the end of the instruction. The unsigned sum wraps, so
            // negative ones work: a 2-byte jump at 0x100 with -2 gives 0x100 + 2 - 2 = 0x100.
            targets->insert(offset + d.insn.length + static_cast<std::uint64_t>(imm.value.s));
        }
    }
}

struct Found {
    std::uint64_t offset;
    isa_decoded d;
};

} // namespace

// Records follow the order of the ranges, so the caller must pass them ascending and without
// overlap to get ascending offsets. A range starting past the image is skipped, and one running
// over its end is cut there.
std::vector<isa_site> find_sites(std::span<const std::uint8_t> image, std::span<const CodeRange> code) {
    std::vector<Found> found;
    std::set<std::uint64_t> targets;
    std::set<std::uint64_t> starts;
    for (const CodeRange& range : code) {
        if (range.offset > image.size()) {
            continue;
        }
        const std::uint64_t end = std::min<std::uint64_t>(image.size(), range.offset + range.size);
        std::uint64_t at = range.offset;
        while (at < end) {
            isa_decoded d;
            if (!isa_decode(image.data() + at, end - at, &d)) {
                ++at; // data or padding: resynchronise on the next byte
                continue;
            }
            starts.insert(at);
            collect_branch_targets(d, at, &targets);
            if (isa_decoded_kind(d)) {
                found.push_back({at, d});
            }
            at += d.insn.length;
        }
    }
    std::set<std::uint64_t> site_offsets;
    for (const Found& f : found) {
        site_offsets.insert(f.offset);
    }

    std::vector<isa_site> sites;
    // Starts only once the ranges are all decoded, as a branch in a later range may target the
    // bytes after an earlier site.
    for (const Found& f : found) {
        isa_site s = {};
        s.offset = f.offset;
        s.length = f.d.insn.length;
        s.kind = *isa_decoded_kind(f.d);
        s.width = isa_decoded_width(f.d, s.kind);
        std::memcpy(s.bytes, image.data() + f.offset, s.length);
        bool emulable = isa_decoded_operands(f.d, f.offset, &s);
        if ((s.kind == isa_vrsqrtps || s.kind == isa_vrcpps) && (s.dest >= 16 || s.src1 >= 16)) {
            emulable = false; // the reciprocal stub takes registers only
        }
        if (s.length < 4) {
            emulable = false;
        }
        if (!emulable) {
            // Only the kind and the offset matter now; the operand fields
            // must still be valid ones.
            s.mode = isa_mode_none;
            s.length = std::max<u8>(s.length, 4);
            s.base = s.index = kIsaNoRegister;
            s.scale = 0;
            s.flags = 0;
            if (s.kind >= isa_vrsqrtps) {
                s.dest = s.src1 = 0;
                s.form = 0;
            }
            sites.push_back(s);
            continue;
        }
        // A near jump with a 32-bit displacement takes 5 bytes, 1 of opcode and 4 of displacement,
        // so it fits over the site alone.
        if (s.length >= 5) {
            s.mode = isa_mode_jump;
        } else {
            // Carry the next instruction when it can move: decoded, not a
            // site itself, not a branch target, and any relative field 32 bits.
            s.mode = isa_mode_trap;
            const std::uint64_t next = f.offset + 4;
            isa_decoded n;
            if (next < image.size() && starts.count(next) && !site_offsets.count(next) && !targets.count(next) &&
                isa_decode(image.data() + next, image.size() - next, &n)) {
                const std::optional<u8> field = isa_relative_field(n);
                // A field at byte 2 of a 6-byte instruction passes, as 2 + 4 = 6; position 0
                // passes whatever the length. Otherwise the trap mode set above stays.
                if (field && (*field == 0 || *field + 4 <= n.insn.length)) {
                    s.mode = isa_mode_relocate;
                    s.carried_length = n.insn.length;
                    s.rel_pos = *field;
                    std::memcpy(s.carried, image.data() + next, n.insn.length);
                }
            }
            if (s.mode == isa_mode_trap && (s.kind == isa_vrsqrtps || s.kind == isa_vrcpps)) {
                s.mode = isa_mode_none; // no trap path for the reciprocals
            }
        }
        sites.push_back(s);
    }
    return sites;
}

std::vector<std::uint8_t> table_bytes(std::span<const std::uint8_t> image, std::span<const isa_site> sites) {
    isa_table_header header = {};
    std::memcpy(header.magic, "Q7ISA1\0\0", 8);
    header.image_size = image.size();
    header.site_count = static_cast<std::uint32_t>(sites.size());
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, image.size(), image.data());
    sha256_digest(&context, sizeof header.sha256, header.sha256);
    std::vector<std::uint8_t> out(sizeof header + sites.size() * sizeof(isa_site));
    std::memcpy(out.data(), &header, sizeof header);
    // memcpy must not get the null pointer an empty span may hold.
    if (!sites.empty()) {
        std::memcpy(out.data() + sizeof header, sites.data(), sites.size() * sizeof(isa_site));
    }
    return out;
}

} // namespace mkisa
