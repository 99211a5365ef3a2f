/* Guarded reads of guest memory. A thread that is about to read guest memory
 * that may be unmapped sets runtime_fault_recover to a jump buffer prepared
 * with sigsetjmp(buffer, 0), and sets it back to null after the reads. A
 * SIGSEGV or SIGBUS on that thread in between clears the pointer, unblocks
 * the signal and returns from sigsetjmp with 1.
 *
 * C (with the POSIX declarations) and C++: the GPU library includes this
 * header too. The variable lives in the runtime program, which exports it. */
#pragma once

#include <setjmp.h>

#ifdef __cplusplus
extern "C" {
#endif

extern __thread sigjmp_buf* runtime_fault_recover;

#ifdef __cplusplus
}
#endif
