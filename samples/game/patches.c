/* The patch scenario: code and data of the shapes the runtime's start-up
   patches look for, and game code that shows what they did:
   - a pointer that a patch file may replace (rebased to the image), whose
     text the game prints as "sample: text is ...";
   - the player record and the save block that the cheats hold, found
     through the player table set-up, the three player field reads, the
     save-data copy and the grolm record reads;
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
    return run_state();
}

#else

int scenario_patches(void) { return 0; }

#endif
