// Guest threads: the record of every thread that runs guest code, the
// registry of records and attribute objects, and the guest TLS block that the
// game's code reaches through the GS base.
#pragma once

#include <pthread.h>

#include <atomic>
#include <csetjmp>

#include "runtime_interface.h"
#include "types.h"

constexpr u32 kThreadAttrMagic = 0x41545452;

struct guest_thread_attributes {
    u32 magic;
    u32 detach_state; // 0 joinable, 1 detached
    u32 policy;       // 1 to 3
    u32 priority;     // the console's scale: lower is more urgent
    u32 inherit;      // 0 or 4
    u64 stack_size;
    u64 guard_size; // stored only
    u64 affinity;
};

// A console thread-attribute object; the game holds a pointer to it.
struct guest_thread_attr {
    guest_thread_attributes fields;
    guest_thread_attr* next;
};

// The game's thread handle; zero-filled on creation, never freed.
struct guest_thread {
    u64 thread_pointer; // the GS base: the TCB inside the TLS block
    void* tls_block;
    pthread_t host;
    void* (*entry)(void*);
    void* argument;
    void* result;
    guest_thread_attributes attributes;
    char name[32];
    // The flags below change only under the thread lock.
    u32 detached;
    u32 exited;
    u32 joined;
    u32 host_owned;
    std::jmp_buf exit_jump;
    guest_thread* next;
    // Set once the host thread exists and `host` holds it: the handle is
    // the game's before then, and a join or detach from another thread
    // waits for it.
    std::atomic<u32> host_ready;
    // The thread's stack from the low range (null when the host gave its
    // own), back on the free list once the host thread has ended.
    void* stack_block;
    u64 stack_bytes;
    // Set (under the thread lock) when its stack waits to be reclaimed.
    u32 reap_pending;
};

extern "C" {
// The guest TLS image: template, initialised size, total size, alignment (0 means 16).
void runtime_set_main_tls(const void* templ, u64 init_size, u64 total_size, u64 align);
// Gives the main thread its record, named "main", with its TLS block and GS
// base, and names the host thread "main".
guest_thread* runtime_thread_attach_main();
// The caller's record, made on first use as for an attached host thread.
guest_thread* runtime_thread_current();
// Counts one zero-length sleep when zero_sleep is non-zero, else one yield.
void runtime_thread_count_yield(s32 zero_sleep);
// The threads' counters and CPU-time report, printed at exit.
void runtime_thread_report();
}

// The calling thread's record, or null.
guest_thread* guest_thread_current();

// What every thread made by the guest runs first, before its TLS is attached
// (the fault handler gives it an alternate signal stack); null runs nothing.
void guest_thread_set_start_hook(void (*hook)());
