// Resource binding of a draw or dispatch on its serial road: the stages in
// binding order (fragment, hull, domain, vertex, geometry; or compute),
// each pushing its user data and binding its buffers and textures with the
// counters the shader back end assigned, and the push block around them.
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/logging/log.h"
#include "core/memory.h"
#include "runtime_interface.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_rasterizer_bind.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_rasterizer_textures.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"

namespace Vulkan {

namespace {

using AmdGpu::Reg;

// Bits of runtime_disabled_optimizations: a set bit turns the feature off.
constexpr u64 kToggleSceneLodBias = u64{1} << 57;
constexpr u64 kTogglePreparedStages = u64{1} << 12;
// ObtainBuffer takes 32-bit sizes; the binding adds up to 255 bytes.
constexpr u64 kMaxBindingSize = 0xFFFFFF00ull;

// The four viewport floats of the push block, the rest zero.
void FillPushViewport(const AmdGpu::Regs& regs, Shader::PushData& push) {
    // Clears the user-data slots and buffer offsets of the previous draw as well, so this has to
    // run before PushUd and BindBuffers write into the same block.
    std::memset(&push, 0, sizeof(push));
    // The low four bits switch the terms on one by one; a term that is off takes its neutral
    // value, 1 for a scale and 0 for an offset. With the value 5 both scales come from the
    // registers and both offsets are 0.
    const u32 vte = regs.reg_array[RegNumber(Reg::PA_CL_VTE_CNTL)];
    push.xscale = (vte & 1u) ? RegFloat(regs, RegNumber(Reg::PA_CL_VPORT_XSCALE)) : 1.0f;
    push.xoffset = (vte & 2u) ? RegFloat(regs, KW_AMDGPU_REG_FIELD(PA_CL_VPORT_XSCALE, xoffset)) : 0.0f;
    push.yscale = (vte & 4u) ? RegFloat(regs, KW_AMDGPU_REG_FIELD(PA_CL_VPORT_XSCALE, yscale)) : 1.0f;
    push.yoffset = (vte & 8u) ? RegFloat(regs, KW_AMDGPU_REG_FIELD(PA_CL_VPORT_XSCALE, yoffset)) : 0.0f;
}

// The scene LOD bias line, printed when the bias changes.
void NoteSceneLodBias(float bias) {
    // Starts at zero, so nothing is printed until a bias other than zero turns up.
    static float last_printed = 0.0f;
    if (bias == last_printed) {
        return;
    }
    last_printed = bias;
    std::printf("Upscaler: scene texture LOD bias %.2f\n", bias);
    std::fflush(stdout);
}

std::string StageHashes(std::span<const Shader::Info* const> stages) {
    std::string text;
    for (const Shader::Info* info : stages) {
        if (info) {
            text += fmt::format("{}{:#x}", text.empty() ? "" : ",", info->pgm_hash);
        }
    }
    return text;
}

} // namespace

bool PushUd(const Shader::Info& info, std::span<const u32> user_data, Shader::Backend::Bindings& bindings,
            Shader::PushData& push) {
    // Each round clears the lowest set bit: mask 0b1010 visits register 1, then register 3. The
    // slot counter is not reset between stages, so the next stage continues where this one ended.
    for (u32 mask = info.ud_mask; mask != 0; mask &= mask - 1) {
        const u32 reg = static_cast<u32>(std::countr_zero(mask));
        // Slots filled before this point stay filled and counted, so after a false the block is
        // unusable and the caller has to drop the draw.
        if (reg >= Shader::PushData::NumUserDataSlots) {
            return false;
        }
        // Past the block's slots the stage reads its registers from its flat
        // user-data buffer; the slots still count.
        if (bindings.user_data < Shader::PushData::NumUserDataSlots) {
            // A register the given user data does not reach is pushed as zero rather than read
            // past the end.
            push.ud_regs[bindings.user_data] = reg < user_data.size() ? user_data[reg] : 0;
        }
        ++bindings.user_data;
    }
    return true;
}

std::span<const u32> StageUserData(const Shader::Info& info) {
    const u32 count = std::min(Shader::Info::num_ud_snapshots, Shader::NumUdSnapshots);
    for (u32 i = 0; i < count; ++i) {
        const Shader::UserDataSnapshot& snapshot = Shader::Info::ud_snapshots[i];
        // Snapshots are matched by the address of the Info, not by shader hash. The returned span
        // views the data without copying it, so it must not outlive its source.
        if (snapshot.info == &info) {
            return {snapshot.user_data, snapshot.user_data_count};
        }
    }
    return info.user_data;
}

bool StageLoad::Fits() const {
    // User data past the push block's slots is read from the flat buffers,
    // which count among the buffers.
    return buffers <= Rasterizer::kMaxBufferInfos;
}

// Added up over the stages because they share one buffer list and one set of counters; a stage
// that would fit alone can still push the draw over the limit. The user-data sum serves only the
// log message.
StageLoad CountStageLoad(std::span<const Shader::Info* const> stages) {
    StageLoad load;
    for (const Shader::Info* info : stages) {
        if (info) {
            load.buffers += static_cast<u32>(info->buffers.size());
            load.user_data += static_cast<u32>(std::popcount(info->ud_mask));
        }
    }
    return load;
}

u64 Rasterizer::ClampGuestRange(u64 address, u64 size) const {
    // The cap leaves room for the alignment bytes: 0xFFFFFF00 + 0xFF = 0xFFFFFFFF, the largest
    // 32-bit size.
    return std::min(memory_manager->ClampRangeSize(address, size), kMaxBindingSize);
}

const PreparedStage* Rasterizer::FindPreparedStage(const Shader::Info& info) const {
    // Null is an ordinary answer, given when nothing was prepared, the toggle is off limits or no
    // entry matches; the stage is then bound without prepared data.
    if (!draw_prepared || (runtime_disabled_optimizations & kTogglePreparedStages)) {
        return nullptr;
    }
    const u32 count = std::min<u32>(draw_prepared->stage_count, static_cast<u32>(draw_prepared->stages.size()));
    for (u32 i = 0; i < count; ++i) {
        if (draw_prepared->stages[i].info == &info) {
            return &draw_prepared->stages[i];
        }
    }
    return nullptr;
}

void Rasterizer::DropBindings() {
    // The marks are taken off before the count goes to zero, since the count is what finds the
    // images. Left in place, marks, accesses and the flush flag of a dropped draw would carry over
    // into the next one.
    for (u32 i = 0; i < targets.num_bound_images; ++i) {
        texture_cache->SetBindingMarks(targets.bound_images[i], 0);
    }
    targets.num_bound_images = 0;
    buffer_accesses.clear();
    barrier_flush_needed = false;
}

// Returns false in each case, so a caller can pass the result straight on. Draws and dispatches
// share one warning counter.
bool Rasterizer::DropStage(const Shader::Info& info, bool graphics) {
    static std::atomic<u64> dropped{0};
    if (RateLimitedWarning(dropped)) {
        LOG_WARNING("Render.Vulkan", "{} of shader {:#x} dropped: its resources cannot be bound",
                    graphics ? "Draw" : "Dispatch", info.pgm_hash);
    }
    DropBindings();
    return false;
}

bool Rasterizer::BindResources(const GraphicsPipeline* pipeline) {
    if (!pipeline) {
        return false;
    }
    const RasterizerPipelines::RecordView view = pipeline_cache->RecordViewOf(pipeline);
    return BindStages(view, pipeline_cache->TargetsOf(pipeline).color_mask, true);
}

bool Rasterizer::BindStages(const RasterizerPipelines::RecordView& view, u32 color_mask, bool graphics) {
    // Binding order: slots 0 to 4 for a draw, slot 5 for a dispatch.
    const std::span<const Shader::Info* const> stages =
        graphics ? std::span<const Shader::Info* const>(view.stages.data(), 5)
                 : std::span<const Shader::Info* const>(view.stages.data() + 5, 1);
    // Checked before the first descriptor is written, because buffer_infos must not grow past its
    // reserved capacity later.
    const StageLoad load = CountStageLoad(stages);
    if (!load.Fits()) {
        static std::atomic<u64> dropped{0};
        if (RateLimitedWarning(dropped)) {
            LOG_WARNING("Render.Vulkan", "{} of shaders {} dropped: {} buffers and {} user-data registers do not fit",
                        graphics ? "Draw" : "Dispatch", StageHashes(stages), load.buffers, load.user_data);
        }
        DropBindings();
        return false;
    }

    set_writes.clear();
    write_index = 0;
    buffer_infos.clear();
    // Descriptor writes point into the list: it never grows past its capacity.
    buffer_infos.reserve(kMaxBufferInfos);
    image_infos.clear();
    image_infos.reserve(kMaxImageInfos);
    aspect_clamp_scissor = false;
    aspect_keep_texture = false;
    aspect_keep_buffer = false;
    host_fetch = false;
    // Reset for each call, so a bias set for one draw does not reach the next draw or a dispatch.
    scene_lod_bias = 0.0f;
    // More than four of the low eight mask bits must be set: 0x1F with five qualifies, 0x0F with
    // four does not.
    if (graphics && !(runtime_disabled_optimizations & kToggleSceneLodBias) && std::popcount(color_mask & 0xFF) > 4) {
        scene_lod_bias = temporal_upscaler->SceneMipBias();
        NoteSceneLodBias(scene_lod_bias);
    }
    NoteHelperStats();
    FillPushViewport(RecordingRegs(), push_data);

    // One set of counters serves all stages; resetting it between them would give two resources
    // the same binding number.
    Shader::Backend::Bindings bindings{};
    bool uses_dma = false;
    const bool helper_road = HelperEligible(view, graphics);
    if (helper_road) {
        // A non-null result is the stage that could not be bound, which the drop message then
        // names.
        if (const Shader::Info* failed = BindStagesOnHelper(stages, uses_dma)) {
            return DropStage(*failed, graphics);
        }
    } else {
        ++bind_counters.serial;
    }
    // The span is empty when the helper road has already bound the stages, so the loop does
    // nothing.
    for (const Shader::Info* info : helper_road ? std::span<const Shader::Info* const>{} : stages) {
        if (!info) {
            continue;
        }
        // Makes room for this stage's writes behind those of earlier stages. The resize may move
        // the list, which is why the position is kept as an index and not as a pointer.
        set_writes.resize(set_writes.size() + info->buffers.size() + info->images.size() + info->samplers.size());
        const bool pushed = PushUd(*info, StageUserData(*info), bindings, push_data);
        const PreparedStage* stage = FindPreparedStage(*info);
        prepared_stages_bound += stage != nullptr;
        // The order is fixed: user data, then buffers, then textures, as each step advances the
        // shared counters. The first failure skips the remaining steps and stages.
        if (!pushed || !BindBuffers(*info, stage, bindings, push_data, write_index) ||
            !BindTextures(*info, stage, bindings, write_index, barrier_flush_needed, false)) {
            return DropStage(*info, graphics);
        }
        uses_dma |= info->uses_dma;
    }
    // Done once after the last stage, however many stages use DMA, and not at all for a dropped
    // draw.
    if (uses_dma) {
        buffer_cache->SynchronizeDmaBuffers();
        fault_buffer_pending = true;
    }
    return true;
}

} // namespace Vulkan
