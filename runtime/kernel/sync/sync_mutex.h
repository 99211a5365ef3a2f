// The game's mutexes: a 64-bit handle word in guest memory over a host mutex,
// in the console form (SCE codes) and the POSIX form (low 16 bits of them).
// Handle words: 0 and 1 are static initialisers, created as error-checking
// mutexes on first lock; 2 is destroyed; anything else names a host mutex.
#pragma once

#include <pthread.h>

#include <mutex>

#include "types.h"

// Serialises the creation of statically initialised mutexes and condition
// variables.
extern std::mutex static_init;

// The host mutex a condition wait uses, or null for a null pointer, a word
// of 0, 1 or 2, or a word that names no mutex.
pthread_mutex_t* mutex_for_wait(const u64* handle);

// Around a condition wait on that mutex, which releases and retakes it:
// begin is false when the caller does not hold it (checked here for the
// normal type, whose host mutex does not know its owner); end records the
// caller as the holder again.
bool mutex_wait_begin(pthread_mutex_t* mutex);
void mutex_wait_end(pthread_mutex_t* mutex);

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
