// The last graphics lookup that found a pipeline, with everything its key was
// built from, so that the next draw of the same state is answered without
// rebuilding the key.
#pragma once

#include <array>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_selection.h"

namespace AmdGpu {
struct Regs;
}

namespace Vulkan {

class GraphicsPipeline;

struct LastGraphicsLookup {
    // The register words that the key builder and the runtime-info builder
    // read for a vertex-and-pixel draw, in blocks around them: the two
    // programs with their user data, the depth, colour, blend, pixel-input
    // and stage registers, and the primitive type. A read added there
    // outside these blocks must widen them.
    struct Window {
        u32 first;
        u32 count;
    };
    static constexpr std::array<Window, 12> kWindows{{
        {0x2C00, 0x20}, // PS program, resources and user data
        {0x2C40, 0x20}, // VS program, resources and user data
        {0xA000, 0x20}, // DB_RENDER_CONTROL .. the depth buffer
        {0xA080, 0x20}, // CB_TARGET_MASK, CB_SHADER_MASK
        {0xA100, 0x20}, // stencil control and masks
        {0xA180, 0x48}, // SPI_PS_INPUT_CNTL_0 .. SPI_SHADER_COL_FORMAT
        {0xA1E0, 0x08}, // CB_BLEND0..7_CONTROL
        {0xA200, 0x10}, // DB_DEPTH_CONTROL .. PA_CL_VS_OUT_CNTL
        {0xA290, 0x0C}, // VGT_GS_MODE .. VGT_GS_OUT_PRIM_TYPE
        {0xA2A0, 0x60}, // VGT_INSTANCE_STEP_RATE .. PA_SC_AA_CONFIG
        {0xA318, 0x78}, // CB_COLOR0..7
        {0xC242, 0x01}, // VGT_PRIMITIVE_TYPE
    }};
    static constexpr u32 kWords = 0x20 * 5 + 0x48 + 0x08 + 0x10 + 0x0C + 0x60 + 0x78 + 0x01;

    struct Stage {
        Shader::Info* info = nullptr;
        u64 address = 0;
        u64 binary_hash = 0;
        std::vector<u32> flat;
    };

    bool valid = false;
    GraphicsPipeline* pipeline = nullptr;
    // The pipeline the lookup before found: a state is kept only once it
    // repeats, so that draws whose state changes every time pay no copy.
    GraphicsPipeline* found_before = nullptr;
    DrawIndirectParams indirect{};
    u64 positions_address = 0;
    std::array<u32, kWords> words{};
    u32 stage_count = 0;
    std::array<Stage, 2> stages{};
    // The vertex stage's fetch attributes and the descriptors they read.
    const Shader::Info* vertex = nullptr;
    std::vector<Shader::Gcn::VertexAttribute> attributes;
    std::vector<AmdGpu::Buffer> sharps;

    // Whether the window words equal `regs`' (compare) or take them (store).
    bool SameWords(const AmdGpu::Regs& regs) const;
    void StoreWords(const AmdGpu::Regs& regs);
};

} // namespace Vulkan
