/* The scene scenario's frame (scene_frame.c): a frame in the shape of a
   console game's deferred renderer, in 1920 x 1080 targets. A G-buffer pass
   of five colour targets and a 32-bit float depth target with 8-bit
   stencil, whose vertex shader reads the camera block; a full-screen
   composite into an HDR scene colour with the G-buffer depth bound; a
   compute dispatch standing for the post-processing; a tonemap into an
   8-bit frame, the UI triangle drawn over it; a copy of the frame into the
   display buffer and the flip. */
#pragma once

#include <stdint.h>

#include "graphics.h"

#define SCENE_GBUFFER_TARGETS 5
/* The camera block: 864 bytes, 216 floats. */
#define SCENE_CAMERA_FLOATS 216
/* Vertices of the geometry: the ground's quads (a grid of this many on
   each side, two triangles each) and the box's ten triangles. */
#define SCENE_GROUND_QUADS 8
#define SCENE_VERTICES (SCENE_GROUND_QUADS * SCENE_GROUND_QUADS * 6 + 30)
/* Threads of the post-processing dispatch, one float each. */
#define SCENE_PROBES 64
#define SCENE_DCB_DWORDS 8192u

/* What the frames draw with, all in memory the GPU reads; the targets and
   textures linear, 256-byte aligned. */
struct scene_frame {
    int32_t video_out;
    void* display[2];
    uint32_t* dcb[2];
    void* gbuffer[SCENE_GBUFFER_TARGETS];
    void* depth;
    void* stencil;
    void* hdr;   /* the HDR scene colour, four 16-bit floats a pixel */
    void* frame; /* the tonemapped frame with the UI, bytes R, G, B, A */
    float* camera[2]; /* one camera block per display buffer */
    float* vertices;  /* SCENE_VERTICES of x, y, z, material */
    float* probes;    /* what the post-processing writes */
    struct graphics_vs_registers gbuffer_vs, screen_vs, ui_vs;
    struct graphics_ps_registers gbuffer_ps, sample_ps, tonemap_ps, ui_ps;
    uint32_t post_cs[7];
};

/* Copies the scene's shaders into `area` (256-byte aligned, of
   GRAPHICS_SHADER_AREA_BYTES) and fills the register blocks: 0, or -1 when
   they do not fit. */
int scene_place_shaders(struct scene_frame* s, unsigned char* area);
/* Writes the geometry into `vertices`. */
void scene_write_geometry(float* vertices);
/* The camera of frame `frame` (from 1), which pans sideways, into `block`. */
void scene_write_camera(float* block, int64_t frame);
/* Writes the camera block and the DCB of frame `frame` drawn into display
   buffer `buffer`: its size in dwords, or 0 when a writer refused or it did
   not fit. */
uint32_t scene_write_frame(const struct scene_frame* s, uint32_t buffer, int64_t frame);
