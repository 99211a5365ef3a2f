// The graphics driver's entries for debuggers, profilers, validation,
// resource registration, the DMA engine and performance counters, which the
// system does not emulate: each logs and answers a fixed result. And the few
// of the same library that answer a query with a small computation.
#pragma once

#include "common/logging/log.h"
#include "common/types.h"

namespace Libraries::GnmDriver {

// A fixed answer: the log line's level and message, and the result, if the
// entry has one.
struct FixedAnswer {
    spdlog::level level;
    const char* message;
    bool has_result;
    u32 result;
};

inline constexpr FixedAnswer kFailure{spdlog::level::trace, "called", true, 0x8EEE00FF};
inline constexpr FixedAnswer kNothing{spdlog::level::trace, "called", true, 0};
inline constexpr FixedAnswer kNoInterface{spdlog::level::trace, "called", true, 0x80000000};
inline constexpr FixedAnswer kNoValidation{spdlog::level::trace, "called", true, 0x80D13FFF};
inline constexpr FixedAnswer kNoCapture{spdlog::level::trace, "called", true, 0x80D1500F};
inline constexpr FixedAnswer kCaptureRefused{spdlog::level::trace, "called", true, 0x80D15001};
inline constexpr FixedAnswer kNoHandle{spdlog::level::trace, "called", true, 0xFFFFFFFF};
inline constexpr FixedAnswer kTessellationBufferSize{spdlog::level::trace, "called", true, 0x800000};
inline constexpr FixedAnswer kNoResult{spdlog::level::trace, "called", false, 0};
inline constexpr FixedAnswer kUnsupportedNoResult{spdlog::level::trace, "(STUBBED) called", false, 0};
inline constexpr FixedAnswer kUnsupported{spdlog::level::err, "(STUBBED) called", true, 0};

// 1 unless a submit-done that found the GPU busy waits for GpuIdle.
s32 sceGnmAreSubmitsAllowed();
// In hertz; the command processor's fence clock runs at the same rate.
u32 sceGnmGetGpuCoreClockFrequency();
// The mask unchanged: logical and physical compute units are the same here.
s32 sceGnmLogicalCuMaskToPhysicalCuMask(u64 unused, s32 logical_cu_mask);
// Chosen once, the same on every call.
u64 sceGnmGetTheTessellationFactorRingBufferBaseAddress();
// The workload-stream bookkeeping: 3 for a missing argument.
s32 sceGnmCreateWorkloadStream(u64 name, u32* stream_id);
s32 sceGnmBeginWorkload(u32 stream_id, u64* workload);
s32 sceGnmEndWorkload(u64 workload);

} // namespace Libraries::GnmDriver
