// Instruction words translated as one block and run on one wave, so tests
// compare register and flag values against hand-computed ones.
#pragma once

#include <bit>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gcn_words.h"
#include "translator_fixture.h"
#include "wave_evaluator.h"

struct TranslatedWave : TranslatorFixture {
    Shader::Gcn::Translator translator{info, runtime_info, profile};
    ShaderTest::WaveState state;

    // Decodes every instruction of `code` and translates them as one block
    // whose first instruction is at byte `start_pc`.
    void Translate(const std::vector<u32>& code, u32 start_pc = 0) {
        Shader::Gcn::GcnDecodeContext decoder;
        Shader::Gcn::GcnCodeSlice slice{code};
        std::vector<Shader::Gcn::GcnInst> insts;
        while (!slice.atEnd()) {
            insts.push_back(decoder.decodeInstruction(slice));
        }
        translator.Translate(block, start_pc, Shader::IR::Condition::True, insts);
    }

    void Run() {
        ShaderTest::WaveEvaluator evaluator{state};
        const std::vector<Shader::IR::Inst*> insts = Insts();
        evaluator.Run(insts);
    }

    void TranslateAndRun(const std::vector<u32>& code, u32 start_pc = 0) {
        Translate(code, start_pc);
        Run();
    }
};

// One row of a table of translated instructions: the code, the wave before
// it runs and the checks of the wave after.
struct WaveCase {
    std::string name;
    std::vector<u32> code;
    std::function<void(ShaderTest::WaveState&)> setup;
    std::function<void(const ShaderTest::WaveState&)> check;
};

inline void RunWaveCases(const std::vector<WaveCase>& cases) {
    for (const WaveCase& c : cases) {
        SCOPED_TRACE(c.name);
        TranslatedWave wave;
        if (c.setup) {
            c.setup(wave.state);
        }
        wave.TranslateAndRun(c.code);
        EXPECT_FALSE(wave.info.translation_failed);
        c.check(wave.state);
    }
}

inline constexpr u64 AllLanes = ~u64{0};

constexpr u32 F(float f) { return std::bit_cast<u32>(f); }
inline float Fl(u32 u) { return std::bit_cast<float>(u); }

// Lane 0 of a vector instruction: v2 = op(v0) or op(v0, v1), or for VOP3
// v3 = op(v0, v1, v2); the result's bits are compared.
inline WaveCase Vop1(const char* name, GcnWords::Opcode op, u32 a, u32 result) {
    using namespace GcnWords;
    return {name, Assemble({vop1(op, 2, V(0))}), [=](ShaderTest::WaveState& w) { w.vgpr[0][0] = a; },
            [=](const ShaderTest::WaveState& w) { EXPECT_EQ(w.vgpr[2][0], result) << std::hex << w.vgpr[2][0]; }};
}

inline WaveCase Vop2(const char* name, GcnWords::Opcode op, u32 a, u32 b, u32 result) {
    using namespace GcnWords;
    return {name, Assemble({vop2(op, 2, V(0), 1)}),
            [=](ShaderTest::WaveState& w) {
                w.vgpr[0][0] = a;
                w.vgpr[1][0] = b;
            },
            [=](const ShaderTest::WaveState& w) { EXPECT_EQ(w.vgpr[2][0], result) << std::hex << w.vgpr[2][0]; }};
}

inline WaveCase Vop3(const char* name, GcnWords::Opcode op, u32 a, u32 b, u32 c, u32 result) {
    using namespace GcnWords;
    return {name, Assemble({vop3(op, {.vdst = 3, .src0 = V(0), .src1 = V(1), .src2 = V(2)})}),
            [=](ShaderTest::WaveState& w) {
                w.vgpr[0][0] = a;
                w.vgpr[1][0] = b;
                w.vgpr[2][0] = c;
            },
            [=](const ShaderTest::WaveState& w) { EXPECT_EQ(w.vgpr[3][0], result) << std::hex << w.vgpr[3][0]; }};
}
