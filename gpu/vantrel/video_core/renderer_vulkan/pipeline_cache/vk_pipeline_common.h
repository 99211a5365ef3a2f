// What every pipeline has: the pipeline, its layout and the layout of set 0,
// the shader descriptions of its stages, its debug name, and the per-draw
// binding of set 0 and the 128-byte push-constant block through the
// scheduler's recording.
#pragma once

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

class Instance;
class Scheduler;

// Where sets of a non-push layout come from: a set the caller may update at
// once and that no queued or executing command uses.
class DescriptorSetSource {
public:
    virtual ~DescriptorSetSource() = default;
    virtual vk::DescriptorSet Commit(vk::DescriptorSetLayout layout) = 0;
};

// The push-constant block every stage of a pipeline shares.
inline constexpr u32 kPushConstantSize = 128;
using PushConstantBlock = std::array<u8, kPushConstantSize>;

// A stage's shader name: its short stage name, an underscore and its hash.
[[nodiscard]] std::string GetShaderName(Shader::HwStage stage, u64 hash);

class Pipeline {
public:
    Pipeline(const Instance& instance, Scheduler& scheduler, DescriptorSetSource& desc_heap,
             const Shader::Profile& profile, vk::PipelineCache pipeline_cache, bool is_compute);
    virtual ~Pipeline();

    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // The present stages' shader names in slot order, joined by ",".
    [[nodiscard]] std::string GetDebugString() const;

    // Records the push constants, then binds set 0 with the writes (pushed,
    // or written into a committed set whose handle the writes then carry).
    // The caller may reuse its writes, their info arrays and its block as
    // soon as this returns.
    void BindResources(std::vector<vk::WriteDescriptorSet>& set_writes, const PushConstantBlock& push_data) const;
    template <typename Block>
    void BindResources(std::vector<vk::WriteDescriptorSet>& set_writes, const Block& push_data) const {
        static_assert(sizeof(Block) == kPushConstantSize && std::is_trivially_copyable_v<Block>);
        PushConstantBlock bytes;
        std::memcpy(bytes.data(), &push_data, kPushConstantSize);
        BindResources(set_writes, bytes);
    }

    // With wave statistics on, counts the subgroup sizes the driver chose
    // for this pipeline's shaders (after its creation).
    void RecordWaveSizes() const;

    vk::Pipeline Handle() const { return *pipeline; }
    vk::PipelineLayout GetLayout() const { return *pipeline_layout; }
    vk::DescriptorSetLayout GetDescriptorSetLayout() const { return *desc_layout; }
    bool UsesPushDescriptors() const { return uses_push_descriptors; }
    bool IsCompute() const { return is_compute; }
    // A restored pipeline the driver refused: nothing of it is left but the
    // reason.
    bool Failed() const { return !failure.empty(); }
    const std::string& Failure() const { return failure; }
    const std::array<const Shader::Info*, 6>& Stages() const { return stages; }
    // Re-points the stages at other infos of the same shaders: a pipeline
    // built from private copies is handed to the programs' own infos.
    void SetStages(const std::array<const Shader::Info*, 6>& infos) { stages = infos; }
    vk::PipelineBindPoint BindPoint() const {
        return is_compute ? vk::PipelineBindPoint::eCompute : vk::PipelineBindPoint::eGraphics;
    }
    vk::ShaderStageFlags PushStages() const {
        return is_compute ? vk::ShaderStageFlagBits::eCompute : vk::ShaderStageFlagBits::eAllGraphics;
    }

protected:
    const Instance& instance;
    Scheduler& scheduler;
    DescriptorSetSource& desc_heap;
    const Shader::Profile& profile;
    // Destroyed in reverse: the set layout, then the layout, then the pipeline.
    vk::UniquePipeline pipeline;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniqueDescriptorSetLayout desc_layout;
    std::array<const Shader::Info*, 6> stages{};
    bool uses_push_descriptors = false;
    bool is_compute = false;
    std::string failure;

private:
    void PushQueued(const std::vector<vk::WriteDescriptorSet>& set_writes) const;
};

} // namespace Vulkan
