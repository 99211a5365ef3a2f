// Programs, permutation names and hashes without a device.
#include <gtest/gtest.h>

#include <cstring>

#include "video_core/renderer_vulkan/pipeline_cache/vk_shader_program.h"

namespace {

// Pins the values that shader names, permutation hashes, permutation slots and descriptor
// numbering must keep, with no Vulkan device created. Each test builds its inputs by hand and
// compares against literals. The binding cases all start from the same non-zero counters, so a
// result that ignored its starting point would fail.
TEST(ShaderProgram, NamesAndPermutationHashes) {
    EXPECT_EQ(Vulkan::PermutationHash(0x1234, 0), 0x9f5aa8e8u);
    EXPECT_EQ(Vulkan::PermutationHash(0x1234, 1), 0x9f5aa8e9u);
    // Without a permutation the name has no suffix, while permutation 0 still gets "_0", as the
    // vertex case below shows.
    EXPECT_EQ(Vulkan::GetShaderName(Shader::HwStage::Fragment, 0x1234, std::nullopt), "fs_0x0000000000001234");
    EXPECT_EQ(Vulkan::GetShaderName(Shader::HwStage::Fragment, 0x1234, 3), "fs_0x0000000000001234_3");
    EXPECT_EQ(Vulkan::GetShaderName(Shader::HwStage::Vertex, 0xdeadbeef, 0), "vs_0x00000000deadbeef_0");
    EXPECT_EQ(fmt::format("{}", Shader::HwStage::Compute), "cs");
}

TEST(ShaderProgram, InsertPermutLeavesEmptySlots) {
    const std::array<u32, 16> user_data{};
    const std::array<u32, 1> code{0xBF810000};
    Vulkan::Program program{Shader::HwStage::Vertex, Shader::SwStage::Vertex, {user_data.data(), code, 0x77}};
    Shader::Profile profile{};
    const auto spec = [&] { return Shader::StageSpecialization(program.info, Shader::RuntimeInfo{}, profile, {}); };
    // Small integers cast to handles, enough to tell the slots apart by comparison.
    const auto module = [](u64 v) { return vk::ShaderModule(reinterpret_cast<VkShaderModule>(v)); };
    program.InsertPermut(module(1), spec(), 0);
    program.InsertPermut(module(2), spec(), 1);
    EXPECT_FALSE(program.HasPermutation() == false);
    // Index 5 with two slots filled must grow the list to six, leaving 2, 3 and 4 without module
    // or specialization. The size is asserted first because the loop indexes into those slots.
    program.InsertPermut(module(6), spec(), 5);
    ASSERT_EQ(program.modules.size(), 6u);
    for (u32 i = 2; i < 5; ++i) {
        EXPECT_FALSE(program.modules[i].module) << i;
        EXPECT_FALSE(program.modules[i].spec.has_value()) << i;
    }
    EXPECT_EQ(program.modules[5].module, module(6));
    EXPECT_EQ(program.info.pgm_hash, 0x77u);
}

// A reuse moves past the stage's descriptors as the back end numbered them:
// a per-mip image takes one binding per level.
TEST(ShaderProgram, ReuseAdvancesBindingsPastTheStage) {
    const auto image = [](u32 base_level, u32 last_level, Shader::MipStorage storage) {
        AmdGpu::Image sharp{};
        sharp.base_address = 0x100;
        sharp.type = 9;
        sharp.base_level = base_level;
        sharp.last_level = last_level;
        Shader::ImageResource resource;
        // The descriptor is copied in as raw bytes, and its level range is what a per-mip image is
        // counted by.
        std::memcpy(resource.inline_sharp.data(), &sharp, sizeof(sharp));
        resource.mip_storage = storage;
        return resource;
    };
    const struct {
        std::vector<Shader::ImageResource> images;
        u32 buffers, samplers, ud_mask;
        Shader::Backend::Bindings expected;
    } cases[] = {
        {{}, 0, 0, 0, {5, 1, 2}},
        {{}, 2, 1, 0b1011, {8, 3, 5}},
        {{image(0, 3, Shader::MipStorage::Dynamic), image(0, 3, Shader::MipStorage{})}, 0, 0, 0, {10, 1, 2}},
        {{image(1, 3, Shader::MipStorage::Dynamic)}, 1, 2, 0x8001, {11, 2, 4}},
    };
    for (const auto& c : cases) {
        Shader::Info info;
        for (u32 i = 0; i < c.buffers; ++i) {
            info.buffers.push_back({});
        }
        for (const Shader::ImageResource& resource : c.images) {
            info.images.push_back(resource);
        }
        for (u32 i = 0; i < c.samplers; ++i) {
            info.samplers.push_back({});
        }
        info.ud_mask = c.ud_mask;
        // Buffers, images and samplers all move binding, only buffers move buffer, and set mask
        // bits move user_data. In the last case levels 1 to 3 take three bindings, one buffer and
        // two samplers three more, so 5 becomes 11. Mask 0x8001 has two bits set, so user_data
        // goes from 2 to 4.
        Shader::Backend::Bindings bindings{5, 1, 2};
        Vulkan::AdvanceBindings(info, bindings);
        EXPECT_EQ(bindings, c.expected) << bindings.binding << " " << bindings.buffer << " " << bindings.user_data;
    }
}

} // namespace
