// The generators of the shaders a graphics pipeline adds where the guest's
// primitives or clip planes have no Vulkan equivalent: the rect- and
// quad-list tessellation-control shaders, the pass-through evaluation
// shader and the clip-plane discard fragment shader. The back end installs
// its generators once per process; pipelines only call them.
#pragma once

#include <array>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/runtime_info.h"

namespace Vulkan {

enum class AuxShaderType : u32 {
    RectListTCS = 0,
    QuadListTCS = 1,
    PassthroughTES = 2,
};

struct AuxShaderGenerators {
    // SPIR-V words of a generated tessellation shader that passes the
    // fragment stage's inputs through.
    std::vector<u32> (*tess)(AuxShaderType type, const Shader::HwFragmentRuntimeInfo& fs_info) = nullptr;
    // SPIR-V words of the fragment shader that discards by the vertex
    // stage's clip distances.
    std::vector<u32> (*discard)(std::array<Shader::OutputMap, 3> outputs) = nullptr;
};

// Replaces the process's generators; returns the previous ones.
AuxShaderGenerators SetAuxShaderGenerators(AuxShaderGenerators generators);

// A pipeline that needs a generator none is installed for stops the
// process: it cannot draw the primitive correctly.
[[nodiscard]] std::vector<u32> EmitAuxTessShader(AuxShaderType type, const Shader::HwFragmentRuntimeInfo& fs_info);
[[nodiscard]] std::vector<u32> EmitDiscardShader(const std::array<Shader::OutputMap, 3>& outputs);

} // namespace Vulkan
