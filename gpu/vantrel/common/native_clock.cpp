/*
 * Turns time-stamp counter ticks into time. The frequency is measured once or given, then stored
 * as 64-bit binary fractions, so that each reading costs a multiplication and a shift instead of a
 * division.
 */
#include "common/native_clock.h"

#include <x86intrin.h>

#include <cerrno>
#include <ctime>

namespace Common {
namespace {

void SleepRestarting(long nanoseconds) {
    timespec request{0, nanoseconds};
    timespec left{};
    while (nanosleep(&request, &left) != 0 && errno == EINTR) {
        request = left;
    }
}

u64 RealTimeNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<u64>(now.tv_sec) * 1'000'000'000ull + static_cast<u64>(now.tv_nsec);
}

u64 Factor(u64 numerator, u64 frequency) {
    // The quotient fits 64 bits only when frequency is above numerator. At 2 GHz the nanosecond
    // factor is 2^63, one half.
    return static_cast<u64>((static_cast<unsigned __int128>(numerator) << 64) / frequency);
}

u64 Scale(u64 ticks, u64 factor) {
    // Rounds down: 3,000,000 ticks at 3 GHz give 999,999 ns.
    return static_cast<u64>((static_cast<unsigned __int128>(ticks) * factor) >> 64);
}

} // namespace

u64 FencedRDTSC() {
    _mm_lfence();
    const u64 value = __rdtsc();
    _mm_lfence();
    return value;
}

u64 TicksPerSecond(u64 n, u64 d) {
    if (d == 0) {
        return 0;
    }
    const u64 q = n / d;
    const u64 r = n % d;
    constexpr u64 kNs = 1'000'000'000ull;
    // With n = 350,000,000 and d = 100,000,000, q is 3 and r is 50,000,000: 3,000,000,000 +
    // 500,000,000 + 0 = 3.5 GHz.
    return q * kNs + r * (kNs / d) + r * (kNs % d) / d;
}

u64 RoundTscFrequency(u64 frequency) {
    const u64 base = frequency / 100'000 * 100'000;
    return frequency - base <= 49'999 ? base : base + 100'000;
}

u64 EstimateRDTSCFrequency() {
    FencedRDTSC();
    SleepRestarting(1'000'000);
    FencedRDTSC();

    // Both ends read clock, then counter, so the gap between the reads largely cancels out.
    const u64 t0 = RealTimeNs();
    const u64 c0 = FencedRDTSC();
    SleepRestarting(100'000'000);
    const u64 t1 = RealTimeNs();
    const u64 c1 = FencedRDTSC();
    return RoundTscFrequency(TicksPerSecond(c1 - c0, t1 - t0));
}

NativeClock::NativeClock() : NativeClock(EstimateRDTSCFrequency()) {}

// The factors need rdtsc_frequency, which must stay declared first.
NativeClock::NativeClock(u64 frequency)
    : rdtsc_frequency(frequency ? frequency : 1), ns_rdtsc_factor(Factor(1'000'000'000ull, rdtsc_frequency)),
      us_rdtsc_factor(Factor(1'000'000ull, rdtsc_frequency)), ms_rdtsc_factor(Factor(1'000ull, rdtsc_frequency)) {}

// base is an earlier GetUptime tick count, not a time.
u64 NativeClock::GetTimeNS(u64 base) const { return Scale(GetUptime() - base, ns_rdtsc_factor); }
u64 NativeClock::GetTimeUS(u64 base) const { return Scale(GetUptime() - base, us_rdtsc_factor); }
u64 NativeClock::GetTimeMS(u64 base) const { return Scale(GetUptime() - base, ms_rdtsc_factor); }

} // namespace Common
