// The upscaler's frame and present dumps on the device, one scenario per
// fresh process (the dump variables are read once per process): "frames"
// the trigger's polling and the run of frames, twice; "contents" the files
// of a 1280x720 TAA frame with the diagnostics and object motion on;
// "once" and "refuse" one triggered frame (the second with the motion
// buffer refused); "blocked" a frame dump while the priority thread is held;
// "present" present dumps over two triggers, then of a format too wide;
// "present_thread" a present dump from a thread outside the recording rule.
// The checks are called as the frame flow calls them, on TAA upscale
// resources made by the upscaler.
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include <vk_mem_alloc.h>

#include "emulator_settings.h"
#include "frame_image.h"
#include "kw_settings.h"
#include "slot_textures.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_render_state.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"
#include "vk_probe_facts.h"

namespace {

using probe::Fact;
using KwSettings::Values;
using Upscaler = Vulkan::TemporalUpscaler;
namespace fs = std::filesystem;

// Bound on each wait for the priority thread. Frames, the scenario that drains most often, waits
// three times, 3 x 60 = 180 seconds at worst, which stays below the 240 seconds main gives the
// watchdog, so a stuck drain can still be printed as a fact.
constexpr auto kHang = std::chrono::seconds(60);

// Host buffers (mapped, read at random, copied into) the allocator makes
// from now on before it refuses one: -1 never.
int host_buffers_before_refusal = -1;

} // namespace

// The allocator's buffer creation as the library calls it: defined in the
// probe, it is where the dynamic linker binds the library's calls, and it
// hands every request to the allocator's own function but the one a
// scenario has it refuse, which fails as an allocator out of host memory.
extern "C" VkResult vmaCreateBuffer(VmaAllocator allocator, const VkBufferCreateInfo* info,
                                    const VmaAllocationCreateInfo* request, VkBuffer* buffer,
                                    VmaAllocation* allocation, VmaAllocationInfo* allocation_info) {
    using Create = VkResult (*)(VmaAllocator, const VkBufferCreateInfo*, const VmaAllocationCreateInfo*, VkBuffer*,
                                VmaAllocation*, VmaAllocationInfo*);
    // RTLD_NEXT looks for the symbol in the objects after this executable, so the lookup finds the
    // allocator's own function and not this one, which would recurse. The static makes the lookup
    // happen once, on the first call from whichever thread.
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "vmaCreateBuffer"));
    // The usage is compared for equality, so only buffers that are copy destinations and nothing
    // else take part in the countdown. Upload buffers and images pass without moving it.
    const bool host_copy = (request->flags & VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT) != 0 &&
                           info->usage == VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    // The decrement comes after the comparison. Set to 1, the first matching buffer sees 1, is
    // made and leaves 0; the second sees 0, is refused and leaves -1, which turns the refusal off
    // again. So one arming refuses exactly one buffer.
    if (host_copy && host_buffers_before_refusal >= 0 && host_buffers_before_refusal-- == 0) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return real(allocator, info, request, buffer, allocation, allocation_info);
}

namespace {

// Counts the live allocations over all memory types. The scenarios take it before and after their
// dumps, and an equal count shows that the buffers the dumps made were freed again.
u32 Allocations(const Vulkan::Instance& instance) {
    VmaTotalStatistics stats{};
    vmaCalculateStatistics(instance.GetAllocator(), &stats);
    return stats.total.statistics.allocationCount;
}

// A file that cannot be opened gives an empty vector and no error, so callers must compare sizes
// or whole contents before they trust a check that walks the bytes.
std::vector<u8> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The stream is a temporary, closed at the end of the statement, so the file is in place before
// the next upscale or present looks for it.
void Touch(const std::string& path) {
    std::ofstream(path) << "go\n";
}

// Gives "name size" lines, the form the test compares with. A folder that does not exist sets the
// error code and gives an empty list, which is what the missing directory case relies on.
std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
        names.push_back(entry.path().filename().string() + " " + std::to_string(entry.file_size()));
    }
    // Directory order is unspecified, so the names are sorted to make the output comparable. The
    // zero-padded frame number at the front keeps the files of one frame together.
    std::sort(names.begin(), names.end());
    return names;
}

// Puts the list between two marker lines, so that the test can cut the section out of the rest of
// the output. An empty folder still prints both markers.
void PrintListing(const char* section, const std::string& dir) {
    std::printf("-- %s\n", section);
    for (const std::string& name : Listing(dir)) {
        std::printf("%s\n", name.c_str());
    }
    std::printf("-- end %s\n", section);
}

// Empties the folder but keeps it, since the next round dumps into the same path.
void ClearDirectory(const std::string& dir) {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
        fs::remove(entry.path(), error);
    }
}

// What one scenario needs around the upscaler: a scheduler, the upscaler's collaborators, and a
// colour and a depth image to hand to the frame dump check. Everything is left in GENERAL layout
// with the GPU idle, so a scenario can start recording at once.
struct Rig {
    static constexpr vk::Format kDepthFormat = vk::Format::eD32SfloatS8Uint;

    Rig(const Vulkan::Instance& instance_, u32 width_, u32 height_)
        : instance(instance_), width(width_), height(height_), scheduler(instance, false),
          runtime(instance, scheduler), scene(instance, scheduler, runtime, textures),
          motion(instance, scheduler, textures, runtime),
          upscaler(instance, scheduler, textures, runtime, motion, scene),
          colour(instance, vk::Format::eR8G8B8A8Unorm, width, height,
                 vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                     vk::ImageUsageFlagBits::eStorage) {
        // The setting is global and is chosen before EnsureResources, so that the resources are
        // made for TAA.
        Values.upscaler = KwSettings::UpscalerTaa;
        Fact("ensured", upscaler.EnsureResources(width, height, width, height, false));
        MakeDepth();
        std::vector<u8> texels(std::size_t{width} * height * 4);
        // Each byte follows from its offset alone, cut to eight bits: offset 0 holds 3, offset 36
        // holds 255 and offset 37 holds 6 (262 - 256). Contents recomputes the same formula to
        // check the dumped input, so the two must change together.
        for (std::size_t i = 0; i < texels.size(); ++i) {
            texels[i] = static_cast<u8>(i * 7 + 3);
        }
        kwtest::Upload(instance, scheduler, colour, texels, vk::ImageLayout::eGeneral);
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        // No upscale pass runs in the probe, so these images would stay in the undefined layout.
        // The barrier only gives them a layout; what they hold remains undefined, and for the
        // output and history images the scenarios compare names and sizes, not bytes.
        for (const vk::Image image : {upscaler.motion_image.image, upscaler.output_image.image,
                                      upscaler.opaque_image.image, upscaler.history[0].image,
                                      upscaler.history[1].image}) {
            kwtest::Barrier(cmd, image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
        }
        scheduler.Finish();
    }
    ~Rig() {
        // Recorded commands may still use the depth image, so the GPU is finished before the image
        // and its memory go. The other members are destroyed after this body, in reverse order of
        // declaration.
        scheduler.Finish();
        instance.GetDevice().destroyImage(depth_image);
        vmaFreeMemory(instance.GetAllocator(), depth_memory);
    }

    // Depth 0.25 and stencil 0x7f, in GENERAL.
    void MakeDepth() {
        vk::ImageCreateInfo info{};
        info.imageType = vk::ImageType::e2D;
        info.format = kDepthFormat;
        info.extent = vk::Extent3D{width, height, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                     vk::ImageUsageFlagBits::eDepthStencilAttachment;
        // The allocator takes the C structure; this reference views the same object through the
        // wrapper's conversion, without a copy.
        const VkImageCreateInfo& native = info;
        VmaAllocationCreateInfo request{};
        request.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        VkImage raw = VK_NULL_HANDLE;
        vmaCreateImage(instance.GetAllocator(), &native, &request, &raw, &depth_memory, nullptr);
        depth_image = raw;
        // The format holds depth and stencil together, and the barriers name both aspects so that
        // the two change layout as one. The stencil value is there to show up if it leaked into
        // the depth dump, which must hold 0.25 in every texel.
        const vk::ImageAspectFlags both = vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil;
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        kwtest::Barrier(cmd, depth_image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral, both);
        cmd.clearDepthStencilImage(depth_image, vk::ImageLayout::eGeneral, vk::ClearDepthStencilValue{0.25f, 0x7f},
                                   vk::ImageSubresourceRange{both, 0, 1, 0, 1});
        // The layout stays the same; the barrier is there to order the clear before the copies
        // that read the image later.
        kwtest::Barrier(cmd, depth_image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral, both);
        scheduler.Finish();
    }

    // One upscale's frame-dump check, as the frame flow records it.
    void Upscale(int times = 1) {
        // Every call counts as one upscale for the trigger's polling, so the number of calls
        // decides on which one a dump starts and how many frames it gets.
        for (int i = 0; i < times; ++i) {
            const vk::CommandBuffer cmd = scheduler.CommandBuffer();
            upscaler.CheckFrameDump(cmd, colour.image, depth_image, width, height);
        }
    }

    // Returns once the GPU ran everything recorded and the priority thread
    // ran every job queued before; false when that took past the hang bound.
    bool Drain() {
        // The promise is shared because the job can outlive this function: after a timeout the
        // priority thread may still run it, and a promise on the stack would be gone by then.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> ready = done->get_future();
        // This job is queued behind those of the dumps recorded so far, so once it has run, their
        // files have been dealt with and their buffers can be counted.
        scheduler.DeferPriorityOperation([done] { done->set_value(); });
        scheduler.Finish();
        return ready.wait_for(kHang) == std::future_status::ready;
    }

    const Vulkan::Instance& instance;
    u32 width;
    u32 height;
    // From here the order of declaration matters: the scene, the motion and the upscaler are built
    // with references to members above them, and destruction in reverse order takes the users down
    // before what they use.
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    kwtest::SlotTextures textures;
    Vulkan::SceneTargets scene;
    Vulkan::CameraMotion motion;
    Upscaler upscaler;
    kwtest::OwnedImage colour;
    // A plain handle with separate memory, unlike the colour image, so the destructor frees both
    // by hand.
    vk::Image depth_image{};
    VmaAllocation depth_memory = nullptr;
};

// An unset variable and an empty one both read as the empty string here.
std::string Env(const char* name) {
    const char* const value = std::getenv(name);
    return value ? value : "";
}

// Walks the trigger through its whole cycle: absent, created, taken, created again. Each round
// lists the folder, so the test sees how many frames one trigger gives and how they are numbered.
int Frames(const Vulkan::Instance& instance) {
    const std::string trigger = Env("KW_DUMP_TRIGGER");
    const std::string dir = Env("KW_DUMP_DIR");
    Rig rig(instance, 64, 32);
    // Taken after the rig is built, so its own resources are part of the baseline and only what
    // the dumps leave behind would change the count.
    const u32 baseline = Allocations(instance);

    // A missing trigger: tried twice in 60 upscales, nothing dumped.
    rig.Upscale(60);
    Fact("drained", rig.Drain());
    Fact("missing_files", Listing(dir).size());

    Touch(trigger);
    // The 60 calls before left the poll on a multiple of 30, so 29 more must not look at the
    // trigger, and the next one, call 90, must take it.
    rig.Upscale(29);
    Fact("kept_after_29", Exists(trigger));
    rig.Upscale();
    Fact("taken_at_30", !Exists(trigger));
    // The call that took the trigger dumps frame 0 already. Ten more are enough for the longest
    // run the test asks for, 8 frames, which needs 7 of them; the rest show that the run stops.
    rig.Upscale(10);
    Fact("drained", rig.Drain());
    PrintListing("round1", dir);

    // Without this the second listing would hold the first round's files too, and a run that wrote
    // nothing would look complete.
    ClearDirectory(dir);
    Touch(trigger);
    int calls = 0;
    // The bound ends the loop if the trigger is not taken; rearm_calls then reads 60, which
    // matches none of the counts the test expects.
    while (Exists(trigger) && calls < 60) {
        rig.Upscale();
        ++calls;
    }
    Fact("rearm_calls", calls);
    rig.Upscale(10);
    Fact("drained", rig.Drain());
    PrintListing("round2", dir);
    Fact("buffers_freed", Allocations(instance) == baseline);
    return 0;
}

// A 1280x720 frame: the motion image is remade with transfer destination
// so that the probe can fill it.
int Contents(const Vulkan::Instance& instance) {
    const std::string dir = Env("KW_DUMP_DIR");
    constexpr u32 kWidth = 1280;
    constexpr u32 kHeight = 720;
    Rig rig(instance, kWidth, kHeight);
    Upscaler& u = rig.upscaler;
    // Declared after the rig, so it is destroyed first, while the rig's motion still exists. That
    // is why the pointer set below has to be cleared before this function returns.
    Vulkan::ObjectMotion objects(instance, rig.scheduler, true);
    Fact("objects_enabled", objects.Enabled());
    rig.motion.object_motion = &objects;
    Vulkan::RenderState state{};
    objects.Attach(state, kWidth, kHeight);
    // The flag is an output the probe does not look at: the test checks the object motion file by
    // name and size only.
    bool valid = false;
    (void)objects.PrepareRead(rig.scheduler.CommandBuffer(), kWidth, kHeight, valid);
    rig.scheduler.Finish();

    Fact("remade", u.CreateHostImage(u.motion_image, u.motion_view, vk::Format::eR16G16Sfloat,
                                     vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                                         vk::ImageUsageFlagBits::eStorage,
                                     0, 0));
    // The motion image is filled by a copy from this image, which has the same format and extent,
    // so its bytes arrive unchanged.
    kwtest::OwnedImage staging(instance, vk::Format::eR16G16Sfloat, kWidth, kHeight,
                               vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                                   vk::ImageUsageFlagBits::eSampled);
    // Fills the motion image with a pattern that depends on the seed and waits for the GPU. The
    // wait keeps the refill in order with the dumps recorded before it and after it.
    const auto fill_motion = [&](u8 seed) {
        std::vector<u8> bytes(std::size_t{kWidth} * kHeight * 4);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // Texel number times 13, byte within the texel times 5, plus the seed, cut to eight
            // bits. Byte 6 is byte 2 of texel 1: 13 + 10 = 23 with seed 0, and 124 with seed 101.
            // The two seeds give different values at every byte.
            bytes[i] = static_cast<u8>((i >> 2) * 13 + (i & 3) * 5 + seed);
        }
        kwtest::Upload(instance, rig.scheduler, staging, bytes, vk::ImageLayout::eTransferSrcOptimal);
        const vk::CommandBuffer cmd = rig.scheduler.CommandBuffer();
        // Coming from the undefined layout drops the old contents, which is fine because the copy
        // covers the whole image. It also suits both uses, the freshly remade image and the
        // refill.
        kwtest::Barrier(cmd, u.motion_image.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
        const vk::ImageSubresourceLayers layers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
        cmd.copyImage(staging.image, vk::ImageLayout::eTransferSrcOptimal, u.motion_image.image,
                      vk::ImageLayout::eGeneral, vk::ImageCopy{layers, {}, layers, {}, {kWidth, kHeight, 1}});
        kwtest::Barrier(cmd, u.motion_image.image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral);
        rig.scheduler.Finish();
    };

    fill_motion(0);
    // The test puts the trigger in place before the probe starts, so call 30 takes it and dumps
    // frame 0. The two calls after it dump frames 1 and 2 from the same motion contents.
    rig.Upscale(30);
    rig.Upscale(2);
    // Frame 3 dumps what the image holds then.
    fill_motion(101);
    rig.Upscale();
    Fact("drained", rig.Drain());
    PrintListing("files", dir);

    // Nothing writes the motion image after the second fill, so reading it back now gives what
    // frame 3 had to copy.
    const std::vector<u8> expected = kwtest::ReadBack(instance, rig.scheduler, u.motion_image.image,
                                                      vk::ImageLayout::eGeneral, kWidth, kHeight, 4);
    const std::vector<u8> frame0 = FileBytes(dir + "/f000_motion_1280x720_rg16f.raw");
    const std::vector<u8> frame3 = FileBytes(dir + "/f003_motion_1280x720_rg16f.raw");
    Fact("motion_equal", frame3 == expected);
    // The size is compared as well, since a missing file reads as empty and would count as
    // different.
    Fact("motion_frame0_differs", frame0.size() == expected.size() && frame0 != expected);
    const std::vector<u8> input = FileBytes(dir + "/f003_input_1280x720_rgba.raw");
    // The size check goes first: an empty file would otherwise pass the loop without a single
    // comparison.
    bool input_equal = input.size() == std::size_t{kWidth} * kHeight * 4;
    for (std::size_t i = 0; input_equal && i < input.size(); ++i) {
        input_equal = input[i] == static_cast<u8>(i * 7 + 3);
    }
    Fact("input_equal", input_equal);
    const std::vector<u8> depth = FileBytes(dir + "/f003_depth_1280x720_f32.raw");
    bool depth_quarter = depth.size() == std::size_t{kWidth} * kHeight * 4;
    for (std::size_t i = 0; depth_quarter && i < depth.size(); i += 4) {
        float value;
        // Copied out byte by byte because the buffer holds bytes, not floats. The exact comparison
        // below works since 0.25 has an exact binary form.
        std::memcpy(&value, &depth[i], 4);
        depth_quarter = value == 0.25f;
    }
    Fact("depth_quarter", depth_quarter);
    // The object motion is destroyed before the rig, so the rig's motion must not keep pointing at
    // it.
    rig.motion.object_motion = nullptr;
    return 0;
}

// One triggered frame; `refuse`: the motion image's buffer, the second the
// frame dump asks for (after the input's), is refused.
int Once(const Vulkan::Instance& instance, bool refuse) {
    Rig rig(instance, 64, 32);
    const u32 baseline = Allocations(instance);
    if (refuse) {
        // Armed only after the rig is built, so no buffer of its setup can use up the countdown.
        // One buffer is let through, the input's, and the next is refused.
        host_buffers_before_refusal = 1;
    }
    // The thirtieth call takes the trigger and dumps frame 0. No upscale follows, so the rest of
    // the run stays pending and one frame's files are all there is.
    rig.Upscale(30);
    Fact("drained", rig.Drain());
    PrintListing("files", Env("KW_DUMP_DIR"));
    Fact("buffers_freed", Allocations(instance) == baseline);
    return 0;
}

// Holds the priority thread inside a job, dumps a frame, and counts files before and after letting
// go. Files that appeared while it is held would have been written by the caller or another
// thread.
int Blocked(const Vulkan::Instance& instance) {
    const std::string dir = Env("KW_DUMP_DIR");
    Rig rig(instance, 64, 32);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    // The future is captured by value, so the job has its own copy to wait on. The promise is
    // captured by reference and must stay alive until the job has set it, which the wait below
    // sees to.
    rig.scheduler.DeferPriorityOperation([released, &holding] {
        holding.set_value();
        released.wait();
    });
    rig.scheduler.Finish();
    Fact("holding", holding.get_future().wait_for(kHang) == std::future_status::ready);
    rig.Upscale(30);
    // The GPU work, copies included, completes here while the job is still held. Getting past this
    // line shows that neither the check nor Finish waits for the files.
    rig.scheduler.Finish();
    Fact("returned", 1);
    Fact("files_while_held", Listing(dir).size());
    // Has to come before Drain, whose own job sits behind the held one and would otherwise run
    // into the time limit.
    release.set_value();
    Fact("drained", rig.Drain());
    Fact("files_after", Listing(dir).size());
    return 0;
}

// The display images the present dumps copy.
constexpr u32 kDisplayWidth = 48;
// The display size differs from the rig's 64x32, so a file name shows whether the dump took its
// extent from the display: 48 x 16 x 4 = 3072 bytes.
constexpr u32 kDisplayHeight = 16;
constexpr vk::ImageUsageFlags kDisplayUsage =
    vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eSampled;

// Presents images of two supported formats with a trigger each, then one of an unsupported format.
// The first three presents run without a trigger and must leave no file, which would shift the
// numbers the test expects.
int Present(const Vulkan::Instance& instance) {
    const std::string trigger = Env("KW_PRESENT_DUMP_TRIGGER");
    const std::string dir = Env("KW_DUMP_DIR");
    // Anything that does not parse as a positive number counts as one: unset and "0" both become
    // 1. The test's expected counts follow the same rule.
    const int count = std::max(std::atoi(Env("KW_PRESENT_DUMP_COUNT").c_str()), 1);
    Rig rig(instance, 64, 32);
    const vk::ImageUsageFlags usage = kDisplayUsage;
    kwtest::OwnedImage bgra(instance, vk::Format::eB8G8R8A8Srgb, kDisplayWidth, kDisplayHeight, usage);
    kwtest::OwnedImage rgba(instance, vk::Format::eR8G8B8A8Unorm, kDisplayWidth, kDisplayHeight, usage);
    std::vector<u8> stored(std::size_t{kDisplayWidth} * kDisplayHeight * 4);
    for (std::size_t i = 0; i < stored.size(); ++i) {
        stored[i] = static_cast<u8>(i * 11 + 1);
    }
    kwtest::Upload(instance, rig.scheduler, bgra, stored, vk::ImageLayout::eGeneral);
    kwtest::Upload(instance, rig.scheduler, rgba, stored, vk::ImageLayout::eGeneral);
    // The check is made once per present with the display mutex held, and the lock is released
    // between presents.
    const auto present = [&](const kwtest::OwnedImage& image, int times) {
        const Upscaler::Display display{image.image, vk::Extent2D{image.width, image.height}, image.format};
        for (int i = 0; i < times; ++i) {
            std::lock_guard lock(rig.upscaler.display_mutex);
            rig.upscaler.CheckPresentDump(display);
        }
    };

    present(bgra, 3);
    Touch(trigger);
    // Two presents more than the trigger should give, so a dump that ran on would show up as extra
    // files.
    present(bgra, count + 2);
    Fact("trigger_taken", !Exists(trigger));
    Touch(trigger);
    present(rgba, count + 2);
    // Eight bytes a texel would overrun a four-byte dump: not dumped.
    kwtest::OwnedImage wide(instance, vk::Format::eR16G16B16A16Sfloat, kDisplayWidth, kDisplayHeight, usage);
    // Only the layout is set. The image has no defined contents, which does not matter, as the
    // scenario expects it not to be copied.
    kwtest::Barrier(rig.scheduler.CommandBuffer(), wide.image, vk::ImageLayout::eUndefined,
                    vk::ImageLayout::eGeneral);
    rig.scheduler.Finish();
    Touch(trigger);
    present(wide, 1);
    Fact("drained", rig.Drain());
    PrintListing("files", dir);
    // The image is sRGB, but a copy moves the stored bytes without conversion, so the file must
    // equal the upload exactly.
    Fact("bytes_as_stored", FileBytes(dir + "/f000_present_48x16_bgra.raw") == stored);
    return 0;
}

// A display image made in the guest buffer's R8G8B8A8 format and drawn by
// the game through a B8G8R8A8 view, as an A8R8G8B8 video-out buffer is: its
// bytes are stored blue first, and the dump is named so.
int PresentWritten(const Vulkan::Instance& instance) {
    Rig rig(instance, 64, 32);
    kwtest::OwnedImage image(instance, vk::Format::eR8G8B8A8Srgb, kDisplayWidth, kDisplayHeight, kDisplayUsage);
    kwtest::Upload(instance, rig.scheduler, image, std::vector<u8>(std::size_t{kDisplayWidth} * kDisplayHeight * 4, 7),
                   vk::ImageLayout::eGeneral);
    Touch(Env("KW_PRESENT_DUMP_TRIGGER"));
    Upscaler::Display display{image.image, vk::Extent2D{kDisplayWidth, kDisplayHeight}, image.format};
    // The image's own format says red first; the view it was written through says blue first, and
    // the file name has to follow the second. Present leaves this field at its default, where the
    // image's format decides.
    display.written = vk::Format::eB8G8R8A8Srgb;
    {
        std::lock_guard lock(rig.upscaler.display_mutex);
        rig.upscaler.CheckPresentDump(display);
    }
    Fact("drained", rig.Drain());
    PrintListing("files", Env("KW_DUMP_DIR"));
    return 0;
}

int PresentThread(const Vulkan::Instance& instance) {
    Rig rig(instance, 64, 32);
    // The hook answers that the caller is not allowed to record, which stands in for a second
    // thread without starting one.
    rig.scene.thread_check = [](void*) { return false; };
    kwtest::OwnedImage image(instance, vk::Format::eB8G8R8A8Unorm, 16, 16,
                             vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eSampled);
    const Upscaler::Display display{image.image, vk::Extent2D{16, 16}, image.format};
    {
        std::lock_guard lock(rig.upscaler.display_mutex);
        rig.upscaler.CheckPresentDump(display);
    }
    rig.scene.thread_check = nullptr;
    // Reached only where the check did not stop the process, so the absence of this fact is what
    // the test looks for.
    Fact("returned", 1);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    probe::Watchdog(std::chrono::seconds(240));
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    // Kept for a command that matches nothing, so a misspelt scenario fails and does not pass as
    // an empty run.
    int status = 2;
    if (command == "frames") {
        status = Frames(instance);
    } else if (command == "contents") {
        status = Contents(instance);
    } else if (command == "once") {
        status = Once(instance, false);
    } else if (command == "refuse") {
        status = Once(instance, true);
    } else if (command == "blocked") {
        status = Blocked(instance);
    } else if (command == "present") {
        status = Present(instance);
    } else if (command == "present_written") {
        status = PresentWritten(instance);
    } else if (command == "present_thread") {
        status = PresentThread(instance);
    }
    // Pushes out the printed lines before the instance is torn down, so they are not lost if that
    // goes wrong.
    std::fflush(stdout);
    return status;
}
