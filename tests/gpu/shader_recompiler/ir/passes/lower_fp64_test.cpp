// Fp64 lowering: the twins of 64-bit operations, and the narrowing and
// widening between an f32 and a double's halves, evaluated lane by lane.
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "pass_fixture.h"
#include "shader_recompiler/ir/passes/lower_fp64_pass.h"

namespace {

using namespace PassTest;
using IR::Opcode;

// Runs `body` (reading v1 and v2, writing v3) over up to 64 lanes of inputs.
std::vector<u32> RunLanes(const std::vector<std::array<u32, 2>>& inputs,
                          const std::function<IR::U32(IR::IREmitter&, const IR::U32&, const IR::U32&)>& body) {
    // The syntax list stores the block's pointer, so Code and Return can be pushed before the
    // block is filled. `inputs` must fit in one wave: each entry takes the lane of its index, and
    // longer lists have to be split by the caller.
    ProgramBuilder b;
    IR::Block* block = b.NewBlock();
    b.Code(block);
    b.Return();
    IR::IREmitter ir{*block};
    ir.SetVectorReg(IR::VectorReg{3}, body(ir, ir.GetVectorReg(IR::VectorReg{1}), ir.GetVectorReg(IR::VectorReg{2})));
    b.Seal();
    WaveState state = StartState();
    for (std::size_t lane = 0; lane < inputs.size(); ++lane) {
        state.vgpr[1][lane] = inputs[lane][0];
        state.vgpr[2][lane] = inputs[lane][1];
    }
    const WaveState out = Evaluate(b.program, state);
    // Lanes past the inputs run as well and are cut off here, so result k belongs to input k.
    return {out.vgpr[3].begin(), out.vgpr[3].begin() + static_cast<std::ptrdiff_t>(inputs.size())};
}

std::vector<u32> Narrow(const std::vector<std::array<u32, 2>>& doubles) {
    return RunLanes(doubles, [](IR::IREmitter& ir, const IR::U32& low, const IR::U32& high) {
        // The low half goes first, matching the order in Halves. The result is handed back as raw
        // bits, which keeps NaNs and the sign of zero comparable.
        const IR::Value f = Shader::Optimization::PackedF64ToF32(ir, ir.CompositeConstruct(low, high));
        return ir.BitCast<IR::U32, IR::F32>(IR::F32{f});
    });
}

std::array<u32, 2> Halves(f64 value) {
    const u64 bits = std::bit_cast<u64>(value);
    // Low word first: 1.0 is 0x3FF0000000000000 and gives {0x00000000, 0x3FF00000}.
    return {static_cast<u32>(bits), static_cast<u32>(bits >> 32)};
}

TEST(LowerFp64, NarrowingIncludingOutOfRangeAndNaN) {
    constexpr f64 inf = std::numeric_limits<f64>::infinity();
    struct Case {
        std::array<u32, 2> halves;
        u32 expected;
    };
    // Values past the f32 range become infinity (3.5e38 is just above the largest float, about
    // 3.4028e38). Those below the smallest normal float, about 1.18e-38, become zero with their
    // sign kept, so 1e-40 gives 0 and not a subnormal. The NaN with halves {1, 0x7FF00000} has its
    // only mantissa bit in the low half; a plain cut to 23 bits would lose it and leave infinity,
    // where a quiet NaN is expected.
    const Case cases[]{
        {{0x00000000, 0x3FF00000}, 0x3F800000},        {Halves(-2.5), std::bit_cast<u32>(-2.5f)},
        {Halves(0.0), 0x00000000},                     {Halves(-0.0), 0x80000000},
        {Halves(inf), 0x7F800000},                     {Halves(-inf), 0xFF800000},
        {Halves(1e-300), 0x00000000},                  {Halves(-1e-300), 0x80000000},
        {Halves(1e300), 0x7F800000},                   {Halves(-1e300), 0xFF800000},
        {Halves(3.5e38), 0x7F800000},                  {Halves(1e-40), 0x00000000},
        {{0x00000001, 0x7FF00000}, 0x7FC00000},        {{0x00000000, 0xFFF80000}, 0xFFC00000},
        {Halves(65504.0), std::bit_cast<u32>(65504.0f)},
    };
    std::vector<std::array<u32, 2>> inputs;
    for (const Case& c : cases) {
        inputs.push_back(c.halves);
    }
    const std::vector<u32> out = Narrow(inputs);
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        EXPECT_EQ(out[k], cases[k].expected) << "case " << k;
    }
}

TEST(LowerFp64, WideningAndEveryNormalFloatRoundTrips) {
    const std::vector<u32> one = RunLanes({{std::bit_cast<u32>(1.0f), 0}}, [](IR::IREmitter& ir, const IR::U32& f,
                                                                               const IR::U32&) {
        const IR::Value halves = Shader::Optimization::F32ToPackedF64(ir, ir.BitCast<IR::F32, IR::U32>(f));
        ir.SetVectorReg(IR::VectorReg{4}, IR::U32{ir.CompositeExtract(halves, 0)});
        return IR::U32{ir.CompositeExtract(halves, 1)};
    });
    // The exponent is rebiased from 127 to 1023, which is 0x3FF at the top of the high half.
    EXPECT_EQ(one[0], 0x3FF00000u);

    // Normal floats of every exponent, both signs, a spread of mantissas;
    // zeros and infinities too.
    std::vector<u32> floats{0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x00800000, 0x7F7FFFFF};
    // Exponent 0 is skipped because narrowing turns subnormals into zero, so they would not come
    // back.
    for (u32 e = 1; e < 255; ++e) {
        for (const u32 m : {0u, 1u, 0x400000u, 0x7FFFFFu, (e * 0x9E3779B9u) & 0x7FFFFFu}) {
            // The sign follows the exponent's low bit: e = 127 with m = 0 gives 0xBF800000
            // (-1.0f), e = 128 gives 0x40000000 (2.0f).
            floats.push_back((e << 23) | m | ((e & 1) << 31));
        }
    }
    // The 6 + 254 * 5 = 1276 floats go through in batches of one wave; with 64 lanes that is 20
    // runs, the last of 60 lanes.
    for (std::size_t at = 0; at < floats.size(); at += ShaderTest::WaveSize) {
        std::vector<std::array<u32, 2>> lanes;
        for (std::size_t k = at; k < std::min(floats.size(), at + ShaderTest::WaveSize); ++k) {
            lanes.push_back({floats[k], 0});
        }
        const std::vector<u32> back = RunLanes(lanes, [](IR::IREmitter& ir, const IR::U32& f, const IR::U32&) {
            const IR::Value halves = Shader::Optimization::F32ToPackedF64(ir, ir.BitCast<IR::F32, IR::U32>(f));
            return ir.BitCast<IR::U32, IR::F32>(IR::F32{Shader::Optimization::PackedF64ToF32(ir, halves)});
        });
        for (std::size_t k = 0; k < lanes.size(); ++k) {
            ASSERT_EQ(back[k], lanes[k][0]) << std::hex << lanes[k][0];
        }
    }
}

TEST(LowerFp64, OperationsBecomeTheirTwinsAndConversionsVanish) {
    ProgramBuilder b;
    IR::Block* block = b.NewBlock();
    b.Code(block);
    b.Return();
    // Instructions are appended raw, and their pointers are kept across the pass, so the checks
    // rely on opcodes and arguments being changed in place.
    const auto add = [&](Opcode op, std::initializer_list<IR::Value> args) {
        return &*block->AppendNewInst(op, args);
    };
    IR::Inst* widened = add(Opcode::ConvertF64F32, {IR::Value{2.0f}});
    // One operand is a converted value and the other a 64-bit immediate; the pass has to bring
    // both to f32.
    IR::Inst* less = add(Opcode::FPOrdLessThan64, {IR::Value{widened}, IR::Value{1.0}});
    IR::Inst* sum = add(Opcode::FPAdd64, {IR::Value{widened}, IR::Value{widened}});
    IR::Inst* narrowed = add(Opcode::ConvertF32F64, {IR::Value{sum}});
    IR::Inst* store = add(Opcode::SetVectorRegister, {IR::Value{IR::VectorReg{5}}, IR::Value{narrowed}});
    b.Seal();
    Shader::Optimization::LowerFp64ToFp32(b.program);
    EXPECT_EQ(less->GetOpcode(), Opcode::FPOrdLessThan32);
    EXPECT_EQ(sum->GetOpcode(), Opcode::FPAdd32);
    // The widening of the immediate 2.0f is gone, so the comparison holds the f32 immediate
    // itself.
    EXPECT_TRUE(less->Arg(0).IsImmediate());
    EXPECT_EQ(less->Arg(0).GetF32(), 2.0f);
    EXPECT_EQ(less->Arg(1).Type(), IR::Type::F32);
    EXPECT_EQ(less->Arg(1).GetF32(), 1.0f);
    // The sum already yields an f32, so the store bypasses the narrowing and refers to the sum
    // directly.
    EXPECT_EQ(store->Arg(1).InstRef(), sum);
}

} // namespace
