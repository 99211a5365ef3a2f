// The word builders against the assembler: each row's expected words are
// llvm-mc's encoding (-arch=amdgcn -mcpu=bonaire -show-encoding) of the
// instruction in its comment. Packed-math rows come from -mcpu=gfx900, whose
// VOP3P fields sit at the same positions under other encoding bits 23..31.
#include <string>

#include <gtest/gtest.h>

#include "gcn_words.h"
#include "shader_recompiler/exception.h"
#include "shader_recompiler/frontend/decode.h"

namespace {

using namespace GcnWords;
using Shader::Gcn::Opcode;
using O = Opcode;

constexpr Words Gfx9Packed(u32 lo, u32 hi) { return {(lo & 0x007FFFFFu) | 0xCC000000u, hi}; }

struct Row {
    Opcode opcode;
    Words built;
    Words expected;
};

// clang-format off
constexpr Row kRows[] = {
    // s_add_u32 s0, s1, 0x1234
    {O::S_ADD_U32, sop2(O::S_ADD_U32, S(0), S(1), Lit) + 0x1234, {0x8000FF01, 0x00001234}},
    // s_sub_u32 s4, s4, 16
    {O::S_SUB_U32, sop2(O::S_SUB_U32, S(4), S(4), Int(16)), 0x80849004},
    // s_and_b64 s[0:1], exec, vcc
    {O::S_AND_B64, sop2(O::S_AND_B64, S(0), ExecLo, VccLo), 0x87806A7E},
    // s_movk_i32 s5, 0x1234
    {O::S_MOVK_I32, sopk(O::S_MOVK_I32, S(5), 0x1234), 0xB0051234},
    // s_cmpk_eq_i32 s3, 0x7
    {O::S_CMPK_EQ_I32, sopk(O::S_CMPK_EQ_I32, S(3), 7), 0xB1830007},
    // s_mov_b32 vcc_hi, 0x1234
    {O::S_MOV_B32, sop1(O::S_MOV_B32, VccHi, Lit) + 0x1234, {0xBEEB03FF, 0x00001234}},
    // s_mov_b64 exec, s[2:3]
    {O::S_MOV_B64, sop1(O::S_MOV_B64, ExecLo, S(2)), 0xBEFE0402},
    // s_and_saveexec_b64 s[4:5], vcc
    {O::S_AND_SAVEEXEC_B64, sop1(O::S_AND_SAVEEXEC_B64, S(4), VccLo), 0xBE84246A},
    // s_getpc_b64 s[0:1]
    {O::S_GETPC_B64, sop1(O::S_GETPC_B64, S(0), 0), 0xBE801F00},
    // s_setpc_b64 s[0:1]
    {O::S_SETPC_B64, sop1(O::S_SETPC_B64, 0, S(0)), 0xBE802000},
    // s_cmp_eq_u32 s0, s1
    {O::S_CMP_EQ_U32, sopc(O::S_CMP_EQ_U32, S(0), S(1)), 0xBF060100},
    // s_cmp_lg_i32 m0, -1
    {O::S_CMP_LG_I32, sopc(O::S_CMP_LG_I32, M0, Int(-1)), 0xBF01C17C},
    // s_endpgm
    {O::S_ENDPGM, sopp(O::S_ENDPGM), 0xBF810000},
    // s_branch 5
    {O::S_BRANCH, sopp(O::S_BRANCH, 5), 0xBF820005},
    // s_cbranch_execz 65535 (a branch to itself)
    {O::S_CBRANCH_EXECZ, branch(O::S_CBRANCH_EXECZ, 0x40, 0x40), 0xBF88FFFF},
    // s_cbranch_scc1 3
    {O::S_CBRANCH_SCC1, branch(O::S_CBRANCH_SCC1, 0, 16), 0xBF850003},
    // s_waitcnt vmcnt(0) lgkmcnt(0)
    {O::S_WAITCNT, sopp(O::S_WAITCNT, 0x70), 0xBF8C0070},
    // s_load_dwordx4 s[4:7], s[2:3], 0x8
    {O::S_LOAD_DWORDX4, smrd(O::S_LOAD_DWORDX4, S(4), 2, 8), 0xC0820308},
    // s_buffer_load_dword s8, s[4:7], s9
    {O::S_BUFFER_LOAD_DWORD, smrd(O::S_BUFFER_LOAD_DWORD, S(8), 4, S(9), false), 0xC2040409},
    // v_mov_b32_e32 v1, s0
    {O::V_MOV_B32, vop1(O::V_MOV_B32, 1, S(0)), 0x7E020200},
    // v_cvt_f32_u32_e32 v2, 1.0
    {O::V_CVT_F32_U32, vop1(O::V_CVT_F32_U32, 2, One), 0x7E040CF2},
    // v_rcp_f32_e32 v3, 0x40490fdb
    {O::V_RCP_F32, vop1(O::V_RCP_F32, 3, Lit) + 0x40490FDB, {0x7E0654FF, 0x40490FDB}},
    // v_readfirstlane_b32 s7, v3
    {O::V_READFIRSTLANE_B32, vop1(O::V_READFIRSTLANE_B32, 7, V(3)), 0x7E0E0503},
    // v_add_f32_e32 v0, v1, v2
    {O::V_ADD_F32, vop2(O::V_ADD_F32, 0, V(1), 2), 0x06000501},
    // v_mul_f32_e32 v0, -4.0, v5
    {O::V_MUL_F32, vop2(O::V_MUL_F32, 0, NegFour, 5), 0x10000AF7},
    // v_cndmask_b32_e32 v0, v1, v2, vcc
    {O::V_CNDMASK_B32, vop2(O::V_CNDMASK_B32, 0, V(1), 2), 0x00000501},
    // v_readlane_b32 s2, v1, 63
    {O::V_READLANE_B32, vop2(O::V_READLANE_B32, 2, V(1), Int(63)), 0x02057F01},
    // v_writelane_b32 v1, s2, 5
    {O::V_WRITELANE_B32, vop2(O::V_WRITELANE_B32, 1, S(2), Int(5)), 0x04030A02},
    // v_madak_f32 v0, v1, v2, 0x3f800000
    {O::V_MADAK_F32, vop2(O::V_MADAK_F32, 0, V(1), 2) + 0x3F800000, {0x42000501, 0x3F800000}},
    // v_cmp_gt_f32_e32 vcc, 0, v1
    {O::V_CMP_GT_F32, vopc(O::V_CMP_GT_F32, Zero, 1), 0x7C080280},
    // v_cmpx_eq_u32_e32 vcc, s1, v2
    {O::V_CMPX_EQ_U32, vopc(O::V_CMPX_EQ_U32, S(1), 2), 0x7DA40401},
    // v_mad_f32 v0, -v1, |v2|, v3 clamp mul:2
    {O::V_MAD_F32, vop3(O::V_MAD_F32, {.vdst = 0, .src0 = V(1), .src1 = V(2), .src2 = V(3), .abs = 2, .neg = 1,
                                       .clamp = true, .omod = 2.0f}),
     {0xD2820A00, 0x2C0E0501}},
    // v_cmp_lt_u32_e64 s[4:5], v1, v2
    {O::V_CMP_LT_U32, vop3(O::V_CMP_LT_U32, {.vdst = 4, .src0 = V(1), .src1 = V(2)}), {0xD1820004, 0x00020501}},
    // v_add_i32_e64 v1, s[2:3], v2, v3
    {O::V_ADD_I32, vop3(O::V_ADD_I32, {.vdst = 1, .src0 = V(2), .src1 = V(3), .sdst = 2}), {0xD24A0201, 0x00020702}},
    // v_mad_u64_u32 v[2:3], s[4:5], v1, v2, v[2:3]
    {O::V_MAD_U64_U32, vop3(O::V_MAD_U64_U32, {.vdst = 2, .src0 = V(1), .src1 = V(2), .src2 = V(2), .sdst = 4}),
     {0xD2EC0402, 0x040A0501}},
    // v_cndmask_b32_e64 v0, v1, v2, s[2:3]
    {O::V_CNDMASK_B32, vop3(O::V_CNDMASK_B32, {.vdst = 0, .src0 = V(1), .src1 = V(2), .src2 = S(2)}),
     {0xD2000000, 0x000A0501}},
    // v_interp_p1_f32 v2, v0, attr3.y
    {O::V_INTERP_P1_F32, vintrp(O::V_INTERP_P1_F32, 2, 0, 3, 1), 0xC8080D00},
    // v_interp_mov_f32 v2, p10, attr0.x
    {O::V_INTERP_MOV_F32, vintrp(O::V_INTERP_MOV_F32, 2, 0, 0, 0), 0xC80A0000},
    // ds_write_b32 v1, v2 offset:16
    {O::DS_WRITE_B32, ds(O::DS_WRITE_B32, {.addr = 1, .data0 = 2, .offset0 = 16}), {0xD8340010, 0x00000201}},
    // ds_read2_b32 v[4:5], v1 offset0:1 offset1:3
    {O::DS_READ2_B32, ds(O::DS_READ2_B32, {.vdst = 4, .addr = 1, .offset0 = 1, .offset1 = 3}),
     {0xD8DC0301, 0x04000001}},
    // ds_add_u32 v1, v2 gds
    {O::DS_ADD_U32, ds(O::DS_ADD_U32, {.addr = 1, .data0 = 2, .gds = true}), {0xD8020000, 0x00000201}},
    // buffer_load_dword v1, v2, s[4:7], 0 idxen offset:4
    {O::BUFFER_LOAD_DWORD, mubuf(O::BUFFER_LOAD_DWORD, {.vdata = 1, .vaddr = 2, .srsrc = 4, .offset = 4, .idxen = true}),
     {0xE0302004, 0x80010102}},
    // buffer_store_dwordx4 v[4:7], v0, s[8:11], s3 offen glc slc
    {O::BUFFER_STORE_DWORDX4,
     mubuf(O::BUFFER_STORE_DWORDX4,
           {.vdata = 4, .vaddr = 0, .srsrc = 8, .soffset = S(3), .offen = true, .glc = true, .slc = true}),
     {0xE0785000, 0x03420400}},
    // buffer_load_format_xyzw v[0:3], v[4:5], s[12:15], 0 idxen offen
    {O::BUFFER_LOAD_FORMAT_XYZW,
     mubuf(O::BUFFER_LOAD_FORMAT_XYZW, {.vdata = 0, .vaddr = 4, .srsrc = 12, .offen = true, .idxen = true}),
     {0xE00C3000, 0x80030004}},
    // tbuffer_load_format_xyzw v[0:3], v2, s[4:7], 0 format:[BUF_DATA_FORMAT_32_32_32_32,BUF_NUM_FORMAT_FLOAT] idxen
    {O::TBUFFER_LOAD_FORMAT_XYZW,
     mtbuf(O::TBUFFER_LOAD_FORMAT_XYZW, {.vaddr = 2, .srsrc = 4, .idxen = true, .dfmt = 14, .nfmt = 7}),
     {0xEBF32000, 0x80010002}},
    // tbuffer_store_format_x v1, v2, s[8:11], s4 format:[BUF_DATA_FORMAT_32,BUF_NUM_FORMAT_UINT] offen offset:8
    {O::TBUFFER_STORE_FORMAT_X,
     mtbuf(O::TBUFFER_STORE_FORMAT_X,
           {.vdata = 1, .vaddr = 2, .srsrc = 8, .soffset = S(4), .offset = 8, .offen = true, .dfmt = 4, .nfmt = 4}),
     {0xEA241008, 0x04020102}},
    // image_sample v[0:3], v[4:5], s[8:15], s[16:19] dmask:0xf
    {O::IMAGE_SAMPLE, mimg(O::IMAGE_SAMPLE, {.vdata = 0, .vaddr = 4, .srsrc = 8, .ssamp = 16}),
     {0xF0800F00, 0x00820004}},
    // image_load v[0:1], v[2:5], s[0:7] dmask:0x3 unorm glc da
    {O::IMAGE_LOAD, mimg(O::IMAGE_LOAD, {.vaddr = 2, .dmask = 3, .unorm = true, .glc = true, .da = true}),
     {0xF0007300, 0x00000002}},
    // image_sample_c_lz v0, v[1:4], s[4:11], s[12:15] dmask:0x1
    {O::IMAGE_SAMPLE_C_LZ, mimg(O::IMAGE_SAMPLE_C_LZ, {.vaddr = 1, .srsrc = 4, .ssamp = 12, .dmask = 1}),
     {0xF0BC0100, 0x00610001}},
    // exp pos0 v0, v1, v2, v3 done
    {O::EXP, exp({.target = 12, .vsrc = {0, 1, 2, 3}, .done = true}), {0xF80008CF, 0x03020100}},
    // exp mrt0 v4, v4, off, off compr vm
    {O::EXP, exp({.target = 0, .en = 3, .vsrc = {4, 0, 0, 0}, .compr = true, .vm = true}), {0xF8001403, 0x00000004}},
    // exp mrtz v4, off, off, off vm
    {O::EXP, exp({.target = 8, .en = 1, .vsrc = {4, 0, 0, 0}, .vm = true}), {0xF8001081, 0x00000004}},
    // exp param5 v1, v2, v3, v4
    {O::EXP, exp({.target = 37, .vsrc = {1, 2, 3, 4}}), {0xF800025F, 0x04030201}},
    // v_pk_add_f16 v0, v1, v2
    {O::V_PK_ADD_F16, vop3p(O::V_PK_ADD_F16, {.vdst = 0, .src0 = V(1), .src1 = V(2)}),
     Gfx9Packed(0xD38F4000, 0x18020501)},
    // v_pk_fma_f16 v0, v1, v2, v3 op_sel:[1,0,0] op_sel_hi:[0,1,1] neg_lo:[1,0,0] neg_hi:[0,1,0] clamp
    {O::V_PK_FMA_F16,
     vop3p(O::V_PK_FMA_F16, {.vdst = 0, .src0 = V(1), .src1 = V(2), .src2 = V(3), .neg = 1, .neg_hi = 2, .op_sel = 1,
                             .op_sel_hi = 6, .clamp = true}),
     Gfx9Packed(0xD38ECA00, 0x340E0501)},
    // v_mad_mix_f32 v0, v1, v2, v3 op_sel_hi:[1,1,1]
    {O::V_MAD_MIX_F32, vop3p(O::V_MAD_MIX_F32, {.vdst = 0, .src0 = V(1), .src1 = V(2), .src2 = V(3)}),
     Gfx9Packed(0xD3A04000, 0x1C0E0501)},
    // v_pk_max_f16 v3, v1, s2
    {O::V_PK_MAX_F16, vop3p(O::V_PK_MAX_F16, {.vdst = 3, .src0 = V(1), .src1 = S(2)}),
     Gfx9Packed(0xD3924003, 0x18000501)},
};
// clang-format on

// The builders are usable in constant expressions.
static_assert(kRows[0].built == kRows[0].expected);

TEST(GcnWords, MatchTheAssembler) {
    for (const Row& row : kRows) {
        const std::string name{Shader::Gcn::GetOpcodeName(row.opcode)};
        ASSERT_EQ(row.built.count, row.expected.count) << name;
        for (u32 i = 0; i < row.built.count; ++i) {
            EXPECT_EQ(row.built.dw[i], row.expected.dw[i]) << name << " dword " << i << std::hex << " got 0x"
                                                           << row.built.dw[i] << " want 0x" << row.expected.dw[i];
        }
        // The decoder reads the same operation and length back.
        const std::vector<u32> code = Assemble({row.built});
        Shader::Gcn::GcnCodeSlice slice(code);
        Shader::CompileScope scope;
        Shader::Gcn::GcnDecodeContext decoder;
        const Shader::Gcn::GcnInst inst = decoder.decodeInstruction(slice);
        EXPECT_EQ(inst.opcode, row.opcode) << name;
        EXPECT_EQ(inst.length, row.built.count * 4) << name;
    }
}

TEST(GcnWords, AssembleConcatenates) {
    const std::vector<u32> code =
        Assemble({sop1(O::S_MOV_B32, S(0), Lit) + 7, literal(9), sopp(O::S_ENDPGM)});
    EXPECT_EQ(code, (std::vector<u32>{0xBE8003FF, 7, 9, 0xBF810000}));
}

} // namespace
