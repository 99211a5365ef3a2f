// The records a draw-preparation worker fills from the pipeline cache's key
// and from the descriptors its info copies see.
#include <cstring>

#include "video_core/amdgpu/prepared_inputs.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_pipeline_cache_prepare_draw.h"

namespace Vulkan {

namespace {

// Clears known on a missing word but never sets it, so one flag can gather the outcome of several
// reads; the caller starts it at true.
u32 FlatWord(std::span<const u32> flattened, u16 index, bool& known) {
    if (index == Shader::UnknownSharpDword || index >= flattened.size()) {
        known = false;
        return 0;
    }
    return flattened[index];
}

bool HasFetchStage(u32 hw_stage) {
    return hw_stage == u32(Shader::HwStage::Vertex) || hw_stage == u32(Shader::HwStage::Export) ||
           hw_stage == u32(Shader::HwStage::Local);
}

} // namespace

AmdGpu::Sampler ReadSamplerSharp(const Shader::Info& info, const Shader::SamplerResource& sampler) {
    const std::span<const u32> flattened = info.GetSharpSource().flattened;
    std::array<u32, 4> words{};
    bool known = true;
    for (u32 k = 0; k < 4; ++k) {
        // Bit k of the mask picks the source of dword k: a mask of 0b0011 takes dwords 0 and 1
        // from the flattened buffer and 2 and 3 from the inline values.
        words[k] = (sampler.sharp_mask >> k) & 1 ? FlatWord(flattened, sampler.sharp_dw[k], known)
                                                 : sampler.inline_sharp[k];
    }
    // A partly known descriptor is never used: one missing dword zeroes all four. The fix-up below
    // still runs on the zeroes, so ClampToLastTexel then gives 0x12 in dword 0.
    if (!known) {
        words = {};
    }
    switch (sampler.sharp_patch) {
    case Shader::SamplerSharpPatch::DisableAnisoAtLevel0: {
        bool aux_known = true;
        // An unknown auxiliary dword reads as 0, so it counts as having bits 12 to 19 clear, and
        // bits 9 to 11 of dword 0 are cleared.
        if ((FlatWord(flattened, sampler.aux_sharp_dw, aux_known) & 0xFF000u) == 0) {
            words[0] &= ~(0x7u << 9);
        }
        break;
    }
    case Shader::SamplerSharpPatch::ClampToWrap:
        words[0] &= ~0x1FFu;
        break;
    case Shader::SamplerSharpPatch::ClampToLastTexel:
        // Replaces bits 0 to 8 as a whole and keeps the rest: 0xE49 becomes 0xE12.
        words[0] = (words[0] & ~0x1FFu) | 0x12u;
        break;
    case Shader::SamplerSharpPatch::ClearAniso:
        words[0] &= ~((0x7u << 9) | (0x7u << 16));
        break;
    default:
        break;
    }
    AmdGpu::Sampler sharp;
    // Copies sizeof(sharp) bytes out of a 16-byte array, so the sampler type must not grow past
    // that.
    std::memcpy(&sharp, words.data(), sizeof(sharp));
    return sharp;
}

AmdGpu::Buffer ReadBufferSharp(const Shader::Info& info, const Shader::BufferResource& buffer) {
    if (buffer.buffer_type == Shader::BufferType::Guest) {
        return buffer.GetSharp(info);
    }
    const std::array<u64, 2> null_sharp{1, 0};
    AmdGpu::Buffer sharp;
    std::memcpy(&sharp, null_sharp.data(), sizeof(sharp));
    return sharp;
}

PipelineCacheDrawPreparer::~PipelineCacheDrawPreparer() = default;

// Fills one stage of the record. The arrays go into the arena because the worker's vectors are
// only scratch space, overwritten by the next stage; the info pointer is kept as it is, not
// copied.
void PipelineCacheDrawPreparer::FillStage(Worker& state, const PrepareStageEntry& entry, PreparedStage& out,
                                          AmdGpu::PreparedArena& arena) {
    out.info = entry.info;
    out.binary_hash = entry.shader_hash;
    out.hw_stage = entry.hw_stage;
    out.shader_address = entry.code_address;
    const std::vector<u32>& flat = *entry.flat_user_data;
    out.flat_user_data = arena.Copy<u32>(flat);
    out.flat_user_data_count = u32(flat.size());

    // Descriptors are read through the worker's copy, while the record names the original info.
    // The copy is dereferenced unchecked, so each stage entry needs one.
    const Shader::Info& copy = *state.context.CopyOf(entry.info);
    // Clearing keeps the capacity, so later stages and draws on this worker seldom allocate.
    state.images.clear();
    state.image_hashes.clear();
    state.samplers.clear();
    state.buffers.clear();
    for (const Shader::ImageResource& image : copy.images) {
        const AmdGpu::Image sharp = image.GetSharp(copy);
        state.images.push_back(sharp);
        // Pushed together with its image, so hash i belongs to image i and image_count covers both
        // arrays.
        state.image_hashes.push_back(PreparedImageHash(sharp, image.is_depth, image.is_array, image.is_written));
    }
    for (const Shader::SamplerResource& sampler : copy.samplers) {
        state.samplers.push_back(ReadSamplerSharp(copy, sampler));
    }
    for (const Shader::BufferResource& buffer : copy.buffers) {
        state.buffers.push_back(ReadBufferSharp(copy, buffer));
    }
    out.images = arena.Copy<AmdGpu::Image>(state.images);
    out.image_hashes = arena.Copy<u64>(state.image_hashes);
    out.samplers = arena.Copy<AmdGpu::Sampler>(state.samplers);
    out.buffers = arena.Copy<AmdGpu::Buffer>(state.buffers);
    out.image_count = u32(state.images.size());
    out.sampler_count = u32(state.samplers.size());
    out.buffer_count = u32(state.buffers.size());
}

// Returns false when the draw cannot be prepared. After a late failure the record is already
// filled and fetch may hold the attributes read before the unreadable one, so neither is to be
// used then.
bool PipelineCacheDrawPreparer::PrepareDraw(u32 worker, const AmdGpu::Regs& regs, PreparedDraw& record,
                                            AmdGpu::PreparedArena& arena, std::vector<FetchInput>& fetch) {
    if (worker >= kMaxWorkers) {
        return false;
    }
    // Built on the worker's first draw. Each index has its own slot, so workers need no lock as
    // long as no two threads share an index. The selection points at the context beside it, which
    // stays put because the Worker lives on the heap.
    if (!workers[worker]) {
        workers[worker] = std::make_unique<Worker>();
        workers[worker]->selection.prepare_context = &workers[worker]->context;
    }
    Worker& state = *workers[worker];
    // The key builders only read the register file.
    state.selection.regs = const_cast<AmdGpu::Regs*>(&regs);
    // The selection is reused from draw to draw, so the indirect part is reset before the key is
    // built.
    state.selection.indirect = {};
    state.context.BeginDraw();
    if (!cache.PrepareGraphicsPipeline(state.selection)) {
        return false;
    }
    record.key = state.selection.key;
    record.stage_count = state.context.stage_count;
    const Shader::Info* vertex_copy = nullptr;
    for (u32 j = 0; j < state.context.stage_count; ++j) {
        const PrepareStageEntry& entry = state.context.stages[j];
        FillStage(state, entry, record.stages[j], arena);
        // Both tests are needed: the hardware stage must be one that can fetch vertices, and the
        // shader in it must be a vertex shader. Its info copy then resolves the attributes'
        // descriptors.
        if (HasFetchStage(entry.hw_stage) && entry.info->l_stage == Shader::SwStage::Vertex) {
            vertex_copy = state.context.CopyOf(entry.info);
        }
    }
    // Stays true for a draw without a vertex stage or fetch shader: there is nothing to read, and
    // fetch gains no entries.
    bool readable = true;
    if (vertex_copy != nullptr && state.selection.fetch_shader) {
        // The tables were readable when the stage was looked up; the game
        // may have unmapped one since.
        for (const Shader::Gcn::VertexAttribute& attribute : state.selection.fetch_shader->attributes) {
            const std::optional<AmdGpu::Buffer> sharp = attribute.TryGetSharp(*vertex_copy);
            if (!sharp) {
                readable = false;
                break;
            }
            fetch.push_back({*sharp, attribute.semantic, attribute.index_vgpr});
        }
    }
    // Released on both outcomes of the loop, so the worker does not hold this draw's fetch shader
    // until its next one.
    state.selection.fetch_shader.reset();
    return readable;
}

} // namespace Vulkan
