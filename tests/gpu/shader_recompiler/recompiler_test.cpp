#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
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

TEST(Recompiler, UnknownOpcodesAreNamedAndAMissingHeaderIsNoWarning) {
    const std::vector<u32> body =
        Assemble({sop1(Opcode::S_SEXT_I32_I8, S(1), S(2)), sopp(Opcode::S_SLEEP, 1), sopp(Opcode::S_ENDPGM)});
    for (const bool with_header : {true, false}) {
        std::vector<u32> code = with_header ? Assemble({sop1(Opcode::S_MOV_B32, VccHi, Lit) + 0x1234u}) : body;
        if (with_header) {
            code.insert(code.end(), body.begin(), body.end());
        }
        Compile c;
        const CompileFailure failure = c.Run(code);
        ASSERT_TRUE(failure.thrown);
        const u32 first = with_header ? 8 : 0;
        EXPECT_EQ(failure.what, fmt::format("Assertion Failed!\nShader translation has failed: S_SEXT_I32_I8 at {:#x} "
                                            "has no translation",
                                            first));
        // A missing prologue is common: at most a debug line.
        EXPECT_EQ(Count(failure.log, "<Warning>"), 0u) << failure.log;
        // Every instruction is reported once, the later ones too.
        EXPECT_EQ(Count(failure.log, "Unknown opcode S_SEXT_I32_I8"), 1u) << failure.log;
        EXPECT_EQ(Count(failure.log, "Unknown opcode S_SLEEP"), 1u) << failure.log;
        EXPECT_TRUE(c.info.translation_failed);
    }
}

// A check the guest's words fail names the instruction and its offset.
TEST(Recompiler, FailedChecksNameTheInstructionAndItsOffset) {
    Compile c;
    c.info.stage = HwStage::Fragment;
    const CompileFailure failure = c.Run(Assemble({sop1(Opcode::S_MOV_B32, VccHi, Lit) + 0x1234u,
                                                   sop1(Opcode::S_SWAPPC_B64, S(0), S(2)), sopp(Opcode::S_ENDPGM)}));
    ASSERT_TRUE(failure.thrown);
    EXPECT_EQ(failure.what, "Assertion Failed!\nS_SWAPPC_B64 at 0x8");
}

// Graphs whose register reads once walked around a loop forever: a loop
// that nothing reaches but that flows into live code, and a loop back to
// the first block. Each compiles, and the second keeps its prologue out of
// the loop: s5 counts from its user-data value.
TEST(Recompiler, LoopsOutsideTheEntryPathCompile) {
    const std::vector<std::vector<u32>> shaders = {
        Assemble({sopc(Opcode::S_CMP_EQ_U32, S(0), Zero),          // 0
                  branch(Opcode::S_BRANCH, 4, 20),                  // 4
                  sop2(Opcode::S_ADD_U32, S(6), S(6), Int(1)),      // 8: the loop nothing reaches
                  branch(Opcode::S_CBRANCH_SCC0, 12, 8),            // 12
                  sopp(Opcode::S_NOP),                              // 16
                  vop1(Opcode::V_MOV_B32, 0, S(6)),                 // 20: live
                  sopp(Opcode::S_ENDPGM)}),
        Assemble({sop2(Opcode::S_ADD_U32, S(5), S(5), Int(1)),      // 0: back here
                  sop2(Opcode::S_ADD_U32, S(6), S(6), S(5)),        // 4
                  sopc(Opcode::S_CMP_LG_U32, S(5), Int(8)),         // 8
                  branch(Opcode::S_CBRANCH_SCC1, 12, 0),            // 12
                  vop1(Opcode::V_MOV_B32, 0, S(6)),                 // 16
                  sopp(Opcode::S_ENDPGM)}),
    };
    for (const std::vector<u32>& code : shaders) {
        Compile c;
        c.runtime_info.num_user_data = 8;
        const CompileFailure failure = c.Run(code);
        EXPECT_FALSE(failure.thrown) << failure.what;
    }
}

// A compile past its deadline is abandoned with its own report, at the
// first check after the deadline.
TEST(Recompiler, CompilePastItsDeadlineFails) {
    Compile c;
    PassOptions options;
    options.time_limit = std::chrono::milliseconds{0};
    const std::vector<u32> code = Assemble({sopp(Opcode::S_ENDPGM)});
    const CompileFailure failure =
        FailInCompile([&] { (void)TranslateProgram(code, c.pools, c.info, c.runtime_info, c.profile, options); });
    ASSERT_TRUE(failure.thrown);
    EXPECT_EQ(failure.what, "Shader compile abandoned: it ran longer than its limit of 0 ms");
    // The deadline ends with the compile.
    EXPECT_FALSE(c.Run(code).thrown);
}

// The limit counts the compiling thread's CPU time: time it spends waiting
// (a starved thread on a loaded machine) does not use it up.
TEST(Recompiler, WaitingDoesNotUseACompilesTime) {
    const Shader::CompileDeadline deadline{std::chrono::milliseconds{50}};
    std::this_thread::sleep_for(std::chrono::milliseconds{120});
    EXPECT_NO_THROW(Shader::CheckCompileTime());
    const auto start = std::chrono::steady_clock::now();
    bool abandoned = false;
    while (!abandoned && std::chrono::steady_clock::now() - start < std::chrono::seconds{30}) {
        try {
            Shader::CheckCompileTime();
        } catch (const Shader::CompileError& e) {
            abandoned = true;
            EXPECT_STREQ(e.what(), "Shader compile abandoned: it ran longer than its limit of 50 ms");
        }
    }
    EXPECT_TRUE(abandoned);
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
