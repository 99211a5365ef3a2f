// The graphics driver's submission state: the road by which the game's
// command buffers reach the command processor, with the GPU-idle gate that
// holds a frame's submissions until the previous frame's work has drained,
// the default state sent ahead of each frame and the flip request patched
// into the last command buffer of a submit-and-flip; and the compute rings
// the game maps and rings doorbells on.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>

#include "common/types.h"

namespace Libraries::GnmDriver {

class CommandProcessor;

// The video-out functions that a submit-and-flip and the flip wait call.
struct VideoOutCalls {
    // Arms the flip of display buffer `buffer` on the next flip interrupt:
    // 0, 0x80290012 when the port's flip queue is full, or another error.
    s32 (*submit_eop_flip)(s32 handle, u32 buffer, u32 flip_mode, s64 flip_arg, void* extra);
    // Stores the address of the port's 16 u64 buffer labels and returns 16,
    // or returns an error.
    s32 (*get_buffer_label_address)(s32 handle, std::uintptr_t* label_address);
};

struct DriverConfig {
    u32 compiled_sdk_version = 0; // 0 when the kernel could not tell it
    bool neo = false;
    VideoOutCalls video_out{};
};

inline constexpr s32 kErrorInvalidArgument = static_cast<s32>(0x80D11000u);
inline constexpr s32 kErrorFlipQueueFull = static_cast<s32>(0x80D11081u);
inline constexpr s32 kVideoOutErrorFlipQueueFull = static_cast<s32>(0x80290012u);
// The largest command buffer: (2^20 - 1) dwords.
inline constexpr u32 kMaxCommandBufferBytes = 4'194'300;

class Driver {
public:
    Driver(CommandProcessor& gpu_, const DriverConfig& config_);
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // The game's submissions. The address and size arrays hold `count`
    // entries; the CCB arrays may be null. 0 or an SCE error code.
    s32 SubmitCommandBuffers(u32 count, void* const* dcb_gpu_addrs, const u32* dcb_sizes_in_bytes,
                             void* const* ccb_gpu_addrs, const u32* ccb_sizes_in_bytes);
    s32 SubmitAndFlipCommandBuffers(u32 count, void* const* dcb_gpu_addrs, const u32* dcb_sizes_in_bytes,
                                    void* const* ccb_gpu_addrs, const u32* ccb_sizes_in_bytes, u32 vo_handle,
                                    u32 buf, u32 flip_mode, s64 flip_arg);
    s32 SubmitDone();

    // Blocks while a submit-done that found the GPU busy waits for GpuIdle.
    void WaitUntilIdle();
    // The GpuIdle handler: lets the held submissions go.
    void OnGpuIdle();
    // Sends a pending default state, then each pair whose buffers are
    // mapped (a CCB that is not goes without the pair's DCB); with
    // `flip_in_last` the last DCB carries the patched flip request. The
    // caller holds the submit lock and has waited for idle.
    void SendCommandBuffers(u32 count, void* const* dcb_gpu_addrs, const u32* dcb_sizes_in_bytes,
                            void* const* ccb_gpu_addrs, const u32* ccb_sizes_in_bytes, bool flip_in_last = false);

    // Compute queues (compute_queues.cpp). Mapping returns the vqid, 1 to
    // 56, or an error code.
    s32 MapComputeQueue(u32 pipe_id, u32 queue_id, u64 ring_base, u32 ring_size_dw, u32* read_ptr);
    s32 UnmapComputeQueue(u32 vqid);
    // Submits the part of the ring written since the last doorbell.
    void DingDong(u32 vqid, u32 offset_dw);

    bool SubmitsBlocked() const { return submits_blocked.load() != 0; }
    u32 CompiledSdkVersion() const { return config.compiled_sdk_version; }
    bool Neo() const { return config.neo; }
    const VideoOutCalls& VideoOut() const { return config.video_out; }
    // Serialises every submission, doorbell and submit-done.
    std::mutex& SubmitLock() { return m_submit_lock; }

private:
    // The CCB arrays' check and the per-pair size checks, after those of the
    // DCB arrays; 0 or the error after its message.
    static s32 CheckPairs(u32 count, void* const* ccb_gpu_addrs, const u32* dcb_sizes_in_bytes,
                          const u32* ccb_sizes_in_bytes);

    static constexpr u32 kMaxComputeQueues = 56;

    CommandProcessor& gpu;
    const DriverConfig config;
    // Lock order: m_submit_lock, m_wait_idle, m_queue_lock, then the command
    // processor's.
    std::mutex m_submit_lock;
    std::mutex m_wait_idle;
    std::condition_variable cv_lock;
    std::atomic<u32> submits_blocked{0};
    bool default_state_pending = true; // under m_submit_lock
    // The compute-queue table is changed and read by game threads at once.
    std::mutex m_queue_lock;
    // Per vqid - 1: the ring offset in dwords submitted up to.
    std::array<u32, kMaxComputeQueues> asc_doorbell_offsets{}; // under m_queue_lock
};

// Makes `driver` (owned by the caller) the one the entry points use;
// RegisterLib installs the process's. Returns the previous one.
Driver* InstallDriver(Driver* driver);

namespace Detail {
inline std::atomic<Driver*> current_driver{nullptr};
[[noreturn]] void NoDriver();
} // namespace Detail

// The installed driver; fatal when there is none. Inline: the packet writers
// ask it for the console mode on every draw.
inline Driver& CurrentDriver() {
    Driver* const driver = Detail::current_driver.load(std::memory_order_acquire);
    if (!driver) [[unlikely]] {
        Detail::NoDriver();
    }
    return *driver;
}

} // namespace Libraries::GnmDriver
