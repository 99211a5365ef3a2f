// Shared-memory passes: narrow and wide accesses become dword accesses,
// oversized or mixed-width shared memory moves to a storage buffer, and
// barriers separate reads from writes of a one-wave workgroup; the program
// computes the same.
#include <bit>

#include "compile_failure.h"
#include "pass_fixture.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace PassTest {
namespace {

using IR::Opcode;
using Shader::HwStage;

// Large enough for 64 lanes with 8 bytes each, bytes 0 to 511, which leaves byte 512 free for the
// 64-bit atomics.
constexpr u32 LdsBytes = 1024;

// LDS byte i holds i * 3 + 1; the workgroup index is 1.
WaveState SharedState() {
    WaveState state = StartState();
    state.lds.resize(LdsBytes);
    for (u32 i = 0; i < LdsBytes; ++i) {
        // The value wraps at 256, for example at i = 85, where 85 * 3 + 1 = 256 becomes 0. As 3 is
        // odd, 256 bytes in a row all differ, so a read from a wrong nearby byte shows up.
        state.lds[i] = static_cast<u8>(i * 3 + 1);
    }
    auto& group = state.attributes[{static_cast<u64>(IR::Attribute::WorkgroupIndex), 0}];
    // Attributes are stored as floats, so the integer 1 goes in by its bits, the same for all
    // lanes. A nonzero index matters: with 0, code that ignored the workgroup would still hit the
    // right slice.
    group.fill(std::bit_cast<f32>(1u));
    return state;
}

// Builds a compute program whose results leave through Out. After emitting, a test calls either
// RunAccessPasses or, to run passes itself, Finish. It must not call both, because RunAccessPasses
// finishes the program too.
struct ComputeProgram : ComputeShader {
    explicit ComputeProgram(HwStage stage = HwStage::Compute) : ComputeShader{stage} {
        runtime_info.cs_info.shared_memory_size = LdsBytes;
        runtime_info.cs_info.workgroup_size = {64, 1, 1};
        // The default 1024 bytes fit under this limit, so a move to a storage buffer needs a
        // larger size or mixed widths.
        profile.max_shared_memory_size = 32768;
    }
    void Finish() {
        b.Code(entry);
        b.Return();
        b.Seal();
    }
    // The byte address of the lane's own dword: lane 9 gets 36, and 64 lanes cover bytes 0 to 255.
    IR::U32 Lane4() { return IR::U32{ir.IMul(ir.LaneId(), ir.Imm32(4u))}; }
    void Out(const IR::Value& value) {
        // An output holds 32 bits. A U16 is widened, and the halves of a U64 are folded with XOR
        // so that a change in either one shows: 0x0000000100000003 becomes 1 ^ 3 = 2.
        const IR::U32 bits = value.Type() == IR::Type::U16   ? IR::U32{ir.UConvert(32, IR::U16{value})}
                             : value.Type() == IR::Type::U64 ? IR::U32{ir.BitwiseXor(
                                                                   IR::U32{ir.CompositeExtract(
                                                                       ir.UnpackUint2x32(IR::U64{value}), 0)},
                                                                   IR::U32{ir.CompositeExtract(
                                                                       ir.UnpackUint2x32(IR::U64{value}), 1)})}
                                                             : IR::U32{value};
        Export(ir, next++, bits);
    }
    // The outputs and LDS before and after the two access passes, with the
    // storage buffer standing in for LDS afterwards when one was added.
    void RunAccessPasses() {
        Finish();
        WaveState before = SharedState();
        // This run must come first, because the passes rewrite the program in place. It also
        // changes its LDS, so the second run starts from a fresh SharedState.
        ShaderTest::WaveEvaluator{before}.Run(b.program);
        // Simplifying goes first: once 64-bit loads and stores are split into dwords, they no
        // longer count as a second width that would force a move to storage.
        Shader::Optimization::SharedMemorySimplifyPass(b.program, profile);
        Shader::Optimization::SharedMemoryToStoragePass(b.program, runtime_info, profile);
        EXPECT_EQ(IR::FindProgramFault(b.program), "");
        WaveState after = SharedState();
        const u32 size = runtime_info.cs_info.shared_memory_size;
        if (!b.info.buffers.empty()) {
            // Slice 1 of the buffer holds what LDS held.
            std::vector<u8>& buffer = after.buffers[static_cast<u32>(b.info.buffers.size() - 1)];
            // Two slices are needed because the workgroup index is 1: slice 1 starts at byte 1 *
            // size. Slice 0 stays zero, so reading it by mistake gives different results.
            buffer.assign(2 * size, 0);
            // The size can be 65536 while the test LDS has 1024 bytes, so the smaller of the two
            // is copied and the rest of the slice stays zero.
            std::copy(after.lds.begin(), after.lds.begin() + std::min<u32>(size, LdsBytes), buffer.begin() + size);
        }
        ShaderTest::WaveEvaluator{after}.Run(b.program);
        ExpectSameOutputs(before, after, false);
        // LDS can be compared only when no buffer took its place; otherwise the writes went to the
        // buffer and the outputs alone are compared.
        if (b.info.buffers.empty()) {
            EXPECT_EQ(before.lds, after.lds);
        }
    }
};

TEST(SharedMemorySimplify, SixteenBitLoadsReadTheirDwordHalf) {
    ComputeProgram p;
    const IR::Value at6 = p.ir.LoadShared(16, false, p.ir.Imm32(6u));
    // The odd address must select the same half as address 4, the low half of the dword at byte 4;
    // address 6 selects its high half.
    const IR::Value at5 = p.ir.LoadShared(16, false, p.ir.Imm32(5u));
    p.Out(at6);
    p.Out(at5);
    p.RunAccessPasses();
    EXPECT_EQ(CountOpcode(p.b.program, Opcode::LoadSharedU16), 0u);
    // Bytes 6, 7 and 4, 5 of the pattern (bit 0 of the address is ignored).
    WaveState state = SharedState();
    ShaderTest::WaveEvaluator{state}.Run(p.b.program);
    // Lane 9 stands for any lane, since the addresses are constants. Byte 6 holds 6 * 3 + 1 = 19
    // and byte 7 holds 22, with the lower byte in the low bits.
    EXPECT_EQ(std::bit_cast<u32>(Exported(state, 0, 9)), 19u | (22u << 8));
    EXPECT_EQ(std::bit_cast<u32>(Exported(state, 1, 9)), 13u | (16u << 8));
}

// All 64 lanes write one half of 32 dwords at once.
TEST(SharedMemorySimplify, SixteenBitStoresKeepTheOtherHalf) {
    ComputeProgram p;
    // Lanes 2k and 2k + 1 share dword k. If a store became a plain load, merge and store, one of
    // the two lanes would overwrite the other's half.
    const IR::U32 address{p.ir.IMul(p.ir.LaneId(), p.ir.Imm32(2u))};
    const IR::U16 value{p.ir.UConvert(16, IR::U32{p.ir.IAdd(p.ir.LaneId(), p.ir.Imm32(0x100u))})};
    p.ir.WriteShared(16, value, address);
    p.Out(p.ir.LoadShared(32, false, p.Lane4()));
    p.RunAccessPasses();
    EXPECT_EQ(CountOpcode(p.b.program, Opcode::WriteSharedU16), 0u);
    WaveState state = SharedState();
    ShaderTest::WaveEvaluator{state}.Run(p.b.program);
    for (u32 k = 0; k < 32; ++k) {
        u32 dword;
        std::memcpy(&dword, state.lds.data() + 4 * k, 4);
        // For k = 5, lane 10 writes 0x10A to the low half and lane 11 writes 0x10B to the high
        // half.
        ASSERT_EQ(dword, (0x100u + 2 * k) | ((0x100u + 2 * k + 1) << 16)) << k;
    }
}

TEST(SharedMemorySimplify, SixtyFourBitAccessesSplitUnlessAnAtomicNeedsThem) {
    for (const bool atomic : {false, true}) {
        SCOPED_TRACE(atomic);
        ComputeProgram p;
        p.profile.max_shared_memory_size = 65536;
        const IR::U32 at{p.ir.IMul(p.ir.LaneId(), p.ir.Imm32(8u))};
        const IR::Value wide = p.ir.LoadShared(64, false, at);
        // The constant adds 1 to each half, so a split that loses or swaps a half shows in the LDS
        // comparison.
        p.ir.WriteShared(64, p.ir.IAdd(IR::U64{wide}, p.ir.Imm64(u64{0x100000001})), at);
        if (atomic) {
            // All lanes add to the 8 bytes at 512, just past the last lane's bytes 504 to 511, so
            // the atomic doesn't disturb the loads and stores.
            p.Out(p.ir.SharedAtomicIAdd(p.ir.Imm32(512u), p.ir.Imm64(u64{5}), false));
        }
        p.Out(wide);
        p.RunAccessPasses();
        const bool stays = atomic;
        // Without an atomic no 64-bit load may remain. With one, the load has to keep its width to
        // match the atomic's.
        EXPECT_EQ(CountOpcode(p.b.program, Opcode::LoadSharedU64) == 1, stays);
        EXPECT_TRUE(p.b.info.buffers.empty());
    }
}

TEST(SharedMemorySimplify, OtherStagesAndSingleWidthsStay) {
    for (const HwStage stage : {HwStage::Vertex, HwStage::Fragment, HwStage::Compute}) {
        ComputeProgram p{stage};
        p.ir.WriteShared(32, p.x, p.Lane4());
        // The vertex and fragment programs mix a 16-bit load with a 32-bit write and must still
        // stay as they are, because of their stage. The compute program stays because it uses a
        // single 32-bit width.
        p.Out(p.ir.LoadShared(stage == HwStage::Compute ? 32 : 16, false, p.Lane4()));
        p.Finish();
        const std::size_t count = p.entry->Instructions().size();
        Shader::Optimization::SharedMemorySimplifyPass(p.b.program, p.profile);
        Shader::Optimization::SharedMemoryToStoragePass(p.b.program, p.runtime_info, p.profile);
        EXPECT_EQ(p.entry->Instructions().size(), count);
        EXPECT_TRUE(p.b.info.buffers.empty());
    }
}

TEST(SharedMemoryToStorage, LargeOrMixedMemoryBecomesABufferSlice) {
    struct Case {
        u32 size;
        bool mixed;
    };
    // Each case has one reason to move: 65536 bytes exceed the 32768 limit, while 1024 bytes fit
    // but mix 32-bit and 64-bit atomics.
    for (const Case c : {Case{65536, false}, Case{LdsBytes, true}}) {
        SCOPED_TRACE(c.size);
        ComputeProgram p;
        p.runtime_info.cs_info.shared_memory_size = c.size;
        // A buffer that is already listed makes the new one land at index 1, not 0.
        p.b.info.buffers.push_back(Shader::BufferResource{});
        const IR::U32 at = p.Lane4();
        p.Out(p.ir.SharedAtomicIAdd(at, p.x, false));
        // 0x80000000 is the smallest signed value but a very large unsigned one, so a mix-up of
        // signedness changes what is stored.
        p.Out(p.ir.SharedAtomicIMax(at, p.ir.Imm32(0x80000000u), true, false));
        p.Out(p.ir.SharedAtomicCmpSwap(at, p.ir.Imm32(9u), p.x, false));
        p.Out(p.ir.LoadShared(32, false, at));
        if (c.mixed) {
            // Byte 512 lies past the lanes' own dwords, bytes 0 to 255, so the wide atomic adds a
            // second width without touching their results.
            p.Out(p.ir.SharedAtomicIMin(p.ir.Imm32(512u), p.ir.Imm64(u64{6}), false, false));
        }
        p.RunAccessPasses();
        ASSERT_EQ(p.b.info.buffers.size(), 2u);
        const Shader::BufferResource& buffer = p.b.info.buffers[1];
        EXPECT_EQ(buffer.buffer_type, Shader::BufferType::SharedMemory);
        EXPECT_TRUE(buffer.is_written);
        EXPECT_EQ(buffer.used_types, c.mixed ? IR::Type::U32 | IR::Type::U64 : IR::Type::U32);
        for (const IR::Block* block : p.b.program.blocks) {
            for (const IR::Inst& inst : *block) {
                // Void means that the opcode doesn't access shared memory, so this loop proves
                // that no such access is left in any block.
                EXPECT_EQ(Shader::Optimization::SharedAccessType(inst.GetOpcode()), IR::Type::Void)
                    << IR::NameOf(inst.GetOpcode());
            }
        }
    }
}

// The buffer atomics have no 64-bit increment, decrement, subtraction,
// bitwise or compare-and-swap form: the compile fails naming the atomic and
// why the memory had to move.
TEST(SharedMemoryToStorage, WideAtomicsWithoutABufferFormFail) {
    for (int form = 0; form < 3; ++form) {
        ComputeProgram p;
        // This is above the 32768 limit, so the pass has to move the memory and can't keep the
        // atomic where it is.
        p.runtime_info.cs_info.shared_memory_size = 65536;
        const IR::U64 one = p.ir.Imm64(u64{1});
        p.Out(form == 0   ? IR::Value{p.ir.SharedAtomicInc<IR::U64>(p.Lane4(), false)}
              : form == 1 ? IR::Value{p.ir.SharedAtomicOr(p.Lane4(), one, false)}
                          : IR::Value{p.ir.SharedAtomicCmpSwap(p.Lane4(), one, one, false)});
        p.Finish();
        // The storage pass runs alone here and is expected to throw, so nothing is evaluated or
        // compared.
        const CompileFailure f = FailInCompile(
            [&] { Shader::Optimization::SharedMemoryToStoragePass(p.b.program, p.runtime_info, p.profile); });
        EXPECT_TRUE(f.thrown);
        EXPECT_NE(f.what.find("Shared memory must move into a storage buffer (it needs 65536 bytes where the device "
                              "allows"),
                  std::string::npos)
            << f.what;
        EXPECT_NE(f.what.find("an atomic storage buffers have no 64-bit form of"), std::string::npos) << f.what;
    }
}

// The opcodes of a block with barriers shown as "|" and the rest as their
// first letter: L(oad), W(rite), other.
std::string Pattern(const IR::Block& block) {
    // One character is added per instruction first, then runs of dots are merged. Repeated L, W
    // and | are kept, so an extra barrier or access changes the string.
    std::string out;
    for (const IR::Inst& inst : block) {
        const Opcode op = inst.GetOpcode();
        out += op == Opcode::Barrier                                                     ? '|'
               : op == Opcode::LoadSharedU32                                             ? 'L'
               : op == Opcode::WriteSharedU32 || op == Opcode::SharedAtomicIAdd32        ? 'W'
                                                                                         : '.';
    }
    std::string compact;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] != '.' || compact.empty() || compact.back() != '.') {
            compact += out[i];
        }
    }
    return compact;
}

TEST(SharedMemoryBarrier, ReadsAndWritesOfOneWaveAreSeparated) {
    struct Case {
        u32 workgroup;
        bool flag;
        const char* expected;
    };
    // In the first case a barrier stands between the reads and the write, between the write and
    // the next read, and after that read. The two loads in a row need none between them. The other
    // cases stay without barriers: 128 invocations take more than one wave, and the last one has
    // the flag off.
    for (const Case c : {Case{64, true, ".LL.|W|L.|."}, Case{128, true, ".LL.WL."}, Case{64, false, ".LL.WL."}}) {
        SCOPED_TRACE(c.expected);
        ComputeProgram p;
        // The size is spread over two dimensions, 32 * 2 = 64, so the pass must multiply them to
        // see that one wave of 64 covers the workgroup.
        p.runtime_info.cs_info.workgroup_size = {c.workgroup / 2, 2, 1};
        p.profile.needs_lds_barriers = c.flag;
        const IR::U32 at = p.Lane4();
        const IR::Value a = p.ir.LoadShared(32, false, at);
        const IR::Value d = p.ir.LoadShared(32, false, at);
        p.ir.WriteShared(32, p.ir.IAdd(IR::U32{a}, IR::U32{d}), at);
        p.Out(p.ir.LoadShared(32, false, p.ir.Imm32(0u)));
        p.Finish();
        Shader::Optimization::SharedMemoryBarrierPass(p.b.program, p.runtime_info, p.profile);
        EXPECT_EQ(Pattern(*p.entry), c.expected);
    }
}

// A divergent if gets one barrier at its merge and none inside.
TEST(SharedMemoryBarrier, DivergentIfBarrierAtTheMerge) {
    ProgramBuilder b;
    b.info.stage = HwStage::Compute;
    IR::Block* entry = b.NewBlock();
    IR::Block* then_block = b.NewBlock();
    IR::Block* join = b.NewBlock();
    entry->AddBranch(then_block);
    entry->AddBranch(join);
    then_block->AddBranch(join);
    IR::IREmitter e{*entry};
    // The id differs between lanes, so the branch diverges: the lane with id 0 skips the write.
    const IR::U32 local = e.GetAttributeU32(IR::Attribute::LocalInvocationId, 0);
    const IR::U1 cond = e.ConditionRef(e.INotEqual(local, e.Imm32(0u)));
    IR::IREmitter t{*then_block};
    // Only part of the wave gets here. A workgroup barrier must be reached by all invocations, so
    // one in this block could hang or be undefined.
    t.WriteShared(32, t.Imm32(1u), t.Imm32(0u));
    IR::IREmitter j{*join};
    j.SetVectorReg(IR::VectorReg{1}, IR::U32{j.LoadShared(32, false, j.Imm32(0u))});
    b.Code(entry);
    b.If(cond, then_block, join);
    b.Code(then_block);
    b.EndIf(join);
    b.Code(join);
    b.Return();
    Shader::RuntimeInfo runtime_info{HwStage::Compute};
    runtime_info.cs_info.shared_memory_size = 64;
    runtime_info.cs_info.workgroup_size = {64, 1, 1};
    Shader::Profile profile;
    profile.needs_lds_barriers = true;
    Shader::Optimization::SharedMemoryBarrierPass(b.program, runtime_info, profile);
    EXPECT_EQ(CountOpcode(*then_block, Opcode::Barrier), 0u);
    // The first barrier separates the write of the then-block from this load, at the point where
    // all lanes are together again; the second follows the load.
    EXPECT_EQ(Pattern(*join), "|L|.");
}

} // namespace
} // namespace PassTest
