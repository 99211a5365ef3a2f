// Tessellation preprocessing and the hull and domain transforms: the
// constants' descriptor is found and read from guest memory, the reads that
// place LDS regions fold, and LDS traffic becomes control-point and patch
// operations.
#include <bit>

#include "gcn_words.h"
#include "shader_recompiler/ir/passes/tessellation.h"
#include "shader_recompiler/recompiler.h"
#include "stage_pass_fixture.h"

namespace {

using namespace StagePass;
using Attr = IR::Attribute;
using Shader::HwStage;
using Shader::SwStage;
using Shader::TessConstsInUserData;
using namespace Shader::Optimization;

// Where the constants lie in guest memory, and the table of descriptors.
constexpr std::size_t ConstantsDword = 0;
// All three offsets count dwords from the start of the guest pages. The nine constants fill dwords
// 0 to 8, their second copy 32 to 40, and the table's descriptor 68 to 71, so none of them
// overlap.
constexpr std::size_t TableDword = 64;
constexpr std::size_t OtherConstantsDword = 32;

// The pages and the user-data array are members, so they exist before the constructor body fills
// them. Each shader has its own guest memory, and a test may change the registers or the runtime
// info before it runs a pass.
struct TessShader : OneBlock {
    TessShader(SwStage sw, std::array<u32, 9> constants)
        : OneBlock{sw == SwStage::TessellationControl ? HwStage::Hull : HwStage::Vertex, sw} {
        EXPECT_NE(pages.base, nullptr);
        // The constants must be in guest memory before a pass runs, because the preprocess reads
        // their values at compile time through the descriptor.
        std::copy(constants.begin(), constants.end(), pages.base + ConstantsDword);
        // The descriptor in s[8:11], with the stride bits above the 40-bit
        // base set.
        SetSharp(ud.data() + 8, pages.Address(ConstantsDword));
        // A table through s[2:3], with bits above the 48-bit address set;
        // its descriptor at dword 4.
        const u64 table = pages.Address(TableDword) | (u64{0xABCD} << 48);
        // s2 takes the low 32 bits and s3 the rest, so s3 carries 0xABCD in its upper half. The
        // table case passes only if those bits are dropped before the pointer is followed.
        ud[2] = static_cast<u32>(table);
        ud[3] = static_cast<u32>(table >> 32);
        SetSharp(pages.base + TableDword + 4, pages.Address(ConstantsDword));
        b.info.user_data = ud;
        // Three output control points are the default, and the pass-through test overrides them
        // with one. A tess_type of 1 gives three edge factors and one inner factor in the factor
        // test.
        runtime_info.hs_info.num_output_cp = 3;
        runtime_info.hs_info.tess_type = 1;
        // The prologue and the exec write come first in every program. The pass-through test
        // relies on this order when it checks where the copy was inserted.
        ir.Prologue();
        ir.SetExec(ir.Imm1(true));
    }
    // Dword 1 keeps the base's upper bits in its low byte, as guest pages lie below 2^40. The mask
    // 0x3FFF0000 sets bits 16 to 29 above them, so a reader that forgets to mask the base ends up
    // at a wrong address.
    static void SetSharp(u32* sharp, u64 base) {
        sharp[0] = static_cast<u32>(base);
        sharp[1] = static_cast<u32>(base >> 32) | 0x3FFF0000u;
        sharp[2] = 0xFFFFFFFFu;
        sharp[3] = 0;
    }
    // Reads dwords 4 to 7 through the pointer in s[2:3], which is where the constructor put the
    // second descriptor. A pass has to trace the handle back through ReadConst to the user-data
    // registers to find it.
    IR::Value TableHandle() {
        const IR::Value pointer = ir.CompositeConstruct(ir.GetUserData(IR::ScalarReg{2}), ir.GetUserData(IR::ScalarReg{3}));
        return ir.CompositeConstruct(ir.ReadConst(pointer, ir.Imm32(4u)), ir.ReadConst(pointer, ir.Imm32(5u)),
                                     ir.ReadConst(pointer, ir.Imm32(6u)), ir.ReadConst(pointer, ir.Imm32(7u)));
    }
    // Each call emits its own read, even for an index already read, so a pass has to fold every
    // occurrence and not just the first.
    IR::U32 Word(u32 index, const IR::Value& handle) { return ir.ReadConstBuffer(handle, ir.Imm32(index), {}); }
    IR::U32 Word(u32 index) { return Word(index, Handle()); }
    IR::U32 Add(const IR::U32& a, u32 b) { return IR::U32{ir.IAdd(a, ir.Imm32(b))}; }
    // Takes five bits from bit 8 of the packed value, which is the output control point's index. A
    // packed value of 0x200, for example, gives index 2.
    IR::U32 OutputIndex() {
        return ir.BitFieldExtract(ir.GetAttributeU32(Attr::PackedHullInvocationInfo), ir.Imm32(8u), ir.Imm32(5u));
    }
    // The transforms leave attribute and component indexes as arithmetic on the address. Tests run
    // this after a transform so that those indexes become immediates they can compare.
    void Fold() { ConstantPropagationPass(b.program.post_order_blocks); }
    // The U32 immediates of `inst`'s arguments from `first` on.
    static std::vector<u32> Immediates(const IR::Inst* inst, std::size_t first) {
        // An argument that did not fold is recorded as 0xDEAD, so the comparison fails and prints
        // it. GetU32 is called only on immediates.
        std::vector<u32> values;
        for (std::size_t i = first; i < inst->NumArgs(); ++i) {
            values.push_back(inst->Arg(i).IsImmediate() ? inst->Arg(i).GetU32() : 0xDEADu);
        }
        return values;
    }

    GuestPages pages;
    std::array<u32, 16> ud{};
};

using Words = std::array<u32, 9>;
// Word 0 is the input control point stride of 20 bytes and word 1 the output stride of 48. The
// nine values all differ, so a read of the wrong word shows up in the checks.
constexpr Words Constants{20, 48, 0x222, 0x333, 0x444, 0x555, 0x666, 0x777, 0x888};

// Both ways of reaching the descriptor must lead to the same constants. The pass records where the
// descriptor lies, copies the values into the runtime info and folds the reads it needs for LDS
// addresses.
TEST(Tessellation, DescriptorFormsAndTheConstantsRead) {
    struct Case {
        const char* name;
        bool table;
        u32 ptr_base;
        u32 dword;
    };
    // With the descriptor in user data, the base is the TessConstsInUserData marker and the dword
    // is 8, for s8. With the table, the base is 2, for the pointer in s[2:3], and the dword is the
    // 4 that TableHandle starts at.
    for (const Case& c : {Case{"user data", false, TessConstsInUserData, 8}, Case{"table", true, 2, 4}}) {
        TessShader s{SwStage::TessellationControl, Constants};
        const IR::Value handle = c.table ? s.TableHandle() : s.Handle();
        const IR::U32 stride = s.Word(1, handle);
        const IR::U32 kept = s.Word(4, handle);
        // Word 3 is the store's address, which is what lets the pass find the constants. Words 1
        // and 4 go into the stored value: word 1 folds there as well, while word 4 must survive as
        // a read.
        s.ir.WriteShared(32, IR::U32{s.ir.IAdd(kept, stride)}, s.Word(3, handle));
        s.Seal();
        TessellationPreprocess(s.b.program, s.runtime_info);

        EXPECT_EQ(s.b.info.tess_consts_ptr_base, c.ptr_base) << c.name;
        EXPECT_EQ(s.b.info.tess_consts_dw, c.dword) << c.name;
        EXPECT_EQ(s.runtime_info.hs_info.ls_stride, 20u) << c.name;
        EXPECT_EQ(s.runtime_info.hs_info.hs_output_cp_stride, 48u) << c.name;
        EXPECT_EQ(s.runtime_info.hs_info.tess_constant3, 0x333u) << c.name;
        // Word 3 folds to 0 and tags the store; word 4 stays a buffer read.
        const std::vector<IR::Inst*> stores = s.Insts(Opcode::WriteSharedU32);
        ASSERT_EQ(stores.size(), 1u);
        EXPECT_EQ(stores[0]->Arg(0).GetU32(), 0u) << c.name;
        // The tag has to outlive the folding. Once the address is a plain 0, nothing in it tells
        // an output control point from any other region.
        EXPECT_EQ(stores[0]->Flags(), 1u) << c.name;
        EXPECT_EQ(GetAttributeRegionKind(*stores[0], SwStage::TessellationControl, s.runtime_info),
                  Shader::TessRegion::OutputControlPoints);
        ASSERT_EQ(s.Insts(Opcode::ReadConstBuffer).size(), 1u) << c.name;
        EXPECT_EQ(s.Insts(Opcode::ReadConstBuffer)[0]->Arg(1).GetU32(), 4u);

        // Goes by the recorded base and dword alone, not by the IR. The bit cast compiles only if
        // the struct has exactly the size of nine dwords, and comparing all of them catches a
        // shifted or short read.
        Shader::TessellationDataConstantBuffer read{};
        ASSERT_TRUE(Shader::ReadTessConstantBuffer(s.b.info, read));
        EXPECT_EQ(std::bit_cast<Words>(read), Constants);
    }
}

// A snapshot registered for an Info takes the place of its own user data. Here the Info's
// registers lead to a stride of 48 and the snapshot's to 96, so the final value tells which of
// them was used.
TEST(Tessellation, ReadsTheThreadsUserDataSnapshot) {
    TessShader s{SwStage::TessellationEval, Constants};
    s.ir.LoadShared(32, false, s.Word(3));
    s.Seal();
    Words other = Constants;
    other[1] = 96;
    std::copy(other.begin(), other.end(), s.pages.base + OtherConstantsDword);
    std::array<u32, 16> snapshot = s.ud;
    // Only the descriptor in s[8:11] changes; the other registers stay equal to the Info's own.
    TessShader::SetSharp(snapshot.data() + 8, s.pages.Address(OtherConstantsDword));
    // The entry is tied to its shader by the Info's address and holds a pointer into the local
    // array, so the array must outlive the pass.
    Shader::Info::ud_snapshots[0] = {&s.b.info, snapshot.data(), snapshot.size()};
    Shader::Info::num_ud_snapshots = 1;
    TessellationPreprocess(s.b.program, s.runtime_info);
    // The count is reset because the snapshot list is static: a leftover entry would point at this
    // test's locals after they are gone.
    Shader::Info::num_ud_snapshots = 0;
    EXPECT_EQ(s.runtime_info.tes_info.hs_output_cp_stride, 96u);
}

// A stride of 20 bytes reaches into a second 16-byte attribute and is copied as two whole
// attributes, 8 components. A stride of 16 is exactly one attribute, 4 components.
TEST(Tessellation, PassThroughHullCopiesItsInputControlPoint) {
    for (const u32 stride : {20u, 16u}) {
        // The pass-through shape is set up here: equal input and output strides and, on the next
        // line, a single output control point.
        TessShader s{SwStage::TessellationControl, {stride, stride, 0, 0, 0, 0, 0, 0, 0}};
        s.runtime_info.hs_info.num_output_cp = 1;
        const IR::U32 cp = s.OutputIndex();
        const IR::U32 address{s.ir.IAdd(s.Word(3), IR::U32{s.ir.IMul(cp, s.Word(1))})};
        s.ir.WriteShared(32, s.ir.Imm32(7u), address);
        s.Seal();
        TessellationPreprocess(s.b.program, s.runtime_info);
        // With one output control point the index can only be 0, so the extract that computed it
        // must be gone after the preprocess.
        EXPECT_TRUE(s.Insts(Opcode::BitFieldUExtract).empty());
        HullShaderTransform(s.b.program, s.runtime_info);
        s.Fold();

        // The output region of a pass-through shader is its patch constants.
        const std::vector<IR::Inst*> patches = s.Insts(Opcode::SetPatch);
        ASSERT_EQ(patches.size(), 1u);
        EXPECT_EQ(patches[0]->Arg(0).GetPatch(), IR::Patch::Component0);
        const std::vector<IR::Inst*> copies = s.Insts(Opcode::SetTcsGenericAttribute);
        ASSERT_EQ(copies.size(), stride == 20 ? 8u : 4u);
        for (u32 i = 0; i < copies.size(); ++i) {
            // Copy i writes attribute i / 4, component i % 4, so copy 5 writes attribute 1,
            // component 1. Argument 0 is the value, which is why the immediates start at 1.
            EXPECT_EQ(TessShader::Immediates(copies[i], 1), (std::vector<u32>{i / 4, i % 4}));
            const IR::Inst* read = copies[i]->Arg(0).InstRef();
            ASSERT_EQ(read->GetOpcode(), Opcode::GetTessGenericAttribute);
            // The vertex index of each read comes from InvocationId, so every invocation copies
            // the input control point with its own number.
            EXPECT_EQ(read->Arg(0).InstRef()->Arg(0).GetAttribute(), Attr::InvocationId);
            EXPECT_EQ(TessShader::Immediates(read, 1), (std::vector<u32>{i / 4, i % 4}));
        }
        // The copy follows the instruction after the prologue.
        auto it = s.block->begin();
        EXPECT_EQ(it->GetOpcode(), Opcode::Prologue);
        EXPECT_EQ((++it)->GetOpcode(), Opcode::SetExec);
        EXPECT_EQ((++it)->GetOpcode(), Opcode::GetAttributeU32);
        EXPECT_EQ(it->Arg(0).GetAttribute(), Attr::InvocationId);
        EXPECT_EQ(IR::FindProgramFault(s.b.program), "");
    }
}

TEST(Tessellation, HullStoresAndLoads) {
    TessShader s{SwStage::TessellationControl, Constants};
    const IR::U32 cp = s.OutputIndex();
    // Output control point cp, byte 4: components 1 and 2 of attribute 0.
    const IR::U32 output{s.ir.IAdd(IR::U32{s.ir.IAdd(s.Word(3), IR::U32{s.ir.IMul(cp, s.Word(1))})}, s.ir.Imm32(4u))};
    // A 64-bit store is split into two dwords: the low one goes to byte 4 and the high one to byte
    // 8, hence two attribute writes.
    s.ir.WriteShared(64, s.ir.Imm64(u64{0x0000000200000001}), output);
    // Patch constants at byte 8: generic components 2 and 3.
    s.ir.WriteShared(64, s.ir.Imm64(u64{0}), s.Add(s.Word(5), 8));
    // Word 3 + word 2 * k: two walks reach it, a patch constant.
    s.ir.WriteShared(32, s.ir.Imm32(0u), IR::U32{s.ir.IAdd(s.Word(3), IR::U32{s.ir.IMul(s.Word(2), s.ir.Imm32(7u))})});
    // An input control point read: vertex 1, attribute 0, component 1.
    const IR::U32 input = s.Add(IR::U32{s.ir.IMul(s.ir.Imm32(1u), s.Word(0))}, 4);
    // Writing the result to a register gives the load a use. Its address is 1 * 20 + 4, and
    // dividing by the input stride gives back vertex 1 and byte 4.
    s.ir.SetVectorReg(IR::VectorReg{1}, IR::U32{s.ir.LoadShared(32, false, input)});
    s.Seal();
    TessellationPreprocess(s.b.program, s.runtime_info);
    HullShaderTransform(s.b.program, s.runtime_info);
    s.Fold();

    const std::vector<IR::Inst*> outputs = s.Insts(Opcode::SetTcsGenericAttribute);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(TessShader::Immediates(outputs[0], 1), (std::vector<u32>{0, 1}));
    EXPECT_EQ(TessShader::Immediates(outputs[1], 1), (std::vector<u32>{0, 2}));
    std::vector<IR::Patch> patches;
    for (const IR::Inst* inst : s.Insts(Opcode::SetPatch)) {
        patches.push_back(inst->Arg(0).GetPatch());
    }
    const IR::Patch c0 = IR::Patch::Component0;
    // Byte 8 is dword 2, so the 64-bit store fills components 2 and 3. The last store lands on
    // component 0, so neither constant word may add to its offset. The list follows program order.
    EXPECT_EQ(patches, (std::vector<IR::Patch>{static_cast<IR::Patch>(u64(c0) + 2), static_cast<IR::Patch>(u64(c0) + 3), c0}));
    const std::vector<IR::Inst*> reads = s.Insts(Opcode::GetTessGenericAttribute);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(TessShader::Immediates(reads[0], 0), (std::vector<u32>{1, 0, 1}));
    EXPECT_TRUE(s.Insts(Opcode::WriteSharedU64).empty());
    EXPECT_TRUE(s.Insts(Opcode::LoadSharedU32).empty());
    EXPECT_EQ(IR::FindProgramFault(s.b.program), "");

    // Word 5 addresses the patch constants, which hull shaders may write here but not load. The
    // preprocess runs outside the failure check, so the refusal has to come from the transform.
    TessShader patch_read{SwStage::TessellationControl, Constants};
    patch_read.ir.LoadShared(32, false, patch_read.Word(5));
    patch_read.Seal();
    TessellationPreprocess(patch_read.b.program, patch_read.runtime_info);
    ExpectFails("hull_domain_transform_pass.cpp", "HullLoad",
                "Assertion Failed!\nUnhandled read of patchconst attribute in hull shader",
                [&] { HullShaderTransform(patch_read.b.program, patch_read.runtime_info); });
}

// The transform runs without the preprocess, as this shader has no LDS traffic. A factor store is
// recognised by TessFactorsBufferBase as its scalar offset.
TEST(Tessellation, TriangleFactorStore) {
    TessShader s{SwStage::TessellationControl, Constants};
    const IR::U32 base = s.ir.GetAttributeU32(Attr::TessFactorsBufferBase);
    std::array<IR::Value, 4> factors;
    for (u32 k = 0; k < 3; ++k) {
        factors[k] = s.ir.BitCast<IR::U32, IR::F32>(s.ir.GetAttribute(Attr::Param0, k));
    }
    // This factor is a bare integer immediate with the bits of 9.0, not the result of a bit cast,
    // so the transform has no float to take over and must insert a cast itself.
    factors[3] = s.ir.Imm32(std::bit_cast<u32>(9.0f));
    s.ir.StoreBufferU32(4, s.Handle(), s.Address(s.ir.Imm32(0u), s.ir.Imm32(0u), base),
                        s.ir.CompositeConstruct(factors[0], factors[1], factors[2], factors[3]), BufferFlags(0, false));
    // Not the factor buffer: left alone.
    s.ir.StoreBufferU32(1, s.Handle(), s.Address(s.ir.Imm32(0u), s.ir.Imm32(0u), s.ir.Imm32(0u)), s.ir.Imm32(0u),
                        BufferFlags(0, false));
    s.Seal();
    HullShaderTransform(s.b.program, s.runtime_info);

    const std::vector<IR::Inst*> writes = s.Insts(Opcode::SetPatch);
    ASSERT_EQ(writes.size(), 4u);
    // Position in the store picks the factor: dwords 0 to 2 are the left, top and right edges and
    // dword 3 the inner factor.
    const std::array<IR::Patch, 4> expected{IR::Patch::TessellationLodLeft, IR::Patch::TessellationLodTop,
                                            IR::Patch::TessellationLodRight, IR::Patch::TessellationLodInteriorU};
    for (u32 k = 0; k < 4; ++k) {
        EXPECT_EQ(writes[k]->Arg(0).GetPatch(), expected[k]);
    }
    // Bit-cast floats are written as they were; the plain dword is cast.
    for (u32 k = 0; k < 3; ++k) {
        const IR::Inst* value = writes[k]->Arg(1).InstRef();
        EXPECT_EQ(value->GetOpcode(), Opcode::GetAttribute);
        EXPECT_EQ(value->Arg(1).GetU32(), k);
    }
    // Constant folding is left out of this test on purpose of the check: it could turn the
    // inserted cast into an immediate.
    EXPECT_EQ(writes[3]->Arg(1).InstRef()->GetOpcode(), Opcode::BitCastF32U32);
    EXPECT_TRUE(s.Insts(Opcode::StoreBufferU32x4).empty());
    EXPECT_EQ(s.Insts(Opcode::StoreBufferU32).size(), 1u);

    // The index is the lane number, not a constant, so the transform can't tell which factor is
    // written and fails the compile.
    TessShader bad{SwStage::TessellationControl, Constants};
    bad.ir.StoreBufferU32(1, bad.Handle(),
                          bad.Address(bad.ir.LaneId(), bad.ir.Imm32(0u), bad.ir.GetAttributeU32(Attr::TessFactorsBufferBase)),
                          bad.ir.Imm32(0u), BufferFlags(0, false));
    bad.Seal();
    ExpectFails("hull_domain_transform_pass.cpp", "FactorStore",
                "Assertion Failed!\nunhandled pattern in tess factor store",
                [&] { HullShaderTransform(bad.b.program, bad.runtime_info); });
}

TEST(Tessellation, DomainLoadsReadControlPointsAndPatchValues) {
    TessShader s{SwStage::TessellationEval, Constants};
    // Byte 68 past word 3 is control point 1, as 48 is one stride, plus 20 bytes. Those 20 bytes
    // are attribute 1, component 1, which gives the {1, 1, 1} below.
    const IR::U32 point{s.ir.LoadShared(32, false, s.Add(s.Word(3), 48 + 20))};
    const IR::U64 patch{s.ir.LoadShared(64, false, s.Add(s.Word(5), 8))};
    s.ir.SetVectorReg(IR::VectorReg{1}, point);
    // Only the low half is used, yet the 64-bit load still becomes two patch reads, one for each
    // dword from byte 8 on.
    s.ir.SetVectorReg(IR::VectorReg{2}, IR::U32{s.ir.CompositeExtract(s.ir.UnpackUint2x32(patch), 0)});
    s.Seal();
    TessellationPreprocess(s.b.program, s.runtime_info);
    // For an evaluation shader the stride goes into tes_info; the hull tests look for it in
    // hs_info.
    EXPECT_EQ(s.runtime_info.tes_info.hs_output_cp_stride, 48u);
    DomainShaderTransform(s.b.program, s.runtime_info);
    s.Fold();

    const std::vector<IR::Inst*> reads = s.Insts(Opcode::GetTessGenericAttribute);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(TessShader::Immediates(reads[0], 0), (std::vector<u32>{1, 1, 1}));
    std::vector<u64> patches;
    for (const IR::Inst* inst : s.Insts(Opcode::GetPatch)) {
        patches.push_back(static_cast<u64>(inst->Arg(0).GetPatch()));
    }
    EXPECT_EQ(patches, (std::vector<u64>{8, 9}));
    EXPECT_TRUE(s.Insts(Opcode::LoadSharedU32).empty());
    EXPECT_TRUE(s.Insts(Opcode::LoadSharedU64).empty());
    EXPECT_EQ(IR::FindProgramFault(s.b.program), "");
}

// Each shader breaks one rule of the passes and has to fail with its own message, so a check that
// fires too early or in the wrong function is noticed.
TEST(Tessellation, RefusedShapesFailTheCompile) {
    TessShader unmatched{SwStage::TessellationControl, Constants};
    // A descriptor whose first dword is the lane number can't be traced to user data or to a
    // table.
    const IR::Value handle = unmatched.ir.CompositeConstruct(unmatched.ir.LaneId(), unmatched.ir.Imm32(0u),
                                                             unmatched.ir.Imm32(0u), unmatched.ir.Imm32(0u));
    unmatched.ir.WriteShared(32, unmatched.ir.Imm32(0u), unmatched.Word(3, handle));
    unmatched.Seal();
    ExpectFails("tessellation_preprocess_pass.cpp", "LocateConstants",
                "Unreachable code!\nFailed to match tess constant sharp",
                [&] { TessellationPreprocess(unmatched.b.program, unmatched.runtime_info); });

    TessShader unused{SwStage::TessellationControl, Constants};
    // Here the address itself is the lane number, so no walk from an LDS access ever reaches a
    // constant buffer read.
    unused.ir.WriteShared(32, unused.ir.Imm32(0u), unused.ir.LaneId());
    unused.Seal();
    ExpectFails("tessellation_preprocess_pass.cpp", "LocateConstants",
                "Assertion Failed!\nNo LDS address derives from the tessellation constants",
                [&] { TessellationPreprocess(unused.b.program, unused.runtime_info); });

    TessShader dynamic{SwStage::TessellationControl, Constants};
    // This valid access lets the pass locate the constants. The failure then comes from the second
    // read of the same descriptor, whose index is not known at compile time.
    dynamic.ir.WriteShared(32, dynamic.ir.Imm32(0u), dynamic.Word(3));
    (void)dynamic.ir.ReadConstBuffer(dynamic.Handle(), dynamic.ir.LaneId(), {});
    dynamic.Seal();
    ExpectFails("tessellation_preprocess_pass.cpp", "FoldConstantReads",
                "Assertion Failed!\nTessellation constant read with dynamic index",
                [&] { TessellationPreprocess(dynamic.b.program, dynamic.runtime_info); });

    // The constants' page faults: the compile fails, the process goes on.
    TessShader faulting{SwStage::TessellationControl, Constants};
    // The descriptor matches as usual, but its base is now the start of the page without access,
    // so only the guest memory read can fail.
    TessShader::SetSharp(faulting.ud.data() + 8, faulting.pages.Unreadable());
    faulting.b.info.user_data = faulting.ud;
    faulting.ir.WriteShared(32, faulting.ir.Imm32(0u), faulting.Word(3));
    faulting.Seal();
    const CompileFailure failure =
        FailInCompile([&] { TessellationPreprocess(faulting.b.program, faulting.runtime_info); });
    EXPECT_TRUE(failure.thrown);
    EXPECT_NE(failure.what.find("are not readable"), std::string::npos) << failure.what;
    Shader::TessellationDataConstantBuffer out{};
    // Called directly, the reader reports the same fault by returning false instead of failing a
    // compile.
    EXPECT_FALSE(Shader::ReadTessConstantBuffer(faulting.b.info, out));
}


// The driver runs the tessellation passes for hull shaders only, between
// the first SSA passes and resource discovery.
TEST(Tessellation, TheDriverRunsThePassesByStage) {
    GuestPages pages;
    ASSERT_NE(pages.base, nullptr);
    std::copy(Constants.begin(), Constants.end(), pages.base);
    std::array<u32, 16> ud{};
    TessShader::SetSharp(ud.data() + 8, pages.Address(0));
    // Both stages get the same IR, so any difference in the result comes from the stage alone.
    for (const SwStage sw : {SwStage::TessellationControl, SwStage::Vertex}) {
        const auto fill = [](u32, IR::IREmitter& ir) {
            ir.Prologue();
            const IR::Value handle =
                ir.CompositeConstruct(ir.GetUserData(IR::ScalarReg{8}), ir.GetUserData(IR::ScalarReg{9}),
                                      ir.GetUserData(IR::ScalarReg{10}), ir.GetUserData(IR::ScalarReg{11}));
            ir.WriteShared(32, ir.Imm32(5u), ir.ReadConstBuffer(handle, ir.Imm32(3u), {}));
            ir.Epilogue();
        };
        // The machine code is a lone S_ENDPGM that gives the pipeline its control flow graph; the
        // instructions under test come from fill.
        PassTest::GraphProgram g{GcnWords::Assemble({GcnWords::sopp(Shader::Gcn::Opcode::S_ENDPGM)}), fill};
        g.info.stage = sw == SwStage::Vertex ? HwStage::Vertex : HwStage::Hull;
        g.info.l_stage = sw;
        g.info.user_data = ud;
        Shader::RuntimeInfo runtime_info{g.info.stage};
        runtime_info.l_stage = sw;
        runtime_info.hs_info.num_output_cp = 3;
        const Shader::Profile profile;
        Shader::PassOptions options;
        options.validate = true;
        const CompileFailure failure =
            FailInCompile([&] { Shader::RunPassPipeline(g.program, g.pools, *g.cfg, runtime_info, profile, options); });
        ASSERT_FALSE(failure.thrown) << failure.log;
        const bool hull = sw == SwStage::TessellationControl;
        // In the hull shader the one LDS store becomes one attribute write. In the vertex shader
        // it stays an LDS store, and the stride keeps its 0 because the constants are not read.
        EXPECT_EQ(PassTest::CountOpcode(g.program, Opcode::SetTcsGenericAttribute), hull ? 1u : 0u);
        EXPECT_EQ(PassTest::CountOpcode(g.program, Opcode::WriteSharedU32), hull ? 0u : 1u);
        EXPECT_EQ(runtime_info.hs_info.hs_output_cp_stride, hull ? 48u : 0u);
    }
}

} // namespace
