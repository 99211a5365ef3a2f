/* The scene scenario's frame (scene_frame.h): its shaders' register blocks,
   the geometry, the camera block and the DCB of one frame. */
#include "game.h"

#if SAMPLE_SCENARIO == SCENARIO_SCENE
#include "scene_frame.h"
#include "shaders/scene.h"

#define PM4_SET_SH_REG 0x76
/* User data of the vertex, pixel and compute stages (SET_SH_REG offsets). */
#define SH_USER_DATA_VS_0 0x04C
#define SH_USER_DATA_PS_0 0x00C
#define SH_USER_DATA_CS_0 0x240

/* Depth registers; parameter 0 of the pixel shader from the vertex
   shader's parameter 0. */
#define CTX_DB_DEPTH_VIEW 0x002
#define CTX_DB_HTILE_DATA_BASE 0x005
#define CTX_DB_DEPTH_INFO 0x00F
#define CTX_DB_Z_INFO 0x010
#define CTX_PA_SU_POLY_OFFSET_DB_FMT_CNTL 0x2DE
#define CTX_DB_DEPTH_CONTROL 0x200
#define CTX_SPI_PS_INPUT_CNTL_0 0x191
/* 32-bit float depth and 8-bit stencil, depth tile mode 0; the size in
   tiles of 8 pixels and the slice in tiles of 64, minus one. */
#define DB_Z_FORMAT_32_FLOAT 3u
#define DB_STENCIL_8 1u
#define DB_DEPTH_SIZE ((1920u / 8 - 1) | ((1080u / 8 - 1) << 11))
#define DB_DEPTH_SLICE (1920u * 1080u / 64 - 1)
#define DB_EXTENT_HINT (1920u | (1080u << 16))
/* Polygon offsets in units of a float depth's 23 mantissa bits. */
#define DB_FMT_32_FLOAT ((uint32_t)(256 - 23) | (1u << 8))
/* Depth test and writes, with the comparison in bits 4-6. */
#define DEPTH_TEST 0x2u
#define DEPTH_TEST_WRITE 0x6u
#define DEPTH_FUNC_LESS (1u << 4)
#define DEPTH_FUNC_GREATER_EQUAL (6u << 4)
#define DEPTH_FUNC_ALWAYS (7u << 4)

/* Colour-buffer info: format in bits 2-6, number type in bits 8-10. */
#define CB_RGBA8_UNORM (10u << 2)
#define CB_RGBA16_FLOAT ((12u << 2) | (7u << 8))

/* Descriptor fields: data formats 8_8_8_8 (10), 16_16_16_16 (12), 32 (4)
   and 32_32_32_32 (14); number formats unorm (0) and float (7); the
   identity swizzle; linear-aligned tiling (8) and the 2D type (9). */
#define DF_8_8_8_8 10u
#define DF_16_16_16_16 12u
#define DF_32 4u
#define DF_32_32_32_32 14u
#define NF_UNORM 0u
#define NF_FLOAT 7u
#define SWIZZLE_XYZW 0xFACu
#define TILE_LINEAR_ALIGNED 8u
#define IMAGE_2D 9u

/* Program resources: 16 VGPRs and 48 SGPRs (in units of 4 and 8, minus one);
   user SGPRs in bits 1-5 of RSRC2. */
#define RSRC1 (3u | (5u << 6))
#define USER_SGPRS(n) ((uint32_t)(n) << 1)
#define COL_FORMAT_32_ABGR 9u
#define PS_INPUT_PERSP_CENTER 2u
#define POS_FORMAT_4COMP 4u
/* The slots of the compute-shader and dispatch writers. */
#define SET_CS_DWORDS 25
#define DISPATCH_DIRECT_DWORDS 9

/* The composite brightens the albedo into the HDR range the tonemap
   compresses; the copy passes the frame on unchanged. */
#define COMPOSITE_SCALE 3.0f
#define COPY_SCALE 1.0f

/* The camera: 20 degrees down from 3 units above the ground, panning along
   x; a vertical field of view of 60 degrees at 16:9, near 0.1, far 3000. */
#define CAMERA_HEIGHT 3.0f
#define PITCH_COS 0.93969262f
#define PITCH_SIN 0.34202014f
#define PROJ_Y 1.7320508f
#define PROJ_X (PROJ_Y * 1080.0f / 1920.0f)
#define NEAR 0.1f
#define FAR 3000.0f

extern const unsigned char scene_gbuffer_vs[], scene_gbuffer_ps[], scene_screen_vs[], scene_sample_ps[],
    scene_tonemap_ps[], scene_ui_vs[], scene_ui_ps[], scene_post_cs[], scene_shaders_end[];

static void vs_block(struct graphics_vs_registers* r, uint64_t program, uint32_t user_sgprs) {
    const struct graphics_vs_registers block = {
        {(uint32_t)(program >> 8), 0, RSRC1, USER_SGPRS(user_sgprs), 0, POS_FORMAT_4COMP, 0}};
    *r = block;
}

/* `targets` colour targets written; `inputs` interpolated parameters. */
static void ps_block(struct graphics_ps_registers* r, uint64_t program, uint32_t user_sgprs, uint32_t targets,
                     uint32_t inputs) {
    uint32_t formats = 0, mask = 0;
    for (uint32_t n = 0; n < targets; ++n) {
        formats |= COL_FORMAT_32_ABGR << (4 * n);
        mask |= 0xFu << (4 * n);
    }
    const struct graphics_ps_registers block = {{(uint32_t)(program >> 8), 0, RSRC1, USER_SGPRS(user_sgprs), 0,
                                                 formats, PS_INPUT_PERSP_CENTER, PS_INPUT_PERSP_CENTER, inputs, 0, 0,
                                                 mask}};
    *r = block;
}

int scene_place_shaders(struct scene_frame* s, unsigned char* area) {
    /* Eight shaders, each on a 256-byte boundary. */
    if ((size_t)(scene_shaders_end - scene_gbuffer_vs) + 8 * 255u > GRAPHICS_SHADER_AREA_BYTES) {
        return -1;
    }
    unsigned char* at = area;
    vs_block(&s->gbuffer_vs, graphics_place_shader(&at, scene_gbuffer_vs, scene_gbuffer_ps), 8);
    ps_block(&s->gbuffer_ps, graphics_place_shader(&at, scene_gbuffer_ps, scene_screen_vs), 1,
             SCENE_GBUFFER_TARGETS, 1);
    vs_block(&s->screen_vs, graphics_place_shader(&at, scene_screen_vs, scene_sample_ps), 0);
    ps_block(&s->sample_ps, graphics_place_shader(&at, scene_sample_ps, scene_tonemap_ps), 13, 1, 1);
    ps_block(&s->tonemap_ps, graphics_place_shader(&at, scene_tonemap_ps, scene_ui_vs), 12, 1, 1);
    vs_block(&s->ui_vs, graphics_place_shader(&at, scene_ui_vs, scene_ui_ps), 0);
    ps_block(&s->ui_ps, graphics_place_shader(&at, scene_ui_ps, scene_post_cs), 0, 1, 0);
    const uint64_t post = graphics_place_shader(&at, scene_post_cs, scene_shaders_end);
    const uint32_t cs[7] = {(uint32_t)(post >> 8), 0, RSRC1, USER_SGPRS(12), SCENE_PROBES, 1, 1};
    memcpy(s->post_cs, cs, sizeof cs);
    return 0;
}

/* One triangle of x, y, z corners with a material. */
static float* triangle(float* v, const float a[3], const float b[3], const float c[3], float material) {
    const float* corners[3] = {a, b, c};
    for (int n = 0; n < 3; ++n) {
        v[0] = corners[n][0];
        v[1] = corners[n][1];
        v[2] = corners[n][2];
        v[3] = material;
        v += 4;
    }
    return v;
}

/* A quad a, b, c, d as two triangles. */
static float* quad(float* v, const float a[3], const float b[3], const float c[3], const float d[3], float material) {
    v = triangle(v, a, b, c, material);
    return triangle(v, a, c, d, material);
}

void scene_write_geometry(float* v) {
    /* The ground, x -20 to 20 and z 2 to 60, in a grid of quads. */
    for (int row = 0; row < SCENE_GROUND_QUADS; ++row) {
        for (int column = 0; column < SCENE_GROUND_QUADS; ++column) {
            const float x0 = -20.0f + 40.0f * (float)column / SCENE_GROUND_QUADS;
            const float x1 = -20.0f + 40.0f * (float)(column + 1) / SCENE_GROUND_QUADS;
            const float z0 = 2.0f + 58.0f * (float)row / SCENE_GROUND_QUADS;
            const float z1 = 2.0f + 58.0f * (float)(row + 1) / SCENE_GROUND_QUADS;
            const float g0[3] = {x0, 0, z0}, g1[3] = {x1, 0, z0}, g2[3] = {x1, 0, z1}, g3[3] = {x0, 0, z1};
            v = quad(v, g0, g1, g2, g3, (float)SCENE_GROUND);
        }
    }
    /* The box: x 0.5 to 2.5, y 0 to 2, z 8 to 10; its front brightest, its
       top a little less, its sides and back darker. */
    const float b000[3] = {0.5f, 0, 8}, b100[3] = {2.5f, 0, 8}, b010[3] = {0.5f, 2, 8}, b110[3] = {2.5f, 2, 8};
    const float b001[3] = {0.5f, 0, 10}, b101[3] = {2.5f, 0, 10}, b011[3] = {0.5f, 2, 10}, b111[3] = {2.5f, 2, 10};
    v = quad(v, b000, b100, b110, b010, (float)SCENE_BOX + 0.45f);
    v = quad(v, b010, b110, b111, b011, (float)SCENE_BOX + 0.3f);
    v = quad(v, b000, b010, b011, b001, (float)SCENE_BOX + 0.1f);
    v = quad(v, b100, b101, b111, b110, (float)SCENE_BOX + 0.1f);
    quad(v, b001, b011, b111, b101, (float)SCENE_BOX + 0.1f);
}

void scene_write_camera(float* block, int64_t frame) {
    memset(block, 0, SCENE_CAMERA_FLOATS * sizeof(float));
    const float x = -1.0f + 0.02f * (float)frame;
    block[0] = FAR;
    block[1] = 1.0f / FAR;
    block[4] = 1920.0f;
    block[5] = 1080.0f;
    /* World to view, row by row: x right, y up, z forward. */
    const float view[12] = {1, 0, 0, -x, 0, PITCH_COS, PITCH_SIN, -PITCH_COS * CAMERA_HEIGHT,
                            0, -PITCH_SIN, PITCH_COS, PITCH_SIN * CAMERA_HEIGHT};
    /* View to world. */
    const float inverse[12] = {1, 0, 0, x, 0, PITCH_COS, -PITCH_SIN, CAMERA_HEIGHT, 0, PITCH_SIN, PITCH_COS, 0};
    memcpy(block + 8, view, sizeof view);
    memcpy(block + 180, inverse, sizeof inverse);
    block[52] = PROJ_X;
    block[57] = PROJ_Y;
    block[62] = FAR / (FAR - NEAR);
    block[63] = -NEAR * FAR / (FAR - NEAR);
}

/* A V# of `records` records of `stride` bytes, formatted as given. */
static void buffer_sharp(uint32_t w[4], const void* base, uint32_t stride, uint32_t records, uint32_t data_format) {
    const uint64_t address = (uint64_t)(uintptr_t)base;
    w[0] = (uint32_t)address;
    w[1] = (uint32_t)(address >> 32) | (stride << 16);
    w[2] = records;
    w[3] = SWIZZLE_XYZW | (NF_FLOAT << 12) | (data_format << 15);
}

/* The T# of a linear 1920 x 1080 image and a point sampler clamped to the
   edges behind it. */
static void texture_sharps(uint32_t w[12], const void* base, uint32_t data_format, uint32_t number_format) {
    const uint64_t address = (uint64_t)(uintptr_t)base >> 8;
    memset(w, 0, 12 * 4);
    w[0] = (uint32_t)address;
    w[1] = (uint32_t)(address >> 32) | (data_format << 20) | (number_format << 26);
    w[2] = (1920u - 1) | ((1080u - 1) << 14);
    w[3] = SWIZZLE_XYZW | (TILE_LINEAR_ALIGNED << 20) | (IMAGE_2D << 28);
    w[4] = (1920u - 1) << 13;
    w[8] = 2u | (2u << 3);
    w[9] = 0xFFFu << 12;
}

static int put_user_data(struct graphics_dcb* d, uint32_t offset, const uint32_t* values, uint32_t count) {
    return graphics_put_registers(d, PM4_SET_SH_REG, offset, values, count);
}

/* Colour targets 0 to count - 1 at the given buffers, the rest of the
   G-buffer's slots off, and the target mask over them. */
static int put_targets(struct graphics_dcb* d, uint32_t count, void* const* targets, uint32_t info) {
    int failed = 0;
    uint32_t mask = 0;
    for (uint32_t n = 0; n < SCENE_GBUFFER_TARGETS && !failed; ++n) {
        if (n < count) {
            failed = graphics_put_color_target(d, n, targets[n], info);
            mask |= 0xFu << (4 * n);
        } else {
            /* Base to info: no extent hint belongs behind them. */
            const uint32_t off[5] = {0};
            failed = graphics_put_context(d, CTX_CB_COLOR0_BASE + 15 * n, off, 5);
        }
    }
    return failed ? failed : graphics_put_context(d, CTX_CB_TARGET_MASK, &mask, 1);
}

/* The depth target, or none, as the console's library sets it up: DB_Z_INFO
   and the seven registers behind it, DB_DEPTH_INFO, DB_HTILE_DATA_BASE,
   DB_DEPTH_VIEW and the polygon-offset format, then the extent hint; and
   the depth test. */
static int put_depth(struct graphics_dcb* d, const struct scene_frame* s, int bound, uint32_t control) {
    const uint64_t z = (uint64_t)(uintptr_t)s->depth >> 8, stencil = (uint64_t)(uintptr_t)s->stencil >> 8;
    const uint32_t zero = 0;
    const uint32_t none[8] = {0};
    const uint32_t depth[8] = {DB_Z_FORMAT_32_FLOAT, DB_STENCIL_8, (uint32_t)z, (uint32_t)stencil, (uint32_t)z,
                               (uint32_t)stencil, DB_DEPTH_SIZE, DB_DEPTH_SLICE};
    const uint32_t offset_format = bound ? DB_FMT_32_FLOAT : 0;
    int failed = graphics_put_context(d, CTX_DB_Z_INFO, bound ? depth : none, 8);
    failed = failed ? failed : graphics_put_context(d, CTX_DB_DEPTH_INFO, &zero, 1);
    failed = failed ? failed : graphics_put_context(d, CTX_DB_HTILE_DATA_BASE, &zero, 1);
    failed = failed ? failed : graphics_put_context(d, CTX_DB_DEPTH_VIEW, &zero, 1);
    failed = failed ? failed : graphics_put_context(d, CTX_PA_SU_POLY_OFFSET_DB_FMT_CNTL, &offset_format, 1);
    failed = failed ? failed : graphics_put_packet(d, PM4_NOP, bound ? DB_EXTENT_HINT : 0);
    return failed ? failed : graphics_put_context(d, CTX_DB_DEPTH_CONTROL, &control, 1);
}

/* A full-screen pass that samples `texture` with `ps`, whose user data
   are the T#, the S# and `scale`. */
static int put_screen_draw(struct graphics_dcb* d, const struct scene_frame* s, const struct graphics_ps_registers* ps,
                           const void* texture, uint32_t data_format, uint32_t number_format, float scale) {
    uint32_t data[13];
    texture_sharps(data, texture, data_format, number_format);
    memcpy(&data[12], &scale, 4);
    int failed = put_user_data(d, SH_USER_DATA_PS_0, data, 13);
    return failed ? failed : graphics_put_draw(d, &s->screen_vs, ps, 3);
}

/* The blinking panel's level in frame `frame` (scene.h): lit for frames 50
   to 57, as for 34 to 41 and every 16 frames before, dim otherwise. */
static float panel_level(int64_t frame) {
    return ((frame + 6) / 8) % 2 == 1 ? (float)SCENE_PANEL_LIT : (float)SCENE_PANEL_DIM;
}

static int put_gbuffer_pass(struct graphics_dcb* d, const struct scene_frame* s, uint32_t buffer, int64_t frame) {
    const uint32_t input = 0;
    const float level = panel_level(frame);
    uint32_t panel;
    memcpy(&panel, &level, 4);
    uint32_t data[8];
    buffer_sharp(data, s->camera[buffer], 16, SCENE_CAMERA_FLOATS / 4, DF_32_32_32_32);
    buffer_sharp(data + 4, s->vertices, 16, SCENE_VERTICES, DF_32_32_32_32);
    int failed = put_targets(d, SCENE_GBUFFER_TARGETS, s->gbuffer, CB_RGBA8_UNORM);
    failed = failed ? failed : graphics_put_context(d, CTX_SPI_PS_INPUT_CNTL_0, &input, 1);
    /* The sky over everything at the far plane, which also sets the depth;
       then the geometry in front of it. */
    failed = failed ? failed : put_depth(d, s, 1, DEPTH_TEST_WRITE | DEPTH_FUNC_ALWAYS);
    failed = failed ? failed : put_user_data(d, SH_USER_DATA_PS_0, &panel, 1);
    failed = failed ? failed : graphics_put_draw(d, &s->screen_vs, &s->gbuffer_ps, 3);
    failed = failed ? failed : put_depth(d, s, 1, DEPTH_TEST_WRITE | DEPTH_FUNC_LESS);
    failed = failed ? failed : put_user_data(d, SH_USER_DATA_VS_0, data, 8);
    return failed ? failed : graphics_put_draw(d, &s->gbuffer_vs, &s->gbuffer_ps, SCENE_VERTICES);
}

static int put_post_processing(struct graphics_dcb* d, const struct scene_frame* s) {
    uint32_t data[12];
    texture_sharps(data, s->hdr, DF_16_16_16_16, NF_FLOAT);
    buffer_sharp(data + 8, s->probes, 4, SCENE_PROBES, DF_32);
    uint32_t* p;
    if (!(p = graphics_take(d, SET_CS_DWORDS)) || sceGnmSetCsShader(p, SET_CS_DWORDS, s->post_cs) != 0 ||
        put_user_data(d, SH_USER_DATA_CS_0, data, 12) != 0 || !(p = graphics_take(d, DISPATCH_DIRECT_DWORDS)) ||
        sceGnmDispatchDirect(p, DISPATCH_DIRECT_DWORDS, 1, 1, 1, 0) != 0) {
        return -1;
    }
    return 0;
}

uint32_t scene_write_frame(const struct scene_frame* s, uint32_t buffer, int64_t frame) {
    scene_write_camera(s->camera[buffer], frame);
    struct graphics_dcb d = {s->dcb[buffer], s->dcb[buffer] + SCENE_DCB_DWORDS};
    void* const hdr[1] = {s->hdr};
    void* const tonemapped[1] = {s->frame};
    void* const display[1] = {s->display[buffer]};
    int failed = graphics_begin_frame(&d, s->video_out, buffer);
    failed = failed ? failed : graphics_put_fixed_state(&d);
    failed = failed ? failed : put_gbuffer_pass(&d, s, buffer, frame);
    /* The composite of the albedo into the HDR scene colour with the
       G-buffer's depth bound: a test at the far plane that every pixel
       passes, without writes (a target that no test reads is not bound). */
    failed = failed ? failed : put_targets(&d, 1, hdr, CB_RGBA16_FLOAT);
    failed = failed ? failed : put_depth(&d, s, 1, DEPTH_TEST | DEPTH_FUNC_GREATER_EQUAL);
    failed = failed ? failed
                    : put_screen_draw(&d, s, &s->sample_ps, s->gbuffer[0], DF_8_8_8_8, NF_UNORM, COMPOSITE_SCALE);
    failed = failed ? failed : put_post_processing(&d, s);
    /* The tonemap and the UI into the frame, then the copy. */
    failed = failed ? failed : put_targets(&d, 1, tonemapped, CB_RGBA8_UNORM);
    failed = failed ? failed : put_depth(&d, s, 0, 0);
    failed = failed ? failed : put_screen_draw(&d, s, &s->tonemap_ps, s->hdr, DF_16_16_16_16, NF_FLOAT, 1.0f);
    failed = failed ? failed : graphics_put_draw(&d, &s->ui_vs, &s->ui_ps, 3);
    failed = failed ? failed : put_targets(&d, 1, display, GRAPHICS_CB_DISPLAY);
    failed = failed ? failed : put_screen_draw(&d, s, &s->sample_ps, s->frame, DF_8_8_8_8, NF_UNORM, COPY_SCALE);
    failed = failed ? failed : graphics_end_frame(&d);
    return failed ? 0 : (uint32_t)(d.at - s->dcb[buffer]);
}

#endif
