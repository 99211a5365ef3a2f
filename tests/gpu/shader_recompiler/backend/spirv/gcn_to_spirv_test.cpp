// The whole recompiler, from GCN words through the driver's passes to the
// emitted module, validated and drawn on the device. The shader's stage
// interface (what it reads and writes) is filled by the test.
#include <gtest/gtest.h>

#include <bit>

#include "gcn_words.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/recompiler.h"
#include "spirv_test_support.h"

namespace {

using namespace Shader;
using namespace GcnWords;

struct Compiled {
    Compiled(HwStage hw, SwStage sw) : info(hw, sw, 0x5150, 0, user_data), runtime_info(hw) {}

    std::vector<u32> Run(const std::vector<u32>& code, std::initializer_list<IR::Attribute> stores) {
        IR::Program program = TranslateProgram(code, pools, info, runtime_info, profile);
        for (const IR::Attribute attribute : stores) {
            program.info.stores[static_cast<std::size_t>(attribute)] = 0xF;
        }
        Backend::Bindings bindings{};
        const std::vector<u32> words = Backend::SPIRV::EmitSPIRV(profile, runtime_info, program, bindings);
        EXPECT_EQ(SpirvTest::Validate(words), "") << SpirvTest::Disassemble(words);
        return words;
    }

    std::array<u32, 16> user_data{};
    Pools pools;
    Info info;
    RuntimeInfo runtime_info;
    Profile profile{};
};

std::vector<u32> Program(std::initializer_list<Words> body) {
    std::vector<u32> code = Assemble({sop1(Opcode::S_MOV_B32, VccHi, Lit) + 0x1234u});
    const std::vector<u32> rest = Assemble(body);
    code.insert(code.end(), rest.begin(), rest.end());
    return code;
}

// A vertex shader placing vertex 0 at (-1, -1), 1 at (3, -1) and 2 at
// (-1, 3), and a pixel shader exporting (1, 0.5, 0.5, 1) to target 0.
TEST(GcnToSpirv, VertexAndPixelPairDrawsItsPixels) {
    Compiled vs(HwStage::Vertex, SwStage::Vertex);
    const std::vector<u32> vertex = vs.Run(
        Program({vop1(Opcode::V_MOV_B32, 3, Lit) + std::bit_cast<u32>(3.0f),
                 vopc(Opcode::V_CMP_EQ_U32, Int(1), 0),
                 vop2(Opcode::V_CNDMASK_B32, 1, NegOne, 3), vopc(Opcode::V_CMP_EQ_U32, Int(2), 0),
                 vop2(Opcode::V_CNDMASK_B32, 2, NegOne, 3), vop1(Opcode::V_MOV_B32, 4, Zero),
                 vop1(Opcode::V_MOV_B32, 5, One), exp({.target = 12, .vsrc = {1, 2, 4, 5}, .done = true}),
                 sopp(Opcode::S_ENDPGM)}),
        {IR::Attribute::Position0});
    Compiled ps(HwStage::Fragment, SwStage::Fragment);
    auto& target = ps.runtime_info.fs_info.color_buffers[0];
    target.export_format = 9; // 32_ABGR
    target.data_format = static_cast<u32>(AmdGpu::DataFormat::Format32_32_32_32);
    target.num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
    const std::vector<u32> pixel = ps.Run(Program({vop1(Opcode::V_MOV_B32, 0, One), vop1(Opcode::V_MOV_B32, 1, Half),
                                                   exp({.target = 0, .vsrc = {0, 1, 1, 0}, .done = true, .vm = true}),
                                                   sopp(Opcode::S_ENDPGM)}),
                                          {IR::Attribute::RenderTarget0});
    const SpirvTest::FragmentRun run = SpirvTest::RunFragment(vertex, pixel, 4, 4);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.layer_messages.empty()) << run.err;
    ASSERT_EQ(run.pixels.size(), 16u);
    for (const auto& p : run.pixels) {
        EXPECT_EQ(std::bit_cast<f32>(p[0]), 1.0f);
        EXPECT_EQ(std::bit_cast<f32>(p[1]), 0.5f);
        EXPECT_EQ(std::bit_cast<f32>(p[2]), 0.5f);
        EXPECT_EQ(std::bit_cast<f32>(p[3]), 1.0f);
    }
}

} // namespace
