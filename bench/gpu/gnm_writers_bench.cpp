// The graphics driver's packet writers as the game calls them (through a
// function pointer, trace logging off), next to plain stores of the same
// dwords in the same run, and (for the draw) the same stores in a function
// called the same way. Goal: each writer costs at most 3x its stores.
//
// Measured on 8 shared CPUs under a load average of about 15, CPU time,
// best of 5 interleaved repetitions: a 16-character push marker 2.8 ns
// against 0.79 ns for its stores (3.6x) and 1.6 ns for the stores after a
// strlen of the text (1.8x); calling a function that only makes the draw's
// stores already costs 1.7 ns against 0.65 ns inline. Before the marker
// writers worked in 16-byte blocks the marker took 6.6 ns (8.7x).
#include <array>
#include <cstring>

#include <benchmark/benchmark.h>

#include "core/libraries/gnmdriver/command_processor.h"
#include "core/libraries/gnmdriver/draw_writers.h"
#include "core/libraries/gnmdriver/gnm_driver.h"
#include "core/libraries/gnmdriver/shader_writers.h"

namespace {

using namespace Libraries::GnmDriver;

class NoProcessor final : public CommandProcessor {
public:
    void SubmitGfx(std::span<const u32>, std::span<const u32>) override {}
    void SubmitDone() override {}
    bool IsGpuIdle() const override { return true; }
    Common::SlotVector<AscQueueInfo>& AscQueues() override { return queues; }
    void SubmitAsc(u32, std::span<const u32>) override {}
    Common::SlotVector<AscQueueInfo> queues;
};

// The writers read the console mode from the installed driver.
struct Installed {
    Installed() { InstallDriver(&driver); }
    NoProcessor gpu;
    Driver driver{gpu, {}};
};
const Installed installed;

alignas(64) std::array<u32, 64> buffer;

template <typename F>
F* Opaque(F* function) {
    benchmark::DoNotOptimize(function);
    return function;
}

void BM_DrawIndexAuto(benchmark::State& state) {
    auto* writer = Opaque(&sceGnmDrawIndexAuto);
    u32 count = 3;
    for (auto _ : state) {
        benchmark::DoNotOptimize(writer(buffer.data(), 7, count++, 0));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DrawIndexAuto);

void BM_DrawIndexAutoStores(benchmark::State& state) {
    u32 count = 3;
    for (auto _ : state) {
        u32* p = buffer.data();
        benchmark::DoNotOptimize(p);
        p[0] = 0xC0012D00;
        p[1] = count++;
        p[2] = 2;
        p[3] = 0xC0021000;
        p[4] = 0;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DrawIndexAutoStores);

// The same stores in a function called as the writer is: what the call
// itself costs.
[[gnu::noinline]] s32 StoreDrawIndexAuto(u32* p, u32, u32 count, u32) {
    p[0] = 0xC0012D00;
    p[1] = count;
    p[2] = 2;
    p[3] = 0xC0021000;
    p[4] = 0;
    return 0;
}

void BM_DrawIndexAutoStoresCalled(benchmark::State& state) {
    auto* writer = Opaque(&StoreDrawIndexAuto);
    u32 count = 3;
    for (auto _ : state) {
        benchmark::DoNotOptimize(writer(buffer.data(), 7, count++, 0));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DrawIndexAutoStoresCalled);

const std::array<u32, 12> kPsBlock = {0x12345, 0, 0x000C0000, 4, 0, 4, 2, 2, 0, 0, 0x10, 0xF};

void BM_SetPsShader(benchmark::State& state) {
    auto* writer = Opaque(&sceGnmSetPsShader);
    for (auto _ : state) {
        benchmark::DoNotOptimize(writer(buffer.data(), 40, kPsBlock.data()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SetPsShader);

void BM_SetPsShaderStores(benchmark::State& state) {
    for (auto _ : state) {
        u32* p = buffer.data();
        const u32* w = kPsBlock.data();
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(w);
        const u32 dwords[30] = {0xC0027600, 0x008, w[0],  0,          0xC0027600, 0x00A, w[2],       w[3],
                                0xC0026900, 0x1C4, w[4],  w[5],       0xC0026900, 0x1B3, w[6],       w[7],
                                0xC0016900, 0x1B6, w[8],  0xC0016900, 0x1B8,      w[9],  0xC0016900, 0x203,
                                w[10],      0xC0016900, 0x08F, w[11], 0xC00A1000, 0};
        std::memcpy(p, dwords, sizeof(dwords));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SetPsShaderStores);

constexpr const char kText[] = "0123456789abcdef"; // 16 characters: a 14-dword slot

void BM_PushMarker16(benchmark::State& state) {
    auto* writer = Opaque(&sceGnmInsertPushMarker);
    const char* text = kText;
    for (auto _ : state) {
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(writer(buffer.data(), 14, text));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PushMarker16);

// The slot's dwords for kText, its length known when compiled.
inline void StorePushMarker16(u32* p, const char* text) {
    p[0] = 0xC00C1000;
    p[1] = 0x68750001;
    std::memcpy(p + 2, text, 17);
    std::memset(reinterpret_cast<char*>(p + 2) + 17, 0, 48 - 17);
}

void BM_PushMarker16Stores(benchmark::State& state) {
    const char* text = kText;
    for (auto _ : state) {
        u32* p = buffer.data();
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(text);
        StorePushMarker16(p, text);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PushMarker16Stores);

// The stores above know the text's length when compiled; the writer must
// measure the text first. The same stores after a strlen of the text.
void BM_PushMarker16StoresStrlen(benchmark::State& state) {
    const char* text = kText;
    for (auto _ : state) {
        u32* p = buffer.data();
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(std::strlen(text));
        StorePushMarker16(p, text);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PushMarker16StoresStrlen);

} // namespace
