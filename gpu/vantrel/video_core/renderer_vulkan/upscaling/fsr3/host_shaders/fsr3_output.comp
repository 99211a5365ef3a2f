#version 460
// At output size: the accumulated colour into the caller's output, through
// the contrast-adaptive sharpener when sharpening is on. Colours are scaled
// into 0..1 by the cross's peak first, so HDR values sharpen like any other
// and never leave the cross's range. The 8-bit output is written with -DLDR.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

#include "fsr3_temporal_common.glsl"

#define RCAS_F1 float
#define RCAS_F3 vec3
#define RCAS_DENOISE
#include "rcas_filter.glsl"

layout(set = 0, binding = 8, rgba32f) uniform readonly image2D history_img;
#ifdef LDR
layout(set = 0, binding = 9, rgba8) uniform writeonly image2D output_img;
#else
layout(set = 0, binding = 9, rgba16f) uniform writeonly image2D output_img;
#endif

vec3 Load(ivec2 q) {
    const vec3 c = max(imageLoad(history_img, ClampTexel(q, output_size)).rgb, vec3(0.0));
#ifdef LDR
    return min(c, vec3(1.0));
#else
    return c;
#endif
}

void main() {
    const ivec2 o = ivec2(gl_GlobalInvocationID.xy);
    if (o.x >= int(output_size.x) || o.y >= int(output_size.y)) {
        return;
    }
    const vec3 centre = Load(o);
    vec3 c = centre;
    if ((flags & kSharpen) != 0u && sharpness > 0.0) {
        const vec3 top = Load(o + ivec2(0, -1));
        const vec3 left = Load(o + ivec2(-1, 0));
        const vec3 right = Load(o + ivec2(1, 0));
        const vec3 bottom = Load(o + ivec2(0, 1));
        const vec3 peak = max(max(max(centre, left), max(right, top)), bottom);
        const vec3 low = min(min(min(centre, left), min(right, top)), bottom);
        const float scale = max(1.0, max(peak.r, max(peak.g, peak.b)));
        // A flat cross stays exactly as it is.
        if (any(greaterThan(peak - low, vec3(1e-6 * scale)))) {
            // Sharpness 1 is the full lobe; each step of 0.5 below halves it.
            const float lobe = exp2(-2.0 * (1.0 - min(sharpness, 1.0)));
            const float inv = 1.0 / scale;
            c = clamp(RcasFilter(top * inv, left * inv, centre * inv, right * inv, bottom * inv, lobe) * scale, low,
                      peak);
        }
    }
    imageStore(output_img, o, vec4(c, 1.0));
}
