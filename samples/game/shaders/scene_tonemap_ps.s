// Pixel shader of the tonemap: the HDR scene colour (texture s[0:7],
// sampler s[8:11]) at parameter 0's u, v, each channel c as c / (1 + c).
#include "binary_info.inc"
#include "macros.inc"
SHADER_BEGIN
    SAMPLE_AT_PARAMETER s12
    v_add_f32 v8, 1.0, v4
    v_rcp_f32 v8, v8
    v_mul_f32 v4, v4, v8
    v_add_f32 v8, 1.0, v5
    v_rcp_f32 v8, v8
    v_mul_f32 v5, v5, v8
    v_add_f32 v8, 1.0, v6
    v_rcp_f32 v8, v8
    v_mul_f32 v6, v6, v8
    v_mov_b32 v7, 1.0
    exp mrt0 v4, v5, v6, v7 done vm
    s_endpgm
SHADER_END 0x6b77000000000105
