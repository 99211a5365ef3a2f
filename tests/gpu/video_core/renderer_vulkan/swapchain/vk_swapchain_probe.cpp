// Runs the swapchain on a real window of the test's X server in a fresh
// process, so that what is read once per process (the log threshold,
// KW_HDR) comes from the environment the test gives. A driver wrapper feeds
// the answers a real surface does not give (degraded presents, odd format
// lists, refused creations). Prints one "name value" line per fact.
#include <vulkan/vulkan.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <cstring>
#include <string>
#include <vector>

#include <SDL3/SDL.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "kw_settings.h"
#include "runtime_interface.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/swapchain/vk_swapchain.h"

namespace {

// Drives a swapchain through one scenario chosen by the first argument and prints what it
// observes, with flags as 0 or 1. main makes the window and the Vulkan instance. The scenario
// builds a swapchain, in most cases over a TestDriver whose fields it sets just before the call
// they should affect, and sends frames through Painter. Judging the values is left to whoever
// reads the output. The exit status only tells whether a scenario ran: 0 when it returned, 2 for
// an unknown command, 3 without video or a window.
void Fact(const char* name, unsigned long long value) {
    std::printf("%s %llu\n", name, value);
}

// Names given to swapchain objects, seen on their way to the driver.
std::vector<std::string> names;
// The real entry point, which NoteName calls; WatchNames has to store it before the hook goes in.
PFN_vkSetDebugUtilsObjectNameEXT forward_name = nullptr;

// Sits in the dispatch table in place of the driver's function, so its signature and calling
// convention must match the PFN type. The text is copied because the caller's pointer need not
// outlive the call.
VKAPI_ATTR VkResult VKAPI_CALL NoteName(VkDevice device, const VkDebugUtilsObjectNameInfoEXT* info) {
    names.emplace_back(info->pObjectName);
    return forward_name(device, info);
}

// Must run once only: a second call would store NoteName as its own forward and recurse without
// end. Names given before it are not seen.
void WatchNames() {
    forward_name = VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT = NoteName;
}

// The real driver, with the answers a scenario overrides. Every present
// reaches the real driver first, so semaphores and images stay consistent
// while the swapchain sees the injected result.
struct TestDriver : Vulkan::SwapchainDriver {
    // Empty means that the real list is kept, so this field cannot feed an empty list.
    std::vector<vk::SurfaceFormatKHR> formats_override;
    bool add_hdr_pair = false;
    std::vector<vk::PresentModeKHR> modes_override;
    bool fail_modes = false;
    // Meant for failures: an entry is returned without touching out, so eSuccess here would report
    // a swapchain that was never made.
    std::vector<vk::Result> create_results; // consumed one per creation
    vk::Result present_result = vk::Result::eSuccess; // reported once
    // Counts attempts, refused ones included. Scenarios compare it before and after a call to see
    // whether a creation was tried.
    u32 creations = 0;
    u32 surfaces = 0;

    vk::Result GetFormats(vk::PhysicalDevice gpu, vk::SurfaceKHR surface,
                          std::vector<vk::SurfaceFormatKHR>& out) override {
        // The real query still runs and its result is returned, so an override replaces the list
        // but does not hide a failing query.
        const vk::Result result = SwapchainDriver::GetFormats(gpu, surface, out);
        if (!formats_override.empty()) {
            out = formats_override;
        }
        // Appended after any override, so both can be combined, with the pair last in the list.
        if (add_hdr_pair) {
            out.push_back({Vulkan::HdrFormat, Vulkan::HdrColorSpace});
        }
        return result;
    }
    vk::Result GetPresentModes(vk::PhysicalDevice gpu, vk::SurfaceKHR surface,
                               std::vector<vk::PresentModeKHR>& out) override {
        // Returns before the real query: out stays as the caller passed it, and modes_override has
        // no effect.
        if (fail_modes) {
            return vk::Result::eErrorSurfaceLostKHR;
        }
        const vk::Result result = SwapchainDriver::GetPresentModes(gpu, surface, out);
        if (!modes_override.empty()) {
            out = modes_override;
        }
        return result;
    }
    vk::Result CreateSwapchain(vk::Device device, const vk::SwapchainCreateInfoKHR& info,
                               vk::SwapchainKHR& out) override {
        ++creations;
        // Entries are used from the front: with two in the list, two creations are refused and the
        // third reaches the real driver.
        if (!create_results.empty()) {
            const vk::Result result = create_results.front();
            create_results.erase(create_results.begin());
            return result;
        }
        return SwapchainDriver::CreateSwapchain(device, info, out);
    }
    vk::Result Present(vk::Queue queue, const vk::PresentInfoKHR& info) override {
        const vk::Result real = SwapchainDriver::Present(queue, info);
        // A real answer other than success wins, eSuboptimalKHR included, and the injected result
        // stays in place for a later present.
        if (real != vk::Result::eSuccess) {
            return real;
        }
        // Reading the result also resets it, so one assignment alters a single present.
        return std::exchange(present_result, vk::Result::eSuccess);
    }
    vk::SurfaceKHR CreateSurface(vk::Instance instance, const Frontend::WindowSystemInfo& window) override {
        ++surfaces;
        return SwapchainDriver::CreateSurface(instance, window);
    }
};

// One command buffer and fence that clear the acquired image and hand it on
// to the present.
class Painter {
public:
    // The device is read through the member instance, which is set first because it is declared
    // first; keep that order.
    explicit Painter(const Vulkan::Instance& instance_) : instance(instance_), device(instance.GetDevice()) {
        vk::CommandPoolCreateInfo pool_info{};
        // Lets begin() reset the one command buffer implicitly, which recording it anew for each
        // frame depends on.
        pool_info.flags = vk::CommandPoolCreateFlagBits::eResetCommandBuffer;
        pool_info.queueFamilyIndex = instance.GetQueueFamilyIndex();
        pool = Vulkan::Check(device.createCommandPool(pool_info));
        vk::CommandBufferAllocateInfo alloc{};
        alloc.commandPool = pool;
        alloc.commandBufferCount = 1;
        Vulkan::Check(device.allocateCommandBuffers(&alloc, &cmd));
        fence = Vulkan::Check(device.createFence({}));
    }
    ~Painter() {
        // No wait is needed here, since Clear returns only after its fence has signalled.
        // Destroying the pool also frees cmd.
        device.destroyFence(fence);
        device.destroyCommandPool(pool);
    }

    // Clears images[image_index], waiting on the acquire semaphore and
    // signalling the present semaphore; returns once the GPU is done.
    void Clear(const Vulkan::Swapchain& swapchain, const std::array<float, 4>& colour) {
        // image_index means something only after a successful acquire, which Frame checks before
        // it calls this.
        const vk::Image image = swapchain.images[swapchain.image_index];
        Vulkan::Check(cmd.begin(vk::CommandBufferBeginInfo{vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        vk::ImageMemoryBarrier to_clear{};
        to_clear.srcAccessMask = {};
        to_clear.dstAccessMask = vk::AccessFlagBits::eTransferWrite;
        // Undefined discards the old contents, which is fine because the clear overwrites the
        // whole image. It also suits a new image as well as one presented before.
        to_clear.oldLayout = vk::ImageLayout::eUndefined;
        to_clear.newLayout = vk::ImageLayout::eTransferDstOptimal;
        to_clear.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        to_clear.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        to_clear.image = image;
        to_clear.subresourceRange = range;
        // The source stage equals the stage at which the submission waits for the acquire
        // semaphore. That chains the layout change behind the wait; with another stage it could
        // start before the image is available.
        cmd.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eTransfer, {}, {}, {},
                            to_clear);
        vk::ClearColorValue value{};
        value.float32 = colour;
        cmd.clearColorImage(image, vk::ImageLayout::eTransferDstOptimal, value, range);
        // The copy keeps the image, range and queue families, so only the accesses and layouts
        // have to be turned round.
        vk::ImageMemoryBarrier to_present = to_clear;
        to_present.srcAccessMask = vk::AccessFlagBits::eTransferWrite;
        // No destination access is needed, as the semaphore signalled by the submission makes the
        // clear visible to the present.
        to_present.dstAccessMask = {};
        to_present.oldLayout = vk::ImageLayout::eTransferDstOptimal;
        to_present.newLayout = vk::ImageLayout::ePresentSrcKHR;
        cmd.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eBottomOfPipe, {}, {},
                            {}, to_present);
        Vulkan::Check(cmd.end());

        const vk::PipelineStageFlags wait_stage = vk::PipelineStageFlagBits::eTransfer;
        vk::SubmitInfo submit{};
        submit.waitSemaphoreCount = 1;
        // The acquire semaphore goes by frame_index, because it is chosen before the image is
        // known; the present semaphore below goes by image_index. The submission has to come
        // before Present, which moves frame_index on.
        submit.pWaitSemaphores = &swapchain.image_acquired[swapchain.frame_index];
        submit.pWaitDstStageMask = &wait_stage;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd;
        submit.signalSemaphoreCount = 1;
        submit.pSignalSemaphores = &swapchain.present_ready[swapchain.image_index];
        Vulkan::Check(instance.GetGraphicsQueue().submit(1, &submit, fence));
        // Waiting without a time limit is what makes one command buffer and one fence enough for
        // all frames.
        Vulkan::Check(device.waitForFences(1, &fence, VK_TRUE, ~u64{0}));
        Vulkan::Check(device.resetFences(1, &fence));
    }

private:
    const Vulkan::Instance& instance;
    vk::Device device;
    vk::CommandPool pool;
    vk::CommandBuffer cmd;
    vk::Fence fence;
};

// One full frame: acquire, clear, present.
bool Frame(Vulkan::Swapchain& swapchain, Painter& painter, const std::array<float, 4>& colour) {
    // Without an acquired image there is nothing to clear, and the submission would wait on a
    // semaphore that no acquire is going to signal.
    if (!swapchain.AcquireNextImage()) {
        return false;
    }
    painter.Clear(swapchain, colour);
    return swapchain.Present();
}

// The X server's pixel at the window's centre, as 0xRRGGBB.
unsigned long ScreenPixel(const Frontend::WindowSystemInfo& info, u32 width, u32 height) {
    Display* display = static_cast<Display*>(info.display_connection);
    // The X window id travels as a pointer value; it is a number to convert, not an address to
    // follow.
    const Window window = static_cast<Window>(reinterpret_cast<std::uintptr_t>(info.render_surface));
    // Makes the server handle this connection's outstanding requests before the pixel is read;
    // False keeps the queued events.
    XSync(display, False);
    XImage* image = XGetImage(display, window, static_cast<int>(width / 2), static_cast<int>(height / 2), 1, 1,
                              AllPlanes, ZPixmap);
    if (!image) {
        // Cannot be mistaken for a pixel, since real ones are masked to 24 bits below.
        return ~0ul;
    }
    // Drops the bits above the three colour channels, whose content depends on the visual.
    const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
}

int Frames(const Vulkan::Instance& instance, const Frontend::WindowSystemInfo& info, s32 w, s32 h) {
    // Comes before the constructor, so that names given during construction are recorded.
    WatchNames();
    Vulkan::Swapchain swapchain(instance, info, w, h);
    Fact("ready", swapchain.swapchain && !swapchain.recreate_pending);
    Fact("present_fifo", swapchain.present_mode == vk::PresentModeKHR::eFifo);
    Fact("format_bgra", swapchain.surface_format.format == vk::Format::eB8G8R8A8Unorm);
    Fact("extent_is_window", swapchain.extent.width == u32(w) && swapchain.extent.height == u32(h));
    const u32 count = swapchain.image_count;
    // The count must be above zero, or four empty vectors would agree with it and the fact would
    // hold for nothing.
    Fact("vectors_follow_count", count > 0 && swapchain.images.size() == count &&
                                     swapchain.image_views.size() == count &&
                                     swapchain.image_acquired.size() == count &&
                                     swapchain.present_ready.size() == count);
    // Each recorded name is tried against four forms for each index, and each match adds one. With
    // 3 images the total must be 12: a missing name gives fewer, a repeated one more. Other
    // objects' names match nothing.
    u32 named = 0;
    for (const std::string& name : names) {
        for (u32 i = 0; i < count; ++i) {
            for (const char* form : {"Swapchain Image {}", "Swapchain ImageView {}",
                                     "Swapchain Semaphore: image_acquired {}", "Swapchain Semaphore: present_ready {}"}) {
                // The form is a variable, so fmt::runtime is needed to pass a format string not
                // known at compile time.
                named += name == fmt::format(fmt::runtime(form), i);
            }
        }
    }
    Fact("objects_named", named == 4 * count);

    Painter painter(instance);
    // Orange-ish: distinct channels show a swapped component order.
    const std::array<float, 4> colour{1.0f, 0.5f, 0.0f, 1.0f};
    u32 presented = 0;
    bool frame_index_rotates = true;
    for (u32 frame = 0; frame < 60; ++frame) {
        // Read before Frame, which moves it on. With 3 images the index should go 0, 1, 2, 0; one
        // wrong step leaves the flag false for good.
        const u32 before = swapchain.frame_index;
        presented += Frame(swapchain, painter, colour);
        frame_index_rotates &= swapchain.frame_index == (before + 1) % count;
    }
    Fact("presented", presented);
    Fact("frame_index_rotates", frame_index_rotates);
    // Hex lets the channels be read off: the colour above comes out near ff8000, and with red and
    // blue swapped near 0080ff. A failed read prints all ones, longer than six digits.
    std::printf("screen_pixel %06lx\n", ScreenPixel(info, swapchain.extent.width, swapchain.extent.height));

    swapchain.Destroy();
    // The handles, vectors and both indices' bounds are looked at after an explicit Destroy, while
    // the object still exists to be read.
    Fact("destroyed_empty", swapchain.images.empty() && swapchain.image_views.empty() &&
                                swapchain.image_acquired.empty() && swapchain.present_ready.empty() &&
                                swapchain.image_count == 0 && swapchain.frame_index == 0 && !swapchain.swapchain);
    // Size and surface are expected to outlast Destroy, unlike what hangs on the swapchain handle
    // itself.
    Fact("destroy_keeps_size", swapchain.width == u32(w) && swapchain.height == u32(h) && swapchain.surface);
    return 0;
}

// Degraded answers: suboptimal and out-of-date presents, a postponed
// creation, an index past the semaphores.
int Recreation(const Vulkan::Instance& instance, const Frontend::WindowSystemInfo& info, s32 w, s32 h) {
    // Declared before the swapchain so that it outlives it; the swapchain goes on asking this
    // object, which is why changing its fields later has an effect.
    TestDriver driver;
    Vulkan::Swapchain swapchain(instance, info, w, h, driver);
    Painter painter(instance);
    const std::array<float, 4> colour{0.0f, 0.0f, 1.0f, 1.0f};

    // Applies to the present inside the next Frame only, and the frames after it get the real
    // answer again.
    driver.present_result = vk::Result::eSuboptimalKHR;
    Fact("suboptimal_present", Frame(swapchain, painter, colour));
    Fact("suboptimal_pending", swapchain.recreate_pending);
    // The driver hands out an image, yet the stale swapchain refuses it.
    Fact("stale_acquire", swapchain.AcquireNextImage());
    swapchain.Recreate(u32(w), u32(h));
    Fact("recreated_ready", !swapchain.recreate_pending && swapchain.swapchain);
    // The same painter serves the new swapchain, because it looks up images and semaphores on each
    // call and keeps none.
    Fact("recreated_frame", Frame(swapchain, painter, colour));

    driver.present_result = vk::Result::eErrorOutOfDateKHR;
    // Frame changes the index even on the failing present if the rule holds, so the old value has
    // to be kept for the comparison.
    const u32 before = swapchain.frame_index;
    Fact("out_of_date_present", Frame(swapchain, painter, colour));
    Fact("out_of_date_advances", swapchain.frame_index == (before + 1) % swapchain.image_count);
    swapchain.Recreate(u32(w), u32(h));

    // An index past the semaphores: nothing reaches the driver.
    Fact("acquire_for_index", swapchain.AcquireNextImage());
    // Painting consumes the acquire semaphore and signals the present one, so the frame is
    // complete up to the present that follows.
    painter.Clear(swapchain, colour);
    const u32 acquired = swapchain.image_index;
    // The first index without a semaphore: with 3 of them the valid ones are 0 to 2, and this sets
    // 3.
    swapchain.image_index = static_cast<u32>(swapchain.present_ready.size());
    const u32 frame_before = swapchain.frame_index;
    Fact("index_past_present", swapchain.Present());
    Fact("index_past_frame_kept", swapchain.frame_index == frame_before);
    Fact("index_past_pending", swapchain.recreate_pending);
    // With a valid index again, late_present_refused depends on the pending recreation and not on
    // the bad index.
    swapchain.image_index = acquired;
    Fact("late_present_refused", swapchain.Present());

    const u32 creations = driver.creations;
    // One zero side is enough for this case; the height stays nonzero to show that both values are
    // stored as given.
    swapchain.Recreate(0, 720);
    Fact("zero_width_queries_nothing", driver.creations == creations);
    Fact("zero_width_no_swapchain", !swapchain.swapchain && swapchain.recreate_pending);
    Fact("zero_width_stored", swapchain.width == 0 && swapchain.height == 720);
    Fact("zero_width_acquire", swapchain.AcquireNextImage());
    Fact("zero_width_present", swapchain.Present());

    // Refused creations: out of date only postpones; a lost surface is
    // rebuilt first.
    driver.create_results = {vk::Result::eErrorOutOfDateKHR};
    swapchain.Recreate(u32(w), u32(h));
    Fact("out_of_date_create_pending", swapchain.recreate_pending && !swapchain.swapchain);
    // A running total, not a difference: the effect of the lost surface is read by comparing it
    // with the next surfaces fact.
    Fact("out_of_date_create_surfaces", driver.surfaces);
    driver.create_results = {vk::Result::eErrorSurfaceLostKHR};
    swapchain.Recreate(u32(w), u32(h));
    Fact("surface_lost_create_surfaces", driver.surfaces);
    // The single refusal has been used up, so this creation goes to the real driver.
    swapchain.Recreate(u32(w), u32(h));
    // A frame is tried only if no recreation is pending.
    Fact("after_lost_ready", !swapchain.recreate_pending && Frame(swapchain, painter, colour));
    return 0;
}

// Present mode and HDR choices over the real surface with overridden lists.
int Modes(const Vulkan::Instance& instance, const Frontend::WindowSystemInfo& info, s32 w, s32 h) {
    TestDriver driver;
    // Set before the constructor, which already chooses a present mode from it.
    KwSettings::Get()->vsync = false;
    // Both modes are listed, whatever the real surface reports, so that the vsync setting decides
    // between them.
    driver.modes_override = {vk::PresentModeKHR::eFifo, vk::PresentModeKHR::eImmediate};
    driver.add_hdr_pair = true;
    Vulkan::Swapchain swapchain(instance, info, w, h, driver);
    Fact("vsync_applied", swapchain.vsync_applied);
    Fact("hdr_available", swapchain.hdr_available);
    Fact("immediate", swapchain.present_mode == vk::PresentModeKHR::eImmediate);

    // Unchanged setting: no device wait, no creation.
    u32 creations = driver.creations;
    swapchain.UpdateVsync();
    Fact("vsync_unchanged_creations", driver.creations - creations);
    KwSettings::Get()->vsync = true;
    swapchain.UpdateVsync();
    // Counted from the same start as the unchanged call, so it includes any creation that call
    // made.
    Fact("vsync_on_creations", driver.creations - creations);
    Fact("vsync_on_fifo", swapchain.present_mode == vk::PresentModeKHR::eFifo && swapchain.vsync_applied);

    // A failing query keeps vsync_applied, so every call recreates with FIFO.
    driver.fail_modes = true;
    KwSettings::Get()->vsync = false;
    creations = driver.creations;
    swapchain.UpdateVsync();
    swapchain.UpdateVsync();
    Fact("failed_query_creations", driver.creations - creations);
    Fact("failed_query_keeps_applied", swapchain.vsync_applied);
    Fact("failed_query_fifo", swapchain.present_mode == vk::PresentModeKHR::eFifo);
    // Puts back a working query and vsync on, so that the HDR part starts from a settled state;
    // creations is read again only after this update.
    driver.fail_modes = false;
    KwSettings::Get()->vsync = true;
    swapchain.UpdateVsync();

    // The surface offers no HDR swapchain here: the creation is refused and
    // postponed, which counts the attempts without a format the layer rejects.
    creations = driver.creations;
    swapchain.SetHDR(false);
    Fact("hdr_same_creations", driver.creations - creations);
    // One refusal for two SetHDR(true) calls: the second is expected to change nothing. If it did
    // create, the empty list would send the HDR format to the real driver.
    driver.create_results = {vk::Result::eErrorInitializationFailed};
    swapchain.SetHDR(true);
    swapchain.SetHDR(true);
    Fact("hdr_on_creations", driver.creations - creations);
    // Asked while no creation has succeeded, so it tells the format chosen and not that of an
    // existing image.
    Fact("hdr_image_format", swapchain.ImageFormat() == Vulkan::HdrFormat);
    // Nothing is left in create_results, so going back from HDR can build a real swapchain.
    swapchain.SetHDR(false);
    Fact("hdr_off_ready", !swapchain.recreate_pending && swapchain.swapchain);
    return 0;
}

// A surface without a usable format stops the process.
int NoFormat(const Vulkan::Instance& instance, const Frontend::WindowSystemInfo& info, s32 w, s32 h) {
    TestDriver driver;
    // Replaces the whole list, so this is the only format on offer.
    driver.formats_override = {{vk::Format::eR5G6B5UnormPack16, vk::ColorSpaceKHR::eSrgbNonlinear}};
    // The constructor is expected not to return; reaching the line below gives status 0, which a
    // test can tell from a stop.
    Vulkan::Swapchain swapchain(instance, info, w, h, driver);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Without an argument the command is empty, matches no scenario and leaves the status at 2.
    const std::string command = argc > 1 ? argv[1] : "";
    // The log threshold is read on first use: a scenario that reads debug
    // lines raises it before anything logs.
    if (argc > 2 && std::string(argv[2]) == "debug-log") {
        setenv("KW_GPU_LOG", "debug", 1);
    }
    if (!SDL_Init(SDL_INIT_VIDEO)) {
        std::printf("no video: %s\n", SDL_GetError());
        return 3;
    }
    constexpr s32 w = 320;
    constexpr s32 h = 240;
    // The Vulkan flag is what lets SDL prepare the window for a Vulkan surface.
    SDL_Window* window = SDL_CreateWindow("swapchain probe", w, h, SDL_WINDOW_VULKAN);
    if (!window) {
        std::printf("no window: %s\n", SDL_GetError());
        return 3;
    }
    // Window requests are asynchronous on X11; waiting here lets the size settle before a surface
    // extent is compared with it.
    SDL_SyncWindow(window);
    const Frontend::WindowSystemInfo info = Vulkan::WindowSystemInfoOf(window);
    int status = 2;
    {
        // Lives in its own block so that it is destroyed before the window and SDL are. The
        // scenarios' swapchains are locals and are gone by then.
        Vulkan::Instance instance(window, -1, true, false);
        if (command == "frames") {
            status = Frames(instance, info, w, h);
        } else if (command == "recreation") {
            status = Recreation(instance, info, w, h);
        } else if (command == "modes") {
            status = Modes(instance, info, w, h);
        } else if (command == "no-format") {
            status = NoFormat(instance, info, w, h);
        }
    }
    // Output to a pipe is buffered, so the facts are written out before the window teardown, where
    // a crash would lose them.
    std::fflush(stdout);
    SDL_DestroyWindow(window);
    SDL_Quit();
    return status;
}
