// A shader compiled from GCN words by the whole recompiler, its module
// checked by the validator; the stage interface is the test's to fill.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "gcn_words.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/recompiler.h"
#include "spirv_test_support.h"
#include "video_core/amdgpu/resource.h"

namespace GcnCompiled {

using namespace Shader;
using namespace GcnWords;

struct Compiled {
    Compiled(HwStage hw, SwStage sw) : info(hw, sw, 0x5150, 0, user_data), runtime_info(hw) {}

    std::vector<u32> Run(const std::vector<u32>& code, std::initializer_list<IR::Attribute> stores,
                         std::initializer_list<IR::Attribute> loads = {}) {
        Backend::Bindings bindings{};
        return Run(code, stores, loads, bindings);
    }
    // Stages of one pipeline share `bindings`: each takes the next numbers
    // of set 0.
    std::vector<u32> Run(const std::vector<u32>& code, std::initializer_list<IR::Attribute> stores,
                         std::initializer_list<IR::Attribute> loads, Backend::Bindings& bindings) {
        IR::Program program = TranslateProgram(code, pools, info, runtime_info, profile);
        for (const IR::Attribute attribute : stores) {
            program.info.stores[static_cast<std::size_t>(attribute)] = 0xF;
        }
        for (const IR::Attribute attribute : loads) {
            program.info.loads[static_cast<std::size_t>(attribute)] = 0xF;
        }
        const std::vector<u32> words = Backend::SPIRV::EmitSPIRV(profile, runtime_info, program, bindings);
        EXPECT_EQ(SpirvTest::Validate(words), "") << SpirvTest::Disassemble(words);
        return words;
    }

    std::array<u32, 16> user_data{};
    Pools pools;
    Info info;
    RuntimeInfo runtime_info;
    Profile profile{};
};

// The binary-info prologue, then `body`.
inline std::vector<u32> Program(std::initializer_list<Words> body) {
    std::vector<u32> code = Assemble({sop1(Opcode::S_MOV_B32, VccHi, Lit) + 0x1234u});
    const std::vector<u32> rest = Assemble(body);
    code.insert(code.end(), rest.begin(), rest.end());
    return code;
}

inline std::vector<u32> Concat(std::vector<u32> head, const std::vector<u32>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The binary-info prologue, then `words`.
inline std::vector<u32> WithHeader(const std::vector<u32>& words) {
    return Concat(Assemble({sop1(Opcode::S_MOV_B32, VccHi, Lit) + 0x1234u}), words);
}

// `sharp` as N user-data dwords from `at`.
template <std::size_t N>
void Put(std::array<u32, 16>& user_data, std::size_t at, const auto& sharp) {
    const auto words = std::bit_cast<std::array<u32, N>>(sharp);
    std::copy(words.begin(), words.end(), user_data.begin() + static_cast<std::ptrdiff_t>(at));
}

// The T# of an 8 x 8 2D image, its channels in order.
inline AmdGpu::Image Image8x8(AmdGpu::DataFormat data, AmdGpu::NumberFormat number) {
    AmdGpu::Image image{};
    image.data_format = static_cast<u32>(data);
    image.num_format = static_cast<u32>(number);
    image.width = 7;
    image.height = 7;
    image.dst_sel_x = 4;
    image.dst_sel_y = 5;
    image.dst_sel_z = 6;
    image.dst_sel_w = 7;
    image.type = static_cast<u32>(AmdGpu::ImageType::Color2D);
    return image;
}

} // namespace GcnCompiled
