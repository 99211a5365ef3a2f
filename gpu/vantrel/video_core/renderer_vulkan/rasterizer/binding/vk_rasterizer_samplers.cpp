// Sampler binding of one shader stage: each S# (prepared, or assembled from
// the resource with its dword-0 fix-up) to a cached sampler with the draw's
// scene LOD bias unless the sampler is exempt, and its descriptor entry.
#include <cstring>

#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_rasterizer_textures.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"

namespace Vulkan {

namespace {

using AmdGpu::Reg;

} // namespace

// Each sampler appends one image info and points its write at it, so image_infos must not
// reallocate while set_writes still holds these pointers. The binding number and write index both
// advance by one per sampler, going on from where the caller's images ended.
void Rasterizer::BindSamplers(const Shader::Info& info, const PreparedStage* stage, Shader::Backend::Bindings& bindings,
                              u32& write_index) {
    const u32 count = static_cast<u32>(info.samplers.size());
    if (count == 0) {
        return;
    }
    const std::span<const u32> flattened = info.GetSharpSource().flattened;
    const AmdGpu::Regs& regs = RecordingRegs();
    AmdGpu::BorderColorBuffer border{};
    // The border colour address has 40 bits: a low word of 0x34567800 with 0x12 in the high
    // register gives 0x1234567800. Upper bits of the high register are masked off.
    border.raw = regs.reg_array[RegNumber(Reg::TA_BC_BASE_ADDR)] |
                 (u64{regs.reg_array[RegNumber(Reg::TA_BC_BASE_ADDR_HI)] & 0xFFu} << 32);
    for (u32 i = 0; i < count; ++i) {
        const Shader::SamplerResource& resource = info.samplers[i];
        std::array<u32, 4> dwords{};
        // A prepared S# still needs its first dword fixed up from the flattened data. An index
        // past the prepared count falls back to assembling the whole S#.
        if (stage && stage->samplers && i < stage->sampler_count) {
            std::memcpy(dwords.data(), &stage->samplers[i], sizeof(dwords));
            dwords[0] = FixSamplerDword0(resource.sharp_patch, dwords[0], flattened, resource.aux_sharp_dw);
        } else {
            dwords = AssembleSsharp(resource, flattened);
        }
        AmdGpu::Sampler sharp;
        std::memcpy(&sharp, dwords.data(), sizeof(sharp));
        // Depth samplers are the exempt ones: they take a bias of zero.
        const float lod_bias = resource.is_depth ? 0.0f : scene_lod_bias;
        const vk::Sampler sampler = texture_cache->GetSampler(sharp, border, resource.is_depth, lod_bias);
        image_infos.push_back({sampler, {}, vk::ImageLayout::eGeneral});
        vk::WriteDescriptorSet& write = set_writes[write_index++];
        write = vk::WriteDescriptorSet{};
        write.dstBinding = bindings.binding++;
        write.dstArrayElement = 0;
        write.descriptorCount = 1;
        write.descriptorType = vk::DescriptorType::eSampler;
        write.pImageInfo = &image_infos.back();
    }
}

} // namespace Vulkan
