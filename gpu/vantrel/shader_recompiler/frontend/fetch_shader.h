// What the translator learns from a vertex shader's fetch subroutine.
#pragma once

#include "common/types.h"

namespace Shader::Gcn {

struct FetchShaderData {
    // Bytes of the subroutine up to and including its S_SETPC_B64.
    u32 code_size = 0;
    // The user-data SGPRs the subroutine adds to the vertex and the instance
    // index itself; 0xFF when it adds none.
    u8 vertex_offset_sgpr = 0xFF;
    u8 instance_offset_sgpr = 0xFF;
};

} // namespace Shader::Gcn
