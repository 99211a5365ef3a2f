// The per-stage runtime information of a draw or dispatch: everything
// outside the shader binary that changes how the shader is compiled, read
// from the registers into the selection before the stage's program is looked
// up. It becomes part of the permutation key and is stored raw with it.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>

#include "common/types.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_selection.h"

namespace Vulkan {

class Instance;

// The device facts the runtime information depends on.
struct RuntimeInfoDevice {
    // VK_EXT_depth_clip_control: the host takes [-1, 1] depth as it is.
    bool depth_clip_control = false;
    // The profile's NVIDIA flag: user clip distances are emulated.
    bool is_nvidia = false;

    static RuntimeInfoDevice FromInstance(const Instance& instance);
};

// Words 0 to 3 of a stage's tessellation constant buffer.
using TessConstantWords = std::array<u32, 4>;

// Reads words 0 to 3 of the tessellation constants recorded in `info` from
// guest memory; nothing when no location is recorded or a read faults.
[[nodiscard]] std::optional<TessConstantWords> ReadTessConstantWords(const Shader::Info& info);

class RuntimeInfoBuilder {
public:
    // The geometry stage's copy shader is handed over for dumping (words,
    // hash); nothing is written unless shader dumping is on.
    using CopyShaderDump = std::function<void(std::span<const u32> code, u64 hash)>;
    // The tessellation constants of a stage's info, read through its user
    // data; nothing when they cannot be read.
    using TessConstantsReader = std::function<std::optional<TessConstantWords>(const Shader::Info& info)>;

    explicit RuntimeInfoBuilder(const RuntimeInfoDevice& device, CopyShaderDump dump = {},
                                TessConstantsReader read_tess_constants = {});

    // The compute registers of the queue whose dispatch is being processed.
    void SetComputeProgram(const AmdGpu::ComputeProgram* cs) { compute = cs; }

    // Fills selection.runtime_infos[s] for hardware stage hw (hardware part
    // first, then the logical part) and returns it. A local stage whose hull
    // constants cannot be read sets selection.tess_constants_unread.
    Shader::RuntimeInfo& BuildRuntimeInfo(PipelineSelection& selection, Shader::HwStage hw, Shader::SwStage s);

private:
    void FillFragment(const PipelineSelection& selection, Shader::HwFragmentRuntimeInfo& fs) const;
    void FillGeometry(const PipelineSelection& selection, Shader::HwGeometryRuntimeInfo& gs) const;

    RuntimeInfoDevice device;
    CopyShaderDump dump;
    TessConstantsReader read_tess_constants;
    const AmdGpu::ComputeProgram* compute = nullptr;
};

} // namespace Vulkan
