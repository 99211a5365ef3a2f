// Pixel shader: the texel at the centre of the texture whose T# is in user
// SGPRs 0 to 7 and S# in 8 to 11, into target 0.
s_mov_b32 vcc_hi, 0x7fffffff     // a literal, always
v_mov_b32 v4, 0.5
v_mov_b32 v5, 0.5
image_sample v[0:3], v[4:5], s[0:7], s[8:11] dmask:0xf
s_waitcnt vmcnt(0)
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm
