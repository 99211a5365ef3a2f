// What the translator learns from a vertex shader's fetch subroutine.
#pragma once

#include <vector>

#include "common/types.h"

namespace Shader::Gcn {

// One formatted load of the subroutine.
struct VertexAttribute {
    // The attribute is read from Param0 + semantic.
    u8 semantic = 0;
    u8 dest_vgpr = 0;
    u8 num_components = 0;
    // User-data SGPR of the descriptor table pointer; 104: the descriptor
    // lies in the user data itself.
    u8 sgpr_base = 0;
    // Dwords into the table (or the user data).
    u8 dword_offset = 0;
    // 0 vertex index, 1 instance / step rate 0, 2 instance / step rate 1,
    // 3 instance index.
    u8 index_vgpr = 0;
    u8 byte_offset = 0;
    // Overrides of the descriptor's formats; data_format 0 means none.
    u8 data_format = 0;
    u8 number_format = 0;
};
static_assert(sizeof(VertexAttribute) == 9);

struct FetchShaderData {
    // Bytes of the subroutine up to and including its S_SETPC_B64.
    u32 code_size = 0;
    // In load order.
    std::vector<VertexAttribute> attributes;
    // The user-data SGPRs the subroutine adds to the vertex and the instance
    // index itself; 0xFF when it adds none.
    u8 vertex_offset_sgpr = 0xFF;
    u8 instance_offset_sgpr = 0xFF;
};

} // namespace Shader::Gcn
