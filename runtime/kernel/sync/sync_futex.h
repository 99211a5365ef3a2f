// Sleeping and waking on a 32-bit word through the host kernel, the one
// blocking step under the game's mutexes, condition variables and
// semaphores. Every caller rechecks its word after a return: a wait may end
// early (a signal, a wake meant for an earlier user of the address).
#pragma once

#include <atomic>
#include <ctime>

#include "types.h"

// Sleeps while the word holds expected, until woken or the absolute deadline
// on the clock (monotonic or realtime; null: no limit) passes. Answers 0 on
// a wake or when the word already differs, ETIMEDOUT once the deadline has
// passed, EINTR when interrupted.
int futex_wait(std::atomic<u32>* word, u32 expected, clockid_t clock, const timespec* deadline);

// Wakes up to count sleepers on the word.
void futex_wake(std::atomic<u32>* word, int count);
