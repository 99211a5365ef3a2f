// The descriptor set of one compute job: the general writer of the pre,
// post, sharpening and exposure passes (images, the scratch buffer and the
// constant blocks) and the model-pass writer (four storage buffers).
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_vk_internal.h"

namespace Vulkan::Fsr4 {
namespace {

// Turns one compute job into Vulkan descriptor writes and applies them to a set in a single
// update. WriteDescriptors picks a writer from the pipeline record. The writer looks up the job's
// resource ids in the context and queues a write for each binding the shader uses. The queue is
// then checked against the used bindings, and only a complete one reaches the device, so a failed
// job leaves the set untouched.
constexpr uint32_t kSamplerBinding = 35;
constexpr uint32_t kScratchBinding = 32;
constexpr uint32_t kStorageImageBase = 21;
// Indexed by the block's position in the job: block 0 goes to binding 43, block 1 to binding 34.
constexpr uint32_t kConstantBindings[2] = {43, 34};

// The writes of one set, at most one per binding.
struct Writes {
    // Entries hold pointers into the images and buffers arrays of the same object, so it must stay
    // in place until the update call has read them. Only the first count entries are initialised.
    VkWriteDescriptorSet writes[FFX_FSR4_BINDING_COUNT];
    VkDescriptorImageInfo images[FFX_FSR4_BINDING_COUNT];
    VkDescriptorBufferInfo buffers[FFX_FSR4_BINDING_COUNT];
    bool written[FFX_FSR4_BINDING_COUNT];
    uint32_t count = 0;
    VkDescriptorSet set;

    explicit Writes(VkDescriptorSet s) : written{}, set(s) {}

    // Leaves count alone: the caller fills the info record at the same index first and increments
    // afterwards.
    VkWriteDescriptorSet& Add(uint32_t binding, VkDescriptorType type) {
        VkWriteDescriptorSet& w = writes[count];
        w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, binding, 0, 1, type, nullptr, nullptr, nullptr};
        written[binding] = true;
        return w;
    }
    void Image(uint32_t binding, VkDescriptorType type, VkImageView view) {
        // The image has to be in the general layout when the shader runs. Neither image type used
        // here reads a sampler, so that handle stays null.
        images[count] = {VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_GENERAL};
        Add(binding, type).pImageInfo = &images[count];
        ++count;
    }
    void Buffer(uint32_t binding, VkDescriptorType type, VkBuffer buffer, VkDeviceSize offset, VkDeviceSize range) {
        buffers[count] = {buffer, offset, range};
        Add(binding, type).pBufferInfo = &buffers[count];
        ++count;
    }
};

// The image an id names for a binding, or null: an external image must
// carry the state bit of its use.
const FfxFsr4VkResource* ImageFor(const FfxFsr4VkContext& context, uint32_t id, uint32_t state_bit) {
    const FfxFsr4VkResource* r = RecordOf(context, id);
    // The state bit is tested on external images only. One registered with state 4 passes as a
    // sampled image but gives null as a storage image.
    return r && r->kind == 2 && r->view && (!r->external || (r->state & state_bit)) ? r : nullptr;
}

const FfxFsr4VkResource* BufferFor(const FfxFsr4VkContext& context, uint32_t id) {
    const FfxFsr4VkResource* r = RecordOf(context, id);
    return r && r->kind == 1 && r->buffer ? r : nullptr;
}

int32_t WriteImages(const FfxFsr4VkContext& context, const FfxFsr4Pipeline& pipeline, const uint32_t* ids,
                    uint32_t count, uint32_t base, VkDescriptorType type, uint32_t state_bit, Writes& w) {
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t binding = base + k;
        // Skipping comes before the lookup, so a bad id on a binding the shader doesn't use is no
        // error. A missing resource on a used binding is skipped too, and WriteDescriptors then
        // rejects the job.
        if (ids[k] == FFX_FSR4_NO_RESOURCE || binding >= FFX_FSR4_BINDING_COUNT || !pipeline.used_bindings[binding]) {
            continue;
        }
        const FfxFsr4VkResource* image = ImageFor(context, ids[k], state_bit);
        if (!image) {
            return FFX_FSR4_ERROR_INVALID_ARGUMENT;
        }
        w.Image(binding, type, image->view);
    }
    return 0;
}

int32_t GeneralWriter(const FfxFsr4VkContext& context, const FfxFsr4Pipeline& pipeline, const FfxFsr4GpuJob& job,
                      Writes& w) {
    // The limits 13, 21 and 2 are the sizes of the job's arrays, so this must precede the loops
    // that index them.
    if (job.storage_image_count > 13 || job.sampled_image_count > 21 || job.read_buffer_count != 0 ||
        job.write_buffer_count > 1 || job.constant_block_count > 2) {
        return FFX_FSR4_ERROR_OUT_OF_SPACE;
    }
    int32_t result = WriteImages(context, pipeline, job.sampled_images, job.sampled_image_count, 0,
                                 VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, FFX_FSR4_STATE_SAMPLED, w);
    if (result == 0) {
        result = WriteImages(context, pipeline, job.storage_images, job.storage_image_count, kStorageImageBase,
                             VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, FFX_FSR4_STATE_STORAGE, w);
    }
    if (result != 0) {
        return result;
    }
    if (job.write_buffer_count == 1) {
        const FfxFsr4VkResource* buffer = BufferFor(context, job.write_buffers[0]);
        // Checked even when the shader doesn't use the scratch binding, unlike images and constant
        // blocks.
        if (!buffer || job.write_buffer_identifier != FFX_FSR4_SCRATCH_BUFFER_IDENTIFIER) {
            return FFX_FSR4_ERROR_INVALID_ARGUMENT;
        }
        if (pipeline.used_bindings[kScratchBinding]) {
            w.Buffer(kScratchBinding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffer->buffer, 0, VK_WHOLE_SIZE);
        }
    }
    for (uint32_t b = 0; b < job.constant_block_count; ++b) {
        const uint32_t binding = kConstantBindings[b];
        if (!pipeline.used_bindings[binding]) {
            continue;
        }
        const FfxFsr4ConstantBlock& block = job.constant_blocks[b];
        // Comparing with the space left avoids overflow in offset plus size, and the offset test
        // before it keeps the subtraction from wrapping. At offset 1572608, 256 bytes still fit
        // and 257 fail.
        if (block.size == 0 || block.offset > FFX_FSR4_VK_RING_SIZE ||
            block.size > FFX_FSR4_VK_RING_SIZE - block.offset) {
            return FFX_FSR4_ERROR_INVALID_SIZE;
        }
        w.Buffer(binding, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, context.ring_buffer, block.offset, block.size);
    }
    return 0;
}

int32_t ModelPassWriter(const FfxFsr4VkContext& context, const FfxFsr4Pipeline& pipeline, const FfxFsr4GpuJob& job,
                        Writes& w) {
    if (job.read_buffer_count != 2 || job.write_buffer_count != 2) {
        return FFX_FSR4_ERROR_INVALID_ARGUMENT;
    }
    // Array position is the binding number: reads at 0 and 1, writes at 2 and 3.
    const uint32_t ids[4] = {job.read_buffers[0], job.read_buffers[1], job.write_buffers[0], job.write_buffers[1]};
    for (uint32_t binding = 0; binding < 4; ++binding) {
        if (!pipeline.used_bindings[binding]) {
            continue;
        }
        const FfxFsr4VkResource* buffer = BufferFor(context, ids[binding]);
        if (!buffer) {
            return FFX_FSR4_ERROR_INVALID_ARGUMENT;
        }
        w.Buffer(binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffer->buffer, 0, VK_WHOLE_SIZE);
    }
    return 0;
}

} // namespace

int32_t WriteDescriptors(const FfxFsr4VkContext& context, const FfxFsr4Pipeline& pipeline, const FfxFsr4GpuJob& job,
                         VkDescriptorSet set) {
    Writes w(set);
    const int32_t result =
        pipeline.writer ? GeneralWriter(context, pipeline, job, w) : ModelPassWriter(context, pipeline, job, w);
    if (result != 0) {
        return result;
    }
    // Reached when the shader uses no binding that the job filled.
    if (w.count == 0) {
        return FFX_FSR4_ERROR_INVALID_ARGUMENT;
    }
    for (uint32_t binding = 0; binding < FFX_FSR4_BINDING_COUNT; ++binding) {
        // Neither writer fills the sampler binding, so it is exempt. Any other used binding left
        // unwritten fails the job before the set is changed.
        if (pipeline.used_bindings[binding] && binding != kSamplerBinding && !w.written[binding]) {
            return FFX_FSR4_ERROR_INVALID_ARGUMENT;
        }
    }
    VULKAN_HPP_DEFAULT_DISPATCHER.vkUpdateDescriptorSets(context.device, w.count, w.writes, 0, nullptr);
    return 0;
}

} // namespace Vulkan::Fsr4
