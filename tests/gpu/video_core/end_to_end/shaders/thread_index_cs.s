// Compute shader of 64 threads per group: thread i of group g stores
// 64 * g + i into dword 64 * g + i of the buffer whose V# is in user data
// 0 to 3 (s[0:3]); the group id follows in s4.
s_mov_b32 vcc_hi, 0x7fffffff     // a literal, always
s_lshl_b32 s5, s4, 6
v_add_i32 v1, vcc, s5, v0
v_lshlrev_b32 v2, 2, v1
buffer_store_dword v1, v2, s[0:3], 0 offen
s_endpgm
