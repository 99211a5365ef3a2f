/* What the runtime program exports to the GPU library, and nothing else: the
 * program's dynamic symbol table holds exactly these names (its linker
 * version script lists them, and a test compares the table with this file).
 * Both sides include this header, so a changed signature breaks the build of
 * the side that did not follow.
 *
 * C and C++, fixed-width types only: no class, exception or allocation
 * crosses between the programs. */
#pragma once

#include <setjmp.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct guest_thread;

/* Set bits switch optimisations off in both programs. Written by the toggle
 * watcher only; readers use relaxed atomic loads. */
extern uint64_t runtime_disabled_optimizations;

/* Per thread: a jump buffer (sigsetjmp(buffer, 0)) that a SIGSEGV or SIGBUS
 * on the thread returns to with 1, the pointer cleared; null when unset. */
extern __thread sigjmp_buf* runtime_fault_recover;

/* Gives the calling host thread a guest thread record (made on first use)
 * named name, or "host" for null; the host thread's own name is unchanged. */
struct guest_thread* runtime_thread_attach_host(const char* name);

/* The calling thread's guest errno. */
uint32_t* runtime_errno(void);

/* The process clock and the emulated time-stamp counter. */
uint64_t runtime_process_time_us(void);      /* microseconds since process start */
uint64_t runtime_process_time_counter(void); /* nanoseconds since process start */
uint64_t runtime_read_tsc(void);             /* the emulated TSC: the same nanoseconds */
uint64_t runtime_tsc_frequency(void);        /* 1,000,000,000 */

/* Copies through the always-writable backing view of guest memory, whatever
 * the guest's protection: 1 when every byte was written, 0 at the first byte
 * in a gap or a reservation. */
int runtime_memory_write_backing(uint64_t address, const void* source, uint64_t length);

/* Prints the exit report (the services' counters, then the loader's). */
void runtime_report(void);
/* Keeps a guest path ("/app0/EXEC/ICONS/SAVEDATA/SAVEPTnn.PNG") that the
 * save-data dialog shows as the new save's preview; the caller keeps the
 * string alive. */
void runtime_savedata_preview_path(const char* path);

#ifdef __cplusplus
}
#endif
