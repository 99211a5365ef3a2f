// The jobs of asynchronous compilation: a shader permutation captured on a
// capture worker and compiled on a compile worker, and a graphics pipeline
// built on a compile worker from a snapshot of the draw. Each job is shared
// by its tasks and by the cache entry that waits for it; nothing it builds
// is visible to draws until the command-processor thread publishes it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_selection.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_specialization.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_shader_compiler.h"

namespace Vulkan {

// Advanced with atomic adds; the video-out driver reads and resets them per
// flip.
extern std::atomic<u64> g_kw_snapshot_ns;   // building job snapshots
extern std::atomic<u64> g_kw_guest_wait_ns; // waiting for capture jobs
extern std::atomic<u64> g_kw_capture_ns;    // inside capture jobs
extern std::atomic<u64> g_kw_async_ns;      // inside compile and graphics jobs
extern std::atomic<u64> g_kw_compile_wait_ns; // synchronous waits for a job in flight

// Adds the nanoseconds of its life to a counter.
class ScopedNsTimer {
public:
    explicit ScopedNsTimer(std::atomic<u64>& counter_) : counter{counter_} {}
    ~ScopedNsTimer() {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        counter.fetch_add(u64(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()),
                          std::memory_order_relaxed);
    }
    ScopedNsTimer(const ScopedNsTimer&) = delete;
    ScopedNsTimer& operator=(const ScopedNsTimer&) = delete;

private:
    std::atomic<u64>& counter;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

struct AsyncShaderCompilation {
    AsyncShaderCompilation() = default;
    // Hands back pools the job still owns and destroys a module it was not
    // relieved of.
    ~AsyncShaderCompilation();
    AsyncShaderCompilation(const AsyncShaderCompilation&) = delete;
    AsyncShaderCompilation& operator=(const AsyncShaderCompilation&) = delete;

    AsyncJob<std::shared_ptr<AsyncShaderCompilation>> job;
    Shader::Info info;
    Shader::RuntimeInfo runtime_info{};
    std::vector<u32> code;
    // info's user-data span points here.
    std::vector<u32> user_data;
    // Geometry only: the copy shader's words, which runtime_info names.
    std::vector<u32> copy_code;
    std::vector<u32> spv;
    std::unique_ptr<Shader::Pools> pools;
    CompilerPool<Shader::Pools>* pool = nullptr;
    std::optional<Shader::IR::Program> program;
    std::optional<Shader::StageSpecialization> spec;
    Shader::Gcn::FetchShaderSnapshot snapshot;
    Shader::Backend::Bindings bindings{};
    vk::Device device{};
    vk::ShaderModule module{};
    u64 perm = 0;
    bool new_program = false;
};

struct AsyncGraphicsCompilation {
    AsyncJob<std::shared_ptr<AsyncGraphicsCompilation>> job;
    // The draw's selection without its register file; its info pointers
    // lead to the copies below.
    PipelineSelection selection;
    u64 hash = 0;
    std::array<std::unique_ptr<Shader::Info>, kNumStageSlots> info_copies;
    std::array<std::vector<u32>, kNumStageSlots> user_data;
    std::array<Shader::Gcn::FetchShaderSnapshot, kNumStageSlots> snapshots;
    // The programs' own infos, which the published pipeline refers to.
    std::array<const Shader::Info*, kNumStageSlots> program_infos{};
    GraphicsPipeline::SerializationSupport serialization;
    std::unique_ptr<GraphicsPipeline> pipeline;
    bool reported = false;
};

// The snapshot of a draw's selection that a graphics job builds from: info
// copies with the flat buffers of the current registers and their
// fetch-shader data frozen, so that the job reads no guest memory.
[[nodiscard]] std::shared_ptr<AsyncGraphicsCompilation> SnapshotGraphics(const PipelineSelection& selection);

} // namespace Vulkan
