// Resource discovery: the descriptor behind every buffer, image and sampler
// access, dword by dword, as the user data, table reads and constants that
// produce it. Seven fixed rewrites that guest shaders apply to descriptor
// dwords in registers are recognised: the dword is recorded unpatched with
// a pattern code, and the rewrite is re-applied when the descriptor is read.
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/microinstruction.h"
#include "shader_recompiler/ir/passes/resources/resource_discovery.h"

namespace Shader::Optimization {

namespace {

using namespace IR;

// Depends on the enumerator order of Opcode: both ends are included, and an opcode declared
// between them counts as part of the range.
bool InRange(Opcode op, Opcode first, Opcode last) {
    return static_cast<u32>(op) >= static_cast<u32>(first) && static_cast<u32>(op) <= static_cast<u32>(last);
}

bool IsSharedAccess(Opcode op) {
    return InRange(op, Opcode::LoadSharedU16, Opcode::SharedAtomicCmpSwap64);
}

// These two are recorded whatever their flags hold, unlike the shared accesses, which
// ResourceDiscoverPass takes only when their flags are nonzero.
bool IsAppendCounter(Opcode op) {
    return op == Opcode::DataAppend || op == Opcode::DataConsume;
}

// The instruction behind a value when it has opcode `op`.
const Inst* As(const Value& value, Opcode op) {
    // Empty and immediate values give null, so the pattern tests can be handed a dword the
    // descriptor does not have, or a constant, and simply fail to match.
    if (value.IsEmpty() || value.IsImmediate() || value.InstRef()->GetOpcode() != op) {
        return nullptr;
    }
    return value.InstRef();
}

bool IsImm(const Value& value, u32 constant) {
    // The type is tested before GetU32 is called. A constant of another type does not match, even
    // with the same bits.
    return !value.IsEmpty() && value.IsImmediate() && value.Type() == Type::U32 && value.GetU32() == constant;
}

bool IsInst(const Value& value) {
    return !value.IsEmpty() && !value.IsImmediate();
}

// Must run after the pattern tests have swapped a rewritten dword for its unpatched source. A
// dword still holding the guest's BitwiseOr32, for instance, would reach the assertion below.
void MarkSources(const SharpReference& sharp) {
    for (u32 i = 0; i < sharp.count; ++i) {
        const Value& dword = sharp.dwords[i];
        // Constant dwords have no instruction to mark.
        if (!IsInst(dword)) {
            continue;
        }
        Inst* const source = dword.InstRef();
        switch (source->GetOpcode()) {
        case Opcode::ReadConstBuffer: {
            // The flags are read, changed and written back whole so that the other fields of the
            // constant-buffer read survive.
            auto flags = source->Flags<ReadConstBufferFlags>();
            flags.sharp_source = 1;
            source->SetFlags(flags);
            break;
        }
        case Opcode::ReadConst:
        case Opcode::GetUserData:
            break;
        default:
            // A descriptor computed in another way has no recorded source.
            ASSERT(false);
        }
    }
}

// Appends at sharp.count instead of starting over, so two calls join two composites: two of four
// components each give dwords 0 to 3 and then 4 to 7. Copying stops when the eight slots are full.
void CopyArgs(SharpReference& sharp, const Value& composite) {
    ASSERT(IsInst(composite));
    const Inst* const inst = composite.InstRef();
    for (std::size_t i = 0; i < inst->NumArgs() && sharp.count < sharp.dwords.size(); ++i) {
        sharp.dwords[sharp.count++] = inst->Arg(i);
    }
}

// Argument 0 of a buffer instruction is the composite of its descriptor dwords. The dwords are
// copied, stripped of ReadFirstLane, tested for the two buffer rewrites, and last marked as
// descriptor sources.
void DiscoverBufferSharp(Inst& inst, ResourceDiscoveries& records) {
    ResourceDiscovery& record = records.emplace_back();
    record.inst = &inst;
    SharpReference& sharp = record.sharp;
    CopyArgs(sharp, inst.Arg(0));
    // Dword 1 is kept as it was before the loop strips ReadFirstLane, because the stride test
    // below is made on that form. An OR wrapped in ReadFirstLane is therefore not taken for a
    // stride patch.
    const Value raw_dword1 = sharp.count > 1 ? sharp.dwords[1] : Value{};
    for (u32 i = 0; i < sharp.count; ++i) {
        // ReadFirstLane only picks one lane's value, so its operand is the source to record.
        if (const Inst* const first = As(sharp.dwords[i], Opcode::ReadFirstLane)) {
            sharp.dwords[i] = first->Arg(0);
        }
    }
    // Tested first, and it excludes the stride patch: a descriptor carries a single pattern code.
    // Dword 0 becomes the constant offset into the shader code, and dword 1 the constant 0, so
    // neither needs a source.
    if (const auto inline_cbuf = CheckInlineCbufPattern(sharp.dwords[0])) {
        sharp.pattern = SharpPattern::InlineCbuf;
        sharp.dwords[0] = *inline_cbuf;
        sharp.dwords[1] = Value{u32{0}};
    } else if (const auto stride = CheckStridePatchPattern(raw_dword1)) {
        sharp.pattern = SharpPattern::StridePatch;
        sharp.pattern_arg = Value{stride->second};
        sharp.dwords[1] = stride->first;
    }
    MarkSources(sharp);
}

// The descriptor sits behind an ImageHandle in one or two composites. Sample instructions also
// carry a sampler in argument 1, which gets its own reference in the same record.
void DiscoverImageSharp(Inst& inst, ResourceDiscoveries& records) {
    const Inst* const handle = As(inst.Arg(0), Opcode::ImageHandle);
    ASSERT(handle != nullptr);
    ResourceDiscovery& record = records.emplace_back();
    record.inst = &inst;
    SharpReference& sharp = record.sharp;
    CopyArgs(sharp, handle->Arg(0));
    // A descriptor given by the first composite alone leaves dwords 4 to 7 empty. The cube test
    // then sees an empty dword 4 and fails.
    if (IsInst(handle->Arg(1))) {
        CopyArgs(sharp, handle->Arg(1));
    }
    if (const auto cube = CheckCubeTo2DArrayPattern(sharp.dwords[3], sharp.dwords[4])) {
        sharp.pattern = SharpPattern::CubeTo2DArray;
        sharp.dwords[3] = cube->first;
        sharp.dwords[4] = cube->second;
    }
    MarkSources(sharp);
    // Other image instructions leave with the sampler's count at 0.
    if (inst.GetOpcode() != Opcode::ImageSampleRaw) {
        return;
    }
    SharpReference& sampler = record.sampler;
    CopyArgs(sampler, inst.Arg(1));
    // Copied by value, since the branches below overwrite the array slot while the tests need the
    // original. At most one rewrite is recorded, the first that matches.
    const Value dword0 = sampler.dwords[0];
    if (const auto aniso = CheckDisableAnisoLod0Pattern(dword0)) {
        sampler.pattern = SharpPattern::DisableAnisoLod0;
        sampler.dwords[0] = aniso->first;
        sampler.pattern_arg = aniso->second;
    } else if (const auto wrap = CheckForceClampToWrapPattern(dword0)) {
        sampler.pattern = SharpPattern::ForceClampToWrap;
        sampler.dwords[0] = *wrap;
    } else if (const auto last = CheckForceClampToLastTexelPattern(dword0)) {
        sampler.pattern = SharpPattern::ForceClampToLastTexel;
        sampler.dwords[0] = *last;
    } else if (const auto clear = CheckClearAnisoRatioAndThresholdPattern(dword0)) {
        sampler.pattern = SharpPattern::ClearAnisoRatioAndThreshold;
        sampler.dwords[0] = *clear;
    }
    MarkSources(sampler);
}

} // namespace

// ReadConstBuffer is named separately and the other buffer opcodes are covered by range, so the
// enumerators from LoadBufferU8 to BufferAtomicFCmpSwap32 have to stay together.
bool IsBufferInstruction(IR::Opcode op) {
    return op == Opcode::ReadConstBuffer || InRange(op, Opcode::LoadBufferU8, Opcode::BufferAtomicFCmpSwap32);
}

bool IsDiscoveredImageInstruction(IR::Opcode op) {
    switch (op) {
    case Opcode::ImageSampleRaw:
    case Opcode::ImageQueryDimensions:
    case Opcode::ImageQueryLod:
    case Opcode::ImageRead:
    case Opcode::ImageWrite:
        return true;
    default:
        return InRange(op, Opcode::ImageAtomicIAdd32, Opcode::ImageAtomicCmpSwap32);
    }
}

std::optional<std::pair<IR::Value, u32>> CheckStridePatchPattern(const IR::Value& value) {
    const Inst* const inst = As(value, Opcode::BitwiseOr32);
    // The constant has to be the right operand. For x | 0x00100000 the result is the pair x and
    // 0x00100000, with x recorded as dword 1.
    if (inst == nullptr || !inst->Arg(1).IsImmediate()) {
        return std::nullopt;
    }
    return std::pair{inst->Arg(0), inst->Arg(1).GetU32()};
}

std::optional<IR::Value> CheckInlineCbufPattern(const IR::Value& value) {
    const Inst* const inst = As(value, Opcode::IAdd32);
    if (inst == nullptr) {
        return std::nullopt;
    }
    const Value a = inst->Arg(0);
    const Value b = inst->Arg(1);
    // Exactly one operand must be a constant, but here it may stand on either side.
    if (a.IsImmediate() == b.IsImmediate()) {
        return std::nullopt;
    }
    const Value constant = a.IsImmediate() ? a : b;
    const Inst* const pc = As(a.IsImmediate() ? b : a, Opcode::GetPcLo);
    if (pc == nullptr || !pc->Arg(0).IsImmediate()) {
        return std::nullopt;
    }
    // Both parts are known now, so the sum is an immediate: GetPcLo(0x40) + 0x100 gives 0x140. The
    // addition wraps at 32 bits, which lets a constant such as 0xFFFFFFF0 step back by 16.
    return Value{pc->Arg(0).GetU32() + constant.GetU32()};
}

std::optional<std::pair<IR::Value, IR::Value>> CheckCubeTo2DArrayPattern(const IR::Value& dword3,
                                                                        const IR::Value& dword4) {
    const Inst* const or3 = As(dword3, Opcode::BitwiseOr32);
    const Inst* const or4 = As(dword4, Opcode::BitwiseOr32);
    // Both dwords must show the rewrite, or neither is changed. Dword 3 is 0xD0000000 | (x &
    // 0x0FFFFFFF), which replaces the top four bits: 0xB0000ABC becomes 0xD0000ABC, and x is what
    // gets recorded.
    if (or3 == nullptr || or4 == nullptr || !IsImm(or3->Arg(0), 0xD0000000u)) {
        return std::nullopt;
    }
    const Inst* const and3 = As(or3->Arg(1), Opcode::BitwiseAnd32);
    if (and3 == nullptr || !IsImm(and3->Arg(1), 0x0FFFFFFFu)) {
        return std::nullopt;
    }
    // The left operand is the new depth. Its own arithmetic is not examined; it only has to be
    // computed by an instruction.
    if (!IsInst(or4->Arg(0)) || !IsInst(or4->Arg(1))) {
        return std::nullopt;
    }
    const Inst* const and4 = As(or4->Arg(1), Opcode::BitwiseAnd32);
    // The mask keeps bits 13 to 31 of dword 4, so the depth replaces the low 13 bits.
    if (and4 == nullptr || !IsImm(and4->Arg(1), 0xFFFFE000u)) {
        return std::nullopt;
    }
    return std::pair{and3->Arg(0), and4->Arg(0)};
}

// The shape is select(bits 12-19 of image == 0, s & 0xFFFFF1FF, s). The result is the untouched s
// from the last operand, then the image dword that decides.
std::optional<std::pair<IR::Value, IR::Value>> CheckDisableAnisoLod0Pattern(const IR::Value& value) {
    const Inst* const select = As(value, Opcode::SelectU32);
    if (select == nullptr) {
        return std::nullopt;
    }
    const Inst* const equal = As(select->Arg(0), Opcode::IEqual32);
    if (equal == nullptr || !IsImm(equal->Arg(1), 0)) {
        return std::nullopt;
    }
    // A phi here would choose between descriptors, which has no source.
    ASSERT(As(equal->Arg(0), Opcode::Phi) == nullptr && As(select->Arg(2), Opcode::Phi) == nullptr);
    const Inst* const extract = As(equal->Arg(0), Opcode::BitFieldUExtract);
    // The extraction must start at bit 12 and be 8 bits wide, because re-applying the rewrite
    // tests those same bits.
    if (extract == nullptr || !IsImm(extract->Arg(1), 12) || !IsImm(extract->Arg(2), 8)) {
        return std::nullopt;
    }
    const Inst* const cleared = As(select->Arg(1), Opcode::BitwiseAnd32);
    if (cleared == nullptr || !IsImm(cleared->Arg(1), 0xFFFFF1FFu)) {
        return std::nullopt;
    }
    return std::pair{select->Arg(2), extract->Arg(0)};
}

std::optional<IR::Value> CheckForceClampToWrapPattern(const IR::Value& value) {
    const Inst* const inst = As(value, Opcode::BitwiseAnd32);
    // The constant must be on the left. The aniso clearing below is also an AND but has its
    // constant on the right, so operand order separates the two along with the mask.
    if (inst == nullptr || !IsImm(inst->Arg(0), 0xFFFFFE00u)) {
        return std::nullopt;
    }
    return inst->Arg(1);
}

std::optional<IR::Value> CheckForceClampToLastTexelPattern(const IR::Value& value) {
    const Inst* const inst = As(value, Opcode::BitwiseOr32);
    if (inst == nullptr || !IsImm(inst->Arg(0), 0x12u)) {
        return std::nullopt;
    }
    // The inner AND is the wrap shape itself, so the two tests share it. With 0x12 | (0xFFFFFE00 &
    // s), an s of 0x1FF reads as 0x12 in the shader, while s is what is recorded.
    return CheckForceClampToWrapPattern(inst->Arg(1));
}

std::optional<IR::Value> CheckClearAnisoRatioAndThresholdPattern(const IR::Value& value) {
    const Inst* const inst = As(value, Opcode::BitwiseAnd32);
    // The mask clears bits 9 to 11 and 16 to 18.
    if (inst == nullptr || !IsImm(inst->Arg(1), 0xFFF8F1FFu)) {
        return std::nullopt;
    }
    return inst->Arg(0);
}

ResourceDiscoveries ResourceDiscoverPass(IR::Program& program, const Profile&) {
    // The opcodes the walk below looks at.
    static const OpcodeSet discovered = OpcodeSet::Where([](Opcode op) {
        // Has to cover each opcode handled in the loop below. One left out would be missed in
        // blocks that hold none of the others.
        return IsBufferInstruction(op) || IsDiscoveredImageInstruction(op) || IsSharedAccess(op) || IsAppendCounter(op);
    });
    ResourceDiscoveries records;
    for (Block* const block : program.blocks) {
        if (!block->MayHold(discovered)) {
            continue;
        }
        for (Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (IsBufferInstruction(op)) {
                DiscoverBufferSharp(inst, records);
            } else if (IsDiscoveredImageInstruction(op)) {
                DiscoverImageSharp(inst, records);
            } else if ((IsSharedAccess(op) && inst.Flags() != 0) || IsAppendCounter(op)) {
                records.emplace_back().inst = &inst;
            }
        }
    }
    return records;
}

} // namespace Shader::Optimization
