// The v07 model's context: its creation over the backend interface, the
// model's resources made once for the maximum sizes, their first clears,
// destruction and the debug view of two of its images.
#include <cstdlib>
#include <cstring>

#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_assets.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_v07.h"

namespace {

// Creates a model context around a private copy of the backend interface, and from then on calls
// the backend only through that copy. Creation validates the sizes, opens a backend context, makes
// the resources and schedules their first clears, undoing its work if a step fails. The scheduled
// clears are not executed here; dispatch makes that call. This pointer is borrowed, so the record
// must stay valid for as long as contexts may be created, while existing contexts no longer depend
// on it.
const FfxFsr4BackendInterface* g_backend = nullptr;

FfxFsr4BackendInterface* Backend(FfxFsr4V07Context& c) {
    return &c.backend;
}

// Rounds up without the overflow that adding by - 1 first could cause: 1080 by 16 gives 67 + 1 =
// 68.
uint32_t CeilDiv(uint32_t value, uint32_t by) {
    return value / by + (value % by != 0);
}

FfxFsr4GpuJob ClearJob(uint32_t id, float r) {
    FfxFsr4GpuJob job{};
    job.kind = FFX_FSR4_JOB_CLEAR;
    job.resource_id = id;
    job.color[0] = r;
    return job;
}

// Makes the ten resources in their table order and queues their first clears.
bool CreateModelResources(FfxFsr4V07Context& c) {
    FfxFsr4BackendInterface* b = Backend(c);
    const uint32_t scratch_size = ffxFsr4GetDot4ScratchSize(c.max_output_width, c.max_output_height);
    size_t initializers_size = 0;
    const void* initializers = ffxFsr4VkGetModelInitializer(b, &initializers_size);
    // A scratch size of 0 counts as failure, and the initializers must have a size that fits in 32
    // bits.
    if (scratch_size == 0 || !initializers || initializers_size == 0 || initializers_size > 0xFFFFFFFFu) {
        return false;
    }
    const uint32_t ow = c.max_output_width, oh = c.max_output_height;
    // The rows must keep the order of the resource enum, because one index selects both the row
    // and the id it fills. The first two rows have a byte size and no extent; the others are
    // images.
    const FfxFsr4ResourceCreateDesc descs[FFX_FSR4_V07_RESOURCE_COUNT] = {
        {0, 0, 0, 0, nullptr, scratch_size},
        {0, 0, 0, 0, initializers, initializers_size},
        {2, FFX_FSR4_FORMAT_R16G16B16A16_SFLOAT, ow, oh, nullptr, 0},
        {2, FFX_FSR4_FORMAT_R8G8B8A8_UNORM, ow, oh, nullptr, 0},
        {2, FFX_FSR4_FORMAT_R8G8B8A8_UNORM, ow, oh, nullptr, 0},
        {2, FFX_FSR4_FORMAT_R16G16B16A16_SFLOAT, ow, oh, nullptr, 0},
        {2, FFX_FSR4_FORMAT_R16G16B16A16_SFLOAT, ow, oh, nullptr, 0},
        {2, FFX_FSR4_FORMAT_R32_SFLOAT, 2, 1, nullptr, 0},
        {2, FFX_FSR4_FORMAT_R32_UINT, 1, 1, nullptr, 0},
        {2, FFX_FSR4_FORMAT_R32_SFLOAT, CeilDiv(c.max_render_width, 16), CeilDiv(c.max_render_height, 16), nullptr,
         0},
    };
    // Resources already made are not released here on failure; the caller destroys the whole
    // backend context instead.
    for (uint32_t i = 0; i < FFX_FSR4_V07_RESOURCE_COUNT; ++i) {
        if (c.backend.CreateResource(b, &descs[i], c.effect_context, &c.resources[i]) != 0) {
            return false;
        }
    }
    // The scratch buffer, the initializers and the luminance image get no clear.
    const uint32_t zeroed[] = {FFX_FSR4_V07_PREVIOUS_OUTPUT,   FFX_FSR4_V07_HISTORY_0,
                               FFX_FSR4_V07_HISTORY_1,         FFX_FSR4_V07_PRE_PASS_OUTPUT,
                               FFX_FSR4_V07_POST_PASS_OUTPUT,  FFX_FSR4_V07_EXPOSURE_COUNTER};
    for (const uint32_t r : zeroed) {
        const FfxFsr4GpuJob job = ClearJob(c.resources[r], 0.0f);
        if (c.backend.ScheduleGpuJob(b, &job) != 0) {
            return false;
        }
    }
    // Exposure starts at 1, not 0, because frames without auto exposure sample this image without
    // writing it first.
    const FfxFsr4GpuJob exposure = ClearJob(c.resources[FFX_FSR4_V07_EXPOSURE], 1.0f);
    return c.backend.ScheduleGpuJob(b, &exposure) == 0;
}

} // namespace

extern "C" {

void ffxFsr4V07SetBackendInterface(const FfxFsr4BackendInterface* backend) {
    g_backend = backend;
}

// The last parameter is ignored; the flags kept are those of the record. `out` is written only on
// success.
int32_t ffxFsr4V07CreateContext(FfxFsr4V07Context** out, const FfxFsr4V07ContextDesc* chain, uint32_t) {
    if (!out || !chain) {
        return FFX_FSR4_V07_INVALID;
    }
    if (!g_backend) {
        return FFX_FSR4_V07_ERROR;
    }
    const auto* desc = static_cast<const FfxFsr4V07ContextDesc*>(
        Vulkan::Fsr4::FindRecord(chain, FFX_FSR4_V07_CONTEXT_DESC_TYPE));
    if (!desc) {
        return FFX_FSR4_V07_INVALID;
    }
    if (desc->max_render_width == 0 || desc->max_render_height == 0 || desc->max_output_width == 0 ||
        desc->max_output_width > FFX_FSR4_MAX_OUTPUT_WIDTH || desc->max_output_height == 0 ||
        desc->max_output_height > FFX_FSR4_MAX_OUTPUT_HEIGHT) {
        return FFX_FSR4_V07_INVALID;
    }
    auto* c = static_cast<FfxFsr4V07Context*>(std::calloc(1, sizeof(FfxFsr4V07Context)));
    if (!c) {
        return FFX_FSR4_V07_ERROR;
    }
    std::memcpy(&c->backend, g_backend, sizeof(c->backend));
    c->max_render_width = desc->max_render_width;
    c->max_render_height = desc->max_render_height;
    c->max_output_width = desc->max_output_width;
    c->max_output_height = desc->max_output_height;
    c->flags = desc->flags;
    c->backend_ready = true;
    if (!c->backend.CreateBackendContext ||
        c->backend.CreateBackendContext(Backend(*c), FFX_FSR4_EFFECT, nullptr, &c->effect_context) != 0) {
        std::free(c);
        return FFX_FSR4_V07_ERROR;
    }
    if (!CreateModelResources(*c)) {
        // Must come before the free, since the interface being called lives inside the context.
        c->backend.DestroyBackendContext(Backend(*c), c->effect_context);
        std::free(c);
        return FFX_FSR4_V07_ERROR;
    }
    // The first frame therefore reads history 0 and writes history 1.
    c->history_index = 0;
    c->previous_pre_exposure = 1.0f;
    c->previous_auto_exposure = false;
    c->initialized = true;
    *out = c;
    return FFX_FSR4_V07_OK;
}

// Clears the caller's handle, so a second call through it returns FFX_FSR4_V07_INVALID instead of
// freeing twice.
int32_t ffxFsr4V07DestroyContext(FfxFsr4V07Context** handle, void*) {
    if (!handle || !*handle) {
        return FFX_FSR4_V07_INVALID;
    }
    FfxFsr4V07Context* c = *handle;
    if (c->backend_ready) {
        c->backend.DestroyBackendContext(Backend(*c), c->effect_context);
    }
    std::free(c);
    *handle = nullptr;
    return FFX_FSR4_V07_OK;
}

// Combines two backend answers: the description supplies the fields and the resource supplies the
// handle. `out` may already be written when the result is false because the handle or a dimension
// is 0.
bool ffxFsr4GetDebugResource(FfxFsr4V07Context** handle, uint32_t which, FfxFsr4Resource* out) {
    if (!handle || !*handle || !out || which > 1 || !(*handle)->backend_ready || !(*handle)->initialized) {
        return false;
    }
    FfxFsr4V07Context& c = **handle;
    const uint32_t id = c.resources[which == 0 ? FFX_FSR4_V07_PREVIOUS_OUTPUT : FFX_FSR4_V07_PRE_PASS_OUTPUT];
    const FfxFsr4Resource resource = c.backend.GetResource(Backend(c), id);
    *out = c.backend.GetResourceDescription(Backend(c), id);
    out->handle = resource.handle;
    return out->handle != 0 && out->width != 0 && out->height != 0;
}

// Accepts the call and changes nothing.
int32_t ffxFsr4V07Configure(void) {
    return FFX_FSR4_V07_OK;
}

} // extern "C"
