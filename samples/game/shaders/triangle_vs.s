// Vertex shader: vertex v0 (0, 1 or 2) of the picture's triangle
// (picture.h) in clip space with w = 1; no vertex buffers, a position
// export only.
#include "binary_info.inc"
#include "picture.h"
SHADER_BEGIN
    v_mov_b32 v1, PICTURE_X0
    v_mov_b32 v2, PICTURE_Y0
    v_cmp_eq_u32 vcc, 1, v0
    v_mov_b32 v3, PICTURE_X1
    v_cndmask_b32 v1, v1, v3, vcc
    v_mov_b32 v3, PICTURE_Y1
    v_cndmask_b32 v2, v2, v3, vcc
    v_cmp_eq_u32 vcc, 2, v0
    v_mov_b32 v3, PICTURE_X2
    v_cndmask_b32 v1, v1, v3, vcc
    v_mov_b32 v3, PICTURE_Y2
    v_cndmask_b32 v2, v2, v3, vcc
    v_mov_b32 v4, 0
    v_mov_b32 v5, 1.0
    exp pos0 v1, v2, v4, v5 done
    s_endpgm
SHADER_END 0x6b77000000000002
