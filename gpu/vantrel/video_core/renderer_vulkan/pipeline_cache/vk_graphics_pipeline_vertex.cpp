// The vertex input of a graphics pipeline from its fetch shader, in the
// classic form the pipeline is created with and in the dynamic form the
// rasterizer records per draw.
#include <type_traits>

#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_key.h"

namespace Vulkan {

// The result depends on the arguments alone, so the classic and the dynamic form describe an
// attribute identically.
FetchVertexInput DescribeVertexInput(const Shader::Gcn::VertexAttribute& attribute, const AmdGpu::Buffer& sharp,
                                     u32 step_rate_0, u32 step_rate_1, bool zero_divisor) {
    // The instance-data mode: 0 per vertex, 1 and 2 by a step rate, any
    // other value every instance.
    const u32 mode = attribute.index_vgpr;
    // Mode 1 with step_rate_0 = 3 gives divisor 3: instances 0 to 2 read element 0 and instance 3
    // moves on to element 1. Mode 0 also yields 1, but its rate is per vertex.
    const u32 divisor = mode == 1 ? step_rate_0 : mode == 2 ? step_rate_1 : 1;
    return {
        .location = attribute.semantic,
        .format = LiverpoolToVK::SurfaceFormat(VertexDataFormat(sharp.data_format),
                                               VertexNumberFormat(sharp.num_format, sharp.data_format)),
        .stride = u32(sharp.stride),
        .rate = mode != 0 ? vk::VertexInputRate::eInstance : vk::VertexInputRate::eVertex,
        .divisor = divisor == 0 && !zero_divisor ? 1 : divisor,
    };
}

// Each attribute adds one entry to attributes, bindings and guest_buffers, so vectors that start
// out empty share one index per attribute. Divisors can be shorter and have to be matched by their
// binding number. The vectors are appended to and never cleared here.
template <typename Attribute, typename Binding>
void GraphicsPipeline::GetVertexInputs(VertexVector<Attribute>& attributes, VertexVector<Binding>& bindings,
                                       VertexVector<vk::VertexInputBindingDivisorDescription>& divisors,
                                       VertexVector<AmdGpu::Buffer>& guest_buffers, u32 step_rate_0,
                                       u32 step_rate_1) const {
    constexpr bool kDynamic = std::is_same_v<Binding, vk::VertexInputBindingDescription2EXT>;
    const Shader::Info* vs = stages[u32(Shader::SwStage::Vertex)];
    // Without a fetch shader or a vertex stage there is nothing to describe, and the vectors stay
    // as they were passed in.
    if (!fetch_shader || vs == nullptr) {
        return;
    }
    for (const Shader::Gcn::VertexAttribute& attribute : fetch_shader->attributes) {
        // The vectors hold the bound every key keeps; a dynamic-input device
        // has no earlier check, so the rest is not described.
        if (attributes.size() == attributes.capacity() || bindings.size() == bindings.capacity() ||
            guest_buffers.size() == guest_buffers.capacity()) {
            // The check comes before the first append, so an attribute is added to all three
            // vectors or to none.
            break;
        }
        // The format and stride below come from this same copy that is handed out in
        // guest_buffers, so the two cannot disagree.
        const AmdGpu::Buffer sharp = attribute.GetSharp(*vs);
        const FetchVertexInput input =
            DescribeVertexInput(attribute, sharp, step_rate_0, step_rate_1, instance.IsVertexZeroDivisorSupported());

        // Every attribute has a binding of its own with the same number as its location, hence the
        // zero offset: location 3 reads binding 3 from its start.
        Attribute& out_attribute = attributes.emplace_back();
        out_attribute.location = input.location;
        out_attribute.binding = input.location;
        out_attribute.format = input.format;
        out_attribute.offset = 0;

        Binding& out_binding = bindings.emplace_back();
        out_binding.binding = input.location;
        out_binding.stride = input.stride;
        out_binding.inputRate = input.rate;
        // Only the dynamic binding type has a divisor member, so the choice must be made at
        // compile time. Vulkan accepts a classic divisor entry only for a binding with instance
        // rate.
        if constexpr (kDynamic) {
            out_binding.divisor = input.divisor;
        } else if (input.rate == vk::VertexInputRate::eInstance && divisors.size() < divisors.capacity()) {
            divisors.push_back({input.location, input.divisor});
        }
        guest_buffers.push_back(sharp);
    }
}

// The template's body is in this source file, so other files can link only against the two forms
// instantiated here.
template void GraphicsPipeline::GetVertexInputs<vk::VertexInputAttributeDescription, vk::VertexInputBindingDescription>(
    VertexVector<vk::VertexInputAttributeDescription>&, VertexVector<vk::VertexInputBindingDescription>&,
    VertexVector<vk::VertexInputBindingDivisorDescription>&, VertexVector<AmdGpu::Buffer>&, u32, u32) const;
template void
GraphicsPipeline::GetVertexInputs<vk::VertexInputAttributeDescription2EXT, vk::VertexInputBindingDescription2EXT>(
    VertexVector<vk::VertexInputAttributeDescription2EXT>&, VertexVector<vk::VertexInputBindingDescription2EXT>&,
    VertexVector<vk::VertexInputBindingDivisorDescription>&, VertexVector<AmdGpu::Buffer>&, u32, u32) const;

} // namespace Vulkan
