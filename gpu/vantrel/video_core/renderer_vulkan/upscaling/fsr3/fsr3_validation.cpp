// The checks of create and dispatch descriptions, as issue bits, and the
// issues' names.
#include <cmath>
#include <iterator>

#include "video_core/renderer_vulkan/upscaling/fsr3/fsr3_layer.h"

namespace Vulkan::Fsr3 {
namespace {

// Turns a description into a 64-bit mask in which each problem sets a bit and 0 means none was
// found. The create check stops at its first problem group, while the dispatch check adds that
// result to the masks of the size, resource and value checks, so one call can report several
// problems at once. Structure sizes are compared before the other fields are read, because a
// caller built against a smaller structure may not have them. Nothing is kept between calls, and
// the name lookup only turns a single bit into text.
bool Finite(float value) {
    return std::isfinite(value);
}

// The render and upscale sizes against the create info's maximums.
uint64_t CheckSizes(const ffxVkPortableUpscaleCreateInfo& create, const ffxVkPortableUpscaleDispatchInfo& info) {
    // The two zero branches still compare the other side with its maximum, so an empty width does
    // not hide a height that is too large. With 0x2000 against a maximum of 1920x1080 both the
    // zero-extent and the render-size bits are set.
    uint64_t issues = 0;
    const uint32_t w = info.render_width, h = info.render_height;
    const uint32_t uw = info.upscale_width, uh = info.upscale_height;
    if (w == 0) {
        issues |= FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT;
        if (create.max_render_height < h) {
            issues |= FFX_VK_PORTABLE_ISSUE_RENDER_SIZE;
        }
    }
    if (h == 0) {
        issues |= FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT;
        if (create.max_render_width < w) {
            issues |= FFX_VK_PORTABLE_ISSUE_RENDER_SIZE;
        }
    }
    if (w != 0 && h != 0) {
        if (uw == 0 || uh == 0) {
            issues |= FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT;
        }
        if (w > create.max_render_width || h > create.max_render_height) {
            issues |= FFX_VK_PORTABLE_ISSUE_RENDER_SIZE;
        }
    }
    // Stands outside the branches above, so an oversized output is reported even when the render
    // size is zero.
    if (uw > create.max_output_width || uh > create.max_output_height) {
        issues |= FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE;
    }
    return issues;
}

uint64_t CheckResources(const ffxVkPortableUpscaleDispatchInfo& info) {
    const uint32_t w = info.render_width, h = info.render_height;
    // These four are required: a null image in one of them gives an issue. The output alone is
    // measured against the upscale size and needs storage usage, because it is written rather than
    // sampled.
    uint64_t issues = CheckResource(info.color, w, h, VK_IMAGE_USAGE_SAMPLED_BIT) |
                      CheckResource(info.depth, w, h, VK_IMAGE_USAGE_SAMPLED_BIT) |
                      CheckResource(info.motion_vectors, w, h, VK_IMAGE_USAGE_SAMPLED_BIT) |
                      CheckResource(info.output, info.upscale_width, info.upscale_height, VK_IMAGE_USAGE_STORAGE_BIT);
    // Holds a reference into the dispatch info, so the table below must not outlive the call.
    struct Optional {
        const ffxVkPortableResource& resource;
        uint32_t width, height;
    };
    const Optional optional[] = {
        {info.exposure, 1, 1},
        {info.reactive_mask, w, h},
        {info.transparency_and_composition_mask, w, h},
    };
    for (const Optional& o : optional) {
        // The size is tested before the image handle is read. A null image means the optional
        // input is not supplied and passes, but its structure size must be filled in even then.
        if (o.resource.size < sizeof(ffxVkPortableResource)) {
            issues |= FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE;
        } else if (o.resource.image != VK_NULL_HANDLE) {
            issues |= CheckResource(o.resource, o.width, o.height, VK_IMAGE_USAGE_SAMPLED_BIT);
        }
    }
    return issues;
}

uint64_t CheckValues(const ffxVkPortableUpscaleCreateInfo& create, const ffxVkPortableUpscaleDispatchInfo& info) {
    uint64_t issues = 0;
    if (!Finite(info.jitter_offset_x) || !Finite(info.jitter_offset_y) || !Finite(info.motion_vector_scale_x) ||
        !Finite(info.motion_vector_scale_y) || !Finite(info.frame_time_delta) || !Finite(info.pre_exposure) ||
        !Finite(info.sharpness)) {
        issues |= FFX_VK_PORTABLE_ISSUE_NON_FINITE;
    }
    // Comparisons with NaN are false, so a NaN frame time sets only the non-finite bit above,
    // while negative infinity sets both. The checks below behave in the same way.
    if (info.frame_time_delta <= 0.0f) {
        issues |= FFX_VK_PORTABLE_ISSUE_FRAME_TIME;
    }
    if (info.pre_exposure <= 0.0f) {
        issues |= FFX_VK_PORTABLE_ISSUE_PRE_EXPOSURE;
    }
    if (info.sharpness < 0.0f || info.sharpness > 1.0f) {
        issues |= FFX_VK_PORTABLE_ISSUE_SHARPNESS;
    }
    const float near = info.camera_near, far = info.camera_far;
    const float fov = info.camera_fov_angle_vertical, meters = info.view_space_to_meters_factor;
    if (!Finite(near) || !Finite(far) || !Finite(fov) || !Finite(meters)) {
        issues |= FFX_VK_PORTABLE_ISSUE_NON_FINITE;
    }
    const bool infinite = (create.flags & FFX_VK_PORTABLE_FLAG_INFINITE_DEPTH) != 0;
    // The vertical angle is in radians and must lie strictly between 0 and pi. The near plane must
    // be closer than the far one unless the create flags ask for infinite depth: 0.1 and 0.1 fail
    // without that flag and pass with it.
    if (near <= 0.0f || fov <= 0.0f || fov >= 3.1415927f || meters <= 0.0f || (!infinite && near >= far)) {
        issues |= FFX_VK_PORTABLE_ISSUE_CAMERA;
    }
    return issues;
}

} // namespace

uint64_t CheckResource(const ffxVkPortableResource& r, uint32_t width, uint32_t height, uint32_t usage) {
    // Returns at once, since the remaining fields may lie beyond the structure the caller
    // provided.
    if (r.size < sizeof(ffxVkPortableResource)) {
        return FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE;
    }
    uint64_t issues = 0;
    if (r.image == VK_NULL_HANDLE) {
        issues |= FFX_VK_PORTABLE_ISSUE_NULL_HANDLE;
    }
    if (r.format == VK_FORMAT_UNDEFINED) {
        issues |= FFX_VK_PORTABLE_ISSUE_RESOURCE_FORMAT;
    }
    // A resource may be larger than needed: for 1920x1080, 2048x1080 passes and 1919x1080 does
    // not. The zero tests are separate because a needed size of 0 would otherwise accept an empty
    // resource.
    if (r.width == 0 || r.height == 0 || r.width < width || r.height < height) {
        issues |= FFX_VK_PORTABLE_ISSUE_RESOURCE_SMALL;
    }
    // Every requested usage bit must be present, and extra bits are allowed.
    if ((r.usage & usage) != usage || r.mip_levels == 0 || r.array_layers != 1 || r.sample_count == 0 ||
        r.state > 8) {
        issues |= FFX_VK_PORTABLE_ISSUE_RESOURCE_USAGE;
    }
    return issues;
}

} // namespace Vulkan::Fsr3

using namespace Vulkan::Fsr3;

extern "C" uint64_t ffxVkPortableValidateUpscaleCreateInfo(const ffxVkPortableUpscaleCreateInfo* info) {
    if (info == nullptr || info->size < sizeof(ffxVkPortableUpscaleCreateInfo)) {
        return FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE;
    }
    const uint32_t w = info->max_render_width, h = info->max_render_height;
    const uint32_t ow = info->max_output_width, oh = info->max_output_height;
    // The result matches testing all sides separately. With a zero render width no output width
    // can be too small, so only the heights are left to compare; the next branch does the same for
    // the widths.
    if (w == 0) {
        return FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT | (oh < h ? FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE : 0);
    }
    if (h == 0) {
        return FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT | (ow >= w ? 0 : FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE);
    }
    // Both render sides are nonzero here, so a zero output side is also smaller than its render
    // side and both bits apply.
    if (ow == 0 || oh == 0) {
        return FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT | FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE;
    }
    return ow < w || oh < h ? FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE : 0;
}

extern "C" uint64_t ffxVkPortableValidateUpscaleDispatchInfo(const ffxVkPortableUpscaleCreateInfo* create,
                                                             const ffxVkPortableUpscaleDispatchInfo* info) {
    // Accepts a null create info and reports it as a structure-size issue, so this call may come
    // before the null tests below.
    uint64_t issues = ffxVkPortableValidateUpscaleCreateInfo(create);
    if (info == nullptr || info->size < sizeof(ffxVkPortableUpscaleDispatchInfo)) {
        return issues | FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE;
    }
    // The issue is already in the mask from the first call; this test only keeps the checks below
    // from reading through the pointer.
    if (create == nullptr || create->size < sizeof(ffxVkPortableUpscaleCreateInfo)) {
        return issues;
    }
    if (info->command_buffer == VK_NULL_HANDLE) {
        issues |= FFX_VK_PORTABLE_ISSUE_NULL_HANDLE;
    }
    return issues | CheckSizes(*create, *info) | CheckResources(*info) | CheckValues(*create, *info);
}

extern "C" const char* ffxVkPortableValidationIssueName(uint64_t issue_bit) {
    // The position is the bit number, so the order must follow the issue constants, and a new
    // issue needs its name at the matching place.
    static constexpr const char* kNames[] = {
        "struct size",       "null handle", "zero extent", "render size exceeds maximum",
        "output size exceeds maximum", "resource too small", "resource format undefined", "resource usage",
        "non-finite value",  "frame time",  "pre-exposure", "sharpness",
        "camera",            "interpolation rectangle", "luminance range",
    };
    if (issue_bit == 0) {
        return "none";
    }
    // Only a single bit matches: 256 is bit 8 and gives "non-finite value", while a mask of two
    // bits such as 3 gives "unknown". Callers must split a mask before asking for names.
    for (uint32_t i = 0; i < std::size(kNames); ++i) {
        if (issue_bit == (1ull << i)) {
            return kNames[i];
        }
    }
    return "unknown";
}
