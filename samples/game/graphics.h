/* The graphics scenario's frame (graphics_frame.c): the scene its frames
   draw and the writer of a frame's draw command buffer (DCB). The game
   (graphics.c) and the frame benchmark (bench/gpu/sample_frame_bench.cpp)
   share it. */
#pragma once

#include <stdint.h>

#include "shaders/picture.h"

/* PM4 type-3 headers: bits 29-16 the body dwords minus one, bits 15-8 the
   opcode. A register packet's body is the register offset, then its values. */
#define PM4_TYPE3(opcode, body) (0xC0000000u | (((uint32_t)(body) - 1) << 16) | ((uint32_t)(opcode) << 8))
#define PM4_NOP 0x10
#define PM4_NUM_INSTANCES 0x2F
#define PM4_SET_CONTEXT_REG 0x69
#define PM4_SET_UCONFIG_REG 0x79

/* Context registers (offsets from 0xA000) and user-config registers (from
   0xC000) that the frames set. */
#define CTX_PA_SC_SCREEN_SCISSOR_TL 0x00C
#define CTX_PA_SC_WINDOW_SCISSOR_TL 0x081
#define CTX_CB_TARGET_MASK 0x08E
#define CTX_PA_SC_GENERIC_SCISSOR_TL 0x090
#define CTX_PA_SC_VPORT_SCISSOR_0_TL 0x094
#define CTX_PA_SC_VPORT_ZMIN_0 0x0B4
#define CTX_PA_CL_VPORT_XSCALE 0x10F
#define CTX_CB_COLOR_CONTROL 0x202
#define CTX_PA_CL_CLIP_CNTL 0x204
#define CTX_PA_CL_VTE_CNTL 0x206
#define CTX_CB_COLOR0_BASE 0x318
#define UCONFIG_VGT_PRIMITIVE_TYPE 0x242

/* Colour-buffer info: 8_8_8_8 unorm (format 10, number type 0) with the
   alternate component swap, so that memory holds B, G, R, A as the display
   buffer's pixel format reads it. */
#define GRAPHICS_CB_DISPLAY ((10u << 2) | (0u << 8) | (1u << 11))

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

/* The command buffer being written: the next dword and the end. */
struct graphics_dcb {
    uint32_t* at;
    uint32_t* end;
};

/* `dwords` dwords at the write position, or null when they do not fit. */
uint32_t* graphics_take(struct graphics_dcb* d, uint32_t dwords);
/* The writers of a frame's packets: 0, or -1 when the DCB is full or the
   driver refused. A register packet's values at `offset` from its
   register space; a packet of one body dword. */
int graphics_put_registers(struct graphics_dcb* d, uint32_t opcode, uint32_t offset, const uint32_t* values,
                           uint32_t count);
int graphics_put_context(struct graphics_dcb* d, uint32_t offset, const uint32_t* values, uint32_t count);
int graphics_put_packet(struct graphics_dcb* d, uint32_t opcode, uint32_t value);
/* Colour buffer `index` at `target`, a linear 1920 x 1080 buffer of the
   given colour-buffer info, with the extent hint behind it. */
int graphics_put_color_target(struct graphics_dcb* d, uint32_t index, const void* target, uint32_t info);
/* The state every draw of a frame shares: colour control (normal mode,
   copy), the viewport over the whole buffer (y down, depth 0 to 1) and its
   transform control, DX clip space, the four scissors over the whole
   buffer, triangle lists and one instance. */
int graphics_put_fixed_state(struct graphics_dcb* d);
/* A draw of `vertices` generated indices after both shaders' packets. */
int graphics_put_draw(struct graphics_dcb* d, const struct graphics_vs_registers* vs,
                      const struct graphics_ps_registers* ps, uint32_t vertices);
/* The start of every frame: the default state and a wait until display
   buffer `buffer` has left the screen; its end: the flip request. */
int graphics_begin_frame(struct graphics_dcb* d, int32_t video_out, uint32_t buffer);
int graphics_end_frame(struct graphics_dcb* d);
/* Copies shader code from [from, to) to `*at` and returns its program
   address; `*at` moves on to the next 256-byte boundary. */
uint64_t graphics_place_shader(unsigned char** at, const unsigned char* from, const unsigned char* to);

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
