// Pixel shader of the UI: its colour (1, 0.8, 0.2, 1), SCENE_UI_RGB.
#include "binary_info.inc"
SHADER_BEGIN
    v_mov_b32 v0, 1.0
    v_mov_b32 v1, 0x3f4ccccd        // 0.8
    v_mov_b32 v2, 0x3e4ccccd        // 0.2
    v_mov_b32 v3, 1.0
    exp mrt0 v0, v1, v2, v3 done vm
    s_endpgm
SHADER_END 0x6b77000000000107
