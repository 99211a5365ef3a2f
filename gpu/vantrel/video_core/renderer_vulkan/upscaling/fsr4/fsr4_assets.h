// The FSR 4 model's files and work sizes: the model presets and their names,
// the asset tier of an output size, the file names of a preset and tier, and
// the dispatch sizes of the model's passes, its exposure pass and the size of
// its scratch buffer. Plain C records and functions exported from the GPU
// library under their own names; all of them are pure.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t FfxFsr4ModelPreset;
enum {
    FFX_FSR4_MODEL_PRESET_NATIVE = 0,
    FFX_FSR4_MODEL_PRESET_QUALITY = 1,
    FFX_FSR4_MODEL_PRESET_BALANCED = 2,
    FFX_FSR4_MODEL_PRESET_PERFORMANCE = 3,
    FFX_FSR4_MODEL_PRESET_ULTRA_PERFORMANCE = 4,
    FFX_FSR4_MODEL_PRESET_DRS = 5,
};

// Required sizes of the two weight files.
#define FFX_FSR4_INITIALIZERS_SIZE 89216u
#define FFX_FSR4_PRE_PASS_WEIGHTS_SIZE 1024u

// The largest output the model is built for.
#define FFX_FSR4_MAX_OUTPUT_WIDTH 7680u
#define FFX_FSR4_MAX_OUTPUT_HEIGHT 4320u

#define FFX_FSR4_MODEL_PASS_COUNT 12
#define FFX_FSR4_ASSET_NAME_SIZE 96

// Every text is NUL-terminated inside its field.
typedef struct FfxFsr4AssetSet {
    uint32_t preset;
    char tier[5];
    char pre_pass[FFX_FSR4_ASSET_NAME_SIZE];
    char passes[FFX_FSR4_MODEL_PASS_COUNT][FFX_FSR4_ASSET_NAME_SIZE];
    char post_pass[FFX_FSR4_ASSET_NAME_SIZE];
    char initializers[FFX_FSR4_ASSET_NAME_SIZE];
    char pre_pass_weights[FFX_FSR4_ASSET_NAME_SIZE];
    char sharpen_pass[FFX_FSR4_ASSET_NAME_SIZE];
    char exposure_pass[FFX_FSR4_ASSET_NAME_SIZE];
} FfxFsr4AssetSet;

typedef struct FfxFsr4DispatchSize {
    uint32_t x;
    uint32_t y;
    uint32_t z;
} FfxFsr4DispatchSize;

// The output size rounded up to multiples of 8 and the work groups of every
// pass but the exposure pass.
typedef struct FfxFsr4Dot4Schedule {
    uint32_t width8;
    uint32_t height8;
    FfxFsr4DispatchSize pre_pass;
    FfxFsr4DispatchSize passes[FFX_FSR4_MODEL_PASS_COUNT];
    FfxFsr4DispatchSize post_pass;
    FfxFsr4DispatchSize sharpen_pass;
} FfxFsr4Dot4Schedule;

// The exposure pass's work groups (64 x 64 pixels each) over the render size.
typedef struct FfxFsr4SpdSchedule {
    uint32_t groups_x;
    uint32_t groups_y;
    uint32_t groups_z;
    uint32_t total_groups;
    uint32_t mips;
} FfxFsr4SpdSchedule;

// "native", "quality", "balanced", "performance", "ultraperf", "drs", else
// "unknown"; never null.
const char* ffxFsr4ModelPresetName(FfxFsr4ModelPreset preset);

// The preset for a ratio output / render (single precision); "drs" when
// dynamic, "native" for a render dimension of 0.
FfxFsr4ModelPreset ffxFsr4SelectModelPreset(uint32_t render_dimension, uint32_t output_dimension, bool dynamic);

// "1080", "2160" or "4320" by output size; null outside 1..7680 x 1..4320.
const char* ffxFsr4V07SelectAssetTier(uint32_t width, uint32_t height);

// The file names of a preset (0 to 5) at an output size.
bool ffxFsr4V07BuildAssetSet(FfxFsr4ModelPreset preset, uint32_t width, uint32_t height, FfxFsr4AssetSet* out);

// The work groups of the model's passes at an output size.
bool ffxFsr4BuildDot4Schedule(uint32_t width, uint32_t height, FfxFsr4Dot4Schedule* out);

// The exposure pass's work groups and mip count at a render size.
bool ffxFsr4BuildSpdSchedule(uint32_t width, uint32_t height, FfxFsr4SpdSchedule* out);

// Bytes of the model's scratch buffer for a largest output size; 0 outside
// 1..7680 x 1..4320.
uint32_t ffxFsr4GetDot4ScratchSize(uint32_t width, uint32_t height);

#ifdef __cplusplus
}

static_assert(sizeof(FfxFsr4ModelPreset) == 4);
static_assert(offsetof(FfxFsr4AssetSet, tier) == 4);
static_assert(offsetof(FfxFsr4AssetSet, pre_pass) == 9);
static_assert(offsetof(FfxFsr4AssetSet, passes) == 105);
static_assert(offsetof(FfxFsr4AssetSet, post_pass) == 1257);
static_assert(offsetof(FfxFsr4AssetSet, initializers) == 1353);
static_assert(offsetof(FfxFsr4AssetSet, pre_pass_weights) == 1449);
static_assert(offsetof(FfxFsr4AssetSet, sharpen_pass) == 1545);
static_assert(offsetof(FfxFsr4AssetSet, exposure_pass) == 1641);
static_assert(sizeof(FfxFsr4AssetSet) == 1740);
static_assert(sizeof(FfxFsr4Dot4Schedule) == 47 * 4);
static_assert(offsetof(FfxFsr4Dot4Schedule, pre_pass) == 8);
static_assert(offsetof(FfxFsr4Dot4Schedule, passes) == 20);
static_assert(offsetof(FfxFsr4Dot4Schedule, post_pass) == 164);
static_assert(offsetof(FfxFsr4Dot4Schedule, sharpen_pass) == 176);
static_assert(sizeof(FfxFsr4SpdSchedule) == 5 * 4);
static_assert(offsetof(FfxFsr4SpdSchedule, total_groups) == 12);
static_assert(offsetof(FfxFsr4SpdSchedule, mips) == 16);
#endif
