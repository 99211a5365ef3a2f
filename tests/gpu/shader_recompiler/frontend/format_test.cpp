// The instruction format table and the opcode space.
#include <gtest/gtest.h>

#include "shader_recompiler/exception.h"
#include "shader_recompiler/frontend/format.h"
#include "shader_recompiler/frontend/opcodes.h"

namespace Shader::Gcn {
namespace {

using enum InstEncoding;
using Cat = InstCategory;
using Ty = OperandType;

// Checks the lookup of an instruction's format by encoding and op, and the flat numbering of all
// opcodes. RowCase ties an encoding and op to the whole format expected from InstructionFormat,
// and a count table then walks the rows that InstructionFormatRows reports. A further test covers
// lookups outside those rows, which end in a CompileError under a CompileScope. The last test
// steps through every value below OpcodeCount and asks GetOpcodeName for it, so gaps in the
// numbering count as well as names. The tests share no state.
struct RowCase {
    InstEncoding encoding;
    u32 op;
    InstFormat format;
};

// A format lists class, category, source count, destination count, source type and destination
// type: V_CVT_F32_I32 takes one Signed32 and gives one Float32. Empty braces expect a
// value-initialised format. A VOP3 form is found at the VOP2 op plus 256 or the VOP1 op plus 384,
// and its row is independent: VOP1 op 17 is typed, while VOP3 op 401 (384 + 17) has undefined
// types.
TEST(InstructionFormat, RowsHoldClassCategoryCountsAndTypes) {
    const RowCase cases[] = {
        {SOP2, 0, {1, Cat::ScalarALU, 2, 1, Ty::Unsigned32, Ty::Unsigned32}},    // S_ADD_U32
        {SMRD, 0, {50, Cat::ScalarMemory, 1, 1, Ty::Unsigned32, Ty::Unsigned32}}, // S_LOAD_DWORD
        {SMRD, 8, {50, Cat::ScalarMemory, 1, 1, Ty::Float32, Ty::Float32}},       // S_BUFFER_LOAD_DWORD
        {SMRD, 30, {51, Cat::ScalarMemory, 0, 1, Ty::Any, Ty::Unsigned64}},       // S_MEMTIME
        {SMRD, 29, {51, Cat::ScalarMemory, 1, 1, Ty::Undefined, Ty::Undefined}},  // unnamed, typeless
        {MTBUF, 0, {53, Cat::VectorMemory, 4, 1, Ty::Unsigned32, Ty::Float32}},   // TBUFFER_LOAD_FORMAT_X
        {EXP, 0, {78, Cat::Export, 4, 1, Ty::Float32, Ty::Any}},
        {VOP3, 331, {21, Cat::VectorALU, 3, 1, Ty::Float32, Ty::Float32}},        // V_FMA_F32
        {VOP3, 259, {21, Cat::VectorALU, 2, 1, Ty::Float32, Ty::Float32}},        // V_ADD_F32
        {VOP3, 256, {18, Cat::VectorALU, 3, 1, Ty::Unsigned32, Ty::Unsigned32}},  // V_CNDMASK_B32
        {VOP3, 389, {25, Cat::VectorALU, 1, 1, Ty::Signed32, Ty::Float32}},       // V_CVT_F32_I32
        {VOP1, 5, {39, Cat::VectorALU, 1, 1, Ty::Signed32, Ty::Float32}},         // V_CVT_F32_I32
        {VOP1, 11, {39, Cat::VectorALU, 1, 1, Ty::Float16, Ty::Float32}},         // V_CVT_F32_F16
        {VOP1, 17, {39, Cat::VectorALU, 1, 1, Ty::Unsigned32, Ty::Float32}},      // V_CVT_F32_UBYTE0
        {VOP3, 401, {39, Cat::VectorALU, 1, 1, Ty::Undefined, Ty::Undefined}},    // its VOP3 form
        {VOP3, 384, {42, Cat::VectorALU, 0, 1, Ty::Undefined, Ty::Undefined}},    // V_NOP
        {VOP1, 0, {42, Cat::VectorALU, 0, 1, Ty::Any, Ty::Any}},                  // V_NOP
        {VOP1, 65, {0, Cat::Undefined, 0, 1, Ty::Undefined, Ty::Undefined}},      // V_CLREXCP
        {VOP1, 69, {}},                                                           // V_LOG_LEGACY_F32
        {VOP2, 52, {}},                                                           // V_SUBREV_F16
        {VOP3, 308, {20, Cat::VectorALU, 2, 1, Ty::Float16, Ty::Float16}},        // its VOP3 form
        {VOPC, 143, {}},                                                          // no operation
        {VOPC, 169, {}},                                                          // V_CMP_LT_U16
        {VOPC, 170, {36, Cat::VectorALU, 2, 1, Ty::Unsigned16, Ty::Unsigned16}},  // V_CMP_EQ_U16
        {VOP3, 170, {}},                                                          // its VOP3 form
        {SOP1, 14, {8, Cat::ScalarALU, 1, 1, Ty::Unsigned64, Ty::Signed32}},      // S_BCNT1_I32_B64
        {SOP1, 31, {43, Cat::FlowControl, 0, 1, Ty::Unsigned64, Ty::Unsigned64}}, // S_GETPC_B64
        {SOPP, 13, {0, Cat::Undefined, 0, 1, Ty::Any, Ty::Any}},                  // S_SETHALT
        {SOPP, 20, {79, Cat::DebugProfile, 0, 1, Ty::Any, Ty::Any}},              // S_INCPERFLEVEL
        {VOP3P, 6, {33, Cat::VectorALU, 2, 1, Ty::Signed16, Ty::Unsigned16}},     // V_PK_ASHRREV_I16
        {VOP3P, 33, {21, Cat::VectorALU, 3, 1, Ty::Float32, Ty::Float32}},        // V_MAD_MIXLO_F16
        {VOP3, 374, {35, Cat::VectorALU, 3, 1, Ty::Unsigned32, Ty::Unsigned64}},  // V_MAD_U64_U32
        {VOP3, 879, {34, Cat::VectorALU, 3, 1, Ty::Unsigned32, Ty::Unsigned32}},  // V_LSHL_OR_B32
        {DS, 59, {59, Cat::DataShare, 3, 1, Ty::Signed32, Ty::Signed32}},         // DS_READ_I16
        {DS, 29, {44, Cat::FlowControl, 3, 1, Ty::Undefined, Ty::Undefined}},     // DS_GWS_BARRIER
        {MUBUF, 80, {54, Cat::VectorMemory, 4, 1, Ty::Unsigned64, Ty::Unsigned32}}, // BUFFER_ATOMIC_SWAP_X2
        {MIMG, 22, {55, Cat::VectorMemory, 4, 1, Ty::Signed32, Ty::Signed32}},    // IMAGE_ATOMIC_SMAX
        {MIMG, 104, {56, Cat::VectorMemory, 4, 1, Ty::Float32, Ty::Float32}},     // IMAGE_SAMPLE_CD
        {MIMG, 105, {56, Cat::VectorMemory, 4, 1, Ty::Undefined, Ty::Undefined}}, // IMAGE_SAMPLE_CD_CL
    };
    for (const RowCase& c : cases) {
        // The trace names the failing row, as the comparison below is the same statement for all
        // cases. std::dec switches back after the encoding, so the op prints in decimal as it
        // stands in the table.
        SCOPED_TRACE(testing::Message() << "encoding 0x" << std::hex << static_cast<u32>(c.encoding) << std::dec
                                        << " op " << c.op);
        EXPECT_EQ(InstructionFormat(c.encoding, c.op), c.format);
    }
}

// Guards the table as a whole where the test above samples it: a row added, dropped or blanked by
// accident shifts one of the two counts, even if no sample covers it.
TEST(InstructionFormat, RowAndDescribedRowCountsPerEncoding) {
    struct Count {
        InstEncoding encoding;
        u32 rows;
        u32 described;
    };
    // The second number is the rows, empty ones included; the third is those that hold something.
    // SMRD has 32 rows, of which 13 are described and 19 are empty.
    const Count counts[] = {
        {VOP2, 60, 55},   {VOPC, 248, 215}, {VOP1, 86, 66},   {SOP2, 45, 43},  {SOPK, 22, 20},  {SOP1, 54, 49},
        {SOPC, 17, 17},   {SOPP, 27, 25},   {SMRD, 32, 13},   {VINTRP, 3, 3},  {VOP3P, 35, 22}, {VOP3, 884, 403},
        {DS, 256, 140},   {MUBUF, 114, 56}, {MTBUF, 8, 8},    {MIMG, 112, 92}, {EXP, 1, 1},
    };
    for (const Count& c : counts) {
        SCOPED_TRACE(testing::Message() << "encoding 0x" << std::hex << static_cast<u32>(c.encoding));
        // An ASSERT, because the loop below takes its bound from the expected count and would
        // otherwise ask for ops that the encoding may not have.
        ASSERT_EQ(InstructionFormatRows(c.encoding), c.rows);
        u32 described = 0;
        for (u32 op = 0; op < c.rows; ++op) {
            const InstFormat row = InstructionFormat(c.encoding, op);
            // A row counts as described if any field differs from the default. An undefined
            // category alone does not make it empty: V_CLREXCP has one, but its destination count
            // of 1 sets it apart.
            if (row != InstFormat{}) {
                ++described;
                // The destination count is 1 even for operations such as S_SETHALT, so it can't be
                // used to tell whether an instruction writes a result.
                EXPECT_EQ(row.dst_count, 1u) << "op " << op;
            }
        }
        EXPECT_EQ(described, c.described);
    }
}

TEST(InstructionFormat, EncodingWithoutRowsOrOpBeyondThemFailsTheCompile) {
    // The scope must be alive during both failing lookups, which are expected to surface as
    // CompileError.
    CompileScope scope;
    EXPECT_EQ(InstructionFormatRows(ILLEGAL), 0u);
    // Caught by hand instead of with EXPECT_THROW, since the message is compared too.
    try {
        InstructionFormat(ILLEGAL, 0);
        FAIL() << "no failure";
    } catch (const CompileError& e) {
        EXPECT_STREQ(e.what(), "Unreachable code!");
    }
    // SOP2 has 45 rows, so ops 0 to 44 are valid and 45 is the first one past the end.
    EXPECT_THROW(InstructionFormat(SOP2, 45), CompileError);
}

TEST(Opcode, NamesCoverTheFlatSpace) {
    u32 named = 0;
    // Values without an enumerator are cast as well; GetOpcodeName has to answer those with an
    // empty name, which adds 0 to the count.
    for (u32 value = 0; value < OpcodeCount; ++value) {
        named += GetOpcodeName(static_cast<Opcode>(value)).empty() ? 0 : 1;
    }
    EXPECT_EQ(named, 906u);
    const std::pair<Opcode, const char*> names[] = {
        {Opcode::S_ADD_U32, "S_ADD_U32"},     {Opcode::S_MOV_B32, "S_MOV_B32"},
        {Opcode::V_CMP_F_F32, "V_CMP_F_F32"}, {Opcode::V_MAD_LEGACY_F32, "V_MAD_LEGACY_F32"},
        {Opcode::EXP, "EXP"},                 {Opcode::V_MAD_MIXHI_F16, "V_MAD_MIXHI_F16"},
    };
    for (const auto& [opcode, name] : names) {
        EXPECT_EQ(GetOpcodeName(opcode), name);
    }
    // Fixed numbers pin where the encodings start in the flat space. SOP1 op 0 is 67, so
    // S_MOV_B32, its op 3, is 70; inserting rows in an earlier encoding would move both.
    EXPECT_EQ(static_cast<u32>(Opcode::S_MOV_B32), 70u);
    EXPECT_EQ(static_cast<u32>(Opcode::V_MAD_MIXHI_F16), 2143u);
    EXPECT_EQ(GetOpcodeName(static_cast<Opcode>(67)), ""); // SOP1 op 0
    EXPECT_EQ(GetOpcodeName(static_cast<Opcode>(1607)), ""); // SMRD op 21
    // One past the last valid value gives an empty name too, with no failure and no CompileScope
    // needed.
    EXPECT_EQ(GetOpcodeName(static_cast<Opcode>(OpcodeCount)), "");
}

} // namespace
} // namespace Shader::Gcn
