// What a worker reads into a prepared draw besides the pipeline key: the
// hash under which the rasterizer caches an image description, and the
// vertex-input state built from the fetch attributes' V#s.
#pragma once

#include <span>

#include "common/types.h"
#include "video_core/amdgpu/prepared_arena.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/pipeline_cache/prepared_draw.h"

namespace Vulkan {

// Over the T#'s four 64-bit words, seeded by the resource's flags.
u64 PreparedImageHash(const AmdGpu::Image& sharp, bool is_depth, bool is_array, bool is_storage);

// One fetch attribute as the vertex stage lists it, with its V#.
struct FetchInput {
    AmdGpu::Buffer sharp;
    u32 semantic;
    u32 instance_mode; // 0 per vertex; 1 and 2 step by VGT_INSTANCE_STEP_RATE_0 / _1
};

// The Vulkan format a fetch attribute is bound with: the number format
// remapped for the data format, and the two packed formats whose component
// order Vulkan names the other way round.
vk::Format FetchFormat(AmdGpu::DataFormat data, AmdGpu::NumberFormat number);

// Builds `out` from the attributes in order, copying its arrays into the
// arena; false (out left invalid) at a format Vulkan lacks.
bool BuildVertexInputs(std::span<const FetchInput> inputs, const AmdGpu::Regs& regs, AmdGpu::PreparedArena& arena,
                       PreparedVertexInputs& out);

} // namespace Vulkan
