// Completes an emit context into a module for tests that build a body by
// hand: main, the entry point and the execution modes a stage needs.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "spirv_test_support.h"

namespace SpirvTest {

using Shader::Backend::SPIRV::EmitContext;
using Shader::Backend::SPIRV::Id;

// Completes a context into a module of its stage with `body` as main.
inline std::vector<u32> FinishModule(EmitContext& ctx, spv::ExecutionModel model,
                                     const std::function<void(EmitContext&)>& body = {}, u32 local_size = 1) {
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
        ctx.AddExecutionMode(main, spv::ExecutionMode::LocalSize, local_size, 1, 1);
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

// A vertex stage drawing one triangle that covers the target at depth z,
// Param0 its clip position and Param1 the constant (0.25, 0.5, 0.75, 1).
inline std::vector<u32> CoveringTriangle(f32 z) {
    static std::array<u32, 16> no_user_data{};
    Shader::Info info(Shader::HwStage::Vertex, Shader::SwStage::Vertex, 0x55, 0, no_user_data);
    info.stores[static_cast<std::size_t>(Shader::IR::Attribute::Param0)] = 0xF;
    info.stores[static_cast<std::size_t>(Shader::IR::Attribute::Param1)] = 0xF;
    const Shader::RuntimeInfo runtime_info(Shader::HwStage::Vertex);
    const Shader::Profile profile{};
    Shader::Backend::Bindings bindings{};
    EmitContext c(profile, runtime_info, info, bindings);
    return FinishModule(c, spv::ExecutionModel::Vertex, [z](EmitContext& ctx) {
        const Id index = ctx.OpLoad(ctx.U32[1], ctx.vertex_index);
        const Id far = ctx.ConstF32(3.0f);
        const Id near = ctx.ConstF32(-1.0f);
        const Id x = ctx.OpSelect(ctx.F32[1], ctx.OpIEqual(ctx.U1[1], index, ctx.ConstU32(1)), far, near);
        const Id y = ctx.OpSelect(ctx.F32[1], ctx.OpIEqual(ctx.U1[1], index, ctx.ConstU32(2)), far, near);
        const Id position = ctx.OpCompositeConstruct(ctx.F32[4], x, y, ctx.ConstF32(z), ctx.ConstF32(1.0f));
        ctx.OpStore(ctx.output_position, position);
        ctx.OpStore(ctx.output_params[0].id, position);
        ctx.OpStore(ctx.output_params[1].id,
                    ctx.OpCompositeConstruct(ctx.F32[4], ctx.ConstF32(0.25f), ctx.ConstF32(0.5f), ctx.ConstF32(0.75f),
                                             ctx.ConstF32(1.0f)));
    });
}

// A stage whose module body a test builds by hand; Build validates it and
// keeps its words and text.
struct HandBuiltStage {
    explicit HandBuiltStage(Shader::HwStage hw = Shader::HwStage::Compute,
                            Shader::SwStage sw = Shader::SwStage::Compute)
        : info(hw, sw, 0x77, 0, user_data), runtime_info(hw) {}

    std::vector<u32> Build(spv::ExecutionModel model, const std::function<void(EmitContext&)>& body) {
        EmitContext ctx(profile, runtime_info, info, bindings);
        words = FinishModule(ctx, model, body);
        text = Disassemble(words);
        EXPECT_EQ(Validate(words), "") << text;
        return words;
    }

    std::array<u32, 16> user_data{};
    Shader::Info info;
    Shader::RuntimeInfo runtime_info;
    Shader::Profile profile{};
    Shader::Backend::Bindings bindings{};
    std::vector<u32> words;
    std::string text;
};

// The instruction the 32-bit shared-memory emitters read their flags from:
// an access of the guest's LDS (flags 0).
inline Shader::IR::Inst kLdsAccess{Shader::IR::Opcode::LoadSharedU32};

} // namespace SpirvTest
