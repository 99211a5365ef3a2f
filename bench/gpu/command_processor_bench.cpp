// Register-packet dwords per second through the graphics interpreter without
// a renderer bound, against two loops over the same dwords in the same run:
// a plain read (memory bandwidth) and the bare parse + store of each packet
// into a register array (the floor of any interpreter). Each runs at 16
// values a packet and at 1. Goal: within 4x of parse + store at 16 values and
// within 6x at 1 value.
#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_opcodes.h"
#include "video_core/amdgpu/register_run.h"

using namespace AmdGpu;

namespace {

constexpr u32 kPackets = 65536;

// SET_CONTEXT_REG packets with `values` values each, at offsets away from
// the render-target setups.
std::vector<u32> MakeStream(u32 values) {
    std::vector<u32> dw;
    dw.reserve(std::size_t{kPackets} * (values + 2));
    for (u32 i = 0; i < kPackets; ++i) {
        dw.push_back(MakeType3Header(PM4ItOpcode::SetContextReg, values + 1));
        dw.push_back(0x100 + (i % 8) * 16);
        for (u32 v = 0; v < values; ++v) {
            dw.push_back(i + v);
        }
    }
    return dw;
}

const std::vector<u32>& RegisterStream(u32 values) {
    static const std::vector<u32> sixteen = MakeStream(16);
    static const std::vector<u32> one = MakeStream(1);
    return values == 1 ? one : sixteen;
}

void Report(benchmark::State& state, std::size_t dwords) {
    const double total = static_cast<double>(state.iterations()) * static_cast<double>(dwords);
    state.SetItemsProcessed(static_cast<int64_t>(total));
    state.counters["Mdw/s"] = benchmark::Counter(total / 1e6, benchmark::Counter::kIsRate);
    state.counters["ns/packet"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPackets / 1e9,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_InterpreterRegisterPackets(benchmark::State& state) {
    Liverpool lp;
    const auto& stream = RegisterStream(static_cast<u32>(state.range(0)));
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        lp.SubmitGfx(stream, {});
        while (!lp.IsGpuIdle()) {
            std::this_thread::yield();
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    Report(state, stream.size());
}
BENCHMARK(BM_InterpreterRegisterPackets)->Arg(16)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The apply function alone, on this thread, with dirty marking and the hash.
void BM_ApplyRegisterPackets(benchmark::State& state) {
    auto regs = std::make_unique<Regs>();
    const auto& stream = RegisterStream(static_cast<u32>(state.range(0)));
    u64 hash = 0;
    RegDirty dirty;
    for (auto _ : state) {
        std::span<const u32> rest{stream};
        while (!rest.empty()) {
            ApplyGraphicsRegisterPacket(*regs, rest, hash, &dirty);
            rest = rest.subspan(PM4Header{rest[0]}.NumBodyDwords() + 1);
        }
        benchmark::DoNotOptimize(hash);
    }
    Report(state, stream.size());
}
BENCHMARK(BM_ApplyRegisterPackets)->Arg(16)->Arg(1)->Unit(benchmark::kMicrosecond);

// The interpreter's road for runs of register packets, on this thread.
void BM_ApplyRegisterRun(benchmark::State& state) {
    auto regs = std::make_unique<Regs>();
    const auto& stream = RegisterStream(static_cast<u32>(state.range(0)));
    u64 hash = 0;
    RegDirty dirty;
    RenderTargetExtents extents;
    for (auto _ : state) {
        std::span<const u32> rest{stream};
        while (!rest.empty()) {
            ApplyRegisterRun(*regs, rest, hash, dirty, extents, 64);
        }
        benchmark::DoNotOptimize(hash);
    }
    Report(state, stream.size());
}
BENCHMARK(BM_ApplyRegisterRun)->Arg(16)->Arg(1)->Unit(benchmark::kMicrosecond);

// Baseline: read each header and offset and store the values, nothing else.
void BM_ParseStoreLoop(benchmark::State& state) {
    auto regs = std::make_unique<Regs>();
    const auto& stream = RegisterStream(static_cast<u32>(state.range(0)));
    for (auto _ : state) {
        const u32* p = stream.data();
        const u32* const end = p + stream.size();
        while (p < end) {
            const u32 n = PM4Header{p[0]}.NumBodyDwords();
            std::copy_n(p + 2, n - 1, regs->reg_array.data() + kContextRegBase + (p[1] & 0xFFFF));
            p += n + 1;
        }
        benchmark::DoNotOptimize(regs->reg_array.data());
        benchmark::ClobberMemory();
    }
    Report(state, stream.size());
}
BENCHMARK(BM_ParseStoreLoop)->Arg(16)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_PlainReadLoop(benchmark::State& state) {
    const auto& stream = RegisterStream(16);
    for (auto _ : state) {
        u64 sum = std::accumulate(stream.begin(), stream.end(), u64{0});
        benchmark::DoNotOptimize(sum);
    }
    Report(state, stream.size());
}
BENCHMARK(BM_PlainReadLoop)->Unit(benchmark::kMicrosecond);

} // namespace
