// The game's mutexes: a 64-bit handle word in guest memory naming a slot
// with its own lock word, in the console form (SCE codes) and the POSIX
// form (low 16 bits of them). Handle words: 0 and 1 are static
// initialisers, created as error-checking mutexes on first lock; 2 is
// destroyed; anything else names a slot.
#pragma once

#include <mutex>

#include "types.h"

// Serialises the creation of statically initialised mutexes and condition
// variables.
extern std::mutex static_init;

struct guest_mutex;

// The mutex a condition wait uses, or null for a null pointer, a word of 0,
// 1 or 2, or a word that names no mutex.
guest_mutex* mutex_for_wait(const u64* handle);

// Around a condition wait: begin is false when the caller does not hold the
// mutex; else it marks the mutex as in use by a wait (destroy answers busy)
// and keeps it held. release lets it go whole, however deep a recursive
// holder went, and gives that depth to retake, which takes it back, blocking
// as long as it must, and ends the wait's use.
bool mutex_wait_begin(guest_mutex* mutex);
u32 mutex_wait_release(guest_mutex* mutex);
void mutex_wait_retake(guest_mutex* mutex, u32 depth);

// Console mutex types 1..4: error-checking, recursive, normal, error-checking.
namespace guest {

int scePthreadMutexattrInit(u32** attr);
int scePthreadMutexattrDestroy(u32** attr);
int scePthreadMutexattrSettype(u32** attr, int type);
// The protocol (0..2) is checked, not stored.
int scePthreadMutexattrSetprotocol(u32** attr, int protocol);
int scePthreadMutexInit(u64* handle, u32** attr, const char* name);
int scePthreadMutexDestroy(u64* handle);
int scePthreadMutexLock(u64* handle);
int scePthreadMutexTrylock(u64* handle);
int scePthreadMutexTimedlock(u64* handle, u32 microseconds);
int scePthreadMutexUnlock(u64* handle);

int pthread_mutexattr_init(u32** attr);
int pthread_mutexattr_destroy(u32** attr);
int pthread_mutexattr_settype(u32** attr, int type);
int pthread_mutex_init(u64* handle, u32** attr);
int pthread_mutex_destroy(u64* handle);
int pthread_mutex_lock(u64* handle);
int pthread_mutex_trylock(u64* handle);
int pthread_mutex_unlock(u64* handle);

} // namespace guest

extern "C" void runtime_mutex_report();
