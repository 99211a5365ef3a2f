// Per-frame swapchain operations: acquire, present, and the recreations the
// presenter asks for (resize, vsync change, HDR switch).
#include "common/assert.h"
#include "kw_settings.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/swapchain/vk_swapchain.h"

namespace Vulkan {

// The semaphore slot comes from frame_index, while image_index is written by the driver and stays
// valid for the Present that follows. With no swapchain or no semaphores the driver is not called
// at all.
bool Swapchain::AcquireNextImage() {
    if (!swapchain || image_acquired.empty()) {
        recreate_pending = true;
        return false;
    }
    // Keeps the subscript below in range when the semaphore set is smaller than the slot reached:
    // slot 3 with three semaphores starts again at 0.
    if (frame_index >= image_acquired.size()) {
        frame_index = 0;
    }
    // The semaphore has to be picked before the image is known, so it cannot be indexed by image
    // as present_ready is.
    const vk::Result result =
        driver.AcquireNextImage(instance.GetDevice(), swapchain, image_acquired[frame_index], image_index);
    switch (result) {
    case vk::Result::eSuccess:
        return !recreate_pending;
    // A suboptimal acquire handed out an image, but the swapchain no longer
    // matches the surface: it counts as a failure so that the caller rebuilds.
    case vk::Result::eSuboptimalKHR:
    case vk::Result::eErrorOutOfDateKHR:
    case vk::Result::eErrorSurfaceLostKHR:
    case vk::Result::eErrorUnknown:
        recreate_pending = true;
        return false;
    default:
        LOG_CRITICAL("Render.Vulkan", "Swapchain acquire returned unknown result {}", vk::to_string(result));
        UNREACHABLE();
    }
}

// Presents the image last acquired and moves on to the next acquire slot; with three images the
// slots run 0, 1, 2, 0. The early return leaves the slot where it is, because nothing reached the
// driver.
bool Swapchain::Present() {
    if (!swapchain || present_ready.empty() || image_index >= present_ready.size()) {
        recreate_pending = true;
        return false;
    }
    vk::PresentInfoKHR info{};
    info.waitSemaphoreCount = 1;
    // Indexed by image: an image is not handed out again before its earlier presentation has let
    // go of it, so its semaphore is not signalled again too early.
    info.pWaitSemaphores = &present_ready[image_index];
    info.swapchainCount = 1;
    info.pSwapchains = &swapchain;
    info.pImageIndices = &image_index;
    const vk::Result result = driver.Present(instance.GetPresentQueue(), info);
    bool presented = false;
    switch (result) {
    case vk::Result::eErrorOutOfDateKHR:
    case vk::Result::eSuboptimalKHR:
    case vk::Result::eErrorSurfaceLostKHR:
        recreate_pending = true;
        break;
    case vk::Result::eSuccess:
        presented = !recreate_pending;
        break;
    default:
        KW_ASSERT_FAIL("Assertion Failed!\nSwapchain presentation failed: {}", vk::to_string(result));
    }
    // Every present that reached the driver consumed the acquire semaphore's
    // slot, whatever it reported.
    frame_index = image_count == 0 ? 0 : (frame_index + 1) % image_count;
    return presented;
}

void Swapchain::Recreate(u32 width_, u32 height_) {
    LOG_DEBUG("Render.Vulkan", "Recreate the swapchain: width={} height={} HDR={}", width_, height_, hdr_enabled);
    Create(width_, height_);
}

void Swapchain::SetHDR(bool hdr) {
    if (hdr == hdr_enabled) {
        return;
    }
    // The old swapchain's images may still be in use by submitted work, so the device is drained
    // first. A failed wait is only logged and the switch goes on.
    if (const vk::Result result = instance.GetDevice().waitIdle(); result != vk::Result::eSuccess) {
        LOG_WARNING("ImGui", "Failed to wait for Vulkan device idle on mode change: {}", vk::to_string(result));
    }
    // Set before Recreate, because ImageFormat and the log line there read hdr_enabled.
    hdr_enabled = hdr;
    Recreate(width, height);
}

void Swapchain::UpdateVsync() {
    const bool vsync = KwSettings::Get()->vsync;
    if (vsync == vsync_applied) {
        return;
    }
    if (const vk::Result result = instance.GetDevice().waitIdle(); result != vk::Result::eSuccess) {
        LOG_WARNING("Render.Vulkan", "Failed to wait for the device before a VSync change: {}",
                    vk::to_string(result));
    }
    // The mode is chosen before Recreate because a swapchain's present mode is fixed at its
    // creation.
    FindPresentMode();
    Recreate(width, height);
}

} // namespace Vulkan
