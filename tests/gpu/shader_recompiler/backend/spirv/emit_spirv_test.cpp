// Module emission end to end: IR programs built with the IR's own blocks and
// syntax list go through EmitSPIRV, are validated and run on the device.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "compile_failure.h"
#include "process.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/pools.h"
#include "spirv_test_support.h"

namespace {
namespace emit_spirv {

using namespace Shader;
namespace SPIRV = Shader::Backend::SPIRV;
using Node = IR::AbstractSyntaxNode;
using IR::Opcode;

// Kept at namespace scope so that it outlives every Info constructed from it.
std::array<u32, 16> no_user_data{};

// A program under construction with one written guest buffer (U32 and F32
// views) at handle 0.
struct ProgramBuilder {
    // The stage arguments reach just the Info. The runtime info starts out as a compute one
    // whatever is passed, so a test for another stage must also replace runtime_info, as the
    // fragment depth test does.
    explicit ProgramBuilder(HwStage stage = HwStage::Compute, SwStage l_stage = SwStage::Compute)
        : info(stage, l_stage, 0xABC, 0, no_user_data) {
        BufferResource buffer{};
        buffer.used_types = IR::Type::U32 | IR::Type::F32;
        buffer.is_written = true;
        buffer.inline_sharp = {0x1000, 0, 64, 0};
        buffer.sharp_dw = {0, 0, 0, 0};
        // Being the first entry gives this buffer handle 0, which Store relies on. Buffers that a
        // test adds later follow from handle 1 on.
        info.buffers.push_back(buffer);
    }

    // Creates the block and lists it in the program, but does not place it in the syntax list.
    // That needs a BlockNode call at the point where the block belongs in the structured order.
    IR::Block* NewBlock() {
        IR::Block* block = pools.block_pool.Create(pools.inst_pool);
        program.blocks.push_back(block);
        return block;
    }
    // Appends the instruction and returns a value that refers to it, so the result can be used
    // directly as an operand of later instructions.
    static IR::Value Add(IR::Block* block, Opcode op, std::initializer_list<IR::Value> args) {
        return IR::Value{&*block->AppendNewInst(op, args)};
    }
    static IR::Inst* Phi(IR::Block* block, IR::Type type) {
        // Phis go in at the front of the block, ahead of ordinary instructions, as phis must lead
        // their block. A second phi therefore ends up before the first. The type is kept in the
        // flags, because the operands that would show it are added later.
        IR::Inst* phi = &*block->PrependNewInst(block->begin(), Opcode::Phi);
        phi->SetFlags(type);
        return phi;
    }
    // Writes one value to dword `index` of the buffer at handle 0. The caller must set is_float
    // for an F32 value, since the flag picks the store opcode and the value's type is not checked
    // here.
    static void Store(IR::Block* block, u32 index, const IR::Value& value, bool is_float = false) {
        Add(block, is_float ? Opcode::StoreBufferF32 : Opcode::StoreBufferU32, {IR::Value{0u}, IR::Value{index}, value});
    }
    void BlockNode(IR::Block* block) {
        Node node{};
        node.type = Node::Type::Block;
        node.data.block = block;
        program.syntax_list.push_back(node);
    }
    // Appends a node that is not a block. The fill callback must set the member of Data that
    // belongs to the given type; Return needs none.
    void Tagged(Node::Type type, const std::function<void(Node::Data&)>& fill = {}) {
        Node node{};
        node.type = type;
        if (fill) {
            fill(node.data);
        }
        program.syntax_list.push_back(node);
    }
    // A program of one block ending in a return.
    IR::Block* Straight() {
        // The node holds a pointer to the block, so the tests can go on appending instructions to
        // the returned block after the Return node is in place.
        IR::Block* block = NewBlock();
        BlockNode(block);
        Tagged(Node::Type::Return);
        return block;
    }

    // Emission advances the counters in bindings, which the tests read afterwards. A second call
    // on the same builder would start from the advanced values.
    std::vector<u32> Emit() { return SPIRV::EmitSPIRV(profile, runtime_info, program, bindings); }

    // The order of the members matters. Pools comes first and so is destroyed last, after the
    // program that points to its blocks and instructions, and info must precede program, which is
    // initialised from it.
    Pools pools;
    Info info;
    IR::Program program{info};
    Profile profile{};
    // One invocation per workgroup: the stored record starts zero-filled.
    RuntimeInfo runtime_info = [] {
        RuntimeInfo r{HwStage::Compute};
        r.cs_info.workgroup_size = {1, 1, 1};
        return r;
    }();
    Backend::Bindings bindings{};
};

// sum = 0; i = 0;
// loop { if (sum > 20) break; if (i & 1) sum += i * 3; ++i; } while (i < 10)
// buffer[0] = sum; buffer[1] = i
TEST(EmitSpirvTest, StructuredControlFlowWithPhisRunsOnTheDevice) {
    ProgramBuilder b;
    IR::Block* entry = b.NewBlock();
    IR::Block* header = b.NewBlock();
    IR::Block* body = b.NewBlock();
    IR::Block* body2 = b.NewBlock();
    IR::Block* then_block = b.NewBlock();
    IR::Block* endif = b.NewBlock();
    IR::Block* cont = b.NewBlock();
    IR::Block* merge = b.NewBlock();

    // The loop phis are created before their operands exist, because i2 and sum3 are defined
    // further down. Operands are attached once all instructions have been made.
    IR::Inst* i = ProgramBuilder::Phi(header, IR::Type::U32);
    IR::Inst* sum = ProgramBuilder::Phi(header, IR::Type::U32);
    const IR::Value big = ProgramBuilder::Add(body, Opcode::UGreaterThan32, {IR::Value{sum}, IR::Value{20u}});
    const IR::Value bit = ProgramBuilder::Add(body2, Opcode::BitwiseAnd32, {IR::Value{i}, IR::Value{1u}});
    const IR::Value odd = ProgramBuilder::Add(body2, Opcode::INotEqual32, {bit, IR::Value{0u}});
    const IR::Value times = ProgramBuilder::Add(then_block, Opcode::IMul32, {IR::Value{i}, IR::Value{3u}});
    const IR::Value sum2 = ProgramBuilder::Add(then_block, Opcode::IAdd32, {IR::Value{sum}, times});
    IR::Inst* sum3 = ProgramBuilder::Phi(endif, IR::Type::U32);
    const IR::Value i2 = ProgramBuilder::Add(cont, Opcode::IAdd32, {IR::Value{i}, IR::Value{1u}});
    const IR::Value again = ProgramBuilder::Add(cont, Opcode::ULessThan32, {i2, IR::Value{10u}});
    // Two different exits reach the merge block, the break in body and the failed repeat in cont,
    // so the results need phis of their own.
    IR::Inst* final_sum = ProgramBuilder::Phi(merge, IR::Type::U32);
    IR::Inst* final_i = ProgramBuilder::Phi(merge, IR::Type::U32);
    ProgramBuilder::Store(merge, 0, IR::Value{final_sum});
    ProgramBuilder::Store(merge, 1, IR::Value{final_i});

    // Every phi gets one operand for each block that branches to its own. The header is entered
    // from entry with the start value 0 and from cont with the updated value.
    i->AddPhiOperand(entry, IR::Value{0u});
    i->AddPhiOperand(cont, i2);
    sum->AddPhiOperand(entry, IR::Value{0u});
    sum->AddPhiOperand(cont, IR::Value{sum3});
    // An even i jumps from body2 straight to endif and keeps sum; an odd i comes through
    // then_block with the new sum.
    sum3->AddPhiOperand(body2, IR::Value{sum});
    sum3->AddPhiOperand(then_block, sum2);
    // On the break the header's values are still current. On the exit from cont the updated ones
    // apply, so i2 and sum3 are used there.
    final_sum->AddPhiOperand(body, IR::Value{sum});
    final_sum->AddPhiOperand(cont, IR::Value{sum3});
    final_i->AddPhiOperand(body, IR::Value{i});
    final_i->AddPhiOperand(cont, i2);

    // The list order gives the structured order of emission. The loop node directly follows its
    // header, each branching node follows the block that computes its condition, and each
    // construct is closed by its EndIf or Repeat before its merge target is used further.
    b.BlockNode(entry);
    b.BlockNode(header);
    b.Tagged(Node::Type::Loop, [&](Node::Data& d) { d.loop = {body, cont, merge}; });
    b.BlockNode(body);
    // The break node names the merge block to leave to and body2 as the block to go on with when
    // the condition is false.
    b.Tagged(Node::Type::Break, [&](Node::Data& d) { d.break_node = {IR::U1{big}, merge, body2}; });
    b.BlockNode(body2);
    b.Tagged(Node::Type::If, [&](Node::Data& d) { d.if_node = {IR::U1{odd}, then_block, endif}; });
    b.BlockNode(then_block);
    b.Tagged(Node::Type::EndIf, [&](Node::Data& d) { d.end_if = {endif}; });
    b.BlockNode(endif);
    b.BlockNode(cont);
    b.Tagged(Node::Type::Repeat, [&](Node::Data& d) { d.repeat = {IR::U1{again}, header, merge}; });
    b.BlockNode(merge);
    b.Tagged(Node::Type::Return);

    const std::vector<u32> words = b.Emit();
    ASSERT_EQ(SpirvTest::Validate(words), "") << SpirvTest::Disassemble(words);
    // The one buffer moves the first two counters from 0 to 1. No user data registers are read, so
    // the third stays 0.
    EXPECT_EQ(b.bindings, (Backend::Bindings{1, 1, 0}));
    const SpirvTest::ComputeRun run = SpirvTest::RunCompute(words, 1, {{0xDEAD, 0xDEAD}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.layer_messages.empty()) << run.err;
    ASSERT_EQ(run.buffers.size(), 1u);
    // The sum grows at odd i: 3 at i = 1, 12 at i = 3 and 27 at i = 5. The next pass starts with i
    // = 6, finds 27 > 20 and breaks before changing anything, so 27 and 6 are stored. The limit of
    // 10 is not reached.
    EXPECT_EQ(run.buffers[0], (std::vector<u32>{27, 6}));
}

TEST(EmitSpirvTest, ArithmeticTableRunsOnTheDevice) {
    ProgramBuilder b;
    IR::Block* block = b.Straight();
    using V = IR::Value;
    const auto add = [&](Opcode op, std::initializer_list<IR::Value> args) {
        return ProgramBuilder::Add(block, op, args);
    };
    // The expected value is a raw bit pattern even for floats. The is_float flag selects both the
    // store opcode and the way the result is compared.
    struct Row {
        IR::Value value;
        u32 expected;
        bool is_float = false;
    };
    // 0xFFFFFFFF + 1 wraps to 0 with a carry of 1; two rows below extract the components one by
    // one.
    const IR::Value carry = add(Opcode::IAddCarry32, {V{0xFFFFFFFFu}, V{1u}});
    // One 16-bit value feeds two rows: 0x8000 has its sign bit set, so the signed conversion gives
    // 0xFFFF8000 and the unsigned one 0x00008000.
    const IR::Value narrow = add(Opcode::ConvertU16U32, {V{0x8000u}});
    // Many rows sit where a wrong variant would show. The high word of 0xFFFFFFFF * 2 is all ones
    // when signed (-2) and 1 when unsigned. The signed median of -1, 5 and 0 is 0, where an
    // unsigned one would be 5. Sine and cosine take turns, so 0.25 gives sin = 1 and 0.5 gives cos
    // = -1. Bit searches on zero give all ones, -9 / 2 truncates to -4, and 8 splits into 0.5 *
    // 2^4.
    const std::vector<Row> rows{
        {add(Opcode::FindUMsb64, {V{u64{1} << 63}}), 63},
        {add(Opcode::FindUMsb64, {V{u64{0}}}), 0xFFFFFFFF},
        {add(Opcode::FindUMsb64, {V{u64{1} << 32}}), 32},
        {add(Opcode::FindILsb64, {V{(u64{1} << 32) + (1u << 5)}}), 5},
        {add(Opcode::FindILsb64, {V{u64{1} << 32}}), 32},
        {add(Opcode::FindILsb64, {V{u64{0}}}), 0xFFFFFFFF},
        {add(Opcode::BitCount64, {V{~u64{0}}}), 64},
        {add(Opcode::SMulHi, {V{0xFFFFFFFFu}, V{2u}}), 0xFFFFFFFF},
        {add(Opcode::UMulHi, {V{0xFFFFFFFFu}, V{2u}}), 1},
        {add(Opcode::CompositeExtractU32x2, {carry, V{0u}}), 0},
        {add(Opcode::CompositeExtractU32x2, {carry, V{1u}}), 1},
        {add(Opcode::FPSin, {V{0.25f}}), std::bit_cast<u32>(1.0f), true},
        {add(Opcode::FPCos, {V{0.5f}}), std::bit_cast<u32>(-1.0f), true},
        {add(Opcode::FPMedTri32, {V{3.0f}, V{1.0f}, V{2.0f}}), std::bit_cast<u32>(2.0f), true},
        {add(Opcode::UMedTri32, {V{3u}, V{1u}, V{2u}}), 2},
        {add(Opcode::SMedTri32, {V{0xFFFFFFFFu}, V{5u}, V{0u}}), 0},
        {add(Opcode::ConvertS32S16, {narrow}), 0xFFFF8000},
        {add(Opcode::ConvertU32U16, {narrow}), 0x00008000},
        {add(Opcode::FPFrexpExp32, {V{8.0f}}), 4},
        {add(Opcode::FPFrexpSig32, {V{8.0f}}), std::bit_cast<u32>(0.5f), true},
        {add(Opcode::BitFieldSExtract, {V{0x00000F00u}, V{8u}, V{4u}}), 0xFFFFFFFF},
        {add(Opcode::ShiftRightArithmetic32, {V{0x80000000u}, V{4u}}), 0xF8000000},
        {add(Opcode::SDiv32, {V{static_cast<u32>(-9)}, V{2u}}), static_cast<u32>(-4)},
        {add(Opcode::ConvertS32F32, {V{-2.5f}}), static_cast<u32>(-2)},
        {add(Opcode::FPRecip32, {V{4.0f}}), std::bit_cast<u32>(0.25f), true},
        {add(Opcode::FPFma32, {V{1.5f}, V{2.0f}, V{0.25f}}), std::bit_cast<u32>(3.25f), true},
    };
    // Row k goes to dword k, so the check loop below can use the same index.
    for (u32 k = 0; k < rows.size(); ++k) {
        ProgramBuilder::Store(block, k, rows[k].value, rows[k].is_float);
    }
    const std::vector<u32> words = b.Emit();
    ASSERT_EQ(SpirvTest::Validate(words), "") << SpirvTest::Disassemble(words);
    const SpirvTest::ComputeRun run = SpirvTest::RunCompute(words, 1, {std::vector<u32>(rows.size(), 0xDEAD)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.layer_messages.empty()) << run.err;
    ASSERT_EQ(run.buffers.size(), 1u);
    for (u32 k = 0; k < rows.size(); ++k) {
        if (rows[k].is_float) {
            // Sine, cosine and division need not be exact on a device, so floats are compared with
            // a small tolerance, while integers must match bit for bit.
            EXPECT_NEAR(std::bit_cast<f32>(run.buffers[0][k]), std::bit_cast<f32>(rows[k].expected), 1e-5f)
                << "row " << k;
        } else {
            EXPECT_EQ(run.buffers[0][k], rows[k].expected) << "row " << k;
        }
    }
}

TEST(EmitSpirvTest, InvalidOpcodeFailsTheCompile) {
    ProgramBuilder b;
    IR::Block* block = b.Straight();
    // The instruction is created with a real opcode and then given the number 415, which the
    // dispatcher does not accept, so the failure arises during emission and not while the program
    // is built.
    IR::Inst* inst = &*block->AppendNewInst(Opcode::Void, {});
    inst->ReplaceOpcode(static_cast<Opcode>(415));
    const CompileFailure failure = FailInCompile([&] { (void)b.Emit(); });
    // The exception text ends with the opcode being emitted, added to the message of the failed
    // check. The log is searched separately for the source file and the function.
    EXPECT_EQ(failure.what, "Unreachable code!\nInvalid opcode 415\n(emitting opcode 415)");
    EXPECT_NE(failure.log.find("emit_spirv_dispatch.cpp"), std::string::npos) << failure.log;
    EXPECT_NE(failure.log.find(" EmitInst: Unreachable code!\nInvalid opcode 415\n"), std::string::npos)
        << failure.log;
    // Restores a real opcode before the builder and its pools are destroyed, so that teardown does
    // not meet the number 415.
    inst->ReplaceOpcode(Opcode::Void);
}

TEST(EmitSpirvTest, ArgumentsAreConvertedLastToFirst) {
    ProgramBuilder b;
    IR::Block* block = b.Straight();
    // Three different constants are needed: each is declared when its argument is first converted,
    // so their order in the module shows the order of conversion.
    const IR::Value fma =
        ProgramBuilder::Add(block, Opcode::FPFma32, {IR::Value{1.5f}, IR::Value{2.5f}, IR::Value{3.5f}});
    ProgramBuilder::Store(block, 0, fma, true);
    const std::vector<u32> words = b.Emit();
    EXPECT_EQ(SpirvTest::Validate(words), "");
    const std::string text = SpirvTest::Disassemble(words);
    const std::size_t third = text.find("OpConstant %f32_id 3.5");
    const std::size_t second = text.find("OpConstant %f32_id 2.5");
    const std::size_t first = text.find("OpConstant %f32_id 1.5");
    // Asserting `first` is enough to catch any missing constant. A failed search gives npos, the
    // largest value, so a missing 3.5 or 2.5 would fail one of the two comparisons below.
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_LT(third, second);
    EXPECT_LT(second, first);
}

TEST(EmitSpirvTest, FloatArithmeticIsNeverContracted) {
    ProgramBuilder b;
    IR::Block* block = b.Straight();
    using V = IR::Value;
    // The operand is loaded from the buffer so that the operations work on a value unknown at
    // compile time and cannot be folded into constants.
    const V x = ProgramBuilder::Add(block, Opcode::LoadBufferF32, {V{0u}, V{0u}});
    const Opcode ops[]{Opcode::FPAdd32, Opcode::FPSub32, Opcode::FPMul32, Opcode::FPDiv32};
    for (u32 k = 0; k < std::size(ops); ++k) {
        ProgramBuilder::Store(block, k, ProgramBuilder::Add(block, ops[k], {x, V{3.0f}}), true);
    }
    // With the four operations above, the fused multiply-add brings the expected decorations to
    // five. The reciprocal stored next is emitted as a division too, but is not decorated.
    ProgramBuilder::Store(block, 4, ProgramBuilder::Add(block, Opcode::FPFma32, {x, x, x}), true);
    ProgramBuilder::Store(block, 5, ProgramBuilder::Add(block, Opcode::FPRecip32, {x}), true);
    const std::vector<u32> words = b.Emit();
    EXPECT_EQ(SpirvTest::Validate(words), "");
    const std::string text = SpirvTest::Disassemble(words);
    EXPECT_EQ(SpirvTest::Count(text, "NoContraction"), 5u) << text;
    // The reciprocal's division is the last one and carries no decoration.
    const std::size_t recip = text.rfind(" = OpFDiv %f32_id");
    ASSERT_NE(recip, std::string::npos);
    // The match starts at the space before the equals sign, so searching back to the nearest
    // percent sign isolates the result id. From a line such as `%57 = OpFDiv` it yields `%57`,
    // which can then be looked up among the decorations.
    const std::size_t start = text.rfind('%', recip);
    const std::string id = text.substr(start, recip - start);
    EXPECT_EQ(text.find("OpDecorate " + id + " NoContraction"), std::string::npos) << id;
}

TEST(EmitSpirvTest, FragmentDepthWritesReplaceDepth) {
    ProgramBuilder b(HwStage::Fragment, SwStage::Fragment);
    // The builder starts with a compute runtime info, so it is replaced to agree with the fragment
    // stage given to the constructor.
    b.runtime_info = RuntimeInfo(HwStage::Fragment);
    // The store mask alone asks for the depth mode; the program has no instruction that writes
    // depth.
    b.info.stores[static_cast<std::size_t>(IR::Attribute::Depth)] = 1;
    b.Straight();
    const std::vector<u32> depth = b.Emit();
    EXPECT_EQ(SpirvTest::Validate(depth), "");
    const std::string text = SpirvTest::Disassemble(depth);
    EXPECT_NE(text.find("OpExecutionMode %main DepthReplacing"), std::string::npos) << text;
    EXPECT_NE(text.find("OpExecutionMode %main OriginUpperLeft"), std::string::npos);

    // The same program without the mask shows that the mode is declared on demand and not for
    // every fragment stage.
    ProgramBuilder plain(HwStage::Fragment, SwStage::Fragment);
    plain.runtime_info = RuntimeInfo(HwStage::Fragment);
    plain.Straight();
    EXPECT_EQ(SpirvTest::Disassemble(plain.Emit()).find("DepthReplacing"), std::string::npos);
}

// Run alone in a fresh process by FloatModeWarnings: once-only warnings are
// per process.
// Denorm modes 0, 0, then 3 (float mode 0xF0) on a device that keeps
// denormals and twice on one that does not.
TEST(EmitSpirvChild, DISABLED_CompileFiveShaders) {
    for (int n = 0; n < 5; ++n) {
        ProgramBuilder b;
        // Passes 0 and 1 both ask for flushing, and passes 3 and 4 both ask for preserving without
        // support, so each warning has two chances to appear. Pass 2 preserves with support and
        // should warn about nothing.
        b.runtime_info.fp_denorm_mode32 = n < 2 ? 0 : 3;
        b.profile.support_fp32_denorm_preserve = n == 2;
        b.Straight();
        (void)b.Emit();
    }
}

TEST(EmitSpirvTest, FloatModeWarnings) {
    // The test runs its own executable again through /proc/self/exe with a filter for the child.
    // The child's DISABLED_ prefix keeps it out of normal runs, so the second flag is needed to
    // make it run here.
    const kwtest::Result result =
        kwtest::run({"/proc/self/exe", "--gtest_filter=EmitSpirvChild.DISABLED_CompileFiveShaders",
                     "--gtest_also_run_disabled_tests"});
    ASSERT_EQ(result.status, 0) << result.err;
    // A count of exactly one shows both that the warning is given and that the second shader
    // asking for the same mode does not repeat it.
    EXPECT_EQ(SpirvTest::Count(result.err, "Float32 denorm flushing is not supported by the GPU"), 1u) << result.err;
    EXPECT_EQ(SpirvTest::Count(result.err, "Float32 denorm preserving is not supported by the GPU"), 1u);
    EXPECT_EQ(SpirvTest::Count(result.err, "denorm mode"), 0u) << result.err;
    // Float mode 0xF0 keeps denormals where the device can.
    ProgramBuilder keeping;
    keeping.runtime_info.fp_denorm_mode32 = 3;
    keeping.profile.support_fp32_denorm_preserve = true;
    keeping.Straight();
    const std::string kept = SpirvTest::Disassemble(keeping.Emit());
    EXPECT_NE(kept.find("OpExecutionMode %main DenormPreserve 32"), std::string::npos) << kept;
    // A profile with flushing declares it instead.
    ProgramBuilder b;
    // The denorm mode is left at its default here, so support for flushing in the profile is the
    // one setting changed.
    b.profile.support_fp32_denorm_flush = true;
    b.Straight();
    const std::string text = SpirvTest::Disassemble(b.Emit());
    EXPECT_NE(text.find("OpExecutionMode %main DenormFlushToZero 32"), std::string::npos) << text;
    EXPECT_EQ(text.find("DenormPreserve"), std::string::npos);
}

// s0 to s3 stored at dwords 0 to 3, their slots from the bindings' counter
// on: the push block holds slots 0 to 15, the flat buffer's head the
// registers. Slot k of the block holds 1000 + k, flat dword r 2000 + r.
TEST(EmitSpirvTest, UserDataPastThePushBlockComesFromTheFlatBuffer) {
    struct Case {
        u32 first_slot;
        bool flat_buffer;
        bool compiles;
    };
    // First slot 12 ends at slot 15 and just fits the block. With 13, s0 to s2 fit and s3 needs
    // slot 16. With 17 and 37 all four registers lie past the block. The last two cases lack a
    // flat buffer and so must be refused.
    for (const Case c : {Case{12, false, true}, Case{13, true, true}, Case{17, true, true}, Case{37, true, true},
                         Case{13, false, false}, Case{37, false, false}}) {
        SCOPED_TRACE(fmt::format("slots {}..{}{}", c.first_slot, c.first_slot + 3, c.flat_buffer ? ", flat" : ""));
        ProgramBuilder b;
        if (c.flat_buffer) {
            BufferResource flat{};
            flat.buffer_type = BufferType::Flatbuf;
            flat.used_types = IR::Type::U32;
            flat.inline_sharp = {0x2000, 0, 64, 0};
            // The flat buffer is added second, so it is handle 1 and matches the second buffer
            // given to the run.
            b.info.buffers.push_back(flat);
        }
        // One mask bit for each of s0 to s3. The preset counter acts as if first_slot slots had
        // already been taken.
        b.info.ud_mask = 0b1111;
        b.bindings.user_data = c.first_slot;
        IR::Block* block = b.Straight();
        for (u32 r = 0; r < 4; ++r) {
            const IR::Value value =
                ProgramBuilder::Add(block, Opcode::GetUserData, {IR::Value{static_cast<IR::ScalarReg>(r)}});
            ProgramBuilder::Store(block, r, value);
        }
        if (!c.compiles) {
            const CompileFailure failure = FailInCompile([&] { (void)b.Emit(); });
            EXPECT_TRUE(failure.thrown);
            // The first register past the block's slots names the refusal.
            const u32 first_past = c.first_slot >= 16 ? 0 : 16 - c.first_slot;
            const std::string expected = fmt::format("User data s{} needs push-block slot {}", first_past,
                                                     c.first_slot + first_past);
            EXPECT_NE(failure.what.find(expected), std::string::npos) << failure.what;
            continue;
        }
        const std::vector<u32> words = b.Emit();
        ASSERT_EQ(SpirvTest::Validate(words), "") << SpirvTest::Disassemble(words);
        // The counter moves on by four even when some or all registers came from the flat buffer,
        // so later slot numbers do not depend on where the values were read.
        EXPECT_EQ(b.bindings.user_data, c.first_slot + 4);
        std::vector<u32> push(32, 0);
        for (u32 k = 0; k < PushData::NumUserDataSlots; ++k) {
            // User data starts at word 4 of the push block, after the two offsets and two scales.
            push[4 + k] = 1000 + k;
        }
        std::vector<std::vector<u32>> buffers{std::vector<u32>(4, 0xDEAD)};
        if (c.flat_buffer) {
            buffers.emplace_back(16);
            for (u32 r = 0; r < 16; ++r) {
                buffers[1][r] = 2000 + r;
            }
        }
        const SpirvTest::ComputeRun run = SpirvTest::RunCompute(words, 1, buffers, push);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.layer_messages.empty()) << run.err;
        ASSERT_FALSE(run.buffers.empty());
        for (u32 r = 0; r < 4; ++r) {
            const u32 slot = c.first_slot + r;
            // The push block is indexed by slot, but the flat buffer by register number. From slot
            // 13 the values are 1013, 1014, 1015 and then 2003 for s3; from slot 37 they are 2000
            // to 2003.
            EXPECT_EQ(run.buffers[0][r], slot < PushData::NumUserDataSlots ? 1000 + slot : 2000 + r) << "s" << r;
        }
    }
}

TEST(EmitSpirvTest, UserDataCounterAdvancesByTheRegistersRead) {
    ProgramBuilder b;
    // Three bits are set, with a gap at s2. The counter must grow by the number of registers read,
    // 4 + 3 = 7; counting up to the highest register would give 8.
    b.info.ud_mask = 0b1011;
    b.bindings = {3, 2, 4};
    b.Straight();
    (void)b.Emit();
    // The builder's single buffer adds one to each of the first two counters, taking 3 to 4 and 2
    // to 3. Starting from values other than zero shows that emission adds to the counters and does
    // not reset them.
    EXPECT_EQ(b.bindings, (Backend::Bindings{4, 3, 7}));
}

} // namespace emit_spirv
} // namespace
