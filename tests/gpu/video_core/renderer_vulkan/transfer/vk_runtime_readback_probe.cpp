// Image readbacks through the transfer runtime on the device, and the hand-off
// of readback waits to the command-processor thread, one fresh process per
// scenario. Prints "name value" facts.
#include <pthread.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "emulator_settings.h"
#include "rasterizer_rig.h"
#include "video_core/renderer_vulkan/transfer/buffer.h"
#include "video_core/renderer_vulkan/transfer/vk_staging_buffer_pool.h"

namespace {

using probe::Fact;
using VideoCore::MemoryType;

constexpr u32 kWidth = 32;
constexpr u32 kHeight = 8;
constexpr u64 kBytes = u64{kWidth} * kHeight * 4;

u32 HeldLarge(Vulkan::Runtime& runtime) {
    u32 held = 0;
    for (const auto& entry : runtime.GetStagingPool().GetLarge(MemoryType::HostCached)) {
        held += entry.held ? 1 : 0;
    }
    return held;
}

int Route(const Vulkan::Instance& instance) {
    Vulkan::Scheduler scheduler{instance, true};
    Vulkan::Runtime runtime{instance, scheduler};
    Common::SlotVector<VideoCore::ImageView> views;
    std::vector<u32> words(kWidth * kHeight);
    for (u32 i = 0; i < words.size(); ++i) {
        words[i] = i * 2654435761u;
    }
    {
        VideoCore::Image image{instance, &runtime, views,
                               rig::Describe(vk::Format::eR32Uint, kWidth, kHeight, 0x100000)};
        VideoCore::Buffer in(instance, 0, kBytes, MemoryType::HostUncached, "In");
        std::memcpy(in.Mapped().data(), words.data(), kBytes);
        in.Flush(0, kBytes);
        vk::BufferImageCopy region{};
        region.bufferRowLength = kWidth;
        region.bufferImageHeight = kHeight;
        region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
        region.imageExtent = vk::Extent3D{kWidth, kHeight, 1};
        runtime.UploadImage(&image, &in, std::span(&region, 1));

        // The offset is the runtime's: a non-zero one in the region is ignored.
        region.bufferOffset = 4096;
        const auto held = runtime.RecordReadback(image, region, kBytes, true);
        const auto ring = runtime.RecordReadback(image, region, kBytes, false);
        Fact("recorded", held.has_value() && ring.has_value());
        Fact("distinct_handles", held && ring && held->handle != ring->handle);
        Fact("sizes", held && ring && held->size == kBytes && ring->size == kBytes);
        Fact("held_large", HeldLarge(runtime));
        Fact("empty_size_none", !runtime.RecordReadback(image, region, 0, true).has_value());
        scheduler.Finish();
        if (!held || !ring) {
            return 1;
        }
        Fact("held_bytes", std::memcmp(runtime.ReadReadback(*held), words.data(), kBytes) == 0);
        Fact("ring_bytes", std::memcmp(runtime.ReadReadback(*ring), words.data(), kBytes) == 0);
        std::vector<u32> guest(kWidth * kHeight, 0);
        Fact("written", runtime.WriteReadback(*held, reinterpret_cast<u64>(guest.data())));
        Fact("guest_bytes", std::memcmp(guest.data(), words.data(), kBytes) == 0);
        // Released on another thread: the staging goes back to the pool on
        // the recording thread.
        std::thread other{[&] {
            runtime.ReleaseReadback(*held);
            runtime.ReleaseReadback(*ring);
        }};
        other.join();
        Fact("held_after_release", HeldLarge(runtime));
        runtime.TickFrame();
        Fact("held_after_tick", HeldLarge(runtime));
        runtime.FlushBarriers();
        scheduler.Finish();
    }
    return 0;
}

int Runner(const Vulkan::Instance& instance) {
    rig::Rig r{instance};
    auto& runner = r.textures->gpu_thread_runner;
    Fact("installed", static_cast<bool>(runner));
    if (!runner) {
        return 1;
    }
    // From a thread that is not GPU-side the job runs on the command
    // processor, and the caller returns after it ran.
    pthread_t ran_on{};
    bool ran = false;
    std::thread guest{[&] {
        runner([&] {
            ran_on = pthread_self();
            ran = true;
        });
    }};
    guest.join();
    const pthread_t cp = r.liverpool.GetThreadHandle();
    Fact("ran", ran);
    Fact("on_command_processor", cp != pthread_t{} && pthread_equal(ran_on, cp) != 0);
    // On the command processor itself the job runs at once instead of
    // waiting for its own queue.
    bool nested = false;
    pthread_t nested_on{};
    runner([&] {
        runner([&] {
            nested = true;
            nested_on = pthread_self();
        });
    });
    Fact("nested_ran", nested);
    Fact("nested_on_command_processor", pthread_equal(nested_on, cp) != 0);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    int status = 2;
    if (command == "route") {
        status = Route(instance);
    } else if (command == "runner") {
        status = Runner(instance);
    }
    std::fflush(stdout);
    return status;
}
