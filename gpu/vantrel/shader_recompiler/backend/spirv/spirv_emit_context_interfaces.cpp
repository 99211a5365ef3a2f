// The stage interfaces: built-in and generic inputs and outputs of every
// stage, and the push block ahead of them.
#include "common/assert.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {

bool Reads(const Info& info, IR::Attribute attribute) {
    return info.loads[static_cast<std::size_t>(attribute)] != 0;
}

} // namespace

void EmitContext::DefineInterfaces() {
    DefinePushDataBlock();
    DefineInputs();
    DefineOutputs();
}

void EmitContext::DefineInputs() {
    if (info.uses_lane_id) {
        subgroup_local_invocation_id = DefineInput(U32[1], {}, spv::BuiltIn::SubgroupLocalInvocationId);
        Decorate(subgroup_local_invocation_id, spv::Decoration::Flat);
    }
    if (Reads(info, IR::Attribute::SubgroupLtMask)) {
        subgroup_mask_lt = DefineInput(U32[4], {}, spv::BuiltIn::SubgroupLtMask);
        Decorate(subgroup_mask_lt, spv::Decoration::Flat);
    }
    switch (l_stage) {
    case SwStage::Compute:
        if (Reads(info, IR::Attribute::WorkgroupId) || Reads(info, IR::Attribute::WorkgroupIndex)) {
            workgroup_id = DefineInput(U32[3], {}, spv::BuiltIn::WorkgroupId);
        }
        if (Reads(info, IR::Attribute::WorkgroupIndex)) {
            num_workgroups_id = DefineInput(U32[3], {}, spv::BuiltIn::NumWorkgroups);
        }
        if (Reads(info, IR::Attribute::LocalInvocationId)) {
            local_invocation_id = DefineInput(U32[3], {}, spv::BuiltIn::LocalInvocationId);
        }
        if (info.loads[static_cast<std::size_t>(IR::Attribute::LocalInvocationIndex)] & 1) {
            local_invocation_index = DefineInput(U32[1], {}, spv::BuiltIn::LocalInvocationIndex);
        }
        break;
    default:
        break;
    }
}

void EmitContext::DefineOutputs() {}

} // namespace Shader::Backend::SPIRV
