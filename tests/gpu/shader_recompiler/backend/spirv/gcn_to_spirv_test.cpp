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

    std::vector<u32> Run(const std::vector<u32>& code, std::initializer_list<IR::Attribute> stores,
                         std::initializer_list<IR::Attribute> loads = {}) {
        IR::Program program = TranslateProgram(code, pools, info, runtime_info, profile);
        for (const IR::Attribute attribute : stores) {
            program.info.stores[static_cast<std::size_t>(attribute)] = 0xF;
        }
        for (const IR::Attribute attribute : loads) {
            program.info.loads[static_cast<std::size_t>(attribute)] = 0xF;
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

// A compute shader with 64 threads: its V# read from a table that user data
// s[0:1] points to (so flattening and its walker bind the buffer), each
// thread's id written to LDS, a barrier, the mirrored thread's id read back,
// the own id added four times in a scalar loop, and the sum stored at the
// thread's dword. Thread t writes (63 - t) + 4t.
TEST(GcnToSpirv, ComputeShaderWritesItsBuffer) {
    Compiled cs(HwStage::Compute, SwStage::Compute);
    const u64 base = 0x40000;
    const std::array<u32, 4> sharp{static_cast<u32>(base), static_cast<u32>(base >> 32), 256, 0x27FAC};
    cs.user_data[0] = static_cast<u32>(reinterpret_cast<std::uintptr_t>(sharp.data()));
    cs.user_data[1] = static_cast<u32>(reinterpret_cast<std::uintptr_t>(sharp.data()) >> 32);
    cs.runtime_info.num_user_data = 2;
    cs.runtime_info.cs_info.workgroup_size = {64, 1, 1};
    cs.runtime_info.cs_info.shared_memory_size = 256;
    cs.info.shared_types = IR::Type::U32;
    // The device's limit: the LDS stays workgroup memory.
    cs.profile.max_shared_memory_size = 32768;
    const std::vector<u32> compute = cs.Run(
        Program({smrd(Opcode::S_LOAD_DWORDX4, 4, 0, 0),                       // 8
                 sop1(Opcode::S_MOV_B32, 8, Int(4)),                          // 12
                 vop2(Opcode::V_LSHLREV_B32, 1, Int(2), 0),                   // 16
                 ds(Opcode::DS_WRITE_B32, {.addr = 1, .data0 = 0}),           // 20
                 sopp(Opcode::S_WAITCNT), sopp(Opcode::S_BARRIER),            // 28, 32
                 vop2(Opcode::V_SUB_I32, 2, Int(63), 0),                      // 36
                 vop2(Opcode::V_LSHLREV_B32, 2, Int(2), 2),                   // 40
                 ds(Opcode::DS_READ_B32, {.vdst = 3, .addr = 2}),             // 44
                 sopp(Opcode::S_WAITCNT),                                     // 52
                 vop2(Opcode::V_ADD_I32, 3, V(3), 0),                         // 56: loop
                 sop2(Opcode::S_SUB_U32, 8, 8, Int(1)),                       // 60
                 sopc(Opcode::S_CMP_LG_U32, 8, Zero),                         // 64
                 branch(Opcode::S_CBRANCH_SCC1, 68, 56),                      // 68
                 mubuf(Opcode::BUFFER_STORE_DWORD, {.vdata = 3, .vaddr = 1, .srsrc = 4, .offen = true}), // 72
                 sopp(Opcode::S_ENDPGM)}),
        {}, {IR::Attribute::LocalInvocationId});
    ASSERT_EQ(cs.info.buffers.size(), 1u);
    EXPECT_EQ(cs.info.buffers[0].sharp_dw, (std::array<u16, 4>{16, 17, 18, 19})) << "read from the flat buffer";
    EXPECT_TRUE(cs.info.buffers[0].is_written);
    EXPECT_EQ(cs.info.flattened_ud_buf.size(), 20u);
    const SpirvTest::ComputeRun run = SpirvTest::RunCompute(compute, 1, {std::vector<u32>(64, 0)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.layer_messages.empty()) << run.err;
    ASSERT_EQ(run.buffers.size(), 1u);
    std::vector<u32> expected(64);
    for (u32 t = 0; t < 64; ++t) {
        expected[t] = 63 + 3 * t;
    }
    EXPECT_EQ(run.buffers[0], expected);
}

} // namespace
