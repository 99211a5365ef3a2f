// Hardware intrinsics: class tests, lane-masked bit counts and ancillary
// fields become ordinary IR that computes the same.
#include <bit>
#include <limits>

#include "compile_failure.h"
#include "pass_fixture.h"

namespace PassTest {
namespace {

using IR::Opcode;

// Param2 holds special floats per lane; PackedAncillary sample index 5 and
// layer 300 + lane.
WaveState IntrinsicState() {
    WaveState state = StartState();
    // The values repeat across the lanes: lane 9 gets specials[9 % 8], which is -0.0. The modulus
    // has to follow the length of this array.
    const f32 specials[] = {0.0f, -0.0f, 1.5f, -2.0f, std::numeric_limits<f32>::infinity(),
                            -std::numeric_limits<f32>::infinity(), std::numeric_limits<f32>::quiet_NaN(),
                            std::numeric_limits<f32>::denorm_min()};
    auto& param2 = state.attributes[{u64{34}, 0}];
    auto& ancillary = state.attributes[{static_cast<u64>(IR::Attribute::PackedAncillary), 0}];
    auto& sample = state.attributes[{static_cast<u64>(IR::Attribute::SampleIndex), 0}];
    auto& layer = state.attributes[{static_cast<u64>(IR::Attribute::RenderTargetIndex), 0}];
    for (u32 l = 0; l < WaveSize; ++l) {
        param2[l] = specials[l % 8];
        // The integer bits travel in a float attribute. Lane 2 holds 0x012E05AB: layer 302 from
        // bit 16, sample 5 from bit 8 and 0xAB in the low byte.
        ancillary[l] = std::bit_cast<f32>((5u << 8) | ((300u + l) << 16) | 0xAB);
        // The separate attributes repeat the packed numbers, so a field lowered to its own
        // attribute still reads the same value.
        sample[l] = std::bit_cast<f32>(5u);
        layer[l] = std::bit_cast<f32>(300u + l);
    }
    return state;
}

// Collects outputs for one program, then lowers and compares it. Out may be called repeatedly, and
// Run once after the last Out, because it closes the block and seals the program.
struct IntrinsicProgram {
    IntrinsicProgram() {
        entry = b.NewBlock();
        ir = IR::IREmitter{*entry};
    }
    void Run() {
        b.Code(entry);
        b.Return();
        b.Seal();
        // The pass rewrites the program in place, so the reference result has to be computed
        // first, from the same start state as the later one.
        const WaveState before = Evaluate(b.program, IntrinsicState());
        Shader::Optimization::LowerHardwareIntrinsics(b.program);
        EXPECT_EQ(IR::FindProgramFault(b.program), "");
        ExpectSameOutputs(before, Evaluate(b.program, IntrinsicState()), false);
    }
    ProgramBuilder b;
    IR::Block* entry;
    IR::IREmitter ir;
    u32 next = 0;
    void Out(const IR::Value& value) {
        // A U1 is turned into 1 or 0 so that it can be exported as a number; other types are taken
        // as U32.
        const IR::U32 as_u32 = value.Type() == IR::Type::U1
                                   ? IR::U32{ir.Select(IR::U1{value}, ir.Imm32(1u), ir.Imm32(0u))}
                                   : IR::U32{value};
        Export(ir, next++, as_u32);
    }
};

TEST(HardwareIntrinsics, ClassTests) {
    // The three direct forms, all classes, and single classes (signaling
    // NaN, negative zero, positive denormal).
    for (const u32 mask : {0x003u, 0x204u, 0x1F8u, 0x3FFu, 0x001u, 0x020u, 0x080u, 0x10Fu}) {
        SCOPED_TRACE(mask);
        IntrinsicProgram p;
        const IR::F32 x = p.ir.GetAttribute(IR::Attribute::Param2, 0);
        const IR::U1 test = p.ir.FPCmpClass32(x, p.ir.Imm32(mask));
        p.Out(test);
        p.Run();
        EXPECT_EQ(CountOpcode(p.b.program, Opcode::FPCmpClass32), 0u);
    }
    // Here the class mask comes from user data, so its value is not known to the pass, which must
    // stop with the message below.
    IntrinsicProgram p;
    (void)p.ir.FPCmpClass32(p.ir.GetAttribute(IR::Attribute::Param2, 0), p.ir.GetUserData(IR::ScalarReg{0}));
    p.b.Seal();
    const CompileFailure f = FailInCompile([&] { Shader::Optimization::LowerHardwareIntrinsics(p.b.program); });
    EXPECT_EQ(f.what, "Assertion Failed!\nUnable to resolve compare operation");
}

TEST(HardwareIntrinsics, MaskedBitCountAndBothAncillaryFields) {
    IntrinsicProgram p;
    const IR::U32 v = WriteInput(p.ir);
    p.Out(p.ir.MaskedBitCount(v, p.ir.Imm32(0u), false));
    const IR::U32 packed = p.ir.GetAttributeU32(IR::Attribute::PackedAncillary, 0);
    p.Out(p.ir.BitFieldExtract(packed, p.ir.Imm32(8u), p.ir.Imm32(4u), false));
    // Starts one bit inside the sample index: (5 >> 1) & 3 = 2.
    p.Out(p.ir.BitFieldExtract(packed, p.ir.Imm32(9u), p.ir.Imm32(2u), false));
    p.Out(p.ir.BitFieldExtract(packed, p.ir.Imm32(16u), p.ir.Imm32(11u), false));
    p.Run();
    // Every field was lowered to its own attribute before the read retired.
    EXPECT_EQ(CountOpcode(p.b.program, Opcode::BitFieldUExtract), 1u);
    EXPECT_EQ(CountOpcode(p.b.program, Opcode::MaskedBitCount32), 0u);

    // Bits 0 to 7 hold neither the sample index nor the layer, so the pass gives up and names the
    // offset and width.
    IntrinsicProgram low;
    const IR::U32 read = low.ir.GetAttributeU32(IR::Attribute::PackedAncillary, 0);
    (void)low.ir.BitFieldExtract(read, low.ir.Imm32(0u), low.ir.Imm32(8u), false);
    low.b.Seal();
    const CompileFailure f = FailInCompile([&] { Shader::Optimization::LowerHardwareIntrinsics(low.b.program); });
    EXPECT_EQ(f.what, "Unreachable code!\nUnhandled bitfield extract from ancillary VGPR offset=0, bits=8");
}

} // namespace
} // namespace PassTest
