// Frame generation: its records are checked, but no frame-generation core
// exists, so no context is ever made.
#include "video_core/renderer_vulkan/upscaling/fsr3/fsr3_layer.h"

namespace {

// Checks the size, dimensions and formats of frame-generation records and answers the context
// calls without doing any work. The validators return a mask of issue bits, zero when nothing was
// found, while the context calls return a result code. Creation ends in an error even for good
// arguments, so Prepare, RecordDispatch and Destroy only sort the pointers they get into null,
// stamped and unstamped.
constexpr uint64_t kFrameGenerationMagic = 0x4653523346474354ull; // "TCGF3RSF"

// The formats the layer has a surface format for.
constexpr VkFormat kKnownFormats[] = {
    VK_FORMAT_R8_UNORM,      VK_FORMAT_R8G8_UNORM,    VK_FORMAT_R8G8B8A8_UNORM,      VK_FORMAT_R16_SNORM,
    VK_FORMAT_R16_SFLOAT,    VK_FORMAT_R16G16_SFLOAT, VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R16G16_SINT,
    VK_FORMAT_R32_SFLOAT,    VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R32_UINT,
};

// The comparison is made on plain integers, so a caller's value that is no VkFormat at all is
// simply not found.
bool Known(uint32_t format) {
    for (const VkFormat known : kKnownFormats) {
        if (format == static_cast<uint32_t>(known)) {
            return true;
        }
    }
    return false;
}

// Relies on each record starting with its own 32-bit size. A null record counts as too small, and
// a larger one passes, so a record with fields added at its end is still accepted.
uint64_t CheckSized(const void* info, uint32_t size) {
    return info == nullptr || *static_cast<const uint32_t*>(info) < size ? FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE : 0;
}

// Whether a caller's pointer carries the context magic.
bool Stamped(const void* context) {
    // Reads the first eight bytes behind the pointer, so callers test for null first and the
    // memory must be readable.
    return *static_cast<const uint64_t*>(context) == kFrameGenerationMagic;
}

// Null arguments are reported before the magic is read. A stamped context gets UNSUPPORTED and an
// unstamped one INVALID; `info` is only tested for null, its size is not looked at.
int32_t Use(const void* context, const void* info) {
    if (context == nullptr || info == nullptr) {
        return FFX_VK_PORTABLE_ERROR_NULL;
    }
    return Stamped(context) ? FFX_VK_PORTABLE_ERROR_UNSUPPORTED : FFX_VK_PORTABLE_ERROR_INVALID;
}

} // namespace

extern "C" uint64_t ffxVkPortableValidateFrameGenerationCreateInfo(const ffxVkPortableFrameGenerationCreateInfo* info) {
    // Returns at once, because the fields read below may lie beyond the end of a shorter record.
    if (CheckSized(info, sizeof(ffxVkPortableFrameGenerationCreateInfo)) != 0) {
        return FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE;
    }
    // The sizes follow the upscaler's rules.
    const ffxVkPortableUpscaleCreateInfo sizes{sizeof(ffxVkPortableUpscaleCreateInfo), info->flags,
                                               info->max_render_width,                info->max_render_height,
                                               info->max_output_width,                info->max_output_height};
    // Issues add up: a bad size and an unknown format are both reported in one answer. Either
    // format being unknown sets the same bit, so the caller cannot tell which one it was.
    uint64_t issues = ffxVkPortableValidateUpscaleCreateInfo(&sizes);
    if (!Known(info->back_buffer_format) || !Known(info->hud_format)) {
        issues |= FFX_VK_PORTABLE_ISSUE_RESOURCE_FORMAT;
    }
    return issues;
}

extern "C" uint64_t ffxVkPortableValidateFrameGenerationPrepareInfo(const void* prepare_info) {
    return CheckSized(prepare_info, FFX_VK_PORTABLE_FRAME_GENERATION_PREPARE_INFO_SIZE);
}

extern "C" uint64_t ffxVkPortableValidateFrameGenerationDispatchInfo(const void* dispatch_info) {
    return CheckSized(dispatch_info, FFX_VK_PORTABLE_FRAME_GENERATION_DISPATCH_INFO_SIZE);
}

extern "C" int32_t ffxVkPortableFrameGenerationContextCreate(const ffxVkPortableDevice* device,
                                                             const ffxVkPortableFrameGenerationCreateInfo* create_info,
                                                             ffxVkPortableFrameGenerationContext** context) {
    if (context == nullptr) {
        return FFX_VK_PORTABLE_ERROR_NULL;
    }
    *context = nullptr;
    // The output was cleared just above, so on this and every later return the caller holds null
    // rather than an old handle.
    if (device == nullptr || create_info == nullptr) {
        return FFX_VK_PORTABLE_ERROR_NULL;
    }
    if (device->size < sizeof(ffxVkPortableDevice) ||
        create_info->size < sizeof(ffxVkPortableFrameGenerationCreateInfo)) {
        return FFX_VK_PORTABLE_ERROR_SIZE;
    }
    return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
}

extern "C" int32_t ffxVkPortableFrameGenerationContextPrepare(ffxVkPortableFrameGenerationContext* context,
                                                              const void* prepare_info) {
    return Use(context, prepare_info);
}

extern "C" int32_t ffxVkPortableFrameGenerationContextRecordDispatch(ffxVkPortableFrameGenerationContext* context,
                                                                     const void* dispatch_info) {
    return Use(context, dispatch_info);
}

extern "C" int32_t ffxVkPortableFrameGenerationContextDestroy(ffxVkPortableFrameGenerationContext* context) {
    // Destroying null succeeds, so a caller can pass on the null that a failed creation left it.
    if (context == nullptr) {
        return FFX_VK_PORTABLE_OK;
    }
    return Stamped(context) ? FFX_VK_PORTABLE_ERROR_UNSUPPORTED : FFX_VK_PORTABLE_ERROR_INVALID;
}
