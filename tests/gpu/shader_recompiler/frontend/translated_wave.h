// Instruction words translated as one block and run on one wave, so tests
// compare register and flag values against hand-computed ones.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
