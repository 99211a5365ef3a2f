// Swapchain creation: the surface's format, present mode and properties, the
// swapchain with its images, views and semaphores, and their teardown.
#include <algorithm>
#include <cstdio>

#include "common/assert.h"
#include "emulator_settings.h"
#include "kw_settings.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/swapchain/vk_swapchain.h"

namespace Vulkan {

// The Vulkan call reports the number of entries when data is null and otherwise fills at most
// count of them, so the one lambda serves both the counting and the fetching step.
vk::Result SwapchainDriver::GetFormats(vk::PhysicalDevice gpu, vk::SurfaceKHR surface,
                                       std::vector<vk::SurfaceFormatKHR>& out) {
    return Enumerate(out, [&](u32* count, vk::SurfaceFormatKHR* data) {
        return gpu.getSurfaceFormatsKHR(surface, count, data);
    });
}

vk::Result SwapchainDriver::GetPresentModes(vk::PhysicalDevice gpu, vk::SurfaceKHR surface,
                                            std::vector<vk::PresentModeKHR>& out) {
    return Enumerate(out, [&](u32* count, vk::PresentModeKHR* data) {
        return gpu.getSurfacePresentModesKHR(surface, count, data);
    });
}

vk::Result SwapchainDriver::GetCapabilities(vk::PhysicalDevice gpu, vk::SurfaceKHR surface,
                                            vk::SurfaceCapabilitiesKHR& out) {
    return gpu.getSurfaceCapabilitiesKHR(surface, &out);
}

vk::Result SwapchainDriver::CreateSwapchain(vk::Device device, const vk::SwapchainCreateInfoKHR& info,
                                            vk::SwapchainKHR& out) {
    return device.createSwapchainKHR(&info, nullptr, &out);
}

// The timeout of all ones means no limit, so this blocks until an image can be had. No fence is
// passed: only the semaphore tells when the image is ready for use. The result goes back
// unfiltered, so the caller has to handle the out-of-date and suboptimal codes.
vk::Result SwapchainDriver::AcquireNextImage(vk::Device device, vk::SwapchainKHR swapchain, vk::Semaphore signal,
                                             u32& image_index) {
    return device.acquireNextImageKHR(swapchain, ~u64{0}, signal, vk::Fence{}, &image_index);
}

vk::Result SwapchainDriver::Present(vk::Queue queue, const vk::PresentInfoKHR& info) {
    return queue.presentKHR(&info);
}

vk::SurfaceKHR SwapchainDriver::CreateSurface(vk::Instance instance, const Frontend::WindowSystemInfo& window) {
    return Vulkan::CreateSurface(instance, window);
}

SwapchainDriver& DefaultSwapchainDriver() {
    static SwapchainDriver driver;
    return driver;
}

// Picks the first 8-bit UNORM entry and returns it whole, so its color space comes with it. For
// the list B8G8R8A8Srgb, B8G8R8A8Unorm, R8G8B8A8Unorm the answer is the second entry. An empty
// optional means that nothing usable was offered.
std::optional<vk::SurfaceFormatKHR> ChooseSurfaceFormat(std::span<const vk::SurfaceFormatKHR> formats) {
    if (formats.empty()) {
        return std::nullopt;
    }
    // A leading undefined format is the surface's way of saying that it has no preference, so the
    // choice is free.
    if (formats.front().format == vk::Format::eUndefined) {
        return vk::SurfaceFormatKHR{vk::Format::eR8G8B8A8Unorm, vk::ColorSpaceKHR::eSrgbNonlinear};
    }
    // Both UNORM orders rank equally: the driver's order decides.
    const auto found = std::ranges::find_if(formats, [](const vk::SurfaceFormatKHR& entry) {
        return entry.format == vk::Format::eR8G8B8A8Unorm || entry.format == vk::Format::eB8G8R8A8Unorm;
    });
    if (found == formats.end()) {
        return std::nullopt;
    }
    return *found;
}

// Format and color space must match within the same entry: the HDR format paired with another
// color space does not count.
bool OffersHdr(std::span<const vk::SurfaceFormatKHR> formats) {
    return std::ranges::any_of(formats, [](const vk::SurfaceFormatKHR& entry) {
        return entry.format == HdrFormat && entry.colorSpace == HdrColorSpace;
    });
}

// With vsync the list is not consulted, because Vulkan requires every presentable surface to
// support Fifo. Without it, Mailbox comes first since it replaces queued images without tearing,
// then Immediate, which may tear. If neither is listed the result is Fifo, so presentation can
// stay synchronized although vsync is off.
PresentModeChoice ChoosePresentMode(bool vsync, std::span<const vk::PresentModeKHR> modes) {
    if (vsync) {
        return {vk::PresentModeKHR::eFifo, "Fifo"};
    }
    if (std::ranges::find(modes, vk::PresentModeKHR::eMailbox) != modes.end()) {
        return {vk::PresentModeKHR::eMailbox, "Mailbox"};
    }
    if (std::ranges::find(modes, vk::PresentModeKHR::eImmediate) != modes.end()) {
        return {vk::PresentModeKHR::eImmediate, "Immediate"};
    }
    return {vk::PresentModeKHR::eFifo, "Fifo"};
}

// The requested width and height count only when the surface leaves its size open; otherwise the
// surface's current extent wins.
SurfaceProperties ChooseSurfaceProperties(const vk::SurfaceCapabilitiesKHR& caps, u32 width, u32 height) {
    SurfaceProperties props{};
    props.extent = caps.currentExtent;
    // 0xFFFFFFFF: the surface takes whatever size the swapchain has.
    if (caps.currentExtent.width == 0xFFFFFFFFu) {
        // Each side is clamped on its own: a width of 5000 with a maximum of 4096 becomes 4096,
        // and the height is unaffected.
        props.extent.width = std::clamp(width, caps.minImageExtent.width, caps.maxImageExtent.width);
        props.extent.height = std::clamp(height, caps.minImageExtent.height, caps.maxImageExtent.height);
    }
    // Identity means the image is shown as rendered. Where it is not supported, the surface's
    // current transform is passed on.
    props.pre_transform = (caps.supportedTransforms & vk::SurfaceTransformFlagBitsKHR::eIdentity)
                              ? vk::SurfaceTransformFlagBitsKHR::eIdentity
                              : caps.currentTransform;
    // A maximum of 0 means no limit.
    props.image_count = caps.minImageCount + 1;
    // One image above the minimum leaves a spare to render into. A minimum of 2 asks for 3; a
    // maximum of 2 brings that back to 2, while a maximum of 0 leaves it at 3.
    if (caps.maxImageCount != 0 && caps.maxImageCount < props.image_count) {
        props.image_count = caps.maxImageCount;
    }
    props.composite_alpha = (caps.supportedCompositeAlpha & vk::CompositeAlphaFlagBitsKHR::eOpaque)
                                ? vk::CompositeAlphaFlagBitsKHR::eOpaque
                                : vk::CompositeAlphaFlagBitsKHR::eInherit;
    return props;
}

Swapchain::Swapchain(const Instance& instance_, const Frontend::WindowSDL& window_)
    : Swapchain(instance_, window_.GetWindowInfo(), window_.GetWidth(), window_.GetHeight()) {}

// The order matters: the format and mode queries need the surface, and Create reads the
// surface_format and present_mode that they store.
Swapchain::Swapchain(const Instance& instance_, const Frontend::WindowSystemInfo& window_, s32 window_width,
                     s32 window_height, SwapchainDriver& driver_)
    : instance(instance_), window(window_), driver(driver_) {
    surface = driver.CreateSurface(instance.GetInstance(), window);
    FindPresentFormat();
    FindPresentMode();
    // A window without a size yet (negative or 0) postpones the creation.
    Create(static_cast<u32>(std::max(window_width, 0)), static_cast<u32>(std::max(window_height, 0)));
}

// Destroy comes first because Vulkan requires a surface's swapchain to be gone before the surface
// itself.
Swapchain::~Swapchain() {
    Destroy();
    if (surface) {
        instance.GetInstance().destroySurfaceKHR(surface);
    }
}

void Swapchain::FindPresentFormat() {
    std::vector<vk::SurfaceFormatKHR> formats;
    const vk::Result result = driver.GetFormats(instance.GetPhysicalDevice(), surface, formats);
    if (result != vk::Result::eSuccess) {
        KW_ASSERT_FAIL("Assertion Failed!\nFailed to query surface formats: {}", vk::to_string(result));
    }
    // Records only that HDR could be used: the surface must offer it and the settings must allow
    // it. Create goes by hdr_enabled instead.
    hdr_available = OffersHdr(formats) && EmulatorSettingsImpl::IsHdrAllowed();
    // An empty list (no conforming driver gives one) stops like a list
    // without a usable format.
    const std::optional<vk::SurfaceFormatKHR> chosen = ChooseSurfaceFormat(formats);
    if (!chosen) {
        UNREACHABLE_MSG("Unable to find required swapchain format!");
    }
    surface_format = *chosen;
}

void Swapchain::FindPresentMode() {
    std::vector<vk::PresentModeKHR> modes;
    const vk::Result result = driver.GetPresentModes(instance.GetPhysicalDevice(), surface, modes);
    if (result != vk::Result::eSuccess) {
        LOG_ERROR("Render", "Failed to query available present modes, falling back to Fifo as guaranteed "
                            "supported option.");
        // Fifo needs no query, so a failed one does not prevent presentation.
        present_mode = vk::PresentModeKHR::eFifo;
        return;
    }
    // Keeps the setting this mode was chosen from. Create reuses present_mode without reading the
    // setting again, so a change takes effect only when this method runs anew.
    vsync_applied = KwSettings::Get()->vsync;
    const PresentModeChoice choice = ChoosePresentMode(vsync_applied, modes);
    present_mode = choice.mode;
    std::printf("Swapchain: VSync %s (%s)\n", vsync_applied ? "on" : "off", choice.name);
    std::fflush(stdout);
}

// Asks the surface for its present limits and stores what Create needs. False means that no
// swapchain can be made at the moment, which Create turns into a pending recreation.
bool Swapchain::SetSurfaceProperties() {
    vk::SurfaceCapabilitiesKHR caps{};
    vk::Result result = driver.GetCapabilities(instance.GetPhysicalDevice(), surface, caps);
    if (result == vk::Result::eErrorSurfaceLostKHR) {
        LOG_WARNING("Render.Vulkan", "Surface lost while querying capabilities; recreating surface...");
        // Tried once: if the new surface fails as well, the check below returns false. The format
        // and present mode are chosen again on the way, which is in time because Create fills its
        // info only after this method returns.
        RecreateSurface();
        result = driver.GetCapabilities(instance.GetPhysicalDevice(), surface, caps);
    }
    if (result != vk::Result::eSuccess) {
        LOG_WARNING("Render.Vulkan", "Failed to query surface capabilities: {}", vk::to_string(result));
        return false;
    }
    const SurfaceProperties props = ChooseSurfaceProperties(caps, width, height);
    extent = props.extent;
    // A surface may report a zero size, as a minimized window can, and Vulkan does not allow a
    // swapchain with a zero extent.
    if (extent.width == 0 || extent.height == 0) {
        LOG_DEBUG("Render.Vulkan", "Surface extent is 0x0; postponing swapchain creation");
        return false;
    }
    pre_transform = props.pre_transform;
    // This is the number to ask for; SetupImages replaces it with the number received.
    image_count = props.image_count;
    composite_alpha = props.composite_alpha;
    return true;
}

// Replaces any current swapchain with one for the given size. When that is not possible yet, it
// returns with recreate_pending set and no swapchain, so a caller must check the flag before using
// images.
void Swapchain::Create(u32 width_, u32 height_) {
    width = width_;
    height = height_;
    recreate_pending = false;
    // Has to precede SetSurfaceProperties, since it resets image_count, which that method then
    // sets. The old swapchain must also be gone, because it is not handed over as oldSwapchain and
    // would still occupy the surface.
    Destroy();
    // A zero size is caught first, so the surface is not queried for it.
    if (width == 0 || height == 0 || !SetSurfaceProperties()) {
        recreate_pending = true;
        return;
    }
    const u32 queue_family = instance.GetQueueFamilyIndex();
    vk::SwapchainCreateInfoKHR info{};
    info.surface = surface;
    info.minImageCount = image_count;
    info.imageFormat = ImageFormat();
    info.imageColorSpace = hdr_enabled ? HdrColorSpace : surface_format.colorSpace;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    // Besides rendering, the images can be the source and the target of copies and blits.
    info.imageUsage = vk::ImageUsageFlagBits::eColorAttachment | vk::ImageUsageFlagBits::eTransferSrc |
                      vk::ImageUsageFlagBits::eTransferDst;
    // In exclusive mode Vulkan ignores the queue family list below; it would matter only for
    // concurrent sharing.
    info.imageSharingMode = vk::SharingMode::eExclusive;
    info.queueFamilyIndexCount = 1;
    info.pQueueFamilyIndices = &queue_family;
    info.preTransform = pre_transform;
    info.compositeAlpha = composite_alpha;
    info.presentMode = present_mode;
    info.clipped = vk::True;

    vk::SwapchainKHR created{};
    const vk::Result result = driver.CreateSwapchain(instance.GetDevice(), info, created);
    switch (result) {
    case vk::Result::eSuccess:
        // The member is set only on success, so after a failure Destroy finds a null handle and
        // skips it. SetupImages must run before RefreshSemaphores, which sizes its lists by the
        // final image_count.
        swapchain = created;
        SetupImages();
        RefreshSemaphores();
        return;
    case vk::Result::eErrorNativeWindowInUseKHR:
    case vk::Result::eErrorSurfaceLostKHR:
    case vk::Result::eErrorOutOfDateKHR:
    case vk::Result::eErrorInitializationFailed:
        LOG_WARNING("Render.Vulkan", "Failed to create swapchain ({}), postponing until window is ready",
                    vk::to_string(result));
        // A lost surface cannot be used again, so it is replaced now, and the swapchain is left to
        // a later Create. The Destroy inside finds nothing left to free, as Create has already run
        // it.
        if (result == vk::Result::eErrorSurfaceLostKHR) {
            RecreateSurface();
        }
        recreate_pending = true;
        return;
    default:
        KW_ASSERT_FAIL("Assertion Failed!\nFailed to create swapchain: {}", vk::to_string(result));
    }
}

// Fetches the images of the new swapchain and makes one view for each. The images belong to the
// swapchain and are not destroyed singly; the views are owned here and freed by Destroy.
void Swapchain::SetupImages() {
    const vk::Device device = instance.GetDevice();
    std::vector<vk::Image> fetched;
    const vk::Result result = Enumerate(fetched, [&](u32* count, vk::Image* data) {
        return device.getSwapchainImagesKHR(swapchain, count, data);
    });
    if (result != vk::Result::eSuccess) {
        KW_ASSERT_FAIL("Assertion Failed!\nFailed to create swapchain images: {}", vk::to_string(result));
    }
    images = std::move(fetched);
    // The driver may hand out more images than were asked for.
    image_count = static_cast<u32>(images.size());

    // New elements start as null handles. After Destroy the list is empty, so the check in the
    // loop frees something only when views from an earlier run are still present.
    image_views.resize(image_count);
    for (u32 i = 0; i < image_count; ++i) {
        if (image_views[i]) {
            device.destroyImageView(image_views[i]);
        }
        vk::ImageViewCreateInfo view{};
        view.image = images[i];
        view.viewType = vk::ImageViewType::e2D;
        view.format = ImageFormat();
        // The color aspect with one mip level from level 0 and one layer from layer 0, which
        // matches the single array layer requested in Create.
        view.subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        const vk::Result made = device.createImageView(&view, nullptr, &image_views[i]);
        if (made != vk::Result::eSuccess) {
            KW_ASSERT_FAIL("Assertion Failed!\nFailed to create image view: {}", vk::to_string(made));
        }
    }
    for (u32 i = 0; i < image_count; ++i) {
        SetObjectName(device, images[i], "Swapchain Image {}", i);
        SetObjectName(device, image_views[i], "Swapchain ImageView {}", i);
    }
}

// Makes an acquire and a present semaphore for each image. Both lists should be empty on entry, as
// Destroy leaves them, because the handles are overwritten without being destroyed.
void Swapchain::RefreshSemaphores() {
    const vk::Device device = instance.GetDevice();
    image_acquired.resize(image_count);
    present_ready.resize(image_count);
    // Without a type structure in pNext these are binary semaphores, the kind that acquiring and
    // presenting require, unlike the scheduler's timeline.
    const vk::SemaphoreCreateInfo info{};
    for (vk::Semaphore& semaphore : image_acquired) {
        const vk::Result result = device.createSemaphore(&info, nullptr, &semaphore);
        if (result != vk::Result::eSuccess) {
            KW_ASSERT_FAIL("Assertion Failed!\nFailed to create image acquired semaphore: {}",
                           vk::to_string(result));
        }
    }
    for (vk::Semaphore& semaphore : present_ready) {
        const vk::Result result = device.createSemaphore(&info, nullptr, &semaphore);
        if (result != vk::Result::eSuccess) {
            KW_ASSERT_FAIL("Assertion Failed!\nFailed to create present ready semaphore: {}",
                           vk::to_string(result));
        }
    }
    for (u32 i = 0; i < image_count; ++i) {
        SetObjectName(device, image_acquired[i], "Swapchain Semaphore: image_acquired {}", i);
        SetObjectName(device, present_ready[i], "Swapchain Semaphore: present_ready {}", i);
    }
}

// Frees everything built on the surface but keeps the surface itself. Lists are emptied and the
// swapchain handle is nulled, so a repeated call frees nothing twice.
void Swapchain::Destroy() {
    const vk::Device device = instance.GetDevice();
    // Views and semaphores must not be destroyed while submitted work uses them. A failed wait is
    // only logged, and the teardown goes on.
    if (const vk::Result result = device.waitIdle(); result != vk::Result::eSuccess) {
        LOG_WARNING("Render.Vulkan", "Failed to wait for device to become idle: {}", vk::to_string(result));
    }
    for (const vk::ImageView view : image_views) {
        // The views go before the swapchain because they refer to images that vanish with it.
        device.destroyImageView(view);
    }
    image_views.clear();
    if (swapchain) {
        device.destroySwapchainKHR(swapchain);
        swapchain = vk::SwapchainKHR{};
    }
    for (const vk::Semaphore semaphore : image_acquired) {
        device.destroySemaphore(semaphore);
    }
    for (const vk::Semaphore semaphore : present_ready) {
        device.destroySemaphore(semaphore);
    }
    image_acquired.clear();
    present_ready.clear();
    images.clear();
    // The next swapchain may have fewer images, so old indices could point past its lists.
    frame_index = 0;
    image_count = 0;
    image_index = 0;
}

// Swaps a lost surface for a new one on the same window, after freeing the swapchain that depends
// on it. It does not build a swapchain: that takes a call to Create.
void Swapchain::RecreateSurface() {
    Destroy();
    if (surface) {
        instance.GetInstance().destroySurfaceKHR(surface);
        surface = vk::SurfaceKHR{};
    }
    surface = driver.CreateSurface(instance.GetInstance(), window);
    // The new surface may offer other formats and modes than the old one, so earlier choices
    // cannot be carried over.
    FindPresentFormat();
    FindPresentMode();
}

} // namespace Vulkan
