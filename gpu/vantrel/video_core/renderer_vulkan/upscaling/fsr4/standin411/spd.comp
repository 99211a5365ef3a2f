#version 450
// Stand-in luminance average: every group sums a 64 x 64 tile of the input
// into the mip-5 image, and the last group to finish averages the tiles
// into the exposure image (texel 0 the exposure scale, kept at 1; texel 1
// the mean luminance) and rearms the counter.
#extension GL_EXT_samplerless_texture_functions : require

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D r_input_color;
layout(set = 0, binding = 1, r32f) uniform coherent image2D rw_autoexp_mip_5;
layout(set = 0, binding = 2, r32ui) uniform coherent uimage2D rw_spd_global_atomic;
layout(set = 0, binding = 3, r32f) uniform writeonly image2D rw_auto_exposure_texture;
layout(set = 0, binding = 4, std140) uniform AutoExposureBlock {
    uint mips;
    uint work_groups;
    uint reserved0;
    uint reserved1;
    float inv_render_width;
    float inv_render_height;
    float pre_exposure;
    uint reserved2;
} AutoExposureSPDConstants;

shared float sums[64];
shared bool last;

float Luminance(vec3 c) {
    return dot(c, vec3(0.2126, 0.7152, 0.0722));
}

void main() {
    const ivec2 size = textureSize(r_input_color, 0);
    const ivec2 tile = ivec2(gl_WorkGroupID.xy) * 64;
    const int x = tile.x + int(gl_LocalInvocationID.x);
    float sum = 0.0;
    if (x < size.x) {
        for (int y = tile.y; y < min(tile.y + 64, size.y); ++y) {
            sum += Luminance(texelFetch(r_input_color, ivec2(x, y), 0).rgb);
        }
    }
    sums[gl_LocalInvocationID.x] = sum;
    barrier();
    for (uint step = 32; step > 0; step >>= 1) {
        if (gl_LocalInvocationID.x < step) {
            sums[gl_LocalInvocationID.x] += sums[gl_LocalInvocationID.x + step];
        }
        barrier();
    }
    if (gl_LocalInvocationID.x == 0) {
        imageStore(rw_autoexp_mip_5, ivec2(gl_WorkGroupID.xy), vec4(sums[0]));
        memoryBarrierImage();
        const uint done = imageAtomicAdd(rw_spd_global_atomic, ivec2(0), 1u);
        last = done + 1 == AutoExposureSPDConstants.work_groups;
    }
    barrier();
    if (!last || gl_LocalInvocationID.x != 0) {
        return;
    }
    memoryBarrierImage();
    float total = 0.0;
    for (uint gy = 0; gy < gl_NumWorkGroups.y; ++gy) {
        for (uint gx = 0; gx < gl_NumWorkGroups.x; ++gx) {
            total += imageLoad(rw_autoexp_mip_5, ivec2(gx, gy)).x;
        }
    }
    const float mean = total * AutoExposureSPDConstants.inv_render_width * AutoExposureSPDConstants.inv_render_height;
    imageStore(rw_auto_exposure_texture, ivec2(0, 0), vec4(1.0));
    imageStore(rw_auto_exposure_texture, ivec2(1, 0), vec4(mean));
    imageAtomicExchange(rw_spd_global_atomic, ivec2(0), 0u);
}
