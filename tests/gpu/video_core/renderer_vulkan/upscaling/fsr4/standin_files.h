// The stand-in model's sixteen modules from the build tree, by shader slot.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "standin_bindings.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_assets.h"

namespace fsr4test {

struct StandinModule {
    std::vector<uint32_t> words;
    std::string entry;
};

inline std::vector<uint32_t> ReadWords(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// The quality preset's files at 1920x1080; an unreadable file gives no words.
inline std::vector<StandinModule> StandinModules(const std::string& dir) {
    FfxFsr4AssetSet set{};
    ffxFsr4V07BuildAssetSet(FFX_FSR4_MODEL_PRESET_QUALITY, 1920, 1080, &set);
    std::vector<std::string> files{set.pre_pass};
    for (const auto& pass : set.passes) {
        files.emplace_back(pass);
    }
    files.insert(files.end(), {set.post_pass, set.sharpen_pass, set.exposure_pass});
    std::vector<StandinModule> modules;
    for (uint32_t slot = 0; slot < files.size(); ++slot) {
        modules.push_back({ReadWords(dir + "/" + files[slot]), ExpectedPass(slot).entry});
    }
    return modules;
}

} // namespace fsr4test
