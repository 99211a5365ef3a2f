// Pixel shader of the composite and the copy: the texture s[0:7] with the
// sampler s[8:11] at parameter 0's u, v, its colour scaled by s12.
#include "binary_info.inc"
#include "macros.inc"
SHADER_BEGIN
    SAMPLE_AT_PARAMETER s13
    v_mul_f32 v4, s12, v4
    v_mul_f32 v5, s12, v5
    v_mul_f32 v6, s12, v6
    v_mov_b32 v7, 1.0
    exp mrt0 v4, v5, v6, v7 done vm
    s_endpgm
SHADER_END 0x6b77000000000104
