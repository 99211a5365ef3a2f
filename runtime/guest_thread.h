// Guest threads: the record of every thread that runs guest code, and the
// guest TLS block that the game's code reaches through the GS base.
#pragma once

#include <pthread.h>

#include <csetjmp>

#include "types.h"

struct guest_thread_attributes {
    u32 magic;
    u32 detach_state;
    u32 policy;
    u32 priority;
    u32 inherit;
    u64 stack_size;
    u64 guard_size;
    u64 affinity;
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
    u32 detached;
    u32 exited;
    u32 joined;
    u32 host_owned;
    std::jmp_buf exit_jump;
    guest_thread* next;
};

extern "C" {
// The guest TLS image: template, initialised size, total size, alignment (0 means 16).
void runtime_set_main_tls(const void* templ, u64 init_size, u64 total_size, u64 align);
// Gives the main thread its record, named "main", with its TLS block and GS base.
guest_thread* runtime_thread_attach_main();
}

// The calling thread's record, or null.
guest_thread* guest_thread_current();
