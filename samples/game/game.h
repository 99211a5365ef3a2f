/* What the sample game imports from the console's libraries, and what its
   own libc module (libc.c) provides to the rest of the game. */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* libc */
void* memset(void* dst, int value, size_t size);
void* memcpy(void* dst, const void* src, size_t size);
void* memmove(void* dst, const void* src, size_t size);
int memcmp(const void* a, const void* b, size_t size);
size_t strlen(const char* text);
int atexit(void (*handler)(void));
int __cxa_atexit(void (*handler)(void*), void* arg, void* module_handle);
_Noreturn void exit(int status);
void _init_env(void);

/* libkernel */
extern uint64_t __stack_chk_guard;
_Noreturn void __stack_chk_fail(void);
struct tls_index {
    uint64_t module_id;
    uint64_t offset;
};
void* __tls_get_addr(const struct tls_index* index);
void* sceKernelGetProcParam(void);

/* The game's libc module. */
#define LIBC_TLS_MODULE_ID 2
#define LIBC_TLS_INIT_SIZE 16
#define LIBC_TLS_TOTAL_SIZE 32
extern const unsigned char libc_tls_template[LIBC_TLS_TOTAL_SIZE];
extern int libc_started; /* set by its initialiser, which runs only in native mode */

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
