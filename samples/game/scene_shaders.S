/* The scene scenario's GCN shaders (the scene_*.s files of shaders/,
   assembled when the game is built), each with the binary-info record
   behind its code, as read-only data: the game copies them into direct
   memory, where the GPU reads them. */
#include "game.h"

#if SAMPLE_SCENARIO == SCENARIO_SCENE
    .section .rodata
    .p2align 4
    .globl scene_gbuffer_vs, scene_gbuffer_ps, scene_screen_vs, scene_sample_ps
    .globl scene_tonemap_ps, scene_ui_vs, scene_ui_ps, scene_post_cs, scene_shaders_end
    .hidden scene_gbuffer_vs, scene_gbuffer_ps, scene_screen_vs, scene_sample_ps
    .hidden scene_tonemap_ps, scene_ui_vs, scene_ui_ps, scene_post_cs, scene_shaders_end
/* In this order, each ending where the next begins. */
scene_gbuffer_vs:
    .incbin "scene_gbuffer_vs.bin"
    .p2align 4
scene_gbuffer_ps:
    .incbin "scene_gbuffer_ps.bin"
    .p2align 4
scene_screen_vs:
    .incbin "scene_screen_vs.bin"
    .p2align 4
scene_sample_ps:
    .incbin "scene_sample_ps.bin"
    .p2align 4
scene_tonemap_ps:
    .incbin "scene_tonemap_ps.bin"
    .p2align 4
scene_ui_vs:
    .incbin "scene_ui_vs.bin"
    .p2align 4
scene_ui_ps:
    .incbin "scene_ui_ps.bin"
    .p2align 4
scene_post_cs:
    .incbin "scene_post_cs.bin"
    .p2align 4
scene_shaders_end:
#endif

    .section .note.GNU-stack, "", @progbits
