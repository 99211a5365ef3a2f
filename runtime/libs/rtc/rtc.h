// The console's real-time clock library: ticks (microseconds since
// 0001-01-01 00:00:00, proleptic Gregorian), broken-down dates, POSIX time,
// local-time offsets from the host's time zone, and RFC 2822 / RFC 3339
// text. Results are 0 or one of the library's 0x80B5xxxx codes.
#pragma once

#include "console_error.h"
#include "types.h"

// The console's date-time record, 16 bytes.
struct rtc_date_time {
    u16 year;  // 1 to 9999
    u16 month; // 1 to 12
    u16 day;
    u16 hour;
    u16 minute;
    u16 second;
    u32 microsecond;
};
static_assert(sizeof(rtc_date_time) == 16);

constexpr u64 kRtcEpochTick = 62135596800000000; // 1970-01-01 00:00:00
constexpr u64 kRtcTicksPerSecond = 1000000;

extern "C" {

s32 rtc_get_tick(const rtc_date_time* record, u64* out);
// A tick whose year does not fit the record gives the bad-year code.
s32 rtc_set_tick(rtc_date_time* out, const u64* tick);
u32 rtc_tick_resolution();
s32 rtc_set_time_t(rtc_date_time* out, s64 posix_seconds);
// Dates before 1970 give 0.
s32 rtc_get_time_t(const rtc_date_time* record, s64* out);
s32 rtc_tick_add_seconds(u64* out, const u64* in, s64 seconds);
// 0 (Sunday) to 6, or a validation code.
s32 rtc_day_of_week(s32 year, s32 month, s32 day);

s32 rtc_current_tick(u64* out);
// The current UTC time moved by minutes.
s32 rtc_current_clock(rtc_date_time* out, s32 minutes);
s32 rtc_current_local(rtc_date_time* out);
s32 rtc_utc_to_local(const u64* in, u64* out);
s32 rtc_local_to_utc(const u64* in, u64* out);

// Local time of *tick (now when null) as text; out takes at most 64 bytes
// with the terminating NUL.
s32 rtc_rfc2822_local(char* out, const u64* tick);
s32 rtc_rfc3339_local(char* out, const u64* tick);

const void* runtime_rtc_resolve(const char* name);
}
