// The kernel's small services besides time and keys: error-number
// translation, process identity, signal bookkeeping, resource usage, the
// stubs the game's start-up calls, and the entry points that end the process.
// Every function here is called by the game with the console's calling
// convention, which is the host's.
#pragma once

#include "console_error.h"
#include "types.h"

extern "C" {

// --- Process identity and stubs ------------------------------------------
int get_pagesize();
int get_pid();
int get_argc();
char** get_argv();
int kernel_mlock(const void* address, u64 length);
int is_signal_return();
int elf_phdr_match_addr(const void* info, u64 address);
void pthread_cxa_finalize(void* module_handle);
s32 module_info_from_addr(u64 address, s32 flags, void* info);
s32 stop_unload_module(s32 handle);
int print_backtrace();

// --- Signals: recorded only, nothing is installed on the host --------------
// The previously recorded handler, or -1 (as a pointer) with errno 22.
void* guest_signal(int number, void* handler);
// set and old are 128-bit masks (four u32); how 1 adds, 2 removes, 3 replaces.
int guest_sigprocmask(int how, const u32* set, u32* old_set);
int guest_sigfillset(u32* set);
int guest_sigemptyset(u32* set);

// who 0 or 1; out is the console's 144-byte record, its user and system
// times (two {seconds, microseconds} pairs) first.
int guest_getrusage(int who, void* out);

// --- Ending the process -----------------------------------------------------
[[noreturn]] void hard_exit(int status);
[[noreturn]] void raise_exception(u32 code, u64 argument);
[[noreturn]] void unwind_resume();

const void* runtime_kernel_resolve(const char* name);
}

// Stores the calling thread's guest errno (a console number).
void set_guest_errno(int guest_number);
