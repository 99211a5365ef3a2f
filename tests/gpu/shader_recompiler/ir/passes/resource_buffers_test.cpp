// Resource discovery and buffer patching: the descriptor rewrites the guest
// applies are recognised exactly, equal bindings share one buffer entry,
// and buffer addresses come out in elements as the descriptor lays them out.
#include <bit>

#include "compile_failure.h"
#include "pass_fixture.h"
#include "shader_recompiler/ir/passes/resources/resource_discovery.h"

namespace PassTest {
namespace {

using IR::Opcode;
using namespace Shader::Optimization;

// Takes a plain number instead of a ScalarReg so that a descriptor can be built from consecutive
// registers by adding to a base.
IR::U32 Ud(IR::IREmitter& ir, u32 reg) {
    return ir.GetUserData(static_cast<IR::ScalarReg>(reg));
}

// A V# from user-data registers base .. base + 3.
IR::Value UdSharp(IR::IREmitter& ir, u32 base) {
    return ir.CompositeConstruct(Ud(ir, base), Ud(ir, base + 1), Ud(ir, base + 2), Ud(ir, base + 3));
}

// The component order is index, offset, soffset. ElementAddresses relies on it when it gives the
// first two components different values per lane and keeps the third constant.
IR::Value Address(IR::IREmitter& ir, const IR::U32& index, const IR::U32& offset, const IR::U32& soffset) {
    return ir.CompositeConstruct(index, offset, soffset);
}

// A one-block compute program. Everything is emitted through ir first; Discover then closes the
// block, so it comes last and runs once per program.
struct ResourceProgram {
    ResourceProgram() {
        entry = b.NewBlock();
        ir = IR::IREmitter{*entry};
        // Compute is the stage that accepts thread ID addressing.
        // ThreadIdAddressingOutsideComputeFails overwrites this field before it patches.
        b.info.l_stage = Shader::SwStage::Compute;
    }
    // The default flags of 1 set bit 0, idxen, so the lane number acts as the index. The
    // instruction is returned so that a test can look at its arguments once the passes have
    // rewritten them.
    IR::Inst* Load(const IR::Value& sharp, u64 flags = 1) {
        const IR::Value address = Address(ir, ir.LaneId(), ir.Imm32(0u), ir.Imm32(0u));
        IR::BufferInstInfo info;
        info.raw = flags;
        return ir.LoadBufferU32(1, sharp, address, info).InstRef();
    }
    // Adds the block and a return to the program before running the pass, which walks the finished
    // program.
    ResourceDiscoveries Discover() {
        b.Code(entry);
        b.Return();
        return ResourceDiscoverPass(b.program, profile);
    }
    ProgramBuilder b;
    IR::Block* entry;
    IR::IREmitter ir;
    Shader::Profile profile;
};

// Each shape starts from four plain user-data reads and replaces just the dwords its rewrite
// touches; the load's record must then name the right pattern with the rewrite peeled off.
TEST(ResourceDiscovery, BufferDwordPatterns) {
    enum class Shape { InlineCbuf, InlineCbufImmediateFirst, Stride, ReadFirstLane };
    for (const Shape shape : {Shape::InlineCbuf, Shape::InlineCbufImmediateFirst, Shape::Stride, Shape::ReadFirstLane}) {
        SCOPED_TRACE(static_cast<int>(shape));
        ResourceProgram p;
        IR::IREmitter& ir = p.ir;
        IR::Value dw[4] = {Ud(ir, 4), Ud(ir, 5), Ud(ir, 6), Ud(ir, 7)};
        IR::Inst* cbuf = nullptr;
        switch (shape) {
        case Shape::InlineCbuf:
            // The pass folds this sum into one constant: 0x40 + 0x100 = 0x140, which is checked as
            // dword 0 below.
            dw[0] = ir.IAdd(ir.GetPcLo(ir.Imm32(0x40u)), ir.Imm32(0x100u));
            // Dword 1 also carries the OR that the Stride shape uses, so this descriptor would
            // match both patterns. The result must still be InlineCbuf.
            dw[1] = ir.BitwiseOr(IR::U32{dw[1]}, ir.Imm32(0x00100000u));
            break;
        case Shape::InlineCbufImmediateFirst:
            // The same sum with its operands swapped. Unlike the stride OR, this addition is
            // recognised either way round.
            dw[0] = ir.IAdd(ir.Imm32(0x100u), ir.GetPcLo(ir.Imm32(0x40u)));
            break;
        case Shape::Stride:
            // 0x00100000 is 16 << 16, a stride of 16 in the layout that Dword1 builds further
            // down.
            dw[1] = ir.BitwiseOr(IR::U32{dw[1]}, ir.Imm32(0x00100000u));
            break;
        case Shape::ReadFirstLane:
            // The descriptor dword comes from a constant buffer whose own V# sits in registers 8
            // to 11, apart from the load's registers 4 to 7.
            cbuf = ir.ReadConstBuffer(UdSharp(ir, 8), ir.Imm32(3u), {}).InstRef();
            dw[2] = ir.ReadFirstLane(IR::U32{IR::Value{cbuf}});
            break;
        }
        p.Load(ir.CompositeConstruct(dw[0], dw[1], dw[2], dw[3]));
        const ResourceDiscoveries records = p.Discover();
        // The load is emitted last, so its record is the last one, also when the constant-buffer
        // read has put a record before it.
        const ResourceDiscovery& record = records.back();
        const SharpReference& sharp = record.sharp;
        EXPECT_EQ(sharp.count, 4u);
        switch (shape) {
        case Shape::InlineCbuf:
        case Shape::InlineCbufImmediateFirst:
            // The stride test is not run after an inline buffer.
            EXPECT_EQ(sharp.pattern, SharpPattern::InlineCbuf);
            EXPECT_EQ(sharp.dwords[0], IR::Value{u32{0x140}});
            EXPECT_EQ(sharp.dwords[1], IR::Value{u32{0}});
            break;
        case Shape::Stride:
            EXPECT_EQ(sharp.pattern, SharpPattern::StridePatch);
            // The OR is split in two: its constant is kept as the pattern argument, and dword 1
            // goes back to the bare user-data read beneath it.
            EXPECT_EQ(sharp.pattern_arg.GetU32(), 0x00100000u);
            EXPECT_EQ(sharp.dwords[1].InstRef()->GetOpcode(), Opcode::GetUserData);
            break;
        case Shape::ReadFirstLane:
            EXPECT_EQ(sharp.pattern, SharpPattern::None);
            // The ReadFirstLane wrapper is looked through, leaving the constant-buffer read as the
            // source of dword 2.
            EXPECT_EQ(sharp.dwords[2], IR::Value{cbuf});
            // Discovery also writes to the IR here: the read that supplies a descriptor dword is
            // marked in its own flags.
            EXPECT_EQ(cbuf->Flags<IR::ReadConstBufferFlags>().sharp_source, 1u);
            // The constant-buffer read itself is a buffer record first.
            EXPECT_EQ(records.size(), 2u);
            break;
        }
    }
}

// The OR with its immediate first is no stride patch, and a computed
// descriptor dword has no source to bind.
TEST(ResourceDiscovery, UnrecognisedRewriteFailsTheCompile) {
    ResourceProgram p;
    // The operands of the Stride shape in swapped order. With no pattern to match, the OR itself
    // is left as the source of dword 1, and the pass asserts.
    const IR::Value dw1 = p.ir.BitwiseOr(p.ir.Imm32(0x00100000u), Ud(p.ir, 5));
    p.Load(p.ir.CompositeConstruct(Ud(p.ir, 4), dw1, Ud(p.ir, 6), Ud(p.ir, 7)));
    const CompileFailure f = FailInCompile([&] { (void)p.Discover(); });
    EXPECT_TRUE(f.thrown);
    EXPECT_EQ(f.what, "Assertion Failed!");
}

// Calls the matchers directly on loose instructions, so no pass runs and the program is never
// closed. Near misses are paired with the matches to show that operand order and mask values both
// count.
TEST(ResourceDiscovery, SamplerAndImageDwordPatterns) {
    ProgramBuilder b;
    IR::IREmitter ir{*b.NewBlock()};
    const IR::U32 x = Ud(ir, 0);
    const IR::U32 image = Ud(ir, 1);
    // The mask clears the low nine bits of x. The matcher wants the immediate as the first
    // operand.
    const IR::U32 clamp_wrap{ir.BitwiseAnd(ir.Imm32(0xFFFFFE00u), x)};
    const IR::U32 wrap_second{ir.BitwiseAnd(x, ir.Imm32(0xFFFFFE00u))};
    // Built on top of clamp_wrap: the low nine bits are cleared and then 0x12 is set in them.
    // Without the outer OR the last-texel matcher must refuse, as the check on clamp_wrap shows.
    const IR::U32 last_texel{ir.BitwiseOr(ir.Imm32(0x12u), clamp_wrap)};
    // The mask clears bits 9 to 11 and 16 to 18. Here the immediate comes second, the opposite of
    // clamp_wrap.
    const IR::U32 clear_aniso{ir.BitwiseAnd(x, ir.Imm32(0xFFF8F1FFu))};
    // Tests whether the eight bits starting at bit 12 of the image dword are zero; the Select
    // below clears bits 9 to 11 of x just in that case.
    const IR::U1 single_mip = ir.IEqual(ir.BitFieldExtract(image, ir.Imm32(12u), ir.Imm32(8u)), ir.Imm32(0u));
    const IR::U32 aniso_off{ir.Select(single_mip, ir.BitwiseAnd(x, ir.Imm32(0xFFFFF1FFu)), x)};
    EXPECT_EQ(CheckForceClampToWrapPattern(clamp_wrap), IR::Value{x});
    EXPECT_FALSE(CheckForceClampToWrapPattern(wrap_second));
    EXPECT_EQ(CheckForceClampToLastTexelPattern(last_texel), IR::Value{x});
    EXPECT_FALSE(CheckForceClampToLastTexelPattern(clamp_wrap));
    EXPECT_EQ(CheckClearAnisoRatioAndThresholdPattern(clear_aniso), IR::Value{x});
    // wrap_second has the operand order this matcher accepts, so the refusal comes from the mask
    // value alone.
    EXPECT_FALSE(CheckClearAnisoRatioAndThresholdPattern(wrap_second));
    const auto aniso = CheckDisableAnisoLod0Pattern(aniso_off);
    ASSERT_TRUE(aniso);
    // The pair gives back the untouched sampler dword and the image dword the bit field was read
    // from, so both descriptors can be traced.
    EXPECT_EQ(aniso->first, IR::Value{x});
    EXPECT_EQ(aniso->second, IR::Value{image});
    EXPECT_FALSE(CheckDisableAnisoLod0Pattern(clear_aniso));

    const IR::U32 y = Ud(ir, 2);
    // Keeps the low 28 bits of x and puts 0xD in the top four.
    const IR::U32 dword3{ir.BitwiseOr(ir.Imm32(0xD0000000u), IR::U32{ir.BitwiseAnd(x, ir.Imm32(0x0FFFFFFFu))})};
    // Keeps bits 13 and up of y and takes the rest from another dword, here the image value.
    const IR::U32 dword4{ir.BitwiseOr(image, IR::U32{ir.BitwiseAnd(y, ir.Imm32(0xFFFFE000u))})};
    const auto cube = CheckCubeTo2DArrayPattern(dword3, dword4);
    ASSERT_TRUE(cube);
    // The original dwords x and y come back, without the bits that were put over them.
    EXPECT_EQ(cube->first, IR::Value{x});
    EXPECT_EQ(cube->second, IR::Value{y});
    // A four-dword T# has no dword 4.
    EXPECT_FALSE(CheckCubeTo2DArrayPattern(dword3, IR::Value{}));
}

// The two writes differ in their last argument alone, and one record results. It has no
// descriptor, so both of its dword counts are zero.
TEST(ResourceDiscovery, SharedAndCounterRecords) {
    ResourceProgram p;
    p.ir.WriteShared(32, p.ir.Imm32(1u), p.ir.Imm32(0u), false);
    p.ir.WriteShared(32, p.ir.Imm32(1u), p.ir.Imm32(0u), true);
    const ResourceDiscoveries records = p.Discover();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].sharp.count, 0u);
    EXPECT_EQ(records[0].sampler.count, 0u);
}

// Patching after discovery, with the user data standing in for the flat
// buffer.
struct PatchProgram : ResourceProgram {
    PatchProgram() {
        // Sixteen zero dwords, indexed by register number: UdSharp(ir, 4) is read from entries 4
        // to 7.
        b.info.flattened_ud_buf.assign(16, 0);
    }
    // The base has to equal the one given to UdSharp. There is no bounds check, so base + 4 must
    // not exceed 16.
    void SetSharp(u32 base, const std::array<u32, 4>& dwords) {
        std::copy(dwords.begin(), dwords.end(), b.info.flattened_ud_buf.begin() + base);
    }
    // Patching works from the records of discovery, so both run here in that order on the same
    // program. Code that has to be patched must be emitted before this call.
    void Patch() {
        const ResourceDiscoveries records = Discover();
        ResourcePatchingPass(b.info, records, profile);
    }
};

// Six accesses end up in four entries: three through registers 4 to 7 share entry 0, the plain V#
// at 8 is entry 1, and its two patched forms are entries 2 and 3.
TEST(BufferPatching, EqualBindingsShareOneEntry) {
    PatchProgram p;
    IR::IREmitter& ir = p.ir;
    IR::Inst* const a = p.Load(UdSharp(ir, 4));
    const IR::Value address = Address(ir, ir.LaneId(), ir.Imm32(0u), ir.Imm32(0u));
    ir.StoreBufferU32(1, UdSharp(ir, 4), address, ir.Imm32(3u), {});
    ir.LoadBufferU8(UdSharp(ir, 4), address, {});
    ir.LoadBufferU64(UdSharp(ir, 8), address, {});
    // Both patched descriptors read the same four registers and differ in the OR constant alone.
    // Merging them would give one load the other's stride.
    const IR::Value patched1 = ir.CompositeConstruct(Ud(ir, 8), ir.BitwiseOr(Ud(ir, 9), ir.Imm32(0x10000u)),
                                                     Ud(ir, 10), Ud(ir, 11));
    const IR::Value patched2 = ir.CompositeConstruct(Ud(ir, 8), ir.BitwiseOr(Ud(ir, 9), ir.Imm32(0x20000u)),
                                                     Ud(ir, 10), Ud(ir, 11));
    IR::Inst* const c = p.Load(patched1);
    IR::Inst* const d = p.Load(patched2);
    p.Patch();
    ASSERT_EQ(p.b.info.buffers.size(), 4u);
    const Shader::BufferResource& first = p.b.info.buffers[0];
    // The entry is created by a load, and the later store still marks it as written: usage is
    // gathered over all accesses that share it.
    EXPECT_TRUE(first.is_written);
    EXPECT_EQ(first.used_types, IR::Type::U32 | IR::Type::U8);
    // Four bits for the four dwords of a V#; the eight-dword T# in the image tests gives 0xFF.
    EXPECT_EQ(first.sharp_mask, 0xF);
    EXPECT_EQ(first.sharp_dw, (std::array<u16, 4>{4, 5, 6, 7}));
    EXPECT_EQ(p.b.info.buffers[1].used_types, IR::Type::U64);
    EXPECT_EQ(p.b.info.buffers[2].fixup_value, 0x10000u);
    EXPECT_EQ(p.b.info.buffers[3].fixup_value, 0x20000u);
    // After patching, argument 0 holds the position in info.buffers instead of the descriptor
    // composite.
    EXPECT_EQ(a->Arg(0), IR::Value{u32{0}});
    EXPECT_EQ(c->Arg(0), IR::Value{u32{2}});
    EXPECT_EQ(d->Arg(0), IR::Value{u32{3}});
}

TEST(BufferPatching, FortyFirstBufferFailsOnlyTheCompile) {
    PatchProgram p;
    for (u32 i = 0; i < 41; ++i) {
        // Dword 0 is the loop counter, so no two descriptors are equal and none can share an
        // entry.
        p.Load(p.ir.CompositeConstruct(p.ir.Imm32(i), p.ir.Imm32(0u), p.ir.Imm32(0u), p.ir.Imm32(0u)));
    }
    const CompileFailure f = FailInCompile([&] { p.Patch(); });
    EXPECT_TRUE(f.thrown);
    // The list stops at 40: the forty-first buffer raises the failure without being added.
    EXPECT_EQ(p.b.info.buffers.size(), 40u);
}

// V# dwords 1 and 3 from fields.
u32 Dword1(u32 stride, bool swizzle) {
    // Neither field is masked, so a stride of 0x8000 or more would run into the swizzle bit.
    // Dword1(32, false) gives 0x00200000.
    return (stride << 16) | (u32{swizzle} << 31);
}
// The fields lie side by side without masking, so data_format must stay below 16 and the next two
// below 4. Dword3(5, 0, 0) gives 0x28000.
u32 Dword3(u32 data_format, u32 element_size, u32 index_stride, bool add_tid = false) {
    return (data_format << 15) | (element_size << 19) | (index_stride << 21) | (u32{add_tid} << 23);
}

// The pass has to turn index, offset and soffset into an address counted in elements, not bytes.
// Each case works this out by hand for one addressing mode and compares it with the emitted
// arithmetic, evaluated per lane.
TEST(BufferPatching, ElementAddresses) {
    struct Case {
        const char* name;
        Opcode op;
        u64 flags;  // bits 0 idxen, 1 offen, 2-13 offset, 17-20 format
        u32 soffset;
        std::array<u32, 4> sharp;
        // A plain function pointer, so the lambdas in the table can't capture; they get the lane
        // as index and lane * 3 as offset.
        u32 (*expected)(u32 index, u32 offset);
    };
    // In "fast", stride 32 is 8 dwords and 4 + 16 bytes are 5 more, so lane 5 gives 45. Stride 30
    // is no multiple of 4, so bytes are summed before the shift: (150 + 20) >> 2 = 42. In
    // "swizzled", lane 13 with offset 39 gives ((16 + 36) * 8 + 20 + 3) >> 2 = 109. For the
    // formats, lane 5 is at byte 75: element 18 at four bytes, 37 at two, and 75 for "own
    // Format8", whose instruction format overrides the descriptor's. In "thread id" the lane
    // counts twice, as index and as thread.
    const Case cases[] = {
        {"fast", Opcode::LoadBufferU32, 1 | (4 << 2), 16, {0, Dword1(32, false), 0, 0},
         [](u32 i, u32) { return i * 8 + 5; }},
        {"stride 30", Opcode::LoadBufferU32, 1 | (4 << 2), 16, {0, Dword1(30, false), 0, 0},
         [](u32 i, u32) { return (i * 30 + 20) >> 2; }},
        {"offset only", Opcode::LoadBufferU32, 2, 8, {0, Dword1(32, false), 0, 0},
         [](u32, u32 o) { return (o + 8) >> 2; }},
        {"swizzled", Opcode::LoadBufferU32, 3, 0, {0, Dword1(16, true), 0, Dword3(0, 1, 0)},
         [](u32 i, u32 o) { return (((i / 8) * 16 + (o / 4) * 4) * 8 + (i % 8) * 4 + o % 4) >> 2; }},
        {"Format16_16", Opcode::LoadBufferFormatF32, 3, 0, {0, Dword1(12, false), 0, Dword3(5, 0, 0)},
         [](u32 i, u32 o) { return (i * 12 + o) >> 2; }},
        {"Format8_8", Opcode::LoadBufferFormatF32, 3, 0, {0, Dword1(12, false), 0, Dword3(3, 0, 0)},
         [](u32 i, u32 o) { return (i * 12 + o) >> 1; }},
        {"own Format8", Opcode::LoadBufferFormatF32, 3 | (1 << 17), 0, {0, Dword1(12, false), 0, Dword3(5, 0, 0)},
         [](u32 i, u32 o) { return i * 12 + o; }},
        {"thread id", Opcode::LoadBufferU32, 1, 0, {0, Dword1(8, false), 0, Dword3(0, 0, 0, true)},
         [](u32 i, u32) { return (i + i) * 2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PatchProgram p;
        IR::IREmitter& ir = p.ir;
        // The stride, swizzle and format are taken from this data while patching, so it has to be
        // in place before Patch.
        p.SetSharp(4, c.sharp);
        // index = lane, offset = lane * 3.
        const IR::U32 index = ir.LaneId();
        // Multiples of 3 are mostly not dword aligned, which brings out where the pass rounds
        // down.
        const IR::U32 offset{ir.IMul(ir.LaneId(), ir.Imm32(3u))};
        const IR::Value address = Address(ir, index, offset, ir.Imm32(c.soffset));
        IR::BufferInstInfo info;
        info.raw = c.flags;
        // Any opcode other than LoadBufferU32 is emitted as a format load, so a case with a third
        // opcode needs its own branch here.
        IR::Inst* const load = c.op == Opcode::LoadBufferU32 ? ir.LoadBufferU32(1, UdSharp(ir, 4), address, info).InstRef()
                                                             : ir.LoadBufferFormat(UdSharp(ir, 4), address, info).InstRef();
        p.Patch();
        // The address feeds an export; the load itself is not evaluated.
        const IR::Value element = load->Arg(1);
        load->Invalidate();
        // Emitted after patching, so the passes never see the export.
        Export(ir, 0, IR::U32{element});
        const WaveState state = Evaluate(p.b.program);
        // Lane 0 has zero index and offset, lanes 5 and 13 fall in different groups of eight for
        // the swizzled case, and lane 63 gives large values.
        for (const u32 lane : {0u, 5u, 13u, 63u}) {
            EXPECT_EQ(std::bit_cast<u32>(Exported(state, 0, lane)), c.expected(lane, lane * 3)) << lane;
        }
    }
}

TEST(BufferPatching, ThreadIdAddressingOutsideComputeFails) {
    PatchProgram p;
    p.b.info.l_stage = Shader::SwStage::Vertex;
    // The descriptor matches the "thread id" case above, which compiles in a compute program; the
    // stage is all that makes it fail.
    p.SetSharp(4, {0, Dword1(8, false), 0, Dword3(0, 0, 0, true)});
    p.Load(UdSharp(p.ir, 4));
    ExpectFails("resource_patching_pass.cpp", "CalculateBufferAddress",
                "Assertion Failed!\nThread ID buffer addressing is not supported outside of compute.",
                [&] { p.Patch(); });
}

TEST(BufferPatching, GlobalDataShareIsOneBuffer) {
    PatchProgram p;
    IR::IREmitter& ir = p.ir;
    p.Load(UdSharp(ir, 4));
    // Eight bytes per lane, so the 64-bit atomics of different lanes don't overlap.
    const IR::U32 at{ir.IMul(ir.LaneId(), ir.Imm32(8u))};
    const IR::U64 sum{ir.SharedAtomicIAdd(at, ir.Imm64(u64{1}), true)};
    const IR::U32 word{ir.LoadShared(32, false, at, true)};
    p.Patch();
    // One entry for the ordinary V# and one for both shared accesses, although they differ in
    // width and kind.
    ASSERT_EQ(p.b.info.buffers.size(), 2u);
    const Shader::BufferResource& gds = p.b.info.buffers[1];
    EXPECT_EQ(gds.buffer_type, Shader::BufferType::GdsBuffer);
    EXPECT_EQ(gds.used_types, IR::Type::U32 | IR::Type::U64);
    EXPECT_FALSE(sum.InstRef()->HasUses());
    EXPECT_EQ(CountOpcode(*p.entry, Opcode::BufferAtomicIAdd64), 1u);
    // One is the load through the V#, the other replaces the shared load, whose own instruction is
    // voided.
    EXPECT_EQ(CountOpcode(*p.entry, Opcode::LoadBufferU32), 2u);
    EXPECT_EQ(word.InstRef()->GetOpcode(), Opcode::Void);
}

// Returns null when the block holds no such instruction. The append case dereferences the result
// at once, so it needs the register write to be present.
IR::Inst* FirstOf(IR::Block& block, Opcode op) {
    for (IR::Inst& inst : block) {
        if (inst.GetOpcode() == op) {
            return &inst;
        }
    }
    return nullptr;
}

// The guest's per-lane slot: the wave's counter value plus the lanes below,
// counted over the EXEC ballot with the low and high halves.
IR::U32 LaneCount(IR::IREmitter& ir, const IR::U1& exec, const IR::U32& start, bool high) {
    const IR::U32 half{ir.CompositeExtract(ir.UnpackUint2x32(ir.Ballot(exec)), high ? 1 : 0)};
    return ir.MaskedBitCount(half, start, high);
}

// The host counter operation is per lane: the lane count drops out and each
// lane's atomic result is its slot.
TEST(BufferPatching, CounterLaneOffsetsDropOut) {
    {
        SCOPED_TRACE("append: the count chain starts at the result");
        PatchProgram p;
        IR::IREmitter& ir = p.ir;
        const IR::U32 slot = ir.DataAppend(ir.Imm32(6u));
        // The mask comes from the append's own second argument, so the count covers the very lanes
        // that took part in the append.
        const IR::U1 exec{slot.InstRef()->Arg(1)};
        const IR::U32 lane = LaneCount(ir, exec, LaneCount(ir, exec, slot, true), false);
        ir.SetVectorReg(static_cast<IR::VectorReg>(0), lane);
        p.Patch();
        ASSERT_EQ(p.b.info.buffers.size(), 1u);
        EXPECT_EQ(p.b.info.buffers[0].buffer_type, Shader::BufferType::GdsBuffer);
        EXPECT_EQ(CountOpcode(*p.entry, Opcode::BufferAtomicIAdd32), 1u);
        // V0 now takes the atomic's result directly.
        const IR::Value stored = FirstOf(*p.entry, Opcode::SetVectorRegister)->Arg(1);
        ASSERT_FALSE(stored.IsImmediate());
        EXPECT_EQ(stored.InstRef()->GetOpcode(), Opcode::BufferAtomicIAdd32);
        // The append's immediate reaches the atomic unchanged as its address, and each lane adds
        // 1.
        EXPECT_EQ(stored.InstRef()->Arg(1), IR::Value{6u});
        EXPECT_EQ(stored.InstRef()->Arg(2), IR::Value{1u});
    }
    {
        SCOPED_TRACE("consume: result - 1 plus the lane count of 0");
        PatchProgram p;
        IR::IREmitter& ir = p.ir;
        const IR::U32 slot = ir.DataConsume(ir.Imm32(2u));
        const IR::U1 exec{slot.InstRef()->Arg(1)};
        // The guest steps from the counter value to the last slot before taking off its lane
        // count. This subtraction is part of the slot and must survive patching.
        const IR::U32 last{ir.ISub(slot, ir.Imm32(1u))};
        const IR::U32 lane = LaneCount(ir, exec, LaneCount(ir, exec, ir.Imm32(0u), true), false);
        const IR::U32 mine{ir.ISub(last, lane)};
        ir.SetVectorReg(static_cast<IR::VectorReg>(0), mine);
        p.Patch();
        EXPECT_EQ(CountOpcode(*p.entry, Opcode::BufferAtomicISub32), 1u);
        // This chain starts at an immediate 0 rather than at the counter, so dropping the lane
        // offsets leaves the constant 0.
        EXPECT_EQ(mine.InstRef()->Arg(1), IR::Value{0u}) << "the lane count is 0";
        // The subtraction of 1 now works on the per-lane atomic result: lanes that get 10 and 9
        // back use slots 9 and 8.
        const IR::Value base = last.InstRef()->Arg(0);
        ASSERT_FALSE(base.IsImmediate());
        EXPECT_EQ(base.InstRef()->GetOpcode(), Opcode::BufferAtomicISub32);
    }
    {
        SCOPED_TRACE("consume: an unexpected constant fails the compile");
        PatchProgram p;
        IR::IREmitter& ir = p.ir;
        const IR::U32 slot = ir.DataConsume(ir.Imm32(2u));
        // Adding 2 is not the subtraction of 1 from the case above; the failure text names the
        // offending offset.
        const IR::U32 last{ir.IAdd(slot, ir.Imm32(2u))};
        ir.SetVectorReg(static_cast<IR::VectorReg>(0), last);
        const CompileFailure f = FailInCompile([&] { p.Patch(); });
        EXPECT_TRUE(f.thrown);
        EXPECT_EQ(f.what, "Assertion Failed!\nUnexpected constant offset 2 to DataConsume result");
    }
}

} // namespace
} // namespace PassTest
