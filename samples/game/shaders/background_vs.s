// Vertex shader: vertex v0 (0, 1 or 2) of the triangle (-1, -1), (3, -1),
// (-1, 3), which covers the whole target, in clip space with w = 1; no
// vertex buffers, a position export only.
#include "binary_info.inc"
#include "macros.inc"
SHADER_BEGIN
    FULL_SCREEN_VERTEX
    v_mov_b32 v4, 0
    v_mov_b32 v5, 1.0
    exp pos0 v1, v2, v4, v5 done
    s_endpgm
SHADER_END 0x6b77000000000001
