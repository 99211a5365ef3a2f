/*
 * Answers the guest's kernel queries: clocks and errno come from the runtime's C functions, the
 * SDK version from KwGpu, and a few answers are constants. Only the sleep does work of its own, on
 * the host's nanosleep.
 */
#include "core/libraries/kernel/kernel_exports.h"

#include <cerrno>
#include <time.h>

#include "kw_init.h"

extern "C" {
u64 runtime_process_time_us();
u64 runtime_process_time_counter();
u64 runtime_read_tsc();
u64 runtime_tsc_frequency();
u32* runtime_errno();
}

namespace Libraries::Kernel {

u64 sceKernelGetTscFrequency() { return runtime_tsc_frequency(); }
u64 sceKernelReadTsc() { return runtime_read_tsc(); }
u64 sceKernelGetProcessTime() { return runtime_process_time_us(); }
u64 sceKernelGetProcessTimeCounter() { return runtime_process_time_counter(); }
u64 sceKernelGetProcessTimeCounterFrequency() { return 1'000'000'000; }
s32 sceKernelIsNeoMode() { return 0; }

s32 sceKernelGetCompiledSdkVersion(s32* out) {
    if (!out) {
        return static_cast<s32>(0x80020016u);
    }
    *out = static_cast<s32>(KwGpu::sdk_version.load());
    return 0;
}

s32 sceKernelUsleep(u32 microseconds) {
    if (microseconds == 0) {
        return 0;
    }
    // Split because nanosleep refuses a nanosecond part of 10^9 or more: 2,500,000 gives 2 s and
    // 500,000,000 ns.
    timespec request{static_cast<time_t>(microseconds / 1'000'000), static_cast<long>(microseconds % 1'000'000) * 1000};
    timespec remaining{};
    // A signal ends nanosleep early; sleeping on for the remainder keeps the total at least as
    // long as asked.
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR) {
        request = remaining;
    }
    return 0;
}

u32* __Error() { return runtime_errno(); }

} // namespace Libraries::Kernel
