// What the game's lock, semaphore and event-flag services share: the
// console's error codes, the stop on a host failure they cannot map, and
// deadlines from microsecond timeouts.
#pragma once

#include <ctime>

#include "console_error.h"
#include "types.h"

// Host error number to console code; any number without a console code
// stops the process with the line (status 21).
int orbis_error(int host, const char* stop_format);

// The same for the host pthread calls behind the game's mutexes and conditions.
int pthread_error(int host);

// Prints the line (formatted with value, which a line without %d ignores) on standard error and ends the
// process at once with the status: other game threads may still run, so no
// exit handler or static destructor may run.
[[noreturn]] void sync_stop(const char* format, int value, int status);

// The monotonic clock could not be read: prints "clock_gettime" with the
// system's text and ends the process with status 1.
[[noreturn]] void sync_clock_failed();

// Now on the clock plus the microseconds; false when the clock cannot be read.
bool deadline_after_us(clockid_t clock, u32 microseconds, timespec* deadline);

// Whole microseconds from now until the deadline on the monotonic clock, 0
// once it has passed.
u32 monotonic_us_left(const timespec& deadline);
