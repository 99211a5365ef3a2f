// LDS traffic of hull and domain shaders, tagged with its region by the
// preprocessing, becomes control-point attribute and patch operations. Within
// a control point attributes are 16 bytes apart and components 4 bytes.
#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/resources/buffer_address.h"
#include "shader_recompiler/ir/passes/tessellation.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;
using IR::U32;

// Component n of the generic patch data is this value plus n, so GenericPatch relies on
// consecutive enumerators after Component0.
constexpr u32 FirstGenericPatch = static_cast<u32>(IR::Patch::Component0);

// Where one dword of an access lands, as IR values that may be known only at run time. Attribute
// and component count from zero within the vertex.
struct ControlPointSlot {
    U32 vertex;
    U32 attribute;
    U32 component;
};

bool IsOpcode(const IR::Value& value, Opcode op) {
    return !value.IsImmediate() && value.InstRef()->GetOpcode() == op;
}

bool IsImmediate(const IR::Value& value, u32 expected) {
    return value.IsImmediate() && value.Type() == IR::Type::U32 && value.GetU32() == expected;
}

// Whether `value` is a whole number of control points for stride `stride`.
bool IsMultipleOfStride(const IR::Value& value, u32 stride) {
    // A larger constant multiple, such as 128 for stride 64, gets false. That does no harm, as the
    // modulo in DecodeAddress still takes it out.
    if (IsImmediate(value, stride)) {
        return true;
    }
    if (value.IsImmediate()) {
        return false;
    }
    const Inst* const inst = value.InstRef();
    switch (inst->GetOpcode()) {
    // A 24-bit extract from bit 0 is looked through, so that an operand or result of 24-bit
    // arithmetic still counts. The answer holds for values that fit the field.
    case Opcode::BitFieldUExtract:
    case Opcode::BitFieldSExtract:
        return IsImmediate(inst->Arg(1), 0) && IsImmediate(inst->Arg(2), 24) &&
               IsMultipleOfStride(inst->Arg(0), stride);
    // One factor is enough: i * 64 is a multiple of 64 whatever i is.
    case Opcode::IMul32:
        return IsMultipleOfStride(inst->Arg(0), stride) || IsMultipleOfStride(inst->Arg(1), stride);
    default:
        return false;
    }
}

// Flattens a tree of additions, left operand first: (i * 64 + 16) + 4 gives i * 64, 16 and 4.
// Anything else goes in whole, so a value that is no addition is its own single addend.
void CollectAddends(const IR::Value& value, std::vector<IR::Value>& addends) {
    if (IsOpcode(value, Opcode::IAdd32)) {
        CollectAddends(value.InstRef()->Arg(0), addends);
        CollectAddends(value.InstRef()->Arg(1), addends);
        return;
    }
    addends.push_back(value);
}

// The control point, attribute and component of dword `dword` (0 or 1) of an
// access at LDS byte address `address`. The terms that are whole control
// points are dropped before the remainder is taken, so that the attribute
// does not depend on how large the index gets.
ControlPointSlot DecodeAddress(IR::IREmitter& ir, const U32& address, u32 stride, u32 dword) {
    // The second dword gets a full decode of its own, because the access may cross a boundary: at
    // address 28 with stride 32, dword 1 lies at 32, which is vertex 1, attribute 0, component 0.
    const U32 at = dword == 0 ? address : U32{ir.IAdd(address, ir.Imm32(4u))};
    // Taken from the whole address, since the terms dropped below are the ones that carry the
    // vertex index.
    const U32 vertex = ir.IDiv(at, ir.Imm32(stride));
    std::vector<IR::Value> addends;
    CollectAddends(at, addends);
    bool dropped = false;
    std::vector<IR::Value> rest;
    for (const IR::Value& addend : addends) {
        if (IsMultipleOfStride(addend, stride)) {
            dropped = true;
        } else {
            rest.push_back(addend);
        }
    }
    // With nothing dropped the address serves as it stands. With every term dropped the sum stays
    // 0, which is attribute 0, component 0.
    U32 within = at;
    if (dropped) {
        within = ir.Imm32(0u);
        for (const IR::Value& addend : rest) {
            within = U32{ir.IAdd(within, U32{addend})};
        }
    }
    // For i * 64 + 20, stride 64 and dword 1, the rest is 20 + 4 = 24: attribute 24 >> 4 = 1,
    // component (24 & 15) >> 2 = 2. The modulo is still needed, as an addend not recognised as a
    // multiple can exceed the stride.
    const U32 offset = ir.IMod(within, ir.Imm32(stride));
    const U32 attribute = U32{ir.ShiftRightLogical(offset, ir.Imm32(4u))};
    const U32 component = U32{ir.ShiftRightLogical(U32{ir.BitwiseAnd(offset, ir.Imm32(15u))}, ir.Imm32(2u))};
    return {vertex, attribute, component};
}

// Byte address 20 with dword 1 gives Component0 + 5 + 1. The result is an enumerator, fixed during
// recompilation, which is why callers get the address through PatchAddress.
IR::Patch GenericPatch(u32 byte_address, u32 dword) {
    return static_cast<IR::Patch>(FirstGenericPatch + byte_address / 4 + dword);
}

u32 PatchAddress(const U32& address) {
    ASSERT_MSG(address.IsImmediate(), "patch addr non imm, inst {}", fmt::ptr(static_cast<const void*>(address.InstRef())));
    return address.GetU32();
}

// Any opcode but the two 64-bit ones counts as one dword, so the caller must already know that it
// has an LDS access.
u32 DwordCount(Opcode op) {
    return op == Opcode::LoadSharedU64 || op == Opcode::WriteSharedU64 ? 2 : 1;
}

// The dwords of an LDS store's data, low first.
std::vector<U32> StoreDwords(IR::IREmitter& ir, const Inst& store) {
    if (store.GetOpcode() == Opcode::WriteSharedU32) {
        return {U32{store.Arg(1)}};
    }
    const IR::Value pair = ir.UnpackUint2x32(IR::U64{store.Arg(1)});
    return {U32{ir.CompositeExtract(pair, 0)}, U32{ir.CompositeExtract(pair, 1)}};
}

// One F32 per dword, joined into the load's U32 or U64 result.
template <typename Read>
IR::Value JoinLoad(IR::IREmitter& ir, u32 dwords, Read&& read) {
    // Dword 0 is read first and becomes the low half. The joined value has the type of the load it
    // replaces, so the load's readers need no change.
    std::array<IR::Value, 2> parts;
    for (u32 i = 0; i < dwords; ++i) {
        parts[i] = ir.BitCast<U32, IR::F32>(read(i));
    }
    if (dwords == 1) {
        return parts[0];
    }
    return ir.PackUint2x32(ir.CompositeConstruct(parts[0], parts[1]));
}

// Splits the store into one F32 write per dword, as attributes and patch components are set one
// component at a time.
void HullStore(Inst& store, const RuntimeInfo& runtime_info) {
    IR::IREmitter ir{store};
    const U32 address{store.Arg(0)};
    const TessRegion region = GetAttributeRegionKind(store, SwStage::TessellationControl, runtime_info);
    const std::vector<U32> dwords = StoreDwords(ir, store);
    for (u32 i = 0; i < dwords.size(); ++i) {
        const IR::F32 value = ir.BitCast<IR::F32, U32>(dwords[i]);
        switch (region) {
        case TessRegion::OutputControlPoints: {
            const ControlPointSlot slot = DecodeAddress(ir, address, runtime_info.hs_info.hs_output_cp_stride, i);
            // The vertex is left out: a tessellation control shader may write only the control
            // point of its own invocation.
            ir.SetTcsGenericAttribute(value, slot.attribute, slot.component);
            break;
        }
        case TessRegion::PatchConstants:
            ir.SetPatch(GenericPatch(PatchAddress(address), i), value);
            break;
        default:
            ASSERT_MSG(false, "A hull-shader store into a tessellation region that takes none");
        }
    }
    // Comes last because the region, address and data are all taken from the store. The
    // instruction stays linked in the block, so the caller's loop can step on from it.
    store.Invalidate();
}

// Serves reads of the input control points and reads back of the output ones, which differ in
// stride and in the operation used. The load stays in the block, without readers.
void HullLoad(Inst& load, const RuntimeInfo& runtime_info) {
    IR::IREmitter ir{load};
    const U32 address{load.Arg(0)};
    const TessRegion region = GetAttributeRegionKind(load, SwStage::TessellationControl, runtime_info);
    ASSERT_MSG(region != TessRegion::PatchConstants, "Unhandled read of patchconst attribute in hull shader");
    const bool outputs = region == TessRegion::OutputControlPoints;
    const u32 stride = outputs ? runtime_info.hs_info.hs_output_cp_stride : runtime_info.hs_info.ls_stride;
    const IR::Value result = JoinLoad(ir, DwordCount(load.GetOpcode()), [&](u32 i) {
        const ControlPointSlot slot = DecodeAddress(ir, address, stride, i);
        return outputs ? ir.ReadTcsGenericOuputAttribute(slot.vertex, slot.attribute, slot.component)
                       : ir.GetTessGenericAttribute(slot.vertex, slot.attribute, slot.component);
    });
    load.ReplaceUsesWith(result);
}

// Zero also tells HullShaderTransform that the opcode is not a store that can carry factors.
u32 FactorDwords(Opcode op) {
    switch (op) {
    case Opcode::StoreBufferU32:
        return 1;
    case Opcode::StoreBufferU32x2:
        return 2;
    case Opcode::StoreBufferU32x3:
        return 3;
    case Opcode::StoreBufferU32x4:
        return 4;
    default:
        return 0;
    }
}

// The tessellation level a factor index of the guest's factor buffer names.
IR::Patch FactorPatch(u32 tess_type, u32 index) {
    // The casts rely on the tessellation levels being the first Patch enumerators, in factor
    // order. Triangles have three outer levels, so their index 3 is mapped by name instead.
    switch (tess_type) {
    case 0: // isolines
        ASSERT(index < 2);
        return static_cast<IR::Patch>(index);
    case 1: // triangles: the fourth factor is the inner level
        ASSERT(index < 4);
        return index == 3 ? IR::Patch::TessellationLodInteriorU : static_cast<IR::Patch>(index);
    case 2: // quads
        ASSERT(index < 6);
        return static_cast<IR::Patch>(index);
    default:
        UNREACHABLE();
    }
}

void FactorStore(Inst& store, u32 dwords, const RuntimeInfo& runtime_info) {
    // The scalar offset identifies a factor store. Other buffer stores of the same width leave
    // here unchanged.
    const IR::Value soffset = GetBufferAddressComponent(store, 2);
    if (!IsOpcode(soffset, Opcode::GetAttributeU32) ||
        soffset.InstRef()->Arg(0).GetAttribute() != IR::Attribute::TessFactorsBufferBase) {
        return;
    }
    const U32 index = GetBufferAddressComponent(store, 0);
    const U32 offset = GetBufferAddressComponent(store, 1);
    // Each factor needs its Patch enumerator now, so a position known only at run time cannot be
    // translated.
    ASSERT_MSG(IsImmediate(index, 0) && offset.IsImmediate(), "unhandled pattern in tess factor store");
    // Bytes to dwords: offset 4 plus immediate offset 4 gives 8 >> 2 = 2. A two-dword store there
    // sets factors 2 and 3, for triangles the last outer level and the inner one.
    const u32 first = (offset.GetU32() + BufferImmediateOffset(store)) >> 2;

    std::array<IR::Value, 4> data;
    const IR::Value stored = store.Arg(2);
    if (dwords == 1) {
        data[0] = stored;
    } else {
        // The parts are read straight from the composite's operands, which lets the loop below
        // recognise a bit cast on each of them.
        ASSERT(IsOpcode(stored, Opcode::CompositeConstructU32x2) || IsOpcode(stored, Opcode::CompositeConstructU32x3) ||
               IsOpcode(stored, Opcode::CompositeConstructU32x4));
        ASSERT(stored.InstRef()->NumArgs() == dwords);
        for (u32 k = 0; k < dwords; ++k) {
            data[k] = stored.InstRef()->Arg(k);
        }
    }
    IR::IREmitter ir{store};
    // The address parts and the data were copied out above; nothing below reads the store's
    // arguments.
    store.Invalidate();
    for (u32 k = 0; k < dwords; ++k) {
        // A float the guest bit-cast for the store is written as it was.
        const IR::F32 value = IsOpcode(data[k], Opcode::BitCastU32F32) ? IR::F32{data[k].InstRef()->Arg(0)}
                                                                        : ir.BitCast<IR::F32, U32>(U32{data[k]});
        ir.SetPatch(FactorPatch(runtime_info.hs_info.tess_type, first + k), value);
    }
}

// The single output control point of a pass-through hull shader is its
// input control point.
void CopyInputControlPoint(IR::Program& program, const RuntimeInfo& runtime_info) {
    IR::Block& entry = *program.blocks.front();
    auto prologue = std::find_if(entry.begin(), entry.end(),
                                 [](const Inst& inst) { return inst.GetOpcode() == Opcode::Prologue; });
    // The insertion point is two past the prologue, so one instruction must follow it; the copies
    // go in behind that one.
    ASSERT(prologue != entry.end() && std::next(prologue) != entry.end());
    IR::IREmitter ir{entry, std::next(prologue, 2)};
    const U32 invocation = ir.GetAttributeU32(IR::Attribute::InvocationId, 0);
    // Rounded up to whole 16-byte attributes: a stride of 40 gives 55 / 16 = 3, and the third is
    // copied with all four components.
    const u32 attributes = (runtime_info.hs_info.ls_stride + 15) / 16;
    for (u32 a = 0; a < attributes; ++a) {
        for (u32 c = 0; c < 4; ++c) {
            const IR::F32 value = ir.GetTessGenericAttribute(invocation, ir.Imm32(a), ir.Imm32(c));
            ir.SetTcsGenericAttribute(value, ir.Imm32(a), ir.Imm32(c));
        }
    }
}

} // namespace

// Rewrites LDS accesses and factor stores in place. Replaced instructions are invalidated or left
// without readers but not erased, which keeps the loop's iterator valid while operations are
// added.
void HullShaderTransform(IR::Program& program, const RuntimeInfo& runtime_info) {
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (op == Opcode::WriteSharedU32 || op == Opcode::WriteSharedU64) {
                HullStore(inst, runtime_info);
            } else if (op == Opcode::LoadSharedU32 || op == Opcode::LoadSharedU64) {
                HullLoad(inst, runtime_info);
            } else if (const u32 dwords = FactorDwords(op); dwords != 0) {
                FactorStore(inst, dwords, runtime_info);
            }
        }
    }
    if (IsPassthroughHull(runtime_info.hs_info)) {
        CopyInputControlPoint(program, runtime_info);
    }
}

void DomainShaderTransform(const IR::Program& program, const RuntimeInfo& runtime_info) {
    for (IR::Block* const block : program.blocks) {
        for (Inst& load : *block) {
            const Opcode op = load.GetOpcode();
            if (op != Opcode::LoadSharedU32 && op != Opcode::LoadSharedU64) {
                continue;
            }
            IR::IREmitter ir{load};
            const U32 address{load.Arg(0)};
            const TessRegion region = GetAttributeRegionKind(load, SwStage::TessellationEval, runtime_info);
            // A domain shader reads what the hull shader put out, so the hull shader's own inputs
            // cannot be a source here.
            ASSERT(region != TessRegion::InputControlPoints);
            const IR::Value result = JoinLoad(ir, DwordCount(op), [&](u32 i) {
                if (region == TessRegion::PatchConstants) {
                    return ir.GetPatch(GenericPatch(PatchAddress(address), i));
                }
                // The hull shader's output control points are this stage's inputs: hence the hull
                // output stride, with the same read operation that HullLoad uses for inputs.
                const ControlPointSlot slot = DecodeAddress(ir, address, runtime_info.tes_info.hs_output_cp_stride, i);
                return ir.GetTessGenericAttribute(slot.vertex, slot.attribute, slot.component);
            });
            load.ReplaceUsesWith(result);
        }
    }
}

} // namespace Shader::Optimization
