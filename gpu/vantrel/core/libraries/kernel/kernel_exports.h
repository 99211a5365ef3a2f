// The kernel functions that the GPU library's own guest-library code calls;
// the clocks forward to the runtime's, so both programs share one clock.
#pragma once

#include "common/types.h"

namespace Libraries::Kernel {

u64 sceKernelGetTscFrequency();
u64 sceKernelReadTsc();
u64 sceKernelGetProcessTime(); // microseconds
u64 sceKernelGetProcessTimeCounter();
u64 sceKernelGetProcessTimeCounterFrequency();
s32 sceKernelIsNeoMode(); // 0: always a base console
// 0x80020016 for a null out; else the SDK version given to kwgpu_init, and 0.
s32 sceKernelGetCompiledSdkVersion(s32* out);
s32 sceKernelUsleep(u32 microseconds);
u32* __Error();

} // namespace Libraries::Kernel
