// Pixel shader: the background's blue (0, 0, 1, 1) into colour target 0.
#include "binary_info.inc"
SHADER_BEGIN
    v_mov_b32 v0, 0
    v_mov_b32 v1, 0
    v_mov_b32 v2, 1.0
    v_mov_b32 v3, 1.0
    exp mrt0 v0, v1, v2, v3 done vm
    s_endpgm
SHADER_END 0x6b77000000000003
