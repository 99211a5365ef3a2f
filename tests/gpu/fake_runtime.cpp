// The runtime as the GPU library's core sees it, for the programs that test
// the core without the runtime: its exported data and clock, and the one video-output
// query the core reads. Tests set the values they need.
#include <chrono>
#include <setjmp.h>

#include "common/types.h"

extern "C" {
u64 runtime_disabled_optimizations = 0;
__thread sigjmp_buf* runtime_fault_recover = nullptr;

// The emulated time-stamp counter: nanoseconds of the steady clock.
u64 runtime_read_tsc() {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}
u64 runtime_tsc_frequency() { return 1'000'000'000; }
}

int KwDisplayRefreshHz() { return 144; }
