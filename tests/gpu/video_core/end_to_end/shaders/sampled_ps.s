// Pixel shader: the texel under the fragment of a 4x4 texture stretched over
// the 64x64 target, point-sampled: u = x / 64, v = y / 64 from the fragment
// position (v2, v3 after the two barycentrics). T# in user data 0 to 7
// (s[0:7]), S# in user data 8 to 11 (s[8:11]).
s_mov_b32 vcc_hi, 0x7fffffff     // a literal, always
v_mul_f32 v4, 0x3c800000, v2     // 1/64
v_mul_f32 v5, 0x3c800000, v3
image_sample v[0:3], v[4:5], s[0:7], s[8:11] dmask:0xf
s_waitcnt vmcnt(0)
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm
