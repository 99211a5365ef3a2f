// Vertex shader of the G-buffer pass: vertex v0 of the scene's geometry
// (s[4:7], four floats each: world x, y, z and the material) through the
// camera block (s[0:3]: the view rows at floats 8-19, the projection terms
// at floats 52, 57, 62 and 63) into clip space, y negated for the
// viewport's y down; the world position and material go to parameter 0.
#include "binary_info.inc"
SHADER_BEGIN
    s_buffer_load_dwordx16 s[8:23], s[0:3], 8     // floats 8-23
    s_buffer_load_dwordx16 s[24:39], s[0:3], 48   // floats 48-63
    buffer_load_dwordx4 v[1:4], v0, s[4:7], 0 idxen
    s_waitcnt vmcnt(0) lgkmcnt(0)
    v_mul_f32 v5, s8, v1                // view x
    v_mac_f32 v5, s9, v2
    v_mac_f32 v5, s10, v3
    v_add_f32 v5, s11, v5
    v_mul_f32 v6, s12, v1               // view y
    v_mac_f32 v6, s13, v2
    v_mac_f32 v6, s14, v3
    v_add_f32 v6, s15, v6
    v_mul_f32 v7, s16, v1               // view z, the clip w
    v_mac_f32 v7, s17, v2
    v_mac_f32 v7, s18, v3
    v_add_f32 v7, s19, v7
    v_mul_f32 v8, s28, v5               // float 52
    v_mul_f32 v9, s33, v6               // float 57
    v_mul_f32 v9, -1.0, v9
    v_mul_f32 v10, s38, v7              // float 62
    v_add_f32 v10, s39, v10             // float 63
    exp pos0 v8, v9, v10, v7 done
    exp param0 v1, v2, v3, v4
    s_endpgm
SHADER_END 0x6b77000000000101
