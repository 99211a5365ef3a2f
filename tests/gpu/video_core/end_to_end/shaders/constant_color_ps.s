// Pixel shader: the colour in the first four dwords of the constant buffer
// whose V# is in user data 0 to 3 (s[0:3]) into target 0.
s_mov_b32 vcc_hi, 0x7fffffff     // a literal, always
s_buffer_load_dwordx4 s[4:7], s[0:3], 0x0
s_waitcnt lgkmcnt(0)
v_mov_b32 v0, s4
v_mov_b32 v1, s5
v_mov_b32 v2, s6
v_mov_b32 v3, s7
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm
