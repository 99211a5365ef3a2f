/* The graphics scenario's frame (graphics.h): the register blocks of its
   shaders and the DCB of one frame, written with the graphics driver's
   packet writers and the register packets that the console's library
   writes inline. */
#include "game.h"

#if SAMPLE_DRAWS_PICTURE || SAMPLE_SCENARIO == SCENARIO_SCENE
#include "graphics.h"

/* Colour buffers: linear-aligned tile mode (index 8); pitch and slice in
   tiles of 8 and 64 pixels, minus one. */
#define CB_ATTRIB 8u
#define CB_PITCH (PICTURE_WIDTH / 8 - 1)
#define CB_SLICE (PICTURE_WIDTH * PICTURE_HEIGHT / 64 - 1)
/* The NOP that the console's library writes after a colour-target setup:
   the target's width and height. */
#define CB_EXTENT_HINT ((uint32_t)PICTURE_WIDTH | ((uint32_t)PICTURE_HEIGHT << 16))

/* A scissor's corners: top left with the window offset off, bottom right. */
#define SCISSOR_TL 0x80000000u
#define SCISSOR_BR ((uint32_t)PICTURE_WIDTH | ((uint32_t)PICTURE_HEIGHT << 16))
/* 960.0f, 540.0f, 1.0f, 0.0f: the viewport's scale and offset are half the
   buffer's size, y down; depth 0 to 1. */
#define F32_960 0x44700000u
#define F32_540 0x44070000u
#define F32_1 0x3F800000u
#define F32_0 0u

/* The flip request that the driver rewrites: a 64-dword NOP whose payload
   type 0x68750777 asks for the flip alone. */
#define PREPARE_FLIP_HEADER 0xC03E1000u
#define PREPARE_FLIP_FLIP_ONLY 0x68750777u
#define PREPARE_FLIP_DWORDS 64

/* The writers' slot sizes, in dwords. */
#define DEFAULT_STATE_DWORDS 256
#define WAIT_FLIP_DONE_DWORDS 7
#define SET_VS_DWORDS 29
#define SET_PS_DWORDS 40
#define DRAW_INDEX_AUTO_DWORDS 7

/* Program resources: 8 VGPRs and 16 SGPRs (each in units minus one), no
   user data. */
#define RSRC1 ((1u << 0) | (1u << 6))
#define RSRC2 0u
/* Export format 32_ABGR for target 0; the perspective centre as the one
   pixel-shader input the hardware requires; all four channels written. */
#define COL_FORMAT_32_ABGR 9u
#define PS_INPUT_PERSP_CENTER 2u
#define SHADER_MASK_RGBA 0xFu
/* Position export 0 as four components. */
#define POS_FORMAT_4COMP 4u

uint64_t graphics_place_shader(unsigned char** at, const unsigned char* from, const unsigned char* to) {
    unsigned char* program = *at;
    const size_t bytes = (size_t)(to - from);
    memcpy(program, from, bytes);
    *at += (bytes + 255u) & ~(size_t)255u;
    return (uint64_t)(uintptr_t)program;
}

#if SAMPLE_SCENARIO != SCENARIO_SCENE
/* The shaders' code with their records (graphics_shaders.S), in order. */
extern const unsigned char graphics_background_vs[], graphics_triangle_vs[], graphics_background_ps[],
    graphics_triangle_ps[], graphics_shaders_end[];

static void vs_block(struct graphics_vs_registers* r, uint64_t program) {
    const struct graphics_vs_registers block = {{(uint32_t)(program >> 8), 0, RSRC1, RSRC2, 0, POS_FORMAT_4COMP, 0}};
    *r = block;
}

static void ps_block(struct graphics_ps_registers* r, uint64_t program) {
    const struct graphics_ps_registers block = {{(uint32_t)(program >> 8), 0, RSRC1, RSRC2, 0, COL_FORMAT_32_ABGR,
                                                 PS_INPUT_PERSP_CENTER, PS_INPUT_PERSP_CENTER, 0, 0, 0,
                                                 SHADER_MASK_RGBA}};
    *r = block;
}

int graphics_place_shaders(struct graphics_scene* scene, unsigned char* area) {
    /* Each shader starts on a 256-byte boundary: at most 255 bytes of gap
       behind each of the four. */
    if ((size_t)(graphics_shaders_end - graphics_background_vs) + 4 * 255u > GRAPHICS_SHADER_AREA_BYTES) {
        return -1;
    }
    unsigned char* at = area;
    vs_block(&scene->background_vs, graphics_place_shader(&at, graphics_background_vs, graphics_triangle_vs));
    vs_block(&scene->triangle_vs, graphics_place_shader(&at, graphics_triangle_vs, graphics_background_ps));
    ps_block(&scene->background_ps, graphics_place_shader(&at, graphics_background_ps, graphics_triangle_ps));
    ps_block(&scene->triangle_ps, graphics_place_shader(&at, graphics_triangle_ps, graphics_shaders_end));
    return 0;
}
#endif

uint32_t* graphics_take(struct graphics_dcb* d, uint32_t dwords) {
    if ((size_t)(d->end - d->at) < dwords) {
        return 0;
    }
    uint32_t* slot = d->at;
    d->at += dwords;
    return slot;
}

int graphics_put_registers(struct graphics_dcb* d, uint32_t opcode, uint32_t offset, const uint32_t* values, uint32_t count) {
    uint32_t* p = graphics_take(d, count + 2);
    if (!p) {
        return -1;
    }
    p[0] = PM4_TYPE3(opcode, count + 1);
    p[1] = offset;
    memcpy(p + 2, values, count * 4);
    return 0;
}

int graphics_put_packet(struct graphics_dcb* d, uint32_t opcode, uint32_t value) {
    uint32_t* p = graphics_take(d, 2);
    if (!p) {
        return -1;
    }
    p[0] = PM4_TYPE3(opcode, 1);
    p[1] = value;
    return 0;
}

int graphics_put_context(struct graphics_dcb* d, uint32_t offset, const uint32_t* values, uint32_t count) {
    return graphics_put_registers(d, PM4_SET_CONTEXT_REG, offset, values, count);
}

int graphics_put_color_target(struct graphics_dcb* d, uint32_t index, const void* target, uint32_t info) {
    const uint64_t address = (uint64_t)(uintptr_t)target;
    const uint32_t color[14] = {(uint32_t)(address >> 8), CB_PITCH, CB_SLICE, 0, info, CB_ATTRIB};
    int failed = graphics_put_context(d, CTX_CB_COLOR0_BASE + 15 * index, color, 14);
    return failed ? failed : graphics_put_packet(d, PM4_NOP, CB_EXTENT_HINT);
}

int graphics_put_fixed_state(struct graphics_dcb* d) {
    const uint32_t color_control = (1u << 4) | (0xCCu << 16);
    const uint32_t scissor[2] = {SCISSOR_TL, SCISSOR_BR};
    const uint32_t depth_range[2] = {F32_0, F32_1};
    const uint32_t viewport[6] = {F32_960, F32_960, F32_540, F32_540, F32_1, F32_0};
    const uint32_t clip_control = 1u << 19;
    const uint32_t vte_control = 0x3F;
    const uint32_t triangle_list = 4;
    /* In this order: a failed write leaves the rest unwritten. */
    int failed = graphics_put_context(d, CTX_CB_COLOR_CONTROL, &color_control, 1);
    failed = failed ? failed : graphics_put_context(d, CTX_PA_CL_VPORT_XSCALE, viewport, 6);
    failed = failed ? failed : graphics_put_context(d, CTX_PA_SC_VPORT_ZMIN_0, depth_range, 2);
    failed = failed ? failed : graphics_put_context(d, CTX_PA_CL_VTE_CNTL, &vte_control, 1);
    failed = failed ? failed : graphics_put_context(d, CTX_PA_CL_CLIP_CNTL, &clip_control, 1);
    failed = failed ? failed : graphics_put_context(d, CTX_PA_SC_SCREEN_SCISSOR_TL, scissor, 2);
    failed = failed ? failed : graphics_put_context(d, CTX_PA_SC_WINDOW_SCISSOR_TL, scissor, 2);
    failed = failed ? failed : graphics_put_context(d, CTX_PA_SC_GENERIC_SCISSOR_TL, scissor, 2);
    failed = failed ? failed : graphics_put_context(d, CTX_PA_SC_VPORT_SCISSOR_0_TL, scissor, 2);
    failed = failed ? failed
                    : graphics_put_registers(d, PM4_SET_UCONFIG_REG, UCONFIG_VGT_PRIMITIVE_TYPE, &triangle_list, 1);
    failed = failed ? failed : graphics_put_packet(d, PM4_NUM_INSTANCES, 1);
    return failed;
}

int graphics_put_draw(struct graphics_dcb* d, const struct graphics_vs_registers* vs,
                      const struct graphics_ps_registers* ps, uint32_t vertices) {
    uint32_t* p;
    if (!(p = graphics_take(d, SET_VS_DWORDS)) || sceGnmSetVsShader(p, SET_VS_DWORDS, vs->w, 0) != 0 ||
        !(p = graphics_take(d, SET_PS_DWORDS)) || sceGnmSetPsShader(p, SET_PS_DWORDS, ps->w) != 0 ||
        !(p = graphics_take(d, DRAW_INDEX_AUTO_DWORDS)) ||
        sceGnmDrawIndexAuto(p, DRAW_INDEX_AUTO_DWORDS, vertices, 0) != 0) {
        return -1;
    }
    return 0;
}

int graphics_begin_frame(struct graphics_dcb* d, int32_t video_out, uint32_t buffer) {
    uint32_t* p = graphics_take(d, DEFAULT_STATE_DWORDS);
    if (!p || sceGnmDrawInitDefaultHardwareState350(p, DEFAULT_STATE_DWORDS) != DEFAULT_STATE_DWORDS ||
        !(p = graphics_take(d, WAIT_FLIP_DONE_DWORDS)) ||
        sceGnmInsertWaitFlipDone(p, WAIT_FLIP_DONE_DWORDS, video_out, buffer) != 0) {
        return -1;
    }
    return 0;
}

int graphics_end_frame(struct graphics_dcb* d) {
    uint32_t* p = graphics_take(d, PREPARE_FLIP_DWORDS);
    if (!p) {
        return -1;
    }
    memset(p, 0, PREPARE_FLIP_DWORDS * 4);
    p[0] = PREPARE_FLIP_HEADER;
    p[1] = PREPARE_FLIP_FLIP_ONLY;
    return 0;
}

#if SAMPLE_SCENARIO != SCENARIO_SCENE
uint32_t graphics_write_frame(const struct graphics_scene* s, uint32_t buffer) {
    struct graphics_dcb d = {s->dcb[buffer], s->dcb[buffer] + GRAPHICS_DCB_DWORDS};
    const uint32_t target_mask = 0xF;
    if (graphics_begin_frame(&d, s->video_out, buffer) != 0 ||
        graphics_put_color_target(&d, 0, s->display[buffer], GRAPHICS_CB_DISPLAY) != 0 ||
        graphics_put_context(&d, CTX_CB_TARGET_MASK, &target_mask, 1) != 0 || graphics_put_fixed_state(&d) != 0 ||
        graphics_put_draw(&d, &s->background_vs, &s->background_ps, 3) != 0 ||
        graphics_put_draw(&d, &s->triangle_vs, &s->triangle_ps, 3) != 0 || graphics_end_frame(&d) != 0) {
        return 0;
    }
    return (uint32_t)(d.at - s->dcb[buffer]);
}
#endif

#endif
