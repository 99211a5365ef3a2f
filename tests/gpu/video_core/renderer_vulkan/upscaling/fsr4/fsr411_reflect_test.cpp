// The FSR 4.1.1 replay's reading of a pass module, on modules assembled
// here: the entry point, the work-group size, the bindings by name and
// type, and the modules it refuses without reading past them; and the half
// precision of its sharpening constants.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spirv_fixture.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr411_impl.h"

namespace {

using fsr4test::Res;
using fsr4test::Spirv;
using Fsr411::Reflection;
using Pass = Fsr411::Upscaler::Impl::Pass;

// The words of a literal string after `first` leading words.
std::vector<uint32_t> StringOp(uint32_t opcode, std::vector<uint32_t> first, const std::string& text) {
    std::vector<uint32_t> words = std::move(first);
    std::string padded = text;
    padded.resize((text.size() / 4 + 1) * 4, '\0');
    for (std::size_t i = 0; i < padded.size(); i += 4) {
        words.push_back(static_cast<unsigned char>(padded[i]) | static_cast<unsigned char>(padded[i + 1]) << 8 |
                        static_cast<unsigned char>(padded[i + 2]) << 16 |
                        static_cast<uint32_t>(static_cast<unsigned char>(padded[i + 3])) << 24);
    }
    words.insert(words.begin(), static_cast<uint32_t>((words.size() + 1) << 16) | opcode);
    return words;
}

std::vector<uint32_t> Header() {
    return {0x07230203u, 0x00010300u, 0, 100, 0};
}

void Append(std::vector<uint32_t>& to, const std::vector<uint32_t>& words) {
    to.insert(to.end(), words.begin(), words.end());
}

// A module with the given instructions after the header of `s`.
std::vector<uint32_t> With(const Spirv& s, const std::vector<std::vector<uint32_t>>& extra) {
    std::vector<uint32_t> words = s.Words();
    for (const auto& op : extra) {
        Append(words, op);
    }
    return words;
}

std::vector<uint32_t> Name(uint32_t id, const std::string& name) {
    return StringOp(5, {id}, name);
}

std::vector<uint32_t> EntryPoint(const std::string& name) {
    return StringOp(15, {5, 1}, name);
}

std::string Describe(const Pass& pass) {
    std::string text = pass.entry + " " + std::to_string(pass.local_x) + "," + std::to_string(pass.local_y) + "," +
                       std::to_string(pass.local_z);
    for (const auto& b : pass.bindings) {
        text += " " + std::to_string(b.binding) + ":" + std::to_string(b.type) + ":" + b.name;
    }
    return text;
}

TEST(Fsr411Reflect, HeaderOnlyModuleHasDefaults) {
    Pass pass;
    ASSERT_EQ(Fsr411::Reflect(Header(), pass), Reflection::Ok);
    EXPECT_EQ(Describe(pass), "main 1,1,1");
}

TEST(Fsr411Reflect, RefusedModules) {
    std::vector<uint32_t> sixteen = Header();
    sixteen.resize(4);
    std::vector<uint32_t> swapped = Header();
    swapped[0] = 0x03022307u;

    std::vector<uint32_t> zero_count = Header();
    Append(zero_count, EntryPoint("main"));
    zero_count.push_back(0x00000000u | 15);
    std::vector<uint32_t> past_end = Header();
    past_end.push_back(3u << 16 | 26);
    past_end.push_back(1);

    // Instructions shorter than the operands the reader takes.
    std::vector<uint32_t> short_image = Header();
    Append(short_image, {7u << 16 | 25, 1, 2, 1, 0, 0, 0});
    std::vector<uint32_t> short_pointer = Header();
    Append(short_pointer, {3u << 16 | 32, 1, 0});
    std::vector<uint32_t> short_variable = Header();
    Append(short_variable, {3u << 16 | 59, 1, 2});
    std::vector<uint32_t> short_binding = Header();
    Append(short_binding, {3u << 16 | 71, 1, 33});
    std::vector<uint32_t> short_local_size = Header();
    Append(short_local_size, {5u << 16 | 16, 5, 17, 8, 8});
    std::vector<uint32_t> zero_width = Header();
    Append(zero_width, {6u << 16 | 16, 5, 17, 0, 8, 1});

    const struct {
        const char* name;
        std::vector<uint32_t> words;
        Reflection result;
    } cases[] = {
        {"sixteen bytes", sixteen, Reflection::NotSpirv},
        {"byte-swapped", swapped, Reflection::NotSpirv},
        {"zero word count after an entry point", zero_count, Reflection::Malformed},
        {"past the end", past_end, Reflection::Malformed},
        {"short OpTypeImage", short_image, Reflection::Malformed},
        {"short OpTypePointer", short_pointer, Reflection::Malformed},
        {"short OpVariable", short_variable, Reflection::Malformed},
        {"Binding without its number", short_binding, Reflection::Malformed},
        {"LocalSize without z", short_local_size, Reflection::Malformed},
        {"local size x 0", zero_width, Reflection::Malformed},
    };
    for (const auto& c : cases) {
        Pass pass;
        EXPECT_EQ(Fsr411::Reflect(c.words, pass), c.result) << c.name;
    }
}

TEST(Fsr411Reflect, EntryPointLocalSizeAndBindings) {
    Spirv s;
    const uint32_t storage = s.Resource(Res::StorageBuffer, 3);
    const uint32_t uniform = s.Resource(Res::UniformBuffer, 1);
    const uint32_t sampled = s.Resource(Res::SampledImage, 0);
    const uint32_t image = s.Resource(Res::StorageImage, 7);
    s.Resource(Res::Sampler, 2);
    // A second variable on binding 3: the first keeps it.
    const uint32_t second = s.Resource(Res::StorageImage, 3);
    // Combined image-samplers are not read.
    const uint32_t combined = s.Resource(Res::Combined, 9);
    // A texel buffer of each kind (Dim Buffer).
    const uint32_t uniform_texel = s.Id();
    s.Op(25, {uniform_texel, 1, 5, 0, 0, 0, 1, 0});
    const uint32_t storage_texel = s.Id();
    s.Op(25, {storage_texel, 1, 5, 0, 0, 0, 2, 0});
    const uint32_t texel_var = s.Variable(s.Op(32, {s.Id(), 0, uniform_texel}), 0);
    s.Decorate(texel_var, 10);
    const uint32_t storage_texel_var = s.Variable(s.Op(32, {s.Id(), 0, storage_texel}), 0);
    s.Decorate(storage_texel_var, 11);
    // An array of images on binding 12, and an undecorated image.
    const uint32_t array = s.Id();
    s.Op(28, {array, uniform_texel, 1});
    s.Decorate(s.Variable(s.Op(32, {s.Id(), 0, array}), 0), 12);
    s.Variable(s.Op(32, {s.Id(), 0, storage_texel}), 0);

    const std::vector<uint32_t> words =
        With(s, {EntryPoint("first"), EntryPoint("fsr411_pass3"), {6u << 16 | 16, 5, 17, 32, 2, 1},
                 Name(storage, "ScratchBuffer_1"), Name(uniform, "cb_1_1"), Name(sampled, "x"),
                 Name(sampled, "a_1b_1"), Name(image, "rw_history_color"), Name(second, "second"),
                 Name(combined, "combined"), Name(texel_var, "_1")});
    Pass pass;
    ASSERT_EQ(Fsr411::Reflect(words, pass), Reflection::Ok);
    EXPECT_EQ(Describe(pass), "fsr411_pass3 32,2,1"
                              " 3:7:ScratchBuffer 1:6:cb_1_1 0:2:a_1b_1 7:3:rw_history_color 2:0:"
                              " 10:4: 11:5:");
}

// The sharpening constants carry the attenuation as a half: ties go to the
// even neighbour, values past the largest half become infinity.
TEST(Fsr411Half, RoundsToNearestEven) {
    const struct {
        float value;
        uint16_t half;
    } cases[] = {
        {1.0f, 0x3C00},
        {0.25f, 0x3400},
        {1.0f + 0x1p-11f, 0x3C00},       // tie, down to even
        {1.0f + 3 * 0x1p-11f, 0x3C02},   // tie, up to even
        {1.0f + 0x1p-11f + 0x1p-20f, 0x3C01},
        {0.37892914f, 0x3610},           // 2^(2 x 0.3 - 2)
        {65520.0f, 0x7C00},
        {0x1p-25f, 0x0000},              // half of the smallest subnormal: tie to 0
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Fsr411::HalfOf(c.value), c.half) << c.value;
    }
}

} // namespace
