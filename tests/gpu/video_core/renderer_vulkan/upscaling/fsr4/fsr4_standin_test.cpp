// The stand-in model in the build tree: every file of every preset and tier,
// the weight files at their exact sizes and with the pattern the passes
// check, and every module valid (spirv-val), with its entry point and with
// exactly the resources each pass is meant to bind, each on a binding of
// the model's binding plan with that binding's descriptor type.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "process.h"
#include "standin_bindings.h"
#include "standin_pattern.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_assets.h"

namespace {

namespace fs = std::filesystem;

const fs::path kDir = FSR4_STANDIN_DIR;

// A path that cannot be opened gives an empty vector, not an error, so callers check the size
// before they index the result.
std::vector<unsigned char> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Up to three bytes past the last full word are dropped: 10 bytes give 2 words. The copy keeps the
// host's byte order, so the values match the file's little-endian words on a little-endian host.
std::vector<uint32_t> Words(const std::vector<unsigned char>& bytes) {
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

struct Module {
    std::string entry;
    // Starts at a value no execution model has, so a module without an entry point cannot pass for
    // a compute shader.
    uint32_t execution_model = UINT32_MAX;
    std::map<uint32_t, Kind> bindings; // binding number -> descriptor type
    bool push_constants = false;
    // Also set when a variable has a binding but no descriptor set decoration.
    bool set_other_than_0 = false;
    bool duplicate_binding = false;
};

// Just enough of the module to see its entry point and its resources.
Module Reflect(const std::vector<uint32_t>& w) {
    Module m;
    // These maps are keyed by SPIR-V result id. A module lists decorations ahead of the types and
    // variables they apply to, so the walk only collects, and the join by id waits until the walk
    // is over.
    std::map<uint32_t, uint32_t> binding, set, pointee, element, sampled, var_type, var_class;
    std::map<uint32_t, int> type_kind; // 1 image, 2 sampler, 3 sampled image, 4 array, 5 struct, 6 pointer
    std::set<uint32_t> buffer_block;
    // The first five words are the SPIR-V header; instructions start after them.
    for (size_t i = 5; i < w.size();) {
        // The high half is the instruction's length in words, this word included, and the low half
        // its opcode. 0x00040047 is a four-word OpDecorate (71).
        const uint32_t count = w[i] >> 16, op = w[i] & 0xFFFF;
        // A length of 0 would keep the loop on the same word for good, and one past the end would
        // let the cases below read outside the vector.
        if (count == 0 || i + count > w.size()) {
            ADD_FAILURE() << "malformed instruction at word " << i;
            return m;
        }
        const uint32_t* in = &w[i];
        switch (op) {
        case 15: // OpEntryPoint
            m.execution_model = in[1];
            // SPIR-V packs a literal string into words with its terminating nul, lowest byte
            // first, so it can be read in place as a C string.
            m.entry = reinterpret_cast<const char*>(&in[3]);
            break;
        // OpTypeImage. Word 7 is its Sampled operand: 1 for an image read through a sampler, 2 for
        // a storage image.
        case 25: type_kind[in[1]] = 1; sampled[in[1]] = in[7]; break;
        case 26: type_kind[in[1]] = 2; break;
        case 27: type_kind[in[1]] = 3; break;
        // OpTypeArray and OpTypeRuntimeArray both hold their element type in word 2.
        case 28: case 29: type_kind[in[1]] = 4; element[in[1]] = in[2]; break;
        case 30: type_kind[in[1]] = 5; break;
        case 32: type_kind[in[1]] = 6; pointee[in[1]] = in[3]; break;
        // OpVariable: word 1 is its pointer type, word 2 its own id, word 3 its storage class.
        case 59: var_type[in[2]] = in[1]; var_class[in[2]] = in[3]; break;
        case 71: // OpDecorate
            // Decorations 33, 34 and 3 are Binding, DescriptorSet and BufferBlock. The first two
            // sit on the variable, but BufferBlock sits on the struct type, which is why it is
            // looked up by `base` later.
            if (in[2] == 33) binding[in[1]] = in[3];
            if (in[2] == 34) set[in[1]] = in[3];
            if (in[2] == 3) buffer_block.insert(in[1]);
            break;
        default: break;
        }
        i += count;
    }
    for (const auto& [id, storage] : var_class) {
        if (storage == 9) { // PushConstant
            m.push_constants = true;
        }
        // Variables without a binding, such as built-in inputs, are not descriptors.
        if (!binding.contains(id)) {
            continue;
        }
        if (!set.contains(id) || set[id] != 0) {
            m.set_other_than_0 = true;
        }
        // From the variable's pointer type to what it points at, then through nested arrays, so an
        // array of images is classed as its element is.
        uint32_t base = pointee[var_type[id]];
        while (type_kind[base] == 4) {
            base = element[base];
        }
        Kind kind = Kind::Other;
        // Storage buffers come in two forms: storage class 12 (StorageBuffer), or the older class
        // 2 (Uniform) with a BufferBlock struct. The second must be tested before the plain
        // Uniform case, which would take it for a uniform buffer.
        if (storage == 12 || (storage == 2 && buffer_block.contains(base))) {
            kind = Kind::StorageBuffer;
        } else if (storage == 2) {
            kind = Kind::UniformBuffer;
        } else if (storage == 0 && type_kind[base] == 2) {
            kind = Kind::Sampler;
        } else if (storage == 0 && type_kind[base] == 1 && sampled[base] == 1) {
            kind = Kind::SampledImage;
        } else if (storage == 0 && type_kind[base] == 1 && sampled[base] == 2) {
            kind = Kind::StorageImage;
        }
        // The map keeps the first kind seen for a number; a second variable on it only raises the
        // flag.
        if (!m.bindings.emplace(binding[id], kind).second) {
            m.duplicate_binding = true;
        }
    }
    return m;
}

// The binding plan every pass must keep to; slot 1 to 12 are model passes.
bool InPlan(uint32_t slot, uint32_t b, Kind kind) {
    const bool model = slot >= 1 && slot <= 12;
    if (model) {
        return kind == Kind::StorageBuffer && b <= 3;
    }
    switch (kind) {
    case Kind::SampledImage: return b <= 20;
    // Binding 32 changes type with the slot: a storage image for slot 14, a storage buffer for the
    // other slots outside the model passes.
    case Kind::StorageImage: return b >= 21 && b <= 33 && (b != 32 || slot == 14);
    case Kind::StorageBuffer: return b == 32 && slot != 14;
    case Kind::UniformBuffer: return b == 34 || b == 43;
    case Kind::Sampler: return b == 35;
    default: return false;
    }
}

struct Named {
    std::string name;
    uint32_t slot;
};

// Fourteen modules for each preset and size, slots 0 to 13, after the two that do not depend on
// either.
std::vector<Named> AllModules() {
    std::vector<Named> all = {{"rcas.spv", 14}, {"spd_auto_exposure.spv", 15}};
    const uint32_t sizes[][2] = {{1920, 1080}, {3840, 2160}, {7680, 4320}};
    for (uint32_t preset = 0; preset <= 5; ++preset) {
        for (const auto& size : sizes) {
            FfxFsr4AssetSet set{};
            // EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
            // function that returns one.
            EXPECT_TRUE(ffxFsr4V07BuildAssetSet(preset, size[0], size[1], &set));
            all.push_back({set.pre_pass, 0});
            for (uint32_t n = 1; n <= 12; ++n) {
                all.push_back({set.passes[n - 1], n});
            }
            all.push_back({set.post_pass, 13});
        }
    }
    return all;
}

TEST(Fsr4Standin, EveryPresetAndTierHasItsFilesAndTheWeightsTheirPattern) {
    const std::vector<Named> modules = AllModules();
    EXPECT_EQ(modules.size(), 2u + 6 * 3 * 14);
    for (const Named& m : modules) {
        EXPECT_TRUE(fs::is_regular_file(kDir / m.name)) << m.name;
    }
    // The tier's names hold the same modules.
    EXPECT_EQ(ReadFile(kDir / "fsr4_model_v07_i8_native_1080_pass7.spv"),
              ReadFile(kDir / "fsr4_model_v07_i8_drs_4320_pass7.spv"));
    for (uint32_t preset = 0; preset <= 5; ++preset) {
        FfxFsr4AssetSet set{};
        ASSERT_TRUE(ffxFsr4V07BuildAssetSet(preset, 1920, 1080, &set));
        const std::vector<uint32_t> init = Words(ReadFile(kDir / set.initializers));
        const std::vector<uint32_t> weights = Words(ReadFile(kDir / set.pre_pass_weights));
        // 89216 bytes are 22304 words and 1024 bytes are 256.
        EXPECT_EQ(fs::file_size(kDir / set.initializers), 89216u) << set.initializers;
        EXPECT_EQ(fs::file_size(kDir / set.pre_pass_weights), 1024u) << set.pre_pass_weights;
        ASSERT_EQ(init.size(), KW_FSR4_INITIALIZER_WORDS);
        ASSERT_EQ(weights.size(), KW_FSR4_WEIGHT_WORDS);
        // ASSERT ends the test at the first wrong word instead of reporting thousands.
        for (uint32_t i = 0; i < init.size(); ++i) {
            ASSERT_EQ(init[i], KW_FSR4_INITIALIZER_WORD(i)) << set.initializers << " word " << i;
        }
        for (uint32_t i = 0; i < weights.size(); ++i) {
            ASSERT_EQ(weights[i], KW_FSR4_WEIGHT_WORD(i)) << set.pre_pass_weights << " word " << i;
        }
    }
    // Little-endian words: the first bytes of the initializers.
    const std::vector<unsigned char> bytes = ReadFile(kDir / "fsr4_model_v07_i8_quality_initializers.bin");
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(bytes[0], 0x54);
    EXPECT_EQ(bytes[3], 0x49);
}

TEST(Fsr4Standin, EveryModulePassesSpirvValWithItsEntryPointAndBindings) {
    for (const Named& named : AllModules()) {
        SCOPED_TRACE(named.name);
        const fs::path path = kDir / named.name;
        const std::vector<unsigned char> bytes = ReadFile(path);
        // The five header words; Reflect starts behind them, and words[0] is read below.
        ASSERT_GE(bytes.size(), 20u);
        ASSERT_EQ(bytes.size() % 4, 0u);
        const std::vector<uint32_t> words = Words(bytes);
        // The SPIR-V magic number. A file in the other byte order stops here, before Reflect would
        // misread it.
        ASSERT_EQ(words[0], 0x07230203u);

        const kwtest::Result r = kwtest::run({SPIRV_VAL, "--target-env", "vulkan1.3", path.string()});
        EXPECT_EQ(r.status, 0) << r.out << r.err;

        const Module m = Reflect(words);
        const StandinPass expected = ExpectedPass(named.slot);
        EXPECT_EQ(m.execution_model, 5u) << "GLCompute";
        EXPECT_EQ(m.entry, expected.entry);
        EXPECT_FALSE(m.push_constants);
        EXPECT_FALSE(m.set_other_than_0);
        EXPECT_FALSE(m.duplicate_binding);
        for (const auto& [b, kind] : m.bindings) {
            EXPECT_TRUE(InPlan(named.slot, b, kind)) << "binding " << b << " kind " << int(kind);
            EXPECT_FALSE(b >= 36 && b <= 42) << "binding " << b;
        }
        // InPlan allows a pass to leave bindings out; this equality also catches a missing one.
        EXPECT_EQ(m.bindings, expected.bindings);
    }
}

} // namespace
