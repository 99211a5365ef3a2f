// The game's condition variables: a 64-bit handle word in guest memory
// naming a slot whose waiters sleep on a sequence word and retake the
// game's mutex through its own lock word. 0 and 1 mean not created yet (a
// static initialiser, or destroyed): the next use creates it.
#pragma once

#include <ctime>

#include "types.h"

namespace guest {

// The attribute is a 16-byte zeroed block that nothing reads.
int scePthreadCondattrInit(void** attr);
int scePthreadCondattrDestroy(void** attr);
int scePthreadCondInit(u64* cond, void** attr, const char* name);
int scePthreadCondDestroy(u64* cond);
int scePthreadCondWait(u64* cond, u64* mutex);
int scePthreadCondTimedwait(u64* cond, u64* mutex, u32 microseconds);
int scePthreadCondSignal(u64* cond);
int scePthreadCondBroadcast(u64* cond);

int pthread_cond_init(u64* cond, void** attr);
int pthread_cond_destroy(u64* cond);
int pthread_cond_wait(u64* cond, u64* mutex);
// deadline: absolute time on the realtime clock.
int pthread_cond_timedwait(u64* cond, u64* mutex, const timespec* deadline);
int pthread_cond_signal(u64* cond);
int pthread_cond_broadcast(u64* cond);

} // namespace guest
