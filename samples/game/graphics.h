/* The graphics scenario's frame (graphics_frame.c): the scene its frames
   draw and the writer of a frame's draw command buffer (DCB). The game
   (graphics.c) and the frame benchmark (bench/gpu/sample_frame_bench.cpp)
   share it. */
#pragma once

#include <stdint.h>

#include "shaders/picture.h"

/* A DCB's room, in dwords, and the room the four shaders take on 256-byte
   boundaries, in bytes. */
#define GRAPHICS_DCB_DWORDS 4096u
#define GRAPHICS_SHADER_AREA_BYTES 0x10000u

/* The graphics driver's register blocks, in the order of its member table:
   sceGnmSetVsShader reads the program address >> 8 and its high part (0),
   RSRC1, RSRC2, SPI_VS_OUT_CONFIG, SPI_SHADER_POS_FORMAT and
   PA_CL_VS_OUT_CNTL; sceGnmSetPsShader the address, 0, RSRC1, RSRC2,
   SPI_SHADER_Z_FORMAT, SPI_SHADER_COL_FORMAT, SPI_PS_INPUT_ENA,
   SPI_PS_INPUT_ADDR, SPI_PS_IN_CONTROL, SPI_BARYC_CNTL, DB_SHADER_CONTROL and
   CB_SHADER_MASK. */
struct graphics_vs_registers {
    uint32_t w[7];
};
struct graphics_ps_registers {
    uint32_t w[12];
};

/* What the frames draw with, all in memory the GPU reads: the video-out
   port, the two linear 1920 x 1080 display buffers (bytes B, G, R, A), one
   DCB of GRAPHICS_DCB_DWORDS per buffer, and the shaders' register blocks. */
struct graphics_scene {
    int32_t video_out;
    void* display[2];
    uint32_t* dcb[2];
    struct graphics_vs_registers background_vs, triangle_vs;
    struct graphics_ps_registers background_ps, triangle_ps;
};

/* Copies the four shaders into `area` (256-byte aligned, of
   GRAPHICS_SHADER_AREA_BYTES) and fills the scene's register blocks: 0, or
   -1 when they do not fit. */
int graphics_place_shaders(struct graphics_scene* scene, unsigned char* area);

/* Writes the DCB of a frame drawn into display buffer `buffer` (0 or 1):
   the default state, a wait until the buffer has left the screen, the
   colour target and the fixed state, the background's full-screen triangle
   in blue, the picture's triangle in red and the flip request. Its size in
   dwords, or 0 when a writer refused or it did not fit. */
uint32_t graphics_write_frame(const struct graphics_scene* scene, uint32_t buffer);
