/*
 * Turns instruction bytes into the fields of a rewrite record with Zydis, and checks a finished
 * record against the bytes it carries. isa_site_agrees decodes the bytes, derives kind, width and
 * operands afresh and compares them with the record; for a relocating site it then walks the
 * carried bytes. The kind has to be known first, because width and operands are read differently
 * for different kinds. The one shared state is a decoder that is set up on first use and not
 * changed afterwards.
 */
#include "site_decode.h"

#include <algorithm>

namespace {

// The local static is initialised once, even when several threads make the first call together.
const ZydisDecoder& decoder() {
    static const ZydisDecoder instance = [] {
        ZydisDecoder d;
        ZydisDecoderInit(&d, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
        return d;
    }();
    return instance;
}

// For other kinds isa_decoded_operands does not write src2, so isa_site_agrees compares it only
// when this is true.
bool two_sources(u8 kind) { return kind == isa_andn || kind == isa_bextr; }

// The carried-along bytes: whole instructions, and the one relative field
// among them (if any) 32 bits wide at the record's position.
bool carried_agrees(const isa_site& s) {
    std::size_t at = 0;
    u8 relative = 0;
    while (at < s.carried_length) {
        isa_decoded d;
        // Decoding sees just the remaining bytes, so an instruction cut off at the end of the
        // carried bytes fails here.
        if (!isa_decode(s.carried + at, s.carried_length - at, &d)) {
            return false;
        }
        const std::optional<u8> field = isa_relative_field(d);
        if (!field) {
            return false;
        }
        if (*field != 0) {
            // The record has a single rel_pos, so a second relative field could not be adjusted
            // when the bytes move.
            if (relative != 0) {
                return false;
            }
            // A 3-byte instruction followed by a call rel32 gives at = 3 and field 1, so rel_pos
            // must be 4.
            relative = static_cast<u8>(at + *field);
        }
        at += d.insn.length;
    }
    return at == s.carried_length && relative == s.rel_pos;
}

} // namespace

bool isa_decode(const u8* bytes, std::size_t size, isa_decoded* out) {
    return ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder(), bytes, size, &out->insn, out->ops));
}

u8 isa_decoded_width(const isa_decoded& d, u8 kind) {
    // Relies on the numbering of kinds: those from isa_vcvtph2ps up are the vector ones. A 64-bit
    // andn gives 64 (bits), a ymm vrcpps gives 32 (bytes).
    return kind >= isa_vcvtph2ps ? static_cast<u8>(d.insn.avx.vector_length == 256 ? 32 : 16)
                                 : static_cast<u8>(d.insn.operand_width);
}

std::optional<u8> isa_decoded_kind(const isa_decoded& d) {
    switch (d.insn.mnemonic) {
    case ZYDIS_MNEMONIC_MOVBE:
        // Operand 0 is the destination, so a register there means a load from memory.
        return d.ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER ? isa_movbe_load : isa_movbe_store;
    case ZYDIS_MNEMONIC_LZCNT:
        return isa_lzcnt;
    case ZYDIS_MNEMONIC_TZCNT:
        return isa_tzcnt;
    case ZYDIS_MNEMONIC_ANDN:
        return isa_andn;
    case ZYDIS_MNEMONIC_BEXTR:
        // The XOP form of bextr takes its control from an immediate, which the record's src2
        // cannot hold.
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

u8 isa_register_number(ZydisRegister r) {
    if (r == ZYDIS_REGISTER_NONE) {
        return kIsaNoRegister;
    }
    const ZydisRegisterClass c = ZydisRegisterGetClass(r);
    const bool gpr = c == ZYDIS_REGCLASS_GPR16 || c == ZYDIS_REGCLASS_GPR32 || c == ZYDIS_REGCLASS_GPR64;
    const bool vector = c == ZYDIS_REGCLASS_XMM || c == ZYDIS_REGCLASS_YMM;
    const ZyanI8 id = ZydisRegisterGetId(r);
    // r9d and xmm9 both give 9. An absent register and an unsupported one give the same result, so
    // a caller that must tell them apart also tests the Zydis register.
    return (gpr || vector) && id >= 0 && id < 16 ? static_cast<u8>(id) : kIsaNoRegister;
}

bool isa_decoded_operands(const isa_decoded& d, u64 offset, isa_site* s) {
    const ZydisDecodedOperand* memory = nullptr;
    // Indexed by operand position; a memory operand leaves its slot at kIsaNoRegister, which shows
    // where it stood. For andn eax, ecx, [rdx] the record gets dest 0, src1 1, src2 none and base
    // 2.
    u8 fields[3] = {kIsaNoRegister, kIsaNoRegister, kIsaNoRegister};
    const int visible = std::min<int>(d.insn.operand_count_visible, 3);
    for (int i = 0; i < visible; ++i) {
        const ZydisDecodedOperand& op = d.ops[i];
        if (op.type == ZYDIS_OPERAND_TYPE_MEMORY) {
            memory = &op;
        } else if (op.type == ZYDIS_OPERAND_TYPE_REGISTER) {
            fields[i] = isa_register_number(op.reg.value);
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
        // DS and SS have base zero in 64-bit mode, so the address needs no segment part; FS and GS
        // would need one.
        if (memory->mem.segment != ZYDIS_REGISTER_DS && memory->mem.segment != ZYDIS_REGISTER_SS &&
            memory->mem.segment != ZYDIS_REGISTER_NONE) {
            return false;
        }
        const u64 disp = static_cast<u64>(memory->mem.disp.value);
        if (memory->mem.base == ZYDIS_REGISTER_RIP) {
            s->flags = kIsaRipRelative;
            // The displacement counts from the end of the instruction: offset 0x1000, length 9 and
            // displacement 0x20 give image offset 0x1029. A negative one wraps to the right value
            // in unsigned arithmetic.
            s->disp = offset + d.insn.length + disp;
            s->base = s->index = kIsaNoRegister;
            s->scale = 0;
        } else {
            s->base = isa_register_number(memory->mem.base);
            s->index = isa_register_number(memory->mem.index);
            if ((memory->mem.base != ZYDIS_REGISTER_NONE && s->base == kIsaNoRegister) ||
                (memory->mem.index != ZYDIS_REGISTER_NONE && s->index == kIsaNoRegister) ||
                d.insn.address_width != 64) {
                return false; // 32-bit addressing
            }
            // site_valid accepts scale 0 only together with no index, so both sides must use this
            // form.
            s->scale = s->index == kIsaNoRegister ? 0 : memory->mem.scale;
            s->disp = disp;
        }
    } else {
        // Scale, disp and flags are not written for a register form, so the caller has to pass in
        // a zeroed record.
        s->base = s->index = kIsaNoRegister;
    }
    return true;
}


std::optional<u8> isa_relative_field(const isa_decoded& d) {
    if (!(d.insn.attributes & ZYDIS_ATTRIB_IS_RELATIVE)) {
        return 0;
    }
    // The attribute covers branches and rip-relative memory alike, so the memory form is looked
    // for first. In mov rax, [rip + disp32] the field is at 3, after prefix, opcode and ModRM.
    if (d.insn.raw.disp.size == 32) {
        for (int i = 0; i < d.insn.operand_count; ++i) {
            if (d.ops[i].type == ZYDIS_OPERAND_TYPE_MEMORY && d.ops[i].mem.base == ZYDIS_REGISTER_RIP) {
                return d.insn.raw.disp.offset;
            }
        }
    }
    for (const auto& imm : d.insn.raw.imm) {
        if (imm.is_relative) {
            // A short branch has an 8-bit field, which could not be refilled with a 32-bit
            // distance.
            return imm.size == 32 ? std::optional<u8>(imm.offset) : std::nullopt;
        }
    }
    return std::nullopt;
}


bool isa_site_agrees(const isa_site& s) {
    if (s.mode == isa_mode_none) {
        return true; // left as it is: only the kind and the offset are read
    }
    isa_decoded d;
    if (!isa_decode(s.bytes, s.length, &d) || d.insn.length != s.length) {
        return false;
    }
    const std::optional<u8> kind = isa_decoded_kind(d);
    if (!kind || *kind != s.kind || isa_decoded_width(d, s.kind) != s.width) {
        return false;
    }
    // Starts zeroed, so fields the decoding leaves alone must be zero in the record too.
    isa_site want = {};
    want.kind = s.kind;
    if (!isa_decoded_operands(d, s.offset, &want)) {
        return false;
    }
    if (want.dest != s.dest || want.src1 != s.src1 || (two_sources(s.kind) && want.src2 != s.src2) ||
        want.base != s.base || want.index != s.index || want.scale != s.scale || want.flags != s.flags ||
        want.disp != s.disp) {
        return false;
    }
    if (s.mode == isa_mode_relocate) {
        return carried_agrees(s);
    }
    return true;
}
