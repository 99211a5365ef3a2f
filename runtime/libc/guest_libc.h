// The entry points the game's own standard library expects from the
// console's loader and system library, their counters for the exit report,
// and the switch onto the game's stack for the entry call.
#pragma once

#include "binding_table.h"
#include "runtime_interface.h"
#include "types.h"

extern "C" {

// --- Called by the game ---------------------------------------------------

void* guest_procparam();
// The game's stack protector found a corrupted canary.
[[noreturn]] void stack_fail();
void guest_set_heap_api(void* api);
void init_env();
// record: {module id, offset into that module's TLS block}.
void* guest_tls_get_addr(const u64* record);

// The host's functions; all but strlen count as memory operations.
void* guest_memcpy(void* dst, const void* src, std::size_t n);
void* guest_memmove(void* dst, const void* src, std::size_t n);
void* guest_memset(void* dst, int value, std::size_t n);
int guest_memcmp(const void* a, const void* b, std::size_t n);
std::size_t guest_strlen(const char* s);

// Function-local static guards. guard: bit 0 initialised, bits 32-63 the
// owner of the thread running the initialiser, 0 free. acquire gives 1 when
// the caller must run the initialiser.
int guard_acquire(u64* guard);
void guard_release(u64* guard);
void guard_abort(u64* guard);

// 0, or -1 for a null function or a full table.
int guest_atexit(void (*function)());
int guest_cxa_atexit(void (*function)(void*), void* argument, void* module_handle);
void guest_finalize(void* module_handle);
[[noreturn]] void guest_libc_exit(int status);

// --- Called by the runtime and the GPU library -----------------------------

// Fixes the runtime's capabilities; bit 0 enables binding and the stack canary.
void runtime_start(u64 capabilities);
u64 runtime_capabilities();
u64 runtime_stack_canary();
// What the game's data import of the stack-protector guard points at.
u64* runtime_stack_canary_address();

void runtime_set_procparam(u64 address);
u64 runtime_procparam();
void* runtime_application_heap_api();

// Module ids 2 to 7; any other id stops the process (status 21).
void runtime_set_module_tls(u32 id, const void* templ, u64 init_size, u64 total_size);
// Module 2, the game's C library.
void runtime_set_libc_tls(const void* templ, u64 init_size, u64 total_size);

// Runs the handlers registered for the module, newest first; null runs all.
void runtime_finalize(void* module_handle);

// Calls entry(argument_block, exit_function) on the stack below stack_top
// (rounded down to 16 bytes) and returns on the caller's stack.
void enter_on_stack(void* entry, void* argument_block, void (*exit_function)(), void* stack_top);
// The exit function handed to the game's entry.
void guest_exit();
}

// The runtime's own entry points and data imports, asked before the chain.
extern const runtime_binding_table runtime_libc_functions;
extern const runtime_binding_table runtime_libc_data;

// What the game asked of the glue so far, for the exit report.
struct guest_libc_counts {
    std::size_t init_env;
    std::size_t atexit;
    std::size_t cxa_atexit;
    std::size_t registered_handlers; // exit handlers still registered
    std::size_t guards_acquired;
    std::size_t guards_released;
    std::size_t memory_operations;
};
guest_libc_counts guest_libc_counters();

// runtime_start with another source of random bytes than /dev/urandom.
void runtime_start_from(u64 capabilities, const char* random_source);
