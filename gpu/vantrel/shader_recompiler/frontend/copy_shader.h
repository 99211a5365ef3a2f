// The geometry stage's copy shader: a small vertex-stage program that reads
// the geometry shader's outputs back from the GS-to-VS ring and exports them.
// The host has no ring, so its loads and exports are followed to learn which
// ring offset holds which output attribute and component.
#pragma once

#include <map>
#include <span>

#include "common/types.h"
#include "shader_recompiler/info.h"

namespace Shader {

struct CopyShaderLayout {
    // Ring byte offset -> the output attribute and component stored there.
    std::map<u32, CopyShaderAttr> outputs;
    // Highest exported parameter + 1; 0 when only positions are exported.
    u32 num_attributes = 0;
    // Distance between the two smallest ring offsets divided by 64; 0 with
    // fewer than two outputs.
    u32 vertex_stride = 0;
    // Ring dwords read per vertex (one per BUFFER_LOAD_DWORD).
    u32 num_loads = 0;
};

// `code` is the copy shader's whole program, nothing but its instructions.
[[nodiscard]] CopyShaderLayout ParseCopyShader(std::span<const u32> code);

} // namespace Shader
