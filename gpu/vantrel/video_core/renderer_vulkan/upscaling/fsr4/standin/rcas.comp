#version 450
// Stand-in sharpening pass: the contrast-adaptive sharpener of the host
// sharpening pass over the post pass's output, into the output image; one
// pixel an invocation, the edges repeating.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require

#include "rcas_filter.glsl"

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(set = 0, binding = 18) uniform texture2D PostOutput;
layout(set = 0, binding = 32, rgba16f) uniform writeonly image2D Output;
layout(set = 0, binding = 43, std140) uniform SharpenConstants {
    float attenuation;
    // The attenuation as a half float in both halves.
    uint attenuation_half;
    uint reserved0;
    uint reserved1;
    float pre_exposure;
};

f16vec3 Load(ivec2 p, ivec2 last) {
    return f16vec3(texelFetch(PostOutput, clamp(p, ivec2(0), last), 0).rgb);
}

void main() {
    const ivec2 size = imageSize(Output);
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, size))) {
        return;
    }
    const ivec2 last = size - 1;
    const f16vec3 filtered = RcasFilter(Load(p + ivec2(0, -1), last), Load(p + ivec2(-1, 0), last), Load(p, last),
                                        Load(p + ivec2(1, 0), last), Load(p + ivec2(0, 1), last),
                                        uint16BitsToFloat16(uint16_t(attenuation_half)));
    imageStore(Output, p, vec4(vec3(filtered), 1.0));
}
