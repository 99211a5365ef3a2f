#version 450
// Stand-in sharpening: each pixel pushed away from the mean of its four
// neighbours by the attenuation, held within their range.
#extension GL_EXT_samplerless_texture_functions : require

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D r_rcas_input;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D rw_rcas_output;
layout(set = 0, binding = 2, std140) uniform RcasBlock {
    float attenuation;
    uint attenuation_halves;
    uint reserved0;
    uint reserved1;
    float pre_exposure;
} cbRCAS;

void main() {
    const ivec2 size = textureSize(r_rcas_input, 0);
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, size))) {
        return;
    }
    const vec4 c = texelFetch(r_rcas_input, p, 0);
    const vec3 n = texelFetch(r_rcas_input, clamp(p + ivec2(0, -1), ivec2(0), size - 1), 0).rgb;
    const vec3 s = texelFetch(r_rcas_input, clamp(p + ivec2(0, 1), ivec2(0), size - 1), 0).rgb;
    const vec3 w = texelFetch(r_rcas_input, clamp(p + ivec2(-1, 0), ivec2(0), size - 1), 0).rgb;
    const vec3 e = texelFetch(r_rcas_input, clamp(p + ivec2(1, 0), ivec2(0), size - 1), 0).rgb;
    const vec3 lo = min(min(n, s), min(min(w, e), c.rgb));
    const vec3 hi = max(max(n, s), max(max(w, e), c.rgb));
    const vec3 sharpened = c.rgb + (c.rgb - 0.25 * (n + s + w + e)) * cbRCAS.attenuation;
    imageStore(rw_rcas_output, p, vec4(clamp(sharpened, lo, hi), c.a));
}
