// The object-motion step of an unchanged indexed draw over a 64 KiB index
// buffer, beside one XXH3-64 pass over the same 64 KiB: the gate answers from
// the constants hash without reading index data.
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <xxhash.h>

#include "core/memory.h"
#include "fake_runtime.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_rasterizer_vertex_motion.h"

namespace {

constexpr u64 kBase = u64{0x4A} << 32;
constexpr u64 kSize = 1 << 20;
constexpr u64 kIndexBytes = 64 * 1024;

u8* Window() {
    static u8* window = [] {
        void* p = mmap(reinterpret_cast<void*>(kBase), kSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        FakeRuntime::regions = {{kBase, kBase + kSize, true}};
        return static_cast<u8*>(p);
    }();
    return window;
}

void BM_UnchangedDrawStep(benchmark::State& state) {
    u8* window = Window();
    std::memset(window, 7, kSize);
    Core::MemoryManager memory;
    Vulkan::ObjectMotion motion;
    Shader::Info vs;
    vs.pgm_hash = 1;
    Shader::BufferResource res{};
    AmdGpu::Buffer sharp{};
    sharp.base_address = kBase;
    sharp.stride = 16;
    sharp.num_records = 12; // 192 bytes of constants
    std::memcpy(res.inline_sharp.data(), &sharp, sizeof(sharp));
    vs.buffers.push_back(res);
    AmdGpu::Regs regs{};
    regs.reg_array.fill(0);
    const u64 indices = kBase + 0x10000;
    regs.reg_array[0xA1FA] = static_cast<u32>(indices);
    regs.reg_array[0xA1F9] = static_cast<u32>(indices >> 32);
    const Vulkan::MotionStepInputs in{.motion_key = 5, .indexed = true, .count = kIndexBytes / 2, .instances = 1};
    benchmark::DoNotOptimize(Vulkan::RunObjectMotionStep(motion, regs, vs, in, memory));
    motion.OnFrameStart();
    for (auto _ : state) {
        // Each round is one draw of a new frame that matches the last one.
        benchmark::DoNotOptimize(Vulkan::RunObjectMotionStep(motion, regs, vs, in, memory));
        motion.history.Advance();
    }
}
BENCHMARK(BM_UnchangedDrawStep);

void BM_HashIndexBuffer(benchmark::State& state) {
    const u8* indices = Window() + 0x10000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(XXH3_64bits(indices, kIndexBytes));
    }
}
BENCHMARK(BM_HashIndexBuffer);

} // namespace
