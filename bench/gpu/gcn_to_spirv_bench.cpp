// GCN words to a SPIR-V module: decode, translation, the pass pipeline and
// emission, for pixel shaders of 50 to 2000 instructions and a small vertex
// and pixel pair. The validator passes each module's words once: the
// BM_PixelShader rows are the whole compile as the pipeline cache runs it
// for a module whose validation is on record (in this process after the
// first iteration, or in the pipeline store), the BM_PixelShaderFirstSeen
// rows the compile of words the validator has not passed yet (emission,
// their digest and the validator). The BM_Translate rows stop before the
// validator, the BM_Validate rows time the validator alone on the pixel
// shaders' modules. Each module is validated once before timing. Built with
// glslang's library, the same run times glslang compiling equivalent GLSL to
// SPIR-V (the Glslang* rows) for comparison, and prints at the end the best
// of each pair's repetitions with their quotient. Run with repetitions and
// interleaving for the best, median and worst rows.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spirv-tools/libspirv.hpp>

#ifdef KW_BENCH_GLSLANG
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#endif

#include "bench_ratios.h"
#include "gcn_words.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/backend/spirv/spirv_validate.h"
#include "shader_recompiler/recompiler.h"

namespace {

using namespace Shader;
using namespace GcnWords;

std::vector<u32> Program(const std::vector<Words>& body) {
    std::vector<u32> code = Assemble({sop1(Opcode::S_MOV_B32, VccHi, Lit) + 0x1234u});
    for (const Words& inst : body) {
        const std::vector<u32> words = Assemble({inst});
        code.insert(code.end(), words.begin(), words.end());
    }
    return code;
}

// The arithmetic of the pixel shader of `count` instructions: after four
// moves, instruction k sets register k % 4 to register (k + 1) % 4 times
// (k % 3 == 0) or plus register (k + 2) % 4; the export and the end follow.
template <typename Step>
void PixelArithmetic(u32 count, Step&& step) {
    for (u32 k = 4; k + 2 < count; ++k) {
        step(k, k % 3 == 0, k % 4, (k + 1) % 4, (k + 2) % 4);
    }
}

// Four live registers through `count` instructions of float arithmetic,
// exported to render target 0.
std::vector<u32> PixelShader(u32 count) {
    std::vector<Words> body;
    for (u32 r = 0; r < 4; ++r) {
        body.push_back(vop1(Opcode::V_MOV_B32, r, r % 2 ? One : Half));
    }
    PixelArithmetic(count, [&](u32, bool mul, u32 dst, u32 a, u32 b) {
        body.push_back(vop2(mul ? Opcode::V_MUL_F32 : Opcode::V_ADD_F32, dst, V(a), b));
    });
    body.push_back(exp({.target = 0, .vsrc = {0, 1, 2, 3}, .done = true, .vm = true}));
    body.push_back(sopp(Opcode::S_ENDPGM));
    return Program(body);
}

std::vector<u32> VertexShader() {
    return Program({vop1(Opcode::V_MOV_B32, 3, Lit) + std::bit_cast<u32>(3.0f), vopc(Opcode::V_CMP_EQ_U32, Int(1), 0),
                    vop2(Opcode::V_CNDMASK_B32, 1, NegOne, 3), vopc(Opcode::V_CMP_EQ_U32, Int(2), 0),
                    vop2(Opcode::V_CNDMASK_B32, 2, NegOne, 3), vop1(Opcode::V_MOV_B32, 4, Zero),
                    vop1(Opcode::V_MOV_B32, 5, One), exp({.target = 12, .vsrc = {1, 2, 4, 5}, .done = true}),
                    sopp(Opcode::S_ENDPGM)});
}

// The compile as the pipeline cache runs it, or without its validation.
std::vector<u32> Compile(const std::vector<u32>& code, HwStage stage, Pools& pools, bool validate = true) {
    static const std::array<u32, 16> user_data{};
    const SwStage sw = stage == HwStage::Fragment ? SwStage::Fragment : SwStage::Vertex;
    Info info(stage, sw, 0x1, 0, user_data);
    RuntimeInfo runtime_info(stage);
    if (stage == HwStage::Fragment) {
        auto& target = runtime_info.fs_info.color_buffers[0];
        target.export_format = 9;
        target.data_format = static_cast<u32>(AmdGpu::DataFormat::Format32_32_32_32);
        target.num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
    }
    const Profile profile{};
    IR::Program program = TranslateProgram(code, pools, info, runtime_info, profile);
    program.info.stores[static_cast<std::size_t>(stage == HwStage::Fragment ? IR::Attribute::RenderTarget0
                                                                            : IR::Attribute::Position0)] = 0xF;
    Backend::Bindings bindings{};
    return validate ? Backend::SPIRV::EmitSPIRV(profile, runtime_info, program, bindings)
                    : Backend::SPIRV::EmitSPIRVUnvalidated(profile, runtime_info, program, bindings);
}

void CheckValid(const std::vector<u32>& words) {
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_3);
    std::string messages;
    tools.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t&, const char* text) {
        messages += text;
    });
    if (!tools.Validate(words)) {
        std::fprintf(stderr, "invalid module: %s\n", messages.c_str());
        std::abort();
    }
}

double Worst(const std::vector<double>& v) { return *std::ranges::max_element(v); }
double Best(const std::vector<double>& v) { return *std::ranges::min_element(v); }

// Pixel shader lengths, in GCN instructions.
void Lengths(benchmark::internal::Benchmark* bench) {
    bench->Arg(50)->Arg(200)->Arg(800)->Arg(2000);
    bench->ComputeStatistics("best", Best)->ComputeStatistics("worst", Worst)->Unit(benchmark::kMicrosecond);
}

void BM_PixelShader(benchmark::State& state) {
    const std::vector<u32> code = PixelShader(static_cast<u32>(state.range(0)));
    Pools pools;
    CheckValid(Compile(code, HwStage::Fragment, pools));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Compile(code, HwStage::Fragment, pools));
    }
}
BENCHMARK(BM_PixelShader)->Apply(Lengths);

// The compile of words never validated: what the first compile of a shader
// permutation pays (the road's own bookkeeping, one digest and a lookup,
// stands beside the validator).
void BM_PixelShaderFirstSeen(benchmark::State& state) {
    const std::vector<u32> code = PixelShader(static_cast<u32>(state.range(0)));
    Pools pools;
    CheckValid(Compile(code, HwStage::Fragment, pools, false));
    for (auto _ : state) {
        const std::vector<u32> words = Compile(code, HwStage::Fragment, pools, false);
        benchmark::DoNotOptimize(Backend::SPIRV::ModuleDigest::Of(words));
        benchmark::DoNotOptimize(Backend::SPIRV::ValidateModule(words));
    }
}
BENCHMARK(BM_PixelShaderFirstSeen)->Apply(Lengths);

void BM_TranslatePixelShader(benchmark::State& state) {
    const std::vector<u32> code = PixelShader(static_cast<u32>(state.range(0)));
    Pools pools;
    CheckValid(Compile(code, HwStage::Fragment, pools, false));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Compile(code, HwStage::Fragment, pools, false));
    }
}
BENCHMARK(BM_TranslatePixelShader)->Apply(Lengths);

void BM_ValidatePixelShader(benchmark::State& state) {
    Pools pools;
    const std::vector<u32> module = Compile(PixelShader(static_cast<u32>(state.range(0))), HwStage::Fragment, pools);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Backend::SPIRV::ValidateModule(module));
    }
    state.counters["words"] = double(module.size());
}
BENCHMARK(BM_ValidatePixelShader)->Apply(Lengths);

void BM_VertexPixelPair(benchmark::State& state) {
    const std::vector<u32> vertex = VertexShader();
    const std::vector<u32> pixel = PixelShader(8);
    Pools pools;
    CheckValid(Compile(vertex, HwStage::Vertex, pools));
    CheckValid(Compile(pixel, HwStage::Fragment, pools));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Compile(vertex, HwStage::Vertex, pools));
        benchmark::DoNotOptimize(Compile(pixel, HwStage::Fragment, pools));
    }
}
BENCHMARK(BM_VertexPixelPair)->ComputeStatistics("best", Best)->ComputeStatistics("worst", Worst)
    ->Unit(benchmark::kMicrosecond);

#ifdef KW_BENCH_GLSLANG

// The GLSL of PixelShader(count): the same registers, the same arithmetic.
std::string PixelGlsl(u32 count) {
    std::string text = "#version 450\nlayout(location = 0) out vec4 color;\nvoid main() {\n"
                       "    float r0 = 0.5, r1 = 1.0, r2 = 0.5, r3 = 1.0;\n";
    PixelArithmetic(count, [&](u32, bool mul, u32 dst, u32 a, u32 b) {
        text += "    r" + std::to_string(dst) + " = r" + std::to_string(a) + (mul ? " * r" : " + r") +
                std::to_string(b) + ";\n";
    });
    return text + "    color = vec4(r0, r1, r2, r3);\n}\n";
}

// The GLSL of VertexShader().
const char* const kVertexGlsl = "#version 450\n"
                                "void main() {\n"
                                "    float x = gl_VertexIndex == 1 ? 3.0 : -1.0;\n"
                                "    float y = gl_VertexIndex == 2 ? 3.0 : -1.0;\n"
                                "    gl_Position = vec4(x, y, 0.0, 1.0);\n"
                                "}\n";

// glslang's whole path: parse, link and SPIR-V generation.
std::vector<u32> CompileGlsl(const std::string& text, EShLanguage stage) {
    glslang::TShader shader(stage);
    const char* source = text.c_str();
    shader.setStrings(&source, 1);
    shader.setEnvInput(glslang::EShSourceGlsl, stage, glslang::EShClientVulkan, 100);
    shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_3);
    shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_6);
    const auto messages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);
    if (!shader.parse(GetDefaultResources(), 450, false, messages)) {
        std::fprintf(stderr, "GLSL does not compile: %s\n", shader.getInfoLog());
        std::abort();
    }
    glslang::TProgram program;
    program.addShader(&shader);
    if (!program.link(messages)) {
        std::fprintf(stderr, "GLSL does not link: %s\n", program.getInfoLog());
        std::abort();
    }
    std::vector<u32> words;
    glslang::GlslangToSpv(*program.getIntermediate(stage), words);
    return words;
}

// The library's process-wide tables live as long as the run.
void InitGlslang() {
    static const bool initialised = glslang::InitializeProcess();
    (void)initialised;
}

void BM_GlslangPixelShader(benchmark::State& state) {
    InitGlslang();
    const std::string text = PixelGlsl(static_cast<u32>(state.range(0)));
    CheckValid(CompileGlsl(text, EShLangFragment));
    for (auto _ : state) {
        benchmark::DoNotOptimize(CompileGlsl(text, EShLangFragment));
    }
}
BENCHMARK(BM_GlslangPixelShader)->Apply(Lengths);

void BM_GlslangVertexPixelPair(benchmark::State& state) {
    InitGlslang();
    const std::string pixel = PixelGlsl(8);
    CheckValid(CompileGlsl(kVertexGlsl, EShLangVertex));
    CheckValid(CompileGlsl(pixel, EShLangFragment));
    for (auto _ : state) {
        benchmark::DoNotOptimize(CompileGlsl(kVertexGlsl, EShLangVertex));
        benchmark::DoNotOptimize(CompileGlsl(pixel, EShLangFragment));
    }
}
BENCHMARK(BM_GlslangVertexPixelPair)->ComputeStatistics("best", Best)->ComputeStatistics("worst", Worst)
    ->Unit(benchmark::kMicrosecond);

#endif

// glslang's time over ours: how many times faster the GCN road is; ours at
// 800 and 2000 over ours at 200: how the compile grows with length.
constexpr kwbench::Ratio kRatios[] = {
    {"glslang / compile, validation on record, 50", "BM_GlslangPixelShader/50", "BM_PixelShader/50"},
    {"glslang / compile, validation on record, 200", "BM_GlslangPixelShader/200", "BM_PixelShader/200"},
    {"glslang / compile, validation on record, 800", "BM_GlslangPixelShader/800", "BM_PixelShader/800"},
    {"glslang / compile, validation on record, 2000", "BM_GlslangPixelShader/2000", "BM_PixelShader/2000"},
    {"glslang / compile, first validation, 50", "BM_GlslangPixelShader/50", "BM_PixelShaderFirstSeen/50"},
    {"glslang / compile, first validation, 200", "BM_GlslangPixelShader/200", "BM_PixelShaderFirstSeen/200"},
    {"glslang / compile, first validation, 800", "BM_GlslangPixelShader/800", "BM_PixelShaderFirstSeen/800"},
    {"glslang / compile, first validation, 2000", "BM_GlslangPixelShader/2000", "BM_PixelShaderFirstSeen/2000"},
    {"glslang / translation, 200 instructions", "BM_GlslangPixelShader/200", "BM_TranslatePixelShader/200"},
    {"validation / first compile, 200", "BM_ValidatePixelShader/200", "BM_PixelShaderFirstSeen/200"},
    {"compile 800 / compile 200", "BM_PixelShader/800", "BM_PixelShader/200"},
    {"compile 2000 / compile 200", "BM_PixelShader/2000", "BM_PixelShader/200"},
    {"first compile 2000 / first compile 200", "BM_PixelShaderFirstSeen/2000", "BM_PixelShaderFirstSeen/200"},
    {"glslang 2000 / glslang 200", "BM_GlslangPixelShader/2000", "BM_GlslangPixelShader/200"},
};

} // namespace

int main(int argc, char** argv) {
    return kwbench::RunWithRatios(argc, argv, kRatios);
}
