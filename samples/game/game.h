/* What the sample game imports from the console's libraries, what its own
   libc module (libc.c) provides to the rest of the game, and the variants it
   is built in. */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* Build variants, chosen with -DSAMPLE_SCENARIO=SCENARIO_...: each runs the
   same checks, then ends its own way (scenarios.c, libc.c). */
#define SCENARIO_NORMAL 0    /* returns 0; holds a call of an unbound import it never makes */
#define SCENARIO_EXIT7 1     /* exit handlers of two modules, __cxa_finalize, then exit(7) */
#define SCENARIO_TRAP 2      /* calls the unbound import from the game's code */
#define SCENARIO_TRAP_INIT 3 /* calls it from the libc module's initialiser */
#define SCENARIO_INIT3 4     /* the libc module's initialiser returns 3 */
#define SCENARIO_GUARD 5     /* re-enters the initialiser of a function-local static */
#define SCENARIO_INT3 6      /* executes int3 at sample_int3_site */
#define SCENARIO_UD2 7       /* executes ud2 at sample_ud2_site */
#define SCENARIO_NO_DATA 8   /* reads the unbound data import sceSampleNoData at sample_no_data_site */
#define SCENARIO_SPIN 9      /* spins at sample_spin_site for ever */
#define SCENARIO_SLEEP 10    /* sleeps 2 s in the nanosleep system call, then returns 0 */
#ifndef SAMPLE_SCENARIO
#define SAMPLE_SCENARIO SCENARIO_NORMAL
#endif

/* The first argument of each call of the unbound import, for the trap report. */
#define SAMPLE_TRAP_ARGUMENT 0x7e57ca11u
#define SAMPLE_TRAP_INIT_ARGUMENT 0x1417ca11u
/* What the spinning game keeps in rdi, for the thread dump. */
#define SAMPLE_SPIN_MARKER 0x5a17c0de

/* The game returns 0, or 100 + the number of the first check that failed. */
enum check {
    CHECK_ARGUMENTS = 1, /* argument block {1, "/app0/eboot.bin", null} */
    CHECK_EXIT_HANDLER,  /* atexit(exit_fn) */
    CHECK_MEMSET,
    CHECK_MEMCPY,
    CHECK_MEMMOVE,
    CHECK_MEMCMP,
    CHECK_STRLEN,
    CHECK_ATEXIT,         /* atexit and __cxa_atexit accept handlers */
    CHECK_GUARD,          /* the canary's lowest byte is 0, and reads through addends agree */
    CHECK_POINTERS,       /* relocated pointer table */
    CHECK_STATIC,         /* a function-local static is built once, its guard then reads done */
    CHECK_PROCPARAM,      /* native mode: sceKernelGetProcParam gives our block */
    CHECK_MODULE_TLS,     /* native mode: __tls_get_addr serves the libc module's block */
    CHECK_NATIVE_BINDING, /* native mode: sceSampleGetAnswer reaches libc_get_answer */
    CHECK_SCENARIO,       /* the scenario's own end did not stop the game */
};

/* Hides a value from the optimiser, so that the memory behind it is read and
   a branch on it stays. */
#define LAUNDER(p) __asm__("" : "+r"(p))

/* libc */
void* memset(void* dst, int value, size_t size);
void* memcpy(void* dst, const void* src, size_t size);
void* memmove(void* dst, const void* src, size_t size);
int memcmp(const void* a, const void* b, size_t size);
size_t strlen(const char* text);
int atexit(void (*handler)(void));
int __cxa_atexit(void (*handler)(void*), void* arg, void* module_handle);
_Noreturn void exit(int status);
void __cxa_finalize(void* module_handle);
void _init_env(void);
/* The guard is 64 bits; its first byte is non-zero once the object is built. */
int __cxa_guard_acquire(uint64_t* guard);
void __cxa_guard_release(uint64_t* guard);

/* libkernel */
extern uint64_t __stack_chk_guard;
_Noreturn void __stack_chk_fail(void);
struct tls_index {
    uint64_t module_id;
    uint64_t offset;
};
void* __tls_get_addr(const struct tls_index* index);
void* sceKernelGetProcParam(void);

/* libSceSample: console functions no library of the runtime provides. The
   first is never bound; the second falls back to the libc module's
   libc_get_answer through a native binding. */
long sceSampleNotAFunction(uint64_t argument);
int sceSampleGetAnswer(int offset);
/* A data import that nothing binds: it stays a page without access. */
extern const uint64_t sceSampleNoData;

/* The game's libc module. */
#define LIBC_TLS_MODULE_ID 2
#define LIBC_TLS_INIT_SIZE 16
#define LIBC_TLS_TOTAL_SIZE 32
extern const unsigned char libc_tls_template[LIBC_TLS_TOTAL_SIZE];
extern int libc_started; /* set by its initialiser, which runs only in native mode */
int libc_get_answer(int offset); /* 42 + offset */

/* Writes a line to standard output with the write system call: the game has
   no file library. */
void sample_say(const char* text);
/* sample_say of prefix, then value as "0x" and lowercase hex digits, then a
   newline. */
void sample_say_hex(const char* prefix, uint64_t value);
/* A function-local static as a C++ compiler builds it: a test of the guard's
   first byte, then the guard calls around the initialiser. */
int sample_static(uint64_t* guard, int* object, int (*initialiser)(void));
/* What game_main returns after its checks, unless the scenario ends first. */
int scenario_finish(void);

/* The process-parameter block that the loader hands back through
   sceKernelGetProcParam. */
struct process_param {
    uint64_t size; /* 64 */
    uint32_t reserved0[2];
    uint32_t sdk_version; /* byte 16 */
    uint32_t reserved1;
    const char* process_name;
    uint64_t reserved2[4];
};
extern const struct process_param game_procparam;
