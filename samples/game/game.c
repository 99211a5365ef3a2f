/* The sample game: it checks the services that the loader and the runtime
   give every game at start, then ends as its scenario says (scenarios.c):
   the normal game returns 0 when all of them behave, or 100 + the number of
   the first check that failed (see enum check). */
#include "game.h"

#define SDK_VERSION 0x04508101u

__attribute__((used)) const struct process_param game_procparam = {
    .size = sizeof(struct process_param),
    .sdk_version = SDK_VERSION,
    .process_name = "eboot.bin",
};
_Static_assert(sizeof(struct process_param) == 64, "the block is 64 bytes");
_Static_assert(offsetof(struct process_param, sdk_version) == 16, "the SDK version is at byte 16");

struct arguments {
    uint64_t count;
    const char* values[2];
};

/* A pointer table of every relocation the loader applies: image-relative
   (a string, a local function), a defined exported symbol, and imports. */
static const char greeting[] = "sample game";
static int step(int x) { return x + 1; }
__attribute__((visibility("default"))) int game_version(void) { return 3; }
struct pointer_table {
    const char* text;
    int (*step)(int);
    int (*version)(void);
    size_t (*length)(const char*);
    const uint32_t* guard_high; /* a data import with addend 4 */
};
const struct pointer_table game_pointers = {
    greeting, step, game_version, strlen, (const uint32_t*)((const char*)&__stack_chk_guard + 4),
};

static int handlers_run;
static char module_handle; /* stands for the module's __dso_handle */
static void on_exit(void) { ++handlers_run; }
static void on_exit_arg(void* arg) { *(int*)arg += 1; }

static int check_memory(void) {
    unsigned char a[64], b[64];
    memset(a, 0xa5, sizeof a);
    for (size_t i = 0; i < sizeof a; ++i) {
        if (a[i] != 0xa5) {
            return CHECK_MEMSET;
        }
    }
    for (size_t i = 0; i < sizeof b; ++i) {
        b[i] = (unsigned char)i;
    }
    if (memcpy(a, b, sizeof a) != a || a[0] != 0 || a[63] != 63) {
        return CHECK_MEMCPY;
    }
    memmove(a + 1, a, 32); /* overlapping: a[1..32] = 0..31 */
    if (a[0] != 0 || a[1] != 0 || a[32] != 31 || a[33] != 33) {
        return CHECK_MEMMOVE;
    }
    if (memcmp(a, b, 1) != 0 || memcmp(a, b, 3) >= 0 || memcmp(b, a, 3) <= 0) {
        return CHECK_MEMCMP;
    }
    if (strlen(greeting) != sizeof greeting - 1 || strlen("") != 0) {
        return CHECK_STRLEN;
    }
    return 0;
}

void sample_say(const char* text) {
    size_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "0"(1L /* write */), "D"(1L /* standard output */), "S"(text), "d"(length)
                     : "rcx", "r11", "memory");
    (void)result;
}

void sample_say_hex(const char* prefix, uint64_t value) {
    /* One line, one write: a long prefix is cut. */
    char line[96];
    size_t at = 0;
    while (prefix[at] != '\0' && at < sizeof line - 20) {
        line[at] = prefix[at];
        ++at;
    }
    line[at++] = '0';
    line[at++] = 'x';
    int digits = 1;
    while (digits < 16 && (value >> (4 * digits)) != 0) {
        ++digits;
    }
    for (int i = digits - 1; i >= 0; --i) {
        line[at++] = "0123456789abcdef"[(value >> (4 * i)) & 0xf];
    }
    line[at++] = '\n';
    line[at] = '\0';
    sample_say(line);
}

int sample_static(uint64_t* guard, int* object, int (*initialiser)(void)) {
    if (__atomic_load_n((const unsigned char*)guard, __ATOMIC_ACQUIRE) == 0 && __cxa_guard_acquire(guard)) {
        *object = initialiser();
        __cxa_guard_release(guard);
    }
    return *object;
}

static uint64_t answer_guard;
static int answer_object, answer_builds;
static int build_answer(void) {
    ++answer_builds;
    return 42;
}

static int check_static(void) {
    if (sample_static(&answer_guard, &answer_object, build_answer) != 42 ||
        sample_static(&answer_guard, &answer_object, build_answer) != 42 || answer_builds != 1) {
        return CHECK_STATIC;
    }
    /* Released means done, with no owner left in the high half; asking
       again gives 0 (nothing to build). */
    uint64_t* guard = &answer_guard;
    LAUNDER(guard);
    if (*guard != 1 || __cxa_guard_acquire(guard) != 0) {
        return CHECK_STATIC;
    }
    return 0;
}

static int check_native(void) {
    const void* param = sceKernelGetProcParam();
    if (param != &game_procparam || game_procparam.sdk_version != SDK_VERSION) {
        return CHECK_PROCPARAM;
    }
    const struct tls_index index = {LIBC_TLS_MODULE_ID, 4};
    unsigned char* block = __tls_get_addr(&index);
    if (!block || memcmp(block, libc_tls_template + 4, LIBC_TLS_INIT_SIZE - 4) != 0 ||
        block[LIBC_TLS_INIT_SIZE - 4] != 0) {
        return CHECK_MODULE_TLS;
    }
    block[0] = 0x5a; /* the thread's own copy, not the template */
    if (__tls_get_addr(&index) != block || libc_tls_template[4] == 0x5a) {
        return CHECK_MODULE_TLS;
    }
    /* The libc module's own function, called only once the module runs. */
    if (sceSampleGetAnswer(5) != 47) {
        return CHECK_NATIVE_BINDING;
    }
    return 0;
}

/* The main thread's TLS template (PT_TLS): the 8 initialised bytes, then
   the zeroed buffer, which the ABI aligns to 16 bytes (40 bytes in all). */
_Thread_local uint64_t game_tls_word = 0x1122334455667788;
_Thread_local char game_tls_buffer[24];

/* Function imports come first, so that without any binding the first thing
   the game touches is a function (which traps) rather than the canary. */
__attribute__((used)) int game_main(const struct arguments* args, void (*exit_fn)(void)) {
    if (!args || args->count != 1 || !args->values[0] || args->values[1] ||
        strlen(args->values[0]) != 15 || memcmp(args->values[0], "/app0/eboot.bin", 15) != 0) {
        return 100 + CHECK_ARGUMENTS;
    }
    if (exit_fn && atexit(exit_fn) != 0) {
        return 100 + CHECK_EXIT_HANDLER;
    }
    _init_env();
    const uint64_t canary = __stack_chk_guard;

    int failed = check_memory();
    if (failed) {
        return 100 + failed;
    }
    if (atexit(on_exit) != 0 || __cxa_atexit(on_exit_arg, &handlers_run, &module_handle) != 0) {
        return 100 + CHECK_ATEXIT;
    }
    if ((canary & 0xff) != 0 || *game_pointers.guard_high != (uint32_t)(canary >> 32)) {
        return 100 + CHECK_GUARD;
    }

    const struct pointer_table* t = &game_pointers;
    LAUNDER(t);
    if (t->length(t->text) != sizeof greeting - 1 || t->step(41) != 42 || t->version() != 3) {
        return 100 + CHECK_POINTERS;
    }
    if ((failed = check_static()) != 0) {
        return 100 + failed;
    }

    /* Only native mode runs the module initialiser and sets the procparam
       and the module TLS up. */
    if (libc_started && (failed = check_native()) != 0) {
        return 100 + failed;
    }

    if (__stack_chk_guard != canary) {
        __stack_chk_fail();
    }
    return scenario_finish();
}
