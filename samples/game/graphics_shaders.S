/* The graphics scenario's GCN shaders (the .s files of shaders/, assembled
   when the game is built), each with the binary-info record behind its
   code, as read-only data: the game copies them into direct memory, where
   the GPU reads them. */
#include "game.h"

#if SAMPLE_DRAWS_PICTURE
    .section .rodata
    .p2align 4
    .globl graphics_background_vs, graphics_triangle_vs, graphics_background_ps, graphics_triangle_ps
    .globl graphics_shaders_end
    .hidden graphics_background_vs, graphics_triangle_vs, graphics_background_ps, graphics_triangle_ps
    .hidden graphics_shaders_end
/* In this order, each ending where the next begins. */
graphics_background_vs:
    .incbin "background_vs.bin"
    .p2align 4
graphics_triangle_vs:
    .incbin "triangle_vs.bin"
    .p2align 4
graphics_background_ps:
    .incbin "background_ps.bin"
    .p2align 4
graphics_triangle_ps:
    .incbin "triangle_ps.bin"
    .p2align 4
graphics_shaders_end:
#endif

    .section .note.GNU-stack, "", @progbits
