/*
 * Replaces a hull or domain shader's reads of the tessellation constants by known values and
 * leaves on each LDS access a sum that tells its region. LocateConstants works back from LDS
 * addresses to the descriptor, records it in the Info and loads the constants. FoldConstantReads
 * then goes forward from each matching read, tagging the accesses it reaches through the
 * instruction flags before the read is folded. GetAttributeRegionKind later decodes those flags,
 * so they must stay untouched until the transforms have asked for the region.
 */
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/tessellation.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;

constexpr u32 LastTessConstantWord = 8;

// With ptr_base equal to TessConstsInUserData, dword_offset indexes the user data itself;
// otherwise ptr_base is the first register of a table pointer and dword_offset counts dwords
// inside that table.
struct SharpLocation {
    u32 ptr_base;
    u32 dword_offset;
    bool operator==(const SharpLocation&) const = default;
};

bool IsLdsAccess(Opcode op) {
    return op == Opcode::LoadSharedU32 || op == Opcode::LoadSharedU64 || op == Opcode::WriteSharedU32 ||
           op == Opcode::WriteSharedU64;
}

const Inst* InstOf(const IR::Value& value, Opcode op) {
    if (value.IsImmediate() || value.InstRef()->GetOpcode() != op) {
        return nullptr;
    }
    return value.InstRef();
}

// Where the descriptor of a constant-buffer read comes from: a user-data
// register holding it, or a table a user-data register pair points to.
std::optional<SharpLocation> MatchSharp(const Inst& read) {
    // Only the first dword of the descriptor is traced; the other three are not checked.
    const Inst* const handle = InstOf(read.Arg(0), Opcode::CompositeConstructU32x4);
    if (handle == nullptr) {
        return std::nullopt;
    }
    const IR::Value first = handle->Arg(0);
    if (const Inst* const user = InstOf(first, Opcode::GetUserData)) {
        return SharpLocation{TessConstsInUserData, static_cast<u32>(user->Arg(0).GetScalarReg())};
    }
    const Inst* const load = InstOf(first, Opcode::ReadConst);
    // The location is stored as plain numbers, so a table offset known only at run time cannot be
    // matched.
    if (load == nullptr || !load->Arg(1).IsImmediate()) {
        return std::nullopt;
    }
    const Inst* const pointer = InstOf(load->Arg(0), Opcode::CompositeConstructU32x2);
    const Inst* const user = pointer != nullptr ? InstOf(pointer->Arg(0), Opcode::GetUserData) : nullptr;
    if (user == nullptr) {
        return std::nullopt;
    }
    // A descriptor loaded from dword 4 of the table that registers 2 and 3 point to gives {2, 4}.
    return SharpLocation{static_cast<u32>(user->Arg(0).GetScalarReg()), load->Arg(1).GetU32()};
}

// The nearest constant-buffer read among what `start` is computed from.
const Inst* FindConstantRead(const Inst* start) {
    // Breadth first, so a read fewer steps away wins. The visited set keeps loops through phis
    // from running forever.
    std::deque<const Inst*> queue{start};
    std::unordered_set<const Inst*> visited{start};
    while (!queue.empty()) {
        const Inst* const inst = queue.front();
        queue.pop_front();
        if (inst->GetOpcode() == Opcode::ReadConstBuffer) {
            return inst;
        }
        // Arguments are queued last to first, so between reads at equal distance the one behind
        // the later argument is found.
        for (std::size_t i = inst->NumArgs(); i-- > 0;) {
            const IR::Value arg = inst->Arg(i);
            if (!arg.IsImmediate() && visited.insert(arg.InstRef()).second) {
                queue.push_back(arg.InstRef());
            }
        }
    }
    return nullptr;
}

void UpdateRuntimeInfo(RuntimeInfo& runtime_info, SwStage stage, const TessellationDataConstantBuffer& constants) {
    if (stage == SwStage::TessellationControl) {
        runtime_info.hs_info.hs_output_cp_stride = constants.output_cp_stride;
        runtime_info.hs_info.ls_stride = constants.input_cp_stride;
        // IsPassthroughHull tests this field for 0, so it has to be filled before the passthrough
        // checks are made.
        runtime_info.hs_info.tess_constant3 = constants.output_cp_base;
    } else {
        runtime_info.tes_info.hs_output_cp_stride = constants.output_cp_stride;
    }
}

// Finds the descriptor of the constants that LDS addresses derive from.
TessellationDataConstantBuffer LocateConstants(IR::Program& program, RuntimeInfo& runtime_info) {
    Info& info = program.info;
    TessellationDataConstantBuffer constants{};
    bool constants_read = false;
    for (IR::Block* const block : program.blocks) {
        for (const Inst& inst : *block) {
            if (!IsLdsAccess(inst.GetOpcode()) || inst.Arg(0).IsImmediate()) {
                continue;
            }
            const Inst* const read = FindConstantRead(inst.Arg(0).InstRef());
            if (read == nullptr) {
                continue;
            }
            const std::optional<SharpLocation> location = MatchSharp(*read);
            if (!location) {
                UNREACHABLE_MSG("Failed to match tess constant sharp");
            }
            // A negative dword offset stands for nothing recorded yet. Once a location is set,
            // each later match has to name the same one.
            const bool recorded = static_cast<s32>(info.tess_consts_dw) >= 0;
            ASSERT_MSG(!recorded || (SharpLocation{info.tess_consts_ptr_base, info.tess_consts_dw} == *location),
                       "TessConstants V# is ambiguous");
            info.tess_consts_ptr_base = location->ptr_base;
            info.tess_consts_dw = location->dword_offset;
            // The constants are read from guest memory once, at the first match; later blocks only
            // confirm the location.
            if (!constants_read) {
                constants_read = true;
                ASSERT_MSG(ReadTessConstantBuffer(info, constants),
                           "Tessellation constants through {} at dword {} are not readable", location->ptr_base,
                           location->dword_offset);
                UpdateRuntimeInfo(runtime_info, info.l_stage, constants);
            }
            // Leaves this block only: one matched access per block is enough, and the search goes
            // on in the next block.
            break;
        }
    }
    ASSERT_MSG(static_cast<s32>(info.tess_consts_dw) >= 0, "No LDS address derives from the tessellation constants");
    return constants;
}

// Per phi: the walk that last reached it and the argument the first walk
// entered through.
struct PhiVisit {
    u32 walk;
    u32 operand;
};
using PhiVisits = std::unordered_map<const Inst*, PhiVisit>;

// Follows the uses of one constant read down to the LDS addresses built from it and adds the
// region number to their flags. One walker serves all reads of a program, because the phi records
// of earlier walks are what reveals an address that may fall in different regions.
class RegionWalker {
public:
    void Walk(const Inst& read, TessRegion kind) {
        for (const IR::UseRecord& use : read.Uses()) {
            Visit(*use.User(), use.Operand(), static_cast<u32>(kind), false);
        }
        ++walk;
    }

private:
    void VisitUsers(const Inst& inst, u32 kind, bool ambiguous) {
        for (const IR::UseRecord& use : inst.Uses()) {
            Visit(*use.User(), use.Operand(), kind, ambiguous);
        }
    }

    void Visit(Inst& inst, u32 operand, u32 kind, bool ambiguous) {
        if (inst.GetOpcode() == Opcode::Phi) {
            // A second arrival in the same walk stops here, which ends loops. A later walk may
            // pass again, but if it enters through another argument than the first walk did, the
            // value depends on the path taken: word 3 through argument 0 and word 5 through
            // argument 1 make everything below the phi ambiguous.
            const auto [it, entered] = phis.try_emplace(&inst, PhiVisit{walk, operand});
            if (!entered) {
                PhiVisit& visit = it->second;
                if (visit.walk == walk) {
                    return;
                }
                ASSERT(visit.walk < walk);
                visit.walk = walk;
                ambiguous = ambiguous || visit.operand != operand;
            }
            VisitUsers(inst, kind, ambiguous);
            return;
        }
        // Operand 0 is the address. The walk ends here, so a value loaded from LDS does not carry
        // the region any further.
        if (IsLdsAccess(inst.GetOpcode()) && operand == 0) {
            ASSERT_MSG(!ambiguous, "LDS instruction {} accesses ambiguous attribute type",
                       fmt::ptr(static_cast<const void*>(&inst)));
            // Tags add up instead of replacing each other: walks from words 2 and 3 that both
            // reach this address leave 1 + 1 = 2.
            inst.SetFlags(inst.Flags() + kind);
            return;
        }
        VisitUsers(inst, kind, ambiguous);
    }

    PhiVisits phis;
    u32 walk = 1;
};

void FoldConstantReads(IR::Program& program, const TessellationDataConstantBuffer& constants) {
    const Info& info = program.info;
    const SharpLocation recorded{info.tess_consts_ptr_base, info.tess_consts_dw};
    RegionWalker walker;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            // A read whose descriptor does not match yields an empty optional, which differs from
            // the recorded location and is skipped too.
            if (inst.GetOpcode() != Opcode::ReadConstBuffer || MatchSharp(inst) != recorded) {
                continue;
            }
            const IR::Value index = inst.Arg(1);
            ASSERT_MSG(index.IsImmediate(), "Tessellation constant read with dynamic index");
            const u32 word = index.GetU32();
            ASSERT_MSG(word <= LastTessConstantWord, "Read past end of TessConstantsBuffer");
            switch (word) {
            case 0:
                ASSERT(info.l_stage == SwStage::TessellationControl);
                inst.ReplaceUsesWith(IR::Value{constants.input_cp_stride});
                break;
            case 1:
                inst.ReplaceUsesWith(IR::Value{constants.output_cp_stride});
                break;
            case 2:
            case 3:
                // The walk has to come before the replacement, which takes away the uses it
                // follows. With the base folded to 0, an address such as base + id * stride
                // becomes an offset within its region.
                walker.Walk(inst, TessRegion::OutputControlPoints);
                inst.ReplaceUsesWith(IR::Value{0u});
                break;
            case 5:
                walker.Walk(inst, TessRegion::PatchConstants);
                inst.ReplaceUsesWith(IR::Value{0u});
                break;
            // The remaining words place no region, and their reads stay as they are.
            default:
                break;
            }
        }
    }
}

bool IsImmediate(const IR::Value& value, u32 expected) {
    return value.IsImmediate() && value.GetU32() == expected;
}

// The patch index within the guest's thread group is 0 for the host's one
// patch per invocation group; the output control point index is the
// invocation id.
void FoldHullInvocationInfo(IR::Program& program, const RuntimeInfo& runtime_info) {
    const bool passthrough = IsPassthroughHull(runtime_info.hs_info);
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            if (inst.GetOpcode() != Opcode::BitFieldUExtract) {
                continue;
            }
            const Inst* const packed = InstOf(inst.Arg(0), Opcode::GetAttributeU32);
            if (packed == nullptr || packed->Arg(0).GetAttribute() != IR::Attribute::PackedHullInvocationInfo) {
                continue;
            }
            // Offset 0 with 8 bits is the patch index, offset 8 with 5 bits the output control
            // point index; extracts of other fields are left alone.
            if (IsImmediate(inst.Arg(1), 0) && IsImmediate(inst.Arg(2), 8)) {
                inst.ReplaceUsesWith(IR::Value{0u});
            } else if (IsImmediate(inst.Arg(1), 8) && IsImmediate(inst.Arg(2), 5)) {
                // A passthrough hull has a single output control point, so its index can only be
                // 0.
                if (passthrough) {
                    inst.ReplaceUsesWith(IR::Value{0u});
                } else {
                    IR::IREmitter ir{inst};
                    inst.ReplaceUsesWith(ir.GetAttributeU32(IR::Attribute::InvocationId, 0));
                }
            }
        }
    }
}

} // namespace

// The order matters: locating the constants fills the location that folding compares against and
// the strides that the passthrough test needs. Constant propagation comes last to simplify the
// arithmetic around the folded values.
void TessellationPreprocess(IR::Program& program, RuntimeInfo& runtime_info) {
    const TessellationDataConstantBuffer constants = LocateConstants(program, runtime_info);
    FoldConstantReads(program, constants);
    if (program.info.l_stage == SwStage::TessellationControl) {
        FoldHullInvocationInfo(program, runtime_info);
    }
    ConstantPropagationPass(program.post_order_blocks);
}

TessRegion GetAttributeRegionKind(const Inst& inst, SwStage stage, const RuntimeInfo& runtime_info) {
    // The flags hold the sum of the region numbers added by the walks; 0 means that no region base
    // reached the address.
    const u64 sum = inst.Flags();
    if (sum == 0) {
        return TessRegion::InputControlPoints;
    }
    // In a passthrough hull a sum of 1 stands for the patch constants, not for the output control
    // points, and any other nonzero sum fails the assertion.
    if (stage == SwStage::TessellationControl && IsPassthroughHull(runtime_info.hs_info)) {
        ASSERT(sum == 1);
        return TessRegion::PatchConstants;
    }
    ASSERT(sum <= 2);
    return static_cast<TessRegion>(sum);
}

} // namespace Shader::Optimization
