// Branches that a whole 64-lane wave takes or skips together, with scalar
// work in the parts they skip. s[0:3] holds the V#, v0 the thread id; each
// thread stores s8 + 16 * s9 + 256 * s10 at its dword.
  s_mov_b32 s8, 3
  s_mov_b32 s9, 5
  s_mov_b32 s10, 0
  v_lshlrev_b32 v1, 2, v0
// Lanes 0..31 take the if: the wave runs its scalar part.
  v_cmp_gt_u32 vcc, 32, v0
  s_and_saveexec_b64 s[6:7], vcc
  s_cbranch_execz skip_a
  s_mov_b32 s8, 7
skip_a:
  s_or_b64 exec, exec, s[6:7]
// No lane takes this one: the wave skips it.
  v_cmp_gt_u32 vcc, 0, v0
  s_and_saveexec_b64 s[6:7], vcc
  s_cbranch_execz skip_b
  s_mov_b32 s9, 9
skip_b:
  s_or_b64 exec, exec, s[6:7]
// Only lane 45 is in VCC: not zero for the wave.
  v_cmp_eq_u32 vcc, 45, v0
  s_cbranch_vccz skip_c
  s_add_u32 s10, s10, 1
skip_c:
// No lane is: the branch is taken.
  v_cmp_eq_u32 vcc, 70, v0
  s_cbranch_vccz skip_d
  s_add_u32 s10, s10, 2
skip_d:
// The scalar loop runs as long as the wave has a lane left in s[12:13]:
// each round drops the lowest one and counts it in s10's third digit.
  v_cmp_lt_u32 vcc, 50, v0
  s_mov_b64 s[12:13], vcc
loop:
  s_ff1_i32_b64 s14, s[12:13]
  s_bitset0_b64 s[12:13], s14
  s_add_u32 s10, s10, 16
  s_or_b32 s15, s12, s13
  s_cbranch_scc1 loop
  s_lshl_b32 s9, s9, 4
  s_lshl_b32 s10, s10, 8
  s_add_u32 s8, s8, s9
  s_add_u32 s8, s8, s10
  v_mov_b32 v2, s8
  buffer_store_dword v2, v1, s[0:3], 0 offen
  s_endpgm
