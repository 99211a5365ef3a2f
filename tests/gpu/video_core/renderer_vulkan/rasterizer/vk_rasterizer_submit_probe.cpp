// The rasterizer over its real caches on the device, in a fresh process per
// scenario, so that what is read once per process (KW_VK_RECORD_THREAD,
// KW_COPY_THREADS, KW_READBACKS, KW_FRAME_STATS) comes from the test. The
// submissions go through the hook the rasterizer installs: the probe itself
// never waits for copies. Prints one "name value" line per fact.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/singleton.h"
#include "core/memory.h"
#include "emulator_settings.h"
#include "fake_runtime.h"
#include "kw_stats.h"
#include "runtime_interface.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_constant_ring.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_caches.h"
#include "video_core/renderer_vulkan/transfer/buffer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "texture_stage.h"
#include "video_core/texture_cache/texture_cache.h"
#include "vk_probe_facts.h"

namespace {

using probe::Fact;
using probe::Watchdog;

// The rasterizer with its real caches over a guest window mapped through its
// memory bridge; CPU writes to watched pages fault into the GPU library as
// in the runtime.
struct World {
    static constexpr std::size_t kGuestBytes = 80u << 20;

    explicit World(const Vulkan::Instance& instance_)
        : instance(instance_), scheduler(instance, true), runtime(instance, scheduler) {
        FakeRuntime::CatchFaultsLikeTheRuntime();
        guest = static_cast<u8*>(FakeRuntime::MapLowPagesWithBacking(kGuestBytes));
        if (guest == nullptr) {
            std::fprintf(stderr, "no guest window below 2^40\n");
            std::abort();
        }
        Common::Singleton<Core::MemoryManager>::Instance()->SetBackingWrite(runtime_memory_write_backing);
        rasterizer = std::make_unique<Vulkan::Rasterizer>(instance, scheduler, runtime, &liverpool,
                                                          Vulkan::RasterizerParts{});
        const u64 base = Base();
        FakeRuntime::regions.push_back({base, base + kGuestBytes, true});
        std::sort(FakeRuntime::regions.begin(), FakeRuntime::regions.end(),
                  [](const FakeRuntime::Region& x, const FakeRuntime::Region& y) { return x.start < y.start; });
        FakeRuntime::map_hook(base, kGuestBytes);
        cache = Vulkan::RealBufferCache(rasterizer->GetBufferCache());
    }
    ~World() {
        scheduler.Finish();
        rasterizer.reset();
        Common::Singleton<Core::MemoryManager>::Instance()->SetBackingWrite(nullptr);
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    u64 Base() const { return reinterpret_cast<u64>(guest); }

    // Bytes that differ from round to round and from offset to offset.
    void Fill(u64 offset, u64 size, u32 seed) {
        for (u64 i = 0; i < size; i += 4) {
            const u32 word = static_cast<u32>((offset + i) * 2654435761u) ^ seed;
            std::memcpy(guest + offset + i, &word, 4);
        }
    }

    // Records a GPU copy of `size` bytes at the buffer's offset into `out`.
    void RecordReadback(const VideoCore::Buffer* buffer, u64 offset, u64 size, const VideoCore::Buffer& out) {
        const vk::BufferCopy region{offset, 0, size};
        runtime.CopyBuffer(buffer, &out, std::span(&region, 1));
        runtime.FlushBarriers();
        scheduler.Record([](vk::CommandBuffer cmdbuf) { probe::HostBarrier(cmdbuf); });
    }

    // Submits through the rasterizer's hook and waits for the GPU.
    void Submit() {
        scheduler.Flush();
        scheduler.Finish();
    }

    static bool Same(VideoCore::Buffer& out, const u8* expected, u64 size) {
        out.Invalidate(0, size);
        return std::memcmp(out.Mapped().data(), expected, size) == 0;
    }

    VideoCore::Buffer Readback(u64 size) const {
        return VideoCore::Buffer(instance, 0, size, VideoCore::MemoryType::HostUncached, "Readback");
    }

    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    AmdGpu::Liverpool liverpool;
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
    VideoCore::BufferCache* cache = nullptr;
    u8* guest = nullptr;
};

constexpr u32 kSmall = 4096;

// A small stream-path obtain, its GPU copy submitted at once. Direct mode
// when asked: one CommandBuffer() call first.
int Stream(const Vulkan::Instance& instance, bool direct) {
    World world(instance);
    if (direct) {
        static_cast<void>(world.scheduler.CommandBuffer());
    }
    Fact("direct", world.scheduler.DirectMode());
    world.Fill(0, kSmall, 0x5EED);
    const auto [buffer, offset] = world.cache->ObtainBuffer(world.Base(), kSmall, false, false);
    Fact("stream_path", buffer == &world.cache->GetStreamBuffer());
    VideoCore::Buffer out = world.Readback(kSmall);
    world.RecordReadback(buffer, offset, kSmall, out);
    world.Submit();
    Fact("stream_same", world.Same(out, world.guest, kSmall));
    return 0;
}

// The obtain on a second thread that stays alive until the submission on
// this one has been read back.
int OtherThread(const Vulkan::Instance& instance) {
    World world(instance);
    world.Fill(0, kSmall, 0xD00D);
    std::mutex mutex;
    std::condition_variable changed;
    std::pair<VideoCore::Buffer*, u64> obtained{};
    bool have = false;
    bool release = false;
    std::thread other([&] {
        const auto result = world.cache->ObtainBuffer(world.Base(), kSmall, false, false);
        std::unique_lock lock(mutex);
        obtained = result;
        have = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return have; });
    }
    VideoCore::Buffer out = world.Readback(kSmall);
    world.RecordReadback(obtained.first, obtained.second, kSmall, out);
    world.Submit();
    Fact("other_thread_same", world.Same(out, world.guest, kSmall));
    {
        std::unique_lock lock(mutex);
        release = true;
        changed.notify_all();
    }
    other.join();
    return 0;
}

// 8 MiB image uploads split into pool jobs, new guest bytes each round.
int ImageRounds(const Vulkan::Instance& instance) {
    constexpr u32 kBytes = 8u << 20;
    constexpr u32 kRounds = 40;
    World world(instance);
    VideoCore::Buffer out = world.Readback(kBytes);
    u32 stale = 0;
    bool waited_every_flush = true;
    for (u32 round = 0; round < kRounds; ++round) {
        world.Fill(0, kBytes, round * 0x01010101u + 1);
        const auto [buffer, offset] = world.cache->ObtainBufferForImage(world.Base(), kBytes);
        world.RecordReadback(buffer, offset, kBytes, out);
        const u64 waited = KwStats::Read(KwStats::copy_threads_wait_ns);
        world.scheduler.Flush();
        waited_every_flush = waited_every_flush && KwStats::Read(KwStats::copy_threads_wait_ns) > waited;
        world.scheduler.Finish();
        stale += world.Same(out, world.guest, kBytes) ? 0 : 1;
    }
    Fact("image_rounds", kRounds);
    Fact("image_stale", stale);
    Fact("copy_wait_rises", waited_every_flush);
    // Nothing recorded: the submission finds no host copy to wait for.
    const u64 waits = KwStats::Read(KwStats::host_copy_waits);
    world.scheduler.Flush();
    Fact("empty_flush_copy_waits", KwStats::Read(KwStats::host_copy_waits) - waits);
    return 0;
}

// A stream-path obtain, then a written obtain over the same pages in the
// same tick (read-watched in readbacks mode 2), then the submission.
int WrittenAfterStream(const Vulkan::Instance& instance) {
    Watchdog(std::chrono::seconds(60));
    World world(instance);
    constexpr u32 kBytes = 4 * kSmall;
    world.Fill(0, kBytes, 0xFACE);
    // Guest reads of read-watched pages would need the GPU's copy: compare
    // with bytes saved before.
    std::vector<u8> saved(world.guest, world.guest + kBytes);
    const auto [buffer, offset] = world.cache->ObtainBuffer(world.Base(), kBytes, false, false);
    Fact("stream_path", buffer == &world.cache->GetStreamBuffer());
    static_cast<void>(world.cache->ObtainBuffer(world.Base(), kBytes, true, false));
    VideoCore::Buffer out = world.Readback(kBytes);
    world.RecordReadback(buffer, offset, kBytes, out);
    world.Submit();
    Fact("first_same", world.Same(out, saved.data(), kBytes));
    return 0;
}

// An obtain of 64 MiB, a CPU write to every second page, the obtain again:
// one upload of 8192 ranges, a region list larger than a record chunk.
int GuestSizedObtain(const Vulkan::Instance& instance) {
    constexpr u32 kBytes = 64u << 20;
    constexpr u32 kPage = 4096;
    World world(instance);
    world.Fill(0, kBytes, 0x1234);
    static_cast<void>(world.cache->ObtainBuffer(world.Base(), kBytes, false, false));
    world.Submit();
    // Each first write to a page faults and marks the page CPU-modified.
    for (u64 page = 0; page < kBytes; page += 2 * kPage) {
        world.Fill(page, kPage, 0x777);
    }
    const auto [buffer, offset] = world.cache->ObtainBuffer(world.Base(), kBytes, false, false);
    VideoCore::Buffer out = world.Readback(kBytes);
    world.RecordReadback(buffer, offset, kBytes, out);
    world.Submit();
    Fact("guest_sized_same", World::Same(out, world.guest, kBytes));
    return 0;
}

// The rasterizer destroyed with work recorded and not submitted that reads
// its caches' buffers, then the scheduler finished by its owner.
int TeardownRecorded(const Vulkan::Instance& instance) {
    // A hang guard: a loaded machine takes this teardown well past 30 s.
    Watchdog(std::chrono::seconds(120));
    constexpr u32 kBytes = 64u << 10;
    World world(instance);
    world.Fill(0, kBytes, 0xBEEF);
    const auto [buffer, offset] = world.cache->ObtainBuffer(world.Base(), kBytes, false, false);
    Fact("arena_path", buffer != &world.cache->GetStreamBuffer());
    VideoCore::Buffer out = world.Readback(kBytes);
    world.RecordReadback(buffer, offset, kBytes, out);
    // Under the draw pipe, a copy out of the constant ring as a draw's
    // constants would be read.
    constexpr u32 kConstants = 256;
    VideoCore::Buffer constants_out = world.Readback(kConstants);
    const bool ring = world.rasterizer->HasConstantRing();
    if (ring) {
        Vulkan::ConstantRing& constants = *world.rasterizer->GetConstantRing();
        const std::optional<u64> at =
            constants.Copy(kConstants, 256, [&](u8* to) { std::memcpy(to, world.guest, kConstants); });
        const vk::Buffer from = constants.Handle();
        const vk::Buffer to = constants_out.Handle();
        const vk::BufferCopy region{at.value_or(0), 0, kConstants};
        world.scheduler.Record([from, to, region](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyBuffer(from, to, region);
            probe::HostBarrier(cmdbuf);
        });
    }
    world.rasterizer.reset();
    world.cache = nullptr;
    Fact("rasterizer_gone", 1);
    world.scheduler.Finish();
    Fact("teardown_same", World::Same(out, world.guest, kBytes));
    Fact("ring_same", !ring || World::Same(constants_out, world.guest, kConstants));
    return 0;
}

// A T# the texture cache refuses (32 fragments) beside one it takes: the
// rasterizer binds a null view for the first and creates no image for it.
int RefusedTsharp(const Vulkan::Instance& instance) {
    World world(instance);
    VideoCore::TextureCache* textures = Vulkan::RealTextureCache(world.rasterizer->GetTextureCache());
    kwtest::TextureStage stage;
    AmdGpu::Image msaa = kwtest::LinearTsharp(world.Base(), 64, 64);
    msaa.type = static_cast<u32>(AmdGpu::ImageType::Color2DMsaa);
    msaa.last_level = 5;
    stage.Add(msaa);
    stage.Add(kwtest::LinearTsharp(world.Base() + (1u << 20), 16, 16));
    kwtest::StageBinder binder;
    Fact("bound", binder.Bind(*world.rasterizer, stage, stage.Prepared(false)));
    const auto& infos = world.rasterizer->image_infos;
    Fact("infos", infos.size());
    Fact("refused_null", infos.size() > 0 && !infos[0].imageView);
    Fact("taken_null", infos.size() > 1 && !infos[1].imageView);
    // The taken image's 1 KiB alone.
    Fact("used", textures->TotalUsedMemory());
    world.runtime.FlushBarriers();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    int status = 2;
    if (command == "stream") {
        status = Stream(instance, false);
    } else if (command == "stream-direct") {
        status = Stream(instance, true);
    } else if (command == "other-thread") {
        status = OtherThread(instance);
    } else if (command == "image-rounds") {
        status = ImageRounds(instance);
    } else if (command == "guest-sized-obtain") {
        status = GuestSizedObtain(instance);
    } else if (command == "teardown-recorded") {
        status = TeardownRecorded(instance);
    } else if (command == "refused-tsharp") {
        status = RefusedTsharp(instance);
    } else if (command == "written-after-stream") {
        status = WrittenAfterStream(instance);
    }
    std::fflush(stdout);
    return status;
}
