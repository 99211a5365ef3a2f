// Ring accesses of the export, local and geometry hardware stages become
// stage outputs and inputs.
#include <bit>

#include "gcn_words.h"
#include "shader_recompiler/ir/passes/ring_access_elimination.h"
#include "stage_pass_fixture.h"

namespace {

using namespace StagePass;
using Attr = IR::Attribute;
using Shader::HwStage;
using Shader::SwStage;
using Shader::Optimization::RingAccessElimination;

// Ring stores carry raw dwords, so the float goes in as its bit pattern; Written turns it back
// with the same cast.
IR::U32 Bits(IR::IREmitter& ir, f32 value) {
    return IR::U32{ir.Imm32(std::bit_cast<u32>(value))};
}

// The F32 written: a bit cast of the stored dword.
f32 Written(const AttributeWrite& write) {
    // This needs a write whose value is an instruction with an immediate argument, so it suits
    // only stores fed by Bits: InstRef expects an instruction and GetU32 a constant.
    const IR::Inst* cast = write.value.InstRef();
    EXPECT_EQ(cast->GetOpcode(), Opcode::BitCastF32U32);
    return std::bit_cast<f32>(cast->Arg(0).GetU32());
}

TEST(RingAccess, ExportStageStoresBecomePositionAndParameters) {
    OneBlock s{HwStage::Export, SwStage::Vertex};
    // The item size counts dwords: 8 of them make the 32 bytes named in the failure message
    // further down.
    s.runtime_info.es_info.esgs_itemsize = 8;
    const IR::Value address = s.Address(s.ir.Imm32(0u), s.ir.Imm32(0u), s.ir.Imm32(0u));
    s.ir.StoreBufferU32(1, s.Handle(), address, Bits(s.ir, 1.0f), BufferFlags(0));
    // Byte 20 is dword 5. Four components fill each output and Position0 comes first, so 5 / 4 = 1
    // selects Param0 and 5 % 4 = 1 its y component.
    s.ir.StoreBufferU32(1, s.Handle(), address, Bits(s.ir, 2.0f), BufferFlags(20));
    // Not a ring store: one cache-control bit only.
    IR::BufferInstInfo glc_only;
    // Handle and address are the same as for the ring stores, so the flags alone must make the
    // pass leave this store in place.
    glc_only.raw = (u64{28} << 2) | (u64{1} << 15);
    s.ir.StoreBufferU32(1, s.Handle(), address, Bits(s.ir, 3.0f), glc_only);
    s.Seal();
    RingAccessElimination(s.b.program, s.runtime_info);

    const std::vector<AttributeWrite> writes = AttributeWrites(s);
    // Writes are checked by index, in the order of the stores. The third store adds none and is
    // the one StoreBufferU32 still counted below.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].attribute, Attr::Position0);
    EXPECT_EQ(writes[0].component, 0u);
    EXPECT_EQ(Written(writes[0]), 1.0f);
    EXPECT_EQ(writes[1].attribute, Attr::Param0);
    EXPECT_EQ(writes[1].component, 1u);
    EXPECT_EQ(Written(writes[1]), 2.0f);
    EXPECT_EQ(s.Insts(Opcode::StoreBufferU32).size(), 1u);
    EXPECT_EQ(IR::FindProgramFault(s.b.program), "");

    // A second program is needed because the pass has already rewritten the first one.
    OneBlock past{HwStage::Export, SwStage::Vertex};
    past.runtime_info.es_info.esgs_itemsize = 8;
    // Byte 32 is the first one past the item: the last dword that fits starts at byte 28.
    past.ir.StoreBufferU32(1, past.Handle(), past.Address(past.ir.Imm32(0u), past.ir.Imm32(0u), past.ir.Imm32(0u)),
                           past.ir.Imm32(0u), BufferFlags(32));
    past.Seal();
    // Inside a lambda the current function is named operator(), which is the name expected here
    // for the failing check.
    ExpectFails("ring_access_elimination_pass.cpp", "operator()",
                "Assertion Failed!\nA ring store at byte 32 of an item of 32 bytes",
                [&] { RingAccessElimination(past.b.program, past.runtime_info); });
}

TEST(RingAccess, LocalStageLdsStoresBecomeParameters) {
    OneBlock s{HwStage::Local, SwStage::Vertex};
    // One 64-bit write covers two components. The low dword lands at byte 24, dword 6, and the
    // high one at byte 28, dword 7. Parameters start at dword 0 here, with no position before
    // them, so 6 / 4 = 1 gives Param1 and the components are 2 and 3.
    s.ir.WriteShared(64, s.ir.PackUint2x32(s.ir.CompositeConstruct(Bits(s.ir, 5.0f), Bits(s.ir, 6.0f))),
                     s.ir.Imm32(24u));
    s.Seal();
    RingAccessElimination(s.b.program, s.runtime_info);
    const std::vector<AttributeWrite> writes = AttributeWrites(s);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].attribute, Attr::Param0 + 1);
    EXPECT_EQ(writes[0].component, 2u);
    EXPECT_EQ(writes[1].attribute, Attr::Param0 + 1);
    EXPECT_EQ(writes[1].component, 3u);
    EXPECT_TRUE(s.Insts(Opcode::WriteSharedU64).empty());
    EXPECT_EQ(IR::FindProgramFault(s.b.program), "");

    OneBlock dynamic{HwStage::Local, SwStage::Vertex};
    // The lane index differs from lane to lane, so the address can't be folded to one constant and
    // no parameter can be chosen for it.
    dynamic.ir.WriteShared(32, dynamic.ir.Imm32(0u), dynamic.ir.LaneId());
    dynamic.Seal();
    ExpectFails("ring_access_elimination_pass.cpp", "operator()",
                "Assertion Failed!\nA ring write at an address not known while compiling",
                [&] { RingAccessElimination(dynamic.b.program, dynamic.runtime_info); });
}

TEST(RingAccess, OtherStagesAreLeftAlone) {
    // The hardware stage decides, not the software stage: the export and local programs above are
    // SwStage::Vertex too, and their stores are rewritten.
    OneBlock s{HwStage::Vertex, SwStage::Vertex};
    s.ir.StoreBufferU32(1, s.Handle(), s.Address(s.ir.Imm32(0u), s.ir.Imm32(0u), s.ir.Imm32(0u)), s.ir.Imm32(0u),
                        BufferFlags(0));
    s.ir.WriteShared(32, s.ir.Imm32(0u), s.ir.Imm32(0u));
    s.Seal();
    // The dump is taken before the pass and compared as text, so an added, removed or changed
    // instruction that shows in the dump fails the test.
    const std::string before = IR::DumpBlock(*s.block);
    RingAccessElimination(s.b.program, s.runtime_info);
    EXPECT_EQ(IR::DumpBlock(*s.block), before);
}

// A copy shader exporting ring offset 0 as Position0.x, 0x1000 as Param2.y
// and 0x2000 as Position1.x.
std::vector<u32> CopyShader(bool with_position1 = true) {
    using namespace GcnWords;
    using Shader::Gcn::Opcode;
    // Both cache-control bits are set, unlike the single-bit store that the export test expects to
    // survive. The ring offset comes from soffset, so the pass has to know the register's value to
    // learn it.
    const auto load = [](u32 vgpr, u32 soffset) {
        return mubuf(Opcode::BUFFER_LOAD_DWORD, {.vdata = vgpr, .soffset = soffset, .glc = true, .slc = true});
    };
    // The pass has to link each export back to a load. For example, S0 holds 0x1000, v1 is loaded
    // from there, and the export to target 34 enables only bit 1, whose source is v1: ring offset
    // 0x1000 is therefore Param2.y.
    return Assemble({
        sop1(Opcode::S_MOV_B32, VccHi, Lit) + 0u,
        sopk(Opcode::S_MOVK_I32, S(0), 0x1000),
        sopk(Opcode::S_MOVK_I32, S(1), 0x2000),
        load(0, Zero),
        load(1, S(0)),
        load(2, S(1)),
        exp({.target = 12, .en = 1, .vsrc = {0, 0, 0, 0}}),
        exp({.target = 13, .en = with_position1 ? 1u : 0u, .vsrc = {2, 0, 0, 0}}),
        exp({.target = 34, .en = 2, .vsrc = {0, 1, 0, 0}}),
        sopp(Opcode::S_ENDPGM),
    });
}

// Builds a geometry program together with the copy shader that explains its ring layout. Tests may
// change runtime_info after construction, but must do so before the pass runs.
struct GeometryShader : OneBlock {
    explicit GeometryShader(const std::vector<u32>& copy) : OneBlock{HwStage::Geometry, SwStage::Geometry}, code{copy} {
        auto& gs = runtime_info.gs_info;
        // The address points into this object's own vector, so the object must outlive the pass
        // and code must not be resized. Copying the struct would leave the copy pointing at the
        // first object's words.
        gs.copy_code_address = reinterpret_cast<u64>(code.data());
        gs.copy_code_dwords = code.size();
        // With 8 dwords per vertex the ring has 4 * 8 * 32 = 1024 bytes, so the store offsets 0,
        // 268, 512 and 768 used with this setup don't wrap.
        gs.output_vertices = 32;
        gs.gs_vert_itemsize = 8;
    }
    // Emits a read of an input vertex. The vertex offset sits in the first address component with
    // idxen and in the second without it, and the same flag goes into BufferFlags so that address
    // and flags agree.
    void Load(u32 vertex_offset, u32 ring_offset, bool idxen = false) {
        const IR::U32 vertex = ir.Imm32(vertex_offset);
        const IR::Value address = idxen ? Address(vertex, ir.Imm32(0u), ir.Imm32(ring_offset))
                                        : Address(ir.Imm32(0u), vertex, ir.Imm32(ring_offset));
        // The value is kept so that the test can look at the same instruction after the pass.
        loads.push_back(IR::U32{ir.LoadBufferU32(1, Handle(), address, BufferFlags(0, true, idxen))});
        // A user, which must keep reading a U32.
        ir.SetVectorReg(IR::VectorReg{static_cast<u32>(loads.size())}, loads.back());
    }
    // The third address component is user data, unknown while compiling, so the output has to be
    // found from the constant offset in the flags alone.
    void Store(u32 offset, f32 value) {
        ir.StoreBufferU32(1, Handle(), Address(ir.Imm32(0u), ir.Imm32(0u), ir.GetUserData(IR::ScalarReg{2})),
                          Bits(ir, value), BufferFlags(offset));
    }
    std::vector<u32> code;
    std::vector<IR::U32> loads;
};

TEST(RingAccess, GeometryStageInputsAndOutputs) {
    GeometryShader s{CopyShader()};
    // 1536 / 256 = 6, and 6 is component 2 of the output after Position0, so Param0.z. The vertex
    // offset 8 gives vertex 8 / 4 = 2.
    s.Load(8, 1024 + 512);
    // 256 / 256 = 1 is Position0.y, and the offset 4 gives vertex 1. This covers the idxen form of
    // the address.
    s.Load(4, 256, true);
    s.Store(0, 1.0f);        // key 0: Position0.x
    // The 12 bytes drop out when the offset is rounded down to 256, and 256 * 16 = 0x1000 is the
    // key.
    s.Store(256 + 12, 2.0f); // key 0x1000: Param2.y, whatever the vertex's part
    s.Store(512, 3.0f);      // key 0x2000: Position1.x, the point size
    // Without this mapping the store to Position1.x would be skipped, as the next test shows. It
    // has to be set before the pass runs.
    s.runtime_info.gs_info.outputs[0][0] = Shader::Output::PointSize;
    s.Seal();
    RingAccessElimination(s.b.program, s.runtime_info);

    const std::vector<IR::Inst*> reads = s.Insts(Opcode::GetAttribute);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0]->Arg(0).GetAttribute(), Attr::Param0);
    EXPECT_EQ(reads[0]->Arg(1).GetU32(), 2u);
    EXPECT_EQ(reads[0]->Arg(2).GetU32(), 2u);
    EXPECT_EQ(reads[1]->Arg(0).GetAttribute(), Attr::Position0);
    EXPECT_EQ(reads[1]->Arg(1).GetU32(), 1u);
    EXPECT_EQ(reads[1]->Arg(2).GetU32(), 1u);
    // The load instructions themselves have become bit casts. Attributes are read as F32, so the
    // cast keeps the U32 type that the users of the old loads expect.
    for (const IR::U32& load : s.loads) {
        EXPECT_EQ(load.InstRef()->GetOpcode(), Opcode::BitCastU32F32);
    }

    const std::vector<AttributeWrite> writes = AttributeWrites(s);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].attribute, Attr::Position0);
    EXPECT_EQ(writes[0].component, 0u);
    EXPECT_EQ(Written(writes[0]), 1.0f);
    EXPECT_EQ(writes[1].attribute, Attr::Param0 + 2);
    EXPECT_EQ(writes[1].component, 1u);
    EXPECT_EQ(Written(writes[1]), 2.0f);
    EXPECT_EQ(writes[2].attribute, Attr::PointSize);
    EXPECT_EQ(Written(writes[2]), 3.0f);
    EXPECT_TRUE(s.Insts(Opcode::StoreBufferU32).empty());
    EXPECT_EQ(IR::FindProgramFault(s.b.program), "");

    const Shader::Info& info = s.b.info;
    EXPECT_EQ(info.copy_shader_attrs.size(), 3u);
    // Param2 is the only parameter exported, but the count reaches up to its index: 2 + 1 = 3.
    EXPECT_EQ(info.copy_shader_num_params, 3u);
    EXPECT_EQ(info.num_gs_outputs, 3u);
    // Neighbouring ring offsets of the copy shader lie 0x1000 = 4096 bytes apart, and 4096 / 64 =
    // 64.
    EXPECT_EQ(info.copy_shader_stride, 64u);
    EXPECT_EQ(info.copy_shader_dwords_per_vertex, 3u);
}

TEST(RingAccess, GeometryItemSizeAndUnmappedPositions) {
    GeometryShader s{CopyShader()};
    // Too small an item size is raised to the copy shader's loads, once.
    s.runtime_info.gs_info.gs_vert_itemsize = 1;
    // The size must be raised before stores are matched. With 1 dword per vertex the ring would
    // have 256 bytes, and both stores below would wrap to key 0, Position0.x.
    s.runtime_info.gs_info.output_vertices = 64; // a ring of 4 * 3 * 64 = 768 bytes
    // 1024 % 768 = 256, and 256 * 16 = 0x1000, which is Param2.y.
    s.Store(768 + 256, 2.0f);                    // wraps to key 0x1000
    s.Store(512, 3.0f);                          // Position1.x is not mapped
    s.Seal();
    // Capturing has to start before the pass, and fetching the text ends it.
    testing::internal::CaptureStderr();
    RingAccessElimination(s.b.program, s.runtime_info);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("VERT_ITEMSIZE 1 is different than actual number of dwords per vertex 3"), std::string::npos)
        << log;
    // The first and last match are at the same place, so the warning appears once although there
    // are two stores. The check above rules out that both searches found nothing.
    EXPECT_EQ(log.find("VERT_ITEMSIZE"), log.rfind("VERT_ITEMSIZE"));
    EXPECT_NE(log.find("The x component of Position1 isn't mapped, skipping"), std::string::npos) << log;
    const std::vector<AttributeWrite> writes = AttributeWrites(s);
    // The unmapped Position1.x store is dropped with a log line and doesn't fail the compile; the
    // parameter store still gets through.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].attribute, Attr::Param0 + 2);
}

TEST(RingAccess, GeometryRefusalsFailTheCompile) {
    // A store whose key the copy shader does not read.
    GeometryShader unknown{CopyShader()};
    // 768 is inside the 1024-byte ring and doesn't wrap. Its key is 768 * 16 = 0x3000, while the
    // copy shader loads from 0, 0x1000 and 0x2000.
    unknown.Store(768, 1.0f);
    unknown.Seal();
    ExpectFails("ring_access_elimination_pass.cpp", "operator()",
                "Assertion Failed!\nA geometry ring store at byte 768 that the copy shader does not read",
                [&] { RingAccessElimination(unknown.b.program, unknown.runtime_info); });

    // One output gives no vertex stride to key the stores with.
    GeometryShader single{GcnWords::Assemble({GcnWords::sop1(Shader::Gcn::Opcode::S_MOV_B32, GcnWords::VccHi,
                                                             GcnWords::Lit) + 0u,
                                              GcnWords::mubuf(Shader::Gcn::Opcode::BUFFER_LOAD_DWORD, {}),
                                              GcnWords::exp({.target = 12, .en = 1})})};
    // The stride comes from the distance between ring offsets, and a single load has no second
    // offset to measure against.
    single.Store(0, 1.0f);
    single.Seal();
    ExpectFails("ring_access_elimination_pass.cpp", "operator()",
                "Assertion Failed!\nCopy shader with 1 ring outputs has no vertex stride",
                [&] { RingAccessElimination(single.b.program, single.runtime_info); });

    GeometryShader no_vertices{CopyShader()};
    // The ring size becomes 4 * 8 * 0 = 0. Wrapping a store offset takes a remainder by that size,
    // so this has to be refused before any store is matched.
    no_vertices.runtime_info.gs_info.output_vertices = 0;
    no_vertices.Store(0, 1.0f);
    no_vertices.Seal();
    ExpectFails("ring_access_elimination_pass.cpp", "operator()",
                "Assertion Failed!\nGeometry ring of 8 dwords per vertex and 0 output vertices is empty",
                [&] { RingAccessElimination(no_vertices.b.program, no_vertices.runtime_info); });

    // The copy shader's code cannot be read.
    GuestPages pages;
    // Stops the test here if the pages could not be set up, since the address below is taken from
    // them.
    ASSERT_NE(pages.base, nullptr);
    GeometryShader unreadable{CopyShader()};
    // Replaces the address set by the constructor and keeps the dword count. The block holds no
    // ring access, so the failure comes from reading the copy shader and not from a load or store.
    unreadable.runtime_info.gs_info.copy_code_address = pages.Unreadable();
    unreadable.Seal();
    const CompileFailure failure =
        FailInCompile([&] { RingAccessElimination(unreadable.b.program, unreadable.runtime_info); });
    EXPECT_TRUE(failure.thrown);
    EXPECT_NE(failure.what.find("is not readable"), std::string::npos) << failure.what;
}

} // namespace
