/*
 * Checks the game's graphics submissions, holds them back while a finished frame is still
 * draining, and passes them to the command processor. A submission is validated first, then takes
 * the submit lock, waits for the block set by SubmitDone to clear, and goes out pair by pair
 * through SendCommandBuffers. A flip also queues a video-out request and has its packet rewritten
 * in the game's buffer before sending. SubmitDone marks the default state as pending, so it
 * precedes the next submission. OnGpuIdle lifts the block.
 */
#include "core/libraries/gnmdriver/gnm_driver.h"

#include "common/assert.h"
#include "core/libraries/gnmdriver/command_processor.h"
#include "core/libraries/gnmdriver/default_state.h"
#include "core/libraries/gnmdriver/flip_request.h"
#include "core/libraries/gnmdriver/gnm_log.h"
#include "core/libraries/gnmdriver/writer_mode.h"
#include "video_core/amdgpu/pm4_guest.h"
#include "video_core/amdgpu/pm4_packets.h"

namespace Libraries::GnmDriver {

namespace {

constexpr u32 kInvalidBuffer = 0xFFFFFFFF;
// The number of labels video out must report; each is 8 bytes wide, as the address sum in the flip
// path shows.
constexpr s32 kLabelCount = 16;

// A command buffer of the game's lies wholly in mapped guest memory; one
// that does not is skipped with a line (the first 16 of each array), as
// reading it would fault.
bool BufferMapped(const char* array, u32 index, const void* address, u32 bytes) {
    if (AmdGpu::GuestRangeMapped(reinterpret_cast<u64>(address), bytes)) {
        return true;
    }
    // Shared by all drivers and threads, hence atomic. The first letter of the array's name picks
    // the counter, so a new caller's name must begin with d only for DCBs.
    static std::atomic<u64> dcbs{0}, ccbs{0};
    if (AmdGpu::SkipLineDue(array[0] == 'd' ? dcbs : ccbs)) {
        LOG_WARNING(kLogClass, "{}[{}] at guest address {:#x} reaches {} bytes that are not mapped; buffer skipped",
                    array, index, reinterpret_cast<u64>(address), bytes);
    }
    return false;
}

} // namespace

Driver::Driver(CommandProcessor& gpu_, const DriverConfig& config_) : gpu(gpu_), config(config_) {}

// Reads dcb_sizes_in_bytes without a null test, so callers test it first. A CCB size of zero
// passes, a DCB size of zero does not, and a count of zero returns success.
s32 Driver::CheckPairs(u32 count, void* const* ccb_gpu_addrs, const u32* dcb_sizes_in_bytes,
                       const u32* ccb_sizes_in_bytes) {
    // CCB sizes without their addresses would be read from null.
    if (ccb_sizes_in_bytes && !ccb_gpu_addrs) {
        LOG_ERROR(kLogClass, "ccbGpuAddrs must not be NULL if ccbSizesInBytes is non-NULL");
        return kErrorInvalidArgument;
    }
    for (u32 i = 0; i < count; ++i) {
        if (dcb_sizes_in_bytes[i] == 0) {
            LOG_ERROR(kLogClass, "Submitting a null DCB {}", i);
            return kErrorInvalidArgument;
        }
        if (dcb_sizes_in_bytes[i] > kMaxCommandBufferBytes) {
            LOG_ERROR(kLogClass, "dcbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i, dcb_sizes_in_bytes[i]);
            return kErrorInvalidArgument;
        }
        if (ccb_sizes_in_bytes && ccb_sizes_in_bytes[i] > kMaxCommandBufferBytes) {
            LOG_ERROR(kLogClass, "ccbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i, ccb_sizes_in_bytes[i]);
            return kErrorInvalidArgument;
        }
    }
    return 0;
}

s32 Driver::SubmitCommandBuffers(u32 count, void* const* dcb_gpu_addrs, const u32* dcb_sizes_in_bytes,
                                 void* const* ccb_gpu_addrs, const u32* ccb_sizes_in_bytes) {
    LOG_DEBUG(kLogClass, "called");
    if (!dcb_gpu_addrs || !dcb_sizes_in_bytes) {
        LOG_ERROR(kLogClass, "dcbGpuAddrs and dcbSizesInBytes must not be NULL");
        return kErrorInvalidArgument;
    }
    if (const s32 result = CheckPairs(count, ccb_gpu_addrs, dcb_sizes_in_bytes, ccb_sizes_in_bytes); result != 0) {
        return result;
    }
    // Held through the wait and the sending, so submissions from several threads do not
    // interleave. OnGpuIdle must not take this lock, or it could never wake a submitter waiting
    // here.
    std::scoped_lock lock{m_submit_lock};
    WaitUntilIdle();
    SendCommandBuffers(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs, ccb_sizes_in_bytes);
    return 0;
}

s32 Driver::SubmitAndFlipCommandBuffers(u32 count, void* const* dcb_gpu_addrs, const u32* dcb_sizes_in_bytes,
                                        void* const* ccb_gpu_addrs, const u32* ccb_sizes_in_bytes, u32 vo_handle,
                                        u32 buf, u32 flip_mode, s64 flip_arg) {
    LOG_DEBUG(kLogClass, "called [buf = {}]", buf);
    if (count != 0) {
        if (!dcb_gpu_addrs) {
            LOG_ERROR(kLogClass, "dcbGpuAddrs must not be NULL");
            return kErrorInvalidArgument;
        }
        if (!dcb_sizes_in_bytes) {
            LOG_ERROR(kLogClass, "dcbSizesInBytes must not be NULL");
            return kErrorInvalidArgument;
        }
        if (const s32 result = CheckPairs(count, ccb_gpu_addrs, dcb_sizes_in_bytes, ccb_sizes_in_bytes);
            result != 0) {
            return result;
        }
    }
    // The flip packet is the last DCB's last 64 dwords: without a DCB, or in
    // a shorter one, it would lie outside the game's buffers.
    if (count == 0) {
        LOG_ERROR(kLogClass, "Submitting a flip without a DCB to carry it");
        return kErrorInvalidArgument;
    }
    const u32 last = count - 1;
    // Rounds down to whole dwords: 1024 bytes give 256, so the packet starts at dword 192, while
    // 255 bytes give 63 and are refused.
    const u32 last_dwords = dcb_sizes_in_bytes[last] / 4;
    if (last_dwords < kFlipPacketDwords) {
        LOG_ERROR(kLogClass, "dcbSizesInBytes[{}] ({}) is too small for the prepareFlip packet", last,
                  dcb_sizes_in_bytes[last]);
        return kErrorInvalidArgument;
    }

    // The packet is read and rewritten here: a buffer that is not mapped
    // would fault on the game's thread.
    if (!BufferMapped("dcbGpuAddrs", last, dcb_gpu_addrs[last], last_dwords * 4)) {
        return kErrorInvalidArgument;
    }

    std::scoped_lock lock{m_submit_lock};
    WaitUntilIdle();
    u32* const packet = static_cast<u32*>(dcb_gpu_addrs[last]) + (last_dwords - kFlipPacketDwords);
    // The game's own mistakes: refused, and its buffers left as they are.
    if (packet[0] != kPrepareFlipHeader) {
        LOG_ERROR(kLogClass, "Can't find `prepareFlip` packet");
        return kErrorInvalidArgument;
    }
    if (packet[1] == static_cast<u32>(FlipPayload::FlipWithLabel) && (packet[2] & 3) != 0) {
        LOG_ERROR(kLogClass, "Invalid flip packet");
        return kErrorInvalidArgument;
    }
    if (buf == kInvalidBuffer) {
        LOG_ERROR(kLogClass, "Invalid VO buffer index");
        return kErrorInvalidArgument;
    }

    // Requested before the packet is touched: if the queue is full, the buffer still holds its
    // prepareFlip header and the game can make the same call again.
    const s32 flip = config.video_out.submit_eop_flip(static_cast<s32>(vo_handle), buf, flip_mode, flip_arg, nullptr);
    if (flip == kVideoOutErrorFlipQueueFull) {
        LOG_ERROR(kLogClass, "Flip queue is full");
        return kErrorFlipQueueFull;
    }
    if (flip != 0) {
        LOG_ERROR(kLogClass, "Flip request failed");
        return flip;
    }
    std::uintptr_t labels = 0;
    const s32 label_count = config.video_out.get_buffer_label_address(static_cast<s32>(vo_handle), &labels);
    ASSERT_MSG(label_count == kLabelCount, "sceVideoOutGetBufferLabelAddress call failed");
    // With labels at 0x1000 and buf 3 the address is 0x1018. The patch replaces the header, so
    // this DCB needs a new prepareFlip packet before it can carry another flip.
    PatchFlipRequest(packet, (u64{labels} + u64{buf} * 8) & ~u64{3});

    SendCommandBuffers(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs, ccb_sizes_in_bytes, true);
    return 0;
}

s32 Driver::SubmitDone() {
    LOG_DEBUG(kLogClass, "called");
    std::scoped_lock lock{m_submit_lock};
    WaitUntilIdle();
    // Before the command processor's submit-done: the GpuIdle that follows
    // it always clears this.
    if (!gpu.IsGpuIdle()) {
        submits_blocked.store(1);
    }
    gpu.SubmitDone();
    // Only marked here, under the submit lock; the state goes out with the next submission, even
    // one with a count of zero.
    default_state_pending = true;
    return 0;
}

// Waits for the block to clear, not for the GPU itself: with no SubmitDone outstanding it returns
// at once, however busy the GPU is.
void Driver::WaitUntilIdle() {
    std::unique_lock lock{m_wait_idle};
    cv_lock.wait(lock, [this] { return submits_blocked.load() == 0; });
}

// The store happens under the mutex so that a waiter cannot test the old value, miss the
// notification and then sleep on.
void Driver::OnGpuIdle() {
    std::scoped_lock lock{m_wait_idle};
    submits_blocked.store(0);
    cv_lock.notify_all();
}

void Driver::SendCommandBuffers(u32 count, void* const* dcb_gpu_addrs, const u32* dcb_sizes_in_bytes,
                                void* const* ccb_gpu_addrs, const u32* ccb_sizes_in_bytes, bool flip_in_last) {
    if (default_state_pending) {
        gpu.SubmitGfx(DefaultStatePacket(config.compiled_sdk_version, config.neo), {}, false);
        default_state_pending = false;
    }
    for (u32 i = 0; i < count; ++i) {
        const std::span<const u32> dcb{static_cast<const u32*>(dcb_gpu_addrs[i]), dcb_sizes_in_bytes[i] / 4};
        // The pair goes with its DCB; the other pairs still run.
        if (!BufferMapped("dcbGpuAddrs", i, dcb.data(), static_cast<u32>(dcb.size_bytes()))) {
            continue;
        }
        std::span<const u32> ccb;
        // A CCB entry without an address is no CCB, whatever its size.
        if (ccb_gpu_addrs && ccb_gpu_addrs[i]) {
            // CCB addresses given without sizes yield an empty span, so the DCB runs alone.
            ccb = {static_cast<const u32*>(ccb_gpu_addrs[i]), ccb_sizes_in_bytes ? ccb_sizes_in_bytes[i] / 4 : 0};
            if (!BufferMapped("ccbGpuAddrs", i, ccb.data(), static_cast<u32>(ccb.size_bytes()))) {
                ccb = {};
            }
        }
        gpu.SubmitGfx(dcb, ccb, flip_in_last && i + 1 == count);
    }
}

// Returns the previous driver without destroying it. Null uninstalls, and has to be tested before
// Neo() is called on the pointer.
Driver* InstallDriver(Driver* driver) {
    Driver* const previous = Detail::current_driver.exchange(driver, std::memory_order_acq_rel);
    using Detail::WriterMode;
    Detail::writer_mode.store(!driver ? WriterMode::NoDriver : driver->Neo() ? WriterMode::Neo : WriterMode::Base,
                              std::memory_order_release);
    return previous;
}

// Starts at a value ReadTraceCalls never stores, so "not read yet" differs from off (0) and on
// (1).
std::atomic<s8> Detail::trace_calls{-1};
std::atomic<Detail::WriterMode> Detail::writer_mode{Detail::WriterMode::NoDriver};

bool Detail::ReadTraceCalls() {
    const bool on = Common::Log::ShouldLog(spdlog::level::trace);
    trace_calls.store(on ? 1 : 0, std::memory_order_relaxed);
    return on;
}

void Detail::LogCalled(const char* file, int line, const char* function) {
    Common::Log::Write(kLogClass, spdlog::level::trace, file, line, function, "called");
}

void Detail::NoDriver() {
    KW_ASSERT_FAIL("Assertion Failed!\nThe graphics driver is used before its registration");
}

} // namespace Libraries::GnmDriver
