// Builds one graphics pipeline through the cached creation on the device in a
// fresh process; prints one "name value" line per fact. The device has no
// pipeline binaries here, so the creation must be the plain one.
#include <vulkan/vulkan.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "binary_probe_frag.h"
#include "binary_probe_vert.h"
#include "emulator_settings.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_selection.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_binary_store.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_cached_create.h"

namespace {

namespace PBC = Vulkan::PipelineBinaryCache;

// Creates a minimal triangle pipeline through the cached creation path and reports whether it
// ended in one ordinary driver call. To see that call, the driver's entry in the global dispatch
// table is replaced by a function that notes its arguments and forwards them. The facts are read
// after creation: the call count, the cache the driver received, the driver time, the binary
// counters and whether the directory appeared.
void Fact(const char* name, unsigned long long value) {
    std::printf("%s %llu\n", name, value);
}

// Must be set before NoteCreate is installed, since NoteCreate calls through it unconditionally.
PFN_vkCreateGraphicsPipelines forward_create = nullptr;
int creates = 0;
VkPipelineCache seen_cache = VK_NULL_HANDLE;

// Has the exact signature and calling convention of the driver function, so it can stand in the
// dispatch table. The driver's result is returned unchanged.
VKAPI_ATTR VkResult VKAPI_CALL NoteCreate(VkDevice device, VkPipelineCache cache, uint32_t count,
                                          const VkGraphicsPipelineCreateInfo* infos,
                                          const VkAllocationCallbacks* allocator, VkPipeline* pipelines) {
    ++creates;
    seen_cache = cache;
    return forward_create(device, cache, count, infos, allocator, pipelines);
}

u64 BinaryCounters() {
    // One sum stands for all the counters: it is zero when none has moved, which is what plain
    // creation should leave.
    return PBC::hits + PBC::compiled + PBC::rejected + PBC::saved + PBC::errors + PBC::restore_ns +
           PBC::restore_count + PBC::compile_ns + PBC::compile_count + PBC::key_ns + PBC::load_ns +
           PBC::handles_ns + PBC::shared_written + PBC::shared_reused + PBC::shared_bytes + PBC::temp_sequence;
}

int Plain(const Vulkan::Instance& instance, const std::filesystem::path& directory) {
    const vk::Device device = instance.GetDevice();
    // A reference, because patching a copy of the table would leave the real calls unobserved.
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    // Plain runs once per process. The table is not restored, so a second run would save
    // NoteCreate as its own target and recurse without end.
    forward_create = d.vkCreateGraphicsPipelines;
    d.vkCreateGraphicsPipelines = NoteCreate;

    const vk::ShaderModule vert = Vulkan::CompileSPV(kShader_vert, device);
    const vk::ShaderModule frag = Vulkan::CompileSPV(kShader_frag, device);
    const vk::PipelineCache cache = device.createPipelineCache({}).value;
    const vk::PipelineLayout layout = device.createPipelineLayout({}).value;

    const vk::PipelineShaderStageCreateInfo stages[] = {
        {{}, vk::ShaderStageFlagBits::eVertex, vert, "main"},
        {{}, vk::ShaderStageFlagBits::eFragment, frag, "main"},
    };
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    const vk::PipelineInputAssemblyStateCreateInfo assembly{{}, vk::PrimitiveTopology::eTriangleList};
    // One viewport and one scissor with null pointers are valid only because both are dynamic
    // states below.
    const vk::PipelineViewportStateCreateInfo viewport{{}, 1, nullptr, 1, nullptr};
    vk::PipelineRasterizationStateCreateInfo raster{};
    // The default of 0 is not a valid width, and widths other than 1 need a device feature.
    raster.lineWidth = 1.0f;
    const vk::PipelineMultisampleStateCreateInfo multisample{};
    vk::PipelineColorBlendAttachmentState blend_attachment{};
    blend_attachment.colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                                      vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA;
    const vk::PipelineColorBlendStateCreateInfo blend{{}, false, vk::LogicOp::eCopy, 1, &blend_attachment};
    const vk::DynamicState dynamic_states[] = {vk::DynamicState::eViewport, vk::DynamicState::eScissor};
    const vk::PipelineDynamicStateCreateInfo dynamic{{}, 2, dynamic_states};
    const vk::Format format = vk::Format::eR8G8B8A8Unorm;
    // No render pass is given, so this chained structure tells the driver the attachment format.
    // Its single format has to match the single blend attachment.
    const vk::PipelineRenderingCreateInfo rendering{0, 1, &format};
    vk::GraphicsPipelineCreateInfo info{{}, 2, stages, &vertex_input, &assembly, nullptr, &viewport, &raster,
                                        &multisample, nullptr, &blend, &dynamic, layout};
    info.pNext = &rendering;

    // Read just before creation, so that the later comparison covers only the time this pipeline
    // adds.
    const u64 driver_before = Vulkan::g_kw_pipeline_driver_ns.load();
    {
        auto [result, pipeline] = Vulkan::CreateCachedGraphicsPipeline(
            device, cache, info, Vulkan::GraphicsPipelineKey{}, instance.GetPipelineBinaryKey(), directory);
        Fact("result_ok", result == vk::Result::eSuccess);
        Fact("pipeline", static_cast<bool>(pipeline));
    }
    Fact("binary_key_size", instance.GetPipelineBinaryKey().keySize);
    Fact("creates", creates);
    // Compares raw handles to show that the caller's own cache reached the driver and was not
    // swapped or dropped.
    Fact("caller_cache", seen_cache == static_cast<VkPipelineCache>(cache));
    Fact("driver_ns_moved", Vulkan::g_kw_pipeline_driver_ns.load() > driver_before);
    Fact("binary_counters", BinaryCounters());
    // The path is only passed along here and never created, so finding it would mean the creation
    // path had made it.
    Fact("directory_exists", std::filesystem::exists(directory));

    // Layout, cache and modules are needed only while the pipeline is being created, so they can
    // go now.
    device.destroyPipelineLayout(layout);
    device.destroyPipelineCache(cache);
    device.destroyShaderModule(frag);
    device.destroyShaderModule(vert);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    // Stays 2 for an unknown command or a missing directory argument, which sets a usage error
    // apart from a finished run.
    int status = 2;
    if (command == "plain" && argc > 2) {
        status = Plain(instance, argv[2]);
    }
    std::fflush(stdout);
    return status;
}
