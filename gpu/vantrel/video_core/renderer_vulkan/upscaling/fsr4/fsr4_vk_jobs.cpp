// The FSR 4 context's frame work: constants staged in the open slot's part
// of the ring, the queue of GPU jobs, its recording into the caller's
// command buffer with every transition and barrier it needs, and the return
// of the caller's images afterwards.
#include <cstring>

#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_vk_internal.h"

namespace Vulkan::Fsr4 {
namespace {

// Both read and write, because a pass may do either to what an upload, transfer or layout change
// left behind. The barriers that lead into compute work name it as their destination access.
constexpr VkAccessFlags kShaderAccess = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;

// A slot is open when current_slot is an index in range and that slot is marked active.
// ExecuteGpuJobs sets current_slot back to -1, so one execution closes the frame and nothing more
// can be staged or recorded until a slot is open again.
bool FrameOpen(const FfxFsr4VkContext& context) {
    return context.current_slot >= 0 && context.current_slot < static_cast<int32_t>(FFX_FSR4_VK_FRAME_SLOTS) &&
           context.slots[context.current_slot].active;
}

// Narrows RecordOf to buffers: an id that names an image or an emptied record gives null, just
// like an id without a record. The callers therefore need a single null test before they use the
// buffer fields.
const FfxFsr4VkResource* BufferRecord(const FfxFsr4VkContext& context, uint32_t id) {
    const FfxFsr4VkResource* record = RecordOf(context, id);
    return record && record->kind == 1 ? record : nullptr;
}

// A global barrier, not tied to a buffer or image, so callers need not know which resources the
// neighbouring jobs share. It changes no image layout; layout changes go through ImageBarrier.
void MemoryBarrier(VkCommandBuffer cmdbuf, VkAccessFlags source_access, VkAccessFlags destination_access,
                   VkPipelineStageFlags source_stage, VkPipelineStageFlags destination_stage) {
    const VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, source_access, destination_access};
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPipelineBarrier(cmdbuf, source_stage, destination_stage, 0, 1, &barrier, 0,
                                                       nullptr, 0, nullptr);
}

// What an execution has recorded so far that later work must wait for.
struct Pending {
    // Set by BeforeTransfer; cleared by AfterTransfer once a barrier has made the writes visible
    // to compute passes.
    bool transfer = false; // a buffer fill or copy since the last barrier
    // Set after each dispatch and after a batch of uploads; cleared by the barrier in
    // BeforeTransfer.
    bool earlier = false;  // a dispatch or upload whose writes a transfer must see
};

// Buffer fills and copies race the passes around them unless ordered:
// passes before them may still be writing what they touch.
void BeforeTransfer(VkCommandBuffer cmdbuf, Pending& pending) {
    // Testing transfer as well orders two fills or copies in a row, since Vulkan does not order
    // them by itself. For dispatch, clear, copy the clear gets a barrier because earlier is set,
    // and the copy gets one because transfer is set. A transfer with nothing before it in this
    // execution gets none.
    if (pending.earlier || pending.transfer) {
        MemoryBarrier(cmdbuf, VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
                      VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
                      VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                      VK_PIPELINE_STAGE_TRANSFER_BIT);
        pending.earlier = false;
    }
    // Set before the caller records its fill or copy, so the call must be followed by that
    // command. It stays set across a run of transfers until a dispatch or the end of the jobs
    // calls AfterTransfer.
    pending.transfer = true;
}

// ...and passes after them must see what they wrote.
void AfterTransfer(VkCommandBuffer cmdbuf, Pending& pending) {
    // Does nothing when no transfer is outstanding, so RecordDispatch can call it before every
    // pass and only the first pass after a run of transfers pays for a barrier.
    if (pending.transfer) {
        MemoryBarrier(cmdbuf, VK_ACCESS_TRANSFER_WRITE_BIT, kShaderAccess, VK_PIPELINE_STAGE_TRANSFER_BIT,
                      VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
        pending.transfer = false;
    }
}

// Records the staging copies that StageUpload queued. An entry stays in the list after its copy is
// recorded, because the GPU reads the staging buffer only when the command buffer runs; the
// recorded flag keeps a later execution from copying it again.
int32_t RecordUploads(FfxFsr4VkContext& context, VkCommandBuffer cmdbuf, Pending& pending) {
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    bool copied = false;
    for (uint32_t i = 0; i < context.upload_count && i < FFX_FSR4_VK_MAX_UPLOADS; ++i) {
        FfxFsr4VkUpload& upload = context.uploads[i];
        if (upload.recorded) {
            continue;
        }
        // The target is looked up by id now rather than when the upload was staged, so a record
        // emptied in the meantime is refused instead of being copied into through an old handle.
        const FfxFsr4VkResource* target = BufferRecord(context, upload.resource_id);
        if (!target || !target->buffer) {
            return FFX_FSR4_ERROR_INVALID_ARGUMENT;
        }
        const VkBufferCopy region{0, 0, upload.size};
        d.vkCmdCopyBuffer(cmdbuf, upload.staging_buffer, target->buffer, 1, &region);
        upload.recorded = 1;
        // Ties the staging buffer to the frame whose command buffer reads it.
        upload.frame_id = context.slots[context.current_slot].frame_id;
        copied = true;
    }
    if (copied) {
        // The passes may write the uploaded buffers as well as read them.
        MemoryBarrier(cmdbuf, VK_ACCESS_TRANSFER_WRITE_BIT, kShaderAccess, VK_PIPELINE_STAGE_TRANSFER_BIT,
                      VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
        // The barrier above makes the copies visible to shaders only. A fill or copy job that
        // comes before any dispatch would not be covered, so earlier is set and BeforeTransfer
        // adds a barrier whose source includes transfer writes.
        pending.earlier = true;
    }
    return 0;
}

// Brings the images into GENERAL, the layout the passes and RecordClear expect, before the first
// job is recorded. The context's own images need this once; registered images are handled from the
// state noted for them, which is then updated to match.
void TransitionImages(FfxFsr4VkContext& context, VkCommandBuffer cmdbuf) {
    for (uint32_t i = 0; i < context.resource_count && i < FFX_FSR4_VK_MAX_RESOURCES; ++i) {
        FfxFsr4VkResource& r = context.resources[i];
        // The flag is cleared after the first transition because UNDEFINED as the old layout lets
        // the driver discard the contents. Repeating it would lose whatever the image carries from
        // one frame to the next.
        if (r.kind != 2 || r.external || !r.needs_initial_transition) {
            continue;
        }
        ImageBarrier(cmdbuf, r.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, 0, kShaderAccess,
                     VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
        r.needs_initial_transition = 0;
    }
    for (uint32_t i = 0; i < context.resource_count && i < FFX_FSR4_VK_MAX_RESOURCES; ++i) {
        FfxFsr4VkResource& r = context.resources[i];
        if (r.kind != 2 || !r.external || !r.state_valid) {
            continue;
        }
        // An image in UNDEFINED has no contents to preserve, so there is no earlier write to make
        // available and no stage to wait for. Otherwise the barrier waits on the stage and access
        // the caller gave for its own last use.
        const bool undefined = r.layout == VK_IMAGE_LAYOUT_UNDEFINED;
        ImageBarrier(cmdbuf, r.image, static_cast<VkImageLayout>(r.layout), VK_IMAGE_LAYOUT_GENERAL,
                     undefined ? 0 : r.access, kShaderAccess,
                     undefined ? VkPipelineStageFlags{VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT} : r.stage,
                     VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
        // The record now describes the image as the passes leave it. A second execution before
        // UnregisterResources then gets a GENERAL to GENERAL barrier after compute work, and the
        // return transition starts from the right state.
        r.layout = VK_IMAGE_LAYOUT_GENERAL;
        r.stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
        r.access = kShaderAccess;
        // Tells UnregisterResources that this image was moved and has to be handed back.
        r.transitioned = 1;
    }
}

// Clears a buffer with a fill and an image with a colour clear. Buffers go through the pending
// flags, while an image brings its own pair of barriers and leaves the flags alone, as both of its
// layout changes already order the clear against the passes around it.
int32_t RecordClear(const FfxFsr4VkContext& context, VkCommandBuffer cmdbuf, const FfxFsr4GpuJob& job,
                    Pending& pending) {
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    const FfxFsr4VkResource* r = RecordOf(context, job.resource_id);
    if (r && r->kind == 1) {
        if (!r->buffer) {
            return FFX_FSR4_ERROR_INVALID_ARGUMENT;
        }
        // Called only after the handle check, so a refused job neither records a barrier nor marks
        // a transfer that never happens.
        BeforeTransfer(cmdbuf, pending);
        // A buffer is filled with zero over its whole size; job.color counts only for images.
        d.vkCmdFillBuffer(cmdbuf, r->buffer, 0, VK_WHOLE_SIZE, 0);
        return 0;
    }
    if (!r || r->kind != 2 || !r->image) {
        return FFX_FSR4_ERROR_INVALID_ARGUMENT;
    }
    // Waits for compute shaders, which covers both earlier passes and the transition into GENERAL
    // by TransitionImages, since that barrier also ends in the compute stage.
    ImageBarrier(cmdbuf, r->image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kShaderAccess,
                 VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkClearColorValue color{};
    // The colour is copied byte for byte into the clear value, without any conversion.
    std::memcpy(color.float32, job.color, sizeof(color.float32));
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    d.vkCmdClearColorImage(cmdbuf, r->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1, &range);
    // Back to GENERAL at once, so that the next job finds the image in the layout it expects and
    // sees the cleared contents.
    ImageBarrier(cmdbuf, r->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                 VK_ACCESS_TRANSFER_WRITE_BIT, kShaderAccess, VK_PIPELINE_STAGE_TRANSFER_BIT,
                 VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    return 0;
}

int32_t RecordCopy(const FfxFsr4VkContext& context, VkCommandBuffer cmdbuf, const FfxFsr4GpuJob& job,
                   Pending& pending) {
    // ScheduleGpuJob checked the offsets and sizes, but a resource may have been destroyed since
    // then, so both records are looked up again.
    const FfxFsr4VkResource* source = BufferRecord(context, job.source_id);
    const FfxFsr4VkResource* destination = BufferRecord(context, job.destination_id);
    if (!source || !destination) {
        return FFX_FSR4_ERROR_INVALID_ARGUMENT;
    }
    BeforeTransfer(cmdbuf, pending);
    const VkBufferCopy region{job.source_offset, job.destination_offset, job.size};
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyBuffer(cmdbuf, source->buffer, destination->buffer, 1, &region);
    return 0;
}

// Records one pass: a fresh descriptor set, the barrier for outstanding transfers, the dispatch,
// an optional timestamp and a barrier for the next pass. Everything that can fail comes first, so
// a refused job leaves no commands in the command buffer.
int32_t RecordDispatch(FfxFsr4VkContext& context, VkCommandBuffer cmdbuf, const FfxFsr4GpuJob& job,
                       uint32_t& timed, Pending& pending) {
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    // Pipeline ids start at 1, so id 1 uses pipelines[0] and 0 is never valid.
    if (job.pipeline_id < 1 || job.pipeline_id > FFX_FSR4_VK_SHADER_SLOTS) {
        return FFX_FSR4_ERROR_INVALID_ARGUMENT;
    }
    const uint32_t shader_slot = static_cast<uint32_t>(job.pipeline_id - 1);
    const FfxFsr4Pipeline& pipeline = context.pipelines[shader_slot];
    if (!pipeline.pipeline || !pipeline.pipeline_layout || !pipeline.set_layout) {
        return FFX_FSR4_ERROR_BACKEND;
    }
    const uint32_t slot = static_cast<uint32_t>(context.current_slot);
    // Each dispatch takes its own set from the open slot's pool. Rewriting one shared set would
    // change the descriptors under a dispatch already recorded in this command buffer.
    const VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr,
                                               context.descriptor_pools[slot], 1, &pipeline.set_layout};
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (!context.descriptor_pools[slot] ||
        d.vkAllocateDescriptorSets(context.device, &allocate, &set) != VK_SUCCESS) {
        return FFX_FSR4_ERROR_BACKEND;
    }
    const int32_t written = WriteDescriptors(context, pipeline, job, set);
    if (written != 0) {
        return written;
    }
    AfterTransfer(cmdbuf, pending);
    d.vkCmdBindPipeline(cmdbuf, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline);
    d.vkCmdBindDescriptorSets(cmdbuf, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline_layout, 0, 1, &set, 0,
                              nullptr);
    d.vkCmdDispatch(cmdbuf, job.dispatch[0], job.dispatch[1], job.dispatch[2]);
    // Query 0 of the slot's range holds the start time, so pass number timed writes query timed +
    // 1. With timed at 2 the third measured pass writes query 3 and notes its shader in entry 2.
    // Passes after the 32nd still run, but without a timestamp.
    if (context.query_pool && timed < 32) {
        d.vkCmdWriteTimestamp(cmdbuf, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, context.query_pool,
                              slot * FFX_FSR4_VK_QUERIES_PER_SLOT + timed + 1);
        context.timestamp_pass[slot][timed++] = shader_slot;
    }
    // Follows every dispatch, so each pass sees the writes of the passes before it and jobs take
    // effect in the order they were queued.
    MemoryBarrier(cmdbuf, VK_ACCESS_SHADER_WRITE_BIT, kShaderAccess, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                  VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    pending.earlier = true;
    return 0;
}

// Records a whole execution in a fixed order: staged uploads, image transitions, the query reset,
// then the jobs in queue order. The first failing job ends the loop and its error is returned,
// while commands recorded up to then stay in the command buffer.
int32_t RecordJobs(FfxFsr4VkContext& context, VkCommandBuffer cmdbuf) {
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    Pending pending;
    int32_t result = RecordUploads(context, cmdbuf, pending);
    if (result != 0) {
        return result;
    }
    TransitionImages(context, cmdbuf);
    const uint32_t slot = static_cast<uint32_t>(context.current_slot);
    // Vulkan requires queries to be reset before they are written again. Only this slot's range is
    // reset, which leaves the results of other slots readable.
    if (context.query_pool) {
        d.vkCmdResetQueryPool(cmdbuf, context.query_pool, slot * FFX_FSR4_VK_QUERIES_PER_SLOT,
                              FFX_FSR4_VK_QUERIES_PER_SLOT);
        d.vkCmdWriteTimestamp(cmdbuf, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, context.query_pool,
                              slot * FFX_FSR4_VK_QUERIES_PER_SLOT);
    }
    uint32_t timed = 0;
    for (uint32_t i = 0; i < context.job_count && i < FFX_FSR4_VK_MAX_JOBS && result == 0; ++i) {
        const FfxFsr4GpuJob& job = context.jobs[i];
        switch (job.kind) {
        case FFX_FSR4_JOB_CLEAR:
            result = RecordClear(context, cmdbuf, job, pending);
            break;
        case FFX_FSR4_JOB_COPY:
            result = RecordCopy(context, cmdbuf, job, pending);
            break;
        case FFX_FSR4_JOB_COMPUTE:
            result = RecordDispatch(context, cmdbuf, job, timed, pending);
            break;
        default:
            result = FFX_FSR4_ERROR_UNKNOWN_KIND;
            break;
        }
    }
    // Whatever reads the buffers next, in this command buffer or a later one.
    AfterTransfer(cmdbuf, pending);
    // Counts the timed passes and leaves out the start query, so a count of 5 means that queries 0
    // to 5 of the slot were written.
    if (result == 0) {
        context.timestamps_written[slot] = timed;
    }
    return result;
}

// Refuses empty copies and copies that run past either buffer. The sums are formed in 64 bits:
// offset 4294967040 plus size 512 gives 4294967552 and is compared as such, where 32 bits would
// wrap to 256 and pass.
bool ValidCopy(const FfxFsr4VkContext& context, const FfxFsr4GpuJob& job) {
    const FfxFsr4VkResource* source = BufferRecord(context, job.source_id);
    const FfxFsr4VkResource* destination = BufferRecord(context, job.destination_id);
    return source && destination && job.size != 0 &&
           uint64_t{job.source_offset} + job.size <= source->size &&
           uint64_t{job.destination_offset} + job.size <= destination->size;
}

// Besides an id in range, the slot needs shader code and a built pipeline, and all three group
// counts must be nonzero. The subtraction comes after the range test, so an id of 0 cannot turn
// into a huge index.
bool ValidCompute(const FfxFsr4VkContext& context, const FfxFsr4GpuJob& job) {
    if (job.pipeline_id < 1 || job.pipeline_id > FFX_FSR4_VK_SHADER_SLOTS) {
        return false;
    }
    const uint64_t slot = job.pipeline_id - 1;
    return context.shaders[slot].code && context.pipelines[slot].pipeline && job.dispatch[0] != 0 &&
           job.dispatch[1] != 0 && job.dispatch[2] != 0;
}

} // namespace

// Copies constants into the open slot's part of the mapped ring and returns where they lie. The
// copy is made at once, so the caller may reuse its data afterwards. It needs an open frame, so it
// has to come before ExecuteGpuJobs closes the slot.
int32_t StageConstantBufferData(FfxFsr4BackendInterface* backend, const void* data, uint32_t size,
                                FfxFsr4ConstantBlock* out) {
    FfxFsr4VkContext* context = ContextOf(backend);
    if (!context || !data || !out) {
        return FFX_FSR4_ERROR_NULL_POINTER;
    }
    if (size == 0 || size > FFX_FSR4_VK_RING_SLOT_SIZE) {
        return FFX_FSR4_ERROR_INVALID_SIZE;
    }
    if (!FrameOpen(*context) || !context->ring_mapped) {
        return FFX_FSR4_ERROR_INVALID_ARGUMENT;
    }
    FfxFsr4VkFrameSlot& slot = context->slots[context->current_slot];
    // Rounds the start up to a multiple of 256 within the slot's part: with 300 bytes used, 555 is
    // masked down to 512, while 256 used stays at 256.
    const uint64_t offset = (uint64_t{slot.used} + 255) & ~uint64_t{255};
    // The rounded start counts towards the limit, so a block can be refused although its size
    // alone would fit in the unused bytes. Nothing has been changed at this point.
    if (offset + size > FFX_FSR4_VK_RING_SLOT_SIZE) {
        return FFX_FSR4_ERROR_OUT_OF_SPACE;
    }
    // Position from the start of the whole ring, not of the slot's part. This is the offset
    // returned to the caller.
    const uint64_t at = uint64_t{static_cast<uint32_t>(context->current_slot)} * FFX_FSR4_VK_RING_SLOT_SIZE + offset;
    std::memcpy(static_cast<unsigned char*>(context->ring_mapped) + at, data, size);
    slot.used = static_cast<uint32_t>(offset + size);
    *out = {at, size};
    return 0;
}

// Checks a job and appends a copy of it to the queue, so the caller's job may go away afterwards.
// No frame has to be open for this; only ExecuteGpuJobs checks that.
int32_t ScheduleGpuJob(FfxFsr4BackendInterface* backend, const FfxFsr4GpuJob* job) {
    FfxFsr4VkContext* context = ContextOf(backend);
    if (!context || !job) {
        return FFX_FSR4_ERROR_NULL_POINTER;
    }
    bool valid = false;
    switch (job->kind) {
    case FFX_FSR4_JOB_COPY:
        valid = ValidCopy(*context, *job);
        break;
    case FFX_FSR4_JOB_COMPUTE:
        valid = ValidCompute(*context, *job);
        break;
    case FFX_FSR4_JOB_CLEAR: {
        const FfxFsr4VkResource* r = RecordOf(*context, job->resource_id);
        // A record of kind 0 is empty, as DestroyResource leaves it, and cannot be cleared.
        valid = r && r->kind != 0;
        break;
    }
    default:
        return FFX_FSR4_ERROR_UNKNOWN_KIND;
    }
    if (!valid) {
        return FFX_FSR4_ERROR_INVALID_ARGUMENT;
    }
    if (context->job_count >= FFX_FSR4_VK_MAX_JOBS) {
        return FFX_FSR4_ERROR_OUT_OF_SPACE;
    }
    context->jobs[context->job_count++] = *job;
    return 0;
}

// Records the queued jobs and closes the frame. Once a command buffer is given, the queue is
// emptied and the slot closed whatever the result, so a failed job is not retried in the next
// frame.
int32_t ExecuteGpuJobs(FfxFsr4BackendInterface* backend, VkCommandBuffer cmdbuf, uint32_t) {
    FfxFsr4VkContext* context = ContextOf(backend);
    if (!context) {
        return FFX_FSR4_ERROR_NULL_POINTER;
    }
    if (!cmdbuf) {
        // Without a command buffer the jobs are dropped, but the slot stays open.
        context->job_count = 0;
        return FFX_FSR4_ERROR_NULL_POINTER;
    }
    const int32_t result = FrameOpen(*context) ? RecordJobs(*context, cmdbuf) : FFX_FSR4_ERROR_INVALID_ARGUMENT;
    context->job_count = 0;
    context->current_slot = -1;
    return result;
}

// Ends the caller's loan of its resources: used images go back to the layout, stage and access the
// caller asked for, jobs that could refer to them are dropped, and their records leave the table.
// Call it after ExecuteGpuJobs with a command buffer that runs after the passes.
int32_t UnregisterResources(FfxFsr4BackendInterface* backend, VkCommandBuffer cmdbuf, uint32_t) {
    FfxFsr4VkContext* context = ContextOf(backend);
    if (!context || !cmdbuf) {
        return FFX_FSR4_ERROR_NULL_POINTER;
    }
    const uint32_t count = context->resource_count < FFX_FSR4_VK_MAX_RESOURCES ? context->resource_count
                                                                               : FFX_FSR4_VK_MAX_RESOURCES;
    for (uint32_t i = 0; i < count; ++i) {
        FfxFsr4VkResource& r = context->resources[i];
        // An image that was registered but never went through TransitionImages is still in the
        // caller's own state, so it gets no barrier.
        if (r.kind != 2 || !r.external || !r.state_valid || !r.transitioned) {
            continue;
        }
        ImageBarrier(cmdbuf, r.image, static_cast<VkImageLayout>(r.layout),
                     static_cast<VkImageLayout>(r.final_layout), r.access, r.final_access, r.stage, r.final_stage);
        r.layout = r.final_layout;
        r.stage = r.final_stage;
        r.access = r.final_access;
        r.transitioned = 0;
    }
    // Only clears of the context's own resources outlive the frame; copies and dispatches are
    // dropped. This has to run before the table is compacted below, while each job's id still
    // points at the record it was queued for.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < context->job_count && i < FFX_FSR4_VK_MAX_JOBS; ++i) {
        const FfxFsr4GpuJob& job = context->jobs[i];
        const FfxFsr4VkResource* r = RecordOf(*context, job.resource_id);
        if (job.kind == FFX_FSR4_JOB_CLEAR && r && !r->external) {
            context->jobs[kept++] = job;
        }
    }
    context->job_count = kept;
    uint32_t internal = 0;
    // Moves the remaining records to the front in their old order. Ids are indexes into this
    // table, so a record keeps its id only if no external record stands before it. Records emptied
    // by DestroyResource count as internal and keep their place, which holds the ids after them
    // steady.
    for (uint32_t i = 0; i < count; ++i) {
        if (!context->resources[i].external) {
            context->resources[internal++] = context->resources[i];
        }
    }
    // Wipes the tail, so no caller handle or second copy of a moved record is left beyond the
    // count.
    for (uint32_t i = internal; i < count; ++i) {
        context->resources[i] = {};
    }
    context->resource_count = internal;
    return 0;
}

} // namespace Vulkan::Fsr4
