/*
 * Turns an output or render size and a model preset into what a caller needs to load and dispatch
 * the model: file names, group counts and a scratch size. The asset set is built from the preset's
 * name and the size's tier, and the other results come from the sizes alone. Functions keep no
 * state between calls, so they can be called in any order. Sizes out of range give null, false or
 * 0; the exposure schedule takes larger sizes as long as its group total fits 32 bits.
 */
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_assets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Indexed by preset, so the order must follow the FFX_FSR4_MODEL_PRESET values.
constexpr const char* kPresetNames[] = {"native", "quality", "balanced", "performance", "ultraperf", "drs"};
constexpr uint32_t kPresetCount = sizeof(kPresetNames) / sizeof(kPresetNames[0]);

bool InOutputRange(uint32_t width, uint32_t height) {
    return width >= 1 && width <= FFX_FSR4_MAX_OUTPUT_WIDTH && height >= 1 && height <= FFX_FSR4_MAX_OUTPUT_HEIGHT;
}

uint32_t CeilDiv(uint32_t a, uint32_t b) {
    return (a + b - 1) / b;
}

// False when the text would need more than the field's 95 characters.
template <typename... Args>
bool FormatName(char (&field)[FFX_FSR4_ASSET_NAME_SIZE], const char* format, Args... args) {
    // snprintf returns the length the whole text needs, even when it cuts it, so 95 passes and 96
    // fails.
    const int n = std::snprintf(field, sizeof(field), format, args...);
    return n >= 0 && n < FFX_FSR4_ASSET_NAME_SIZE;
}

FfxFsr4DispatchSize Groups(uint32_t x, uint32_t y) {
    return {x, y, 1};
}

} // namespace

extern "C" {

const char* ffxFsr4ModelPresetName(FfxFsr4ModelPreset preset) {
    return preset < kPresetCount ? kPresetNames[preset] : "unknown";
}

FfxFsr4ModelPreset ffxFsr4SelectModelPreset(uint32_t render_dimension, uint32_t output_dimension, bool dynamic) {
    if (dynamic) {
        return FFX_FSR4_MODEL_PRESET_DRS;
    }
    if (render_dimension == 0) {
        return FFX_FSR4_MODEL_PRESET_NATIVE;
    }
    const float ratio = static_cast<float>(output_dimension) / static_cast<float>(render_dimension);
    // The limits just under 3, 2 and 1.7 leave room for rounded render sizes: 1080 / 541 is 1.996
    // and still gives performance. The 1.5 limit has no such room, so 1080 / 721 gives native.
    if (ratio >= 2.99f) {
        return FFX_FSR4_MODEL_PRESET_ULTRA_PERFORMANCE;
    }
    if (ratio >= 1.99f) {
        return FFX_FSR4_MODEL_PRESET_PERFORMANCE;
    }
    if (ratio >= 1.69f) {
        return FFX_FSR4_MODEL_PRESET_BALANCED;
    }
    if (ratio >= 1.5f) {
        return FFX_FSR4_MODEL_PRESET_QUALITY;
    }
    return FFX_FSR4_MODEL_PRESET_NATIVE;
}

const char* ffxFsr4V07SelectAssetTier(uint32_t width, uint32_t height) {
    if (!InOutputRange(width, height)) {
        return nullptr;
    }
    if (width > 3840 || height > 2160) {
        return "4320";
    }
    if (width > 1920 || height > 1080) {
        return "2160";
    }
    return "1080";
}

bool ffxFsr4V07BuildAssetSet(FfxFsr4ModelPreset preset, uint32_t width, uint32_t height, FfxFsr4AssetSet* out) {
    if (out == nullptr || preset >= kPresetCount) {
        return false;
    }
    const char* name = ffxFsr4ModelPresetName(preset);
    const char* tier = ffxFsr4V07SelectAssetTier(width, height);
    if (tier == nullptr || std::strcmp(name, "unknown") == 0) {
        return false;
    }
    // Zeroing first keeps the tier terminated, as the copy below leaves its last byte alone. A
    // failure after this line leaves the set partly filled.
    std::memset(out, 0, sizeof(*out));
    out->preset = preset;
    std::memcpy(out->tier, tier, std::min(std::strlen(tier), sizeof(out->tier) - 1));
    // The initializers and weights carry no tier, so one pair serves all sizes of a preset.
    // Quality at 1920 x 1080 names its first file "fsr4_model_v07_i8_quality_1080_pre.spv".
    if (!FormatName(out->pre_pass, "fsr4_model_v07_i8_%s_%s_pre.spv", name, out->tier) ||
        !FormatName(out->post_pass, "fsr4_model_v07_i8_%s_%s_post.spv", name, out->tier) ||
        !FormatName(out->initializers, "fsr4_model_v07_i8_%s_initializers.bin", name) ||
        !FormatName(out->pre_pass_weights, "fsr4_model_v07_i8_%s_pre_weights.bin", name)) {
        return false;
    }
    for (unsigned n = 1; n <= FFX_FSR4_MODEL_PASS_COUNT; ++n) {
        if (!FormatName(out->passes[n - 1], "fsr4_model_v07_i8_%s_%s_pass%u.spv", name, out->tier, n)) {
            return false;
        }
    }
    std::strcpy(out->sharpen_pass, "rcas.spv");
    std::strcpy(out->exposure_pass, "spd_auto_exposure.spv");
    return true;
}

bool ffxFsr4BuildDot4Schedule(uint32_t width, uint32_t height, FfxFsr4Dot4Schedule* out) {
    if (out == nullptr || !InOutputRange(width, height)) {
        return false;
    }
    const uint32_t w8 = CeilDiv(width, 8) * 8;
    const uint32_t h8 = CeilDiv(height, 8) * 8;
    out->width8 = w8;
    out->height8 = h8;
    out->pre_pass = Groups(CeilDiv(w8, 16), CeilDiv(h8, 16));
    // Passes 1 to 12 narrow the image to an eighth and widen it again.
    const FfxFsr4DispatchSize half = Groups(CeilDiv(w8, 128), h8 / 2);
    // These passes use one group per 64 columns and one per row of the reduced image. 1920 x 1080
    // gives 15 x 540 at half, 8 x 270 at a quarter and 4 x 135 at an eighth.
    const FfxFsr4DispatchSize quarter = Groups(CeilDiv(w8, 256), h8 / 4);
    const FfxFsr4DispatchSize eighth = Groups(CeilDiv(w8, 512), h8 / 8);
    // The ninth entry breaks the pattern with 64 x 64 tiles of the full size, 30 x 17 at 1920 x
    // 1080.
    const FfxFsr4DispatchSize passes[FFX_FSR4_MODEL_PASS_COUNT] = {
        half,   half,   quarter, quarter, quarter, eighth, eighth, eighth, Groups(CeilDiv(w8, 64), CeilDiv(h8, 64)),
        quarter, quarter, half,
    };
    std::memcpy(out->passes, passes, sizeof(passes));
    out->post_pass = Groups(CeilDiv(w8, 16), CeilDiv(h8, 16));
    out->sharpen_pass = Groups(CeilDiv(w8, 16), CeilDiv(h8, 16));
    return true;
}

bool ffxFsr4BuildSpdSchedule(uint32_t width, uint32_t height, FfxFsr4SpdSchedule* out) {
    if (out == nullptr || width == 0 || height == 0) {
        return false;
    }
    // In 32 bits the addition could wrap near the largest width, and the product below could
    // overflow.
    const uint64_t groups_x = (uint64_t{width} + 63) / 64;
    const uint64_t groups_y = (uint64_t{height} + 63) / 64;
    const uint64_t total = groups_x * groups_y;
    if (total > UINT32_MAX) {
        return false;
    }
    uint32_t mips = 0;
    for (uint32_t larger = width > height ? width : height; larger > 1 && mips < 12; larger /= 2) {
        ++mips;
    }
    out->groups_x = static_cast<uint32_t>(groups_x);
    out->groups_y = static_cast<uint32_t>(groups_y);
    out->groups_z = 1;
    out->total_groups = static_cast<uint32_t>(total);
    out->mips = mips;
    return true;
}

uint32_t ffxFsr4GetDot4ScratchSize(uint32_t width, uint32_t height) {
    if (!InOutputRange(width, height)) {
        return 0;
    }
    // Both sides must fit, which gives the same limits as the asset tiers.
    if (width <= 1920 && height <= 1080) {
        return 20880256;
    }
    if (width <= 3840 && height <= 2160) {
        return 83232256;
    }
    return 332352256;
}

} // extern "C"
