// One Vulkan graphics pipeline for one graphics key: the draw's translated
// stages with every fixed-function state the key captures, generated
// shaders where the guest's primitives or clip planes have no Vulkan
// equivalent, and, for MIN/MAX blends whose operands the guest squares, a
// second pipeline drawn right after the main one that squares the result.
#pragma once

#include <array>
#include <atomic>
#include <optional>
#include <span>
#include <vector>

#include <boost/container/static_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_selection.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_stage_plan.h"

namespace Vulkan {

// Advanced once per constructed graphics pipeline.
extern std::atomic<u64> g_kw_pipeline_total_ns;
extern std::atomic<u32> g_kw_pipelines_built;

// The vertex input that feeds one fetch-shader attribute from its
// descriptor: location and binding are the attribute's semantic; a binding
// of an instanced attribute steps by its divisor (1 for a per-vertex one). A
// step rate of 0 keeps every instance on the first element where the device
// allows a divisor of 0, and steps by 1 where it does not.
struct FetchVertexInput {
    u32 location;
    vk::Format format;
    u32 stride; // in bytes
    vk::VertexInputRate rate;
    u32 divisor;
};
[[nodiscard]] FetchVertexInput DescribeVertexInput(const Shader::Gcn::VertexAttribute& attribute,
                                                   const AmdGpu::Buffer& sharp, u32 step_rate_0, u32 step_rate_1,
                                                   bool zero_divisor);

template <typename T>
using VertexVector = boost::container::static_vector<T, kMaxVertexAttributes>;

class GraphicsPipeline : public Pipeline {
public:
    // The derived state a restored pipeline takes from its saved record.
    using SerializationSupport = GraphicsPipelineSupport;

    // infos, runtime_infos and modules are indexed by stage slot; a null
    // info is an absent stage. With `restoring`, vertex input, multisample
    // state and generated shaders come from `sdata` (the discard stage is
    // added exactly when its words are there); otherwise they are computed
    // and written there. push_descriptor_limit stands in for the
    // device's maxPushDescriptors when given. Every Vulkan creation failure
    // stops the process, except on the restoring path: saved words or a
    // pipeline the driver refuses leave the pipeline Failed, with what it
    // made destroyed.
    GraphicsPipeline(const Instance& instance, Scheduler& scheduler, DescriptorSetSource& desc_heap,
                     const Shader::Profile& profile, const GraphicsPipelineKey& key, vk::PipelineCache pipeline_cache,
                     std::span<const Shader::Info* const, kNumStageSlots> infos,
                     std::span<const Shader::RuntimeInfo, kNumStageSlots> runtime_infos,
                     std::optional<Shader::Gcn::FetchShaderData> fetch_shader, std::span<const vk::ShaderModule> modules,
                     SerializationSupport& sdata, bool restoring,
                     std::optional<u32> push_descriptor_limit = std::nullopt);
    ~GraphicsPipeline() override;

    const GraphicsPipelineKey& GetKey() const { return key; }
    const std::optional<Shader::Gcn::FetchShaderData>& GetFetchShader() const { return fetch_shader; }
    // Null when the pipeline has no squaring pass.
    vk::Pipeline GetSquarePipeline() const { return *square_pipeline; }

    // Appends, per fetch attribute, its attribute, its binding, its divisor
    // and its guest vertex-buffer descriptor. The classic form lists a
    // divisor only for instanced attributes; the dynamic form puts the
    // divisor into the binding and leaves `divisors` alone.
    template <typename Attribute, typename Binding>
    void GetVertexInputs(VertexVector<Attribute>& attributes, VertexVector<Binding>& bindings,
                         VertexVector<vk::VertexInputBindingDivisorDescription>& divisors,
                         VertexVector<AmdGpu::Buffer>& guest_buffers, u32 step_rate_0, u32 step_rate_1) const;

private:
    void BuildDescSetLayout(std::optional<u32> push_descriptor_limit);

    GraphicsPipelineKey key;
    std::optional<Shader::Gcn::FetchShaderData> fetch_shader;
    vk::UniquePipeline square_pipeline;
};

} // namespace Vulkan
