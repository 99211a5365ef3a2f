// Making and releasing the v07 model's two contexts: the model files read
// from the model directory (its opt/ folder first), the Vulkan context in
// the back end's own block, and the model context over it.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "common/durable_file.h"
#include "shader_recompiler/backend/spirv/spirv_validate.h"

#include "kw_settings_environment.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_assets.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/standin/standin_pattern.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr4_impl.h"

namespace Vulkan {

namespace {

// A model pass is some megabytes at the most; the weights are fixed sizes.
constexpr u64 kMaxModelFileBytes = 64u << 20;

// Only a regular file is read (a FIFO, a device or a directory is refused
// unread), and only up to the limit (a huge sparse file costs nothing).
bool ReadWhole(const std::string& path, std::vector<u8>& out) {
    return static_cast<bool>(Common::FS::ReadBounded(path, kMaxModelFileBytes, out));
}

// The validator's first message; empty for a valid module. The driver is
// handed only valid modules: a damaged one (cut before its first function,
// cut inside an instruction, a wrong id bound) can crash it.
std::string InvalidModule(const std::vector<u8>& bytes) {
    if (bytes.size() % 4 != 0 || bytes.size() < 20) {
        return "not whole 32-bit words";
    }
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return Shader::Backend::SPIRV::FirstValidationMessage(words);
}

// The build's stand-in model writes a fixed pattern into its initializers;
// the real model's weights never hold it.
bool StandInWeights(const std::vector<u8>& initializers) {
    if (initializers.size() != KW_FSR4_INITIALIZER_WORDS * 4u) {
        return false;
    }
    for (u32 i = 0; i < KW_FSR4_INITIALIZER_WORDS; ++i) {
        u32 word = 0;
        std::memcpy(&word, initializers.data() + i * 4u, 4);
        if (word != KW_FSR4_INITIALIZER_WORD(i)) {
            return false;
        }
    }
    return true;
}

u32 RoundUp8(u32 value) { return (value + 7u) & ~7u; }

} // namespace

void Fsr4Upscaler::Impl::TearDown() {
    scheduler.WaitSubmitted();
    if (model_ready) {
        (void)ffxFsr4V07DestroyContext(&model, nullptr);
        model = nullptr;
        model_ready = false;
    }
    if (vk_ready) {
        ffxFsr4VkDestroyContext(scratch.data());
        vk_ready = false;
    }
    backend = {};
    in_flight.clear();
    model_preset = -1;
}

bool Fsr4Upscaler::Impl::CreateBackend(int preset, unsigned width, unsigned height) {
    static const std::array<std::string, FFX_FSR4_VK_SHADER_SLOTS> entries = [] {
        std::array<std::string, FFX_FSR4_VK_SHADER_SLOTS> e;
        e.fill("main");
        for (u32 slot = 1; slot <= 12; ++slot) {
            e[slot] = "fsr4_model_v07_i8_pass" + std::to_string(slot);
        }
        return e;
    }();

    const u32 q = std::min(static_cast<u32>(preset), 4u);
    FfxFsr4AssetSet assets{};
    if (!ffxFsr4V07BuildAssetSet(static_cast<FfxFsr4ModelPreset>(q), width, height, &assets)) {
        Fail("output size is not supported by the v07 model", true);
        return false;
    }
    const std::string dir = std::string(KwSettings::EnvTextOr(KwSettings::Env::Fsr4Dir)) + "/";
    const bool use_opt = KwSettings::EnvOn(KwSettings::Env::Fsr4Opt);
    u32 opt_count = 0;
    auto load = [&](const char* name, std::vector<u8>& out) {
        if (use_opt && ReadWhole(dir + "opt/" + name, out)) {
            ++opt_count;
            return true;
        }
        if (ReadWhole(dir + name, out)) {
            return true;
        }
        Fail("missing " + dir + name + " (run tools/fetch_fsr4_assets.sh)", true);
        return false;
    };

    // Slots 0 pre pass, 1 to 12 model passes, 13 post, 14 sharpening, 15 exposure.
    std::array<std::vector<u8>, FFX_FSR4_VK_SHADER_SLOTS> shaders;
    std::array<const char*, FFX_FSR4_VK_SHADER_SLOTS> shader_names{};
    shader_names[0] = assets.pre_pass;
    for (u32 i = 0; i < FFX_FSR4_MODEL_PASS_COUNT; ++i) {
        shader_names[1 + i] = assets.passes[i];
    }
    shader_names[13] = assets.post_pass;
    shader_names[14] = assets.sharpen_pass;
    shader_names[15] = assets.exposure_pass;
    for (u32 slot = 0; slot < FFX_FSR4_VK_SHADER_SLOTS; ++slot) {
        if (!load(shader_names[slot], shaders[slot])) {
            return false;
        }
    }
    std::vector<u8> initializers, weights;
    if (!load(assets.initializers, initializers) || !load(assets.pre_pass_weights, weights)) {
        return false;
    }
    if (initializers.size() != FFX_FSR4_INITIALIZERS_SIZE || weights.size() != FFX_FSR4_PRE_PASS_WEIGHTS_SIZE) {
        Fail("model weights have an unexpected size", true);
        return false;
    }
    if (opt_count > 0) {
        std::printf("Upscaler: FSR 4, %u passes from %sopt/\n", opt_count, dir.c_str());
        std::fflush(stdout);
    }

    FfxFsr4VkContextDesc desc{};
    desc.device = static_cast<VkDevice>(instance.GetDevice());
    desc.physical_device = static_cast<VkPhysicalDevice>(instance.GetPhysicalDevice());
    desc.allocator = nullptr;
    for (u32 slot = 0; slot < FFX_FSR4_VK_SHADER_SLOTS; ++slot) {
        if (shaders[slot].size() % 4 != 0) {
            Fail("invalid SPIR-V asset", true);
            return false;
        }
        if (const std::string why = InvalidModule(shaders[slot]); !why.empty()) {
            Fail(std::string("invalid SPIR-V asset (") + shader_names[slot] + ": " + why + ")", true);
            return false;
        }
        desc.shaders[slot] = {shaders[slot].data(), shaders[slot].size(), entries[slot].c_str()};
    }
    desc.initializers = initializers.data();
    desc.initializers_size = initializers.size();
    desc.pre_pass_weights = weights.data();
    desc.pre_pass_weights_size = weights.size();
    scratch.assign(ffxFsr4VkGetScratchMemorySize(), 0);
    desc.scratch = scratch.data();
    desc.scratch_size = scratch.size();
    if (const int32_t r = ffxFsr4VkCreateContext(&desc, &backend); r != 0) {
        Fail("Vulkan backend creation failed (" + std::to_string(r) + ")", true);
        backend = {};
        return false;
    }
    vk_ready = true;

    FfxFsr4V07ContextDesc model_desc{};
    model_desc.type = FFX_FSR4_V07_CONTEXT_DESC_TYPE;
    model_desc.flags = 33;
    model_desc.max_render_width = model_desc.max_output_width = RoundUp8(width);
    model_desc.max_render_height = model_desc.max_output_height = RoundUp8(height);
    // The layer reads the process-wide interface only while it creates.
    ffxFsr4V07SetBackendInterface(&backend);
    const int32_t r = ffxFsr4V07CreateContext(&model, &model_desc, 0);
    ffxFsr4V07SetBackendInterface(nullptr);
    if (r != 0) {
        Fail("provider context creation failed (" + std::to_string(static_cast<u32>(r)) + ")", true);
        return false;
    }
    model_ready = true;
    model_preset = preset;
    model_width = width;
    model_height = height;
    // A user must not take the build's stand-in for the real model.
    std::printf(StandInWeights(initializers)
                    ? "Upscaler: FSR 4: stand-in model (not the real one), %s preset, %s tier, output %ux%u\n"
                    : "Upscaler: FSR 4 v07 INT8 %s model, %s tier, output %ux%u\n",
                ffxFsr4ModelPresetName(static_cast<FfxFsr4ModelPreset>(q)), assets.tier, width, height);
    std::fflush(stdout);
    return true;
}

} // namespace Vulkan
