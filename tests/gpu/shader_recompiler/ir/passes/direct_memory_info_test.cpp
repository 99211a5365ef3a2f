// Shader info collection with direct memory access switched on: a shader
// reading unflattened constants gets the page table and the fault buffer
// after the flat buffer. Its own program: the switch is read once.
#include <cstdlib>

#include "pass_fixture.h"
#include "shader_recompiler/ir/passes/shader_info_collection.h"

namespace PassTest {
namespace {

// Collects shader info for a program with one constant read and checks which buffers get appended.
// The environment variable is set before the first test runs, since the choice it makes holds for
// the whole process. Collect builds the program, marks the read as flattened or not, runs the pass
// and hands back the info for the tests to inspect.
struct SwitchOn : testing::Environment {
    void SetUp() override { ::setenv("KW_DIRECT_MEMORY_ACCESS", "yes", 1); }
};
// Registered during static initialisation, ahead of the test run; googletest takes ownership of
// the pointer.
const auto* const switch_on = testing::AddGlobalTestEnvironment(new SwitchOn);

Shader::Info& Collect(ProgramBuilder& b, bool flattened) {
    IR::IREmitter ir{*b.NewBlock()};
    const IR::U32 value = ir.ReadConst(ir.CompositeConstruct(ir.Imm32(0x1000u), ir.Imm32(0u)), ir.Imm32(4u));
    // Nonzero flags mark the read as flattened; zero leaves it to go through direct memory.
    value.InstRef()->SetFlags(u64{flattened ? 20u : 0u});
    ir.SetVectorReg(IR::VectorReg{0}, value);
    b.Code(b.program.blocks.front());
    b.Return();
    b.Seal();
    Shader::Optimization::CollectShaderInfoPass(b.program, Shader::Profile{});
    // The reference points into the builder, which must outlive it.
    return b.info;
}

TEST(DirectMemoryInfo, UnflattenedReadAppendsPageTableThenFaultBuffer) {
    ProgramBuilder b;
    b.info.pgm_hash = 0xABCD;
    testing::internal::CaptureStderr();
    const Shader::Info& info = Collect(b, false);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(info.buffers.size(), 3u);
    EXPECT_EQ(info.buffers[0].buffer_type, Shader::BufferType::Flatbuf);
    EXPECT_EQ(info.buffers[1].buffer_type, Shader::BufferType::BdaPagetable);
    EXPECT_EQ(info.buffers[1].used_types, IR::Type::U64);
    EXPECT_TRUE(info.buffers[1].is_written);
    EXPECT_EQ(info.buffers[2].buffer_type, Shader::BufferType::FaultBuffer);
    EXPECT_EQ(info.buffers[2].used_types, IR::Type::U32);
    EXPECT_TRUE(info.uses_dma);
    EXPECT_EQ(info.readconst_types, 0b11u);
    const std::string line = "Enabling DMA for shader 0xabcd";
    const auto at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    // A second search from just past the first hit shows that the line is logged once.
    EXPECT_EQ(log.find(line, at + 1), std::string::npos);
    EXPECT_NE(log.find("[Render] <Error>"), std::string::npos) << log;
}

TEST(DirectMemoryInfo, FlattenedReadsNeedNoDirectAccess) {
    ProgramBuilder b;
    const Shader::Info& info = Collect(b, true);
    ASSERT_EQ(info.buffers.size(), 1u);
    EXPECT_FALSE(info.uses_dma);
}

} // namespace
} // namespace PassTest
