#include <atomic>

#include "common/assert.h"
#include "shader_recompiler/exception.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline_aux.h"

namespace Vulkan {

namespace {

// Set at start-up before any pipeline is built; read by every constructor.
std::atomic<decltype(AuxShaderGenerators::tess)> tess_generator{nullptr};
std::atomic<decltype(AuxShaderGenerators::discard)> discard_generator{nullptr};

} // namespace

AuxShaderGenerators SetAuxShaderGenerators(AuxShaderGenerators generators) {
    AuxShaderGenerators previous;
    previous.tess = tess_generator.exchange(generators.tess);
    previous.discard = discard_generator.exchange(generators.discard);
    return previous;
}

std::vector<u32> EmitAuxTessShader(AuxShaderType type, const Shader::HwFragmentRuntimeInfo& fs_info) {
    const auto generator = tess_generator.load(std::memory_order_acquire);
    ASSERT_MSG(generator != nullptr, "No generator for the auxiliary tessellation shader {}", u32(type));
    // The guest's state decides what is generated: a check it fails fails
    // the pipeline, not the process.
    const Shader::CompileScope scope;
    return generator(type, fs_info);
}

std::vector<u32> EmitDiscardShader(const std::array<Shader::OutputMap, 3>& outputs) {
    const auto generator = discard_generator.load(std::memory_order_acquire);
    ASSERT_MSG(generator != nullptr, "No generator for the clip-plane discard shader");
    const Shader::CompileScope scope;
    return generator(outputs);
}

} // namespace Vulkan
