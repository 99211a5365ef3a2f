// The scene targets' two hot calls: NativeAccess, which runs before every
// native image transition, for an image that never had a proxy, called
// directly and through the transfer runtime, beside an empty call in the same
// run; and Get of a proxy found in the eight-record recent list against one
// found in the map. On the device (lavapipe works).
#include <deque>

#include <benchmark/benchmark.h>

#include "emulator_settings.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/texture_cache/image.h"

namespace {

struct World {
    World()
        : instance(EmulatorSettingsImpl::GetGpuId(), false), scheduler(instance, true), runtime(instance, scheduler),
          scene(instance, scheduler, runtime, [this](Common::SlotId slot, u64) -> VideoCore::Image* {
              return slot && slot.index <= images.size() ? &images[slot.index - 1] : nullptr;
          }) {
        for (u32 i = 0; i < 10; ++i) {
            VideoCore::ImageInfo info;
            info.pixel_format = vk::Format::eR8G8B8A8Unorm;
            info.type = AmdGpu::ImageType::Color2D;
            info.width = 64;
            info.height = 64;
            info.pitch = 64;
            info.guest_size = 64 * 64 * 4;
            images.emplace_back(instance, &runtime, views, info);
        }
        scene.SetSize({64, 64});
    }
    ~World() { scheduler.Finish(); }

    Vulkan::Instance instance;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    std::deque<VideoCore::Image> images;
    Common::SlotVector<VideoCore::ImageView> views;
    Vulkan::SceneTargets scene;
};

World& TheWorld() {
    static World world;
    return world;
}

[[gnu::noinline]] void EmptyCall(VideoCore::Image* image, vk::AccessFlags2 access) {
    benchmark::DoNotOptimize(image);
    benchmark::DoNotOptimize(access);
}

void BM_EmptyCall(benchmark::State& state) {
    World& w = TheWorld();
    VideoCore::Image* image = &w.images[0];
    for (auto _ : state) {
        EmptyCall(image, vk::AccessFlagBits2::eTransferWrite);
    }
}
BENCHMARK(BM_EmptyCall);

void BM_NativeAccessWithoutProxy(benchmark::State& state) {
    World& w = TheWorld();
    VideoCore::Image* image = &w.images[0];
    Vulkan::SceneTargets* scene = &w.scene;
    for (auto _ : state) {
        benchmark::DoNotOptimize(scene);
        benchmark::DoNotOptimize(image);
        scene->NativeAccess(image, vk::AccessFlagBits2::eTransferWrite);
    }
}
BENCHMARK(BM_NativeAccessWithoutProxy);

// The same access as the transfer runtime hears of it first in every
// transition, with the scene targets' hook installed.
void BM_RuntimeNativeAccessWithoutProxy(benchmark::State& state) {
    World& w = TheWorld();
    VideoCore::Image* image = &w.images[0];
    Vulkan::Runtime* runtime = &w.runtime;
    for (auto _ : state) {
        benchmark::DoNotOptimize(runtime);
        benchmark::DoNotOptimize(image);
        runtime->NoteNativeAccess(image, vk::AccessFlagBits2::eTransferWrite);
    }
}
BENCHMARK(BM_RuntimeNativeAccessWithoutProxy);

void BM_GetFromRecent(benchmark::State& state) {
    World& w = TheWorld();
    const Common::SlotId slot{2};
    w.scene.Get(slot, 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(&w.scene.Get(slot, 0));
    }
    w.scheduler.Finish();
}
BENCHMARK(BM_GetFromRecent);

void BM_GetFromMap(benchmark::State& state) {
    World& w = TheWorld();
    // Nine proxies in turn: each was pushed out of the eight-record list.
    for (u32 i = 0; i < 9; ++i) {
        w.scene.Get(Common::SlotId{i + 2}, 0);
    }
    u32 next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&w.scene.Get(Common::SlotId{next + 2}, 0));
        next = next == 8 ? 0 : next + 1;
    }
    w.scheduler.Finish();
}
BENCHMARK(BM_GetFromMap);

} // namespace
