// Folding as a table of small programs: what the exported value's producer
// becomes, and that the program computes the same before and after.
#include <functional>
#include <string>

#include "compile_failure.h"
#include "pass_fixture.h"

namespace PassTest {
namespace {

using IR::Opcode;

// Builds small one-block programs, runs constant propagation over them and checks what the
// exported value has turned into. A table row pairs a function that emits a value from the lane
// input with one that checks the folded result. The loop makes a fresh program per row, writes the
// value to a vector register as well as to an export, runs the pass and reads the folded value
// back out of the register write. The last test covers conditional discards, which have no result
// to follow, and so inspects the block's instructions in order.
struct FoldCase {
    const char* name;
    // Builds the value to export from x (a per-lane value).
    std::function<IR::Value(IR::IREmitter&, const IR::U32& x)> build;
    // Checks what the export reads after folding.
    std::function<void(const IR::Value& folded, const IR::U32& x)> check;
};

// Gives null for an immediate, so that a value folded to a constant shows up as a missing
// producer.
IR::Inst* Producer(const IR::Value& value) { return value.IsImmediate() ? nullptr : value.InstRef(); }

void ExpectInst(const IR::Value& v, Opcode op, const IR::Value& a0, const IR::Value& a1) {
    // The assertion returns from this helper alone, before the lines below would dereference null.
    ASSERT_NE(Producer(v), nullptr);
    EXPECT_EQ(Producer(v)->GetOpcode(), op);
    EXPECT_EQ(Producer(v)->Arg(0), a0);
    EXPECT_EQ(Producer(v)->Arg(1), a1);
}

TEST(ConstantPropagation, FoldsAsTheTableGives) {
    const IR::Value u5{u32{5}}, u7{u32{7}}, u0{u32{0}};
    const std::vector<FoldCase> cases{
        {"IAdd32(5, x) swaps", [](IR::IREmitter& ir, const IR::U32& x) { return ir.IAdd(ir.Imm32(5u), x); },
         [&](const IR::Value& v, const IR::U32& x) { ExpectInst(v, Opcode::IAdd32, x, u5); }},
        {"IAdd32(IAdd32(x, 3), 4) combines",
         [](IR::IREmitter& ir, const IR::U32& x) {
             // The two constants meet as 3 + 4 = 7, with x left as the other operand.
             return ir.IAdd(IR::U32{ir.IAdd(x, ir.Imm32(3u))}, ir.Imm32(4u));
         },
         [&](const IR::Value& v, const IR::U32& x) { ExpectInst(v, Opcode::IAdd32, x, u7); }},
        {"IAdd32(x, 0) is x", [](IR::IREmitter& ir, const IR::U32& x) { return ir.IAdd(x, ir.Imm32(0u)); },
         [](const IR::Value& v, const IR::U32& x) { EXPECT_EQ(v, x); }},
        {"IMul32(0, x) is 0", [](IR::IREmitter& ir, const IR::U32& x) { return ir.IMul(ir.Imm32(0u), x); },
         [&](const IR::Value& v, const IR::U32&) { EXPECT_EQ(v, u0); }},
        {"IMul32(x, 1) is x", [](IR::IREmitter& ir, const IR::U32& x) { return ir.IMul(x, ir.Imm32(1u)); },
         [](const IR::Value& v, const IR::U32& x) { EXPECT_EQ(v, x); }},
        {"SelectU1(c, true, false) is c",
         [](IR::IREmitter& ir, const IR::U32& x) {
             const IR::U1 c = ir.IEqual(x, ir.Imm32(10u));
             return ir.Select(IR::U1{ir.Select(c, ir.Imm1(true), ir.Imm1(false))}, ir.Imm32(1u), ir.Imm32(2u));
         },
         [](const IR::Value& v, const IR::U32&) {
             // v is the outer select; its condition has to be the comparison itself, with the
             // inner select gone from between them.
             ASSERT_NE(Producer(v), nullptr);
             EXPECT_EQ(Producer(Producer(v)->Arg(0))->GetOpcode(), Opcode::IEqual32);
         }},
        {"UnpackUint2x32(0x0000000200000001) is (1, 2)",
         [](IR::IREmitter& ir, const IR::U32&) {
             // Index 1 takes the high word: 0x0000000200000001 >> 32 is 2.
             return ir.CompositeExtract(ir.UnpackUint2x32(ir.Imm64(u64{0x0000000200000001})), 1);
         },
         [](const IR::Value& v, const IR::U32&) { EXPECT_EQ(v, IR::Value{u32{2}}); }},
        {"BitFieldSExtract(0xF0, 4, 4) is all ones",
         [](IR::IREmitter& ir, const IR::U32&) {
             // The field is 0xF0 >> 4 = 0xF; its top bit is set, so it sign-extends to 0xFFFFFFFF.
             return ir.BitFieldExtract(ir.Imm32(0xF0u), ir.Imm32(4u), ir.Imm32(4u), true);
         },
         [](const IR::Value& v, const IR::U32&) { EXPECT_EQ(v, IR::Value{u32{0xFFFFFFFF}}); }},
        {"ShiftLeftLogical32(1, 33) is 2",
         [](IR::IREmitter& ir, const IR::U32&) { return ir.ShiftLeftLogical(ir.Imm32(1u), ir.Imm32(33u)); },
         [](const IR::Value& v, const IR::U32&) { EXPECT_EQ(v, IR::Value{u32{2}}); }},
        {"BitFieldUExtract(0xF0000000, 28, 8) reads zeros past bit 31",
         [](IR::IREmitter& ir, const IR::U32&) {
             // The field would cover bits 28 to 35. Bits 28 to 31 give 0xF and the four past the
             // end add zeros.
             return ir.BitFieldExtract(ir.Imm32(0xF0000000u), ir.Imm32(28u), ir.Imm32(8u), false);
         },
         [](const IR::Value& v, const IR::U32&) { EXPECT_EQ(v, IR::Value{u32{0xF}}); }},
        {"BitFieldSExtract(0x80000000, 28, 8) reads the sign past bit 31",
         [](IR::IREmitter& ir, const IR::U32&) {
             // Bits 28 to 31 are 1000 and the four past the end repeat bit 31, giving 0xF8, which
             // sign-extends to 0xFFFFFFF8.
             return ir.BitFieldExtract(ir.Imm32(0x80000000u), ir.Imm32(28u), ir.Imm32(8u), true);
         },
         [](const IR::Value& v, const IR::U32&) { EXPECT_EQ(v, IR::Value{u32{0xFFFFFFF8}}); }},
        {"UDiv32 by zero stays",
         [](IR::IREmitter& ir, const IR::U32&) { return ir.IDiv(ir.Imm32(9u), ir.Imm32(0u), false); },
         [](const IR::Value& v, const IR::U32&) {
             // Folding would leave an immediate here, yet 9 / 0 has no value to fold to.
             ASSERT_NE(Producer(v), nullptr);
             EXPECT_EQ(Producer(v)->GetOpcode(), Opcode::UDiv32);
         }},
        {"UMod32 by zero stays",
         [](IR::IREmitter& ir, const IR::U32&) { return ir.IMod(ir.Imm32(9u), ir.Imm32(0u), false); },
         [](const IR::Value& v, const IR::U32&) {
             ASSERT_NE(Producer(v), nullptr);
             EXPECT_EQ(Producer(v)->GetOpcode(), Opcode::UMod32);
         }},
    };
    for (const FoldCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramBuilder b;
        IR::Block* entry = b.NewBlock();
        IR::IREmitter ir{*entry};
        const IR::U32 x = WriteInput(ir);
        const IR::U32 result{c.build(ir, x)};
        ir.SetVectorReg(IR::VectorReg{9}, result);
        // Has to be taken before Export appends more instructions. The pass rewrites operands, so
        // this write's operand 1 shows the replacement, while result goes on naming what build
        // returned.
        const IR::Inst* const consumer = &entry->back();
        Export(ir, 0, result);
        b.Code(entry);
        b.Return();
        b.Seal();
        const CompileFailure failure = FailInCompile([&] {
            ExpectPassKeepsResults(b.program,
                                   [&] { Shader::Optimization::ConstantPropagationPass(b.program.post_order_blocks); });
        });
        EXPECT_FALSE(failure.thrown) << failure.what;
        c.check(consumer->Arg(1), x);
    }
}

TEST(ConstantPropagation, DiscardWithAConstantCondition) {
    ProgramBuilder b;
    IR::Block* entry = b.NewBlock();
    IR::IREmitter ir{*entry};
    ir.Discard(ir.Imm1(true));
    ir.Discard(ir.Imm1(false));
    b.Code(entry);
    b.Seal();
    Shader::Optimization::ConstantPropagationPass(b.program.post_order_blocks);
    auto it = entry->begin();
    EXPECT_EQ(it->GetOpcode(), Opcode::Discard);
    // A discard that can't happen stays in place as Void, so one step of the iterator still
    // reaches it.
    EXPECT_EQ((++it)->GetOpcode(), Opcode::Void);
}

} // namespace
} // namespace PassTest
