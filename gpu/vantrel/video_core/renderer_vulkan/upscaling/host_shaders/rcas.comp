#version 460
// Sharpening of an upscaled image: the contrast-adaptive sharpener with its
// noise term on colours scaled into 0..1 by the local peak, so HDR values
// sharpen like any other and never leave [0, peak]. Strengths above 1 push
// past the filter's result. LDR writes an 8-bit target (-DLDR).
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0, rgba32f) uniform readonly image2D resolved_img;
#ifdef LDR
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D result_img;
#else
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D result_img;
#endif

layout(push_constant) uniform Params {
    float strength;
};

// The portable header's approximate reciprocal: a bit-trick estimate and
// one Newton step.
float ApproxRcp(float a) {
    const float b = uintBitsToFloat(0x7ef19fffu - floatBitsToUint(a));
    return b * (-b * a + 2.0);
}

#define RCAS_F1 float
#define RCAS_F3 vec3
#define RCAS_RCP(x) ApproxRcp(x)
#define RCAS_DENOISE
#include "rcas_filter.glsl"

ivec2 last;

vec3 Load(ivec2 q) {
    return max(imageLoad(resolved_img, clamp(q, ivec2(0), last)).rgb, vec3(0.0));
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = imageSize(result_img);
    if (p.x >= size.x || p.y >= size.y) {
        return;
    }
    last = imageSize(resolved_img) - 1;
    const float amount = clamp(strength, 0.0, 2.0);
    const vec3 centre = Load(p);
    if (amount == 0.0) {
        imageStore(result_img, p, vec4(centre, 1.0));
        return;
    }
    const vec3 left = Load(p + ivec2(-1, 0));
    const vec3 right = Load(p + ivec2(1, 0));
    const vec3 top = Load(p + ivec2(0, -1));
    const vec3 bottom = Load(p + ivec2(0, 1));
    const vec3 peak = max(max(max(centre, left), max(right, top)), bottom);
    const vec3 low = min(min(min(centre, left), min(right, top)), bottom);
    const float color_scale = max(1.0, max(peak.r, max(peak.g, peak.b)));
    if (all(lessThanEqual(peak - low, vec3(1e-6 * color_scale)))) {
        imageStore(result_img, p, vec4(centre, 1.0));
        return;
    }
    // Strengths from 1 to 2 all use the full lobe; they differ in the mix.
    const float con = exp2(-2.0 * (1.0 - min(amount, 1.0)));
    const float inv = 1.0 / color_scale;
    const vec3 sharpened =
        RcasFilter(top * inv, left * inv, centre * inv, right * inv, bottom * inv, con) * color_scale;
    imageStore(result_img, p, vec4(clamp(mix(centre, sharpened, amount), vec3(0.0), vec3(color_scale)), 1.0));
}
