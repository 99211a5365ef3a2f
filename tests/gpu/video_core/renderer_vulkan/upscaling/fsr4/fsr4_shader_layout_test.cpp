// The layout check of the FSR 4 context's shaders on modules assembled here
// and on the stand-in model: which resources the binding plan takes in which
// shader slot, and which malformed modules it refuses.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "spirv_fixture.h"
#include "standin_files.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_vk_context.h"

namespace {

using fsr4test::kNoSet;
using fsr4test::Res;
using fsr4test::Spirv;

constexpr int32_t kRefused = FFX_FSR4_VK_ERROR_SHADER;

// A size of 0 stands for the whole vector. Any other size is passed on in bytes while the data
// stays complete, so a test can announce a shorter module than it holds.
int32_t Check(const std::vector<uint32_t>& words, uint32_t slot, size_t size = 0) {
    const FfxFsr4VkShader shader{words.data(), size ? size : words.size() * 4, nullptr};
    return ffxFsr4VkValidateShaderLayout(&shader, slot);
}

TEST(Fsr4ShaderLayout, RefusesMalformedModulesBeforeReadingThem) {
    // Sizes are refused before the magic number, which here is absent.
    const std::vector<uint32_t> zeros(8, 0);
    // A SPIR-V header takes five words, so 16 bytes cannot hold one, and 22 bytes is no whole
    // number of words. The third check passes all 32 bytes and meets the zero magic number.
    EXPECT_EQ(Check(zeros, 0, 16), kRefused);
    EXPECT_EQ(Check(zeros, 0, 22), kRefused);
    EXPECT_EQ(Check(zeros, 0), kRefused);

    // The unchanged module is accepted in slot 0, so the refusals after it come from what each one
    // changes. Slot 16 is one past the last.
    std::vector<uint32_t> words = Spirv().Words();
    EXPECT_EQ(Check(words, 0), 0);
    EXPECT_EQ(Check(words, 16), kRefused);
    // Word 3 of a SPIR-V header is the id bound, which lies above every id in use. Both 0 and
    // 1048577, one past 2^20, are refused on otherwise unchanged words.
    words[3] = 0;
    EXPECT_EQ(Check(words, 0), kRefused);
    words[3] = (1u << 20) + 1;
    EXPECT_EQ(Check(words, 0), kRefused);

    // A word count of 0, and an instruction that runs past the end.
    std::vector<uint32_t> zero_count = Spirv().Words();
    // An instruction's word count sits in the upper half of its first word and includes that word,
    // so a count of 0 would never move a reader forward.
    zero_count.push_back(0);
    EXPECT_EQ(Check(zero_count, 0), kRefused);
    std::vector<uint32_t> overrun = Spirv().Words();
    // Opcode 71, OpDecorate, announces four words here but two are present, so its remaining
    // operands would lie past the end of the vector.
    overrun.push_back((4u << 16) | 71);
    overrun.push_back(1);
    EXPECT_EQ(Check(overrun, 0), kRefused);
}

struct Case {
    const char* what;
    uint32_t slot;
    std::function<void(Spirv&)> build;
    int32_t result;
};

TEST(Fsr4ShaderLayout, ResourcesAgainstTheBindingPlan) {
    // The inner lambda captures by value because it runs in the loop at the end, when these
    // parameters are long gone.
    const auto one = [](Res kind, uint32_t binding, uint32_t set = 0) {
        return [=](Spirv& s) { s.Resource(kind, binding, set); };
    };
    const Case cases[] = {
        {"binding without descriptor set", 0, one(Res::SampledImage, 0, kNoSet), kRefused},
        {"descriptor set 1", 0, one(Res::SampledImage, 0, 1), kRefused},
        {"binding 44", 0, one(Res::SampledImage, 44), kRefused},
        {"two resources on one binding", 0,
         [](Spirv& s) {
             s.Resource(Res::SampledImage, 3);
             s.Resource(Res::SampledImage, 3);
         },
         kRefused},
        {"model pass sampled image", 5, one(Res::SampledImage, 0), kRefused},
        {"model pass uniform buffer", 5, one(Res::UniformBuffer, 1), kRefused},
        {"model pass storage buffer on 4", 5, one(Res::StorageBuffer, 4), kRefused},
        {"model pass storage buffers on 0 to 3", 12,
         [](Spirv& s) {
             for (uint32_t b = 0; b < 4; ++b) {
                 s.Resource(Res::StorageBuffer, b);
             }
         },
         0},
        {"sharpening writes a storage image on 32", 14, one(Res::StorageImage, 32), 0},
        {"sharpening storage buffer on 32", 14, one(Res::StorageBuffer, 32), kRefused},
        {"pre pass storage buffer on 32", 0, one(Res::StorageBuffer, 32), 0},
        {"pre pass storage image on 32", 0, one(Res::StorageImage, 32), kRefused},
        {"pre pass storage buffer on 0", 0, one(Res::StorageBuffer, 0), kRefused},
        {"buffer block in uniform storage", 13, one(Res::BlockInUniform, 32), 0},
        {"buffer block in a model pass", 3, one(Res::BlockInUniform, 2), 0},
        {"uniform buffer on 34 and 43", 15,
         [](Spirv& s) {
             s.Resource(Res::UniformBuffer, 34);
             s.Resource(Res::UniformBuffer, 43);
         },
         0},
        {"uniform buffer on 33", 15, one(Res::UniformBuffer, 33), kRefused},
        {"sampler on 35", 13, one(Res::Sampler, 35), 0},
        {"sampler on 36", 13, one(Res::Sampler, 36), kRefused},
        {"sampled image on 20", 0, one(Res::SampledImage, 20), 0},
        {"sampled image on 21", 0, one(Res::SampledImage, 21), kRefused},
        {"storage image on 21", 0, one(Res::StorageImage, 21), 0},
        {"combined image sampler", 0, one(Res::Combined, 0), kRefused},
        {"an image whose Sampled value wraps a byte to 1", 0,
         [](Spirv& s) {
             // 257 is 0x101, whose low byte is 1, the Sampled value of an image read through a
             // sampler. A reader that kept eight bits would take this type for a sampled image.
             const uint32_t image = s.Id();
             s.Op(25, {image, image, 1, 0, 0, 0, 257, 0});
             s.Decorate(s.Variable(s.Op(32, {s.Id(), 0, image}), 0), 0);
         },
         kRefused},
        {"a pointer type that points at itself", 0,
         [](Spirv& s) {
             // The pointee is the pointer's own id, so following the types from the variable would
             // never arrive at a resource. The check has to end and refuse.
             const uint32_t pointer = s.Id();
             s.Op(32, {pointer, 0, pointer});
             const uint32_t var = s.Variable(pointer, 0);
             s.Decorate(var, 0);
         },
         kRefused},
        {"an array of sixteen pointers deep", 0,
         [](Spirv& s) {
             // Fifteen runtime arrays around a sampler plus the pointer make sixteen steps from
             // the variable's type to the sampler, a depth that is still accepted.
             uint32_t type = s.Id();
             s.Op(26, {type});
             for (int i = 0; i < 15; ++i) {
                 type = s.Op(29, {s.Id(), type});
             }
             const uint32_t pointer = s.Op(32, {s.Id(), 0, type});
             s.Decorate(s.Variable(pointer, 0), 35);
         },
         0},
        {"a pointee beyond the bound", 0,
         [](Spirv& s) {
             // Id 4000 is written directly instead of coming from s.Id(), so no type in this
             // module declares it.
             const uint32_t pointer = s.Op(32, {s.Id(), 0, 4000});
             s.Decorate(s.Variable(pointer, 0), 35);
         },
         kRefused},
        {"a variable without binding is no resource", 5,
         [](Spirv& s) {
             const uint32_t image = s.Id();
             s.Op(26, {image});
             const uint32_t pointer = s.Op(32, {s.Id(), 0, image});
             s.Variable(pointer, 0);
         },
         0},
    };
    for (const Case& c : cases) {
        Spirv s;
        c.build(s);
        EXPECT_EQ(Check(s.Words(), c.slot), c.result) << c.what;
    }
}

TEST(Fsr4ShaderLayout, EveryStandinModulePassesInItsSlot) {
    const std::vector<fsr4test::StandinModule> modules = fsr4test::StandinModules(FSR4_STANDIN_DIR);
    // The count is asserted because the loop indexes by slot and would read past the end of a
    // shorter list.
    ASSERT_EQ(modules.size(), 16u);
    for (uint32_t slot = 0; slot < 16; ++slot) {
        ASSERT_FALSE(modules[slot].words.empty()) << slot;
        EXPECT_EQ(Check(modules[slot].words, slot), 0) << slot;
    }
    // A model pass's module is refused in the slots that bind images.
    EXPECT_EQ(Check(modules[1].words, 0), kRefused);
    EXPECT_EQ(Check(modules[0].words, 1), kRefused);
}

} // namespace
