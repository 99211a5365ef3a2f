// The window's swapchain: the surface, the swapchain with one view per
// image, and the two per-image binary semaphore sets that order acquisition,
// rendering and presentation. Acquire and present never rebuild anything: a
// stale or missing swapchain only makes them return false until the caller
// runs Recreate.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "common/types.h"
#include "window/sdl_window.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

class Instance;

// The HDR10 output pair; the swapchain uses it whenever HDR is enabled.
inline constexpr vk::Format HdrFormat = vk::Format::eA2B10G10R10UnormPack32;
inline constexpr vk::ColorSpaceKHR HdrColorSpace = vk::ColorSpaceKHR::eHdr10St2084EXT;

// The driver calls the swapchain depends on. The default forwards to Vulkan;
// tests derive from it to give the answers of surfaces they cannot make
// (lost surfaces, odd format lists, degraded presents).
class SwapchainDriver {
public:
    virtual ~SwapchainDriver() = default;
    virtual vk::Result GetFormats(vk::PhysicalDevice gpu, vk::SurfaceKHR surface,
                                  std::vector<vk::SurfaceFormatKHR>& out);
    virtual vk::Result GetPresentModes(vk::PhysicalDevice gpu, vk::SurfaceKHR surface,
                                       std::vector<vk::PresentModeKHR>& out);
    virtual vk::Result GetCapabilities(vk::PhysicalDevice gpu, vk::SurfaceKHR surface,
                                       vk::SurfaceCapabilitiesKHR& out);
    virtual vk::Result CreateSwapchain(vk::Device device, const vk::SwapchainCreateInfoKHR& info,
                                       vk::SwapchainKHR& out);
    virtual vk::Result AcquireNextImage(vk::Device device, vk::SwapchainKHR swapchain, vk::Semaphore signal,
                                        u32& image_index);
    virtual vk::Result Present(vk::Queue queue, const vk::PresentInfoKHR& info);
    // A new surface for the window; the default stops the process when the
    // window system cannot give one.
    virtual vk::SurfaceKHR CreateSurface(vk::Instance instance, const Frontend::WindowSystemInfo& window);
};

// The process-wide forwarding driver.
SwapchainDriver& DefaultSwapchainDriver();

// The non-HDR format of a surface's list: R8G8B8A8 sRGB when the driver
// leaves the format open (first entry UNDEFINED), else the first R8G8B8A8 or
// B8G8R8A8 UNORM entry with its own colour space; none for a list without one.
std::optional<vk::SurfaceFormatKHR> ChooseSurfaceFormat(std::span<const vk::SurfaceFormatKHR> formats);
// True when the list holds the exact HDR10 pair.
bool OffersHdr(std::span<const vk::SurfaceFormatKHR> formats);

struct PresentModeChoice {
    vk::PresentModeKHR mode;
    const char* name; // "Fifo", "Mailbox" or "Immediate"
};
// FIFO with vsync; without it MAILBOX, else IMMEDIATE, else FIFO.
PresentModeChoice ChoosePresentMode(bool vsync, std::span<const vk::PresentModeKHR> modes);

struct SurfaceProperties {
    vk::Extent2D extent;
    vk::SurfaceTransformFlagBitsKHR pre_transform;
    vk::CompositeAlphaFlagBitsKHR composite_alpha;
    u32 image_count;
};
// What a creation at the requested size asks of a surface with these
// capabilities; an extent of 0 in either direction means "postpone".
SurfaceProperties ChooseSurfaceProperties(const vk::SurfaceCapabilitiesKHR& caps, u32 width, u32 height);

class Swapchain {
public:
    explicit Swapchain(const Instance& instance, const Frontend::WindowSDL& window);
    // The window by its window-system handles and current size, with the
    // driver calls to use (the default forwards to Vulkan).
    explicit Swapchain(const Instance& instance, const Frontend::WindowSystemInfo& window, s32 window_width,
                       s32 window_height, SwapchainDriver& driver = DefaultSwapchainDriver());
    ~Swapchain();

    Swapchain(const Swapchain&) = delete;
    Swapchain& operator=(const Swapchain&) = delete;

    // (Re)creates the swapchain at the requested size. A window that is not
    // ready (zero size, surface refused) leaves recreate_pending set.
    void Create(u32 width, u32 height);
    // Logs and runs Create.
    void Recreate(u32 width, u32 height);
    // True when an image was acquired into image_index and no recreation is
    // pending.
    bool AcquireNextImage();
    // Presents image_index; the caller holds Scheduler::submit_mutex. True
    // when it succeeded and no recreation is pending.
    bool Present();
    // Switches HDR output; nothing happens while the state is unchanged.
    void SetHDR(bool hdr);
    // Follows a change of the vsync setting; free while it is unchanged.
    void UpdateVsync();

    bool SetSurfaceProperties();
    void FindPresentFormat();
    void FindPresentMode();
    void SetupImages();
    void RefreshSemaphores();
    // Waits for the device and destroys the swapchain and what was made from
    // it; the surface stays.
    void Destroy();
    // Destroy, a new surface, then format and present mode chosen again.
    void RecreateSurface();

    // The format of the swapchain's images and views as created now.
    vk::Format ImageFormat() const { return hdr_enabled ? HdrFormat : surface_format.format; }

    const Instance& instance;
    const Frontend::WindowSystemInfo window;
    SwapchainDriver& driver;
    vk::SwapchainKHR swapchain{};
    vk::SurfaceKHR surface{};
    vk::SurfaceFormatKHR surface_format{};
    vk::PresentModeKHR present_mode{vk::PresentModeKHR::eFifo};
    bool vsync_applied = true;
    vk::Extent2D extent{};
    vk::SurfaceTransformFlagBitsKHR pre_transform{vk::SurfaceTransformFlagBitsKHR::eIdentity};
    vk::CompositeAlphaFlagBitsKHR composite_alpha{vk::CompositeAlphaFlagBitsKHR::eOpaque};
    std::vector<vk::Image> images;
    std::vector<vk::ImageView> image_views;
    std::vector<vk::Semaphore> image_acquired;
    std::vector<vk::Semaphore> present_ready;
    u32 width = 0;
    u32 height = 0;
    u32 image_count = 0;
    u32 image_index = 0;
    u32 frame_index = 0;
    bool recreate_pending = true;
    bool hdr_enabled = false;
    bool hdr_available = false;
};

} // namespace Vulkan
