// The interpolated-integer fix: truncations of parameter reads are scaled
// by 1 + 2^-16, nothing else is touched, and at most 32 shaders are
// reported in the life of the process (its own test program).
#include <bit>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "pass_fixture.h"
#include "shader_recompiler/ir/passes/interpolated_integer_pass.h"

namespace {

using namespace PassTest;
using IR::Opcode;

// Builds one-block programs by hand, runs the integer fix over them and reads back the operands of
// the truncating instructions. Fixture sets up the block; a test appends instructions, seals the
// program and calls the pass. Reports go to standard output, which the tests capture and count.
// Since the report limit belongs to the process, the first test adds its count to a shared total
// that the second takes into account.
struct Fixture {
    Fixture() {
        block = b.NewBlock();
        b.Code(block);
        b.Return();
    }
    IR::Inst* Add(Opcode op, std::initializer_list<IR::Value> args) { return &*block->AppendNewInst(op, args); }
    IR::Inst* Attribute(IR::Attribute attribute) {
        return Add(Opcode::GetAttribute, {IR::Value{attribute}, IR::Value{0u}, IR::Value{0u}});
    }

    ProgramBuilder b;
    IR::Block* block;
};

// Reports this program has seen so far.
std::size_t reports_seen = 0;

std::size_t Lines(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

TEST(InterpolatedIntegerPass, ScalesTruncatedParameterReadsOnly) {
    Fixture f;
    f.b.info.pgm_hash = 0xABCDEF12;
    IR::Inst* param = f.Attribute(IR::Attribute::Param0);
    IR::Inst* convert = f.Add(Opcode::ConvertS32F32, {IR::Value{param}});
    // Shares the read with convert, yet must go on reading it unscaled: the multiply replaces
    // convert's operand, not the read itself.
    IR::Inst* other_use = f.Add(Opcode::FPAdd32, {IR::Value{param}, IR::Value{1.0f}});
    IR::Inst* floor = f.Add(Opcode::FPFloor32, {IR::Value{f.Attribute(IR::Attribute::Param31)}});
    IR::Inst* position = f.Attribute(IR::Attribute::Position0);
    IR::Inst* not_param = f.Add(Opcode::ConvertU32F32, {IR::Value{position}});
    // A truncation, but of a sum and not directly of a parameter read.
    IR::Inst* not_read = f.Add(Opcode::FPTrunc32, {IR::Value{other_use}});
    f.b.Seal();
    testing::internal::CaptureStdout();
    Shader::Optimization::InterpolatedIntegerPass(f.b.program);
    const std::string out = testing::internal::GetCapturedStdout();
    reports_seen += Lines(out, "Shader: interpolated integer fix");

    for (IR::Inst* fixed : {convert, floor}) {
        const IR::Value arg = fixed->Arg(0);
        ASSERT_FALSE(arg.IsImmediate());
        EXPECT_EQ(arg.InstRef()->GetOpcode(), Opcode::FPMul32);
        // 1.0f is 0x3F800000 and a step in the last place is 2^-23, so 0x80 adds 128 * 2^-23 =
        // 2^-16.
        EXPECT_EQ(std::bit_cast<u32>(arg.InstRef()->Arg(1).GetF32()), 0x3F800080u);
    }
    EXPECT_EQ(convert->Arg(0).InstRef()->Arg(0).InstRef(), param);
    EXPECT_EQ(other_use->Arg(0).InstRef(), param);
    EXPECT_EQ(not_param->Arg(0).InstRef(), position);
    EXPECT_EQ(not_read->Arg(0).InstRef(), other_use);
    // The 2 are convert and floor; the hash is padded to sixteen digits.
    EXPECT_EQ(out, "Shader: interpolated integer fix, 2 truncations in 00000000abcdef12\n");
    // What the scale is for: an interpolant a hair below 3 still truncates to 3.
    EXPECT_EQ(static_cast<int>(2.99997f * std::bit_cast<f32>(0x3F800080u)), 3);
}

TEST(InterpolatedIntegerPass, UnpatchedShadersAreSilentAndReportsStopAt32) {
    {
        Fixture quiet;
        // The operand is a constant, so there is nothing to scale and nothing to report.
        quiet.Add(Opcode::ConvertS32F32, {IR::Value{0.5f}});
        quiet.b.Seal();
        testing::internal::CaptureStdout();
        Shader::Optimization::InterpolatedIntegerPass(quiet.b.program);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    // 40 more shaders with a fix on four threads: every one is patched, and
    // reports stop at 32 in all.
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    // Shared by the threads, hence atomic; the programs themselves are local to an iteration.
    std::atomic<u32> patched{0};
    for (u32 t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (u32 k = 0; k < 10; ++k) {
                Fixture f;
                IR::Inst* convert = f.Add(Opcode::ConvertS32F32, {IR::Value{f.Attribute(IR::Attribute::Param3)}});
                f.b.Seal();
                Shader::Optimization::InterpolatedIntegerPass(f.b.program);
                patched += convert->Arg(0).InstRef()->GetOpcode() == Opcode::FPMul32 ? 1 : 0;
            }
        });
    }
    for (std::thread& thread : threads) {
        // The threads must be done before the capture ends, or their reports and counts would be
        // incomplete.
        thread.join();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(patched.load(), 40u);
    // With one report from the first test, 31 remain for these shaders; run on its own, this test
    // starts from zero and sees 32.
    EXPECT_EQ(Lines(out, "Shader: interpolated integer fix, 1 truncations in ") + reports_seen, 32u) << out;
}

} // namespace
