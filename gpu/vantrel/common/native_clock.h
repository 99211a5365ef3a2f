// The host time-stamp counter as a clock.
#pragma once

#include "common/types.h"

namespace Common {

// Measures the TSC against the real-time clock over 100 ms, rounded to 100 kHz.
u64 EstimateRDTSCFrequency();
// The rounding step alone: the nearest multiple of 100 kHz, halves rounding up.
u64 RoundTscFrequency(u64 frequency);
// Ticks n over d nanoseconds as a frequency in Hz, without 64-bit overflow.
u64 TicksPerSecond(u64 ticks, u64 nanoseconds);

// The TSC read between two load fences.
u64 FencedRDTSC();

class NativeClock {
public:
    NativeClock();
    explicit NativeClock(u64 frequency);

    u64 GetTscFrequency() const { return rdtsc_frequency; }
    u64 GetUptime() const { return FencedRDTSC(); }
    u64 GetTimeNS(u64 base = 0) const;
    u64 GetTimeUS(u64 base = 0) const;
    u64 GetTimeMS(u64 base = 0) const;

private:
    u64 rdtsc_frequency;
    // Fractions of 2^64 per tick.
    u64 ns_rdtsc_factor;
    u64 us_rdtsc_factor;
    u64 ms_rdtsc_factor;
};

} // namespace Common
