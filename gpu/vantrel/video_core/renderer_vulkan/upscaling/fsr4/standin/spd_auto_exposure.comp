#version 450
// Stand-in exposure pass: the mean log luminance of the colour per 16 x 16
// render pixels into the luminance image, each group (256 invocations)
// covering 64 x 64; the last group to finish (counted in the counter image,
// which it sets back to 0) averages the cells and stores the exposure at
// texel (0, 0) of the exposure image and the mean luminance at (1, 0).
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D Colour;
layout(set = 0, binding = 21, r32ui) uniform coherent uimage2D Counter;
layout(set = 0, binding = 22, r32f) uniform coherent image2D Luminance;
layout(set = 0, binding = 23, r32f) uniform writeonly image2D Exposure;
layout(set = 0, binding = 43, std140) uniform ExposureConstants {
    uint mips;
    uint total_groups;
    uint reserved0;
    uint reserved1;
    vec2 inv_render_size;
    float pre_exposure;
    uint reserved2;
};

shared float s_sum[256];
shared uint s_count[256];
shared bool s_last;

// Luminance of a pixel without its pre-exposure; black counts as a floor.
float LogLuminance(vec3 c) {
    const float l = dot(max(c, vec3(0.0)), vec3(0.2126, 0.7152, 0.0722)) / max(pre_exposure, 1e-6);
    return log2(max(l, 1.0 / 65536.0));
}

void main() {
    const uvec2 render = uvec2(round(1.0 / inv_render_size));
    const uint t = gl_LocalInvocationIndex;
    const uvec2 base = gl_WorkGroupID.xy * 64u + gl_LocalInvocationID.xy * 4u;
    float sum = 0.0;
    uint count = 0u;
    for (uint y = 0u; y < 4u; ++y) {
        for (uint x = 0u; x < 4u; ++x) {
            const uvec2 q = base + uvec2(x, y);
            if (all(lessThan(q, render))) {
                sum += LogLuminance(texelFetch(Colour, ivec2(q), 0).rgb);
                ++count;
            }
        }
    }
    s_sum[t] = sum;
    s_count[t] = count;
    barrier();

    // One invocation per 16 x 16 cell sums the 4 x 4 invocations over it.
    const uvec2 l = gl_LocalInvocationID.xy;
    if (l.x % 4u == 0u && l.y % 4u == 0u) {
        float cell_sum = 0.0;
        uint cell_count = 0u;
        for (uint y = 0u; y < 4u; ++y) {
            for (uint x = 0u; x < 4u; ++x) {
                const uint k = (l.y + y) * 16u + l.x + x;
                cell_sum += s_sum[k];
                cell_count += s_count[k];
            }
        }
        if (cell_count != 0u) {
            imageStore(Luminance, ivec2(gl_WorkGroupID.xy * 4u + l / 4u), vec4(cell_sum / float(cell_count)));
        }
    }
    memoryBarrierImage();
    barrier();
    if (t == 0u) {
        s_last = imageAtomicAdd(Counter, ivec2(0), 1u) == total_groups - 1u;
    }
    barrier();
    if (!s_last) {
        return;
    }
    memoryBarrierImage();

    const uvec2 cells = (render + 15u) / 16u;
    const uint cell_total = cells.x * cells.y;
    float all_sum = 0.0;
    for (uint k = t; k < cell_total; k += 256u) {
        all_sum += imageLoad(Luminance, ivec2(k % cells.x, k / cells.x)).r;
    }
    s_sum[t] = all_sum;
    barrier();
    for (uint stride = 128u; stride > 0u; stride /= 2u) {
        if (t < stride) {
            s_sum[t] += s_sum[t + stride];
        }
        barrier();
    }
    if (t == 0u) {
        const float mean = exp2(s_sum[0] / float(max(cell_total, 1u)));
        // A mid-grey key: exposure 1 / (9.6 mean), kept within 2^-10..2^10.
        const float exposure = clamp(1.0 / (9.6 * mean), 1.0 / 1024.0, 1024.0);
        imageStore(Exposure, ivec2(0, 0), vec4(exposure));
        imageStore(Exposure, ivec2(1, 0), vec4(mean));
        imageStore(Counter, ivec2(0), uvec4(0u));
    }
}
