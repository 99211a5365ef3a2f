// Profiler pass labels: every pass that begins is timed under the id of its
// shape (area, target formats, shaders), and the id's label is registered
// the first time it is seen.
#include <cstring>

#include <fmt/format.h>
#include <xxhash.h>

#include "video_core/renderer_vulkan/rasterizer/diag/vk_rasterizer_diag.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

u64 PassId(const PassLabelKey& key) {
    return XXH3_64bits(&key, sizeof(key));
}

std::string PassLabel(u32 width, u32 height, std::span<const std::optional<vk::Format>> colors,
                      std::optional<vk::Format> depth, u64 vs_hash, u64 ps_hash) {
    std::string list;
    for (const std::optional<vk::Format>& color : colors) {
        list += color ? vk::to_string(*color) : "-";
        list += ' ';
    }
    return fmt::format("pass {}x{} [{}] depth {} vs {:016x} ps {:016x}", width, height, list,
                       depth ? vk::to_string(*depth) : "-", vs_hash, ps_hash);
}

void Rasterizer::MarkPass(const GraphicsPipeline* pipeline, const RenderState& state) {
    GpuProfiler* const profiler = GpuProfiler::instance_ptr;
    if (!profiler) {
        return;
    }
    // The coming begin continues the open pass; a timestamp would end it.
    if (scheduler.IsRendering() && std::memcmp(&scheduler.OpenRenderState(), &state, sizeof(RenderState)) == 0) {
        return;
    }
    const PipelineTargets shaders = pipeline_cache->TargetsOf(pipeline);
    // The image's format, touching it; an image the cache cannot describe
    // counts as format 0.
    const auto format_of = [this](Common::SlotId id) {
        texture_cache->TouchImage(id);
        const VideoCore::ImageInfo* info = texture_cache->Info(id);
        return info ? info->pixel_format : vk::Format::eUndefined;
    };
    PassLabelKey key;
    std::memset(&key, 0, sizeof(key));
    key.width = state.width;
    key.height = state.height;
    key.vs_hash = shaders.vs_hash;
    key.ps_hash = shaders.ps_hash;
    const Common::SlotId depth = targets.slots[RenderTargets::kDepthSlot].id;
    if (depth) {
        key.depth_format = FormatNumber(format_of(depth));
    }
    const u32 count = std::min<u32>(state.color_count, RenderState::kMaxColorAttachments);
    for (u32 i = 0; i < count; ++i) {
        const Common::SlotId id = targets.slots[i].id;
        key.color_formats[i] = id ? FormatNumber(format_of(id)) + 1 : 0;
    }
    const u64 id = PassId(key);
    if (!profiler->HasLabel(id)) {
        std::array<std::optional<vk::Format>, RenderState::kMaxColorAttachments> colors{};
        for (u32 i = 0; i < count; ++i) {
            if (targets.slots[i].id) {
                colors[i] = format_of(targets.slots[i].id);
            }
        }
        profiler->AddLabel(id, PassLabel(state.width, state.height, std::span(colors.data(), count),
                                         depth ? std::optional(format_of(depth)) : std::nullopt, shaders.vs_hash,
                                         shaders.ps_hash));
    }
    profiler->WriteTimestamp(id);
}

} // namespace Vulkan
