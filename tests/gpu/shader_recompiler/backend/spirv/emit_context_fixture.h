// Completes an emit context into a module for tests that build a body by
// hand: main, the entry point and the execution modes a stage needs.
#pragma once

#include <functional>
#include <vector>

#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace SpirvTest {

using Shader::Backend::SPIRV::EmitContext;
using Shader::Backend::SPIRV::Id;

// Completes a context into a module of its stage with `body` as main.
inline std::vector<u32> FinishModule(EmitContext& ctx, spv::ExecutionModel model,
                        const std::function<void(EmitContext&)>& body = {}) {
    const Id main = ctx.OpFunction(ctx.void_id, spv::FunctionControlMask::MaskNone, ctx.TypeFunction(ctx.void_id));
    ctx.current_label = ctx.AddLabel();
    if (body) {
        body(ctx);
    }
    ctx.OpReturn();
    ctx.OpFunctionEnd();
    ctx.AddEntryPoint(model, main, "main", ctx.interfaces);
    switch (model) {
    case spv::ExecutionModel::GLCompute:
        ctx.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 1, 1, 1);
        break;
    case spv::ExecutionModel::Fragment:
        ctx.AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
        break;
    case spv::ExecutionModel::Geometry:
        ctx.AddCapability(spv::Capability::Geometry);
        ctx.AddExecutionMode(main, spv::ExecutionMode::InputTrianglesAdjacency);
        ctx.AddExecutionMode(main, spv::ExecutionMode::OutputTriangleStrip);
        ctx.AddExecutionMode(main, spv::ExecutionMode::OutputVertices, 3);
        ctx.AddExecutionMode(main, spv::ExecutionMode::Invocations, 1);
        break;
    case spv::ExecutionModel::TessellationControl:
        ctx.AddCapability(spv::Capability::Tessellation);
        ctx.AddExecutionMode(main, spv::ExecutionMode::OutputVertices, Shader::Backend::SPIRV::HullOutputVertices(ctx.runtime_info));
        break;
    default:
        break;
    }
    return ctx.Assemble();
}

} // namespace SpirvTest
