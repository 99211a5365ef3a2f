// Vertex shader of the full-screen passes: vertex v0 (0, 1 or 2) of the
// triangle (-1, -1), (3, -1), (-1, 3) at depth 1 (the far plane), with the
// screen's u, v and the sky's material in parameter 0.
#include "binary_info.inc"
#include "macros.inc"
#include "scene.h"
SHADER_BEGIN
    FULL_SCREEN_VERTEX
    v_mov_b32 v4, 1.0
    v_mad_f32 v5, v1, 0.5, 0.5      // u
    v_mad_f32 v6, v2, 0.5, 0.5      // v
    v_mov_b32 v7, 0
    v_mov_b32 v8, SCENE_SKY
    exp pos0 v1, v2, v4, v4 done
    exp param0 v5, v6, v7, v8
    s_endpgm
SHADER_END 0x6b77000000000103
