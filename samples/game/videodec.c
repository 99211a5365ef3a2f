/* The video decoding scenario (SCENARIO_VIDEODEC, game.h): the game sizes a
   decoder, creates it, decodes a short stream of its own into NV12 pictures,
   checks their layout, timestamps, user values and a few luma samples, then
   drains and deletes the decoder. */
#include "game.h"

#if SAMPLE_SCENARIO == SCENARIO_VIDEODEC
#include "videodec_stream.h"

/* Feeds a built-in stream to the decoder one unit at a time and checks what comes back. One
   configuration goes to the resource query and then, with the query's result, to creation; the
   control block filled there is passed to each later call. Pictures from both the decode loop and
   the flush loop land in one static buffer, so each is checked before the next call can overwrite
   it. A running picture count ties the loops together: it gives the expected timestamp and must
   end equal to the number of units. */
struct vdec_config {
    uint64_t size;
    uint64_t reserved0;
    uint32_t profile;
    int32_t max_width, max_height, reference_frames;
    uint64_t reserved1;
};
/* Six 8-byte fields and two 4-byte ones make 56 bytes, the value the caller stores in size before
   the query. */
struct vdec_resources {
    uint64_t size, cpu_memory, cpu_gpu_memory, memory_size, reserved, frame_size;
    uint32_t alignment, padding;
};
struct vdec_control {
    uint64_t size;
    void* decoder;
    uint64_t version;
};
struct vdec_input {
    uint64_t size;
    const void* data;
    uint64_t bytes, pts, dts, user;
};
struct vdec_buffer {
    uint64_t size;
    void* address;
    uint64_t bytes;
};
/* The fields add up to 112 bytes, extra included; size must follow any change to them. */
struct vdec_picture {
    uint64_t size, has_picture;
    uint32_t width, pitch, height, reserved;
    uint64_t pts, user;
    uint8_t extra[64];
};

int sceVideodecQueryResourceInfo(const struct vdec_config* config, struct vdec_resources* out);
int sceVideodecCreateDecoder(const struct vdec_config* config, const struct vdec_resources* resources,
                             struct vdec_control* out);
int sceVideodecDecode(struct vdec_control* control, const struct vdec_input* input, const struct vdec_buffer* buffer,
                      struct vdec_picture* out);
int sceVideodecFlush(struct vdec_control* control, const struct vdec_buffer* buffer, struct vdec_picture* out);
int sceVideodecDeleteDecoder(struct vdec_control* control);

#define PITCH 64 /* the width rounded up to 64 */
/* NV12 holds a full-height luma plane and a half-height interleaved chroma plane at the same
   pitch, hence height * 3 / 2 rows. */
static uint8_t picture_bytes[PITCH * sample_stream_HEIGHT * 3 / 2];

/* Decoded luma may differ from the pattern by up to 8 either way, both ends included. */
static int near(int got, int want) { return got >= want - 8 && got <= want + 8; }

/* A delivered picture: the test pattern's luma is x * 2 + y + 9 * frame. */
static int check_picture(const struct vdec_picture* p, uint64_t frame) {
    EXPECT(p->width == sample_stream_WIDTH && p->pitch == PITCH && p->height == sample_stream_HEIGHT, "layout",
           ((uint64_t)p->pitch << 32) | p->height);
    /* The frame number counts delivered pictures, so this also checks that they arrive in
       timestamp order from 0, without gaps or repeats. */
    EXPECT(p->pts == frame, "pts", p->pts);
    EXPECT(p->user == 0x5000 + frame, "user value", p->user);
    const int samples[][2] = {{0, 0}, {10, 5}, {30, 20}};
    for (unsigned i = 0; i < sizeof samples / sizeof samples[0]; ++i) {
        const int x = samples[i][0], y = samples[i][1];
        const int got = picture_bytes[y * PITCH + x];
        /* Rows are PITCH bytes apart, not the width. At x 30, y 20 of frame 3 the pattern gives 60
           + 20 + 27 = 107, so 99 to 115 passes. */
        EXPECT(near(got, (x * 2 + y + 9 * (int)frame) & 0xff), "luma", ((uint64_t)frame << 32) | (uint32_t)got);
    }
    sample_say_hex("sample: picture ", frame);
    return 0;
}

int scenario_videodec(void) {
    struct vdec_config config = {40, 0, 150, sample_stream_WIDTH, sample_stream_HEIGHT, 2, 0};
    struct vdec_resources resources;
    memset(&resources, 0, sizeof resources);
    resources.size = 56;
    int got = sceVideodecQueryResourceInfo(&config, &resources);
    EXPECT(got == 0, "query", (uint32_t)got);
    EXPECT(resources.frame_size == 256 * 32 * 3 / 2 + 0x4000, "frame size", resources.frame_size);
    struct vdec_control control = {24, 0, 0};
    got = sceVideodecCreateDecoder(&config, &resources, &control);
    EXPECT(got == 0 && control.decoder != 0, "create", (uint32_t)got);

    const struct vdec_buffer buffer = {24, picture_bytes, sizeof picture_bytes};
    struct vdec_picture picture;
    memset(&picture, 0, sizeof picture);
    picture.size = 112;
    /* The data pointer is valid and only the byte count is zero, so the refusal expected below
       concerns the length alone. */
    const struct vdec_input empty = {48, sample_stream_bytes, 0, 0, 0, 0};
    got = sceVideodecDecode(&control, &empty, &buffer, &picture);
    EXPECT((uint32_t)got == 0x80C10009u, "empty unit", (uint32_t)got);

    uint64_t pictures = 0, offset = 0;
    for (unsigned i = 0; i < sample_stream_UNITS; ++i) {
        const struct vdec_input input = {48, sample_stream_bytes + offset, sample_stream_sizes[i],
                                         sample_stream_pts[i], sample_stream_pts[i], 0x5000 + sample_stream_pts[i]};
        offset += sample_stream_sizes[i];
        got = sceVideodecDecode(&control, &input, &buffer, &picture);
        EXPECT(got == 0, "decode", (uint32_t)got);
        /* A successful decode need not deliver a picture; the count advances only when one is
           there. */
        if (picture.has_picture && check_picture(&picture, pictures++)) {
            return FAILED;
        }
    }
    /* Each flush hands out at most one held-back picture, and the first without one ends the
       drain. */
    for (;;) {
        got = sceVideodecFlush(&control, &buffer, &picture);
        EXPECT(got == 0, "flush", (uint32_t)got);
        if (!picture.has_picture) {
            break;
        }
        if (check_picture(&picture, pictures++)) {
            return FAILED;
        }
    }
    EXPECT(pictures == sample_stream_UNITS, "pictures", pictures);
    got = sceVideodecDeleteDecoder(&control);
    EXPECT(got == 0 && control.decoder == 0, "delete", (uint32_t)got);
    sample_say("sample: video decoded\n");
    return 0;
}
#endif
