/* The graphics scenario (SCENARIO_GRAPHICS, game.h): the game draws its
   picture (shaders/picture.h) the way a console game does. It opens the
   video-out port, registers two linear 1920 x 1080 display buffers in direct
   memory, copies its four shaders there, and for each of 120 frames writes
   one draw command buffer (DCB) through the graphics driver's packet writers
   and its own register packets: the default state, a wait until the buffer
   it draws into has left the screen, the colour target and the fixed
   state, the background's full-screen triangle in blue and the picture's
   triangle in red, and the flip request. It submits the DCB together with a
   flip of that buffer, the frame number as the flip's argument, and waits
   for the flip event before the next frame. Then it holds the last picture
   for 3 s, reports what it saw, and closes its queue and the port. Every
   wait is bounded; a failed check prints "sample: FAIL <what> 0x..." and
   returns 100 + CHECK_SCENARIO. */
#include "game.h"

#if SAMPLE_SCENARIO == SCENARIO_GRAPHICS
#include "shaders/picture.h"

#define FRAMES 120
#define HOLD_US 3000000u
/* The first flip waits for the shaders' pipelines, which a software Vulkan
   driver on a loaded machine may take several seconds to compile. */
#define FLIP_WAIT_US 40000000u

#define VIDEO_OUT_BUS_MAIN 0
#define PIXEL_FORMAT_A8R8G8B8_SRGB 0x80000000u /* bytes B, G, R, A */
#define TILING_LINEAR 1
#define FLIP_MODE_VSYNC 1
#define EVENT_FILTER_VIDEO_OUT (-13)
#define EVENT_FLIP 6
#define PROT_CPU_GPU_RW 0x33
#define MEMORY_TYPE_WB 3

/* The direct-memory block: the two display buffers, the shaders on 256-byte
   boundaries and one DCB per display buffer. */
#define DISPLAY_BYTES (PICTURE_WIDTH * PICTURE_HEIGHT * 4)
#define DISPLAY_SLOT 0x800000u
#define SHADER_AREA (2 * DISPLAY_SLOT)
#define SHADER_AREA_BYTES 0x10000u
#define DCB_AREA (SHADER_AREA + SHADER_AREA_BYTES)
#define DCB_DWORDS 4096u
#define BLOCK_BYTES 0x1200000u
#define BLOCK_ALIGN 0x200000u
_Static_assert(DISPLAY_BYTES <= DISPLAY_SLOT, "a display buffer fits its slot");
_Static_assert(DCB_AREA + 2 * DCB_DWORDS * 4 <= BLOCK_BYTES, "the DCBs fit the block");

/* PM4 type-3 headers: bits 29-16 the body dwords minus one, bits 15-8 the
   opcode. A register packet's body is the register offset, then its values. */
#define PM4_TYPE3(opcode, body) (0xC0000000u | (((uint32_t)(body) - 1) << 16) | ((uint32_t)(opcode) << 8))
#define PM4_NOP 0x10
#define PM4_NUM_INSTANCES 0x2F
#define PM4_SET_CONTEXT_REG 0x69
#define PM4_SET_UCONFIG_REG 0x79

/* Context registers (offsets from 0xA000) and user-config registers (from
   0xC000) that the picture sets. */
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

/* Colour buffer 0: 8_8_8_8 unorm (format 10, number type 0) with the
   alternate component swap, so that memory holds B, G, R, A as the display
   buffer's pixel format reads it; linear-aligned tile mode (index 8); pitch
   and slice in tiles of 8 and 64 pixels, minus one. */
#define CB_INFO ((10u << 2) | (0u << 8) | (1u << 11))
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

/* The graphics driver's register blocks, in the order of its member table:
   sceGnmSetVsShader reads the program address >> 8 and its high part (0),
   RSRC1, RSRC2, SPI_VS_OUT_CONFIG, SPI_SHADER_POS_FORMAT and
   PA_CL_VS_OUT_CNTL; sceGnmSetPsShader the address, 0, RSRC1, RSRC2,
   SPI_SHADER_Z_FORMAT, SPI_SHADER_COL_FORMAT, SPI_PS_INPUT_ENA,
   SPI_PS_INPUT_ADDR, SPI_PS_IN_CONTROL, SPI_BARYC_CNTL, DB_SHADER_CONTROL and
   CB_SHADER_MASK. */
struct vs_registers {
    uint32_t w[7];
};
struct ps_registers {
    uint32_t w[12];
};

/* The shaders' code with their records (graphics_shaders.S), in order. */
extern const unsigned char graphics_background_vs[], graphics_triangle_vs[], graphics_background_ps[],
    graphics_triangle_ps[], graphics_shaders_end[];

struct scene {
    int32_t video_out;
    uint64_t queue;
    unsigned char* block;
    void* display[2];
    uint32_t* dcb[2];
    struct vs_registers background_vs, triangle_vs;
    struct ps_registers background_ps, triangle_ps;
    /* What the frames saw: flips accepted, flip events received (each with
       the argument of its own frame, checked as it arrives) and the first
       and last arguments. */
    int64_t flips, flip_events, first_argument, last_argument;
};

/* A line of text with decimal numbers, written at once. */
struct line {
    char text[160];
    size_t at;
};

static void line_text(struct line* l, const char* text) {
    while (*text != '\0' && l->at < sizeof l->text - 2) {
        l->text[l->at++] = *text++;
    }
}

static void line_number(struct line* l, int64_t value) {
    char digits[24];
    int n = 0;
    uint64_t magnitude = value < 0 ? (uint64_t)0 - (uint64_t)value : (uint64_t)value;
    do {
        digits[n++] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        digits[n++] = '-';
    }
    while (n > 0 && l->at < sizeof l->text - 2) {
        l->text[l->at++] = digits[--n];
    }
}

static void line_say(struct line* l) {
    l->text[l->at++] = '\n';
    l->text[l->at] = '\0';
    sample_say(l->text);
}

/* Copies shader code from [from, to) into the shader area at `*place` (a
   256-byte boundary) and returns its program address. */
static uint64_t place_shader(struct scene* s, uint32_t* place, const unsigned char* from, const unsigned char* to) {
    unsigned char* at = s->block + SHADER_AREA + *place;
    memcpy(at, from, (size_t)(to - from));
    *place = (*place + (uint32_t)(to - from) + 255u) & ~255u;
    return (uint64_t)(uintptr_t)at;
}

static void vs_block(struct vs_registers* r, uint64_t program) {
    const struct vs_registers block = {{(uint32_t)(program >> 8), 0, RSRC1, RSRC2, 0, POS_FORMAT_4COMP, 0}};
    *r = block;
}

static void ps_block(struct ps_registers* r, uint64_t program) {
    const struct ps_registers block = {{(uint32_t)(program >> 8), 0, RSRC1, RSRC2, 0, COL_FORMAT_32_ABGR,
                                        PS_INPUT_PERSP_CENTER, PS_INPUT_PERSP_CENTER, 0, 0, 0, SHADER_MASK_RGBA}};
    *r = block;
}

static int set_up_memory(struct scene* s) {
    int64_t offset = -1;
    int r = sceKernelAllocateDirectMemory(0, 0x100000000ll, BLOCK_BYTES, BLOCK_ALIGN, MEMORY_TYPE_WB, &offset);
    EXPECT(r == 0 && offset >= 0, "allocate direct memory", (uint32_t)r);
    void* block = 0;
    r = sceKernelMapDirectMemory(&block, BLOCK_BYTES, PROT_CPU_GPU_RW, 0, offset, BLOCK_ALIGN);
    EXPECT(r == 0 && block != 0, "map direct memory", (uint32_t)r);
    s->block = block;
    s->display[0] = s->block;
    s->display[1] = s->block + DISPLAY_SLOT;
    s->dcb[0] = (uint32_t*)(void*)(s->block + DCB_AREA);
    s->dcb[1] = s->dcb[0] + DCB_DWORDS;

    uint32_t place = 0;
    vs_block(&s->background_vs, place_shader(s, &place, graphics_background_vs, graphics_triangle_vs));
    vs_block(&s->triangle_vs, place_shader(s, &place, graphics_triangle_vs, graphics_background_ps));
    ps_block(&s->background_ps, place_shader(s, &place, graphics_background_ps, graphics_triangle_ps));
    ps_block(&s->triangle_ps, place_shader(s, &place, graphics_triangle_ps, graphics_shaders_end));
    EXPECT(place <= SHADER_AREA_BYTES, "shaders fit their area", place);
    return 0;
}

static int open_video_out(struct scene* s) {
    s->video_out = sceVideoOutOpen(255, VIDEO_OUT_BUS_MAIN, 0, 0);
    EXPECT(s->video_out > 0, "video out open", (uint32_t)s->video_out);
    struct sample_display_attribute attribute;
    memset(&attribute, 0xff, sizeof attribute);
    int r = sceVideoOutSetBufferAttribute(&attribute, PIXEL_FORMAT_A8R8G8B8_SRGB, TILING_LINEAR, 0, PICTURE_WIDTH,
                                          PICTURE_HEIGHT, PICTURE_WIDTH);
    EXPECT(r == 0 && attribute.option == 0 && attribute.pitch_in_pixels == PICTURE_WIDTH, "buffer attribute",
           (uint32_t)r);
    r = sceVideoOutRegisterBuffers(s->video_out, 0, s->display, 2, &attribute);
    EXPECT(r == 0, "register display buffers", (uint32_t)r);
    r = sceKernelCreateEqueue(&s->queue, "sample flips");
    EXPECT(r == 0, "create event queue", (uint32_t)r);
    r = sceVideoOutAddFlipEvent(s->queue, s->video_out, s);
    EXPECT(r == 0, "add flip event", (uint32_t)r);
    return 0;
}

/* The command buffer being written: the next dword and the end. */
struct dcb {
    uint32_t* at;
    uint32_t* end;
};

/* `dwords` dwords at the write position, or null when they do not fit. */
static uint32_t* take(struct dcb* d, uint32_t dwords) {
    if ((size_t)(d->end - d->at) < dwords) {
        return 0;
    }
    uint32_t* slot = d->at;
    d->at += dwords;
    return slot;
}

static int put_registers(struct dcb* d, uint32_t opcode, uint32_t offset, const uint32_t* values, uint32_t count) {
    uint32_t* p = take(d, count + 2);
    if (!p) {
        return -1;
    }
    p[0] = PM4_TYPE3(opcode, count + 1);
    p[1] = offset;
    memcpy(p + 2, values, count * 4);
    return 0;
}

/* A packet of one body dword. */
static int put_packet(struct dcb* d, uint32_t opcode, uint32_t value) {
    uint32_t* p = take(d, 2);
    if (!p) {
        return -1;
    }
    p[0] = PM4_TYPE3(opcode, 1);
    p[1] = value;
    return 0;
}

static int put_context(struct dcb* d, uint32_t offset, const uint32_t* values, uint32_t count) {
    return put_registers(d, PM4_SET_CONTEXT_REG, offset, values, count);
}

/* The state the two draws share, as register packets: colour buffer 0 at
   the display buffer with the extent hint behind it, the target mask,
   colour control (normal mode, copy), the viewport and its transform
   control, DX clip space, the four scissors over the whole buffer, triangle
   lists and one instance. */
static int put_state(struct dcb* d, const void* target) {
    const uint64_t address = (uint64_t)(uintptr_t)target;
    const uint32_t color0[14] = {(uint32_t)(address >> 8), CB_PITCH, CB_SLICE, 0, CB_INFO, CB_ATTRIB};
    const uint32_t target_mask = 0xF;
    const uint32_t color_control = (1u << 4) | (0xCCu << 16);
    const uint32_t scissor[2] = {SCISSOR_TL, SCISSOR_BR};
    const uint32_t depth_range[2] = {F32_0, F32_1};
    const uint32_t viewport[6] = {F32_960, F32_960, F32_540, F32_540, F32_1, F32_0};
    const uint32_t clip_control = 1u << 19;
    const uint32_t vte_control = 0x3F;
    const uint32_t triangle_list = 4;
    /* In this order: a failed write leaves the rest unwritten. */
    int failed = put_context(d, CTX_CB_COLOR0_BASE, color0, 14);
    failed = failed ? failed : put_packet(d, PM4_NOP, CB_EXTENT_HINT);
    failed = failed ? failed : put_context(d, CTX_CB_TARGET_MASK, &target_mask, 1);
    failed = failed ? failed : put_context(d, CTX_CB_COLOR_CONTROL, &color_control, 1);
    failed = failed ? failed : put_context(d, CTX_PA_CL_VPORT_XSCALE, viewport, 6);
    failed = failed ? failed : put_context(d, CTX_PA_SC_VPORT_ZMIN_0, depth_range, 2);
    failed = failed ? failed : put_context(d, CTX_PA_CL_VTE_CNTL, &vte_control, 1);
    failed = failed ? failed : put_context(d, CTX_PA_CL_CLIP_CNTL, &clip_control, 1);
    failed = failed ? failed : put_context(d, CTX_PA_SC_SCREEN_SCISSOR_TL, scissor, 2);
    failed = failed ? failed : put_context(d, CTX_PA_SC_WINDOW_SCISSOR_TL, scissor, 2);
    failed = failed ? failed : put_context(d, CTX_PA_SC_GENERIC_SCISSOR_TL, scissor, 2);
    failed = failed ? failed : put_context(d, CTX_PA_SC_VPORT_SCISSOR_0_TL, scissor, 2);
    failed = failed ? failed : put_registers(d, PM4_SET_UCONFIG_REG, UCONFIG_VGT_PRIMITIVE_TYPE, &triangle_list, 1);
    failed = failed ? failed : put_packet(d, PM4_NUM_INSTANCES, 1);
    return failed;
}

/* One triangle: both shaders' packets, then a draw of three generated
   indices. */
static int put_draw(struct dcb* d, const struct vs_registers* vs, const struct ps_registers* ps) {
    uint32_t* p;
    if (!(p = take(d, SET_VS_DWORDS)) || sceGnmSetVsShader(p, SET_VS_DWORDS, vs->w, 0) != 0 ||
        !(p = take(d, SET_PS_DWORDS)) || sceGnmSetPsShader(p, SET_PS_DWORDS, ps->w) != 0 ||
        !(p = take(d, DRAW_INDEX_AUTO_DWORDS)) || sceGnmDrawIndexAuto(p, DRAW_INDEX_AUTO_DWORDS, 3, 0) != 0) {
        return -1;
    }
    return 0;
}

/* The DCB of a frame drawn into display buffer `buffer`, ending in the flip
   request: its size in dwords, or 0 when a writer refused or it did not
   fit. */
static uint32_t write_frame(struct scene* s, uint32_t buffer) {
    struct dcb d = {s->dcb[buffer], s->dcb[buffer] + DCB_DWORDS};
    uint32_t* p = take(&d, DEFAULT_STATE_DWORDS);
    if (!p || sceGnmDrawInitDefaultHardwareState350(p, DEFAULT_STATE_DWORDS) != DEFAULT_STATE_DWORDS) {
        return 0;
    }
    if (!(p = take(&d, WAIT_FLIP_DONE_DWORDS)) ||
        sceGnmInsertWaitFlipDone(p, WAIT_FLIP_DONE_DWORDS, s->video_out, buffer) != 0 ||
        put_state(&d, s->display[buffer]) != 0 || put_draw(&d, &s->background_vs, &s->background_ps) != 0 ||
        put_draw(&d, &s->triangle_vs, &s->triangle_ps) != 0 || !(p = take(&d, PREPARE_FLIP_DWORDS))) {
        return 0;
    }
    memset(p, 0, PREPARE_FLIP_DWORDS * 4);
    p[0] = PREPARE_FLIP_HEADER;
    p[1] = PREPARE_FLIP_FLIP_ONLY;
    return (uint32_t)(d.at - s->dcb[buffer]);
}

/* The flip event of frame `frame`: its argument is the frame number. */
static int wait_flip(struct scene* s, int64_t frame) {
    struct sample_kernel_event event;
    int32_t count = 0;
    const uint32_t timeout = FLIP_WAIT_US;
    memset(&event, 0, sizeof event);
    const int r = sceKernelWaitEqueue(s->queue, &event, 1, &count, &timeout);
    EXPECT(r == 0 && count == 1, "flip event", (uint32_t)r);
    EXPECT(event.filter == EVENT_FILTER_VIDEO_OUT && event.ident == EVENT_FLIP && event.udata == s, "flip event kind",
           event.ident);
    const int64_t argument = event.data >> 16;
    EXPECT(argument == frame, "flip event argument", (uint64_t)argument);
    if (s->flip_events++ == 0) {
        s->first_argument = argument;
    }
    s->last_argument = argument;
    return 0;
}

static int run_frames(struct scene* s) {
    for (int64_t frame = 1; frame <= FRAMES; ++frame) {
        const uint32_t buffer = (uint32_t)(frame - 1) % 2;
        const uint32_t dwords = write_frame(s, buffer);
        EXPECT(dwords != 0, "frame's command buffer", (uint64_t)frame);
        void* dcbs[1] = {s->dcb[buffer]};
        const uint32_t bytes[1] = {dwords * 4};
        int r = sceGnmSubmitAndFlipCommandBuffers(1, dcbs, bytes, 0, 0, (uint32_t)s->video_out, buffer,
                                                  FLIP_MODE_VSYNC, frame);
        EXPECT(r == 0, "submit and flip", (uint32_t)r);
        ++s->flips;
        r = sceGnmSubmitDone();
        EXPECT(r == 0, "submit done", (uint32_t)r);
        const int failed = wait_flip(s, frame);
        if (failed) {
            return failed;
        }
    }
    return 0;
}

static int report(const struct scene* s) {
    struct sample_flip_status status;
    memset(&status, 0xff, sizeof status);
    const int r = sceVideoOutGetFlipStatus(s->video_out, &status);
    EXPECT(r == 0, "flip status", (uint32_t)r);
    struct line flips = {.at = 0};
    line_text(&flips, "sample: flips ");
    line_number(&flips, s->flips);
    line_say(&flips);
    struct line events = {.at = 0};
    line_text(&events, "sample: flip events ");
    line_number(&events, s->flip_events);
    line_text(&events, ", arguments ");
    line_number(&events, s->first_argument);
    line_text(&events, " to ");
    line_number(&events, s->last_argument);
    line_text(&events, " in order");
    line_say(&events);
    struct line seen = {.at = 0};
    line_text(&seen, "sample: FlipStatus count ");
    line_number(&seen, (int64_t)status.count);
    line_text(&seen, ", flipArg ");
    line_number(&seen, status.flip_arg);
    line_text(&seen, ", currentBuffer ");
    line_number(&seen, status.current_buffer);
    line_text(&seen, ", flipPendingNum ");
    line_number(&seen, status.flip_pending_num);
    line_say(&seen);
    EXPECT(status.count >= FRAMES && status.flip_arg == FRAMES && status.current_buffer == (FRAMES - 1) % 2,
           "flip status after the frames", status.count);
    return 0;
}

int scenario_graphics(void) {
    struct scene s;
    memset(&s, 0, sizeof s);
    int failed = set_up_memory(&s);
    if (!failed) {
        failed = open_video_out(&s);
    }
    if (!failed) {
        failed = run_frames(&s);
    }
    if (failed) {
        return failed;
    }
    sample_say("sample: holding the picture\n");
    sceKernelUsleep(HOLD_US);
    if ((failed = report(&s)) != 0) {
        return failed;
    }
    int r = sceKernelDeleteEqueue(s.queue);
    EXPECT(r == 0, "delete event queue", (uint32_t)r);
    r = sceVideoOutClose(s.video_out);
    EXPECT(r == 0, "video out close", (uint32_t)r);
    return 0;
}
#endif
