// Pixel shader of the G-buffer pass: from parameter 0 (world x, y, z and
// the material, or for the sky the screen's u, v) the albedo into colour
// target 0 and the material, the world position and two fixed values into
// targets 1 to 4. The ground has fine stripes at three angles; a box face
// is lit by its material; the sky darkens towards the top and holds the
// blinking panel, whose level is user data s0.
#include "binary_info.inc"
#include "macros.inc"
#include "scene.h"
SHADER_BEGIN
    s_mov_b32 m0, s1
    INTERP v2, x
    INTERP v3, y
    INTERP v4, z
    INTERP v5, w
    // The ground: three stripe sets, x * 3, (x + z) * 2.25 and (x - 2z) * 1.5.
    v_mul_f32 v6, 0x40400000, v2        // 3.0
    v_fract_f32 v6, v6
    v_cmp_gt_f32 vcc, 0.5, v6
    v_cndmask_b32 v6, 0.5, 1.0, vcc
    v_add_f32 v7, v2, v4
    v_mul_f32 v7, 0x40100000, v7        // 2.25
    v_fract_f32 v7, v7
    v_cmp_gt_f32 vcc, 0.5, v7
    v_cndmask_b32 v7, 0.5, 1.0, vcc
    v_mul_f32 v8, 2.0, v4
    v_sub_f32 v8, v2, v8
    v_mul_f32 v8, 0x3fc00000, v8        // 1.5
    v_fract_f32 v8, v8
    v_cmp_gt_f32 vcc, 0.5, v8
    v_cndmask_b32 v8, 0, 1.0, vcc
    v_mul_f32 v9, v6, v7                // red: the first two sets
    v_mul_f32 v10, v6, v8               // green: the first and third
    v_mul_f32 v11, v7, 0.5              // blue
    v_mul_f32 v11, v11, v8
    // A box face: (l, 0.5 l, 0.25 l) with l = material - 0.5.
    v_add_f32 v12, -0.5, v5
    v_cmp_le_f32 vcc, 0.5, v5           // not the ground
    v_cndmask_b32 v9, v9, v12, vcc
    v_mul_f32 v12, 0.5, v12
    v_cndmask_b32 v10, v10, v12, vcc
    v_mul_f32 v12, 0.5, v12
    v_cndmask_b32 v11, v11, v12, vcc
    // The sky: (0.2 + 0.2 v, 0.4 + 0.3 v, 0.9).
    v_cmp_le_f32 vcc, 0x3fc00000, v5    // 1.5: the sky
    v_mul_f32 v12, 0x3e4ccccd, v3       // 0.2
    v_add_f32 v12, 0x3e4ccccd, v12
    v_cndmask_b32 v9, v9, v12, vcc
    v_mul_f32 v12, 0x3e99999a, v3       // 0.3
    v_add_f32 v12, 0x3ecccccd, v12      // 0.4
    v_cndmask_b32 v10, v10, v12, vcc
    v_mov_b32 v12, 0x3f666666           // 0.9
    v_cndmask_b32 v11, v11, v12, vcc
    // The panel: the sky (vcc) between u0 and u1, v0 and v1.
    v_mov_b32 v12, SCENE_PANEL_U0
    v_cmp_lt_f32_e64 s[2:3], v12, v2
    s_and_b64 s[2:3], s[2:3], vcc
    v_mov_b32 v12, SCENE_PANEL_U1
    v_cmp_gt_f32_e64 s[4:5], v12, v2
    s_and_b64 s[2:3], s[2:3], s[4:5]
    v_mov_b32 v12, SCENE_PANEL_V0
    v_cmp_lt_f32_e64 s[4:5], v12, v3
    s_and_b64 s[2:3], s[2:3], s[4:5]
    v_mov_b32 v12, SCENE_PANEL_V1
    v_cmp_gt_f32_e64 s[4:5], v12, v3
    s_and_b64 vcc, s[2:3], s[4:5]
    v_mov_b32 v13, s0
    v_mul_f32 v12, SCENE_PANEL_R, v13
    v_cndmask_b32 v9, v9, v12, vcc
    v_mul_f32 v12, SCENE_PANEL_G, v13
    v_cndmask_b32 v10, v10, v12, vcc
    v_mul_f32 v12, SCENE_PANEL_B, v13
    v_cndmask_b32 v11, v11, v12, vcc
    v_mov_b32 v13, 1.0
    v_mov_b32 v14, 0
    v_mul_f32 v15, 0.5, v5
    exp mrt0 v9, v10, v11, v13
    exp mrt1 v15, v14, v14, v13
    v_fract_f32 v2, v2
    v_fract_f32 v3, v3
    v_fract_f32 v4, v4
    exp mrt2 v2, v3, v4, v13
    exp mrt3 v14, v14, v14, v13
    exp mrt4 v13, v14, v13, v13 done vm
    s_endpgm
SHADER_END 0x6b77000000000102
