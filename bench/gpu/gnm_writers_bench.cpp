// The graphics driver's packet writers as the game calls them (through a
// function pointer, trace logging off), next to plain stores of the same
// dwords in the same run, and the cost of a call by itself: the same
// stores in a function of this program, a function of this program that
// does nothing, and the writer refusing a null buffer (a call into the
// library that returns after its first tests). Goal: each writer costs at
// most 3x its stores.
//
// Measured on 15 shared CPUs under a load average of about 50, CPU time,
// best of 3 runs of 5 interleaved repetitions: the draw 3.1 ns against
// 0.73 ns for its stores (4.2x), where its own refused call already costs
// 3.4 ns (4.7x) and an empty call within this program 1.8 ns (2.4x): a call
// into the library costs more than 3x the draw's stores, whatever the
// writer does. The pixel-shader setter 5.8 ns against 4.2 ns (1.4x), a
// 16-character push marker 4.9 ns against 3.4 ns (1.4x).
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
    void SubmitGfx(std::span<const u32>, std::span<const u32>, bool) override {}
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

// The 30 dwords stored one by one. (Built in a local array and copied, the
// copy's wide loads of the array's fresh narrow stores stall on the store
// buffer and cost more than the writer.)
void BM_SetPsShaderStores(benchmark::State& state) {
    for (auto _ : state) {
        u32* p = buffer.data();
        const u32* w = kPsBlock.data();
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(w);
        p[0] = 0xC0027600, p[1] = 0x008, p[2] = w[0], p[3] = 0;
        p[4] = 0xC0027600, p[5] = 0x00A, p[6] = w[2], p[7] = w[3];
        p[8] = 0xC0026900, p[9] = 0x1C4, p[10] = w[4], p[11] = w[5];
        p[12] = 0xC0026900, p[13] = 0x1B3, p[14] = w[6], p[15] = w[7];
        p[16] = 0xC0016900, p[17] = 0x1B6, p[18] = w[8];
        p[19] = 0xC0016900, p[20] = 0x1B8, p[21] = w[9];
        p[22] = 0xC0016900, p[23] = 0x203, p[24] = w[10];
        p[25] = 0xC0016900, p[26] = 0x08F, p[27] = w[11];
        p[28] = 0xC00A1000, p[29] = 0;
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

// What a call costs by itself, made as the writers are called (through a
// pointer, the same arguments, the result kept): a function of this program
// that does nothing, and the writer itself refusing a null buffer after its
// first test (a call into the library, which costs more than a call within
// the program).
template <typename... Args>
[[gnu::noinline]] s32 Empty(Args...) {
    return 0;
}

template <typename F, typename... Args>
void Call(benchmark::State& state, F* function, Args... args) {
    auto* call = Opaque(function);
    for (auto _ : state) {
        benchmark::DoNotOptimize(call(args...));
        benchmark::ClobberMemory();
    }
}

u32* const kNoBuffer = nullptr;
BENCHMARK_CAPTURE(Call, DrawIndexAutoEmpty, &Empty<u32*, u32, u32, u32>, buffer.data(), 7u, 3u, 0u);
BENCHMARK_CAPTURE(Call, DrawIndexAutoRefused, &sceGnmDrawIndexAuto, kNoBuffer, 7u, 3u, 0u);
BENCHMARK_CAPTURE(Call, SetPsShaderEmpty, &Empty<u32*, u32, const u32*>, buffer.data(), 40u, kPsBlock.data());
BENCHMARK_CAPTURE(Call, SetPsShaderRefused, &sceGnmSetPsShader, kNoBuffer, 40u, kPsBlock.data());
BENCHMARK_CAPTURE(Call, PushMarker16Empty, &Empty<u32*, u32, const char*>, buffer.data(), 14u, kText);
BENCHMARK_CAPTURE(Call, PushMarker16Refused, &sceGnmInsertPushMarker, kNoBuffer, 14u, kText);

} // namespace
