// Builds graphics pipelines on the device in a fresh process and prints what
// reached the driver, one "name value" line per fact.
#include <vulkan/vulkan.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "emulator_settings.h"
#include "graphics_probe_attribs_vert.h"
#include "graphics_probe_discard_frag.h"
#include "graphics_probe_fs_frag.h"
#include "graphics_probe_pass_tese.h"
#include "graphics_probe_rect_tesc.h"
#include "graphics_probe_vs_vert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_quad_rect.h"
#include "shader_recompiler/exception.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline_aux.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

using Vulkan::GraphicsPipeline;
using Vulkan::GraphicsPipelineKey;

// ---- What reached the driver -----------------------------------------------

std::vector<std::string> created; // one description per created pipeline
// One "pipeline ..." or "other ..." entry per object named. Stays empty when the driver offers no
// naming entry point, because Watch() then installs no hook.
std::vector<std::string> names;
// The driver's own entry points, saved by Watch(). The hooks below call through them, so they must
// be set before a hook can run.
PFN_vkCreateGraphicsPipelines forward_create = nullptr;
PFN_vkSetDebugUtilsObjectNameEXT forward_name = nullptr;
PFN_vkCreateDescriptorSetLayout forward_layout = nullptr;
// Text of the newest descriptor set layout alone. Each creation overwrites it, so a scenario
// prints it straight after the build it belongs to.
std::string last_layout;
// Running totals for the whole process: no scenario resets them, so a printed count includes the
// earlier builds of the same run.
u32 tess_generated = 0;
u32 discard_generated = 0;

const char* StageName(VkShaderStageFlagBits stage) {
    switch (stage) {
    case VK_SHADER_STAGE_VERTEX_BIT:
        return "V";
    case VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT:
        return "TC";
    case VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT:
        return "TE";
    case VK_SHADER_STAGE_GEOMETRY_BIT:
        return "G";
    case VK_SHADER_STAGE_FRAGMENT_BIT:
        return "F";
    default:
        return "?";
    }
}

// Flattens a create info into one line in a fixed order: stages, patch control points,
// depth-stencil, logic op, blending, vertex inputs. The tests match prefixes and fragments of this
// text, so the order and the spaces are part of the contract. The colour blend state is read
// without a null check and must be present.
std::string Describe(const VkGraphicsPipelineCreateInfo& info) {
    std::string text = "stages";
    for (u32 i = 0; i < info.stageCount; ++i) {
        text += std::string(" ") + StageName(info.pStages[i].stage);
    }
    // 0 stands for a pipeline without tessellation state.
    text += fmt::format(" cp {}", info.pTessellationState ? info.pTessellationState->patchControlPoints : 0);
    // fmt prints a bool as true or false, while the VkBool32 fields below print as 0 or 1.
    text += fmt::format(" ds {}", info.pDepthStencilState != nullptr);
    const VkPipelineColorBlendStateCreateInfo* cb = info.pColorBlendState;
    text += fmt::format(" logic {}", cb->logicOpEnable);
    for (u32 i = 0; i < cb->attachmentCount; ++i) {
        const VkPipelineColorBlendAttachmentState& a = cb->pAttachments[i];
        text += fmt::format(" blend{} {} {}/{}/{} {}/{}/{}", i, a.blendEnable, u32(a.srcColorBlendFactor),
                            u32(a.colorBlendOp), u32(a.dstColorBlendFactor), u32(a.srcAlphaBlendFactor),
                            u32(a.alphaBlendOp), u32(a.dstAlphaBlendFactor));
    }
    const VkPipelineVertexInputStateCreateInfo* vi = info.pVertexInputState;
    // Vulkan lets the vertex input state be null when it is dynamic, and "vi none" records that
    // form.
    if (vi == nullptr) {
        text += " vi none";
    } else {
        text += fmt::format(" vi {}", vi->vertexAttributeDescriptionCount);
        for (u32 i = 0; i < vi->vertexAttributeDescriptionCount; ++i) {
            text += fmt::format(" a{}:{}", vi->pVertexAttributeDescriptions[i].location,
                                u32(vi->pVertexAttributeDescriptions[i].format));
        }
        // The head of the pNext chain is taken for the divisor struct without looking at its
        // sType, so nothing else may be chained in front of it. A null chain skips the loop.
        const auto* divisors = static_cast<const VkPipelineVertexInputDivisorStateCreateInfo*>(vi->pNext);
        for (u32 i = 0; divisors && i < divisors->vertexBindingDivisorCount; ++i) {
            text += fmt::format(" d{}:{}", divisors->pVertexBindingDivisors[i].binding,
                                divisors->pVertexBindingDivisors[i].divisor);
        }
    }
    return text;
}

// Turns each create info into text before forwarding, since the structures it points to need only
// live for the duration of the call. A creation that the driver then fails is recorded all the
// same.
VKAPI_ATTR VkResult VKAPI_CALL NoteCreate(VkDevice device, VkPipelineCache cache, uint32_t count,
                                          const VkGraphicsPipelineCreateInfo* infos,
                                          const VkAllocationCallbacks* allocator, VkPipeline* pipelines) {
    for (u32 i = 0; i < count; ++i) {
        created.push_back(Describe(infos[i]));
    }
    return forward_create(device, cache, count, infos, allocator, pipelines);
}

VKAPI_ATTR VkResult VKAPI_CALL NoteName(VkDevice device, const VkDebugUtilsObjectNameInfoEXT* info) {
    names.push_back(fmt::format("{} {}", info->objectType == VK_OBJECT_TYPE_PIPELINE ? "pipeline" : "other",
                                info->pObjectName));
    return forward_name(device, info);
}

VKAPI_ATTR VkResult VKAPI_CALL NoteLayout(VkDevice device, const VkDescriptorSetLayoutCreateInfo* info,
                                          const VkAllocationCallbacks* allocator, VkDescriptorSetLayout* layout) {
    // The text starts with "push" or "set" and goes on with binding:type x count @ stage flags,
    // for example " 0:2x4@16".
    last_layout = (info->flags & VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR) ? "push" : "set";
    for (u32 i = 0; i < info->bindingCount; ++i) {
        const VkDescriptorSetLayoutBinding& b = info->pBindings[i];
        last_layout += fmt::format(" {}:{}x{}@{}", b.binding, u32(b.descriptorType), b.descriptorCount,
                                   b.stageFlags);
    }
    return forward_layout(device, info, allocator, layout);
}

// Swaps entries of Vulkan-Hpp's default dispatcher for the hooks, which catches the calls made
// through that dispatcher. It must run once only: a second call would save the hooks as their own
// forward targets, and they would call themselves without end.
void Watch() {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    forward_create = d.vkCreateGraphicsPipelines;
    d.vkCreateGraphicsPipelines = NoteCreate;
    forward_name = d.vkSetDebugUtilsObjectNameEXT;
    // The debug utils function is null when its extension is not enabled. The null is left in
    // place so that a caller's own null test still works.
    if (forward_name != nullptr) {
        d.vkSetDebugUtilsObjectNameEXT = NoteName;
    }
    forward_layout = d.vkCreateDescriptorSetLayout;
    d.vkCreateDescriptorSetLayout = NoteLayout;
}

// Test stand-ins for the generated shaders: the same stage interfaces
// without the passed-through attributes.
std::vector<u32> TessWords(Vulkan::AuxShaderType type, const Shader::HwFragmentRuntimeInfo&) {
    // A pipeline that needs both a control and an evaluation shader raises this by two, one per
    // call.
    ++tess_generated;
    // Every type other than the evaluation shader gets the same control module, so rect and quad
    // lists differ only in what the pipeline itself sets, such as the patch control points.
    if (type == Vulkan::AuxShaderType::PassthroughTES) {
        return {std::begin(kShader_pass_tese), std::end(kShader_pass_tese)};
    }
    return {std::begin(kShader_rect_tesc), std::end(kShader_rect_tesc)};
}
std::vector<u32> DiscardWords(std::array<Shader::OutputMap, 3>) {
    ++discard_generated;
    return {std::begin(kShader_discard_frag), std::end(kShader_discard_frag)};
}

// ---- Building ---------------------------------------------------------------

class NoHeap : public Vulkan::DescriptorSetSource {
public:
    // Hands out a null set. The scenarios build pipelines and read their state but record no
    // draws, so no descriptor set is ever bound.
    vk::DescriptorSet Commit(vk::DescriptorSetLayout) override { return {}; }
};

// A baseline pipeline, a triangle list with one colour target, that each scenario alters field by
// field before calling Build(). Changes persist from one build to the next, including the shader
// words held in sdata, so a scenario has to undo what the next build must not see. The instance is
// held by reference and must outlive the fixture.
struct Fixture {
    explicit Fixture(const Vulkan::Instance& instance_) : instance{instance_}, scheduler{instance_, false} {
        const vk::Device device = instance.GetDevice();
        vs_module = Vulkan::CompileSPV(kShader_vs_vert, device);
        fs_module = Vulkan::CompileSPV(kShader_fs_frag, device);
        vs = Shader::Info{};
        vs.stage = Shader::HwStage::Vertex;
        vs.l_stage = Shader::SwStage::Vertex;
        // The two hashes come back in the pipeline's debug string, 0x1111 as
        // vs_0x0000000000001111, which is how the test recognises the stages.
        vs.pgm_hash = 0x1111;
        fs = Shader::Info{};
        fs.stage = Shader::HwStage::Fragment;
        fs.l_stage = Shader::SwStage::Fragment;
        fs.pgm_hash = 0x2222;
        key.Clear();
        // The low bits hold the primitive type and the polygon mode sits above them, so a scenario
        // that changes the primitive has to write both again.
        key.raster_flags = u16(4 | (2u << Vulkan::kRasterPolygonModeShift)); // triangle list, fill
        key.max_samples = 1;
        key.depth_samples = 1;
        key.num_color_attachments = 1;
        key.color_targets[0].data_format = 10; // Format8_8_8_8
        key.color_targets[0].num_format = 0;   // Unorm
        key.write_masks[0] = 0xF;
        key.cb_shader_mask = 0xF;
        // With this value no logic op is enabled, which leaves blending in charge.
        key.logic_op = 0xCC;
    }
    ~Fixture() {
        // Destroys whatever modules the members hold at the end, so a scenario that replaces one
        // must destroy the old one itself.
        instance.GetDevice().destroyShaderModule(vs_module);
        instance.GetDevice().destroyShaderModule(fs_module);
    }

    // Creates one pipeline from the current key, runtime infos and sdata. A caller that ignores
    // the result destroys the pipeline at once, but the text noted by the hooks stays. With
    // restoring set, generated stages come from the words already in sdata instead of from the
    // generators. limit replaces the push descriptor limit that decides between the "push" and
    // "set" layouts.
    std::unique_ptr<GraphicsPipeline> Build(bool with_vs = true, bool with_fs = true, bool restoring = false,
                                            std::optional<u32> limit = std::nullopt) {
        // Slots left null mean absent stages. Slot 0 is the fragment stage and slot 3 the vertex
        // stage, and the infos and modules must agree on that.
        std::array<const Shader::Info*, Vulkan::kNumStageSlots> infos{};
        std::array<vk::ShaderModule, Vulkan::kNumStageSlots> modules{};
        if (with_fs) {
            infos[0] = &fs;
            modules[0] = fs_module;
        }
        if (with_vs) {
            infos[3] = &vs;
            modules[3] = vs_module;
        }
        return std::make_unique<GraphicsPipeline>(instance, scheduler, heap, profile, key, vk::PipelineCache{},
                                                  infos, runtime_infos, fetch, modules, sdata, restoring, limit);
    }

    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    NoHeap heap;
    Shader::Profile profile{};
    Shader::Info vs;
    Shader::Info fs;
    vk::ShaderModule vs_module;
    vk::ShaderModule fs_module;
    GraphicsPipelineKey key{};
    std::array<Shader::RuntimeInfo, Vulkan::kNumStageSlots> runtime_infos{};
    // Empty unless the vertex scenario fills it, so the other scenarios build without vertex
    // attributes.
    std::optional<Shader::Gcn::FetchShaderData> fetch;
    // Receives the words of generated shaders in a fresh build and supplies them in a restoring
    // one.
    GraphicsPipeline::SerializationSupport sdata;
};

// Prints the newest pipeline. When a build creates a squaring pass as well, the newest is not the
// main pipeline.
void PrintLast(const char* name) {
    std::printf("%s %s\n", name, created.empty() ? "none" : created.back().c_str());
}

// Builds the primitives and clip settings that add generated stages, then one case in which
// generation has to fail.
int Stages(const Vulkan::Instance& instance) {
    Fixture f{instance};
    f.key.raster_flags = u16(17 | (2u << Vulkan::kRasterPolygonModeShift));
    f.Build();
    PrintLast("rect");
    // Drops the words saved by the rect build, so that the quad build starts from an empty state.
    f.sdata = {};
    f.key.raster_flags = u16(19 | (2u << Vulkan::kRasterPolygonModeShift));
    f.Build();
    PrintLast("quad");
    f.key.raster_flags = u16(4 | (2u << Vulkan::kRasterPolygonModeShift));
    f.key.num_color_attachments = 0;
    f.Build(true, false);
    PrintLast("depth_only");
    // The clip setting is read from the fragment slot's runtime info even though no fragment
    // shader is passed. This is what brings in the generated discard stage.
    f.runtime_infos[0].fs_info.clip_distance_emulation = 1;
    f.Build(true, false);
    PrintLast("clip_discard");
    f.runtime_infos[0].fs_info.clip_distance_emulation = 0;
    // A depth target, on whatever dynamic-state support the device has.
    f.key.num_color_attachments = 1;
    f.key.depth_flags = 3; // Z32Float
    f.Build();
    PrintLast("depth_target");
    std::printf("dynamic_state_3 %d\n", int(instance.GetExtensionFlags().dynamic_state_3));
    // Printed before the failing build below, which could raise the tessellation count again.
    std::printf("generated %u %u\n", tess_generated, discard_generated);
    // Clip distances in three export vectors have no discard shader: the
    // pipeline fails with a compile error and leaves no generated module
    // behind (the validation layer sees every leak at exit).
    Vulkan::SetAuxShaderGenerators({TessWords, Shader::Backend::SPIRV::EmitDiscardFragmentShader});
    // A rect list needs generated tessellation shaders too, so modules may already exist when the
    // discard shader is refused, and the failure path has something to clean up.
    f.key.raster_flags = u16(17 | (2u << Vulkan::kRasterPolygonModeShift));
    f.runtime_infos[0].fs_info.clip_distance_emulation = 1;
    auto& outputs = f.runtime_infos[3].vs_info.outputs;
    // One clip distance in each of three export vectors, one vector more than the generator
    // accepts.
    outputs[0][0] = Shader::Output::ClipDist0;
    outputs[1][0] = Shader::Output::ClipDist1;
    outputs[2][0] = Shader::Output::ClipDist2;
    try {
        f.Build(true, false);
        std::printf("refused no\n");
    } catch (const Shader::CompileError& error) {
        const std::string what = error.what();
        // Keeps the last line of the message. Without a newline rfind returns npos, npos + 1 wraps
        // to 0, and the whole message is printed.
        std::printf("refused %s\n", what.substr(what.rfind('\n') + 1).c_str());
    }
    return 0;
}

int Blend(const Vulkan::Instance& instance) {
    Fixture f{instance};
    // Builds with one blend setup and prints the main pipeline, followed by the number of extra
    // pipelines and the last of them. Each call sets every field it varies, so the cases do not
    // depend on their order.
    const auto build = [&](const char* name, u32 data_format, u32 num_format, u32 control, u32 mask) {
        f.key.color_targets[0].data_format = data_format;
        f.key.color_targets[0].num_format = num_format;
        f.key.blend_controls[0] = control;
        f.key.write_masks[0] = mask;
        // The main pipeline lands at this index and a squaring pass after it. If before is 0 and
        // the build creates two, created[0] is the main one and "square 1" is printed with the
        // second. A build that creates just one prints "square 0 -".
        const std::size_t before = created.size();
        const auto pipeline = f.Build();
        std::printf("%s %s square %zu %s\n", name, created[before].c_str(), created.size() - before - 1,
                    created.size() - before > 1 ? created.back().c_str() : "-");
    };
    constexpr u32 kEnable = 1u << 30;
    const u32 src_max_dst = 2 | (3u << 5) | (8u << 8); // (source colour, max, destination colour)
    // All three cases write red only. The first is expected to get a squaring pass, the second a
    // warning and no pass, and the third neither, because its enable bit is clear.
    build("max_unorm", 10, 0, kEnable | src_max_dst, 0x1);
    build("max_float", 12, 7, kEnable | src_max_dst, 0x1);
    build("max_disabled", 10, 0, src_max_dst, 0x1);
    return 0;
}

// Six descriptors in all: mips 2 to 5 of the image take 4, the sampler 1 and the buffer 1. The
// image array occupies binding 0 with a count of 4, and the next binding number is 4, not 1. A
// limit of 6 is expected to give an ordinary set and a limit of 7 push descriptors, so the total
// must stay below the limit.
int Layout(const Vulkan::Instance& instance) {
    Fixture f{instance};
    AmdGpu::Image image{};
    image.base_address = 0x100;
    image.type = 9;
    image.base_level = 2;
    image.last_level = 5;
    Shader::ImageResource per_mip;
    // Puts the descriptor itself into the resource, so that its mip range is known without any
    // guest memory to read.
    std::memcpy(per_mip.inline_sharp.data(), &image, sizeof(image));
    per_mip.mip_storage = Shader::MipStorage::Dynamic;
    f.fs.images.push_back(per_mip);
    f.fs.samplers.push_back(Shader::SamplerResource{});
    f.vs.buffers.push_back(Shader::BufferResource{});
    f.Build(true, true, false, 6);
    std::printf("layout_6 %s\n", last_layout.c_str());
    f.Build(true, true, false, 7);
    std::printf("layout_7 %s\n", last_layout.c_str());
    const auto pipeline = f.Build();
    std::printf("debug_string %s\n", pipeline->GetDebugString().c_str());
    // Holds the names from all three builds so far. The test looks for single lines, so repeats do
    // no harm.
    for (const std::string& name : names) {
        std::printf("name %s\n", name.c_str());
    }
    // Blending (source colour, max, destination colour) gets a squaring pass.
    f.key.blend_controls[0] = (1u << 30) | 2 | (3u << 5) | (8u << 8);
    // Leaves only the names of the squared build for the loop below.
    names.clear();
    const auto squared = f.Build();
    for (const std::string& name : names) {
        std::printf("square_name %s\n", name.c_str());
    }
    return 0;
}

// Attributes: semantic, instance mode; descriptors with their formats.
int Vertex(const Vulkan::Instance& instance, bool classic) {
    // Gives the same five attributes to both forms of vertex input, the one baked into the
    // pipeline and the dynamic one. GetVertexInputs() is printed in both runs and must give the
    // same line, whichever form the pipeline was created with.
    Fixture f{instance};
    if (classic) {
        // The device keeps the extension; pipelines just do not use it.
        const_cast<Vulkan::ExtensionFlags&>(instance.GetExtensionFlags()).vertex_input_dynamic_state = false;
    }
    Shader::Gcn::FetchShaderData data;
    // Pairs of semantic and mode. Mode 0 steps per vertex, 1 and 2 use step rates 0 and 1, and 7
    // covers the remaining modes, which are expected to step once per instance.
    const std::array<std::array<u8, 2>, 5> attributes{{{0, 0}, {1, 1}, {2, 2}, {3, 7}, {4, 0}}};
    Shader::Gcn::FetchShaderSnapshot snapshot;
    snapshot.info = &f.vs;
    for (const auto& [semantic, mode] : attributes) {
        Shader::Gcn::VertexAttribute a{};
        a.semantic = semantic;
        // The instance mode travels in index_vgpr.
        a.index_vgpr = mode;
        a.num_components = 4;
        data.attributes.push_back(a);
        AmdGpu::Buffer sharp{};
        sharp.base_address = 0x1000;
        sharp.stride = 16;
        // Attribute 4: number format 0 with data format 14; the rest
        // number format 2 with data format 8.
        sharp.num_format = semantic == 4 ? 0 : 2;
        sharp.data_format = semantic == 4 ? 14 : 8;
        // One sharp per attribute, pushed in the same order as the attributes.
        snapshot.sharps.push_back(sharp);
    }
    snapshot.fetch_data = data;
    // Stays in scope to the end of the function, so it covers both the build and the
    // GetVertexInputs() call.
    const Shader::Gcn::ScopedFetchShaderSnapshot scope{snapshot};
    // The optional takes a copy, so all attributes have to be in data by now.
    f.fetch = data;
    // The old module goes first, because the fixture's destructor will see only the replacement,
    // whose inputs match the five attributes.
    instance.GetDevice().destroyShaderModule(f.vs_module);
    f.vs_module = Vulkan::CompileSPV(kShader_attribs_vert, instance.GetDevice());
    // Two different rates show which one a mode picked: mode 1 must give divisor 3 and mode 2
    // divisor 5.
    f.runtime_infos[3].vertex_info.step_rate_0 = 3;
    f.runtime_infos[3].vertex_info.step_rate_1 = 5;
    const auto pipeline = f.Build();
    PrintLast("create");

    Vulkan::VertexVector<vk::VertexInputAttributeDescription2EXT> attrs;
    Vulkan::VertexVector<vk::VertexInputBindingDescription2EXT> bindings;
    Vulkan::VertexVector<vk::VertexInputBindingDivisorDescription> divisors;
    Vulkan::VertexVector<AmdGpu::Buffer> buffers;
    pipeline->GetVertexInputs(attrs, bindings, divisors, buffers, 3, 5);
    std::string text;
    // Attributes and bindings run in parallel, one binding for each attribute, so a single index
    // serves both.
    for (std::size_t i = 0; i < attrs.size(); ++i) {
        text += fmt::format(" {}:{}:{}:{}", attrs[i].location, u32(attrs[i].format), u32(bindings[i].inputRate),
                            bindings[i].divisor);
    }
    std::printf("dynamic%s divisors %zu buffers %zu\n", text.c_str(), divisors.size(), buffers.size());
    return 0;
}

// Builds fresh first to fill sdata, then again with restoring set. The generator count must stay
// at 2 while the number of built pipelines rises to 2.
int Restore(const Vulkan::Instance& instance) {
    Fixture f{instance};
    f.key.raster_flags = u16(17 | (2u << Vulkan::kRasterPolygonModeShift));
    // Taken as a base, so that the difference printed below covers only the builds made here.
    const u32 built = Vulkan::g_kw_pipelines_built.load();
    f.Build();
    std::printf("fresh_generated %u\n", tess_generated);
    std::printf("fresh_words %d\n", int(!f.sdata.tess_control_spirv.empty() && !f.sdata.tess_eval_spirv.empty()));
    f.Build(true, true, true);
    std::printf("restored_generated %u\n", tess_generated);
    PrintLast("restored");
    std::printf("built %u\n", Vulkan::g_kw_pipelines_built.load() - built);
    std::printf("total_ns_positive %d\n", int(Vulkan::g_kw_pipeline_total_ns.load() > 0));
    // The discard stage of a restored pipeline follows the saved words alone.
    f.key.raster_flags = u16(4 | (2u << Vulkan::kRasterPolygonModeShift));
    f.key.num_color_attachments = 0;
    // Clears the tessellation words as well, so the next build saves nothing but its discard
    // shader.
    f.sdata = {};
    f.runtime_infos[0].fs_info.clip_distance_emulation = 1;
    f.Build(true, false);
    std::printf("discard_words %d\n", int(!f.sdata.discard_fragment_spirv.empty()));
    // The setting and the saved words now disagree on purpose: words without the setting must
    // still give "V F", and the setting without words, further down, plain "V".
    f.runtime_infos[0].fs_info.clip_distance_emulation = 0;
    f.Build(true, false, true);
    PrintLast("restored_discard");
    f.sdata.discard_fragment_spirv.clear();
    f.runtime_infos[0].fs_info.clip_distance_emulation = 1;
    f.Build(true, false, true);
    PrintLast("restored_no_discard");
    return 0;
}

} // namespace

// The first argument names the scenario and the optional second one the serial. An unknown
// scenario builds nothing and exits with 2.
int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Common::ElfInfo& elf = *Common::Singleton<Common::ElfInfo>::Instance();
    elf.initialized = true;
    elf.game_serial = argc > 2 ? argv[2] : "ABCD12345";
    // Has to come before the first build, since pipelines get their generated shaders from these
    // functions.
    Vulkan::SetAuxShaderGenerators({TessWords, DiscardWords});
    if (command == "serial") {
        // Printed relative to the cache root, so the output does not depend on the user's own
        // directories. This command returns before an instance is created and needs no device.
        std::printf("cache_dir %s\n", Storage::CacheDirectory().lexically_relative(
                                                 Common::FS::GetUserPath(Common::FS::PathType::Cache))
                                          .c_str());
        return 0;
    }
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    // Comes after the instance, when the dispatcher holds the real entry points that Watch()
    // saves.
    Watch();
    int status = 2;
    if (command == "stages") {
        status = Stages(instance);
    } else if (command == "blend") {
        status = Blend(instance);
    } else if (command == "layout") {
        status = Layout(instance);
    } else if (command == "vertex_classic") {
        status = Vertex(instance, true);
    } else if (command == "vertex_dynamic") {
        status = Vertex(instance, false);
    } else if (command == "restore") {
        status = Restore(instance);
    }
    // Writes the facts out before the instance is torn down, so that a crash during teardown does
    // not lose them.
    std::fflush(stdout);
    return status;
}
