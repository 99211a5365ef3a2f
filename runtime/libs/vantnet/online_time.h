// Time for every online area: the monotonic clock in milliseconds, and the
// one place every duration of the online protocols goes through, so that
// tests can run the timers faster.
#pragma once

#include "types.h"

// Milliseconds of CLOCK_MONOTONIC.
u64 online_now_ms();

// A duration of n milliseconds as the timers use it: n divided by the time
// divisor, and at least 1 when n is not 0.
u64 online_ms(u64 n);

// Tests only: the divisor of online_ms (1 in the product; 0 counts as 1).
void online_set_time_divisor(u32 divisor);
