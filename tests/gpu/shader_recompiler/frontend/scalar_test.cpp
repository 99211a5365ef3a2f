// The scalar ALU, flow control and scalar memory, through the evaluator.
#include <vector>

#include <gtest/gtest.h>

#include "gcn_words.h"
#include "translated_wave.h"

namespace {

using namespace Shader;
using namespace GcnWords;
using ShaderTest::WaveState;

// s2 = op(s0, s1) with SCC set beforehand as given; expects s2 and SCC.
WaveCase Sop2(const char* name, Opcode op, u32 s0, u32 s1, bool scc_in, u32 result, bool scc_out) {
    return {name, Assemble({sop2(op, S(2), S(0), S(1))}),
            [=](WaveState& w) {
                w.sgpr[0] = s0;
                w.sgpr[1] = s1;
                w.sgpr[2] = 0xCCCCCCCC;
                // SCC is modelled as one bit per lane, so a scalar flag is either set in all lanes
                // or in none.
                w.scc = scc_in ? AllLanes : 0;
            },
            [=](const WaveState& w) {
                EXPECT_EQ(w.sgpr[2], result);
                EXPECT_EQ(w.scc, scc_out ? AllLanes : 0);
            }};
}

// s2 = op(s0) for a SOP1 instruction.
WaveCase Sop1(const char* name, Opcode op, u32 s0, u32 result) {
    return {name, Assemble({sop1(op, S(2), S(0))}), [=](WaveState& w) { w.sgpr[0] = s0; },
            [=](const WaveState& w) { EXPECT_EQ(w.sgpr[2], result); }};
}

// SCC of a compare of s0 with an immediate.
WaveCase Sopk(const char* name, Opcode op, u32 s0, u32 simm16, bool scc_out) {
    // simm16 is passed as the raw 16-bit field, so -1 is written 0xFFFF.
    return {name, Assemble({sopk(op, S(0), simm16)}), [=](WaveState& w) { w.sgpr[0] = s0; },
            [=](const WaveState& w) { EXPECT_EQ(w.scc, scc_out ? AllLanes : 0); }};
}

// For the unsigned adds and subtracts SCC is the carry or borrow, and for the _I32 forms signed
// overflow: -1 + 1 carries but leaves SCC clear. Min and max set it when the first operand is
// taken, shifts and bit operations when the result is nonzero. The bfm, cselect and mul_i32 rows
// end with the SCC they began with, as those leave it alone.
TEST(ScalarAlu, ArithmeticAndFlags) {
    // Some rows worked out: addc 0xFFFFFFFF + 0 + carry 1 wraps to 0; subb 5 - 5 - 1 borrows to
    // 0xFFFFFFFF; bfm makes 4 ones shifted up by 8, 0xF00; bfe_i32 takes the 4-bit field 0xF at
    // bit 8 and sign-extends it to -1. Flbit counts zeros from the top and returns -1 for 0.
    RunWaveCases({
        Sop2("addc carry in", Opcode::S_ADDC_U32, 0xFFFFFFFF, 0, true, 0, true),
        Sop2("addc carry out", Opcode::S_ADDC_U32, 0xFFFFFFFF, 1, false, 0, true),
        Sop2("addc none", Opcode::S_ADDC_U32, 1, 2, true, 4, false),
        Sop2("subb borrow in", Opcode::S_SUBB_U32, 5, 5, true, 0xFFFFFFFF, true),
        Sop2("subb none", Opcode::S_SUBB_U32, 7, 5, true, 1, false),
        Sop2("add_u32 carry", Opcode::S_ADD_U32, 0xFFFFFFFF, 2, false, 1, true),
        Sop2("sub_u32 borrow", Opcode::S_SUB_U32, 1, 2, false, 0xFFFFFFFF, true),
        Sop2("add_i32 overflow", Opcode::S_ADD_I32, 0x7FFFFFFF, 1, false, 0x80000000, true),
        Sop2("add_i32 -1 + 1", Opcode::S_ADD_I32, 0xFFFFFFFF, 1, true, 0, false),
        Sop2("sub_i32 overflow", Opcode::S_SUB_I32, 0x80000000, 1, false, 0x7FFFFFFF, true),
        Sop2("min_u32 equal", Opcode::S_MIN_U32, 9, 9, false, 9, true),
        Sop2("min_i32 signed", Opcode::S_MIN_I32, 0xFFFFFFFF, 1, false, 0xFFFFFFFF, true),
        Sop2("max_u32 second", Opcode::S_MAX_U32, 1, 0xFFFFFFFF, true, 0xFFFFFFFF, false),
        Sop2("lshl by 33 is by 1", Opcode::S_LSHL_B32, 3, 33, false, 6, true),
        Sop2("lshr to zero", Opcode::S_LSHR_B32, 1, 1, true, 0, false),
        Sop2("ashr", Opcode::S_ASHR_I32, 0x80000000, 31, false, 0xFFFFFFFF, true),
        Sop2("andn2", Opcode::S_ANDN2_B32, 0xFF, 0x0F, false, 0xF0, true),
        Sop2("nand", Opcode::S_NAND_B32, 0xFFFFFFFF, 0xFFFFFFFF, true, 0, false),
        // Width 8 from bits 22:16, offset 4 from bits 4:0.
        Sop2("bfe_u32", Opcode::S_BFE_U32, 0x00000AB0, 0x00080004, false, 0xAB, true),
        Sop2("bfe_i32", Opcode::S_BFE_I32, 0x00000F00, 0x00040008, false, 0xFFFFFFFF, true),
        Sop2("bfm", Opcode::S_BFM_B32, 4, 8, true, 0xF00, true),
        Sop2("cselect by scc", Opcode::S_CSELECT_B32, 1, 2, true, 1, true),
        Sop2("cselect clear", Opcode::S_CSELECT_B32, 1, 2, false, 2, false),
        Sop2("absdiff", Opcode::S_ABSDIFF_I32, 2, 5, false, 3, true),
        Sop2("mul_i32", Opcode::S_MUL_I32, 0xFFFFFFFE, 3, true, 0xFFFFFFFA, true),
        Sop1("flbit of 0", Opcode::S_FLBIT_I32_B32, 0, 0xFFFFFFFF),
        Sop1("flbit of 1", Opcode::S_FLBIT_I32_B32, 1, 31),
        Sop1("flbit of top bit", Opcode::S_FLBIT_I32_B32, 0x80000000, 0),
        Sop1("ff1", Opcode::S_FF1_I32_B32, 0x100, 8),
        Sop1("brev", Opcode::S_BREV_B32, 1, 0x80000000),
        Sop1("bcnt1", Opcode::S_BCNT1_I32_B32, 0xF0F0, 8),
        Sop1("abs", Opcode::S_ABS_I32, 0xFFFFFFFB, 5),
        Sop1("not", Opcode::S_NOT_B32, 0x0F0F0F0F, 0xF0F0F0F0),
        // SIMM16 is sign-extended for the unsigned compares too.
        Sopk("cmpk_eq_u32 sign-extends", Opcode::S_CMPK_EQ_U32, 0xFFFF8000, 0x8000, true),
        Sopk("cmpk_eq_u32 not 0x8000", Opcode::S_CMPK_EQ_U32, 0x8000, 0x8000, false),
        Sopk("cmpk_gt_u32 against 0xFFFFFFFF", Opcode::S_CMPK_GT_U32, 5, 0xFFFF, false),
        Sopk("cmpk_gt_i32 against -1", Opcode::S_CMPK_GT_I32, 0, 0xFFFF, true),
        Sopk("cmpk_le_i32", Opcode::S_CMPK_LE_I32, 0xFFFFFFFE, 0xFFFF, true),
    });
}

TEST(ScalarAlu, SixtyFourBitAndSopkForms) {
    RunWaveCases({
        {"flbit_b64 of 1", Assemble({sop1(Opcode::S_FLBIT_I32_B64, S(4), S(0))}),
         [](WaveState& w) {
             w.sgpr[0] = 1;
             w.sgpr[1] = 0;
         },
         [](const WaveState& w) { EXPECT_EQ(w.sgpr[4], 63u); }},
        {"lshl_b64 by 65 is by 1", Assemble({sop2(Opcode::S_LSHL_B64, S(4), S(0), S(2))}),
         [](WaveState& w) {
             // The count is taken modulo 64, so 65 shifts by 1. Bit 31 crosses into the high word:
             // 0x80000001 becomes 0x1_00000002, that is 2 in s4 and 1 in s5.
             w.sgpr[0] = 0x80000001;
             w.sgpr[1] = 0;
             w.sgpr[2] = 65;
             w.sgpr[3] = 0;
         },
         [](const WaveState& w) {
             EXPECT_EQ(w.sgpr[4], 2u);
             EXPECT_EQ(w.sgpr[5], 1u);
             EXPECT_EQ(w.scc, AllLanes);
         }},
        {"bitcmp1_b64 of bit 40", Assemble({sopc(Opcode::S_BITCMP1_B64, S(0), S(2))}),
         [](WaveState& w) {
             // Bit 40 of the pair is bit 8 of the high word s1.
             w.sgpr[1] = 1u << 8;
             w.sgpr[2] = 40;
         },
         [](const WaveState& w) { EXPECT_EQ(w.scc, AllLanes); }},
        {"bitcmp0_b32", Assemble({sopc(Opcode::S_BITCMP0_B32, S(0), S(1))}),
         [](WaveState& w) {
             w.sgpr[0] = 0xFFFFFFFE;
             // The index wraps at 32, so bit 0 is tested; it is the one clear bit, and bitcmp0
             // sets SCC for a clear bit.
             w.sgpr[1] = 32;
         },
         [](const WaveState& w) { EXPECT_EQ(w.scc, AllLanes); }},
        {"cmp_lt_i32", Assemble({sopc(Opcode::S_CMP_LT_I32, S(0), S(1))}),
         [](WaveState& w) {
             w.sgpr[0] = 0xFFFFFFFF;
             w.sgpr[1] = 0;
         },
         [](const WaveState& w) { EXPECT_EQ(w.scc, AllLanes); }},
        {"cmp_lt_u32", Assemble({sopc(Opcode::S_CMP_LT_U32, S(0), S(1))}),
         [](WaveState& w) {
             w.sgpr[0] = 0xFFFFFFFF;
             w.sgpr[1] = 0;
             // SCC starts set so that the false compare has to clear it. As unsigned, 0xFFFFFFFF
             // is the largest value, not -1.
             w.scc = AllLanes;
         },
         [](const WaveState& w) { EXPECT_EQ(w.scc, 0u); }},
        {"movk and cmovk", Assemble({sopk(Opcode::S_MOVK_I32, S(0), 0xFFFE), sopk(Opcode::S_CMOVK_I32, S(1), 7)}),
         [](WaveState& w) { w.sgpr[1] = 3; },
         [](const WaveState& w) {
             EXPECT_EQ(w.sgpr[0], 0xFFFFFFFEu);
             EXPECT_EQ(w.sgpr[1], 3u); // SCC clear keeps the old value
         }},
        {"addk overflow", Assemble({sopk(Opcode::S_ADDK_I32, S(0), 1)}), [](WaveState& w) { w.sgpr[0] = 0x7FFFFFFF; },
         [](const WaveState& w) {
             EXPECT_EQ(w.sgpr[0], 0x80000000u);
             EXPECT_EQ(w.scc, AllLanes);
         }},
        {"mulk", Assemble({sopk(Opcode::S_MULK_I32, S(0), 0xFFFF)}), [](WaveState& w) { w.sgpr[0] = 3; },
         [](const WaveState& w) { EXPECT_EQ(w.sgpr[0], 0xFFFFFFFDu); }},
        {"bitset1", Assemble({sop1(Opcode::S_BITSET1_B32, S(1), S(0))}),
         [](WaveState& w) {
             w.sgpr[0] = 36; // bit 4
             // The destination is also an input: bit 4 is added to the 1 already there, giving
             // 0x11.
             w.sgpr[1] = 1;
         },
         [](const WaveState& w) { EXPECT_EQ(w.sgpr[1], 0x11u); }},
        {"wqm leaves everything", Assemble({sop1(Opcode::S_WQM_B64, S(2), S(0))}),
         [](WaveState& w) {
             w.sgpr[0] = 0xF;
             // This opcode is expected to write neither s2 nor SCC. s2 is seeded with something
             // other than the source, so a copy of the mask would show.
             w.sgpr[2] = 0x1234;
             w.scc = AllLanes;
         },
         [](const WaveState& w) {
             EXPECT_EQ(w.sgpr[2], 0x1234u);
             EXPECT_EQ(w.scc, AllLanes);
         }},
    });
}

TEST(ScalarAlu, LaneMasks) {
    RunWaveCases({
        // The source pair is the destination pair: the new EXEC uses the
        // value read before the old EXEC is saved there.
        {"and_saveexec reads first", Assemble({sop1(Opcode::S_AND_SAVEEXEC_B64, S(4), S(4))}),
         [](WaveState& w) {
             // New EXEC is 0xFF & 0x1_000000F0 = 0xF0. Had the old EXEC been saved to s4:s5 first,
             // it would have been ANDed with itself and stayed 0xFF.
             w.exec = 0x00000000000000FFull;
             w.sgpr[4] = 0x000000F0;
             w.sgpr[5] = 0x00000001;
         },
         [](const WaveState& w) {
             EXPECT_EQ(w.sgpr[4], 0xFFu);
             EXPECT_EQ(w.sgpr[5], 0u);
             EXPECT_EQ(w.exec, 0xF0u);
             // SCC is the lane's new EXEC bit, seen by the lanes that ran.
             EXPECT_EQ(w.scc & 0xFF, 0xF0u);
         }},
        {"orn2_saveexec", Assemble({sop1(Opcode::S_ORN2_SAVEEXEC_B64, S(0), S(2))}),
         [](WaveState& w) {
             w.exec = ~u64{0xF};
             w.sgpr[2] = 0x1;
         },
         [](const WaveState& w) {
             EXPECT_EQ(w.sgpr[0], 0xFFFFFFF0u);
             EXPECT_EQ(w.sgpr[1], 0xFFFFFFFFu);
             // EXEC = src0 | ~EXEC: lane 0 from the source, lanes 1..3 unset
             // lanes become active, but only the lanes that ran write.
             EXPECT_EQ(w.exec & ~u64{0xF}, 0u);
         }},
        {"and_b64 into vcc sets per-lane scc", Assemble({sop2(Opcode::S_AND_B64, VccLo, S(0), S(2))}),
         [](WaveState& w) {
             // As lane masks, 0x1_FFFF0000 & 0x3_00FF00FF = 0x1_00FF0000, with lane 32 the one set
             // in the upper word.
             w.sgpr[0] = 0xFFFF0000;
             w.sgpr[1] = 0x1;
             w.sgpr[2] = 0x00FF00FF;
             w.sgpr[3] = 0x3;
         },
         [](const WaveState& w) {
             EXPECT_EQ(w.vcc, 0x0000000100FF0000ull);
             // For a lane mask SCC holds each lane's own result bit, unlike the 64-bit shift,
             // whose nonzero result sets SCC in all lanes.
             EXPECT_EQ(w.scc, 0x0000000100FF0000ull);
         }},
        {"xnor_b64", Assemble({sop2(Opcode::S_XNOR_B64, S(4), S(0), S(2))}),
         [](WaveState& w) {
             w.sgpr[0] = 0xF0;
             w.sgpr[2] = 0xFF;
         },
         [](const WaveState& w) {
             EXPECT_EQ(w.sgpr[4], 0xFFFFFFF0u);
             EXPECT_EQ(w.sgpr[5], 0xFFFFFFFFu);
         }},
    });
}

TEST(ScalarAlu, UnhandledOpcodeIsReportedAndTranslationGoesOn) {
    TranslatedWave wave;
    // The log goes to stderr, so the capture has to start before translation and be closed before
    // the text is searched.
    testing::internal::CaptureStderr();
    // The move after the unsupported opcode shows whether translation resumed: s2 ends as 5 if it
    // was still translated and run.
    wave.TranslateAndRun(Assemble({sop1(Opcode::S_SEXT_I32_I8, S(1), S(0)), sop1(Opcode::S_MOV_B32, S(2), Int(5))}));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(wave.info.translation_failed);
    EXPECT_NE(log.find("Unknown opcode S_SEXT_I32_I8"), std::string::npos) << log;
    EXPECT_EQ(wave.state.sgpr[2], 5u);
}

TEST(ScalarFlow, ProgramCounterAndMessages) {
    TranslatedWave pc;
    // The second argument is the address the code starts at. S_GETPC_B64 returns the address of
    // the following instruction, 0x100 + 4.
    pc.TranslateAndRun(Assemble({sop1(Opcode::S_GETPC_B64, S(6), 0)}), 0x100);
    EXPECT_EQ(pc.state.sgpr[6], 0x104u);
    EXPECT_EQ(pc.state.sgpr[7], 0u);

    // Geometry nop and done emit nothing; cut and emit their operations.
    TranslatedWave gs;
    // The low four bits pick the message, 2 for GS and 3 for GS done, and bits 5:4 the operation:
    // 0 nop, 1 cut, 2 emit. So 0x12 cuts, giving EmitPrimitive, and 0x22 emits, giving EmitVertex.
    gs.Translate(Assemble({sopp(Opcode::S_SENDMSG, 0x02), sopp(Opcode::S_SENDMSG, 0x03), sopp(Opcode::S_SENDMSG, 0x12),
                           sopp(Opcode::S_SENDMSG, 0x22), sopp(Opcode::S_BARRIER), sopp(Opcode::S_WAITCNT)}));
    std::vector<IR::Opcode> ops;
    for (const IR::Inst* inst : gs.Insts()) {
        ops.push_back(inst->GetOpcode());
    }
    EXPECT_EQ(ops, (std::vector<IR::Opcode>{IR::Opcode::EmitPrimitive, IR::Opcode::EmitVertex, IR::Opcode::Barrier}));
    EXPECT_FALSE(gs.info.translation_failed);

    TranslatedWave trap;
    testing::internal::CaptureStderr();
    // 0x32 is a GS message with operation 3, emit and cut. S_SETPRIO and S_TRAP are logged and add
    // no IR.
    trap.Translate(Assemble({sopp(Opcode::S_SETPRIO, 1), sopp(Opcode::S_TRAP, 0), sopp(Opcode::S_SENDMSG, 0x32)}));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("S_SETPRIO instruction!"), std::string::npos);
    EXPECT_NE(log.find("S_TRAP instruction!"), std::string::npos);
    // Emit and cut together has no translation.
    EXPECT_TRUE(trap.info.translation_failed);
    EXPECT_TRUE(trap.Insts().empty());
}

TEST(ScalarMemory, LoadOffsetForms) {
    const auto memory = [](WaveState& w) {
        // 300 dwords cover the highest index read, 255. Each dword contains its own index, so
        // after a wrong offset the value shows which one was loaded.
        std::vector<u32> words(300);
        for (u32 i = 0; i < words.size(); ++i) {
            words[i] = 0xA0000000u + i;
        }
        // Constant memory is keyed by base address, and s2:s3 must hold the same 64-bit address
        // for the loads to find it.
        w.constants[0x1000'0000] = words;
        w.sgpr[2] = 0x1000'0000;
        w.sgpr[3] = 0;
    };
    const auto dwords_3_to_6 = [](const WaveState& w) {
        for (u32 i = 0; i < 4; ++i) {
            EXPECT_EQ(w.sgpr[8 + i], 0xA0000003u + i);
        }
    };
    // Immediate and literal offsets count dwords, while an SGPR offset counts bytes, so 3, 3 and
    // s20 = 12 all reach dword 3 and fill s8 to s11.
    RunWaveCases({
        {"imm offset 3", Assemble({smrd(Opcode::S_LOAD_DWORDX4, 8, 2, 3)}), memory, dwords_3_to_6},
        {"sgpr byte offset 12", Assemble({smrd(Opcode::S_LOAD_DWORDX4, 8, 2, S(20), false)}),
         [&](WaveState& w) {
             memory(w);
             w.sgpr[20] = 12;
         },
         dwords_3_to_6},
        {"literal dword offset", Assemble({smrd(Opcode::S_LOAD_DWORDX4, 8, 2, Lit, false) + 3u}), memory, dwords_3_to_6},
        {"buffer load imm 255", Assemble({smrd(Opcode::S_BUFFER_LOAD_DWORD, 8, 4, 255)}),
         [&](WaveState& w) {
             memory(w);
             // Buffer loads take their base from a descriptor starting at s4, so the address is
             // put there as well; s2:s3 are not used by this row.
             w.sgpr[4] = 0x1000'0000;
             w.sgpr[5] = 0;
         },
         [](const WaveState& w) { EXPECT_EQ(w.sgpr[8], 0xA0000000u + 255); }},
        {"buffer load literal", Assemble({smrd(Opcode::S_BUFFER_LOAD_DWORDX2, 8, 4, Lit, false) + 7u}),
         [&](WaveState& w) {
             memory(w);
             w.sgpr[4] = 0x1000'0000;
             w.sgpr[5] = 0;
         },
         [](const WaveState& w) {
             // Literal 7 is a dword index, so the pair receives dwords 7 and 8.
             EXPECT_EQ(w.sgpr[8], 0xA0000007u);
             EXPECT_EQ(w.sgpr[9], 0xA0000008u);
         }},
    });
}

} // namespace
