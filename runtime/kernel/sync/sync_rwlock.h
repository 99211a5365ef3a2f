// The game's read-write locks: a 64-bit handle word in guest memory over a
// host read-write lock, with the bookkeeping of who holds what that the
// console's error codes need. Words: 0 is a static initialiser (created on
// first use), 1 is destroyed, anything else names a lock.
#pragma once

#include <ctime>

#include "types.h"

namespace guest {

// attr: the console's attribute handle; only "no attributes" is supported.
int scePthreadRwlockInit(u64* handle, void** attr, const char* name);
int scePthreadRwlockDestroy(u64* handle);
int scePthreadRwlockRdlock(u64* handle);
int scePthreadRwlockWrlock(u64* handle);
int scePthreadRwlockTryrdlock(u64* handle);
int scePthreadRwlockTrywrlock(u64* handle);
// deadline: absolute time on the realtime clock, read only when the lock is busy.
int scePthreadRwlockTimedrdlock(u64* handle, const timespec* deadline);
int scePthreadRwlockTimedwrlock(u64* handle, const timespec* deadline);
int scePthreadRwlockUnlock(u64* handle);

} // namespace guest

extern "C" void runtime_rwlock_report();
