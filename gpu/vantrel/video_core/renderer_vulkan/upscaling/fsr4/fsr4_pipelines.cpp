// The FSR 4 context's compute pipelines: one per shader slot, its one
// descriptor set laid out from the shader's own SPIR-V, and the backend
// operations that build them and name them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "kw_settings_environment.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_vk_internal.h"

namespace Vulkan::Fsr4 {
namespace {

// The statistics function when KW_FSR4_STATS asks for statistics and the
// device offers them; a device without it must not be asked to capture them.
PFN_vkGetPipelineExecutableStatisticsKHR StatisticsFunction(const FfxFsr4VkContext& context) {
    if (!KwSettings::EnvOn(KwSettings::Env::Fsr4Stats)) {
        return nullptr;
    }
    // The lookup gives null when the device lacks the extension. BuildPipeline uses that one
    // pointer to decide both on the capture flag and on printing.
    return reinterpret_cast<PFN_vkGetPipelineExecutableStatisticsKHR>(
        VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr(context.device, "vkGetPipelineExecutableStatisticsKHR"));
}

// One line of the pipeline's statistics.
void PrintStatistics(const FfxFsr4VkContext& context, PFN_vkGetPipelineExecutableStatisticsKHR get, uint32_t slot,
                     VkPipeline pipeline) {
    // Index 0 asks for the pipeline's first executable; others are not printed.
    const VkPipelineExecutableInfoKHR info{VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INFO_KHR, nullptr, pipeline, 0};
    uint32_t count = 0;
    // The first call fetches the count alone, the second fills an array of that size.
    if (get(context.device, &info, &count, nullptr) != VK_SUCCESS || count == 0) {
        return;
    }
    auto* stats =
        static_cast<VkPipelineExecutableStatisticKHR*>(std::calloc(count, sizeof(VkPipelineExecutableStatisticKHR)));
    if (!stats) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Vulkan requires the type in each element before the call; calloc has already set the
        // pNext pointers to null.
        stats[i].sType = VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_STATISTIC_KHR;
    }
    if (get(context.device, &info, &count, stats) == VK_SUCCESS) {
        std::printf("FSR 4 pass %u:", slot);
        for (uint32_t i = 0; i < count; ++i) {
            // Signed and floating-point statistics are skipped without a note.
            if (stats[i].format == VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_UINT64_KHR) {
                std::printf(" %s=%llu", stats[i].name, static_cast<unsigned long long>(stats[i].value.u64));
            } else if (stats[i].format == VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_BOOL32_KHR) {
                std::printf(" %s=%u", stats[i].name, stats[i].value.b32);
            }
        }
        std::printf("\n");
    }
    std::free(stats);
}

bool Contains(const wchar_t* name, const wchar_t* word) {
    return name && std::wcsstr(name, word) != nullptr;
}

// The slot a pass name stands for; the pass index when it names none.
uint64_t SlotOfName(const FfxFsr4PassDescription& pass) {
    // The words are matched anywhere in the name, in capitals, and the first hit wins. A name with
    // both "PRE" and "RCAS" therefore goes to slot 0.
    if (Contains(pass.name, L"PRE")) {
        return 0;
    }
    if (Contains(pass.name, L"POST")) {
        return 13;
    }
    if (Contains(pass.name, L"RCAS")) {
        return 14;
    }
    if (Contains(pass.name, L"SPD")) {
        return 15;
    }
    if (pass.name) {
        const size_t length = std::wcslen(pass.name);
        size_t start = length;
        // Walks back over the digits at the end of the name: "PASS_7" gives 7, while digits
        // further forward are ignored.
        while (start > 0 && pass.name[start - 1] >= L'0' && pass.name[start - 1] <= L'9') {
            --start;
        }
        if (start < length) {
            uint64_t value = 0;
            // Stops once the value exceeds 15, so a long run of digits can't overflow. "PASS1234"
            // ends at 123, which CreatePipeline rejects.
            for (size_t i = start; i < length && value <= 15; ++i) {
                value = value * 10 + static_cast<uint64_t>(pass.name[i] - L'0');
            }
            return value;
        }
    }
    return pass.pass_index;
}

} // namespace

// Destroys what the record holds and empties it, so it also works on a half-built record, and a
// second call does nothing. The GPU must no longer be using the pipeline.
void DestroyPipelineRecord(FfxFsr4VkContext& context, FfxFsr4Pipeline& record) {
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    if (record.pipeline) {
        d.vkDestroyPipeline(context.device, record.pipeline, context.allocator);
    }
    if (record.pipeline_layout) {
        d.vkDestroyPipelineLayout(context.device, record.pipeline_layout, context.allocator);
    }
    if (record.set_layout) {
        d.vkDestroyDescriptorSetLayout(context.device, record.set_layout, context.allocator);
    }
    record = {};
}

// Builds one slot's set layout, pipeline layout and pipeline from its stored shader. Returns 0, an
// FFX_FSR4_VK_ERROR code, CheckShaderLayout's own code or the failing VkResult. Until the shader
// checks have passed the old record is left alone; a Vulkan failure after that leaves it empty.
int32_t BuildPipeline(FfxFsr4VkContext& context, uint32_t slot, FfxFsr4Pipeline& record) {
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    const FfxFsr4VkShaderCopy& copy = context.shaders[slot];
    // SPIR-V is a stream of 32-bit words, so the size has to be a multiple of 4.
    if (!copy.code || copy.size < 4 || copy.size % 4 != 0) {
        return FFX_FSR4_VK_ERROR_SHADER;
    }
    FfxFsr4ShaderLayout layout;
    const int32_t checked = CheckShaderLayout({copy.code, copy.size, copy.entry}, slot, &layout);
    if (checked != 0) {
        return checked;
    }
    if (layout.binding_count == 0) {
        return FFX_FSR4_VK_ERROR_SHADER;
    }
    VkDescriptorSetLayoutBinding* bindings = layout.bindings;
    std::sort(bindings, bindings + layout.binding_count,
              [](const auto& a, const auto& b) { return a.binding < b.binding; });
    for (uint32_t i = 0; i < layout.binding_count; ++i) {
        // The sampler is fixed into the layout at this binding, so no descriptor is written for it
        // later. It must exist before this call and outlive the layout.
        if (bindings[i].binding == 35) {
            bindings[i].pImmutableSamplers = &context.sampler;
        }
    }

    // A second creation replaces the slot's pipeline: the old objects go.
    DestroyPipelineRecord(context, record);
    const VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0,
                                                   layout.binding_count, bindings};
    VkResult result = d.vkCreateDescriptorSetLayout(context.device, &set_info, context.allocator, &record.set_layout);
    if (result != VK_SUCCESS) {
        // The record was emptied above and a failed call leaves no usable handle, so there is
        // nothing to destroy.
        record = {};
        return result;
    }
    // Set for slot 0 and for slots 13 to 15; the numbered model passes 1 to 12 get 0.
    record.writer = (slot == 0 || slot >= 13) ? 1 : 0;
    std::copy(std::begin(layout.used_bindings), std::end(layout.used_bindings), record.used_bindings);

    const VkPipelineLayoutCreateInfo layout_info{
        VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1, &record.set_layout, 0, nullptr};
    result = d.vkCreatePipelineLayout(context.device, &layout_info, context.allocator, &record.pipeline_layout);
    if (result != VK_SUCCESS) {
        DestroyPipelineRecord(context, record);
        return result;
    }
    const VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, copy.size,
                                               copy.code};
    VkShaderModule module = VK_NULL_HANDLE;
    result = d.vkCreateShaderModule(context.device, &module_info, context.allocator, &module);
    if (result != VK_SUCCESS) {
        DestroyPipelineRecord(context, record);
        return result;
    }
    const PFN_vkGetPipelineExecutableStatisticsKHR statistics = StatisticsFunction(context);
    VkComputePipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    // Statistics can be read only from a pipeline created with this flag, and the flag is valid
    // only where the device offers the feature.
    info.flags = statistics ? VK_PIPELINE_CREATE_CAPTURE_STATISTICS_BIT_KHR : 0;
    info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module;
    info.stage.pName = copy.entry ? copy.entry : "main";
    info.layout = record.pipeline_layout;
    result = d.vkCreateComputePipelines(context.device, VK_NULL_HANDLE, 1, &info, context.allocator, &record.pipeline);
    // The module is needed only while the pipeline is created, so it goes before the result is
    // checked and both outcomes release it.
    d.vkDestroyShaderModule(context.device, module, context.allocator);
    if (result != VK_SUCCESS) {
        // Cleared first so that the cleanup does not try to destroy a pipeline that was not
        // created.
        record.pipeline = VK_NULL_HANDLE;
        DestroyPipelineRecord(context, record);
        return result;
    }
    if (statistics) {
        PrintStatistics(context, statistics, slot, record.pipeline);
    }
    return 0;
}

// Builds the pipelines of all slots that have a shader, ahead of the CreatePipeline calls that
// look them up. It also drops queued jobs and hands out 0 as the effect's id.
int32_t CreateBackendContext(FfxFsr4BackendInterface* backend, uint32_t effect, const void*, uint32_t* out_id) {
    FfxFsr4VkContext* context = ContextOf(backend);
    if (!context || !out_id || effect != FFX_FSR4_EFFECT) {
        return FFX_FSR4_ERROR_INVALID_ARGUMENT;
    }
    *out_id = 0;
    context->job_count = 0;
    // Slots 0 to 13 must have shaders, and this is checked before anything is built. Slots 14 and
    // 15 are optional, and asking for one without a shader fails later in CreatePipeline.
    for (uint32_t slot = 0; slot <= 13; ++slot) {
        if (!context->shaders[slot].code || context->shaders[slot].size == 0) {
            return FFX_FSR4_ERROR_INVALID_ARGUMENT;
        }
    }
    for (uint32_t slot = 0; slot < FFX_FSR4_VK_SHADER_SLOTS; ++slot) {
        if (!context->shaders[slot].code) {
            continue;
        }
        // One failure undoes the slots from 0 up to and including the failed one, whose record is
        // already empty or emptied here. The detailed code is replaced by the general backend
        // error.
        if (BuildPipeline(*context, slot, context->pipelines[slot]) != 0) {
            for (uint32_t i = 0; i <= slot; ++i) {
                DestroyPipelineRecord(*context, context->pipelines[i]);
            }
            context->job_count = 0;
            return FFX_FSR4_ERROR_BACKEND;
        }
    }
    return 0;
}

// Creates no Vulkan object: it finds the slot for the pass and returns a number for the pipeline
// CreateBackendContext built. That call must have succeeded first.
int32_t CreatePipeline(FfxFsr4BackendInterface* backend, const FfxFsr4PipelineBindingCounts* counts,
                       const FfxFsr4PassDescription* pass, const void*, FfxFsr4PipelineState* out) {
    FfxFsr4VkContext* context = ContextOf(backend);
    if (!context || !pass || !out) {
        return FFX_FSR4_ERROR_NULL_POINTER;
    }
    *out = {};
    const uint64_t slot = SlotOfName(*pass);
    // The slot can come from digits in the name or from the caller's pass index, so it is checked
    // before it indexes the arrays.
    if (slot > 15) {
        return FFX_FSR4_ERROR_INVALID_ARGUMENT;
    }
    if (!context->shaders[slot].code || !context->pipelines[slot].pipeline) {
        return FFX_FSR4_ERROR_BACKEND;
    }
    // Offset by one so that 0 can mean no pipeline: slot 0 gets id 1 and slot 15 gets id 16.
    out->pipeline_id = slot + 1;
    if (counts) {
        out->constant_block_count = counts->constant_block_count;
        out->sampled_image_count = counts->sampled_image_count;
        out->storage_image_count = counts->storage_image_count;
        out->read_buffer_count = counts->read_buffer_count;
        out->write_buffer_count = counts->write_buffer_count;
    } else {
        // Without counts the state reports two read and two write buffers, and the other counts
        // stay zero from the reset above.
        out->read_buffer_count = 2;
        out->write_buffer_count = 2;
    }
    return 0;
}

// Forgets the id but destroys nothing, because the pipeline belongs to the context and other
// states may carry the same id. A null state is accepted.
int32_t DestroyPipeline(FfxFsr4BackendInterface*, FfxFsr4PipelineState* state) {
    if (state) {
        state->pipeline_id = 0;
    }
    return 0;
}

} // namespace Vulkan::Fsr4
