// Background warm-up: the saved pipelines are loaded while the game runs.
// One reader job on the warm-up pool walks the pipeline records, loads each
// distinct stage once (meta record, SPIR-V, module) and queues one entry per
// pipeline; the pipeline-lookup thread pumps: it installs built pipelines,
// and at most every 4 ms takes a batch of entries, merges their stages into
// the program map and hands builds to the other workers.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_warmup.h"

namespace Vulkan {

// Producers append; the consumer polls with Take. No signal.
template <typename T>
class WarmupInbox {
public:
    void Push(T item) {
        std::scoped_lock lock{mutex};
        items.push_back(std::move(item));
    }
    // Up to max_count items, the oldest first.
    std::vector<T> Take(std::size_t max_count) {
        std::vector<T> taken;
        std::scoped_lock lock{mutex};
        const std::size_t count = std::min(max_count, items.size());
        taken.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            taken.push_back(std::move(items.front()));
            items.pop_front();
        }
        return taken;
    }
    bool Empty() {
        std::scoped_lock lock{mutex};
        return items.empty();
    }

    std::mutex mutex;
    std::deque<T> items;
};

// One loaded stage, shared by every entry whose pipeline uses its stage key.
// Its module is destroyed with the last reference unless a program took it.
struct WarmStage {
    explicit WarmStage(WarmupHost& host_) : host{&host_}, program{std::make_unique<DiskProgram>()} {}
    ~WarmStage();
    WarmStage(const WarmStage&) = delete;
    WarmStage& operator=(const WarmStage&) = delete;

    WarmupHost* host;
    // Null once moved into the program map.
    std::unique_ptr<DiskProgram> program;
    ShaderRecord::StageSpecialization specialization;
    std::optional<ShaderRecord::FetchShaderData> fetch_shader;
    u64 perm_index = 0;
    // Null when loading failed.
    vk::ShaderModule module{};
    // Written by the pump alone, once the stage is queued.
    bool handled = false;
    bool merged = false;
    DiskProgram* merged_program = nullptr;
    vk::ShaderModule merged_module{};
};

struct BackgroundWarmup {
    struct Entry {
        u64 queued_at = 0; // steady clock, ns
        bool is_compute = false;
        GraphicsPipelineKey graphics_key{};
        ComputePipelineKey compute_key{};
        GraphicsPipelineSupport support;
        std::array<std::shared_ptr<WarmStage>, kNumStageSlots> stages{};
    };
    struct Built {
        bool is_compute = false;
        GraphicsPipelineKey graphics_key{};
        ComputePipelineKey compute_key{};
        std::unique_ptr<BuiltPipeline> pipeline;
    };

    BackgroundWarmup();

    // The reader's alone; emptied when reading ends.
    std::unordered_map<u64, std::shared_ptr<WarmStage>> stage_map;
    WarmupInbox<Entry> entries;
    WarmupInbox<Built> built;
    std::atomic<u32> total{0};
    std::atomic<u32> done{0};
    std::atomic<bool> reading{true};
    std::atomic<bool> cancel{false};
    std::atomic<u64> reader_wall_ns{0};
    std::atomic<u64> entries_ns{0};
    std::atomic<u64> shader_io_ns{0};
    std::atomic<u64> modules_ns{0};
    std::atomic<u64> read_queue_ns{0};
    std::atomic<u64> build_queue_ns{0};
    std::atomic<u64> builds_ns{0};
    std::atomic<u32> read{0};
    std::atomic<u32> modules_compiled{0};
    std::atomic<u32> submitted{0};
    std::atomic<u32> completed{0};
    // The pump's own.
    u64 pump_ns = 0;
    u64 pump_max_ns = 0;
    u64 gap_max_ns = 0;
    u32 batches = 0;
    bool finished = false;
    u32 installed = 0;
    u32 threads = 0;
    u64 start_time = 0;
    u64 last_batch = 0;
    u64 last_pump = 0;
    u64 last_progress = 0;
    // Last: its workers refer to everything above and end first.
    std::unique_ptr<WarmupPool> pool;
};

// Workers of the background warm-up for H hardware threads (0 when the
// system cannot tell): 1 up to 4, else min(H - 2, 6).
u32 BackgroundWarmupThreads(u32 hardware_threads);

// The background warm-up operations of the pipeline cache, which owns one
// and implements the host. Declared after the cache's device-owning members,
// so that stages still queued release their modules first.
class BackgroundLoader {
public:
    explicit BackgroundLoader(WarmupHost& host);
    // Stops a running warm-up and releases every detached state, joining its
    // parked workers.
    ~BackgroundLoader();
    BackgroundLoader(const BackgroundLoader&) = delete;
    BackgroundLoader& operator=(const BackgroundLoader&) = delete;

    // False only when the store cannot be read from several threads at once.
    bool StartBackgroundWarmUp();
    bool StartBackgroundWarmUp(u32 hardware_threads);
    // The record of the file `name` (without extension).
    void ReadWarmEntry(BackgroundWarmup& state, const std::string& name, std::vector<u8>&& bytes);
    // On the pipeline-lookup thread only.
    void PumpWarmUp();
    // With the program-map lock held for writing.
    bool MergeWarmStage(WarmStage& stage);
    void StopWarmUp();

    BackgroundWarmup* State() { return background_warmup.get(); }

    static constexpr u64 BatchIntervalNs = 4'000'000;
    static constexpr std::size_t BatchEntries = 32;
    static constexpr std::size_t InstallsPerCall = 64;

private:
    bool ReaderJob(BackgroundWarmup& state);
    void StartBatch(BackgroundWarmup& state, u64 now);
    void SubmitEntry(BackgroundWarmup& state, BackgroundWarmup::Entry& entry);
    bool EndCheck(BackgroundWarmup& state);
    void ReportEnd(BackgroundWarmup& state);

    WarmupHost& host;
    std::unique_ptr<BackgroundWarmup> background_warmup;
    std::vector<std::unique_ptr<BackgroundWarmup>> stopped;
};

} // namespace Vulkan
