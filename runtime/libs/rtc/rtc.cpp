/*
 * Converts between 64-bit ticks, date-time records, POSIX seconds and local-time text, with the
 * tick as the common form. Records are validated and then turned into a day count plus a time of
 * day; the way back splits a tick into civil fields and refuses a year the record cannot hold.
 * Local times are made by shifting a tick by the host zone's offset for that moment and then
 * treating it like any other tick. The exported functions check their pointers first and leave the
 * output unwritten on an error. Nothing is kept between calls, and the table at the end ties
 * library names to the functions.
 */
#include "rtc.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "binding_table.h"

namespace {

constexpr u64 kTicksPerDay = 86400 * kRtcTicksPerSecond;
// 62,135,596,800 seconds, which equals kDaysBefore1970 * 86400; the two constants and
// kRtcEpochTick must stay in step.
constexpr s64 kEpochSeconds = static_cast<s64>(kRtcEpochTick / kRtcTicksPerSecond);
constexpr s64 kDaysBefore1970 = 719162; // 0001-01-01 to 1970-01-01
constexpr u32 kLargestRecordYear = 0xFFFF;
constexpr std::size_t kTextBytes = 64;

const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A broken-down moment whose year may exceed the record's 16 bits.
struct civil_time {
    // The year is 32 bits wide because a 64-bit tick reaches past the year 584,000.
    u32 year, month, day, hour, minute, second, microsecond;
};

// 2000 and 2024 are leap years, 1900 is not.
bool leap_year(s64 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be 1 to 12, as it indexes the table.
s64 days_in_month(s64 year, s64 month) {
    static constexpr u8 kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap_year(year) ? 29 : kDays[month - 1];
}

s32 validate_date(s64 year, s64 month, s64 day) {
    if (year < 1 || year > 9999) {
        return kRtcBadYear;
    }
    // Must come before the day check, which looks up the month's length by index.
    if (month < 1 || month > 12) {
        return kRtcBadMonth;
    }
    if (day < 1 || day > days_in_month(year, month)) {
        return kRtcBadDay;
    }
    return 0;
}

// The first bad field decides the code, from year down to microsecond. A leap second written as 60
// is refused.
s32 validate(const rtc_date_time& r) {
    if (const s32 code = validate_date(r.year, r.month, r.day)) {
        return code;
    }
    if (r.hour > 23) {
        return kRtcBadHour;
    }
    if (r.minute > 59) {
        return kRtcBadMinute;
    }
    if (r.second > 59) {
        return kRtcBadSecond;
    }
    if (r.microsecond > 999999) {
        return kRtcBadMicrosecond;
    }
    return 0;
}

// Days from 0001-01-01, over 400-year eras of 146,097 days with years
// starting in March (so the leap day ends a year).
s64 days_from_civil(s64 year, s64 month, s64 day) {
    // January and February count as months 10 and 11 of the year before, which puts February 29
    // last.
    year -= month <= 2;
    const s64 era = (year >= 0 ? year : year - 399) / 400;
    const s64 year_of_era = year - era * 400;
    // March to July last 153 days, and that pattern repeats, so (153 * m + 2) / 5 gives the days
    // before month m counted from March: 0 for March, 31 for April, 61 for May.
    const s64 day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const s64 day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 719468 is the day count from 0000-03-01 to 1970-01-01. For 1970-01-01 the era is 4 and the
    // day of era 135,080, so 584,388 + 135,080 - 719,468 + 719,162 gives 719,162.
    return era * 146097 + day_of_era - 719468 + kDaysBefore1970;
}

// The inverse of days_from_civil and tick_of; the shifts and the March-based year must match
// theirs.
civil_time from_tick(u64 tick) {
    const s64 days = static_cast<s64>(tick / kTicksPerDay);
    u64 in_day = tick % kTicksPerDay;
    const s64 z = days - kDaysBefore1970 + 719468;
    const s64 era = (z >= 0 ? z : z - 146096) / 146097;
    const s64 day_of_era = z - era * 146097;
    // Takes out the leap days before dividing by 365. The last term keeps the era's final day,
    // 146,096, in year 399 instead of starting a year 400.
    const s64 year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const s64 day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Month counted from March. Day of year 306 gives (1530 + 2) / 153 = 10, which becomes
    // January, and the next line gives day 1.
    const s64 mp = (5 * day_of_year + 2) / 153;
    const s64 day = day_of_year - (153 * mp + 2) / 5 + 1;
    const s64 month = mp < 10 ? mp + 3 : mp - 9;
    const s64 year = year_of_era + era * 400 + (month <= 2);
    civil_time c{};
    c.year = static_cast<u32>(year);
    c.month = static_cast<u32>(month);
    c.day = static_cast<u32>(day);
    // Must be read before in_day is reduced to whole seconds.
    c.microsecond = static_cast<u32>(in_day % kRtcTicksPerSecond);
    in_day /= kRtcTicksPerSecond;
    c.second = static_cast<u32>(in_day % 60);
    c.minute = static_cast<u32>(in_day / 60 % 60);
    c.hour = static_cast<u32>(in_day / 3600);
    return c;
}

// Expects a validated record: with year 1 or later the day count is not negative and the cast
// holds. 1970-01-01 00:00:00 gives exactly kRtcEpochTick.
u64 tick_of(const rtc_date_time& r) {
    const u64 days = static_cast<u64>(days_from_civil(r.year, r.month, r.day));
    return days * kTicksPerDay + (u64{r.hour} * 3600 + u64{r.minute} * 60 + r.second) * kRtcTicksPerSecond +
           r.microsecond;
}

// Fails when the year does not fit the record.
bool store_record(u64 tick, rtc_date_time* out) {
    const civil_time c = from_tick(tick);
    // Without this check the cast to u16 would cut the year; out is left untouched on failure.
    // Years 10000 to 65535 do pass here, though validate_date does not accept them.
    if (c.year > kLargestRecordYear) {
        return false;
    }
    *out = {static_cast<u16>(c.year),   static_cast<u16>(c.month),  static_cast<u16>(c.day),
            static_cast<u16>(c.hour),   static_cast<u16>(c.minute), static_cast<u16>(c.second),
            c.microsecond};
    return true;
}

s32 set_record(u64 tick, rtc_date_time* out) { return store_record(tick, out) ? 0 : kRtcBadYear; }

// Divides before subtracting, so times before 1970 round down: one microsecond before the epoch
// gives -1.
s64 posix_second(u64 tick) { return static_cast<s64>(tick / kRtcTicksPerSecond) - kEpochSeconds; }

// The host time zone's offset from UTC at that moment, in seconds.
s64 local_offset(s64 posix) {
    const time_t t = static_cast<time_t>(posix);
    tm local{};
    // tm_gmtoff is positive east of UTC and includes daylight saving in force at that moment. When
    // the conversion fails, the offset is 0 and local time equals UTC.
    return localtime_r(&t, &local) ? local.tm_gmtoff : 0;
}

// Negative seconds work through unsigned wrap-around: -1 becomes 2^64 - 1,000,000 after the
// multiplication, and adding that lowers the tick by 1,000,000.
u64 shift(u64 tick, s64 seconds) { return tick + static_cast<u64>(seconds) * kRtcTicksPerSecond; }

u64 now_tick() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<u64>(now.tv_sec) * kRtcTicksPerSecond + static_cast<u64>(now.tv_nsec) / 1000 + kRtcEpochTick;
}

struct local_moment {
    civil_time time;
    u32 day_of_week;
    char sign;
    int offset_hours;
    int offset_minutes;
};

local_moment local_moment_of(const u64* tick) {
    const u64 utc = tick ? *tick : now_tick();
    // The offset is looked up from the UTC tick, before the shift.
    const s64 offset = local_offset(posix_second(utc));
    const u64 local = shift(utc, offset);
    local_moment m{};
    m.time = from_tick(local);
    // Day 0, 0001-01-01, was a Monday, hence the + 1 for a week that starts on Sunday. 1970-01-01
    // gives 719,163 % 7 = 4, Thursday.
    m.day_of_week = static_cast<u32>((local / kTicksPerDay + 1) % 7);
    // Splits the magnitude and keeps the sign apart, so -12,600 seconds prints as -03:30. An
    // offset of less than a whole minute west shows as +00:00.
    const s64 whole_minutes = (offset < 0 ? -offset : offset) / 60;
    m.sign = offset <= -60 ? '-' : '+';
    m.offset_hours = static_cast<int>(whole_minutes / 60);
    m.offset_minutes = static_cast<int>(whole_minutes % 60);
    return m;
}

// The text of the tick's local moment (now when tick is null), formatted by
// write(buffer, size, moment) and copied to out with its terminator.
template <typename Write>
s32 local_text(char* out, const u64* tick, Write write) {
    if (!out) {
        return kRtcNullPointer;
    }
    char text[kTextBytes];
    write(text, sizeof text, local_moment_of(tick));
    // Copies just the text and its terminator, so bytes of out beyond them stay as they were.
    std::memcpy(out, text, std::strlen(text) + 1);
    return 0;
}

} // namespace

extern "C" s32 rtc_get_tick(const rtc_date_time* record, u64* out) {
    if (!record || !out) {
        return kRtcNullPointer;
    }
    if (const s32 code = validate(*record)) {
        return code;
    }
    *out = tick_of(*record);
    return 0;
}

extern "C" s32 rtc_set_tick(rtc_date_time* out, const u64* tick) {
    if (!out || !tick) {
        return kRtcNullPointer;
    }
    return set_record(*tick, out);
}

extern "C" u32 rtc_tick_resolution() { return static_cast<u32>(kRtcTicksPerSecond); }

extern "C" s32 rtc_set_time_t(rtc_date_time* out, s64 posix_seconds) {
    if (!out) {
        return kRtcNullPointer;
    }
    if (posix_seconds < 0) {
        return kRtcNegativeTime;
    }
    // Past 18,384,608,476,909 seconds the sum below would wrap to a small tick and give a
    // plausible but wrong date.
    if (static_cast<u64>(posix_seconds) > (~u64{0} - kRtcEpochTick) / kRtcTicksPerSecond) {
        return kRtcBadYear;
    }
    return set_record(static_cast<u64>(posix_seconds) * kRtcTicksPerSecond + kRtcEpochTick, out);
}

extern "C" s32 rtc_get_time_t(const rtc_date_time* record, s64* out) {
    if (!record || !out) {
        return kRtcNullPointer;
    }
    if (const s32 code = validate(*record)) {
        return code;
    }
    // The tick is compared in full, and posix_second then drops the fraction of a second.
    const u64 tick = tick_of(*record);
    *out = tick >= kRtcEpochTick ? posix_second(tick) : 0;
    return 0;
}

// Negative seconds move back. in and out may be the same tick, as it is read before the write.
extern "C" s32 rtc_tick_add_seconds(u64* out, const u64* in, s64 seconds) {
    if (!out || !in) {
        return kRtcNullPointer;
    }
    *out = shift(*in, seconds);
    return 0;
}

extern "C" s32 rtc_day_of_week(s32 year, s32 month, s32 day) {
    if (const s32 code = validate_date(year, month, day)) {
        return code;
    }
    // 0001-01-01 gives (0 + 1) % 7 = 1, Monday, the same numbering as kDayNames.
    return static_cast<s32>((days_from_civil(year, month, day) + 1) % 7);
}

extern "C" s32 rtc_current_tick(u64* out) {
    if (!out) {
        return kRtcNullPointer;
    }
    *out = now_tick();
    return 0;
}

extern "C" s32 rtc_current_clock(rtc_date_time* out, s32 minutes) {
    if (!out) {
        return kRtcNullPointer;
    }
    // Widened to 64 bits first, since a large minute count times 60 would overflow s32.
    return set_record(shift(now_tick(), s64{minutes} * 60), out);
}

extern "C" s32 rtc_current_local(rtc_date_time* out) {
    if (!out) {
        return kRtcNullPointer;
    }
    // Reads the clock once, so the offset and the shifted time belong to the same instant.
    const u64 now = now_tick();
    return set_record(shift(now, local_offset(posix_second(now))), out);
}

extern "C" s32 rtc_utc_to_local(const u64* in, u64* out) {
    if (!in || !out) {
        return kRtcNullPointer;
    }
    *out = shift(*in, local_offset(posix_second(*in)));
    return 0;
}

extern "C" s32 rtc_local_to_utc(const u64* in, u64* out) {
    if (!in || !out) {
        return kRtcNullPointer;
    }
    *out = shift(*in, -local_offset(posix_second(*in)));
    return 0;
}

extern "C" s32 rtc_rfc2822_local(char* out, const u64* tick) {
    return local_text(out, tick, [](char* text, std::size_t size, const local_moment& m) {
        const civil_time& t = m.time;
        // With the host on UTC, the epoch tick gives "Thu, 01 Jan 1970 00:00:00 +0000". Months run
        // from 1, so the name index is one less.
        std::snprintf(text, size, "%s, %02u %s %04u %02u:%02u:%02u %c%02d%02d", kDayNames[m.day_of_week], t.day,
                      kMonthNames[t.month - 1], t.year, t.hour, t.minute, t.second, m.sign, m.offset_hours,
                      m.offset_minutes);
    });
}

extern "C" s32 rtc_rfc3339_local(char* out, const u64* tick) {
    return local_text(out, tick, [](char* text, std::size_t size, const local_moment& m) {
        const civil_time& t = m.time;
        // Dividing by 10000 keeps two digits of the fraction and cuts the rest: 567,890
        // microseconds print as .56. The offset has a colon here, unlike the RFC 2822 form.
        std::snprintf(text, size, "%04u-%02u-%02uT%02u:%02u:%02u.%02u%c%02d:%02d", t.year, t.month, t.day, t.hour,
                      t.minute, t.second, t.microsecond / 10000, m.sign, m.offset_hours, m.offset_minutes);
    });
}

namespace {

// sceRtcGetCurrentClock, sceRtcGetCurrentTick and sceRtcGetTime_t have no
// import name, so they are never bound.
const runtime_binding kRtcBindings[] = {
    KW_BIND("sceRtcFormatRFC3339LocalTime", rtc_rfc3339_local),
    KW_BIND("sceRtcTickAddSeconds", rtc_tick_add_seconds),
    KW_BIND("sceRtcGetCurrentClockLocalTime", rtc_current_local),
    KW_BIND("sceRtcGetCurrentClock", rtc_current_clock),
    KW_BIND("sceRtcGetCurrentTick", rtc_current_tick),
    KW_BIND("sceRtcGetCurrentNetworkTick", rtc_current_tick),
    KW_BIND("sceRtcConvertUtcToLocalTime", rtc_utc_to_local),
    KW_BIND("sceRtcConvertLocalTimeToUtc", rtc_local_to_utc),
    KW_BIND("sceRtcGetDayOfWeek", rtc_day_of_week),
    KW_BIND("sceRtcGetTick", rtc_get_tick),
    KW_BIND("sceRtcSetTick", rtc_set_tick),
    KW_BIND("sceRtcGetTickResolution", rtc_tick_resolution),
    KW_BIND("sceRtcSetTime_t", rtc_set_time_t),
    KW_BIND("sceRtcGetTime_t", rtc_get_time_t),
    KW_BIND("sceRtcFormatRFC2822LocalTime", rtc_rfc2822_local),
};

} // namespace

KW_BINDINGS(rtc, kRtcBindings)
