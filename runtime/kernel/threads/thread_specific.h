// Thread-specific data keys and once-only initialisation. Keys 1 to 255 live
// in one process-wide table; each host thread has its own values.
#pragma once

#include "types.h"

extern "C" {

using guest_key_destructor = void (*)(void* value);

s32 key_create(u32* out, guest_key_destructor destructor);
s32 key_delete(u32 key);
s32 key_set(u32 key, const void* value);
void* key_get(u32 key);
// The POSIX forms: error numbers instead of SCE codes.
int posix_key_create(u32* out, guest_key_destructor destructor);
int posix_key_delete(u32 key);
int posix_key_set(u32 key, const void* value);

// control: 0 not yet run, 2 running, 1 done.
s32 thread_once(s32* control, void (*function)());
int posix_once(s32* control, void (*function)());

// Runs the calling thread's key destructors: up to 4 rounds, another only
// when a destructor ran. Called by a guest thread when it ends.
void runtime_thread_keys_cleanup();
}

// The same as runtime_thread_keys_cleanup, under the name the thread code uses.
inline void tsd_run_destructors() { runtime_thread_keys_cleanup(); }
