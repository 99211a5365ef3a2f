// The emitter: insertion order, dispatch by count, width and type, the
// failure reports, the fixed sequences of Condition and the sRGB helper, and
// what the VCC condition computes on a wave.
#include <bit>
#include <vector>

#include <gtest/gtest.h>

#include "compile_failure.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/position.h"
#include "shader_recompiler/ir/reinterpret.h"
#include "shader_recompiler/pools.h"
#include "wave_evaluator.h"

namespace {

using namespace Shader::IR;

// Each test gets a fresh pool, one empty block and an emitter that appends to it. The pool comes
// first because the block is made from it, and the emitter refers to the block.
struct EmitterTest : testing::Test {
    Shader::Pools pools;
    Block* block = pools.block_pool.Create(pools.inst_pool);
    IREmitter ir{*block};

    std::vector<Opcode> Ops() const {
        std::vector<Opcode> ops;
        for (const Inst& inst : *block) {
            ops.push_back(inst.GetOpcode());
        }
        return ops;
    }
    // Pointers in block order, so a test can check the operands of the instruction at a known
    // position in the sequence.
    std::vector<Inst*> Insts() const {
        std::vector<Inst*> insts;
        for (Inst& inst : *block) {
            insts.push_back(&inst);
        }
        return insts;
    }
    // These helpers emit into the block as well as returning a value. Tests that count
    // instructions or compare the opcode list have to call them before taking the count, or clear
    // the block afterwards.
    U32 U32Reg(u32 n) { return ir.GetScalarReg(ScalarReg{n}); }
    F32 F32Reg(u32 n) { return ir.GetVectorReg<F32>(VectorReg{n}); }
    F64 F64Val() { return F64{ir.ConvertUToF(64, 32, U32Reg(0))}; }
    // The language does not fix which of the two register reads is emitted first, so no test
    // should depend on their order.
    U64 U64Val() { return ir.PackUint2x32(ir.CompositeConstruct(U32Reg(0), U32Reg(1))); }
};

TEST_F(EmitterTest, BuildersAtAnInstructionInsertBeforeItInCallOrder) {
    ir.Prologue();
    ir.Epilogue();
    // Built at an instruction, not at a block: the insertion point stays in front of the Epilogue,
    // so each new instruction lands after the previous one and still before it.
    IREmitter at_epilogue{block->back()};
    const U32 lane = at_epilogue.LaneId();
    const U32 sum = U32{at_epilogue.IAdd(lane, at_epilogue.Imm32(1u))};
    at_epilogue.SetVectorReg(VectorReg{3}, sum);
    EXPECT_EQ(Ops(), (std::vector{Opcode::Prologue, Opcode::LaneId, Opcode::IAdd32, Opcode::SetVectorRegister,
                                  Opcode::Epilogue}));
    EXPECT_EQ(sum.InstRef()->Arg(0).InstRef(), lane.InstRef());
    // The one use is the add. The immediate 1 is an operand without an instruction of its own,
    // which is why the list above has nothing for it.
    EXPECT_EQ(lane.InstRef()->UseCount(), 1u);
}

TEST_F(EmitterTest, DwordCountsPickTheVectorForms) {
    // Bits are set at both ends of the word, so a copy through 32 bits would lose the upper part
    // and fail the flags check.
    const BufferInstInfo info{.raw = 0x1234'0000'0000'00abull};
    const Value handle = ir.Imm32(0u);
    const Value address = ir.Imm32(16u);
    const Value loaded = ir.LoadBufferU32(4, handle, address, info);
    // The count alone picks the opcode and with it the result type: four gives the x4 form and
    // U32x4.
    EXPECT_EQ(loaded.InstRef()->GetOpcode(), Opcode::LoadBufferU32x4);
    EXPECT_EQ(loaded.Type(), Type::U32x4);
    // The whole 64-bit info word arrives as the flags.
    EXPECT_EQ(loaded.InstRef()->Flags(), info.raw);
    EXPECT_EQ(ir.LoadBufferF32(3, handle, address, info).Type(), Type::F32x3);
    // The value passed is a U32x4, but the count of two decides, so the x2 store is emitted.
    ir.StoreBufferU32(2, handle, address, loaded, info);
    EXPECT_EQ(block->back().GetOpcode(), Opcode::StoreBufferU32x2);

    for (const int count : {0, 5}) {
        const u64 before = block->size();
        ExpectFails("ir_emitter_memory.cpp", "LoadBufferU32",
                    fmt::format("Unreachable code!\nInvalid number of dwords {}", count),
                    [&] { (void)ir.LoadBufferU32(count, handle, address, info); });
        // The count is checked before anything is emitted, so a refused load leaves no half-built
        // instruction behind.
        EXPECT_EQ(block->size(), before);
    }
}

TEST_F(EmitterTest, WidthDispatchAndMismatchReports) {
    const F32 f32 = F32Reg(0);
    const F64 f64 = F64Val();
    // Taken after both operands exist, since making them emits instructions. The two refused calls
    // below must add none.
    const u64 before = block->size();
    ExpectFails("ir_emitter_arith.cpp", "FPAdd", "Unreachable code!\nMismatching types F32 and F64",
                [&] { (void)ir.FPAdd(f32, f64); });
    ExpectFails("ir_emitter_arith.cpp", "FPFma", "Unreachable code!\nMismatching types F32, F32, and F64",
                [&] { (void)ir.FPFma(f32, f32, f64); });
    EXPECT_EQ(block->size(), before);

    // The operand type selects the 32-bit or the 64-bit opcode, here and for IAdd below.
    EXPECT_EQ(ir.FPAdd(f64, f64).InstRef()->GetOpcode(), Opcode::FPAdd64);
    EXPECT_EQ(ir.FPAdd(f64, f64).Type(), Type::F64);
    // From here to the end of the test u64 names this value and hides the integer type of the same
    // name.
    const U64 u64 = U64Val();
    EXPECT_EQ(ir.IAdd(u64, u64).InstRef()->GetOpcode(), Opcode::IAdd64);
    EXPECT_EQ(ir.IAdd(U32Reg(2), U32Reg(3)).InstRef()->GetOpcode(), Opcode::IAdd32);
    // The last argument chooses between the ordered and the unordered comparison; false gives the
    // unordered one.
    EXPECT_EQ(ir.FPLessThan(f64, f64, false).InstRef()->GetOpcode(), Opcode::FPUnordLessThan64);
    // The flag asks for the signed form: true gives SDiv32, while false in the extract below gives
    // the unsigned BitFieldUExtract.
    EXPECT_EQ(ir.IDiv(U32Reg(2), U32Reg(3), true).InstRef()->GetOpcode(), Opcode::SDiv32);
    EXPECT_EQ(ir.BitFieldExtract(U32Reg(2), ir.Imm32(1u), ir.Imm32(4u), false).InstRef()->GetOpcode(),
              Opcode::BitFieldUExtract);
    // Two choices meet here: the signed flag turns IMin into SMin, and the U64 value selects the
    // 64-bit opcode.
    EXPECT_EQ(ir.SharedAtomicIMin(U32Reg(2), u64, true, false).InstRef()->GetOpcode(), Opcode::SharedAtomicSMin64);
    EXPECT_EQ(ir.ImageAtomicIMax(Value{}, Value{}, U32Reg(2), false, {}).InstRef()->GetOpcode(),
              Opcode::ImageAtomicUMax32);

    // FPSub has no 64-bit form: the report carries the builder's signature.
    const CompileFailure sub = FailInCompile([&] { (void)ir.FPSub(f64, f64); });
    ASSERT_TRUE(sub.thrown);
    // The report includes the function signature and a source line, which vary with the compiler
    // and with edits, so the checks match just the stable pieces around them.
    EXPECT_EQ(sub.what.rfind("Unreachable code!\nInvalid type = F64, functionName = ", 0), 0u) << sub.what;
    EXPECT_NE(sub.what.find("IREmitter::FPSub("), std::string::npos) << sub.what;
    EXPECT_NE(sub.what.find(", line = "), std::string::npos) << sub.what;
    // An integer atomic has no form for an F32 operand, and the report must name that type.
    const CompileFailure atomic = FailInCompile([&] { (void)ir.BufferAtomicIAdd(Value{}, Value{}, f32, {}); });
    EXPECT_NE(atomic.what.find("Invalid type = F32, functionName = "), std::string::npos) << atomic.what;
    EXPECT_NE(atomic.what.find("BufferAtomicIAdd("), std::string::npos) << atomic.what;
}

TEST_F(EmitterTest, Conversions) {
    // This value and u16, u8 and u64 below hide the integer types of the same names for the rest
    // of the test.
    const U32 u32 = U32Reg(0);
    const U16 u16 = U16{ir.UConvert(16, u32)};
    EXPECT_EQ(u16.InstRef()->GetOpcode(), Opcode::ConvertU16U32);
    const U8 u8 = U8{ir.UConvert(8, u32)};
    const U64 u64 = U64{ir.UConvert(64, u32)};
    struct Case {
        std::size_t width;
        Value value;
        Opcode op;
    };
    for (const Case& c : {Case{32, u16, Opcode::ConvertU32U16}, Case{32, u8, Opcode::ConvertU32U8},
                          Case{64, u32, Opcode::ConvertU64U32}, Case{8, u32, Opcode::ConvertU8U32}}) {
        // The opcode depends on both ends: the width argument gives the destination and the type
        // held in the wrapped value gives the source.
        EXPECT_EQ(ir.UConvert(c.width, U8U16U32U64{c.value}).InstRef()->GetOpcode(), c.op);
    }
    struct Bad {
        std::size_t width;
        Value value;
        const char* type;
    };
    // Two kinds of refusal: converting to the width the value already has, and pairs without a
    // direct opcode, such as U8 to 16 or to 64 bits. The report names the source type and the
    // requested width.
    for (const Bad& c : {Bad{32, u32, "U32"}, Bad{64, u64, "U64"}, Bad{16, u8, "U8"}, Bad{8, u16, "U16"},
                         Bad{64, u8, "U8"}}) {
        ExpectFails("ir_emitter_convert.cpp", "UConvert",
                    fmt::format("Unreachable code!\nConversion from {} to {} bits", c.type, c.width),
                    [&] { (void)ir.UConvert(c.width, U8U16U32U64{c.value}); });
    }
    const F32 f32 = F32Reg(1);
    const F16 f16 = F16{ir.FPConvert(16, f32)};
    EXPECT_EQ(f16.InstRef()->GetOpcode(), Opcode::ConvertF16F32);
    EXPECT_EQ(ir.FPConvert(32, f16).InstRef()->GetOpcode(), Opcode::ConvertF32F16);
    EXPECT_EQ(ir.FPConvert(64, f32).Type(), Type::F64);
    ExpectFails("ir_emitter_convert.cpp", "FPConvert", "Unreachable code!\nConversion from F32 to 32 bits",
                [&] { (void)ir.FPConvert(32, f32); });
    ExpectFails("ir_emitter_convert.cpp", "SConvert", "Unreachable code!\nSigned Conversion from U32 to 32 bits",
                [&] { (void)ir.SConvert(32, u32); });
    ExpectFails("ir_emitter_convert.cpp", "ConvertFToU", "Unreachable code!\nInvalid destination bitsize 64",
                [&] { (void)ir.ConvertFToU(64, f32); });
    // The source size is taken from the argument, not from the value: the operand is a U32, yet
    // the report says 16.
    ExpectFails("ir_emitter_convert.cpp", "ConvertSToF",
                "Unreachable code!\nInvalid bit size combination dst=32 src=16",
                [&] { (void)ir.ConvertSToF(32, 16, u32); });
}

TEST_F(EmitterTest, ShiftsByAnImmediateZeroEmitNothing) {
    const U32 base = U32Reg(0);
    const u64 before = block->size();
    // The base itself comes back, so a caller must not assume that the result of a shift is a new
    // instruction whose flags or operands it may change.
    EXPECT_EQ(ir.ShiftLeftLogical(base, ir.Imm32(0u)), base);
    EXPECT_EQ(ir.ShiftRightArithmetic(base, ir.Imm32(0u)), base);
    EXPECT_EQ(block->size(), before);
    EXPECT_EQ(ir.ShiftLeftLogical(base, ir.Imm32(1u)).InstRef()->GetOpcode(), Opcode::ShiftLeftLogical32);
    // The base sets the width of the shift; the shift amount stays a U32 even for the 64-bit form.
    EXPECT_EQ(ir.ShiftRightLogical(U64Val(), ir.Imm32(1u)).InstRef()->GetOpcode(), Opcode::ShiftRightLogical64);
}

TEST_F(EmitterTest, CompositesSelectAndPacking) {
    const U32 a = U32Reg(0);
    const Value pair = ir.CompositeConstruct(a, a);
    // Vectors can be joined as well as scalars: two pairs give 2 + 2 = 4 elements.
    EXPECT_EQ(ir.CompositeConstruct(pair, pair).Type(), Type::U32x4);
    ExpectFails("ir_emitter_convert.cpp", "CompositeConstruct", "Unreachable code!\nMismatching types U32 and F32",
                [&] { (void)ir.CompositeConstruct(a, F32Reg(1)); });
    // The span overload accepts any length at compile time, so the limit has to be enforced when
    // it runs.
    const std::vector<Value> five(5, Value{a});
    ExpectFails("ir_emitter_convert.cpp", "CompositeConstruct",
                "Unreachable code!\nComposite construct with 5 elements, only 2-4 are supported",
                [&] { (void)ir.CompositeConstruct(std::span<const Value>{five}); });
    const Value triple = ir.CompositeConstruct(a, a, a);
    // Elements count from zero, so 2 is the last of the three and 3 is the first one out of
    // bounds. The index is passed on as an immediate operand.
    const Value second = ir.CompositeExtract(triple, 2);
    EXPECT_EQ(second.InstRef()->GetOpcode(), Opcode::CompositeExtractU32x3);
    EXPECT_EQ(second.InstRef()->Arg(1), Value{u32{2}});
    // The check sits in a lambda inside the extract, so the log names operator() and not the
    // builder.
    ExpectFails("ir_emitter_convert.cpp", "operator()", "Unreachable code!\nOut of bounds element 3",
                [&] { (void)ir.CompositeExtract(triple, 3); });
    const F32 f = F32Reg(1);
    const Value quad = ir.CompositeConstruct(f, f, f, f);
    // Indices run through both vectors as if they were one of eight: 5 is element 1 of the second
    // vector, 7 is the last valid index, and the 8 below is refused.
    EXPECT_EQ(ir.CompositeShuffle(quad, quad, 0, 5, 2, 7).InstRef()->GetOpcode(), Opcode::CompositeShuffleF32x4);
    ExpectFails("ir_emitter_convert.cpp", "CompositeShuffle",
                "Unreachable code!\nOne or more out of bounds elements 0, 5, 2, 8",
                [&] { (void)ir.CompositeShuffle(quad, quad, 0, 5, 2, 8); });
    const U16 h = U16{ir.UConvert(16, a)};
    ExpectFails("ir_emitter_convert.cpp", "Select", "Unreachable code!\nInvalid type U16",
                [&] { (void)ir.Select(ir.Imm1(true), h, h); });
    // Float is refused for four 8-bit parts but accepted for two 16-bit parts, where it packs half
    // floats.
    ExpectFails("ir_emitter_convert.cpp", "Pack4x8", "Unreachable code!\nUnsupported 4x8 number format: Float",
                [&] { (void)ir.Pack4x8(AmdGpu::NumberFormat::Float, quad); });
    EXPECT_EQ(ir.Pack2x16(AmdGpu::NumberFormat::Float, ir.CompositeConstruct(f, f)).InstRef()->GetOpcode(),
              Opcode::PackHalf2x16);

    // A U1 has no 32-bit pattern to reinterpret, so the cast becomes a select between 1 and 0.
    const Inst* cast = ir.BitCast<U32>(ir.Imm1(true)).InstRef();
    EXPECT_EQ(cast->GetOpcode(), Opcode::SelectU32);
    EXPECT_EQ(cast->Arg(1), Value{u32{1}});
    EXPECT_EQ(cast->Arg(2), Value{u32{0}});
    // The absolute value is applied first and then negated. For 2 that gives -2; in the opposite
    // order the sign would be lost and the result would be 2.
    const Inst* neg = ir.FPAbsNeg(f, true, true).InstRef();
    EXPECT_EQ(neg->GetOpcode(), Opcode::FPNeg32);
    EXPECT_EQ(neg->Arg(0).InstRef()->GetOpcode(), Opcode::FPAbs32);
}

TEST_F(EmitterTest, RegistersSharedMemoryAndDebugPrint) {
    (void)ir.GetScalarReg(ScalarReg{103});
    (void)ir.GetVectorReg(VectorReg{255});
    // The two reads above use the highest accepted indices, 103 and 255. One past each must fail
    // without emitting anything.
    const u64 before = block->size();
    EXPECT_EQ(FailInCompile([&] { (void)ir.GetScalarReg(ScalarReg{104}); }).what, "Assertion Failed!");
    EXPECT_EQ(FailInCompile([&] { (void)ir.GetVectorReg(VectorReg{256}); }).what, "Assertion Failed!");
    EXPECT_EQ(block->size(), before);
    // The checks that follow compare the whole opcode list, so the block is emptied between them.
    block->Instructions().clear();

    // Registers are accessed as U32, so reading one as a float adds a cast, and writing a float
    // back adds the opposite cast before the store.
    ir.SetVectorReg(VectorReg{1}, F32Reg(0));
    EXPECT_EQ(Ops(), (std::vector{Opcode::GetVectorRegister, Opcode::BitCastF32U32, Opcode::BitCastU32F32,
                                  Opcode::SetVectorRegister}));
    EXPECT_EQ(block->back().Arg(1).InstRef()->GetOpcode(), Opcode::BitCastU32F32);
    block->Instructions().clear();

    const Value loaded = ir.LoadShared(64, false, ir.Imm32(0u), true);
    EXPECT_EQ(loaded.Type(), Type::U64);
    // The trailing true argument is carried as flag value 1. The result type comes from the bit
    // size of 64.
    EXPECT_EQ(loaded.InstRef()->Flags(), 1u);
    ExpectFails("ir_emitter_memory.cpp", "LoadShared", "Unreachable code!\nInvalid bit size 8",
                [&] { (void)ir.LoadShared(8, false, ir.Imm32(0u)); });
    block->Instructions().clear();

    ir.DebugPrint("x", {});
    // With no arguments, four Void instructions fill the unused operand slots, and the flags hold
    // the real argument count, here 0.
    EXPECT_EQ(Ops(), (std::vector{Opcode::Void, Opcode::Void, Opcode::Void, Opcode::Void, Opcode::DebugPrint}));
    EXPECT_EQ(block->back().Flags(), 0u);
    EXPECT_STREQ(block->back().Arg(0).GetStringLiteral(), "x");
    block->Instructions().clear();
    const Value v = ir.Imm32(7u);
    ir.DebugPrint("{} {} {} {}", {v, v, v, v});
    // Four arguments fill all the slots, so no filler is emitted and the count in the flags is 4.
    // A fifth has no slot and is refused below.
    EXPECT_EQ(Ops(), std::vector{Opcode::DebugPrint});
    EXPECT_EQ(block->back().Flags(), 4u);
    ExpectFails("ir_emitter.cpp", "DebugPrint", "Assertion Failed!\nDebugPrint only supports up to 4 format args",
                [&] { ir.DebugPrint("", {v, v, v, v, v}); });
}

TEST_F(EmitterTest, ConditionsBuildTheirFixedSequences) {
    EXPECT_EQ(ir.Condition(Condition::False), Value{false});
    EXPECT_EQ(ir.Condition(Condition::True), Value{true});
    // The constant conditions are plain immediates, so nothing is emitted for them.
    EXPECT_TRUE(block->empty());

    const U1 vccz = ir.Condition(Condition::Vccz);
    // The two halves of VCC are joined into one 64-bit mask, InverseBallot picks the current
    // lane's bit from it, and the result is negated.
    EXPECT_EQ(Ops(), (std::vector{Opcode::GetVccHi, Opcode::GetVccLo, Opcode::CompositeConstructU32x2,
                                  Opcode::PackUint2x32, Opcode::InverseBallot, Opcode::LogicalNot}));
    const std::vector<Inst*> insts = Insts();
    // Low half first in the vector.
    EXPECT_EQ(insts[2]->Arg(0).InstRef(), insts[1]);
    EXPECT_EQ(insts[2]->Arg(1).InstRef(), insts[0]);

    ShaderTest::WaveState state;
    // Bits 1, 32 and 63 are set and bit 0 is clear. With the halves swapped, bit 0 would be set
    // and bit 1 clear, so lanes 0 and 1 would expose the mistake.
    state.vcc = 0x8000'0001'0000'0002ull;
    ShaderTest::WaveEvaluator eval{state};
    eval.Run(insts);
    for (const u32 lane : {0u, 1u, 32u, 63u}) {
        // The result is per lane: it is true where the lane's own bit is clear, so lane 0 gives
        // true and lanes 1, 32 and 63 give false.
        EXPECT_EQ(eval.U1(vccz.InstRef(), lane), ((state.vcc >> lane) & 1) == 0) << lane;
    }
    // The value 8 has no case in the builder. The report ends right after its first line, since
    // this check adds no message.
    ExpectFails("ir_emitter.cpp", "Condition", "Unreachable code!\n",
                [&] { (void)ir.Condition(static_cast<Condition>(8)); });
}

TEST_F(EmitterTest, GammaToLinearSequence) {
    const F32 x = F32Reg(0);
    // Drops the instructions that made x, so that the list below holds just the helper's own. The
    // value still serves as an operand, because its memory belongs to the pool.
    block->Instructions().clear();
    const F32 result = ApplyGammaToLinear(ir, x);
    // Both results are computed without branching, the power one in the first three instructions
    // and the plain product in the fourth. The comparison and the select then choose between them.
    EXPECT_EQ(Ops(), (std::vector{Opcode::FPAdd32, Opcode::FPMul32, Opcode::FPPow, Opcode::FPMul32,
                                  Opcode::FPOrdGreaterThan32, Opcode::SelectF32}));
    const std::vector<Inst*> insts = Insts();
    // Comparing bit patterns pins the exact rounding of each constant, so a change in the last bit
    // fails the test.
    const auto bits = [](const Value& v) { return std::bit_cast<u32>(v.GetF32()); };
    EXPECT_EQ(bits(insts[0]->Arg(1)), 0x3D6147AEu);
    EXPECT_EQ(bits(insts[1]->Arg(1)), 0x3F72A76Fu);
    EXPECT_EQ(bits(insts[2]->Arg(1)), 0x4019999Au);
    EXPECT_EQ(bits(insts[3]->Arg(1)), 0x3D9E8391u);
    EXPECT_EQ(bits(insts[4]->Arg(1)), 0x3D25AEE6u);
    EXPECT_EQ(result.InstRef()->Arg(0).InstRef(), insts[4]);
    // The select takes the power result when the comparison holds and the product otherwise.
    // Swapping the two would leave the opcode list unchanged, so the operands are checked as well.
    EXPECT_EQ(result.InstRef()->Arg(1).InstRef(), insts[2]);
    EXPECT_EQ(result.InstRef()->Arg(2).InstRef(), insts[3]);
}

TEST_F(EmitterTest, PositionExportsFollowTheOutputMap) {
    Shader::HwVertexRuntimeInfo vs{};
    // This entry maps the four components of Position1: 0 is the point size, 1 is unused, 2 is
    // clip distance 5 and 3 is cull distance 2.
    vs.outputs[0] = {Shader::Output::PointSize, Shader::Output::None, Shader::Output::ClipDist5,
                     Shader::Output::CullDist2};
    const F32 value = F32Reg(0);
    block->Instructions().clear();
    // When emits is false, the attribute and the output component are placeholders and are not
    // compared.
    struct Case {
        bool emulation;
        u32 comp;
        bool emits;
        Attribute attr;
        u32 out_comp;
    };
    // Component 2 maps to ClipDist5 and so becomes attribute ClipDistance with component 5,
    // whatever the emulation flag says. The point size in component 0 is exported without
    // emulation and dropped with it, and the unmapped component 1 emits nothing.
    for (const Case& c : {Case{false, 2, true, Attribute::ClipDistance, 5}, Case{true, 2, true, Attribute::ClipDistance, 5},
                          Case{true, 3, true, Attribute::CullDistance, 2}, Case{false, 0, true, Attribute::PointSize, 0},
                          Case{true, 0, false, {}, 0}, Case{false, 1, false, {}, 0}}) {
        block->Instructions().clear();
        ExportPosition(ir, vs, c.emulation, Attribute::Position1, c.comp, value);
        // This check has to stop the test on a mismatch, since the next lines read the last
        // instruction and an empty block has none.
        ASSERT_EQ(block->size(), c.emits ? 1u : 0u) << c.comp;
        if (c.emits) {
            EXPECT_EQ(block->back().Arg(0).GetAttribute(), c.attr);
            EXPECT_EQ(block->back().Arg(2).GetU32(), c.out_comp);
        }
    }
    block->Instructions().clear();
    // Position0 is exported under its own attribute and does not go through the entry filled in
    // above.
    ExportPosition(ir, vs, false, Attribute::Position0, 3, value);
    EXPECT_EQ(block->back().Arg(0).GetAttribute(), Attribute::Position0);
}

} // namespace
