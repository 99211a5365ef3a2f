// Vertex shader: the position of vertex v0 (0, 1 or 2) of one triangle, in
// clip space with w = 1. The first move is the guest compiler's header; its
// literal is set to the distance of the binary-info record when placed.
s_mov_b32 vcc_hi, 0x7fffffff     // a literal, always
v_mov_b32 v1, 0xbf4e0000        // x0 = -103/128
v_mov_b32 v2, 0xbf3e0000        // y0 = -95/128
v_cmp_eq_u32 vcc, 1, v0
v_mov_b32 v3, 0x3f420000        // x1 = 97/128
v_cndmask_b32 v1, v1, v3, vcc
v_mov_b32 v3, 0xbf1e0000        // y1 = -79/128
v_cndmask_b32 v2, v2, v3, vcc
v_cmp_eq_u32 vcc, 2, v0
v_mov_b32 v3, 0xbdf00000        // x2 = -15/128
v_cndmask_b32 v1, v1, v3, vcc
v_mov_b32 v3, 0x3f5a0000        // y2 = 109/128
v_cndmask_b32 v2, v2, v3, vcc
v_mov_b32 v4, 0
v_mov_b32 v5, 1.0
exp pos0 v1, v2, v4, v5 done
s_endpgm
