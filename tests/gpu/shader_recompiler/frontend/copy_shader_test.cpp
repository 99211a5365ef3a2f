// The copy shader's parse: which ring offset holds which exported attribute
// and component, followed through the few scalar computations copy shaders
// make.
#include <vector>

#include <gtest/gtest.h>

#include "../ir/compile_failure.h"
#include "gcn_words.h"
#include "shader_recompiler/frontend/copy_shader.h"

namespace {

using namespace GcnWords;
using Shader::CopyShaderAttr;
using Shader::CopyShaderLayout;
using Shader::ParseCopyShader;
using Shader::Gcn::Opcode;
using Attr = Shader::IR::Attribute;

// Lit announces a literal source and + appends its dword, so this header is two dwords long. Every
// program here that should parse begins with it, because ParseCopyShader refuses any other first
// instruction.
const Words Header = sop1(Opcode::S_MOV_B32, VccHi, Lit) + 0x1234u;

// The tests place the ring offset either in the immediate offset or in the register named by
// soffset, which defaults to the inline zero.
Words Load(u32 vgpr, u32 offset, u32 soffset = Zero) {
    return mubuf(Opcode::BUFFER_LOAD_DWORD, {.vdata = vgpr, .srsrc = 0, .soffset = soffset, .offset = offset,
                                             .glc = true, .slc = true});
}

// Bit i of en enables component i, whose value comes from register vsrc[i].
Words Export(u32 target, u32 en, std::array<u32, 4> vsrc) {
    return exp({.target = target, .en = en, .vsrc = vsrc});
}

// Wraps the body between Header and s_endpgm, so a test lists only the loads, exports and scalar
// steps it is about.
CopyShaderLayout Parse(std::initializer_list<Words> body) {
    std::vector<u32> code = Assemble({Header});
    const std::vector<u32> rest = Assemble(body);
    code.insert(code.end(), rest.begin(), rest.end());
    const std::vector<u32> end = Assemble({sopp(Opcode::S_ENDPGM)});
    code.insert(code.end(), end.begin(), end.end());
    return ParseCopyShader(code);
}

bool Same(const CopyShaderAttr& a, const CopyShaderAttr& b) {
    return a.attribute == b.attribute && a.component == b.component;
}

TEST(CopyShader, TwoOutputRecord) {
    // s0 holds 0x1000, so v0 comes from ring offset 0, v1 from 0x1000 and v2 from 4. Target 34 is
    // 32 + 2, and its mask 0b0010 takes vsrc[1], so v1 becomes component 1 of Param2.
    const CopyShaderLayout layout = Parse({
        sopk(Opcode::S_MOVK_I32, S(0), 0x1000),
        Load(0, 0),
        Load(1, 0, S(0)),
        Load(2, 4),
        Export(12, 0b0001, {0, 0, 0, 0}),
        Export(34, 0b0010, {0, 1, 0, 0}),
    });
    // v2 is loaded but not exported, so offset 4 gets no entry.
    ASSERT_EQ(layout.outputs.size(), 2u);
    EXPECT_TRUE(Same(layout.outputs.at(0), {Attr::Position0, 0}));
    EXPECT_TRUE(Same(layout.outputs.at(0x1000), {Attr::Param0 + 2, 1}));
    // Highest exported parameter index plus one: Param2 gives 3, although Param0 and Param1 are
    // not written.
    EXPECT_EQ(layout.num_attributes, 3u);
    // The two offsets lie 0x1000 = 4096 bytes apart, and 4096 / 64 = 64.
    EXPECT_EQ(layout.vertex_stride, 64u);
    // Loads count whatever is exported of them.
    EXPECT_EQ(layout.num_loads, 3u);
}

// The scalar value each computation leaves in s4, seen as the ring offset of
// a load with SOFFSET s4.
TEST(CopyShader, ScalarComputations) {
    struct Case {
        const char* name;
        std::vector<Words> setup;
        u32 offset;
    };
    // s_addk sign-extends its immediate, so 0x100 + 0xFFF0 is 256 - 16 = 0xF0. s_bfm makes a mask
    // of 4 ones shifted up by 8, 0xF00, and the shift gives 3 << 10 = 0xC00.
    const std::vector<Case> cases = {
        {"movk", {sopk(Opcode::S_MOVK_I32, S(4), 0x100)}, 0x100},
        {"movk sign-extends", {sopk(Opcode::S_MOVK_I32, S(4), 0x8000)}, 0xFFFF8000},
        {"addk", {sopk(Opcode::S_MOVK_I32, S(4), 0x100), sopk(Opcode::S_ADDK_I32, S(4), 0xFFF0)}, 0xF0},
        {"mov literal", {sop1(Opcode::S_MOV_B32, S(4), Lit) + 0x2340u}, 0x2340},
        {"mov sgpr", {sopk(Opcode::S_MOVK_I32, S(7), 0x40), sop1(Opcode::S_MOV_B32, S(4), S(7))}, 0x40},
        {"bfm", {sop2(Opcode::S_BFM_B32, S(4), Int(4), Int(8))}, 0xF00},
        {"lshl", {sop2(Opcode::S_LSHL_B32, S(4), Int(3), Int(10))}, 0xC00},
    };
    for (const Case& c : cases) {
        std::vector<u32> code = Assemble({Header});
        for (const Words& w : c.setup) {
            code.insert(code.end(), w.dw.begin(), w.dw.begin() + w.count);
        }
        // No s_endpgm follows here, so the parse must also stop at the end of the words.
        for (const Words& w : {Load(2, 0, S(4)), Export(32, 0b0010, {0, 2, 0, 0})}) {
            code.insert(code.end(), w.dw.begin(), w.dw.begin() + w.count);
        }
        const CopyShaderLayout layout = ParseCopyShader(code);
        ASSERT_EQ(layout.outputs.size(), 1u) << c.name;
        EXPECT_EQ(layout.outputs.begin()->first, c.offset) << c.name;
        EXPECT_TRUE(Same(layout.outputs.begin()->second, {Attr::Param0, 1})) << c.name;
        // A single offset leaves no distance between two outputs, and the stride stays 0.
        EXPECT_EQ(layout.vertex_stride, 0u) << c.name;
    }
}

TEST(CopyShader, ExportsOfUnloadedRegistersAndRepeatedOffsets) {
    // Component 0 of target 32 comes from v5 and is dropped, while component 1 from v0 is kept.
    // Offset 8 goes first to Param3 component 2, then to Param4 component 0, which replaces it.
    const CopyShaderLayout layout = Parse({
        Load(0, 0),
        Load(1, 8),
        // v5 was never loaded; a source past the offset table neither.
        Export(32, 0b0011, {5, 0, 0, 0}),
        Export(33, 0b0001, {200, 0, 0, 0}),
        // The same ring offset exported again: the later one holds.
        Export(35, 0b0100, {0, 0, 1, 0}),
        Export(36, 0b0001, {1, 0, 0, 0}),
    });
    ASSERT_EQ(layout.outputs.size(), 2u);
    EXPECT_TRUE(Same(layout.outputs.at(0), {Attr::Param0, 1}));
    EXPECT_TRUE(Same(layout.outputs.at(8), {Attr::Param0 + 4, 0}));
    EXPECT_EQ(layout.num_attributes, 5u);
    EXPECT_EQ(layout.vertex_stride, 0u);

    // Position exports do not count as attributes, whatever their mask.
    const CopyShaderLayout positions = Parse({Load(0, 0), Export(12, 0xF, {0, 0, 0, 0}), Export(13, 1, {0, 0, 0, 0})});
    EXPECT_EQ(positions.num_attributes, 0u);
    // Target 20 names no parameter.
    EXPECT_EQ(Parse({Export(20, 1, {0, 0, 0, 0})}).num_attributes, 0u);
}

TEST(CopyShader, RefusedShapesFailTheCompile) {
    ExpectFails("copy_shader.cpp", "ParseCopyShader", "Assertion Failed!\nFirst instruction is not s_mov_b32 vcc_hi, #imm",
                [] { (void)ParseCopyShader(Assemble({sopp(Opcode::S_ENDPGM)})); });
    // Empty code must end in the same refusal, not in a read of a first word.
    ExpectFails("copy_shader.cpp", "ParseCopyShader", "Assertion Failed!\nFirst instruction is not s_mov_b32 vcc_hi, #imm",
                [] { (void)ParseCopyShader({}); });
    // v64 is the first register past the offset table.
    ExpectFails("copy_shader.cpp", "RingLoad", "Assertion Failed!\noffsets array for geometry shaders is too short",
                [] { (void)Parse({Load(64, 0)}); });
    // s9 was never written, so the ring offset of this load is unknown.
    ExpectFails("copy_shader.cpp", "RingLoad", "Assertion Failed!", [] { (void)Parse({Load(1, 0, S(9))}); });
    // The shift's first source is a register, where only an inline integer is accepted.
    ExpectFails("copy_shader.cpp", "InlineInt", "Assertion Failed!",
                [] { (void)Parse({sop2(Opcode::S_LSHL_B32, S(4), S(2), Int(1))}); });
}

} // namespace
