// Shader info collection: the usage facts of a finished program and the
// buffers appended after all others. Direct memory access stays off here
// (the switch is unset); its own program turns it on.
#include "pass_fixture.h"
#include "shader_recompiler/ir/passes/shader_info_collection.h"

namespace PassTest {
namespace {

using IR::Opcode;

// Holds one program with a single block. A test emits through ir and then calls Collect once,
// which closes the program and runs the pass. Collect returns a reference to b.info, so the
// InfoProgram must outlive it.
struct InfoProgram {
    InfoProgram() {
        entry = b.NewBlock();
        ir = IR::IREmitter{*entry};
    }
    // The flags of the read carry its dword in the flat buffer, and 0 marks a read that was not
    // flattened. The register write gives the value a user.
    void ReadConst(u64 flatbuf_dword) {
        const IR::U32 value =
            ir.ReadConst(ir.CompositeConstruct(ir.Imm32(0x1000u), ir.Imm32(0u)), ir.Imm32(4u));
        value.InstRef()->SetFlags(flatbuf_dword);
        ir.SetVectorReg(IR::VectorReg{0}, value);
    }
    Shader::Info& Collect() {
        b.Code(entry);
        b.Return();
        b.Seal();
        Shader::Optimization::CollectShaderInfoPass(b.program, profile);
        return b.info;
    }
    ProgramBuilder b;
    IR::Block* entry;
    IR::IREmitter ir;
    Shader::Profile profile;
};

TEST(ShaderInfoCollection, TwoConstantReadsAddOneFlatBufferLast) {
    InfoProgram p;
    Shader::BufferResource guest{};
    guest.used_types = IR::Type::U32;
    // The guest buffer is listed before the pass runs, so the checks can tell appending from
    // inserting: it must keep index 0.
    p.b.info.buffers.push_back(guest);
    p.ReadConst(20);
    // A different dword of the same flat buffer, which must not add a second entry.
    p.ReadConst(21);
    const Shader::Info& info = p.Collect();
    ASSERT_EQ(info.buffers.size(), 2u);
    EXPECT_EQ(info.buffers[0].buffer_type, Shader::BufferType::Guest);
    EXPECT_EQ(info.buffers[1].buffer_type, Shader::BufferType::Flatbuf);
    EXPECT_EQ(info.buffers[1].used_types, IR::Type::U32);
    EXPECT_FALSE(info.buffers[1].is_written);
    EXPECT_TRUE(info.has_readconst);
    EXPECT_FALSE(info.uses_dma);
}

TEST(ShaderInfoCollection, UnflattenedReadWithoutTheSwitchCompilesNoDirectAccess) {
    InfoProgram p;
    // Even an unflattened read adds the flat buffer. With direct access off, uses_dma stays false
    // and no type is recorded in readconst_types.
    p.ReadConst(0);
    const Shader::Info& info = p.Collect();
    EXPECT_FALSE(info.uses_dma);
    EXPECT_EQ(info.readconst_types, 0u);
    ASSERT_EQ(info.buffers.size(), 1u);
    EXPECT_EQ(info.buffers[0].buffer_type, Shader::BufferType::Flatbuf);
}

TEST(ShaderInfoCollection, UserDataPatchesAndLanes) {
    InfoProgram p;
    IR::IREmitter& ir = p.ir;
    const IR::U32 a = ir.GetUserData(IR::ScalarReg{3});
    // Reading register 3 again sets the same bit, so ud_mask is 1 << 3 = 8.
    const IR::U32 b = ir.GetUserData(IR::ScalarReg{3});
    ir.SetVectorReg(IR::VectorReg{0}, IR::U32{ir.IAdd(a, b)});
    // Together these four patches must report outer factors, no inner factors and two generic
    // bits, 0b11.
    for (const u64 patch : {0u, 3u, 9u, 10u}) {
        ir.SetPatch(static_cast<IR::Patch>(patch), ir.Imm32(1.0f));
    }
    ir.SetVectorReg(IR::VectorReg{1}, ir.LaneId());
    // stores is indexed by attribute and holds one bit per component, so component 3 of Param2
    // sets 1 << 3 in the slot Param0 + 2.
    ir.SetAttribute(IR::Attribute::Param0 + 2, ir.Imm32(1.0f), 3);
    ir.SetVectorReg(IR::VectorReg{2}, IR::U32{ir.BitwiseXor(a, b)});
    const Shader::Info& info = p.Collect();
    EXPECT_EQ(info.ud_mask, 1u << 3);
    EXPECT_TRUE(info.writes_outer_tess_factors);
    EXPECT_FALSE(info.writes_inner_tess_factors);
    EXPECT_EQ(info.patch_mask, 0b11u);
    EXPECT_TRUE(info.uses_lane_id);
    // Reading the lane index alone must not count as a group ballot.
    EXPECT_FALSE(info.uses_group_ballot);
    EXPECT_EQ(info.stores[static_cast<std::size_t>(IR::Attribute::Param0) + 2], 1u << 3);
    EXPECT_TRUE(info.has_bitwise_xor);
    EXPECT_TRUE(info.buffers.empty());
}

TEST(ShaderInfoCollection, OuterLevelsOnlyLeaveTheGenericMaskEmpty) {
    InfoProgram p;
    p.ir.SetPatch(IR::Patch::TessellationLodLeft, p.ir.Imm32(1.0f));
    p.ir.SetPatch(IR::Patch::TessellationLodBottom, p.ir.Imm32(1.0f));
    const Shader::Info& info = p.Collect();
    EXPECT_TRUE(info.writes_outer_tess_factors);
    // Tessellation levels are reported by their own flags and take no bit in patch_mask.
    EXPECT_EQ(info.patch_mask, 0u);
}

TEST(ShaderInfoCollection, SharedMemoryTypes) {
    InfoProgram p;
    IR::IREmitter& ir = p.ir;
    ir.WriteShared(16, ir.UConvert(16, ir.Imm32(7u)), ir.Imm32(0u), false);
    // The widths add up: the 16-bit write gives U16 and this 32-bit atomic gives U32. The 64-bit
    // atomic flag stays false because the atomic is a 32-bit one.
    ir.SetVectorReg(IR::VectorReg{0}, IR::U32{ir.SharedAtomicIAdd(ir.Imm32(4u), ir.Imm32(1u), false)});
    const Shader::Info& info = p.Collect();
    EXPECT_EQ(info.shared_types, IR::Type::U16 | IR::Type::U32);
    EXPECT_FALSE(info.uses_shared_int64_atomics);
}

} // namespace
} // namespace PassTest
