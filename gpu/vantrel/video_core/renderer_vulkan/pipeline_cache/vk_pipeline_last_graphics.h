// The last few graphics states whose lookups found a pipeline, each with
// everything its key was built from, so that a draw of one of them is
// answered without rebuilding the key: the same state drawn again, and
// draws that alternate between a few states.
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

// One remembered state and the pipeline its lookup found.
struct LastGraphicsState {
    static constexpr u32 kNone = ~0u;

    // The register words that the key builder and the runtime-info builder
    // read for a vertex-and-pixel draw, in blocks around them: the two
    // programs with their user data, the depth, colour, blend, pixel-input
    // and stage registers, and the primitive type. A read added there
    // outside these blocks must widen them. The programs come first: their
    // user data are what changes most often between draws.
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
    // The state the lookup after this one's was answered from, tried first
    // by the lookup after the next hit of this one.
    u32 next = kNone;
    // The lookup that last stored or answered it (LastGraphicsLookup::tick).
    u64 used = 0;
    // Lookups answered since it was stored, and the stores in a row of its
    // pipeline that answered none: a pipeline drawn with new user data
    // every time is stored again only now and then.
    u32 hits = 0;
    u32 unused_stores = 0;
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

struct LastGraphicsLookup {
    using State = LastGraphicsState;
    using Stage = LastGraphicsState::Stage;
    static constexpr u32 kStates = 4;
    static constexpr u32 kNone = LastGraphicsState::kNone;
    std::array<State, kStates> states{};
    // The last pipelines found, newest first, a pipeline found again in a
    // row counted once: a state is kept only once its pipeline comes back,
    // so that draws whose state changes every time pay no copy.
    std::array<GraphicsPipeline*, kStates> found{};
    // The state that answered the last lookup, or was stored from it.
    u32 previous = kNone;
    // Counts the lookups that answered or stored a state.
    u64 tick = 0;

    // Forgets every state (their pipelines are gone or rebuilt).
    void Clear();
};

} // namespace Vulkan
