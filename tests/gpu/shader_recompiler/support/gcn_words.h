// Constexpr builders of GCN code words for tests: one function per encoding,
// each placing its fields at the encoding's bit positions. Operations are
// named by their flat opcode; the builder finds the op field of the encoding.
// Source codes: S(n) and V(n) for registers, the named special codes, Int(k)
// for inline integers and Lit for a literal that follows as its own word.
#pragma once

#include <array>
#include <initializer_list>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/frontend/opcodes.h"

namespace GcnWords {

using Shader::Gcn::Opcode;

// The dwords of one instruction (or of a literal): one to three.
struct Words {
    std::array<u32, 3> dw{};
    u32 count = 0;

    constexpr Words() = default;
    constexpr Words(u32 word) : dw{word, 0, 0}, count{1} {}
    constexpr Words(u32 lo, u32 hi) : dw{lo, hi, 0}, count{2} {}
    constexpr bool operator==(const Words&) const = default;
    // The same instruction followed by a literal dword.
    constexpr Words operator+(u32 literal) const {
        Words w = *this;
        w.dw[w.count++] = literal;
        return w;
    }
};

// Source operand codes (8-bit scalar or 9-bit vector fields).
constexpr u32 S(u32 n) { return n; }
constexpr u32 V(u32 n) { return 256 + n; }
inline constexpr u32 VccLo = 106;
inline constexpr u32 VccHi = 107;
inline constexpr u32 M0 = 124;
inline constexpr u32 ExecLo = 126;
inline constexpr u32 ExecHi = 127;
inline constexpr u32 Zero = 128;
inline constexpr u32 Half = 240;
inline constexpr u32 NegHalf = 241;
inline constexpr u32 One = 242;
inline constexpr u32 NegOne = 243;
inline constexpr u32 Two = 244;
inline constexpr u32 NegTwo = 245;
inline constexpr u32 Four = 246;
inline constexpr u32 NegFour = 247;
inline constexpr u32 VccZ = 251;
inline constexpr u32 ExecZ = 252;
inline constexpr u32 Scc = 253;
inline constexpr u32 Lit = 255;
// Inline integer -16..64.
constexpr u32 Int(int k) { return k >= 0 ? 128 + static_cast<u32>(k) : 192 + static_cast<u32>(-k); }

namespace detail {
constexpr u32 Flat(Opcode op) { return static_cast<u32>(op); }
constexpr u32 Field(u32 value, u32 bits, u32 shift) { return (value & ((1u << bits) - 1)) << shift; }
constexpr u32 Bit(bool b, u32 shift) { return b ? 1u << shift : 0u; }
// The op field of an operation of an encoding whose flat opcodes start at `first`.
constexpr u32 Op(Opcode op, u32 first) { return Flat(op) - first; }
// The 10-bit VOP3 op number of a flat opcode.
constexpr u32 Vop3Op(Opcode op) {
    const u32 flat = Flat(op);
    if (flat >= 165 && flat < 165 + 248) return flat - 165;
    if (flat >= 413 && flat < 413 + 60) return flat - 157;
    if (flat >= 473 && flat < 473 + 86) return flat - 89;
    return flat - 559;
}
constexpr u32 Omod(float multiplier) {
    return multiplier == 2.0f ? 1 : multiplier == 4.0f ? 2 : multiplier == 0.5f ? 3 : 0;
}
} // namespace detail

constexpr Words sop2(Opcode op, u32 sdst, u32 ssrc0, u32 ssrc1) {
    using namespace detail;
    return 0x80000000u | Field(Op(op, 0), 7, 23) | Field(sdst, 7, 16) | Field(ssrc1, 8, 8) | Field(ssrc0, 8, 0);
}
constexpr Words sopk(Opcode op, u32 sdst, u32 simm16) {
    using namespace detail;
    return 0xB0000000u | Field(Op(op, 45), 5, 23) | Field(sdst, 7, 16) | Field(simm16, 16, 0);
}
constexpr Words sop1(Opcode op, u32 sdst, u32 ssrc0) {
    using namespace detail;
    return 0xBE800000u | Field(sdst, 7, 16) | Field(Op(op, 67), 8, 8) | Field(ssrc0, 8, 0);
}
constexpr Words sopc(Opcode op, u32 ssrc0, u32 ssrc1) {
    using namespace detail;
    return 0xBF000000u | Field(Op(op, 121), 7, 16) | Field(ssrc1, 8, 8) | Field(ssrc0, 8, 0);
}
constexpr Words sopp(Opcode op, u32 simm16 = 0) {
    using namespace detail;
    return 0xBF800000u | Field(Op(op, 138), 7, 16) | Field(simm16, 16, 0);
}
// A branch from the instruction at byte `pc` to byte `target`.
constexpr Words branch(Opcode op, u32 pc, u32 target) {
    return sopp(op, (target - pc - 4) / 4);
}
// `sbase` is the first register of the even-aligned base pair; with `imm`
// the offset is in dwords, else it is an SGPR code.
constexpr Words smrd(Opcode op, u32 sdst, u32 sbase, u32 offset, bool imm = true) {
    using namespace detail;
    return 0xC0000000u | Field(Op(op, 1586), 5, 22) | Field(sdst, 7, 15) | Field(sbase / 2, 6, 9) | Bit(imm, 8) |
           Field(offset, 8, 0);
}
constexpr Words vop1(Opcode op, u32 vdst, u32 src0) {
    using namespace detail;
    return 0x7E000000u | Field(vdst, 8, 17) | Field(Op(op, 473), 8, 9) | Field(src0, 9, 0);
}
constexpr Words vop2(Opcode op, u32 vdst, u32 src0, u32 vsrc1) {
    using namespace detail;
    return Field(Op(op, 413), 6, 25) | Field(vdst, 8, 17) | Field(vsrc1, 8, 9) | Field(src0, 9, 0);
}
constexpr Words vopc(Opcode op, u32 src0, u32 vsrc1) {
    using namespace detail;
    return 0x7C000000u | Field(Op(op, 165), 8, 17) | Field(vsrc1, 8, 9) | Field(src0, 9, 0);
}
constexpr Words vintrp(Opcode op, u32 vdst, u32 vsrc, u32 attr, u32 chan) {
    using namespace detail;
    return 0xC8000000u | Field(vdst, 8, 18) | Field(Op(op, 1583), 2, 16) | Field(attr, 6, 10) | Field(chan, 2, 8) |
           Field(vsrc, 8, 0);
}

// VOP3: `abs`, `neg` and `op_sel` are masks over src0..src2 (bit 3 of op_sel
// the destination); `sdst` is the scalar destination of the VOP3b forms, and
// replaces the ABS and CLAMP bits there. The destination of a compare in VOP3
// form is the scalar pair in `vdst`.
struct Vop3Fields {
    u32 vdst = 0;
    u32 src0 = 0;
    u32 src1 = 0;
    u32 src2 = 0;
    u32 abs = 0;
    u32 neg = 0;
    bool clamp = false;
    float omod = 0.0f; // 0 none, 2, 4 or 0.5
    u32 op_sel = 0;
    int sdst = -1;
};
constexpr Words vop3(Opcode op, const Vop3Fields& f) {
    using namespace detail;
    const u32 code = Vop3Op(op);
    u32 lo = 0xD0000000u | Field(code, 9, 17) | Field(code >> 9, 1, 16) | Field(f.op_sel, 4, 12) | Field(f.vdst, 8, 0);
    if (f.sdst >= 0) {
        lo |= Field(static_cast<u32>(f.sdst), 7, 8);
    } else {
        lo |= Field(f.abs, 3, 8) | Bit(f.clamp, 11);
    }
    const u32 hi = Field(f.src0, 9, 0) | Field(f.src1, 9, 9) | Field(f.src2, 9, 18) | Field(Omod(f.omod), 2, 27) |
                   Field(f.neg, 3, 29);
    return {lo, hi};
}

// Packed math: masks over src0..src2.
struct Vop3pFields {
    u32 vdst = 0;
    u32 src0 = 0;
    u32 src1 = 0;
    u32 src2 = 0;
    u32 neg = 0;
    u32 neg_hi = 0;
    u32 op_sel = 0;
    u32 op_sel_hi = 7;
    bool clamp = false;
};
constexpr Words vop3p(Opcode op, const Vop3pFields& f) {
    using namespace detail;
    const u32 lo = 0xCC000000u | Field(Op(op, 2109), 7, 16) | Bit(f.clamp, 15) | Field(f.op_sel_hi >> 2, 1, 14) |
                   Field(f.op_sel, 3, 11) | Field(f.neg_hi, 3, 8) | Field(f.vdst, 8, 0);
    const u32 hi = Field(f.src0, 9, 0) | Field(f.src1, 9, 9) | Field(f.src2, 9, 18) | Field(f.op_sel_hi, 2, 27) |
                   Field(f.neg, 3, 29);
    return {lo, hi};
}

struct DsFields {
    u32 vdst = 0;
    u32 addr = 0;
    u32 data0 = 0;
    u32 data1 = 0;
    u32 offset0 = 0;
    u32 offset1 = 0;
    bool gds = false;
};
constexpr Words ds(Opcode op, const DsFields& f) {
    using namespace detail;
    const u32 lo =
        0xD8000000u | Field(Op(op, 1618), 8, 18) | Bit(f.gds, 17) | Field(f.offset1, 8, 8) | Field(f.offset0, 8, 0);
    const u32 hi = Field(f.addr, 8, 0) | Field(f.data0, 8, 8) | Field(f.data1, 8, 16) | Field(f.vdst, 8, 24);
    return {lo, hi};
}

// Buffer and image resources are named by their first SGPR (a multiple of 4).
struct BufferFields {
    u32 vdata = 0;
    u32 vaddr = 0;
    u32 srsrc = 0;
    u32 soffset = Zero;
    u32 offset = 0;
    bool offen = false;
    bool idxen = false;
    bool glc = false;
    bool addr64 = false;
    bool lds = false;
    bool slc = false;
    bool tfe = false;
    u32 dfmt = 0; // MTBUF only
    u32 nfmt = 0; // MTBUF only
};
namespace detail {
constexpr u32 BufferLow(const BufferFields& f) {
    return Field(f.offset, 12, 0) | Bit(f.offen, 12) | Bit(f.idxen, 13) | Bit(f.glc, 14) | Bit(f.addr64, 15);
}
constexpr u32 BufferHigh(const BufferFields& f) {
    return Field(f.vaddr, 8, 0) | Field(f.vdata, 8, 8) | Field(f.srsrc / 4, 5, 16) | Bit(f.slc, 22) | Bit(f.tfe, 23) |
           Field(f.soffset, 8, 24);
}
} // namespace detail
constexpr Words mubuf(Opcode op, const BufferFields& f) {
    using namespace detail;
    return {0xE0000000u | Field(Op(op, 1874), 7, 18) | Bit(f.lds, 16) | BufferLow(f), BufferHigh(f)};
}
constexpr Words mtbuf(Opcode op, const BufferFields& f) {
    using namespace detail;
    return {0xE8000000u | Field(f.nfmt, 3, 23) | Field(f.dfmt, 4, 19) | Field(Op(op, 1988), 3, 16) | BufferLow(f),
            BufferHigh(f)};
}

struct ImageFields {
    u32 vdata = 0;
    u32 vaddr = 0;
    u32 srsrc = 0;
    u32 ssamp = 0;
    u32 dmask = 0xF;
    bool unorm = false;
    bool glc = false;
    bool da = false;
    bool r128 = false;
    bool tfe = false;
    bool lwe = false;
    bool slc = false;
};
constexpr Words mimg(Opcode op, const ImageFields& f) {
    using namespace detail;
    const u32 lo = 0xF0000000u | Bit(f.slc, 25) | Field(Op(op, 1996), 7, 18) | Bit(f.lwe, 17) | Bit(f.tfe, 16) |
                   Bit(f.r128, 15) | Bit(f.da, 14) | Bit(f.glc, 13) | Bit(f.unorm, 12) | Field(f.dmask, 4, 8);
    const u32 hi = Field(f.vaddr, 8, 0) | Field(f.vdata, 8, 8) | Field(f.srsrc / 4, 5, 16) | Field(f.ssamp / 4, 5, 21);
    return {lo, hi};
}

// Export targets: 0..7 render targets, 8 depth, 9 null, 12..15 positions, 32.. parameters.
struct ExpFields {
    u32 target = 0;
    u32 en = 0xF;
    std::array<u32, 4> vsrc{};
    bool compr = false;
    bool done = false;
    bool vm = false;
};
constexpr Words exp(const ExpFields& f) {
    using namespace detail;
    const u32 lo = 0xF8000000u | Bit(f.vm, 12) | Bit(f.done, 11) | Bit(f.compr, 10) | Field(f.target, 6, 4) |
                   Field(f.en, 4, 0);
    const u32 hi = Field(f.vsrc[0], 8, 0) | Field(f.vsrc[1], 8, 8) | Field(f.vsrc[2], 8, 16) | Field(f.vsrc[3], 8, 24);
    return {lo, hi};
}

// A literal dword on its own.
constexpr Words literal(u32 value) { return value; }

// The code dwords of a list of instructions.
inline std::vector<u32> Assemble(std::initializer_list<Words> insts) {
    std::vector<u32> code;
    for (const Words& w : insts) {
        code.insert(code.end(), w.dw.begin(), w.dw.begin() + w.count);
    }
    return code;
}

} // namespace GcnWords
