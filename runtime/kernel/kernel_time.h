// The process clock, the emulated time-stamp counter, the guest's clocks,
// time of day and time zone, and sleeping. The process clock counts from the
// monotonic time taken before main; the GPU library reads the same clock
// through the runtime_ exports.
#pragma once

#include <sys/time.h>
#include <time.h>

#include "runtime_interface.h"
#include "types.h"

extern "C" {

// --- Called by the game -----------------------------------------------------
u64 process_time();
u64 process_time_counter();
u64 process_time_frequency();
u64 read_tsc();
u64 tsc_frequency();

// Guest clock ids: 0, 9, 10 realtime; 2, 15 process CPU time; 14 thread CPU
// time; 13 realtime in whole seconds; 4, 5, 7, 8, 11, 12, 16-19 monotonic;
// 1, 3, 6 and 20 on are refused (22).
s32 kernel_clock_gettime(s32 clock, timespec* out);
int posix_clock_gettime(s32 clock, timespec* out);
int posix_clock_getres(s32 clock, timespec* out);

// {minutes west of UTC, DST type} as the console lays it out.
struct guest_timezone {
    s32 minutes_west;
    s32 dst_type;
};
s32 kernel_gettimezone(guest_timezone* out);
s32 kernel_gettimeofday(timeval* out);
int posix_gettimeofday(timeval* out, guest_timezone* zone);
// The game's gettimeofday: the host's records as they are.
int guest_gettimeofday(timeval* out, struct timezone* zone);
s64 posix_time(s64* out);

s32 kernel_usleep(u32 microseconds);
s32 kernel_sleep(u32 seconds);
int posix_usleep(u32 microseconds);
int posix_sleep(u32 seconds);
int posix_nanosleep(const timespec* request, timespec* remaining);
s32 kernel_nanosleep(const timespec* request, timespec* remaining);
int yield();

const void* runtime_time_resolve(const char* name);
}

// Sleeps the whole time even when signals interrupt; 0 only counts a
// zero-length sleep.
void sleep_ns(u64 nanoseconds);
