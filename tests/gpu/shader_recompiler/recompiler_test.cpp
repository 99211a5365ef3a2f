#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compile_failure.h"
#include "gcn_words.h"
#include "shader_recompiler/recompiler.h"

namespace {

using namespace Shader;
using namespace GcnWords;

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

struct Compile {
    Pools pools;
    Info info;
    RuntimeInfo runtime_info;
    Profile profile;

    CompileFailure Run(const std::vector<u32>& code) {
        return FailInCompile([&] { (void)TranslateProgram(code, pools, info, runtime_info, profile); });
    }
};

TEST(Recompiler, EmptyCodeFailsTheCompile) {
    Compile c;
    const CompileFailure failure = c.Run({});
    ASSERT_TRUE(failure.thrown);
    EXPECT_EQ(failure.what, "Unreachable code!\nTranslateProgram received an empty instruction stream");
    EXPECT_EQ(Count(failure.log, "GPU [Debug] <Critical>"), 1u) << failure.log;
}

TEST(Recompiler, HeaderWarningAndUnknownOpcodes) {
    const std::vector<u32> body =
        Assemble({sop1(Opcode::S_SEXT_I32_I8, S(1), S(2)), sopp(Opcode::S_SLEEP, 1), sopp(Opcode::S_ENDPGM)});
    struct Case {
        bool with_header;
        std::size_t warnings;
    };
    for (const Case k : {Case{true, 0}, Case{false, 1}}) {
        std::vector<u32> code = k.with_header ? Assemble({sop1(Opcode::S_MOV_B32, VccHi, Lit) + 0x1234u}) : body;
        if (k.with_header) {
            code.insert(code.end(), body.begin(), body.end());
        }
        Compile c;
        const CompileFailure failure = c.Run(code);
        ASSERT_TRUE(failure.thrown);
        EXPECT_EQ(failure.what, "Assertion Failed!\nShader translation has failed");
        EXPECT_EQ(Count(failure.log, "First instruction is not s_mov_b32 vcc_hi, #imm"), k.warnings) << failure.log;
        // Every instruction is reported once, the later ones too.
        EXPECT_EQ(Count(failure.log, "Unknown opcode S_SEXT_I32_I8"), 1u) << failure.log;
        EXPECT_EQ(Count(failure.log, "Unknown opcode S_SLEEP"), 1u) << failure.log;
        EXPECT_TRUE(c.info.translation_failed);
    }
}

TEST(Recompiler, GenerateBlocksKeepsTheBlockNodes) {
    Pools pools;
    IR::Block* a = pools.block_pool.Create(pools.inst_pool);
    IR::Block* b = pools.block_pool.Create(pools.inst_pool);
    IR::AbstractSyntaxList list(4);
    list[0].type = IR::AbstractSyntaxNode::Type::Block;
    list[0].data.block = a;
    list[1].type = IR::AbstractSyntaxNode::Type::Return;
    list[2].type = IR::AbstractSyntaxNode::Type::Block;
    list[2].data.block = b;
    list[3].type = IR::AbstractSyntaxNode::Type::Unreachable;
    EXPECT_EQ(GenerateBlocks(list), (IR::BlockList{a, b}));
    EXPECT_TRUE(GenerateBlocks({}).empty());
}

} // namespace
