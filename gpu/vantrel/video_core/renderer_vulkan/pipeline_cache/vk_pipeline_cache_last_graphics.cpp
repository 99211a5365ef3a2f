// The graphics lookup's answer for a draw whose state equals the last found
// one: the register words its key reads, the shaders' records, their
// flattened user data and vertex descriptors are compared instead of
// building the key again.
#include <cstring>

#include "shader_recompiler/motion_vectors.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_last_graphics.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_shader_search.h"

namespace Vulkan {

namespace {

constexpr u32 WindowWords() {
    u32 words = 0;
    for (const auto& window : LastGraphicsLookup::kWindows) {
        words += window.count;
    }
    return words;
}
static_assert(WindowWords() == LastGraphicsLookup::kWords);

} // namespace

bool LastGraphicsLookup::SameWords(const AmdGpu::Regs& regs) const {
    const u32* stored = words.data();
    for (const Window& window : kWindows) {
        if (std::memcmp(stored, &regs.reg_array[window.first], window.count * sizeof(u32)) != 0) {
            return false;
        }
        stored += window.count;
    }
    return true;
}

void LastGraphicsLookup::StoreWords(const AmdGpu::Regs& regs) {
    u32* stored = words.data();
    for (const Window& window : kWindows) {
        std::memcpy(stored, &regs.reg_array[window.first], window.count * sizeof(u32));
        stored += window.count;
    }
}

void PipelineCache::RememberGraphics(GraphicsPipeline* pipeline, DrawIndirectParams params) {
    LastGraphicsLookup& last = *last_graphics;
    last.valid = false;
    const bool repeated = pipeline != nullptr && pipeline == last.found_before;
    last.found_before = pipeline;
    const AmdGpu::Regs& regs = *selection.regs;
    // Other stage combinations read more guest state (copy shaders, hull
    // constants) than is compared here.
    if (!repeated || regs.Get<AmdGpu::Reg::VGT_SHADER_STAGES_EN>().raw != 0) {
        return;
    }
    const Shader::Info* vertex = selection.infos[u32(Shader::SwStage::Vertex)];
    if (vertex == nullptr) {
        return;
    }
    last.stage_count = 0;
    for (const Shader::Info* info : {selection.infos[u32(Shader::SwStage::Fragment)], vertex}) {
        if (info == nullptr) {
            continue;
        }
        LastGraphicsLookup::Stage& stage = last.stages[last.stage_count++];
        // The program's own info, which only this thread writes.
        stage.info = const_cast<Shader::Info*>(info);
        stage.address = regs.Get<AmdGpu::Reg::SPI_SHADER_PGM_LO>(u32(info->stage)).Address();
        stage.binary_hash = info->pgm_hash;
        stage.flat.assign(info->flattened_ud_buf.begin(), info->flattened_ud_buf.end());
    }
    last.vertex = vertex;
    last.attributes.clear();
    last.sharps.clear();
    if (selection.fetch_shader) {
        last.attributes = selection.fetch_shader->attributes;
        for (const Shader::Gcn::VertexAttribute& attribute : last.attributes) {
            last.sharps.push_back(attribute.GetSharp(*vertex));
        }
    }
    last.indirect = params;
    last.positions_address = Shader::MotionVectors::positions_address.load(std::memory_order_relaxed);
    last.StoreWords(regs);
    last.pipeline = pipeline;
    last.valid = true;
}

GraphicsPipeline* PipelineCache::TryLastGraphics(DrawIndirectParams params) {
    LastGraphicsLookup& last = *last_graphics;
    if (!last.valid) {
        return nullptr;
    }
    last.valid = false;
    const AmdGpu::Regs& regs = *selection.regs;
    if (!(params == last.indirect) ||
        Shader::MotionVectors::positions_address.load(std::memory_order_relaxed) != last.positions_address ||
        !last.SameWords(regs)) {
        return nullptr;
    }
    for (u32 s = 0; s < last.stage_count; ++s) {
        LastGraphicsLookup::Stage& stage = last.stages[s];
        const auto& program = regs.Get<AmdGpu::Reg::SPI_SHADER_PGM_LO>(u32(stage.info->stage));
        // The same address may hold another shader by now.
        const std::optional<ShaderBinaryInfo> binary = TrySearchBinaryInfo(reinterpret_cast<const u32*>(stage.address));
        if (!binary || binary->Hash() != stage.binary_hash) {
            return nullptr;
        }
        Shader::Info& info = *stage.info;
        info.user_data = std::span<const u32>{program.user_data.data(), kUserDataRegs};
        info.pgm_base = stage.address;
        info.RefreshFlatBuf();
        if (info.flattened_ud_buf.size() != stage.flat.size() ||
            (!stage.flat.empty() &&
             std::memcmp(info.flattened_ud_buf.data(), stage.flat.data(), stage.flat.size() * sizeof(u32)) != 0)) {
            return nullptr;
        }
    }
    for (std::size_t i = 0; i < last.attributes.size(); ++i) {
        const AmdGpu::Buffer sharp = last.attributes[i].GetSharp(*last.vertex);
        if (std::memcmp(&sharp, &last.sharps[i], sizeof(sharp)) != 0) {
            return nullptr;
        }
    }
    last.valid = true;
    return last.pipeline;
}

} // namespace Vulkan
