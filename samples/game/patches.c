/* The patch scenario: code and data of the shapes the runtime's start-up
   patches look for, and game code that shows what they did:
   - a pointer that a patch file may replace (rebased to the image), whose
     text the game prints as "sample: text is ...";
   - the player record and the save block that the cheats hold, found
     through the player table set-up, the three player field reads, the
     save-data copy and the grolm record reads;
   - a camera aspect and the layout camera set-up of the aspect patch: the
     game prints the aspects they give ("sample: aspects camera 0x...");
   - the render thread's spin loop on a GPU label, which another game thread
     advances here: the game checks that the loop ends with the label past
     its value and with its vector and red-zone values kept, and prints how
     often it spun (none once the loop sleeps instead);
   - the main menu's mode variable of the game-state tracker: the game sets
     the mode through sample_set_mode (the searched set-up) and opens the
     files of the title screen, the main menu, a versus menu and a stage, so
     that the tracker's "[state] ..." lines follow the variable. */
#include "game.h"

#if SAMPLE_SCENARIO == SCENARIO_PATCHES

#define FAILED (100 + CHECK_SCENARIO)

/* The mode, two words the menu clears with it, and the menu record read at
   byte 0x1d0. */
__attribute__((visibility("hidden"))) int32_t sample_mode = -1;
__attribute__((visibility("hidden"))) int32_t sample_mode_cursor = 7;
__attribute__((visibility("hidden"))) int32_t sample_mode_page = 7;
__attribute__((visibility("hidden"))) uint32_t sample_menu[0x1d4 / 4] = {[0x1d0 / 4] = 0x3e1};

/* int sample_set_mode(int mode): the main menu's mode set-up, instruction
   for instruction the shape the tracker searches; returns the word at
   byte 0x1d0 of the menu record. */
__attribute__((visibility("hidden"))) int sample_set_mode(int mode);
__asm__(".text\n"
        ".type sample_set_mode, @function\n"
        "sample_set_mode:\n"
        "    mov %edi, %eax\n"
        "    lea sample_mode(%rip), %rcx\n"
        "    mov %eax, (%rcx)\n"
        "    lea sample_mode_cursor(%rip), %rax\n"
        "    movl $0, (%rax)\n"
        "    lea sample_mode_page(%rip), %rcx\n"
        "    movl $0, (%rcx)\n"
        "    lea sample_menu(%rip), %rdx\n"
        "    mov 0x1d0(%rdx), %eax\n"
        "    ret\n"
        ".size sample_set_mode, . - sample_set_mode\n");

/* The pointer has an image-relative relocation; a patch file writes the
   address of sample_patch_text over it, as the image at another base. */
static const char original_text[] = "original";
__attribute__((visibility("hidden"), used)) const char sample_patch_text[] = "patched";
__attribute__((visibility("hidden"))) const char* sample_patch_pointer = original_text;

static void say_text(void) {
    char line[64] = "sample: text is ";
    size_t at = strlen(line);
    for (const char* p = sample_patch_pointer; *p && at < sizeof line - 2; ++p) {
        line[at++] = *p;
    }
    line[at++] = '\n';
    line[at] = '\0';
    sample_say(line);
}

/* The cheats' targets: the player record (at least 212 bytes) and the save
   block (at least 31,724 bytes, its grolm records from byte 1452 on). */
__attribute__((visibility("hidden"), aligned(16))) uint32_t sample_player[0x200 / 4];
__attribute__((visibility("hidden"), aligned(16))) unsigned char sample_save[32768];

/* void sample_player_setup(void): the player table set-up, which the game
   runs; it clears the record's word at byte 0x100. */
__attribute__((visibility("hidden"))) void sample_player_setup(void);
__asm__(".text\n"
        ".type sample_player_setup, @function\n"
        "sample_player_setup:\n"
        "    push %rbp\n"
        "    mov %rsp, %rbp\n"
        "    push %r15\n"
        "    push %r14\n"
        "    push %r13\n"
        "    push %r12\n"
        "    push %rbx\n"
        "    push %rax\n"
        "    lea sample_player(%rip), %r12\n"
        "    movl $0, 0x100(%r12)\n"
        "    pop %rax\n"
        "    pop %rbx\n"
        "    pop %r12\n"
        "    pop %r13\n"
        "    pop %r14\n"
        "    pop %r15\n"
        "    pop %rbp\n"
        "    ret\n"
        ".size sample_player_setup, . - sample_player_setup\n");

/* The player field reads, the save-data copy and the grolm record reads of
   the game's first build variant. They stand for code the game runs
   elsewhere; here nothing calls them (their branches and calls have zero
   displacements). */
__asm__(".text\n"
        ".type sample_cheat_shapes, @function\n"
        "sample_cheat_shapes:\n"
        /* player field reads */
        "    .byte 0x48,0x8b,0x83,0x18,0x08,0x00,0x00, 0xc5,0xfa,0x10,0x40,0x34, 0xc5,0xfa,0x59,0x05,0,0,0,0\n"
        "    .byte 0x4c,0x89,0xf7, 0xe8,0,0,0,0\n"
        "    .byte 0x48,0x8b,0x83,0x18,0x08,0x00,0x00, 0x83,0x78,0x48,0x00, 0x0f,0x84,0,0,0,0\n"
        "    .byte 0xf7,0x83,0x3c,0x06,0x00,0x00,0x00,0x10,0x10,0x00, 0x0f,0x85,0,0,0,0\n"
        "    .byte 0xc5,0xfa,0x10,0x50,0x38, 0xc5,0xfa,0x10,0x8b,0x60,0x09,0x00,0x00\n"
        "    .byte 0xc5,0xfa,0x10,0x83,0x64,0x09,0x00,0x00, 0xc5,0xf8,0x2e,0xc1, 0xc5,0xe0,0x57,0xdb, 0x77,0x08\n"
        "    .byte 0xc5,0xf2,0x5e,0x9b,0x68,0x09,0x00,0x00, 0xc5,0xf8,0x2e,0xda, 0x76,0x31, 0xc5,0xf2,0x58,0x48,0x3c\n"
        /* save-data copy: its lea names the save block */
        "    mov %rdi, %r14\n"
        "    lea sample_save(%rip), %rbx\n"
        "    .byte 0x8b,0x83,0x80,0x46,0x0d,0x00, 0x41,0x89,0x46,0x0c\n"
        "    .byte 0x8a,0x83,0xb0,0x46,0x0d,0x00, 0x41,0x88,0x46,0x0a\n"
        "    .byte 0x8a,0x83,0xf4,0x46,0x0d,0x00, 0x41,0x88,0x46,0x0b\n"
        "    .byte 0x8b,0x83,0xc0,0x46,0x0d,0x00, 0x41,0x89,0x46,0x10\n"
        "    .byte 0x48,0x8d,0xbb,0x88,0x00,0x00,0x00, 0xe8,0,0,0,0\n"
        /* grolm record reads */
        "    mov %rdi, %r15\n"
        "    lea sample_save(%rip), %r12\n"
        "    .byte 0x49,0x83,0xc4,0x10, 0x49,0x81,0xc7,0x24,0x05,0x00,0x00, 0x31,0xdb, 0x45,0x31,0xf6\n"
        "    .byte 0x48,0x63,0xc6, 0x8a,0x44,0x07,0x04, 0xc3, 0x0f,0x1f,0x84,0x00,0x00,0x00,0x00,0x00\n"
        "    .byte 0x55, 0x48,0x89,0xe5, 0x41,0x56, 0x53, 0x48,0x89,0xfb, 0x83,0x3b,0x08\n"
        "    ud2\n"
        ".size sample_cheat_shapes, . - sample_cheat_shapes\n");

/* float sample_camera_aspect(void): a camera's hard-coded 16:9.
   float sample_layout_aspect(const void* layout): the layout camera set-up,
   giving the aspect it broadcasts into xmm11 from byte 0x29c. */
__attribute__((visibility("hidden"))) float sample_camera_aspect(void);
__attribute__((visibility("hidden"))) float sample_layout_aspect(const void* layout);
__asm__(".text\n"
        ".type sample_camera_aspect, @function\n"
        "sample_camera_aspect:\n"
        "    mov $0x3fe38e39, %eax\n"
        "    vmovd %eax, %xmm0\n"
        "    ret\n"
        ".size sample_camera_aspect, . - sample_camera_aspect\n"
        ".type sample_layout_aspect, @function\n"
        "sample_layout_aspect:\n"
        "    push %rbp\n"
        "    mov %rsp, %rbp\n"
        "    push %rbx\n"
        "    push %rax\n"
        "    mov %rdi, %rbx\n"
        "    vbroadcastss 0x2a0(%rbx), %xmm9\n"
        "    vbroadcastss 0x2a4(%rbx), %xmm10\n"
        "    vbroadcastss 0x298(%rbx), %xmm2\n"
        "    vbroadcastss 0x29c(%rbx), %xmm11\n"
        "    vmovaps %xmm11, %xmm0\n"
        "    add $8, %rsp\n"
        "    pop %rbx\n"
        "    pop %rbp\n"
        "    ret\n"
        ".size sample_layout_aspect, . - sample_layout_aspect\n");

#define LAYOUT_ASPECT_AT 0x29c
#define LAYOUT_BYTES 0x2a8

static uint32_t bits_of(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

static uint32_t layout_aspect_of(uint32_t stored) {
    unsigned char layout[LAYOUT_BYTES] __attribute__((aligned(16)));
    memset(layout, 0, sizeof layout);
    memcpy(layout + LAYOUT_ASPECT_AT, &stored, 4);
    return bits_of(sample_layout_aspect(layout));
}

/* The camera's aspect, then the layout camera's for a stored 16:9 and a
   stored 4:3, as float bits. */
/* Read from data, so that no 16:9 immediate of the game's own C code is
   among the camera aspects that the patch replaces. */
static const volatile uint32_t stored_aspects[2] = {0x3fe38e39 /* 16:9 */, 0x3faaaaab /* 4:3 */};

static void say_aspects(void) {
    sample_say_hex("sample: aspects camera ", bits_of(sample_camera_aspect()));
    sample_say_hex("sample: aspects layout 16:9 ", layout_aspect_of(stored_aspects[0]));
    sample_say_hex("sample: aspects layout 4:3 ", layout_aspect_of(stored_aspects[1]));
}

/* The held player fields (byte offsets in the record) and the grolm
   records of the save block. */
#define PLAYER_BREATH 52
#define PLAYER_DAMAGE_A 56
#define PLAYER_DAMAGE_B 60
#define PLAYER_DAMAGE_FLAG 72
#define GROLM_FIRST 1452
#define GROLM_BYTES 1316
#define GROLM_COUNT 23
#define GROLM_NEVER 11

static uint32_t player_word(unsigned at) {
    return __atomic_load_n(&sample_player[at / 4], __ATOMIC_RELAXED);
}

/* The game writes its own values into the held fields, again and again;
   with the cheats on, the runtime's holder puts its values back each time
   (the game waits up to a second for the first round). Prints how many rounds were
   put back, then the fields as they end. */
static void run_cheats(void) {
    for (unsigned n = 1; n <= GROLM_COUNT; ++n) {
        unsigned char* record = sample_save + GROLM_FIRST + (n - 1) * GROLM_BYTES;
        memcpy(record, &n, 4);
        memset(record + 4, 0, 4);
    }
    const unsigned fields[] = {PLAYER_BREATH, PLAYER_DAMAGE_A, PLAYER_DAMAGE_B, PLAYER_DAMAGE_FLAG};
    unsigned restored = 0;
    for (unsigned round = 0; round < 5; ++round) {
        for (unsigned i = 0; i < 4; ++i) {
            __atomic_store_n(&sample_player[fields[i] / 4], 0x100 + round, __ATOMIC_RELAXED);
        }
        /* Once a round was not put back within a second, the cheats are
           off: the later rounds do not wait. */
        const int waits = round == restored ? 200 : 0;
        for (int wait = 0; wait < waits; ++wait) {
            if (player_word(PLAYER_BREATH) != 0x100 + round && player_word(PLAYER_DAMAGE_FLAG) != 0x100 + round) {
                ++restored;
                break;
            }
            sceKernelUsleep(5000);
        }
    }
    sample_say_hex("sample: cheats rounds put back ", restored);
    sample_say_hex("sample: cheats breath ", player_word(PLAYER_BREATH));
    sample_say_hex("sample: cheats damage ", player_word(PLAYER_DAMAGE_A));
    sample_say_hex("sample: cheats guard ", player_word(PLAYER_DAMAGE_B));
    sample_say_hex("sample: cheats flag ", player_word(PLAYER_DAMAGE_FLAG));
    unsigned unlocked = 0;
    uint32_t never = 0;
    for (unsigned n = 1; n <= GROLM_COUNT; ++n) {
        uint32_t flags;
        memcpy(&flags, sample_save + GROLM_FIRST + (n - 1) * GROLM_BYTES + 4, 4);
        if (n == GROLM_NEVER) {
            never = flags;
        } else if (flags == 0x01010101) {
            ++unlocked;
        }
    }
    sample_say_hex("sample: cheats grolm unlocked ", unlocked);
    sample_say_hex("sample: cheats grolm 11 ", never);
}

/* uint64_t sample_label_loop(const uint64_t* label, const void* record,
                               const void* sentinels, void* out):
   spins until the label's low 32 bits reach the value at record + 0xe7d0,
   keeping ymm9 and ymm8 (from sentinels), a word in the red zone at
   [rsp-8] and its spin counter at [rbp-0x40]; stores the four to out and
   returns the label word. */
__attribute__((visibility("hidden"))) uint64_t sample_label_loop(const volatile uint64_t* label, const void* record,
                                                              const void* sentinels, void* out);
__asm__(".text\n"
        ".type sample_label_loop, @function\n"
        "sample_label_loop:\n"
        "    .byte 0x55,0x48,0x89,0xe5\n" /* push rbp; mov rbp, rsp */
        "    .byte 0x41,0x54,0x41,0x55,0x41,0x57\n" /* push r12; push r13; push r15 */
        "    .byte 0x49,0x89,0xf4,0x49,0x89,0xcd,0x45,0x31,0xff\n" /* mov r12,rsi; mov r13,rcx; xor r15d,r15d */
        "    .byte 0xc5,0x7e,0x6f,0x0a\n" /* vmovdqu ymm9, [rdx] */
        "    .byte 0xc5,0x7e,0x6f,0x42,0x20\n" /* vmovdqu ymm8, [rdx+0x20] */
        "    .byte 0x48,0xb8,0x78,0x56,0x34,0x12,0xed,0x5e,0xed,0x5e\n" /* mov rax, kRedZoneSentinel */
        "    .byte 0x48,0x89,0x44,0x24,0xf8\n" /* mov [rsp-8], rax */
        "    .byte 0xc7,0x85,0xc0,0xff,0xff,0xff,0x00,0x00,0x00,0x00\n" /* mov dword [rbp-0x40], 0 */
        "    .byte 0x48,0x89,0xf8\n" /* mov rax, rdi */
        "    .byte 0x48,0x8b,0x10,0x43,0x8b,0x8c,0x3c,0xd0,0xe7,0x00,0x00,0xeb,0x0b,0x66,0x90\n" /* mov rdx,[rax]; mov ecx,[r12+r15+0xe7d0]; jmp test; nop */
        "    .byte 0xff,0x85,0xc0,0xff,0xff,0xff,0x48,0x8b,0x10,0x39,0xca,0x78,0xf3\n" /* again: inc dword [rbp-0x40]; mov rdx,[rax]; test: cmp edx,ecx; js again */
        "    .byte 0xc4,0x41,0x7e,0x7f,0x4d,0x00\n" /* vmovdqu [r13], ymm9 */
        "    .byte 0xc4,0x41,0x7e,0x7f,0x45,0x20\n" /* vmovdqu [r13+0x20], ymm8 */
        "    .byte 0x48,0x8b,0x44,0x24,0xf8,0x49,0x89,0x45,0x40\n" /* mov rax,[rsp-8]; mov [r13+0x40],rax */
        "    .byte 0x8b,0x85,0xc0,0xff,0xff,0xff,0x41,0x89,0x45,0x48\n" /* mov eax,[rbp-0x40]; mov [r13+0x48],eax */
        "    .byte 0x48,0x89,0xd0\n" /* mov rax, rdx */
        "    .byte 0xc5,0xf8,0x77\n" /* vzeroupper */
        "    .byte 0x41,0x5f,0x41,0x5d,0x41,0x5c,0x5d,0xc3\n" /* pop r15; pop r13; pop r12; pop rbp; ret */
        ".size sample_label_loop, . - sample_label_loop\n");

#define LABEL_VALUE_AT 0xe7d0
#define LABEL_AWAITED 40
#define LABEL_LAST 60
#define RED_ZONE_SENTINEL 0x5eed5eed12345678ull

static volatile uint64_t sample_label;
static uint32_t label_record[LABEL_VALUE_AT / 4 + 1];

/* Another thread stands for the GPU: after 20 ms it advances the label by
   one every millisecond, past the awaited value. */
static void* advance_label(void* argument) {
    (void)argument;
    sceKernelUsleep(20000);
    for (uint64_t v = 1; v <= LABEL_LAST; ++v) {
        __atomic_store_n(&sample_label, v, __ATOMIC_RELEASE);
        sceKernelUsleep(1000);
    }
    return 0;
}

static int run_label_wait(void) {
    static const unsigned char sentinels[64] __attribute__((aligned(32))) = {
        0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x10,
        0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f, 0x1e,
        0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0, 0x01, 0x12,
        0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89, 0x9a, 0xab, 0xbc, 0xcd, 0xde, 0xef, 0xf1, 0x02, 0x13,
    };
    unsigned char out[0x50] __attribute__((aligned(32)));
    memset(out, 0, sizeof out);
    label_record[LABEL_VALUE_AT / 4] = LABEL_AWAITED;
    void* attr = 0;
    void* thread = 0;
    int r = scePthreadAttrInit(&attr);
    if (r == 0) {
        r = scePthreadCreate(&thread, &attr, advance_label, 0, "label writer");
    }
    if (r != 0) {
        sample_say_hex("sample: FAIL label writer ", (uint32_t)r);
        return FAILED;
    }
    const uint64_t word = sample_label_loop(&sample_label, label_record, sentinels, out);
    scePthreadJoin(thread, 0);
    scePthreadAttrDestroy(&attr);
    uint64_t red_zone;
    uint32_t spins;
    memcpy(&red_zone, out + 0x40, 8);
    memcpy(&spins, out + 0x48, 4);
    if ((int32_t)((uint32_t)word - LABEL_AWAITED) < 0 || word > LABEL_LAST) {
        sample_say_hex("sample: FAIL label word ", word);
        return FAILED;
    }
    if (memcmp(out, sentinels, sizeof sentinels) != 0) {
        sample_say("sample: FAIL label vectors 0x0\n");
        return FAILED;
    }
    if (red_zone != RED_ZONE_SENTINEL) {
        sample_say_hex("sample: FAIL label red zone ", red_zone);
        return FAILED;
    }
    sample_say("sample: label reached, vectors and red zone kept\n");
    sample_say_hex("sample: label spins ", spins);
    return 0;
}

#define O_READ 0

static int open_close(const char* path) {
    const int fd = sceKernelOpen(path, O_READ, 0);
    if (fd < 0) {
        sample_say_hex("sample: FAIL open ", (uint32_t)fd);
        return FAILED;
    }
    sceKernelClose(fd);
    return 0;
}

/* The versus mode: number 2 of the main menu's modes. */
#define MODE_VERSUS 2

static int run_state(void) {
    if (open_close("/app0/data/mn_title.pac") || open_close("/app0/data/mn_main.pac")) {
        return FAILED;
    }
    const int menu = sample_set_mode(MODE_VERSUS);
    if (menu != 0x3e1 || sample_mode != MODE_VERSUS || sample_mode_cursor != 0 || sample_mode_page != 0) {
        sample_say_hex("sample: FAIL mode set-up ", (uint32_t)menu);
        return FAILED;
    }
    sample_say("sample: mode set to versus\n");
    if (open_close("/app0/data/mn_vs.pac") || open_close("/app0/stage/map03.pac")) {
        return FAILED;
    }
    return 0;
}

int scenario_patches(void) {
    say_text();
    sample_player[0x100 / 4] = 5;
    sample_player_setup();
    if (sample_player[0x100 / 4] != 0) {
        sample_say("sample: FAIL player set-up 0x0\n");
        return FAILED;
    }
    say_aspects();
    run_cheats();
    if (run_label_wait()) {
        return FAILED;
    }
    return run_state();
}

#else

int scenario_patches(void) { return 0; }

#endif
