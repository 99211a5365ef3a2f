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

/* Gives the calling host thread a guest thread record (made on first use)
 * named name, or "host" for null; the host thread's own name is unchanged. */
struct guest_thread* runtime_thread_attach_host(const char* name);
/* Called by a host thread that attached itself and is about to end: its
 * record and TLS block go back to the runtime, which gives them to the next
 * host thread that attaches. Nothing for a thread without a record, or with
 * a record of the game's own threads or the main thread's. */
void runtime_thread_detach_host(void);

/* Translates a guest path ("/app0/...") through the runtime's mounts into a
 * NUL-terminated host path in out: 0, or 2 (no mount), 13 (a ".." component)
 * or 36 (does not fit in capacity), and then out is not to be used. */
int runtime_file_translate(const char* guest_path, char* out, uint64_t capacity);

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

/* The GPU library's guest-memory callbacks (any may be null): a map event is
 * replayed for every existing mapping, in address order, before the call
 * returns; later maps, unmaps and protection changes call them outside the
 * runtime's table lock. */
typedef void (*gpu_memory_hook)(uint64_t address, uint64_t length);
void runtime_memory_set_gpu_hooks(gpu_memory_hook map, gpu_memory_hook unmap, gpu_memory_hook invalidate);
/* How many bytes from the address, at most length, lie in mapped guest
 * memory without interruption; 0 when the address is not mapped. */
uint64_t runtime_memory_clamp(uint64_t address, uint64_t length);
/* The region or gap that holds the address: 1 with its bounds (end
 * exclusive) and whether it is mapped memory, 0 above the last region. */
int runtime_memory_region(uint64_t address, uint64_t* start, uint64_t* end, int32_t* mapped);
/* Lowers (never raises above the guest's) the host protection of the mapped
 * pages of the range, for write tracking. */
void runtime_memory_gpu_protect(uint64_t address, uint64_t length, int32_t read, int32_t write);

/* Guarded reads of guest memory: a thread sets it to a jump buffer prepared
 * with sigsetjmp(buffer, 0) around reads that may fault; a SIGSEGV or SIGBUS
 * in between clears it and returns from sigsetjmp with 1. */
extern __thread sigjmp_buf* runtime_fault_recover;

/* Prints the exit report (the services' counters, then the loader's). */
void runtime_report(void);
/* Keeps a guest path ("/app0/EXEC/ICONS/SAVEDATA/SAVEPTnn.PNG") that the
 * save-data dialog shows as the new save's preview; the caller keeps the
 * string alive. */
void runtime_savedata_preview_path(const char* path);
/* Replaces the process with the launcher, for the in-game menu's "Apply and
 * restart": flushes the streams, closes the descriptors above 2 and runs
 * $KW_RESTART_COMMAND (or bash run.sh). Exits with status 1 when that fails. */
#ifdef __cplusplus
[[noreturn]]
#else
_Noreturn
#endif
void runtime_restart(void);

#ifdef __cplusplus
}
#endif
