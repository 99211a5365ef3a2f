// The description of an FSR 4 context over the stand-in model, in a block of
// the probe's own.
#pragma once

#include <memory>
#include <vector>

#include "standin_files.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_vk_context.h"

// Owns the memory an FfxFsr4VkContextDesc points into, and Desc fills such a description with raw
// pointers to the modules, both data blocks and the scratch block, so the rig has to stay in place
// for as long as the description is read.
struct Rig {
    const Vulkan::Instance& instance;
    std::vector<fsr4test::StandinModule> modules = fsr4test::StandinModules(FSR4_STANDIN_DIR);
    // Plain new leaves the bytes unset, where make_unique would zero them.
    std::unique_ptr<unsigned char[]> block{new unsigned char[FFX_FSR4_VK_SCRATCH_SIZE]};
    std::vector<unsigned char> initializers = std::vector<unsigned char>(FFX_FSR4_INITIALIZERS_SIZE, 1);
    std::vector<unsigned char> weights = std::vector<unsigned char>(FFX_FSR4_PRE_PASS_WEIGHTS_SIZE, 2);

    FfxFsr4VkContextDesc Desc() {
        FfxFsr4VkContextDesc desc{};
        desc.device = instance.GetDevice();
        desc.physical_device = instance.GetPhysicalDevice();
        // Needs at least sixteen modules. Sizes are in bytes, four to a word, and an entry point
        // called main is passed as null.
        for (uint32_t slot = 0; slot < 16; ++slot) {
            const auto& m = modules[slot];
            desc.shaders[slot] = {m.words.data(), m.words.size() * 4, m.entry == "main" ? nullptr : m.entry.c_str()};
        }
        desc.initializers = initializers.data();
        desc.initializers_size = initializers.size();
        desc.pre_pass_weights = weights.data();
        desc.pre_pass_weights_size = weights.size();
        desc.scratch = block.get();
        desc.scratch_size = FFX_FSR4_VK_SCRATCH_SIZE;
        return desc;
    }
};
