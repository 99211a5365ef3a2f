// Vertex shader: vertex v0 (0, 1 or 2) of the triangle (-1, -1), (3, -1),
// (-1, 3), which covers the whole target, in clip space with w = 1; no
// vertex buffers, a position export only.
#include "binary_info.inc"
SHADER_BEGIN
    v_mov_b32 v1, -1.0              // x0, x2
    v_mov_b32 v2, -1.0              // y0, y1
    v_mov_b32 v3, 0x40400000        // 3.0
    v_cmp_eq_u32 vcc, 1, v0
    v_cndmask_b32 v1, v1, v3, vcc   // x1
    v_cmp_eq_u32 vcc, 2, v0
    v_cndmask_b32 v2, v2, v3, vcc   // y2
    v_mov_b32 v4, 0
    v_mov_b32 v5, 1.0
    exp pos0 v1, v2, v4, v5 done
    s_endpgm
SHADER_END 0x6b77000000000001
