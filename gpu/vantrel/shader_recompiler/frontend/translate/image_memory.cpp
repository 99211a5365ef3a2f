// Vector memory: the image half. The translator gathers the raw T#, S# and
// address VGPRs and records the instruction's modifiers in the flags word;
// which registers are coordinates, offsets, LOD, layer or depth reference
// depends on the image type, which only resource patching knows.
#include <array>
#include <bit>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

using IR::F32;
using IR::U32;

// Sampling modifiers the decoder lays over control bits 26..33.
constexpr u32 ModLod = 0x01;
// Bias, compare and offsets each add one address register in EmitImageSample; LOD, LOD clamp and
// level zero leave its count as it is.
constexpr u32 ModBias = 0x02;
constexpr u32 ModLodClamp = 0x04;
// Either derivative bit adds six address registers to a sample; a gather ignores both.
constexpr u32 ModDerivatives = 0x08;
constexpr u32 ModCoarseDerivatives = 0x10;
constexpr u32 ModLevelZero = 0x20;
constexpr u32 ModCompare = 0x40;
constexpr u32 ModOffsets = 0x80;

// The control-word fields that the handlers below share, unpacked once by ImageFieldsOf so that
// bit positions are written in one place.
struct ImageFields {
    u32 dmask;
    bool unorm;
    bool glc;
    bool da;
    bool r128;
    u32 modifiers;
};

// The modifiers span bits 26 to 33 and so cross the 32-bit boundary: the shift must be done on the
// full 64-bit word, or the top two, compare and offsets, would be lost.
ImageFields ImageFieldsOf(const GcnInst& inst) {
    const u64 c = inst.control;
    return {static_cast<u32>((c >> 8) & 0xF), ((c >> 12) & 1) != 0, ((c >> 13) & 1) != 0,
            ((c >> 14) & 1) != 0,            ((c >> 15) & 1) != 0, static_cast<u32>((c >> 26) & 0xFF)};
}

// The flags of loads, stores, queries and atomics: R128 (bit 12), DA (bit
// 9) and the MIP variant (bit 4).
IR::TextureInstInfo BasicInfo(const ImageFields& f, bool has_mip = false) {
    IR::TextureInstInfo info;
    // These positions agree with the ones EmitImageSample uses for R128 and DA; bit 4, the MIP
    // variant here, carries the LOD modifier there.
    info.raw = (u32{f.r128} << 12) | (u32{f.da} << 9) | (u32{has_mip} << 4);
    return info;
}

// Four consecutive SGPRs as one vector. The reads are emitted from the last register to the first,
// but the vector is put together in ascending order, so element 0 is the dword at base.
IR::Value Sharp4(IR::IREmitter& ir, IR::ScalarReg base) {
    const U32 w3 = ir.GetScalarReg(base + 3);
    const U32 w2 = ir.GetScalarReg(base + 2);
    const U32 w1 = ir.GetScalarReg(base + 1);
    const U32 w0 = ir.GetScalarReg(base);
    return ir.CompositeConstruct(w0, w1, w2, w3);
}

} // namespace

// With R128 the T# has four dwords and the handle's second half is empty.
static IR::Value HandleOf(IR::IREmitter& ir, IR::ScalarReg tsharp, bool r128) {
    if (r128) {
        // Only four SGPRs belong to the descriptor here; the next four may hold anything and must
        // not be read as part of it.
        return ir.ImageHandle(Sharp4(ir, tsharp), IR::Value{});
    }
    const IR::Value high = Sharp4(ir, tsharp + 4);
    const IR::Value low = Sharp4(ir, tsharp);
    return ir.ImageHandle(low, high);
}

IR::Value Translator::ImageHandleAt(IR::ScalarReg tsharp, bool r128) { return HandleOf(emitter, tsharp, r128); }

// Shared by samples and gathers: packs the modifiers into the flags word, reads as many address
// VGPRs as the modifiers can call for, and emits one raw sample that is sorted out later. A
// compare sample returns a single value, everything else a four-component vector, so the caller
// has to test the same modifier before it takes the result apart.
IR::Value EmitImageSample(IR::IREmitter& ir, const GcnInst& inst, IR::ScalarReg tsharp, IR::ScalarReg ssharp,
                          IR::VectorReg vaddr, bool gather, u32 pc) {
    const ImageFields f = ImageFieldsOf(inst);
    const u32 m = f.modifiers;
    // Flags layout: compare 0, bias 1, LOD clamp 2, level zero 3, LOD 4, offsets 5, gather
    // component 6 and 7, derivatives 8, DA 9, unorm 10, gather 11, R128 12. The upper half holds
    // the low 16 bits of pc; the mask drops whatever lies above them.
    u32 bits = (u32{(m & ModCompare) != 0} << 0) | (u32{(m & ModBias) != 0} << 1) |
               (u32{(m & ModLodClamp) != 0} << 2) | (u32{(m & ModLevelZero) != 0} << 3) |
               (u32{(m & ModLod) != 0} << 4) | (u32{(m & ModOffsets) != 0} << 5) | (u32{f.da} << 9) |
               (u32{f.unorm} << 10) | (u32{f.r128} << 12) | ((pc & 0xFFFF) << 16);
    const bool derivatives = !gather && (m & (ModDerivatives | ModCoarseDerivatives)) != 0;
    if (gather) {
        // The component is the index of the highest set mask bit: a mask of 4 has 29 leading
        // zeros, and 31 - 29 = 2 is the third component. The result is at most 3 and fits the two
        // bits at position 6.
        const u32 component = f.dmask ? 31 - static_cast<u32>(std::countl_zero(f.dmask)) : 0;
        bits |= (component << 6) | (1u << 11);
    } else if (derivatives) {
        bits |= 1u << 8;
    }
    IR::TextureInstInfo info;
    info.raw = bits;

    const IR::Value handle = HandleOf(ir, tsharp, f.r128);
    const IR::Value sampler = Sharp4(ir, ssharp);
    // An upper bound on the address length, since the image type is not known yet: four registers
    // for coordinates and what follows them, one for each of offsets, bias and compare, six for
    // derivatives. With everything set that is 1 + 1 + 1 + 4 + 6 = 13, the size of the array; a
    // further modifier register would need a larger array and another operand.
    const u32 count = u32{(m & ModOffsets) != 0} + u32{(m & ModBias) != 0} + u32{(m & ModCompare) != 0} + 4 +
                      (derivatives ? 6 : 0);
    std::array<F32, 13> a;
    for (u32 k = 0; k < a.size(); ++k) {
        // Slots past the count become 0.0 instead of register reads, so the shader does not come
        // to depend on VGPRs that the instruction does not address.
        a[k] = k < count ? ir.GetVectorReg<F32>(vaddr + k) : ir.Imm32(0.0f);
    }
    const IR::Value result =
        ir.ImageSampleRaw(handle, sampler, ir.CompositeConstruct(a[0], a[1], a[2], a[3]),
                          ir.CompositeConstruct(a[4], a[5], a[6], a[7]), ir.CompositeConstruct(a[8], a[9], a[10], a[11]),
                          a[12], info);
    if ((m & ModCompare) && !gather) {
        return ir.CompositeExtract(result, 0);
    }
    return result;
}

// True means that the opcode was taken, not that code was emitted: a gather with two mask bits is
// logged, emits nothing and still returns true. False comes back only for opcodes without a case,
// before anything is emitted.
bool Translator::EmitImage(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::IMAGE_LOAD:
        IMAGE_LOAD(false, inst);
        return true;
    case Opcode::IMAGE_LOAD_MIP:
        IMAGE_LOAD(true, inst);
        return true;
    case Opcode::IMAGE_STORE:
        IMAGE_STORE(false, inst);
        return true;
    case Opcode::IMAGE_STORE_MIP:
        IMAGE_STORE(true, inst);
        return true;
    case Opcode::IMAGE_GET_RESINFO:
        IMAGE_GET_RESINFO(inst);
        return true;
    case Opcode::IMAGE_GET_LOD:
        IMAGE_GET_LOD(inst);
        return true;
    case Opcode::IMAGE_ATOMIC_SWAP:
    case Opcode::IMAGE_ATOMIC_CMPSWAP:
    case Opcode::IMAGE_ATOMIC_ADD:
    case Opcode::IMAGE_ATOMIC_SMIN:
    case Opcode::IMAGE_ATOMIC_UMIN:
    case Opcode::IMAGE_ATOMIC_SMAX:
    case Opcode::IMAGE_ATOMIC_UMAX:
    case Opcode::IMAGE_ATOMIC_AND:
    case Opcode::IMAGE_ATOMIC_OR:
    case Opcode::IMAGE_ATOMIC_XOR:
    case Opcode::IMAGE_ATOMIC_INC:
    case Opcode::IMAGE_ATOMIC_DEC: {
        // In op order from SWAP, with SUB (no translation) between.
        static constexpr std::array<AtomicOp, 13> Ops{
            AtomicOp::Swap, AtomicOp::CmpSwap, AtomicOp::Add, AtomicOp::Sub, AtomicOp::Smin, AtomicOp::Umin, AtomicOp::Smax,
            AtomicOp::Umax, AtomicOp::And,     AtomicOp::Or,  AtomicOp::Xor, AtomicOp::Inc,  AtomicOp::Dec};
        // The distance from SWAP is the index, so the table must follow the Opcode enumerators one
        // by one: ADD, two after SWAP, picks Ops[2]. The Sub entry only keeps the places after it
        // aligned.
        IMAGE_ATOMIC(Ops[static_cast<u32>(inst.opcode) - static_cast<u32>(Opcode::IMAGE_ATOMIC_SWAP)], inst);
        return true;
    }
    case Opcode::IMAGE_ATOMIC_FMIN:
        IMAGE_ATOMIC(AtomicOp::Fmin, inst);
        return true;
    case Opcode::IMAGE_ATOMIC_FMAX:
        IMAGE_ATOMIC(AtomicOp::Fmax, inst);
        return true;
    case Opcode::IMAGE_SAMPLE:
    case Opcode::IMAGE_SAMPLE_D:
    case Opcode::IMAGE_SAMPLE_L:
    case Opcode::IMAGE_SAMPLE_B:
    case Opcode::IMAGE_SAMPLE_LZ:
    case Opcode::IMAGE_SAMPLE_C:
    case Opcode::IMAGE_SAMPLE_C_LZ:
    case Opcode::IMAGE_SAMPLE_O:
    case Opcode::IMAGE_SAMPLE_D_O:
    case Opcode::IMAGE_SAMPLE_L_O:
    case Opcode::IMAGE_SAMPLE_B_O:
    case Opcode::IMAGE_SAMPLE_LZ_O:
    case Opcode::IMAGE_SAMPLE_C_O:
    case Opcode::IMAGE_SAMPLE_C_LZ_O:
    case Opcode::IMAGE_SAMPLE_CD:
        IMAGE_SAMPLE(inst);
        return true;
    case Opcode::IMAGE_GATHER4:
    case Opcode::IMAGE_GATHER4_L:
    case Opcode::IMAGE_GATHER4_LZ:
    case Opcode::IMAGE_GATHER4_C:
    case Opcode::IMAGE_GATHER4_C_LZ:
    case Opcode::IMAGE_GATHER4_O:
    case Opcode::IMAGE_GATHER4_LZ_O:
    case Opcode::IMAGE_GATHER4_C_O:
    case Opcode::IMAGE_GATHER4_C_LZ_O:
        IMAGE_GATHER(inst);
        return true;
    default:
        return false;
    }
}

void Translator::IMAGE_SAMPLE(const GcnInst& inst) {
    const ImageFields f = ImageFieldsOf(inst);
    const bool compare = (f.modifiers & ModCompare) != 0;
    // T# and S# operands count in groups of four SGPRs: a code of 2 names the descriptor that
    // starts at s8.
    const IR::Value value = EmitImageSample(emitter, inst, Sgpr(inst.src[2].code * 4), Sgpr(inst.src[3].code * 4),
                                            Vgpr(inst.src[0].code), false, pc);
    IR::VectorReg dst = Vgpr(inst.dst[0].code);
    for (u32 i = 0; i < 4; ++i) {
        // Disabled components take up no register: with mask 0b1010 and destination v5, y goes to
        // v5 and w to v6.
        if (!((f.dmask >> i) & 1)) {
            continue;
        }
        F32 component;
        if (compare) {
            // A compare has one result, which is repeated in x, y and z; w reads as 1.0. Here
            // value is already a scalar and must not be extracted from.
            component = i < 3 ? F32{value} : emitter.Imm32(1.0f);
        } else {
            component = F32{emitter.CompositeExtract(value, i)};
        }
        emitter.SetVectorReg(dst, component);
        dst = dst + 1;
    }
}

// In a gather the mask picks which component to fetch and does not thin out the result: four
// texels always go to four consecutive VGPRs, unlike in IMAGE_SAMPLE.
void Translator::IMAGE_GATHER(const GcnInst& inst) {
    const ImageFields f = ImageFieldsOf(inst);
    // One component at a time; a compare gather takes component 0 only.
    if (std::popcount(f.dmask) != 1 || ((f.modifiers & ModCompare) && f.dmask != 1)) {
        LogMissingOpcode(inst);
        return;
    }
    const IR::Value value = EmitImageSample(emitter, inst, Sgpr(inst.src[2].code * 4), Sgpr(inst.src[3].code * 4),
                                            Vgpr(inst.src[0].code), true, pc);
    const IR::VectorReg dst = Vgpr(inst.dst[0].code);
    for (u32 i = 0; i < 4; ++i) {
        emitter.SetVectorReg(dst + i, F32{emitter.CompositeExtract(value, i)});
    }
}

// The enabled components of a four-component result, to consecutive VGPRs
// from VDATA.
static void WriteEnabled(Translator& t, const GcnInst& inst, const IR::Value& value, u32 dmask, bool as_float) {
    IR::VectorReg dst = Vgpr(inst.dst[0].code);
    for (u32 i = 0; i < 4; ++i) {
        if ((dmask >> i) & 1) {
            const IR::Value c = t.emitter.CompositeExtract(value, i);
            t.emitter.SetVectorReg(dst, as_float ? IR::U32F32{F32{c}} : IR::U32F32{U32{c}});
            dst = dst + 1;
        }
    }
}

// Reads four VGPRs whatever the image type, as resource patching decides how many of them count.
// as_float changes only the type under which the bits are read; no number is converted.
static IR::Value Coords(IR::IREmitter& ir, const GcnInst& inst, bool as_float) {
    const IR::VectorReg vaddr = Vgpr(inst.src[0].code);
    std::array<IR::Value, 4> c;
    for (u32 i = 0; i < 4; ++i) {
        c[i] = as_float ? IR::Value{ir.GetVectorReg<F32>(vaddr + i)} : IR::Value{ir.GetVectorReg(vaddr + i)};
    }
    return ir.CompositeConstruct(c[0], c[1], c[2], c[3]);
}

void Translator::IMAGE_LOAD(bool has_mip, const GcnInst& inst) {
    const ImageFields f = ImageFieldsOf(inst);
    const IR::Value handle = ImageHandleAt(Sgpr(inst.src[2].code * 4), f.r128);
    const IR::Value coords = Coords(emitter, inst, false);
    // The two empty arguments are left open at this stage; for the MIP variant only the flag is
    // set, and the level stays among the four raw address registers.
    const IR::Value value = emitter.ImageRead(handle, coords, {}, {}, BasicInfo(f, has_mip));
    WriteEnabled(*this, inst, value, f.dmask, true);
}

void Translator::IMAGE_STORE(bool has_mip, const GcnInst& inst) {
    const ImageFields f = ImageFieldsOf(inst);
    const IR::Value handle = ImageHandleAt(Sgpr(inst.src[2].code * 4), f.r128);
    const IR::Value coords = Coords(emitter, inst, false);
    // For a store the decoder's dst[0] names the registers that are read, not written.
    IR::VectorReg src = Vgpr(inst.dst[0].code);
    std::array<F32, 4> data;
    for (u32 i = 0; i < 4; ++i) {
        // Data registers are packed: with mask 0b0101 and data at v3, x comes from v3 and z from
        // v4, while y and w are sent as 0.0.
        if ((f.dmask >> i) & 1) {
            data[i] = emitter.GetVectorReg<F32>(src);
            src = src + 1;
        } else {
            data[i] = emitter.Imm32(0.0f);
        }
    }
    emitter.ImageWrite(handle, coords, {}, {}, emitter.CompositeConstruct(data[0], data[1], data[2], data[3]),
                       BasicInfo(f, has_mip));
}

void Translator::IMAGE_GET_RESINFO(const GcnInst& inst) {
    const ImageFields f = ImageFieldsOf(inst);
    const IR::Value handle = ImageHandleAt(Sgpr(inst.src[2].code * 4), f.r128);
    const U32 lod = emitter.GetVectorReg(Vgpr(inst.src[0].code));
    // The third argument is mask bit 3, so it is set exactly when WriteEnabled will store the
    // fourth component.
    const IR::Value value = emitter.ImageQueryDimension(handle, lod, emitter.Imm1((f.dmask >> 3) & 1), BasicInfo(f));
    WriteEnabled(*this, inst, value, f.dmask, false);
}

void Translator::IMAGE_GET_LOD(const GcnInst& inst) {
    const ImageFields f = ImageFieldsOf(inst);
    const IR::Value handle = ImageHandleAt(Sgpr(inst.src[2].code * 4), f.r128);
    const IR::Value coords = Coords(emitter, inst, true);
    const IR::Value value = emitter.ImageQueryLod(handle, coords, BasicInfo(f));
    // The query has two components to give; mask bits above them are dropped so that they claim no
    // register.
    WriteEnabled(*this, inst, value, f.dmask & 0x3, true);
}

// Reads the operand from VDATA, emits the operation and, with GLC, writes the result back over the
// same register. All operations share the raw coordinates, which are read as integers.
void Translator::IMAGE_ATOMIC(AtomicOp op, const GcnInst& inst) {
    IR::IREmitter& ir = emitter;
    const ImageFields f = ImageFieldsOf(inst);
    const IR::Value handle = ImageHandleAt(Sgpr(inst.src[2].code * 4), f.r128);
    const IR::VectorReg vdata = Vgpr(inst.dst[0].code);
    const U32 data = ir.GetVectorReg(vdata);
    const IR::Value coords = Coords(ir, inst, false);
    const IR::TextureInstInfo info = op == AtomicOp::Swap ? IR::TextureInstInfo{} : BasicInfo(f);
    IR::Value result;
    switch (op) {
    case AtomicOp::Swap:
        result = ir.ImageAtomicExchange(handle, coords, data, info);
        break;
    case AtomicOp::CmpSwap:
        // Compare-and-swap takes a second operand from the register after VDATA; with GLC only the
        // first of the two is overwritten.
        result = ir.ImageAtomicCmpSwap(handle, coords, data, ir.GetVectorReg(vdata + 1), info);
        break;
    case AtomicOp::Add:
        result = ir.ImageAtomicIAdd(handle, coords, data, info);
        break;
    case AtomicOp::And:
        result = ir.ImageAtomicAnd(handle, coords, data, info);
        break;
    case AtomicOp::Or:
        result = ir.ImageAtomicOr(handle, coords, data, info);
        break;
    case AtomicOp::Xor:
        result = ir.ImageAtomicXor(handle, coords, data, info);
        break;
    case AtomicOp::Inc:
        result = ir.ImageAtomicInc(handle, coords, data, info);
        break;
    case AtomicOp::Dec:
        result = ir.ImageAtomicDec(handle, coords, data, info);
        break;
    case AtomicOp::Umin:
        result = ir.ImageAtomicUMin(handle, coords, data, info);
        break;
    case AtomicOp::Umax:
        result = ir.ImageAtomicUMax(handle, coords, data, info);
        break;
    case AtomicOp::Fmin:
        // The operand was read as U32; the cast hands the same bits to the float operation.
        result = ir.ImageAtomicFMin(handle, coords, ir.BitCast<IR::F32>(data), info);
        break;
    case AtomicOp::Fmax:
        result = ir.ImageAtomicFMax(handle, coords, ir.BitCast<IR::F32>(data), info);
        break;
    case AtomicOp::Smin:
        result = ir.ImageAtomicIMin(handle, coords, data, true, info);
        break;
    case AtomicOp::Smax:
        result = ir.ImageAtomicIMax(handle, coords, data, true, info);
        break;
    case AtomicOp::Sub:
        LogMissingOpcode(inst);
        return;
    default:
        UNREACHABLE();
    }
    // Without GLC the shader does not ask for the result, and VDATA must keep its contents.
    if (f.glc) {
        ir.SetVectorReg(vdata, IR::U32F32{result});
    }
}

} // namespace Shader::Gcn
