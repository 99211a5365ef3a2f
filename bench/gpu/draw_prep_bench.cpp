// Draws prepared per second by one worker on a recorded stream, with the
// process limited to 2 and to 8 CPUs (the worker runs in the idle class, so
// it only gets what the other threads leave).
#include <benchmark/benchmark.h>

#include <sched.h>

#include <thread>
#include <vector>

#include "video_core/amdgpu/draw_preparation.h"
#include "video_core/amdgpu/pm4_opcodes.h"

namespace {

// Does next to no work per draw, so the time measured is mostly that of the preparation machinery
// around it.
class KeyEveryDraw final : public Vulkan::DrawPreparer {
public:
    bool PrepareDraw(u32, const AmdGpu::Regs& regs, Vulkan::PreparedDraw& record, AmdGpu::PreparedArena& arena,
                     std::vector<Vulkan::FetchInput>&) override {
        // These are the two registers each recorded draw sets: draw 5 of submission 3 yields {3,
        // 5, 0, 0}, so no two draws of the stream share a key. The array is local, hence the copy
        // into the arena that the record points to.
        const u32 flat[4] = {regs.reg_array[0xA100], regs.reg_array[0xA101], 0, 0};
        record.stage_count = 1;
        record.stages[0].flat_user_data = arena.Copy<u32>(flat);
        record.stages[0].flat_user_data_count = 4;
        return true;
    }
};

constexpr u32 kSubmissions = 32;
constexpr u32 kDraws = 128;

// Seven dwords per draw: a four-dword register packet (header, offset, k, d) and a three-dword
// draw packet, so 896 for 128 draws.
std::vector<u32> RecordedSubmission(u32 k) {
    std::vector<u32> dw;
    for (u32 d = 0; d < kDraws; ++d) {
        dw.push_back(AmdGpu::MakeType3Header(AmdGpu::PM4ItOpcode::SetContextReg, 3));
        dw.insert(dw.end(), {0x100, k, d});
        dw.push_back(AmdGpu::MakeType3Header(AmdGpu::PM4ItOpcode::DrawIndexAuto, 2));
        dw.insert(dw.end(), {3, 2});
    }
    return dw;
}

void BM_WorkerPreparesStream(benchmark::State& state) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = static_cast<int>(state.range(0));
    for (int i = 0; i < cpus; ++i) {
        CPU_SET(i, &set);
    }
    cpu_set_t saved;
    // The old mask is saved first and restored at the end, so later benchmarks are not confined.
    // Threads created in between inherit the narrowed mask.
    sched_getaffinity(0, sizeof(saved), &saved);
    sched_setaffinity(0, sizeof(set), &set);
    std::vector<std::vector<u32>> stream;
    for (u32 k = 0; k < kSubmissions; ++k) {
        stream.push_back(RecordedSubmission(k));
    }
    KeyEveryDraw preparer;
    for (auto _ : state) {
        // Built anew each iteration, so its setup and teardown are part of the measured time.
        Vulkan::DrawPreparation prep(&preparer, {1, static_cast<u32>(cpus), false, [] { return u64{0}; }});
        for (u32 k = 0; k < kSubmissions; ++k) {
            prep.Enqueue(k, prep.Build(stream[k]));
        }
        prep.BeginSubmission(0, AmdGpu::Regs{}, 0);
        // The pass ends once the worker's position reaches 32, the number of submissions queued.
        while (prep.WorkerPosition(0) != kSubmissions) {
            std::this_thread::yield();
        }
    }
    state.SetItemsProcessed(static_cast<s64>(state.iterations()) * kSubmissions * kDraws);
    sched_setaffinity(0, sizeof(saved), &saved);
}

// Real time, because the work happens on another thread, whose CPU time this thread's clock would
// miss.
BENCHMARK(BM_WorkerPreparesStream)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
