// Lays out the stand-in model in a directory: the compiled passes under the
// names of every preset and tier (the same modules under every name), the
// sharpening and exposure passes, and each preset's two weight files holding
// the pattern the passes check.
// Usage: make_standins MODULE_DIR OUTPUT_DIR
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "standin_pattern.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_assets.h"

namespace {

namespace fs = std::filesystem;

// Replaces an existing target, so the tool can be run again over the same directory. The
// error_code form keeps a missing module from throwing: it is reported and returned as false, and
// main can go on with the other files.
bool Copy(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        std::fprintf(stderr, "make_standins: %s -> %s: %s\n", from.c_str(), to.c_str(), ec.message().c_str());
        return false;
    }
    return true;
}

template <typename Word>
bool WriteWords(const fs::path& to, uint32_t count, Word word) {
    std::vector<unsigned char> bytes;
    bytes.reserve(count * 4u);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t w = word(i);
        for (int b = 0; b < 4; ++b) {
            // Lowest byte first, whatever the byte order of the host: 0x11223344 is written as 44
            // 33 22 11.
            bytes.push_back(static_cast<unsigned char>(w >> (8 * b)));
        }
    }
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // One test covers both open and write, because a stream that failed to open stays in the
    // failed state and the write does nothing.
    if (!out) {
        std::fprintf(stderr, "make_standins: cannot write %s\n", to.c_str());
        return false;
    }
    return true;
}

} // namespace

// Exits with 2 for wrong usage, 1 if a directory, asset set or file failed, and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_standins MODULE_DIR OUTPUT_DIR\n");
        return 2;
    }
    const fs::path modules = argv[1];
    const fs::path out = argv[2];
    std::error_code ec;
    fs::create_directories(out, ec);
    if (ec) {
        std::fprintf(stderr, "make_standins: %s: %s\n", out.c_str(), ec.message().c_str());
        return 1;
    }
    // The pattern's word counts must match the file sizes given in the asset header, at four bytes
    // a word. A mismatch stops the build instead of producing weight files of the wrong length.
    static_assert(KW_FSR4_INITIALIZER_WORDS * 4u == FFX_FSR4_INITIALIZERS_SIZE);
    static_assert(KW_FSR4_WEIGHT_WORDS * 4u == FFX_FSR4_PRE_PASS_WEIGHTS_SIZE);

    // One output size of each tier.
    const uint32_t tier_sizes[][2] = {{1920, 1080}, {3840, 2160}, {7680, 4320}};
    bool ok = true;
    for (FfxFsr4ModelPreset preset = FFX_FSR4_MODEL_PRESET_NATIVE; preset <= FFX_FSR4_MODEL_PRESET_DRS; ++preset) {
        FfxFsr4AssetSet set{};
        for (const auto& size : tier_sizes) {
            if (!ffxFsr4V07BuildAssetSet(preset, size[0], size[1], &set)) {
                std::fprintf(stderr, "make_standins: no asset set for preset %u\n", preset);
                return 1;
            }
            // The call stands to the right of &=, so it runs even when ok is already false. One
            // run therefore reports every file that fails.
            ok &= Copy(modules / "pre.spv", out / set.pre_pass);
            for (unsigned n = 1; n <= FFX_FSR4_MODEL_PASS_COUNT; ++n) {
                // Module names count from 1 and the array from 0, so pass1.spv goes to passes[0].
                ok &= Copy(modules / ("pass" + std::to_string(n) + ".spv"), out / set.passes[n - 1]);
            }
            ok &= Copy(modules / "post.spv", out / set.post_pass);
        }
        // The weights are written once per preset, outside the size loop, under the names set
        // holds from the last tier size.
        ok &= WriteWords(out / set.initializers, KW_FSR4_INITIALIZER_WORDS,
                         [](uint32_t i) { return KW_FSR4_INITIALIZER_WORD(i); });
        ok &= WriteWords(out / set.pre_pass_weights, KW_FSR4_WEIGHT_WORDS,
                         [](uint32_t i) { return KW_FSR4_WEIGHT_WORD(i); });
        // The sharpening and exposure passes are laid out only once, under the names in the first
        // preset's asset set.
        if (preset == FFX_FSR4_MODEL_PRESET_NATIVE) {
            ok &= Copy(modules / "rcas.spv", out / set.sharpen_pass);
            ok &= Copy(modules / "spd_auto_exposure.spv", out / set.exposure_pass);
        }
    }
    return ok ? 0 : 1;
}
