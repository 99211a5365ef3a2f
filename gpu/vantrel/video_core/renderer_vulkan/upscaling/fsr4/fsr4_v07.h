// The v07 INT8 model layer: it knows the model's passes, its internal
// resources, constant blocks and bindings, and drives the model's Vulkan
// context only through the backend interface record. Plain C records and
// functions exported from the GPU library under their own names.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_vk_context.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FFX_FSR4_V07_CONTEXT_DESC_TYPE 0x10000u
#define FFX_FSR4_V07_DISPATCH_DESC_TYPE 0x10001u
#define FFX_FSR4_V07_QUERY_PHASE_COUNT_TYPE 0x10004u
#define FFX_FSR4_V07_QUERY_JITTER_OFFSET_TYPE 0x10005u

// Results of the layer.
#define FFX_FSR4_V07_OK 0
#define FFX_FSR4_V07_ERROR 1
#define FFX_FSR4_V07_INVALID 6

// The model's resources, in the order creation makes them.
enum {
    FFX_FSR4_V07_SCRATCH = 0,
    FFX_FSR4_V07_INITIALIZERS,
    FFX_FSR4_V07_PREVIOUS_OUTPUT,
    FFX_FSR4_V07_HISTORY_0,
    FFX_FSR4_V07_HISTORY_1,
    FFX_FSR4_V07_PRE_PASS_OUTPUT,
    FFX_FSR4_V07_POST_PASS_OUTPUT,
    FFX_FSR4_V07_EXPOSURE,
    FFX_FSR4_V07_EXPOSURE_COUNTER,
    FFX_FSR4_V07_EXPOSURE_LUMINANCE,
    FFX_FSR4_V07_RESOURCE_COUNT,
};

// The head every chained record starts with.
typedef struct FfxFsr4V07Header {
    uint64_t type;
    const void* next;
} FfxFsr4V07Header;

typedef struct FfxFsr4V07ContextDesc {
    uint64_t type; // 0x10000
    const void* next;
    uint32_t flags;
    uint32_t max_render_width;
    uint32_t max_render_height;
    uint32_t max_output_width;
    uint32_t max_output_height;
} FfxFsr4V07ContextDesc;

typedef struct FfxFsr4V07Context {
    // A byte copy, so the context can stand for the interface.
    FfxFsr4BackendInterface backend;
    uint32_t effect_context;
    uint32_t max_render_width;
    uint32_t max_render_height;
    uint32_t max_output_width;
    uint32_t max_output_height;
    uint32_t flags;
    bool backend_ready;
    uint32_t resources[FFX_FSR4_V07_RESOURCE_COUNT];
    int32_t history_index;
    float previous_pre_exposure;
    bool previous_auto_exposure;
    bool initialized;
} FfxFsr4V07Context;

typedef struct FfxFsr4V07DispatchDesc {
    uint64_t type; // 0x10001
    const void* next;
    VkCommandBuffer command_buffer;
    FfxFsr4Resource color;
    FfxFsr4Resource depth;
    FfxFsr4Resource motion;
    FfxFsr4Resource output;
    float jitter_x;
    float jitter_y;
    float motion_scale_x;
    float motion_scale_y;
    uint32_t render_width;
    uint32_t render_height;
    uint32_t output_width; // 0: the maximum
    uint32_t output_height;
    bool sharpen;
    bool auto_exposure;
    float sharpness;
    float frame_time_ms;
    float pre_exposure; // 0 or less: 1.0
    bool reset;
    float camera_near;
    float camera_far;
    float vertical_fov;
    float view_scale;
} FfxFsr4V07DispatchDesc;

typedef struct FfxFsr4V07QueryPhaseCount {
    uint64_t type; // 0x10004
    const void* next;
    uint32_t output_width;
    uint32_t render_width;
    int32_t* phase_count;
} FfxFsr4V07QueryPhaseCount;

typedef struct FfxFsr4V07QueryJitterOffset {
    uint64_t type; // 0x10005
    const void* next;
    int32_t index;
    int32_t phase_count;
    float* x;
    float* y;
} FfxFsr4V07QueryJitterOffset;

// The one process-wide interface that creation copies; not thread-safe.
void ffxFsr4V07SetBackendInterface(const FfxFsr4BackendInterface* backend);
int32_t ffxFsr4V07CreateContext(FfxFsr4V07Context** out, const FfxFsr4V07ContextDesc* chain, uint32_t flags);
int32_t ffxFsr4V07DestroyContext(FfxFsr4V07Context** handle, void* ignored);
int32_t ffxFsr4V07Dispatch(FfxFsr4V07Context** handle, const FfxFsr4V07DispatchDesc* chain);
int32_t ffxFsr4V07Query(void* ignored, const void* chain);
int32_t ffxFsr4V07Configure(void);
// 0 the previous output, 1 the pre-pass output.
bool ffxFsr4GetDebugResource(FfxFsr4V07Context** handle, uint32_t which, FfxFsr4Resource* out);

#ifdef __cplusplus
} // extern "C"

static_assert(sizeof(FfxFsr4Resource) == 40);
static_assert(offsetof(FfxFsr4V07ContextDesc, flags) == 16);
static_assert(offsetof(FfxFsr4V07DispatchDesc, color) == 24);
static_assert(offsetof(FfxFsr4V07DispatchDesc, jitter_x) == 184);
static_assert(offsetof(FfxFsr4V07QueryPhaseCount, phase_count) == 24);
static_assert(offsetof(FfxFsr4V07QueryJitterOffset, x) == 24);

namespace Vulkan::Fsr4 {
// The first record of `type` in a chain, or null.
inline const void* FindRecord(const void* chain, uint64_t type) {
    for (const void* at = chain; at; at = static_cast<const FfxFsr4V07Header*>(at)->next) {
        if (static_cast<const FfxFsr4V07Header*>(at)->type == type) {
            return at;
        }
    }
    return nullptr;
}
} // namespace Vulkan::Fsr4
#endif
