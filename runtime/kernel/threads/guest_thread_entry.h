// The console's thread functions as the game calls them. Console forms
// return 0 or a 0x8002xxxx code; the pthread forms return its low 16 bits.
// A thread handle is the guest_thread pointer; an attribute handle is the
// pointer to the attribute object, which the game keeps in a variable whose
// address these functions take.
#pragma once

#include "console_error.h"
#include "guest_thread.h"

using guest_entry = void* (*)(void*);

extern "C" {
// --- Threads ---------------------------------------------------------------------

// name null gives "guest".
console_code thread_create(guest_thread** out, guest_thread_attr* const* attr, guest_entry entry, void* argument,
                           const char* name);
int posix_create(guest_thread** out, guest_thread_attr* const* attr, guest_entry entry, void* argument);
int posix_create_name(guest_thread** out, guest_thread_attr* const* attr, guest_entry entry, void* argument,
                      const char* name);
console_code thread_join(guest_thread* thread, void** out);
int posix_join(guest_thread* thread, void** out);
console_code thread_detach(guest_thread* thread);
// Ends the calling guest thread with the result; stops the process on the
// main thread or an attached host thread.
[[noreturn]] void thread_exit(void* result);
guest_thread* thread_self();
int thread_equal(const guest_thread* a, const guest_thread* b);
int thread_yield();
console_code thread_set_prio(guest_thread* thread, s32 priority);
console_code thread_get_prio(guest_thread* thread, s32* out);
console_code thread_set_affinity(guest_thread* thread, u64 mask);
console_code thread_get_affinity(guest_thread* thread, u64* out);
console_code thread_rename(guest_thread* thread, const char* name);
// The calling thread's errno.
u32* guest_error();

// --- Attribute objects --------------------------------------------------------

console_code attr_init(guest_thread_attr** handle);
console_code attr_destroy(guest_thread_attr** handle);
// Fills the object with the thread's attributes (detach state as it is now).
console_code attr_get(guest_thread* thread, guest_thread_attr** handle);
console_code attr_affinity(guest_thread_attr* const* handle, u64* out);
console_code attr_set_stack(guest_thread_attr** handle, u64 size);
console_code attr_set_detach(guest_thread_attr** handle, u32 state);
console_code attr_set_policy(guest_thread_attr** handle, u32 policy);
console_code attr_set_param(guest_thread_attr** handle, const s32* param);
console_code attr_set_affinity(guest_thread_attr** handle, u64 mask);
console_code attr_set_inherit(guest_thread_attr** handle, u32 value);
console_code attr_get_detach(guest_thread_attr* const* handle, u32* out);
console_code attr_get_stack(guest_thread_attr* const* handle, u64* out);
console_code attr_get_param(guest_thread_attr* const* handle, s32* out);
console_code attr_set_guard(guest_thread_attr** handle, u64 size);

int posix_attr_init(guest_thread_attr** handle);
int posix_attr_destroy(guest_thread_attr** handle);
int posix_attr_set_detach(guest_thread_attr** handle, u32 state);
int posix_attr_set_stack(guest_thread_attr** handle, u64 size);
int posix_attr_set_param(guest_thread_attr** handle, const s32* param);
}
