// GCN words to a SPIR-V module: decode, translation, the pass pipeline and
// emission, for a 200-instruction pixel shader and a small vertex and pixel
// pair. Each module is validated once before timing. Median and worst over
// repetitions.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>
#include <spirv-tools/libspirv.hpp>

#include "gcn_words.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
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

// Four live registers through `count` instructions of float arithmetic,
// exported to render target 0.
std::vector<u32> PixelShader(u32 count) {
    std::vector<Words> body;
    for (u32 r = 0; r < 4; ++r) {
        body.push_back(vop1(Opcode::V_MOV_B32, r, r % 2 ? One : Half));
    }
    while (body.size() + 2 < count) {
        const u32 k = static_cast<u32>(body.size());
        const Opcode op = k % 3 == 0 ? Opcode::V_MUL_F32 : Opcode::V_ADD_F32;
        body.push_back(vop2(op, k % 4, V((k + 1) % 4), (k + 2) % 4));
    }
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

std::vector<u32> Compile(const std::vector<u32>& code, HwStage stage, Pools& pools) {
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
    return Backend::SPIRV::EmitSPIRV(profile, runtime_info, program, bindings);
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

void BM_PixelShader200(benchmark::State& state) {
    const std::vector<u32> code = PixelShader(200);
    Pools pools;
    CheckValid(Compile(code, HwStage::Fragment, pools));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Compile(code, HwStage::Fragment, pools));
    }
}
BENCHMARK(BM_PixelShader200)->Repetitions(9)->ComputeStatistics("worst", Worst)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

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
BENCHMARK(BM_VertexPixelPair)->Repetitions(9)->ComputeStatistics("worst", Worst)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

} // namespace
