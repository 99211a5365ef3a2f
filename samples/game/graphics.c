/* The graphics scenario (SCENARIO_GRAPHICS, game.h): the game draws its
   picture (shaders/picture.h) the way a console game does. It opens the
   video-out port, registers two linear 1920 x 1080 display buffers in direct
   memory, copies its four shaders there, and for each of 120 frames (the
   long variant, SCENARIO_GRAPHICS_LONG: as many as 8 s take) writes
   one draw command buffer (DCB) through the graphics driver's packet
   writers and its own register packets (graphics_frame.c). It submits the
   DCB together with a flip of that buffer, the frame number as the flip's
   argument, and waits for the flip event before the next frame. Then it holds the last picture
   for 3 s, reports what it saw, and closes its queue and the port. The hold
   variant (SCENARIO_GRAPHICS_HOLD) shows a message without buttons, which
   the system shows as a toast, and holds for 9 s before it closes the
   message: a long stretch without flips, as while a game loads. Every
   wait is bounded; a failed check prints "sample: FAIL <what> 0x..." and
   returns 100 + CHECK_SCENARIO.

   The scene scenario (SCENARIO_SCENE) runs the same way with a frame in the
   shape of a console game's (scene_frame.h) for 60 frames: the G-buffer
   targets, the depth, the HDR scene colour and the tonemapped frame live in
   the block as well, with a camera block per display buffer, the geometry
   and what the post-processing writes. */
#include "game.h"

#if SAMPLE_DRAWS_PICTURE || SAMPLE_SCENARIO == SCENARIO_SCENE
#if SAMPLE_SCENARIO == SCENARIO_SCENE
#include "scene_frame.h"
#define FRAMES 60
#define DCB_DWORDS SCENE_DCB_DWORDS
typedef struct scene_frame frame_data;
#define WRITE_FRAME(f, buffer, frame) scene_write_frame((f), (buffer), (frame))
#else
#include "graphics.h"
#define FRAMES 120
#define DCB_DWORDS GRAPHICS_DCB_DWORDS
typedef struct graphics_scene frame_data;
#define WRITE_FRAME(f, buffer, frame) ((void)(frame), graphics_write_frame((f), (buffer)))
#endif
/* Whether the frames go on past FRAMES: for 8 s in the long variant. */
#if SAMPLE_SCENARIO == SCENARIO_GRAPHICS_LONG
#define FLIPPING_ON(start) (sceKernelGetProcessTime() - (start) < 8000000u)
#else
#define FLIPPING_ON(start) ((void)(start), 0)
#endif
#if SAMPLE_SCENARIO == SCENARIO_GRAPHICS_HOLD
#define HOLD_US 9000000u
#else
#define HOLD_US 3000000u
#endif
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
   boundaries and one DCB per display buffer; for the scene the targets in
   slots of their own after them, then its small buffers. */
#define DISPLAY_BYTES (PICTURE_WIDTH * PICTURE_HEIGHT * 4)
#define DISPLAY_SLOT 0x800000u
#if SAMPLE_SCENARIO == SCENARIO_SCENE
#define GBUFFER_SLOT 2u
#define DEPTH_SLOT (GBUFFER_SLOT + SCENE_GBUFFER_TARGETS)
#define STENCIL_SLOT (DEPTH_SLOT + 1)
#define HDR_SLOT (STENCIL_SLOT + 1) /* two slots */
#define FRAME_SLOT (HDR_SLOT + 2)
#define SHADER_AREA ((FRAME_SLOT + 1) * DISPLAY_SLOT)
#else
#define SHADER_AREA (2 * DISPLAY_SLOT)
#endif
#define DCB_AREA (SHADER_AREA + GRAPHICS_SHADER_AREA_BYTES)
#define SMALL_AREA (DCB_AREA + 2 * DCB_DWORDS * 4)
#define CAMERA_BYTES 0x400u
/* What the GPU writes lies apart from what the game writes, a 64 KiB
   boundary between them. */
#define PROBE_OFFSET 0x10000u
#define SMALL_BYTES (PROBE_OFFSET + 0x1000u)
#define BLOCK_BYTES (((SMALL_AREA + SMALL_BYTES) + 0x1FFFFFu) & ~0x1FFFFFu)
#define BLOCK_ALIGN 0x200000u
_Static_assert(DISPLAY_BYTES <= DISPLAY_SLOT, "a display buffer fits its slot");
#if SAMPLE_SCENARIO == SCENARIO_SCENE
_Static_assert(SCENE_CAMERA_FLOATS * 4 <= CAMERA_BYTES, "a camera block fits its room");
_Static_assert(2 * CAMERA_BYTES + SCENE_VERTICES * 4 * 4 <= PROBE_OFFSET, "the geometry fits its room");
_Static_assert(SCENE_PROBES * 4 <= 0x1000u, "the probes fit their room");
_Static_assert(PICTURE_WIDTH * PICTURE_HEIGHT * 8 <= 2 * DISPLAY_SLOT, "the HDR scene colour fits its slots");
#endif

struct scene {
    frame_data frame;
    uint64_t queue;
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

static int set_up_memory(struct scene* s) {
    int64_t offset = -1;
    int r = sceKernelAllocateDirectMemory(0, 0x100000000ll, BLOCK_BYTES, BLOCK_ALIGN, MEMORY_TYPE_WB, &offset);
    EXPECT(r == 0 && offset >= 0, "allocate direct memory", (uint32_t)r);
    void* mapped = 0;
    r = sceKernelMapDirectMemory(&mapped, BLOCK_BYTES, PROT_CPU_GPU_RW, 0, offset, BLOCK_ALIGN);
    EXPECT(r == 0 && mapped != 0, "map direct memory", (uint32_t)r);
    unsigned char* block = mapped;
    s->frame.display[0] = block;
    s->frame.display[1] = block + DISPLAY_SLOT;
    s->frame.dcb[0] = (uint32_t*)(void*)(block + DCB_AREA);
    s->frame.dcb[1] = s->frame.dcb[0] + DCB_DWORDS;
#if SAMPLE_SCENARIO == SCENARIO_SCENE
    for (uint32_t n = 0; n < SCENE_GBUFFER_TARGETS; ++n) {
        s->frame.gbuffer[n] = block + (GBUFFER_SLOT + n) * DISPLAY_SLOT;
    }
    s->frame.depth = block + DEPTH_SLOT * DISPLAY_SLOT;
    s->frame.stencil = block + STENCIL_SLOT * DISPLAY_SLOT;
    s->frame.hdr = block + HDR_SLOT * DISPLAY_SLOT;
    s->frame.frame = block + FRAME_SLOT * DISPLAY_SLOT;
    s->frame.camera[0] = (float*)(void*)(block + SMALL_AREA);
    s->frame.camera[1] = (float*)(void*)(block + SMALL_AREA + CAMERA_BYTES);
    s->frame.vertices = (float*)(void*)(block + SMALL_AREA + 2 * CAMERA_BYTES);
    s->frame.probes = (float*)(void*)(block + SMALL_AREA + PROBE_OFFSET);
    scene_write_geometry(s->frame.vertices);
    r = scene_place_shaders(&s->frame, block + SHADER_AREA);
#else
    r = graphics_place_shaders(&s->frame, block + SHADER_AREA);
#endif
    EXPECT(r == 0, "shaders fit their area", (uint32_t)r);
    return 0;
}

static int open_video_out(struct scene* s) {
    s->frame.video_out = sceVideoOutOpen(255, VIDEO_OUT_BUS_MAIN, 0, 0);
    EXPECT(s->frame.video_out > 0, "video out open", (uint32_t)s->frame.video_out);
    struct sample_display_attribute attribute;
    memset(&attribute, 0xff, sizeof attribute);
    int r = sceVideoOutSetBufferAttribute(&attribute, PIXEL_FORMAT_A8R8G8B8_SRGB, TILING_LINEAR, 0, PICTURE_WIDTH,
                                          PICTURE_HEIGHT, PICTURE_WIDTH);
    EXPECT(r == 0 && attribute.option == 0 && attribute.pitch_in_pixels == PICTURE_WIDTH, "buffer attribute",
           (uint32_t)r);
    r = sceVideoOutRegisterBuffers(s->frame.video_out, 0, s->frame.display, 2, &attribute);
    EXPECT(r == 0, "register display buffers", (uint32_t)r);
    r = sceKernelCreateEqueue(&s->queue, "sample flips");
    EXPECT(r == 0, "create event queue", (uint32_t)r);
    r = sceVideoOutAddFlipEvent(s->queue, s->frame.video_out, s);
    EXPECT(r == 0, "add flip event", (uint32_t)r);
    return 0;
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

/* At least FRAMES frames, and more while FLIPPING_ON. */
static int run_frames(struct scene* s) {
    const uint64_t start = sceKernelGetProcessTime();
    for (int64_t frame = 1; frame <= FRAMES || FLIPPING_ON(start); ++frame) {
        const uint32_t buffer = (uint32_t)(frame - 1) % 2;
        const uint32_t dwords = WRITE_FRAME(&s->frame, buffer, frame);
        EXPECT(dwords != 0, "frame's command buffer", (uint64_t)frame);
        void* dcbs[1] = {s->frame.dcb[buffer]};
        const uint32_t bytes[1] = {dwords * 4};
        int r = sceGnmSubmitAndFlipCommandBuffers(1, dcbs, bytes, 0, 0, (uint32_t)s->frame.video_out, buffer,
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
    const int r = sceVideoOutGetFlipStatus(s->frame.video_out, &status);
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
    EXPECT(status.count >= (uint64_t)s->flips && status.flip_arg == s->flips &&
               status.current_buffer == (s->flips - 1) % 2,
           "flip status after the frames", status.count);
    return 0;
}

#if SAMPLE_SCENARIO == SCENARIO_GRAPHICS_HOLD
/* A message the game closes itself, with no buttons to answer. */
static int open_note(void) {
    int r = sceMsgDialogInitialize();
    EXPECT(r == 0, "message dialog init", (uint32_t)r);
    static const struct msg_user_message message = {2, 0, "Saving. Do not switch off.", 0};
    static struct msg_parameter parameter;
    memset(&parameter, 0, sizeof parameter);
    parameter.mode = 1;
    parameter.message = &message;
    r = sceMsgDialogOpen(&parameter);
    EXPECT(r == 0, "message dialog open", (uint32_t)r);
    return 0;
}
#endif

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
#if SAMPLE_SCENARIO == SCENARIO_GRAPHICS_HOLD
    if ((failed = open_note()) != 0) {
        return failed;
    }
#endif
    sample_say("sample: holding the picture\n");
    sceKernelUsleep(HOLD_US);
#if SAMPLE_SCENARIO == SCENARIO_GRAPHICS_HOLD
    const int closed = sceMsgDialogTerminate();
    EXPECT(closed == 0, "message dialog terminate", (uint32_t)closed);
#endif
    if ((failed = report(&s)) != 0) {
        return failed;
    }
    int r = sceKernelDeleteEqueue(s.queue);
    EXPECT(r == 0, "delete event queue", (uint32_t)r);
    r = sceVideoOutClose(s.frame.video_out);
    EXPECT(r == 0, "video out close", (uint32_t)r);
    return 0;
}
#endif
