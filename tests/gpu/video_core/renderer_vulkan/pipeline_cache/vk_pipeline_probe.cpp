// Builds compute pipelines on the device in a fresh process and binds their
// resources on each path (queued push, direct push, descriptor heap);
// prints one "name value" line per fact.
#include <vulkan/vulkan.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <vk_mem_alloc.h>

#include "emulator_settings.h"
#include "pipeline_probe_empty.h"
#include "pipeline_probe_fill.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "vk_host_buffer.h"

namespace {

// Flags, counts and enum values are all widened to one integer type, so a true value prints as 1.
void Fact(const char* name, unsigned long long value) {
    std::printf("%s %llu\n", name, value);
}

// What the commands and layouts on their way to the driver carried.
struct Seen {
    std::vector<VkShaderStageFlags> push_stages;
    // Descriptor pushes and ordinary set binds share this list, so its size counts both kinds of
    // set command.
    std::vector<VkPipelineBindPoint> set_bind_points;
    std::vector<std::string> layouts;
};
// The hooks are plain functions with no user pointer, so what they see has to go into a global. It
// grows over the whole process, which is why the facts read the last entry or the total.
Seen seen;
// These hold the real entry points that the hooks pass their calls on to. They stay null until
// Watch has run.
PFN_vkCmdPushConstants forward_push = nullptr;
PFN_vkCmdPushDescriptorSetKHR forward_push_set = nullptr;
PFN_vkCmdBindDescriptorSets forward_bind = nullptr;
PFN_vkCreateDescriptorSetLayout forward_layout = nullptr;

// Notes the stage flags and passes the call on unchanged, so that the device still does the real
// work.
VKAPI_ATTR void VKAPI_CALL NotePush(VkCommandBuffer cmdbuf, VkPipelineLayout layout, VkShaderStageFlags stages,
                                    uint32_t offset, uint32_t size, const void* values) {
    seen.push_stages.push_back(stages);
    forward_push(cmdbuf, layout, stages, offset, size, values);
}
VKAPI_ATTR void VKAPI_CALL NotePushSet(VkCommandBuffer cmdbuf, VkPipelineBindPoint point, VkPipelineLayout layout,
                                       uint32_t set, uint32_t count, const VkWriteDescriptorSet* writes) {
    seen.set_bind_points.push_back(point);
    forward_push_set(cmdbuf, point, layout, set, count, writes);
}
VKAPI_ATTR void VKAPI_CALL NoteBind(VkCommandBuffer cmdbuf, VkPipelineBindPoint point, VkPipelineLayout layout,
                                    uint32_t first, uint32_t count, const VkDescriptorSet* sets, uint32_t dynamic,
                                    const uint32_t* offsets) {
    seen.set_bind_points.push_back(point);
    forward_bind(cmdbuf, point, layout, first, count, sets, dynamic, offsets);
}
// Turns a set layout into a line of text, with each binding as number, descriptor type and count.
// A push layout with one storage buffer at binding 0 becomes "push 0:7x1", and a layout without
// bindings is just "push" or "set".
VKAPI_ATTR VkResult VKAPI_CALL NoteLayout(VkDevice device, const VkDescriptorSetLayoutCreateInfo* info,
                                          const VkAllocationCallbacks* allocator, VkDescriptorSetLayout* layout) {
    std::string text = (info->flags & VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR) ? "push" : "set";
    for (u32 i = 0; i < info->bindingCount; ++i) {
        const VkDescriptorSetLayoutBinding& b = info->pBindings[i];
        text += " " + std::to_string(b.binding) + ":" + std::to_string(b.descriptorType) + "x" +
                std::to_string(b.descriptorCount);
    }
    seen.layouts.push_back(text);
    return forward_layout(device, info, allocator, layout);
}

// Swaps four entries of the dispatcher for the hooks, saving each one before it is replaced. It
// must run after the instance has loaded the table and only once, since a second run would save
// the hooks themselves and make them call each other without end.
void Watch() {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    forward_push = d.vkCmdPushConstants;
    d.vkCmdPushConstants = NotePush;
    forward_push_set = d.vkCmdPushDescriptorSetKHR;
    d.vkCmdPushDescriptorSetKHR = NotePushSet;
    forward_bind = d.vkCmdBindDescriptorSets;
    d.vkCmdBindDescriptorSets = NoteBind;
    forward_layout = d.vkCreateDescriptorSetLayout;
    d.vkCreateDescriptorSetLayout = NoteLayout;
}

// Sets from one plain pool.
class PoolHeap : public Vulkan::DescriptorSetSource {
public:
    explicit PoolHeap(vk::Device device_) : device{device_} {
        // The pool has room for 16 sets. Sets are never freed one by one; they go when the pool is
        // destroyed, so the device must have finished with them by then.
        const std::array sizes{vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 16},
                               vk::DescriptorPoolSize{vk::DescriptorType::eSampledImage, 16},
                               vk::DescriptorPoolSize{vk::DescriptorType::eSampler, 16}};
        pool = device.createDescriptorPoolUnique({{}, 16, sizes}).value;
    }
    vk::DescriptorSet Commit(vk::DescriptorSetLayout layout) override {
        // The newest set is remembered so that a caller can compare it with the one the pipeline
        // wrote into its descriptor writes.
        last = device.allocateDescriptorSets({*pool, layout}).value[0];
        return last;
    }
    vk::Device device;
    vk::UniqueDescriptorPool pool;
    vk::DescriptorSet last;
};

Shader::Info ComputeInfo(u64 hash) {
    Shader::Info info;
    info.stage = Shader::HwStage::Compute;
    info.l_stage = Shader::SwStage::Compute;
    info.pgm_hash = hash;
    return info;
}

// Binds the fill shader's buffer on the path the scheduler and the limit
// choose, then overwrites everything the caller handed over.
int Fill(const Vulkan::Instance& instance, bool use_recorder, std::optional<u32> limit) {
    Vulkan::Scheduler scheduler(instance, use_recorder);
    PoolHeap heap{instance.GetDevice()};
    Shader::Profile profile;
    Shader::Info info = ComputeInfo(0x1234);
    // One default buffer resource gives the pipeline a single buffer binding, which the write for
    // binding 0 below fills.
    info.buffers.push_back(Shader::BufferResource{});
    const vk::ShaderModule module = Vulkan::CompileSPV(kShader_fill, instance.GetDevice());
    Vulkan::ComputePipeline::SerializationSupport support;
    Vulkan::ComputePipeline pipeline(instance, scheduler, heap, profile, {}, {0x1234}, info, module, support, false,
                                     limit);
    Fact("push_descriptors", pipeline.UsesPushDescriptors());
    Fact("required_subgroup_size", pipeline.RequiresSubgroupSize());
    std::printf("debug_string %s\n", pipeline.GetDebugString().c_str());

    constexpr u32 kCount = 256;
    kwtest::HostBuffer out{instance.GetAllocator(), kCount * 4};
    // The output starts at zero, so old memory contents cannot pass for a result of the shader.
    std::memset(out.mapped, 0, kCount * 4);

    vk::DescriptorBufferInfo buffer_info{out.buffer, 0, kCount * 4};
    // The write holds only a pointer to buffer_info, so both objects matter when they are
    // overwritten after the bind.
    std::vector<vk::WriteDescriptorSet> writes{
        vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &buffer_info}};
    std::array<u32, 32> block{};
    // The first push constant is the base of the fill: element i must end up as 1000 + i.
    block[0] = 1000;
    const vk::Pipeline handle = pipeline.Handle();
    // The handle is captured by value because a queued command may run later, on its own.
    scheduler.Record([handle](vk::CommandBuffer cmdbuf) { cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, handle); });
    pipeline.BindResources(writes, block);
    // This has to be read before the write is cleared below. It is 1 only if the pipeline took a
    // set from the heap and stored it in the caller's write, so it stays 0 when the descriptors
    // are pushed.
    Fact("heap_dst_set", writes[0].dstSet && writes[0].dstSet == heap.last);
    // Nothing handed over may be read after the call.
    writes[0] = vk::WriteDescriptorSet{};
    buffer_info = vk::DescriptorBufferInfo{};
    // If the block were read late, the buffer would hold 5 + i in place of 1000 + i and values_ok
    // would turn 0.
    block[0] = 5;
    // Four groups cover the 256 elements at 64 each. The lambda needs no capture because kCount is
    // a constant.
    scheduler.Record([](vk::CommandBuffer cmdbuf) { cmdbuf.dispatch(kCount / 64, 1, 1); });
    // The device must be done before the mapped memory is read, and before the module, the
    // pipeline and the pool go away.
    scheduler.Finish();

    bool ok = true;
    for (u32 i = 0; i < kCount; ++i) {
        ok = ok && out.mapped[i] == 1000 + i;
    }
    Fact("values_ok", ok);
    Fact("push_stages", seen.push_stages.empty() ? 0 : seen.push_stages.back());
    // 99 means that no set command was seen. Zero would not do, since it is the value of the
    // graphics bind point.
    Fact("set_bind_point", seen.set_bind_points.empty() ? 99 : seen.set_bind_points.back());
    instance.GetDevice().destroyShaderModule(module);
    return 0;
}

// An empty write list records the push constants only.
int Empty(const Vulkan::Instance& instance) {
    Vulkan::Scheduler scheduler(instance, true);
    PoolHeap heap{instance.GetDevice()};
    Shader::Profile profile;
    const Shader::Info info = ComputeInfo(0x99);
    const vk::ShaderModule module = Vulkan::CompileSPV(kShader_empty, instance.GetDevice());
    Vulkan::ComputePipeline::SerializationSupport support;
    Vulkan::ComputePipeline pipeline(instance, scheduler, heap, profile, {}, {0x99}, info, module, support, false);
    std::vector<vk::WriteDescriptorSet> writes;
    // The block is a temporary that is gone after this statement, while the recorded command may
    // run later, so the call has to keep its own copy.
    pipeline.BindResources(writes, std::array<u32, 32>{});
    scheduler.Finish();
    // Here the totals matter and not just the last entry: they show whether the bind recorded
    // anything beyond the push constants.
    Fact("push_constants", seen.push_stages.size());
    Fact("push_stages", seen.push_stages.empty() ? 0 : seen.push_stages.back());
    Fact("set_commands", seen.set_bind_points.size());
    std::printf("layout %s\n", seen.layouts.empty() ? "none" : seen.layouts.back().c_str());
    instance.GetDevice().destroyShaderModule(module);
    return 0;
}

// Set layouts of a per-mip image, another image and a sampler, at limits
// around their total of six descriptors.
int Layouts(const Vulkan::Instance& instance) {
    Vulkan::Scheduler scheduler(instance, false);
    PoolHeap heap{instance.GetDevice()};
    Shader::Profile profile;
    Shader::Info info = ComputeInfo(0x77);
    AmdGpu::Image image{};
    image.base_address = 0x100;
    image.type = 9;
    // Levels 0 to 3 make four mips and so four descriptors for the per-mip image. The other image
    // and the sampler add one each, for the total of six.
    image.last_level = 3;
    Shader::ImageResource per_mip;
    std::memcpy(per_mip.inline_sharp.data(), &image, sizeof(image));
    per_mip.mip_storage = Shader::MipStorage::Dynamic;
    info.images.push_back(per_mip);
    info.images.push_back(Shader::ImageResource{});
    info.samplers.push_back(Shader::SamplerResource{});
    const vk::ShaderModule module = Vulkan::CompileSPV(kShader_empty, instance.GetDevice());
    Vulkan::ComputePipeline::SerializationSupport support;
    // The two limits equal the total and exceed it by one, so the output shows on which side of
    // the limit an exact fit falls.
    for (u32 limit : {6u, 7u}) {
        Vulkan::ComputePipeline pipeline(instance, scheduler, heap, profile, {}, {0x77}, info, module, support, false,
                                         limit);
        // Each pipeline creates its own set layout while it is constructed, so the last entry is
        // the one for this limit.
        std::printf("layout_limit_%u %s\n", limit, seen.layouts.back().c_str());
    }
    instance.GetDevice().destroyShaderModule(module);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    Watch();
    // An unknown or absent command leaves the status at 2, while each command that runs returns 0.
    int status = 2;
    if (command == "queued") {
        status = Fill(instance, true, std::nullopt);
    } else if (command == "direct") {
        status = Fill(instance, false, std::nullopt);
    } else if (command == "heap") {
        // A limit of 0 leaves no room for even the one storage buffer, which forces the set to
        // come from the heap.
        status = Fill(instance, true, 0);
    } else if (command == "empty") {
        status = Empty(instance);
    } else if (command == "wave") {
        // Reports whether pipeline executable properties are both supported and enabled, then
        // builds the same empty pipeline as the command above.
        Fact("executable_properties", instance.IsPipelineExecutablePropertiesSupported() &&
                                          instance.GetPipelineExecutableFeatures().pipelineExecutableInfo);
        status = Empty(instance);
    } else if (command == "layouts") {
        status = Layouts(instance);
    }
    std::fflush(stdout);
    return status;
}
