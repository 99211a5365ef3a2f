// The console's counting semaphores, named by ids from 1. Waiters queue in
// FIFO order; a signal hands counts to the waiters whose need fits, in queue
// order, so a woken waiter never re-checks the count.
#pragma once

#include "types.h"

namespace guest {

// attribute 0..2 is stored only; options must be null.
int sem_create(u32* id, const char* name, u32 attribute, s32 initial, s32 maximum, const void* options);
// timeout: microseconds or null for none; gets the time left back.
int sem_wait(u32 id, s32 need, u32* timeout);
int sem_poll(u32 id, s32 need);
int sem_signal(u32 id, s32 count);
// Wakes every waiter with 0x80020055; a negative count restores the initial one.
int sem_cancel(u32 id, s32 count, s32* woken);
int sem_delete(u32 id);

} // namespace guest

extern "C" {
// Waiters queued on the semaphore, 0 for an id that names none.
int runtime_sema_waiters(u32 id);
void runtime_sema_report();
}
