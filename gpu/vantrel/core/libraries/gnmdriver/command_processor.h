// What the graphics driver drives: the command processor's graphics
// submissions, its compute-queue table and compute submissions, and its
// idle test.
#pragma once

#include <span>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/amdgpu/liverpool.h"

namespace Libraries::GnmDriver {

using AscQueueInfo = AmdGpu::Liverpool::AscQueueInfo;

class CommandProcessor {
public:
    virtual ~CommandProcessor() = default;
    // Queues one draw command buffer with its constant command buffer
    // (`ccb` may be empty); the buffers are read in place or copied.
    // `carries_flip`: the DCB ends in the patched flip request.
    virtual void SubmitGfx(std::span<const u32> dcb, std::span<const u32> ccb, bool carries_flip) = 0;
    // Ends the frame: the command processor finishes it on its next pass and
    // then raises GpuIdle.
    virtual void SubmitDone() = 0;
    virtual bool IsGpuIdle() const = 0;
    // The mapped compute rings; a slot's index is its queue's vqid - 1.
    virtual Common::SlotVector<AscQueueInfo>& AscQueues() = 0;
    // Queues a slice of the ring of compute queue `vqid` (1 to 56).
    virtual void SubmitAsc(u32 vqid, std::span<const u32> acb) = 0;
};

// The running system's command processor.
class LiverpoolProcessor final : public CommandProcessor {
public:
    explicit LiverpoolProcessor(AmdGpu::Liverpool& liverpool_) : liverpool(liverpool_) {}
    void SubmitGfx(std::span<const u32> dcb, std::span<const u32> ccb, bool carries_flip) override {
        liverpool.SubmitGfx(dcb, ccb, carries_flip);
    }
    void SubmitDone() override { liverpool.SubmitDone(); }
    bool IsGpuIdle() const override { return liverpool.IsGpuIdle(); }
    Common::SlotVector<AscQueueInfo>& AscQueues() override { return liverpool.asc_queues; }
    void SubmitAsc(u32 vqid, std::span<const u32> acb) override { liverpool.SubmitAsc(vqid, acb); }

private:
    AmdGpu::Liverpool& liverpool;
};

} // namespace Libraries::GnmDriver
