// Backing images of other sample counts: created on first demand, kept for
// the image's life, and made current with or without carrying the pixels.
#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

namespace Vulkan {

// Switches which backing of an image later commands use, and hands guest-memory transfers to the
// guest route, which may be unset. A switch that carries pixels ends rendering, makes the old
// backing readable and the new one a colour attachment in a single flush, draws across, and only
// then moves image.backing. A blocking write-back records the copy, waits for the GPU, writes
// guest memory and releases the staging, in that order.
void Runtime::SetBackingSamples(VideoCore::Image& image, u32 samples, bool copy) {
    RunBarrierHook();
    if (!image.backing || image.backing->num_samples == samples) {
        return;
    }
    ASSERT_MSG(!image.info.props.is_depth, "Swapping samples is only valid for color images");
    VideoCore::Image::BackingImage* target = nullptr;
    for (VideoCore::Image::BackingImage& entry : image.backing_images) {
        if (entry.num_samples == samples) {
            target = &entry;
            break;
        }
    }
    // The guest count is the lookup key. The host count derived from supported_samples may differ
    // from it, so the draw below is given created.samples instead of the requested number.
    if (!target) {
        target = image.AddBacking(LiverpoolToVK::NumSamples(samples, image.supported_samples), samples);
        ASSERT_MSG(target, "Failed allocating a backing image of {} samples", samples);
    }
    if (!copy) {
        // Stale contents: its tracked state makes the next transition
        // discard them.
        image.backing = target;
        return;
    }
    scheduler.EndRendering();
    ASSERT(image.info.levels == 1 && image.info.layers == 1);
    // The old backing must stay current through the Transit below, which makes it readable for the
    // draw. The target is not current yet, so its barrier is built by hand and joins the same
    // batch.
    VideoCore::Image::BackingImage* const previous = image.backing;
    Transit(&image, vk::ImageLayout::eShaderReadOnlyOptimal, vk::PipelineStageFlagBits2::eFragmentShader,
            vk::AccessFlagBits2::eShaderRead);
    // The target's old contents are discarded: it is drawn over whole.
    vk::ImageMemoryBarrier2 barrier{};
    barrier.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands;
    barrier.srcAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite;
    barrier.dstStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput;
    barrier.dstAccessMask = vk::AccessFlagBits2::eColorAttachmentRead | vk::AccessFlagBits2::eColorAttachmentWrite;
    barrier.oldLayout = vk::ImageLayout::eUndefined;
    barrier.newLayout = vk::ImageLayout::eColorAttachmentOptimal;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = target->image.image;
    barrier.subresourceRange = vk::ImageSubresourceRange{image.aspect_mask, 0, 1, 0, image.info.layers};
    image_barriers.push_back(barrier);
    FlushBarriers();
    const vk::ImageCreateInfo& created = target->image.image_ci;
    if (blit_helper) {
        blit_helper->CopyBetweenMsImages(image.info.width, image.info.height, static_cast<u32>(created.samples),
                                         created.format, previous->num_samples > 1, previous->image.image,
                                         target->image.image);
    } else {
        LOG_ERROR("Render.Vulkan", "No blit helper: contents of {} samples not carried to {}", previous->num_samples,
                  samples);
    }
    // The hand-built barrier bypassed the image's tracking, so the target's state is set to match
    // it here. Otherwise the next transition would start from an outdated layout. Per-subresource
    // entries would be just as outdated, so they go too.
    target->state = VideoCore::Image::State{vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                            vk::AccessFlagBits2::eColorAttachmentRead |
                                                vk::AccessFlagBits2::eColorAttachmentWrite,
                                            vk::ImageLayout::eColorAttachmentOptimal};
    target->subresource_states.clear();
    image.backing = target;
}

void Runtime::UploadImage(VideoCore::Image& image, std::span<vk::BufferImageCopy> copies) {
    if (!guest_route) {
        LOG_ERROR("Render.Vulkan", "Image upload at {:#x} has no guest-memory route", image.info.guest_address);
        return;
    }
    guest_route->Upload(image, copies);
}

std::optional<VideoCore::ReadbackCopy> Runtime::RecordWriteBack(VideoCore::Image& image, u64 size) {
    if (!guest_route) {
        LOG_WARNING("Render.Vulkan", "Image write-back of {} bytes at {:#x} has no guest-memory route", size,
                    image.info.guest_address);
        return std::nullopt;
    }
    return guest_route->RecordWriteBack(image, size);
}

bool Runtime::WriteBackImage(VideoCore::Image& image, u64 size) {
    const std::optional<VideoCore::ReadbackCopy> copy = RecordWriteBack(image, size);
    if (!copy) {
        return false;
    }
    // The copy is only recorded so far. Its bytes are in staging once the GPU has run it, so the
    // wait has to precede the write to guest memory.
    scheduler.Finish();
    const bool written = WriteReadback(*copy, image.info.guest_address);
    // Runs after a failed write as well, or the held staging would stay in the readback table.
    ReleaseReadback(*copy);
    if (!written) {
        LOG_WARNING("Render.Vulkan", "Image write-back of {} bytes at {:#x} found unmapped guest memory", size,
                    image.info.guest_address);
    }
    return written;
}

} // namespace Vulkan
