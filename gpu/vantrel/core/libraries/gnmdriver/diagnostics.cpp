/*
 * Answers queries from constants, the current driver's state and simple range checks, without
 * keeping a record of streams or workloads. The one piece of shared state is the tessellation ring
 * address, an atomic that leaves its "not chosen" value on the first query. The workload calls
 * agree through their values alone: the stream id handed out passes the begin check, and the
 * workload a good begin yields passes the end check.
 */
#include "core/libraries/gnmdriver/diagnostics.h"

#include <atomic>

#include "common/singleton.h"
#include "core/libraries/gnmdriver/gnm_driver.h"
#include "core/libraries/gnmdriver/gnm_log.h"
#include "core/memory.h"
#include "video_core/amdgpu/pm4_packets.h"

namespace Libraries::GnmDriver {

namespace {

constexpr u32 kNeoGpuCoreClock = 911'000'000;
constexpr u64 kTessellationRing = 0x7F0000000;
constexpr u64 kNoAddress = ~u64{0};
constexpr u32 kWorkloadStreams = 16;
constexpr s32 kWorkloadMissingArgument = 3;

std::atomic<u64> tessellation_ring{kNoAddress};

} // namespace

s32 sceGnmAreSubmitsAllowed() {
    GNM_LOG_CALLED();
    return CurrentDriver().SubmitsBlocked() ? 0 : 1;
}

u32 sceGnmGetGpuCoreClockFrequency() {
    GNM_LOG_CALLED();
    return CurrentDriver().Neo() ? kNeoGpuCoreClock : static_cast<u32>(AmdGpu::kGpuCoreClock);
}

s32 sceGnmLogicalCuMaskToPhysicalCuMask(u64, s32 logical_cu_mask) {
    LOG_INFO(kLogClass, "called, logical_cu_mask: {}", logical_cu_mask);
    return logical_cu_mask;
}

u64 sceGnmGetTheTessellationFactorRingBufferBaseAddress() {
    GNM_LOG_CALLED();
    // Racing first calls all store the same address.
    if (tessellation_ring.load(std::memory_order_acquire) == kNoAddress) {
        // Called for its effect alone: the result is dropped and the address stored next does not
        // depend on it.
        Common::Singleton<Core::MemoryManager>::Instance();
        tessellation_ring.store(kTessellationRing, std::memory_order_release);
    }
    return tessellation_ring.load(std::memory_order_acquire);
}

s32 sceGnmCreateWorkloadStream(u64 name, u32* stream_id) {
    if (name == 0 || !stream_id) {
        return kWorkloadMissingArgument;
    }
    *stream_id = 1;
    return 0;
}

s32 sceGnmBeginWorkload(u32 stream_id, u64* workload) {
    if (!workload) {
        return kWorkloadMissingArgument;
    }
    // Ids 0 to 15 pass. Any other id still writes the output, as workload 0, which
    // sceGnmEndWorkload answers with 2.
    const bool known = stream_id < kWorkloadStreams;
    *workload = known ? 1 : 0;
    return known ? 0 : 1;
}

s32 sceGnmEndWorkload(u64 workload) {
    return workload != 0 && workload < (u64{1} << 60) ? 0 : 2;
}

} // namespace Libraries::GnmDriver
