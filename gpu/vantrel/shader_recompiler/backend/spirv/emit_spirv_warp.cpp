// Values exchanged between the lanes of a subgroup (the guest's wave). Every
// instruction runs at subgroup scope.
#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

namespace {

// A 64-bit lane mask widened to the SPIR-V ballot form (low, high, 0, 0).
Id BallotOf(EmitContext& ctx, Id mask) {
    const Id words = ctx.OpBitcast(ctx.U32[2], mask);
    return ctx.OpCompositeConstruct(ctx.U32[4], ctx.OpCompositeExtract(ctx.U32[1], words, 0),
                                    ctx.OpCompositeExtract(ctx.U32[1], words, 1), ctx.u32_zero_value,
                                    ctx.u32_zero_value);
}

// The lane's index in the subgroup; the input is declared when the first
// emitter needs it.
Id LaneIndex(EmitContext& ctx) {
    if (!ctx.subgroup_local_invocation_id) {
        ctx.AddCapability(spv::Capability::GroupNonUniform);
        ctx.subgroup_local_invocation_id =
            ctx.DefineInput(ctx.U32[1], {}, spv::BuiltIn::SubgroupLocalInvocationId);
        if (ctx.l_stage == SwStage::Fragment) {
            ctx.Decorate(ctx.subgroup_local_invocation_id, spv::Decoration::Flat);
        }
    }
    return ctx.OpLoad(ctx.U32[1], ctx.subgroup_local_invocation_id);
}

} // namespace

Id SubgroupScope(EmitContext& ctx) {
    return ctx.ConstU32(static_cast<u32>(spv::Scope::Subgroup));
}

Id EmitLaneId(EmitContext& ctx) {
    return LaneIndex(ctx);
}

Id EmitReadFirstLane(EmitContext& ctx, Id value) {
    return ctx.OpGroupNonUniformBroadcastFirst(ctx.U32[1], SubgroupScope(ctx), value);
}

Id EmitReadLane(EmitContext& ctx, Id value, Id lane) {
    return ctx.OpGroupNonUniformBroadcast(ctx.U32[1], SubgroupScope(ctx), value, lane);
}

// The register's previous value in every lane but `lane`, which takes the
// new value: a lane write that survives lane-read forwarding changes one
// lane only.
Id EmitWriteLane(EmitContext& ctx, Id previous, Id value, Id lane) {
    ctx.AddCapability(spv::Capability::GroupNonUniform);
    const Id is_lane = ctx.OpIEqual(ctx.U1[1], LaneIndex(ctx), lane);
    return ctx.OpSelect(ctx.U32[1], is_lane, value, previous);
}

Id EmitQuadBroadcast(EmitContext& ctx, Id value, Id index) {
    return ctx.OpGroupNonUniformQuadBroadcast(ctx.U32[1], SubgroupScope(ctx), value, index);
}

Id EmitShuffle(EmitContext& ctx, Id value, Id lane) {
    return ctx.OpGroupNonUniformShuffle(ctx.U32[1], SubgroupScope(ctx), value, lane);
}

Id EmitShuffleXor(EmitContext& ctx, Id value, Id mask) {
    return ctx.OpGroupNonUniformShuffleXor(ctx.U32[1], SubgroupScope(ctx), value, mask);
}

Id EmitGroupAny(EmitContext& ctx, Id predicate) {
    return ctx.OpGroupNonUniformAny(ctx.U1[1], SubgroupScope(ctx), predicate);
}

// Lanes 0 to 63 as a u64; lanes from 64 on are not represented.
Id EmitBallot(EmitContext& ctx, Id predicate) {
    const Id ballot = ctx.OpGroupNonUniformBallot(ctx.U32[4], SubgroupScope(ctx), predicate);
    return ctx.OpBitcast(ctx.U64, ctx.OpVectorShuffle(ctx.U32[2], ballot, ballot, 0, 1));
}

// The lowest set bit of a 64-bit lane mask, 0xFFFFFFFF when none is: plain
// arithmetic on the mask, which may hold lanes the subgroup does not have.
Id EmitBallotFindLsb(EmitContext& ctx, Id mask) {
    return EmitFindILsb64(ctx, mask);
}

Id EmitInverseBallot(EmitContext& ctx, Id mask) {
    return ctx.OpGroupNonUniformInverseBallot(ctx.U1[1], SubgroupScope(ctx), BallotOf(ctx, mask));
}

Id EmitWarpId(EmitContext&) {
    UNREACHABLE();
}

} // namespace Shader::Backend::SPIRV
