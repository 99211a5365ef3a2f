/*
 * Checks calendar arithmetic, time zone conversion, text formatting and name lookup of the clock
 * library against fixed values and glibc. A tick counts microseconds from 0001-01-01 00:00:00, a
 * record holds the same moment as date and time fields, and POSIX time counts seconds from 1970;
 * the tests convert between the three and compare. Tests that need a certain time zone set TZ in a
 * child process, so the setting cannot reach other tests. Such a child prints its results, and the
 * parent compares the text.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "import_names.h"
#include "process.h"
#include "rtc.h"

namespace {

using kwtest::Result;
using kwtest::run_in_child;

// Does no checking, so that tests can build invalid records too; the time defaults to midnight.
rtc_date_time record(u16 y, u16 mo, u16 d, u16 h = 0, u16 mi = 0, u16 s = 0, u32 us = 0) {
    return {y, mo, d, h, mi, s, us};
}

std::string text_of(const rtc_date_time& r) {
    // Large enough for invalid records as well: six u16 fields of up to 5 digits, a u32 of up to
    // 10 and six separators make 46 characters.
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%06u", r.year, r.month, r.day, r.hour, r.minute,
                  r.second, r.microsecond);
    return text;
}

// A refused record fails the test but does not stop it; the result is then 0, if the library left
// the tick alone.
u64 tick_of(const rtc_date_time& r) {
    u64 tick = 0;
    EXPECT_EQ(rtc_get_tick(&r, &tick), 0) << text_of(r);
    return tick;
}

// 1704067200 s from 1970 to 2024 plus 62135596800 s from year 1 to 1970 make 63839664000 s, times
// 1000000.
constexpr u64 kNewYear2024 = 63839664000000000; // 2024-01-01 00:00:00 UTC

// --- Ticks and records --------------------------------------------------------------------

TEST(Rtc, FixedPoints) {
    // 719162 days of 86400 s lie between 0001-01-01 and 1970-01-01.
    EXPECT_EQ(tick_of(record(1970, 1, 1)), 62135596800000000u);
    EXPECT_EQ(tick_of(record(1970, 1, 1)), kRtcEpochTick);
    EXPECT_EQ(tick_of(record(1, 1, 1)), 0u);
    EXPECT_EQ(tick_of(record(2024, 1, 1)), kNewYear2024);
    // The last microsecond of the first day, one short of 86400 s.
    EXPECT_EQ(tick_of(record(1, 1, 1, 23, 59, 59, 999999)), 86400000000u - 1);
    rtc_date_time r{};
    const u64 zero = 0;
    ASSERT_EQ(rtc_set_tick(&r, &zero), 0);
    EXPECT_EQ(text_of(r), "0001-01-01 00:00:00.000000");
    // The last moment a record may hold and still be accepted by rtc_get_tick().
    const u64 last = tick_of(record(9999, 12, 31, 23, 59, 59, 999999));
    ASSERT_EQ(rtc_set_tick(&r, &last), 0);
    EXPECT_EQ(text_of(r), "9999-12-31 23:59:59.999999");
    EXPECT_EQ(rtc_tick_resolution(), 1000000u);

    // Days count from 0 for Sunday, so the Thursday 1970-01-01 gives 4.
    EXPECT_EQ(rtc_day_of_week(2024, 1, 1), 1); // Monday
    EXPECT_EQ(rtc_day_of_week(1, 1, 1), 1);
    EXPECT_EQ(rtc_day_of_week(1970, 1, 1), 4);
    EXPECT_EQ(rtc_day_of_week(2000, 2, 29), 2);

    u64 moved = 0;
    // The count is signed and in seconds: -1 takes 1000000 ticks away.
    EXPECT_EQ(rtc_tick_add_seconds(&moved, &kNewYear2024, -1), 0);
    EXPECT_EQ(moved, kNewYear2024 - 1000000);
    EXPECT_EQ(rtc_tick_add_seconds(&moved, &kNewYear2024, 86400), 0);
    EXPECT_EQ(moved, kNewYear2024 + 86400000000);
}

TEST(Rtc, PosixTime) {
    rtc_date_time r{};
    EXPECT_EQ(rtc_set_time_t(&r, 0), 0);
    EXPECT_EQ(text_of(r), "1970-01-01 00:00:00.000000");
    EXPECT_EQ(rtc_set_time_t(&r, 1704067199), 0);
    EXPECT_EQ(text_of(r), "2023-12-31 23:59:59.000000");
    // Setting a record from a time before 1970 is refused, while reading such a record as POSIX
    // time below succeeds and gives 0.
    EXPECT_EQ(rtc_set_time_t(&r, -1), kRtcNegativeTime);

    // Starts at a value the call cannot give, so that the 0 is known to have been written.
    s64 t = -5;
    const rtc_date_time before = record(1969, 12, 31, 23, 59, 59);
    EXPECT_EQ(rtc_get_time_t(&before, &t), 0);
    EXPECT_EQ(t, 0);
    // Microseconds are cut off, not rounded: .999999 does not move the result on to 1704067201.
    const rtc_date_time new_year = record(2024, 1, 1, 0, 0, 0, 999999);
    EXPECT_EQ(rtc_get_time_t(&new_year, &t), 0);
    EXPECT_EQ(t, 1704067200);
}

TEST(Rtc, MomentsBeyondTheRecordGiveTheBadYearCode) {
    rtc_date_time r = record(1, 2, 3);
    // About 584,000 years in microseconds, far more than the 16-bit year of a record can hold.
    const u64 largest = ~u64{0};
    EXPECT_EQ(rtc_set_tick(&r, &largest), kRtcBadYear);
    // Here the seconds times 1000000 do not fit 64 bits; the call has to give the error and not a
    // date from a wrapped product.
    EXPECT_EQ(rtc_set_time_t(&r, 0x7fffffffffffffff), kRtcBadYear);
    EXPECT_EQ(text_of(r), "0001-02-03 00:00:00.000000"); // untouched
    // Years past 9999 that still fit the record are given as they are.
    const u64 year_20000 = 20000ull * 365 * 86400 * 1000000;
    EXPECT_EQ(rtc_set_tick(&r, &year_20000), 0);
    EXPECT_GT(r.year, 9999);
}

TEST(Rtc, Validation) {
    // Fields are checked from the year down to the microsecond and the first bad one sets the
    // code. 2000 is a leap year and 1900 is not, as centuries need to divide by 400. Second 60 is
    // refused, so there are no leap seconds.
    const struct {
        rtc_date_time r;
        s32 code;
    } cases[] = {
        {record(2000, 2, 29), 0},
        {record(2024, 2, 29), 0},
        {record(1900, 2, 29), kRtcBadDay},
        {record(2023, 2, 29), kRtcBadDay},
        {record(2024, 4, 31), kRtcBadDay},
        {record(2024, 1, 0), kRtcBadDay},
        {record(2024, 1, 32), kRtcBadDay},
        {record(2024, 13, 1), kRtcBadMonth},
        {record(2024, 0, 1), kRtcBadMonth},
        {record(0, 1, 1), kRtcBadYear},
        {record(10000, 1, 1), kRtcBadYear},
        {record(0, 13, 40, 24, 60, 60, 1000000), kRtcBadYear}, // the first failure counts
        {record(2024, 13, 40), kRtcBadMonth},
        {record(2024, 1, 1, 24), kRtcBadHour},
        {record(2024, 1, 1, 23, 60), kRtcBadMinute},
        {record(2024, 1, 1, 23, 59, 60), kRtcBadSecond},
        {record(2024, 1, 1, 23, 59, 59, 1000000), kRtcBadMicrosecond},
        {record(2024, 1, 1, 23, 59, 59, 999999), 0},
        {record(9999, 12, 31), 0},
        {record(1, 1, 1), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text_of(c.r));
        u64 tick = 0;
        s64 t = 0;
        EXPECT_EQ(rtc_get_tick(&c.r, &tick), c.code);
        // Both conversions must give the same code for the same record.
        EXPECT_EQ(rtc_get_time_t(&c.r, &t), c.code);
        const s32 day = rtc_day_of_week(c.r.year, c.r.month, c.r.day);
        // rtc_day_of_week() gets only the date, so a record with a bad hour, minute, second or
        // microsecond still has a weekday.
        const bool date_fails = c.code == kRtcBadYear || c.code == kRtcBadMonth || c.code == kRtcBadDay;
        if (date_fails) {
            EXPECT_EQ(day, c.code);
        } else {
            EXPECT_GE(day, 0);
            EXPECT_LE(day, 6);
        }
    }
    // The arguments are signed, and negative ones get the same codes as other values out of range.
    EXPECT_EQ(rtc_day_of_week(2024, -1, 1), kRtcBadMonth);
    EXPECT_EQ(rtc_day_of_week(-5, 1, 1), kRtcBadYear);
}

TEST(Rtc, NullPointers) {
    rtc_date_time r = record(2024, 1, 1);
    u64 tick = 0;
    s64 t = 0;
    // Each call has one null pointer among otherwise valid arguments, except the last, where both
    // are null. For the text functions only the buffer counts as an error, since a null tick
    // stands for the current time.
    const s32 results[] = {
        rtc_get_tick(nullptr, &tick),   rtc_get_tick(&r, nullptr),       rtc_set_tick(nullptr, &tick),
        rtc_set_tick(&r, nullptr),      rtc_set_time_t(nullptr, 0),       rtc_get_time_t(nullptr, &t),
        rtc_get_time_t(&r, nullptr),    rtc_tick_add_seconds(nullptr, &tick, 1),
        rtc_tick_add_seconds(&tick, nullptr, 1), rtc_current_tick(nullptr), rtc_current_clock(nullptr, 0),
        rtc_current_local(nullptr),     rtc_utc_to_local(nullptr, &tick), rtc_utc_to_local(&tick, nullptr),
        rtc_local_to_utc(nullptr, &tick), rtc_local_to_utc(&tick, nullptr), rtc_rfc2822_local(nullptr, &tick),
        rtc_rfc3339_local(nullptr, nullptr),
    };
    for (std::size_t i = 0; i < std::size(results); ++i) {
        // The index is the only hint to which call failed, counted from 0 in the order of the
        // list.
        EXPECT_EQ(results[i], kRtcNullPointer) << "call " << i;
    }
}

// --- Against glibc's own calendar -------------------------------------------------------------

TEST(Rtc, AgreesWithTimegmAndGmtimeOverRandomDates) {
    // A fixed seed gives the same dates in each run, so a failure can be repeated.
    std::mt19937_64 random(20240101);
    const s64 first_second = -62135596800; // 0001-01-01
    const s64 last_second = 253402300799;  // 9999-12-31 23:59:59
    for (int i = 0; i < 200000; ++i) {
        const s64 posix = std::uniform_int_distribution<s64>(first_second, last_second)(random);
        const u32 us = std::uniform_int_distribution<u32>(0, 999999)(random);
        const time_t t = static_cast<time_t>(posix);
        tm g{};
        // glibc works out the expected fields on its own, so an error in the library's calendar
        // cannot hide on both sides of the comparison.
        ASSERT_NE(gmtime_r(&t, &g), nullptr);
        const rtc_date_time expected =
            record(static_cast<u16>(g.tm_year + 1900), static_cast<u16>(g.tm_mon + 1), static_cast<u16>(g.tm_mday),
                   static_cast<u16>(g.tm_hour), static_cast<u16>(g.tm_min), static_cast<u16>(g.tm_sec), us);
        // posix runs from -62135596800, so the difference starts at 0 and the cast to unsigned
        // loses nothing.
        const u64 tick = static_cast<u64>(posix - first_second) * 1000000 + us;

        rtc_date_time r{};
        // Assertions that stop the test are used in this loop, or one calendar error could print
        // up to 200000 failures.
        ASSERT_EQ(rtc_set_tick(&r, &tick), 0);
        ASSERT_EQ(text_of(r), text_of(expected)) << "tick " << tick;
        u64 back = 0;
        ASSERT_EQ(rtc_get_tick(&expected, &back), 0);
        ASSERT_EQ(back, tick);
        ASSERT_EQ(rtc_day_of_week(expected.year, expected.month, expected.day), g.tm_wday) << text_of(expected);

        // timegm() may change the fields it is given, so it gets a copy. This checks that the
        // reference itself goes there and back.
        tm round = g;
        ASSERT_EQ(timegm(&round), t);
        s64 posix_back = -1;
        ASSERT_EQ(rtc_get_time_t(&expected, &posix_back), 0);
        // Moments before 1970 read as 0.
        ASSERT_EQ(posix_back, posix >= 0 ? posix : 0);
        // rtc_set_time_t() refuses negative times, so only dates from 1970 on can make this trip.
        if (posix >= 0) {
            rtc_date_time from_posix{};
            ASSERT_EQ(rtc_set_time_t(&from_posix, posix), 0);
            // POSIX time has no fraction, so the expected record is built without the
            // microseconds.
            ASSERT_EQ(text_of(from_posix), text_of(record(expected.year, expected.month, expected.day, expected.hour,
                                                          expected.minute, expected.second)));
        }
    }
}

// --- Time zones and text ---------------------------------------------------------------------------

struct formatted {
    std::string rfc2822, rfc3339;
};

// Formats the tick with the host's time zone set to tz, in a child.
formatted format_in_zone(const char* tz, u64 tick) {
    const Result r = run_in_child([&] {
        setenv("TZ", tz, 1);
        // Makes the C library take up the new TZ at once.
        tzset();
        char a[64], b[64];
        // Filled with a non-zero byte, so that a zero already in the buffer cannot stand in for
        // the terminator the library has to write.
        std::memset(a, 'x', sizeof a);
        std::memset(b, 'x', sizeof b);
        if (rtc_rfc2822_local(a, &tick) != 0 || rtc_rfc3339_local(b, &tick) != 0) {
            return 1;
        }
        std::printf("%s\n%s\n", a, b);
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    const auto lines = kwtest::lines_of(r.out);
    // With any other number of lines both strings stay empty and the caller's comparisons fail.
    return lines.size() == 2 ? formatted{lines[0], lines[1]} : formatted{};
}

TEST(RtcText, Rfc2822AndRfc3339InTheHostZone) {
    // In a TZ string the offset is what is added to local time to get UTC, so "JST-9" lies nine
    // hours east and prints as +0900. Hundredths are cut, not rounded: 123456 us gives .12 and
    // 999999 us gives .99. 182 days after 1 January 2024 is 1 July, when "CEST" applies.
    const struct {
        const char* tz;
        u64 tick;
        const char* rfc2822;
        const char* rfc3339;
    } cases[] = {
        {"JST-9", kNewYear2024, "Mon, 01 Jan 2024 09:00:00 +0900", "2024-01-01T09:00:00.00+09:00"},
        {"NST3:30", kNewYear2024, "Sun, 31 Dec 2023 20:30:00 -0330", "2023-12-31T20:30:00.00-03:30"},
        {"UTC0", kNewYear2024 + 123456, "Mon, 01 Jan 2024 00:00:00 +0000", "2024-01-01T00:00:00.12+00:00"},
        // 30 seconds behind UTC is less than a minute: the sign stays '+'.
        {"XXX0:00:30", kNewYear2024, "Sun, 31 Dec 2023 23:59:30 +0000", "2023-12-31T23:59:30.00+00:00"},
        {"XXX0:01", kNewYear2024, "Sun, 31 Dec 2023 23:59:00 -0001", "2023-12-31T23:59:00.00-00:01"},
        {"XXX-5:45", kNewYear2024 + 999999, "Mon, 01 Jan 2024 05:45:00 +0545", "2024-01-01T05:45:00.99+05:45"},
        // Daylight saving time at the moment formatted.
        {"CET-1CEST,M3.5.0,M10.5.0/3", kNewYear2024 + 182ull * 86400000000, "Mon, 01 Jul 2024 02:00:00 +0200",
         "2024-07-01T02:00:00.00+02:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", kNewYear2024, "Mon, 01 Jan 2024 01:00:00 +0100",
         "2024-01-01T01:00:00.00+01:00"},
        {"UTC0", 0, "Mon, 01 Jan 0001 00:00:00 +0000", "0001-01-01T00:00:00.00+00:00"},
    };
    for (const auto& c : cases) {
        const formatted f = format_in_zone(c.tz, c.tick);
        EXPECT_EQ(f.rfc2822, c.rfc2822) << c.tz;
        EXPECT_EQ(f.rfc3339, c.rfc3339) << c.tz;
    }
}

// The time moves on between calls, so the calls with a null tick are put between two readings of
// the clock, and the attempt counts only if both ends format alike.
TEST(RtcText, ANullTickFormatsTheCurrentTime) {
    const Result r = run_in_child([] {
        setenv("TZ", "JST-9", 1);
        tzset();
        for (int attempt = 0; attempt < 100; ++attempt) {
            u64 before = 0, after = 0;
            char a[64], b[64], now[64], now3339[64], after3339[64];
            rtc_current_tick(&before);
            rtc_rfc2822_local(now, nullptr);
            rtc_rfc3339_local(now3339, nullptr);
            rtc_current_tick(&after);
            rtc_rfc2822_local(a, &before);
            rtc_rfc2822_local(b, &after);
            rtc_rfc3339_local(after3339, &after);
            // If a and b are equal, no second has turned between them and now must be the same
            // text. The RFC 3339 text has hundredths, so it agrees only if the last steps fall
            // within the same one; otherwise the loop tries again.
            if (std::strcmp(a, b) == 0 && std::strcmp(now3339, after3339) == 0) {
                // Prints 1 if the RFC 2822 text also matches; the RFC 3339 text has already been
                // compared by the condition.
                std::printf("%d\n", std::strcmp(now, a) == 0);
                return 0;
            }
        }
        return 1; // never within one centisecond
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1\n");
}

TEST(RtcZones, ConversionsUseTheOffsetAtThatMoment) {
    const Result r = run_in_child([] {
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
        const u64 summer = kNewYear2024 + 182ull * 86400000000;
        u64 local = 0, utc = 0, winter_local = 0;
        rtc_utc_to_local(&summer, &local);
        // Converts the result of the call before, so that the trip there and back must end at the
        // same tick.
        rtc_local_to_utc(&local, &utc);
        rtc_utc_to_local(&kNewYear2024, &winter_local);
        // Differences in seconds: two hours ahead in summer, none left after converting back, one
        // hour ahead in winter.
        std::printf("%lld %lld %lld\n", static_cast<long long>(local - summer) / 1000000,
                    static_cast<long long>(summer - utc) / 1000000,
                    static_cast<long long>(winter_local - kNewYear2024) / 1000000);
        return 0;
    });
    EXPECT_EQ(r.out, "7200 0 3600\n");
}

TEST(RtcZones, CurrentClocks) {
    const Result r = run_in_child([] {
        setenv("TZ", "JST-9", 1);
        tzset();
        u64 before = 0, after = 0, local_tick = 0, shifted_tick = 0;
        rtc_date_time local{}, shifted{};
        timespec host{};
        // Read before the library's clock, so the tick made from it can be equal or earlier but
        // not later.
        clock_gettime(CLOCK_REALTIME, &host);
        rtc_current_tick(&before);
        rtc_current_local(&local);
        // The offset is in minutes from UTC and does not depend on TZ: -90 gives a clock 90
        // minutes behind UTC, not behind local time.
        rtc_current_clock(&shifted, -90);
        u64 network = 0;
        rtc_current_tick(&after);
        // The network tick name is bound to this same function, as the binding table below shows,
        // so a second call stands for it and must not be earlier than after.
        const s32 network_result = rtc_current_tick(&network);
        rtc_get_tick(&local, &local_tick);
        rtc_get_tick(&shifted, &shifted_tick);
        const u64 host_tick = static_cast<u64>(host.tv_sec) * 1000000 + static_cast<u64>(host.tv_nsec) / 1000 +
                              kRtcEpochTick;
        const u64 nine_hours = 9ull * 3600 * 1000000, ninety_minutes = 90ull * 60 * 1000000;
        // Five checks, each printed as 1 if it holds. The clocks are compared with the range from
        // before to after, since their exact values cannot be known; equality is allowed because
        // two calls can fall in one microsecond.
        std::printf("%d %d %d %d %d\n", host_tick <= before, before <= after,
                    local_tick >= before + nine_hours && local_tick <= after + nine_hours,
                    shifted_tick >= before - ninety_minutes && shifted_tick <= after - ninety_minutes,
                    network_result == 0 && network >= after);
        return 0;
    });
    EXPECT_EQ(r.out, "1 1 1 1 1\n");
}

// --- Binding ------------------------------------------------------------------------------------------

TEST(RtcBinding, EveryNamedFunction) {
    // Function addresses are cast to plain pointers so that functions of different types fit in
    // one table and compare with what the resolver returns.
    const struct {
        const char* sdk_name;
        const void* function;
    } bound[] = {
        {"sceRtcFormatRFC3339LocalTime", reinterpret_cast<const void*>(&rtc_rfc3339_local)},
        {"sceRtcTickAddSeconds", reinterpret_cast<const void*>(&rtc_tick_add_seconds)},
        {"sceRtcGetCurrentClockLocalTime", reinterpret_cast<const void*>(&rtc_current_local)},
        {"sceRtcGetCurrentNetworkTick", reinterpret_cast<const void*>(&rtc_current_tick)},
        {"sceRtcConvertUtcToLocalTime", reinterpret_cast<const void*>(&rtc_utc_to_local)},
        {"sceRtcConvertLocalTimeToUtc", reinterpret_cast<const void*>(&rtc_local_to_utc)},
        {"sceRtcGetDayOfWeek", reinterpret_cast<const void*>(&rtc_day_of_week)},
        {"sceRtcGetTick", reinterpret_cast<const void*>(&rtc_get_tick)},
        {"sceRtcSetTick", reinterpret_cast<const void*>(&rtc_set_tick)},
        {"sceRtcGetTickResolution", reinterpret_cast<const void*>(&rtc_tick_resolution)},
        {"sceRtcSetTime_t", reinterpret_cast<const void*>(&rtc_set_time_t)},
        {"sceRtcFormatRFC2822LocalTime", reinterpret_cast<const void*>(&rtc_rfc2822_local)},
    };
    for (const auto& b : bound) {
        int rows = 0;
        for (std::size_t i = 0; i < import_name_count; ++i) {
            if (std::strcmp(import_names[i].sdk_name, b.sdk_name) == 0) {
                ++rows;
                // The resolver takes the import name, not the readable one, so the name table
                // supplies the one for the other.
                EXPECT_EQ(runtime_rtc_resolve(import_names[i].import_name), b.function) << b.sdk_name;
            }
        }
        // Without this count, a name missing from the table would pass unnoticed, as the
        // comparison above would not run.
        EXPECT_EQ(rows, 1) << b.sdk_name;
    }
    // These names must stay out of the table; adding one makes this loop fail, though functions
    // for the same jobs are tested above.
    for (const char* unbound : {"sceRtcGetCurrentClock", "sceRtcGetCurrentTick", "sceRtcGetTime_t"}) {
        for (std::size_t i = 0; i < import_name_count; ++i) {
            EXPECT_STRNE(import_names[i].sdk_name, unbound);
        }
    }
    // A name the library does not know gives null and not some default function.
    EXPECT_EQ(runtime_rtc_resolve("AAAAAAAAAAA#libSceRtc"), nullptr);
}

} // namespace
