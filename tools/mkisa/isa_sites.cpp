#include "isa_sites.h"

#include <Zydis/Zydis.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>

namespace mkisa {
namespace {

struct Decoded {
    ZydisDecodedInstruction insn;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
};

class Decoder {
public:
    Decoder() { ZydisDecoderInit(&decoder_, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64); }
    bool decode(std::span<const std::uint8_t> bytes, Decoded* out) const {
        return ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder_, bytes.data(), bytes.size(), &out->insn, out->ops));
    }

private:
    ZydisDecoder decoder_;
};

std::optional<u8> kind_of(const Decoded& d) {
    switch (d.insn.mnemonic) {
    case ZYDIS_MNEMONIC_MOVBE:
        return d.ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER ? isa_movbe_load : isa_movbe_store;
    case ZYDIS_MNEMONIC_LZCNT:
        return isa_lzcnt;
    case ZYDIS_MNEMONIC_TZCNT:
        return isa_tzcnt;
    case ZYDIS_MNEMONIC_ANDN:
        return isa_andn;
    case ZYDIS_MNEMONIC_BEXTR:
        return d.insn.encoding == ZYDIS_INSTRUCTION_ENCODING_VEX ? std::optional<u8>(isa_bextr) : std::nullopt;
    case ZYDIS_MNEMONIC_BLSI:
        return isa_blsi;
    case ZYDIS_MNEMONIC_BLSMSK:
        return isa_blsmsk;
    case ZYDIS_MNEMONIC_BLSR:
        return isa_blsr;
    case ZYDIS_MNEMONIC_VCVTPH2PS:
        return isa_vcvtph2ps;
    case ZYDIS_MNEMONIC_VCVTPS2PH:
        return isa_vcvtps2ph;
    case ZYDIS_MNEMONIC_VRSQRTPS:
        return isa_vrsqrtps;
    case ZYDIS_MNEMONIC_VRCPPS:
        return isa_vrcpps;
    default:
        return std::nullopt;
    }
}

// 0-15 for rax..r15 or xmm0..xmm15 / ymm0..ymm15 in any width; 255 otherwise.
u8 register_number(ZydisRegister r) {
    if (r == ZYDIS_REGISTER_NONE) {
        return kIsaNoRegister;
    }
    const ZydisRegisterClass c = ZydisRegisterGetClass(r);
    const bool gpr = c == ZYDIS_REGCLASS_GPR16 || c == ZYDIS_REGCLASS_GPR32 || c == ZYDIS_REGCLASS_GPR64;
    const bool vector = c == ZYDIS_REGCLASS_XMM || c == ZYDIS_REGCLASS_YMM;
    const ZyanI8 id = ZydisRegisterGetId(r);
    return (gpr || vector) && id >= 0 && id < 16 ? static_cast<u8>(id) : kIsaNoRegister;
}

// The record's operand fields; false when an operand has a form the runtime
// cannot emulate (segment override, a register it does not number).
bool fill_operands(const Decoded& d, std::uint64_t offset, isa_site* s) {
    const ZydisDecodedOperand* memory = nullptr;
    u8 fields[3] = {kIsaNoRegister, kIsaNoRegister, kIsaNoRegister};
    const int visible = std::min<int>(d.insn.operand_count_visible, 3);
    for (int i = 0; i < visible; ++i) {
        const ZydisDecodedOperand& op = d.ops[i];
        if (op.type == ZYDIS_OPERAND_TYPE_MEMORY) {
            memory = &op;
        } else if (op.type == ZYDIS_OPERAND_TYPE_REGISTER) {
            fields[i] = register_number(op.reg.value);
            if (fields[i] == kIsaNoRegister) {
                return false;
            }
        } else if (op.type == ZYDIS_OPERAND_TYPE_IMMEDIATE && s->kind != isa_vcvtps2ph) {
            return false; // only vcvtps2ph's rounding immediate is read from the bytes
        }
    }
    // Operand order of the record: destination, first source, second source.
    switch (s->kind) {
    case isa_andn:   // andn dest, src1 (vvvv), src2 (r/m): dest = ~src1 & src2
    case isa_bextr:  // bextr dest, src (r/m), control (vvvv)
        s->dest = fields[0], s->src1 = fields[1], s->src2 = fields[2];
        break;
    default: // dest, src
        s->dest = fields[0], s->src1 = fields[1];
        break;
    }
    if (memory) {
        if (memory->mem.segment != ZYDIS_REGISTER_DS && memory->mem.segment != ZYDIS_REGISTER_SS &&
            memory->mem.segment != ZYDIS_REGISTER_NONE) {
            return false;
        }
        const std::uint64_t disp = static_cast<std::uint64_t>(memory->mem.disp.value);
        if (memory->mem.base == ZYDIS_REGISTER_RIP) {
            s->flags = kIsaRipRelative;
            s->disp = offset + d.insn.length + disp;
            s->base = s->index = kIsaNoRegister;
            s->scale = 0;
        } else {
            s->base = register_number(memory->mem.base);
            s->index = register_number(memory->mem.index);
            if ((memory->mem.base != ZYDIS_REGISTER_NONE && s->base == kIsaNoRegister) ||
                (memory->mem.index != ZYDIS_REGISTER_NONE && s->index == kIsaNoRegister) ||
                d.insn.address_width != 64) {
                return false; // 32-bit addressing
            }
            s->scale = s->index == kIsaNoRegister ? 0 : memory->mem.scale;
            s->disp = disp;
        }
    } else {
        s->base = s->index = kIsaNoRegister;
    }
    return true;
}

bool relative_branch(const Decoded& d) {
    return d.insn.attributes & ZYDIS_ATTRIB_IS_RELATIVE;
}

// The position of the instruction's 32-bit relative field (a rel32 branch or
// an instruction-pointer-relative displacement), 0 when it has none; nullopt
// when its relative field is not 32 bits wide.
std::optional<u8> relative_field(const Decoded& d) {
    if (!relative_branch(d)) {
        return 0;
    }
    if (d.insn.raw.disp.size == 32) {
        for (int i = 0; i < d.insn.operand_count; ++i) {
            if (d.ops[i].type == ZYDIS_OPERAND_TYPE_MEMORY && d.ops[i].mem.base == ZYDIS_REGISTER_RIP) {
                return d.insn.raw.disp.offset;
            }
        }
    }
    for (const auto& imm : d.insn.raw.imm) {
        if (imm.is_relative) {
            return imm.size == 32 ? std::optional<u8>(imm.offset) : std::nullopt;
        }
    }
    return std::nullopt;
}

void collect_branch_targets(const Decoded& d, std::uint64_t offset, std::set<std::uint64_t>* targets) {
    for (const auto& imm : d.insn.raw.imm) {
        if (imm.is_relative) {
            targets->insert(offset + d.insn.length + static_cast<std::uint64_t>(imm.value.s));
        }
    }
}

struct Found {
    std::uint64_t offset;
    Decoded d;
};

} // namespace

std::vector<isa_site> find_sites(std::span<const std::uint8_t> image, std::span<const CodeRange> code) {
    const Decoder decoder;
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
            Decoded d;
            if (!decoder.decode(image.subspan(at, end - at), &d)) {
                ++at; // data or padding: resynchronise on the next byte
                continue;
            }
            starts.insert(at);
            collect_branch_targets(d, at, &targets);
            if (kind_of(d)) {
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
    for (const Found& f : found) {
        isa_site s = {};
        s.offset = f.offset;
        s.length = f.d.insn.length;
        s.kind = *kind_of(f.d);
        const bool vector = s.kind >= isa_vcvtph2ps;
        s.width = vector ? static_cast<u8>(f.d.insn.avx.vector_length == 256 ? 32 : 16)
                         : static_cast<u8>(f.d.insn.operand_width);
        std::memcpy(s.bytes, image.data() + f.offset, s.length);
        bool emulable = fill_operands(f.d, f.offset, &s);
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
        if (s.length >= 5) {
            s.mode = isa_mode_jump;
        } else {
            // Carry the next instruction when it can move: decoded, not a
            // site itself, not a branch target, and any relative field 32 bits.
            s.mode = isa_mode_trap;
            const std::uint64_t next = f.offset + 4;
            Decoded n;
            if (next < image.size() && starts.count(next) && !site_offsets.count(next) && !targets.count(next) &&
                decoder.decode(image.subspan(next), &n)) {
                const std::optional<u8> field = relative_field(n);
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
    if (!sites.empty()) {
        std::memcpy(out.data() + sizeof header, sites.data(), sites.size() * sizeof(isa_site));
    }
    return out;
}

} // namespace mkisa
