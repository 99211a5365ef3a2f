// The graphics driver's submission state: the road by which the game's
// command buffers reach the command processor, with the GPU-idle gate that
// holds a frame's submissions until the previous frame's work has drained,
// the default state sent ahead of each frame and the flip request patched
// into the last command buffer of a submit-and-flip.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>

#include "common/types.h"

namespace AmdGpu {
class Liverpool;
}

namespace Libraries::GnmDriver {

// The submission side of the command processor.
class CommandProcessor {
public:
    virtual ~CommandProcessor() = default;
    // Queues one draw command buffer with its constant command buffer
    // (`ccb` may be empty); the buffers are read in place or copied.
    virtual void SubmitGfx(std::span<const u32> dcb, std::span<const u32> ccb) = 0;
    // Ends the frame: the command processor finishes it on its next pass and
    // then raises GpuIdle.
    virtual void SubmitDone() = 0;
    virtual bool IsGpuIdle() const = 0;
};

// The running system's command processor.
class LiverpoolProcessor final : public CommandProcessor {
public:
    explicit LiverpoolProcessor(AmdGpu::Liverpool& liverpool_) : liverpool(liverpool_) {}
    void SubmitGfx(std::span<const u32> dcb, std::span<const u32> ccb) override;
    void SubmitDone() override;
    bool IsGpuIdle() const override;

private:
    AmdGpu::Liverpool& liverpool;
};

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
    // Sends a pending default state, then each pair. The caller holds the
    // submit lock and has waited for idle.
    void SendCommandBuffers(u32 count, void* const* dcb_gpu_addrs, const u32* dcb_sizes_in_bytes,
                            void* const* ccb_gpu_addrs, const u32* ccb_sizes_in_bytes);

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

    CommandProcessor& gpu;
    const DriverConfig config;
    // Lock order: m_submit_lock, m_wait_idle, then the command processor's.
    std::mutex m_submit_lock;
    std::mutex m_wait_idle;
    std::condition_variable cv_lock;
    std::atomic<u32> submits_blocked{0};
    bool default_state_pending = true; // under m_submit_lock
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
