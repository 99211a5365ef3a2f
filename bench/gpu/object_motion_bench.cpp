// The object-motion step of an unchanged indexed draw over a 64 KiB index
// buffer, beside one XXH3-64 pass over the same 64 KiB: the gate answers from
// the constants hash without reading index data. Then PrepareDraw, the history
// map's Insert and find, and Advance at 10,000 and 100,000 draws per frame,
// with the allocations per call once the maps have grown.
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>
#include <xxhash.h>

#include "core/memory.h"
#include "fake_runtime.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_rasterizer_vertex_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"

// Every allocation of the process, to show that the per-draw path makes none.
// The replacement pair is malloc and free, which GCC cannot see through once
// the standard allocator is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
std::atomic<u64> g_allocations{0};

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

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

using Vulkan::Motion::History;

Vulkan::Motion::Draw NthDraw(u64 n) {
    return {.vs_hash = n, .motion_key = 0x4000 + (n & 63), .count = 3, .instances = 1, .vertex_count = 3};
}

// Per call: the time (ns_per_call) and the allocations once grown.
void Report(benchmark::State& state, u64 calls, u64 allocations) {
    state.counters["ns_per_call"] =
        benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_call"] = static_cast<double>(allocations) / static_cast<double>(calls ? calls : 1);
}

// One frame of n draws that all match the previous frame, then its frame start.
void BM_PrepareDraw(benchmark::State& state) {
    const u64 n = static_cast<u64>(state.range(0));
    std::vector<Vulkan::Motion::DrawParams> records(Vulkan::ObjectMotion::kRecords);
    Vulkan::ObjectMotion motion{records.data()};
    for (int warm = 0; warm < 2; ++warm) {
        for (u64 i = 0; i < n; ++i) {
            benchmark::DoNotOptimize(motion.PrepareDraw(NthDraw(i)));
        }
        motion.OnFrameStart();
    }
    const u64 before = g_allocations.load();
    u64 calls = 0;
    for (auto _ : state) {
        for (u64 i = 0; i < n; ++i) {
            benchmark::DoNotOptimize(motion.PrepareDraw(NthDraw(i)));
        }
        motion.OnFrameStart();
        calls += n;
    }
    Report(state, calls, g_allocations.load() - before);
}
BENCHMARK(BM_PrepareDraw)->Arg(10000)->Arg(100000);

void BM_Insert(benchmark::State& state) {
    const u64 n = static_cast<u64>(state.range(0));
    History history(Vulkan::ObjectMotion::kCapacity);
    for (u64 i = 0; i < n; ++i) {
        history.current.Insert(History::KeyOf(NthDraw(i), 0));
    }
    const u64 before = g_allocations.load();
    u64 calls = 0;
    for (auto _ : state) {
        history.current.Clear();
        for (u64 i = 0; i < n; ++i) {
            benchmark::DoNotOptimize(history.current.Insert(History::KeyOf(NthDraw(i), 0)).first);
        }
        calls += n;
    }
    Report(state, calls, g_allocations.load() - before);
}
BENCHMARK(BM_Insert)->Arg(10000)->Arg(100000);

void BM_Find(benchmark::State& state) {
    const u64 n = static_cast<u64>(state.range(0));
    History history(Vulkan::ObjectMotion::kCapacity);
    for (u64 i = 0; i < n; ++i) {
        history.previous.Insert(History::KeyOf(NthDraw(i), 0));
    }
    const u64 before = g_allocations.load();
    u64 calls = 0;
    for (auto _ : state) {
        for (u64 i = 0; i < n; ++i) {
            benchmark::DoNotOptimize(history.previous.find(History::KeyOf(NthDraw(i), 0)));
        }
        calls += n;
    }
    Report(state, calls, g_allocations.load() - before);
}
BENCHMARK(BM_Find)->Arg(10000)->Arg(100000);

// Advance over maps grown to n entries: the cost must not follow n.
void BM_Advance(benchmark::State& state) {
    const u64 n = static_cast<u64>(state.range(0));
    History history(Vulkan::ObjectMotion::kCapacity);
    for (u64 i = 0; i < n; ++i) {
        const History::Key key = History::KeyOf(NthDraw(i), 0);
        history.current.Insert(key);
        history.previous.Insert(key);
        history.occurrences.Insert(key);
        const History::GateKey gate{.vs_hash = i};
        history.gate_current.Insert(gate);
        history.gate_previous.Insert(gate);
        history.gate_occurrences.Insert(gate);
    }
    const u64 before = g_allocations.load();
    u64 calls = 0;
    for (auto _ : state) {
        history.Advance();
        benchmark::ClobberMemory();
        ++calls;
    }
    Report(state, calls, g_allocations.load() - before);
}
BENCHMARK(BM_Advance)->Arg(10000)->Arg(100000);

} // namespace
