/* The hostile scenarios (game.h): a game that hands the graphics driver,
   the compute queues, video out and the command processor what they cannot
   run, and then good work, which must still land. Each prints what came of
   the bad call and of the good work after it as "sample: ..." lines, and
   returns 0 once the good work landed; a failed check prints
   "sample: FAIL <what> 0x..." and returns 100 + CHECK_SCENARIO.

   - HOSTILE_DCB: a submission whose first DCB, and another whose CCB, lie
     at an unmapped address, beside good DCBs that write labels.
   - HOSTILE_COMPUTE: a compute queue whose ring lies at an unmapped
     address, one whose read pointer does, and a good queue after them.
   - HOSTILE_FLIP: a submit-and-flip whose DCB holds a type-1 header before
     the flip request, then a good submit-and-flip.
   - HOSTILE_PACKETS: garbage, an unknown opcode and a SET_BASE of another
     base in a DCB and in a compute ring, each followed by a label write.
   - HOSTILE_MODE: sceVideoOutModeSetAny_ with a size far beyond its
     64-byte record, and with a record at an unmapped address. */
#include "game.h"

#if SAMPLE_SCENARIO >= SCENARIO_HOSTILE_DCB && SAMPLE_SCENARIO <= SCENARIO_HOSTILE_MODE

#define PROT_CPU_GPU_RW 0x33
#define MEMORY_TYPE_WB 3
#define BLOCK_BYTES 0x200000u
/* No mapping reaches this far: the game's bad addresses. */
#define UNMAPPED_ADDRESS 0xF000000000ull
/* The good work's wait: the first submission also waits for the GPU's start. */
#define LAND_WAIT_US 30000000u

/* PM4: a type-3 header of `body` dwords after it; a WRITE_DATA of one
   value to memory (destination select 5). */
#define PM4_TYPE3(opcode, body) (0xC0000000u | (((uint32_t)(body) - 1) << 16) | ((uint32_t)(opcode) << 8))
#define PM4_TYPE1_HEADER 0x40000000u
#define PM4_NOP 0x10
#define PM4_SET_BASE 0x11
#define PM4_WRITE_DATA 0x37
#define PM4_UNKNOWN_OPCODE 0xEE
#define WRITE_DATA_TO_MEMORY 0x500u

/* The block: labels, then DCBs, rings and read pointers, 4 KiB each. */
struct hostile_block {
    volatile uint32_t* labels; /* 16 */
    uint32_t* area;            /* 4 KiB slots from here */
};

__attribute__((unused)) static uint32_t* slot(const struct hostile_block* b, uint32_t index) {
    return b->area + index * 1024u;
}

static int set_up(struct hostile_block* b) {
    int64_t offset = -1;
    int r = sceKernelAllocateDirectMemory(0, 0x100000000ll, BLOCK_BYTES, BLOCK_BYTES, MEMORY_TYPE_WB, &offset);
    EXPECT(r == 0 && offset >= 0, "allocate direct memory", (uint32_t)r);
    void* mapped = 0;
    r = sceKernelMapDirectMemory(&mapped, BLOCK_BYTES, PROT_CPU_GPU_RW, 0, offset, BLOCK_BYTES);
    EXPECT(r == 0 && mapped != 0, "map direct memory", (uint32_t)r);
    memset(mapped, 0, BLOCK_BYTES);
    b->labels = mapped;
    b->area = (uint32_t*)((unsigned char*)mapped + 0x1000);
    return 0;
}

/* Writes a WRITE_DATA of `value` into label `label` at p: 5 dwords. */
__attribute__((unused)) static uint32_t* put_label_write(uint32_t* p, const struct hostile_block* b, uint32_t label, uint32_t value) {
    const uint64_t address = (uint64_t)(uintptr_t)&b->labels[label];
    p[0] = PM4_TYPE3(PM4_WRITE_DATA, 4);
    p[1] = WRITE_DATA_TO_MEMORY;
    p[2] = (uint32_t)address;
    p[3] = (uint32_t)(address >> 32);
    p[4] = value;
    return p + 5;
}

/* Whether label `label` came to `value` in time. */
__attribute__((unused)) static int landed(const struct hostile_block* b, uint32_t label, uint32_t value) {
    const uint64_t start = sceKernelGetProcessTime();
    while (b->labels[label] != value) {
        if (sceKernelGetProcessTime() - start > LAND_WAIT_US) {
            return 0;
        }
        sceKernelUsleep(1000);
    }
    return 1;
}

#if SAMPLE_SCENARIO == SCENARIO_HOSTILE_DCB
static int hostile(struct hostile_block* b) {
    uint32_t* good = slot(b, 0);
    uint32_t* also_good = slot(b, 1);
    const uint32_t good_bytes = (uint32_t)((put_label_write(good, b, 0, 0x1111) - good) * 4);
    const uint32_t also_good_bytes = (uint32_t)((put_label_write(also_good, b, 1, 0x2222) - also_good) * 4);
    void* dcbs[3] = {(void*)(uintptr_t)UNMAPPED_ADDRESS, good, also_good};
    const uint32_t dcb_bytes[3] = {256, good_bytes, also_good_bytes};
    /* The third pair's CCB is not mapped either. */
    void* ccbs[3] = {0, 0, (void*)(uintptr_t)(UNMAPPED_ADDRESS + 0x1000)};
    const uint32_t ccb_bytes[3] = {0, 0, 256};
    int r = sceGnmSubmitCommandBuffers(3, dcbs, dcb_bytes, ccbs, ccb_bytes);
    sample_say_hex("sample: submission with an unmapped DCB and CCB returned ", (uint32_t)r);
    EXPECT(r == 0, "submission", (uint32_t)r);
    EXPECT(landed(b, 0, 0x1111), "the DCB after the unmapped one", b->labels[0]);
    EXPECT(landed(b, 1, 0x2222), "the DCB whose CCB is unmapped", b->labels[1]);
    sample_say("sample: the good command buffers ran\n");
    r = sceGnmSubmitDone();
    EXPECT(r == 0, "submit done", (uint32_t)r);
    return 0;
}
#elif SAMPLE_SCENARIO == SCENARIO_HOSTILE_COMPUTE
static int hostile(struct hostile_block* b) {
    uint32_t* read_pointers = slot(b, 0);
    int vqid = sceGnmMapComputeQueue(0, 0, UNMAPPED_ADDRESS, 1024, &read_pointers[0]);
    sample_say_hex("sample: a ring at an unmapped address mapped as vqueue ", (uint32_t)vqid);
    EXPECT(vqid > 0, "map the unmapped ring", (uint32_t)vqid);
    sceGnmDingDong((uint32_t)vqid, 16);
    sample_say("sample: its doorbell returned\n");
    const int refused = sceGnmMapComputeQueue(0, 1, (uint64_t)(uintptr_t)slot(b, 1), 1024,
                                              (uint32_t*)(uintptr_t)UNMAPPED_ADDRESS);
    sample_say_hex("sample: a read pointer at an unmapped address: ", (uint32_t)refused);
    EXPECT(refused == (int)0x80D17004u, "map with an unmapped read pointer", (uint32_t)refused);

    uint32_t* ring = slot(b, 2);
    const int good = sceGnmMapComputeQueue(1, 0, (uint64_t)(uintptr_t)ring, 1024, &read_pointers[1]);
    EXPECT(good > 0, "map the good ring", (uint32_t)good);
    const uint32_t dwords = (uint32_t)(put_label_write(ring, b, 0, 0x3333) - ring);
    sceGnmDingDong((uint32_t)good, dwords);
    EXPECT(landed(b, 0, 0x3333), "the good ring's write", b->labels[0]);
    const uint64_t start = sceKernelGetProcessTime();
    while (read_pointers[1] != dwords && sceKernelGetProcessTime() - start < LAND_WAIT_US) {
        sceKernelUsleep(1000);
    }
    EXPECT(read_pointers[1] == dwords, "the good ring's read pointer", read_pointers[1]);
    sample_say("sample: the good ring ran\n");
    return 0;
}
#elif SAMPLE_SCENARIO == SCENARIO_HOSTILE_FLIP
#define DISPLAY_WIDTH 256u
#define DISPLAY_HEIGHT 256u
#define PIXEL_FORMAT_A8R8G8B8_SRGB 0x80000000u
#define TILING_LINEAR 1
#define FLIP_MODE_VSYNC 1
#define FLIP_DCB_DWORDS 128u
#define PREPARE_FLIP_HEADER 0xC03E1000u
#define PREPARE_FLIP_FLIP_ONLY 0x68750777u
#define EVENT_FLIP 6

/* A DCB of FLIP_DCB_DWORDS: NOP fillers (or a type-1 header first), then
   the flip request in its last 64 dwords. */
static void write_flip_dcb(uint32_t* dcb, int broken) {
    for (uint32_t i = 0; i < FLIP_DCB_DWORDS - 64; i += 2) {
        dcb[i] = PM4_TYPE3(PM4_NOP, 1);
        dcb[i + 1] = 0;
    }
    if (broken) {
        dcb[0] = PM4_TYPE1_HEADER;
    }
    uint32_t* flip = dcb + FLIP_DCB_DWORDS - 64;
    memset(flip, 0, 64 * 4);
    flip[0] = PREPARE_FLIP_HEADER;
    flip[1] = PREPARE_FLIP_FLIP_ONLY;
}

/* Waits for the flip event of argument `argument`; earlier ones may come first. */
static int wait_flip(uint64_t queue, int64_t argument) {
    const uint64_t start = sceKernelGetProcessTime();
    for (;;) {
        struct sample_kernel_event event;
        int32_t count = 0;
        const uint32_t timeout = LAND_WAIT_US;
        memset(&event, 0, sizeof event);
        const int r = sceKernelWaitEqueue(queue, &event, 1, &count, &timeout);
        EXPECT(r == 0 && count == 1 && event.ident == EVENT_FLIP, "flip event", (uint32_t)r);
        if (event.data >> 16 == argument) {
            return 0;
        }
        EXPECT(sceKernelGetProcessTime() - start < LAND_WAIT_US, "flip event in time", (uint64_t)argument);
    }
}

static int hostile(struct hostile_block* b) {
    /* Two display buffers of 256 KiB in the block's second half. */
    unsigned char* second_half = (unsigned char*)b->labels + BLOCK_BYTES / 2;
    void* display[2] = {second_half, second_half + DISPLAY_WIDTH * DISPLAY_HEIGHT * 4};
    const int32_t video_out = sceVideoOutOpen(255, 0, 0, 0);
    EXPECT(video_out > 0, "video out open", (uint32_t)video_out);
    struct sample_display_attribute attribute;
    int r = sceVideoOutSetBufferAttribute(&attribute, PIXEL_FORMAT_A8R8G8B8_SRGB, TILING_LINEAR, 0, DISPLAY_WIDTH,
                                          DISPLAY_HEIGHT, DISPLAY_WIDTH);
    EXPECT(r == 0, "buffer attribute", (uint32_t)r);
    r = sceVideoOutRegisterBuffers(video_out, 0, display, 2, &attribute);
    EXPECT(r == 0, "register display buffers", (uint32_t)r);
    uint64_t queue = 0;
    r = sceKernelCreateEqueue(&queue, "hostile flips");
    EXPECT(r == 0, "create event queue", (uint32_t)r);
    r = sceVideoOutAddFlipEvent(queue, video_out, 0);
    EXPECT(r == 0, "add flip event", (uint32_t)r);

    /* 20 lost flips: more than the flip queue holds, had they kept its room. */
    uint32_t* dcb = slot(b, 0);
    const uint32_t bytes = FLIP_DCB_DWORDS * 4;
    for (int64_t flip = 1; flip <= 20; ++flip) {
        write_flip_dcb(dcb, 1);
        void* dcbs[1] = {dcb};
        r = sceGnmSubmitAndFlipCommandBuffers(1, dcbs, &bytes, 0, 0, (uint32_t)video_out, (uint32_t)(flip % 2),
                                              FLIP_MODE_VSYNC, flip);
        EXPECT(r == 0, "submit and flip with a broken DCB", (uint32_t)r);
        r = sceGnmSubmitDone();
        EXPECT(r == 0, "submit done", (uint32_t)r);
        if (wait_flip(queue, flip) != 0) {
            return FAILED;
        }
    }
    sample_say("sample: the flips whose packets were skipped came\n");
    write_flip_dcb(dcb, 0);
    void* dcbs[1] = {dcb};
    r = sceGnmSubmitAndFlipCommandBuffers(1, dcbs, &bytes, 0, 0, (uint32_t)video_out, 1, FLIP_MODE_VSYNC, 21);
    EXPECT(r == 0, "good submit and flip", (uint32_t)r);
    if (wait_flip(queue, 21) != 0) {
        return FAILED;
    }
    struct sample_flip_status status;
    memset(&status, 0xff, sizeof status);
    r = sceVideoOutGetFlipStatus(video_out, &status);
    EXPECT(r == 0 && status.flip_arg == 21 && status.current_buffer == 1, "flip status", (uint64_t)status.flip_arg);
    sample_say("sample: the good flip came\n");
    sceKernelDeleteEqueue(queue);
    sceVideoOutClose(video_out);
    return 0;
}
#elif SAMPLE_SCENARIO == SCENARIO_HOSTILE_PACKETS
static int hostile(struct hostile_block* b) {
    /* The DCB: an unknown opcode, a SET_BASE of base 2, then a write; a
       type-1 header ends a second DCB, whose write before it lands. */
    uint32_t* dcb = slot(b, 0);
    uint32_t* p = dcb;
    *p++ = PM4_TYPE3(PM4_UNKNOWN_OPCODE, 2);
    *p++ = 0xDEADBEEF;
    *p++ = 0xDEADBEEF;
    *p++ = PM4_TYPE3(PM4_SET_BASE, 3);
    *p++ = 2;
    *p++ = 0x1000;
    *p++ = 0;
    p = put_label_write(p, b, 0, 0x4444);
    uint32_t* second = slot(b, 1);
    uint32_t* q = put_label_write(second, b, 1, 0x5555);
    *q++ = PM4_TYPE1_HEADER;
    *q++ = 0xDEADBEEF;
    void* dcbs[2] = {dcb, second};
    const uint32_t dcb_bytes[2] = {(uint32_t)((p - dcb) * 4), (uint32_t)((q - second) * 4)};
    int r = sceGnmSubmitCommandBuffers(2, dcbs, dcb_bytes, 0, 0);
    EXPECT(r == 0, "submission", (uint32_t)r);
    EXPECT(landed(b, 0, 0x4444), "the write after the bad packets", b->labels[0]);
    EXPECT(landed(b, 1, 0x5555), "the write before the type-1 header", b->labels[1]);
    sample_say("sample: the DCB ran past its bad packets\n");

    /* The ring: a type-1 header ends its slice; the next slice holds an
       unknown opcode and then a write. */
    uint32_t* read_pointer = slot(b, 2);
    uint32_t* ring = slot(b, 3);
    const int vqid = sceGnmMapComputeQueue(0, 0, (uint64_t)(uintptr_t)ring, 1024, read_pointer);
    EXPECT(vqid > 0, "map the ring", (uint32_t)vqid);
    ring[0] = PM4_TYPE1_HEADER;
    ring[1] = 0xDEADBEEF;
    sceGnmDingDong((uint32_t)vqid, 2);
    uint32_t* at = ring + 2;
    *at++ = PM4_TYPE3(PM4_UNKNOWN_OPCODE, 1);
    *at++ = 0;
    at = put_label_write(at, b, 2, 0x6666);
    sceGnmDingDong((uint32_t)vqid, (uint32_t)(at - ring));
    EXPECT(landed(b, 2, 0x6666), "the ring's write after its garbage", b->labels[2]);
    const uint64_t start = sceKernelGetProcessTime();
    while (*read_pointer != (uint32_t)(at - ring) && sceKernelGetProcessTime() - start < LAND_WAIT_US) {
        sceKernelUsleep(1000);
    }
    EXPECT(*read_pointer == (uint32_t)(at - ring), "the ring's read pointer", *read_pointer);
    sample_say("sample: the ring ran past its garbage\n");
    return 0;
}
#elif SAMPLE_SCENARIO == SCENARIO_HOSTILE_MODE
#define MODE_RECORD_BYTES 64u
static int hostile(struct hostile_block* b) {
    (void)b;
    struct {
        unsigned char record[MODE_RECORD_BYTES];
        unsigned char after[64];
    } mode;
    memset(&mode, 0x5a, sizeof mode);
    int r = sceVideoOutModeSetAny_(mode.record, 0x10000000u);
    sample_say_hex("sample: sceVideoOutModeSetAny_ of 0x10000000 bytes returned ", (uint32_t)r);
    EXPECT(r == 0, "mode set any", (uint32_t)r);
    const uint32_t* size = (const uint32_t*)(const void*)mode.record;
    EXPECT(*size == 0x10000000u && mode.record[4] == 0xff && mode.record[MODE_RECORD_BYTES - 1] == 0xff,
           "the record filled", *size);
    for (uint32_t i = 0; i < sizeof mode.after; ++i) {
        EXPECT(mode.after[i] == 0x5a, "the bytes after the record", i);
    }
    r = sceVideoOutModeSetAny_((void*)(uintptr_t)UNMAPPED_ADDRESS, MODE_RECORD_BYTES);
    sample_say_hex("sample: sceVideoOutModeSetAny_ at an unmapped address returned ", (uint32_t)r);
    EXPECT(r == (int)0x80290002u, "mode set any at an unmapped address", (uint32_t)r);
    r = sceVideoOutModeSetAny_(mode.after, 16);
    EXPECT(r == 0 && mode.after[15] == 0xff && mode.after[16] == 0x5a, "a good record", (uint32_t)r);
    sample_say("sample: the record kept to its size\n");
    return 0;
}
#endif

int scenario_hostile(void) {
    struct hostile_block b;
    int failed = set_up(&b);
    return failed ? failed : hostile(&b);
}
#endif
