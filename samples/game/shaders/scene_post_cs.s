// Compute shader standing for the post-processing: each of 64 threads
// reads one texel of the HDR scene colour (texture s[0:7]) along the
// middle row, at x = 30 * thread, and stores its luminance
// (0.25 r + 0.5 g + 0.25 b) into the buffer s[8:11] at its index.
#include "binary_info.inc"
SHADER_BEGIN
    v_mul_u32_u24 v1, 30, v0
    v_mov_b32 v2, 540
    image_load v[4:7], v[1:2], s[0:7] dmask:0xf unorm
    s_waitcnt vmcnt(0)
    v_mul_f32 v8, 0.25, v4
    v_mac_f32 v8, 0.5, v5
    v_mac_f32 v8, 0.25, v6
    buffer_store_dword v8, v0, s[8:11], 0 idxen
    s_endpgm
SHADER_END 0x6b77000000000108
