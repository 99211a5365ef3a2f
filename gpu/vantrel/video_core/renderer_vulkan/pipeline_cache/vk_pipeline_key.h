// Reduction of the register file to pipeline keys: the effective
// depth-stencil state, the graphics key with its stage binding, and the
// compute key. Two register states that build the same Vulkan pipeline give
// byte-identical keys, so every field that does not act is left zero.
#pragma once

#include <array>
#include <optional>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/params.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_selection.h"

namespace Vulkan {

class Instance;
class RuntimeInfoBuilder;

// What the program lookup answers for one stage: an empty info means the
// program is not ready (the draw waits for a compile).
struct StageProgram {
    const Shader::Info* info = nullptr;
    vk::ShaderModule module{};
    std::optional<Shader::Gcn::FetchShaderData> fetch_shader;
    u64 permutation_hash = 0;
};

// The program lookup the key builders call once per stage; on a non-empty
// answer `bindings` has been advanced past the stage's resources.
class ProgramResolver {
public:
    virtual ~ProgramResolver() = default;
    virtual StageProgram GetProgram(PipelineSelection& selection, Shader::HwStage stage, Shader::SwStage l_stage,
                                    const Shader::ShaderParams& params, Shader::Backend::Bindings& bindings) = 0;
    // One fetch attribute's vertex-buffer descriptor as the vertex stage sees it.
    virtual AmdGpu::Buffer GetVertexSharp(const Shader::Info& info, const Shader::Gcn::VertexAttribute& attribute) = 0;
    // The same for a draw preparation worker, whose registers may be stale:
    // nothing when the descriptor cannot be read.
    virtual std::optional<AmdGpu::Buffer> TryGetVertexSharp(const Shader::Info& info,
                                                            const Shader::Gcn::VertexAttribute& attribute) {
        return GetVertexSharp(info, attribute);
    }
};

// The device facts the keys depend on.
struct KeyDeviceCaps {
    bool tessellation_shader = false;
    bool geometry_shader = false;
    bool vertex_input_dynamic_state = false;
    bool nv_framebuffer_mixed_samples = false;
    bool amd_mixed_attachment_samples = false;

    static KeyDeviceCaps FromInstance(const Instance& instance);
};

// The two environment switches of key building, read once per process.
struct KeySwitches {
    // KW_MOTION_SELECT_LOG: print each new vertex-shader buffer signature of
    // a motion candidate.
    bool motion_select_log = false;
    // KW_OBJECT_MOTION_ALL: every motion candidate captures object motion.
    bool object_motion_all = false;

    static const KeySwitches& FromEnvironment();
};

// A pure function of the registers; the rasterizer uses it for its dynamic
// depth-stencil state too.
[[nodiscard]] DepthStencilState GetEffectiveDepthStencilState(const AmdGpu::Regs& regs);

// The fix-ups of a colour format's component order by its data format:
// 1, 2 and 4 turn alpha into red; 7, 16 and 17 swap red and blue; 8
// reverses; 19 rotates to (g, b, a, r).
[[nodiscard]] std::array<u8, 4> FixColorSwizzle(std::array<u8, 4> swizzle, u32 data_format);

// The component swizzle of a colour target: the swap-mode table entry for
// its component count, then the fix-ups by its data format.
[[nodiscard]] std::array<u8, 4> ColorTargetSwizzle(const AmdGpu::ColorBuffer& buffer);

// The number and data format a vertex attribute (or formatted buffer) of the
// given descriptor formats is read with.
[[nodiscard]] AmdGpu::NumberFormat VertexNumberFormat(u32 num_format, u32 data_format);
[[nodiscard]] AmdGpu::DataFormat VertexDataFormat(u32 data_format);

class PipelineKeyBuilder {
public:
    PipelineKeyBuilder(const KeyDeviceCaps& caps, ProgramResolver& resolver,
                       const KeySwitches& switches = KeySwitches::FromEnvironment());

    // Fills key, infos, modules, runtime infos and fetch_shader from the
    // current registers; false when a stage cannot be resolved (pending
    // tells whether it waits for a compile).
    bool RefreshGraphicsKey(PipelineSelection& selection);
    // Resolves the stages for the current stage-enable value and fills the
    // stage hashes, mrt_mask, num_color_attachments and vertex formats.
    bool RefreshGraphicsStages(PipelineSelection& selection);
    // With a builder, every draw's fragment runtime info is rebuilt from its
    // own registers, whether or not it binds a pixel shader.
    void SetRuntimeInfoBuilder(RuntimeInfoBuilder* builder) { runtime_info_builder = builder; }

    // Resolves the program of the served compute queue; false while it is
    // not ready.
    bool RefreshComputeKey(PipelineSelection& selection, const AmdGpu::ComputeProgram& cs,
                           ComputePipelineKey& compute_key);

private:
    bool BindStage(PipelineSelection& selection, Shader::Backend::Bindings& bindings, Shader::HwStage hw,
                   Shader::SwStage s);
    bool IsMotionBuffer(const Shader::Info& vs) const;
    void LogMotionSelect(const PipelineSelection& selection) const;
    // False when a worker's selection met a descriptor it cannot read.
    bool FillVertexFormats(PipelineSelection& selection);

    KeyDeviceCaps caps;
    ProgramResolver& resolver;
    KeySwitches switches;
    RuntimeInfoBuilder* runtime_info_builder = nullptr;
};

} // namespace Vulkan
