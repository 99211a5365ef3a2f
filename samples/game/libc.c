/* The game's own libc module, linked into the image as the console links the
   game's libc: the loader runs its initialiser before the entry, binds the
   memset import to libc_memset when the runtime has no memset of its own (and
   sceSampleGetAnswer, which no runtime library knows, to libc_get_answer), and
   serves its TLS block (module id 2) through __tls_get_addr. */
#include "game.h"

int libc_started;

/* The whole block lies in the template so that it stays inside one segment;
   only the first LIBC_TLS_INIT_SIZE bytes are copied into a thread's block. */
const unsigned char libc_tls_template[LIBC_TLS_TOTAL_SIZE] = {
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
};

#if SAMPLE_SCENARIO == SCENARIO_INIT3
#define MODULE_START_RESULT 3
#else
#define MODULE_START_RESULT 0
#endif

/* Called with three zero arguments; non-zero stops the loader. */
__attribute__((visibility("default"))) int module_start(size_t args, const void* argp, void* reserved) {
    (void)args;
    (void)argp;
    (void)reserved;
#if SAMPLE_SCENARIO == SCENARIO_TRAP_INIT
    /* The runtime stops here, inside this module and before the entry. */
    if (sceSampleNotAFunction(SAMPLE_TRAP_INIT_ARGUMENT) != 0) {
        return 1;
    }
#endif
    libc_started = 1;
    return MODULE_START_RESULT;
}

int libc_get_answer(int offset) { return 42 + offset; }

void* libc_memset(void* dst, int value, size_t size) {
    unsigned char* p = dst;
    while (size-- > 0) {
        *p++ = (unsigned char)value;
    }
    return dst;
}
