#version 450
// Stand-in model, post pass: a small temporal accumulation. This frame's
// colour, read at the output pixel's place in the jittered render, is
// blended into the reprojected history of the pre pass after the history
// is clamped to the colour's 3 x 3 neighbourhood; both are weighed in
// exposed space. The result becomes the output, the previous output of the
// next frame and, tone-mapped with the blend weight, the next history. The
// first invocation closes the frame's chain of marks.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require

#include "standin_pattern.h"

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(set = 0, binding = 3) uniform texture2D Colour;
layout(set = 0, binding = 6) uniform texture2D Exposure;
layout(set = 0, binding = 9) uniform texture2D PrePassOutput;
layout(set = 0, binding = 22, rgba16f) uniform writeonly image2D PreviousOutput;
layout(set = 0, binding = 23, rgba16f) uniform writeonly image2D Output;
layout(set = 0, binding = 27, rgba8) uniform writeonly image2D NextHistory;
layout(set = 0, binding = 32, std430) buffer Scratch {
    uint scratch[];
};
layout(set = 0, binding = 35) uniform sampler LinearClamp;

#include "standin_constants.glsl"

// The share of this frame's colour where a history exists.
const float kBlend = 0.1;

void main() {
    const uvec2 p = gl_GlobalInvocationID.xy;
    const float exposure = texelFetch(Exposure, ivec2(0), 0).r;
    if (p == uvec2(0u)) {
        const uint chain = scratch[12] == KW_FSR4_MARK(12u, 3u) ? 2u : 0u;
        scratch[13] = KW_FSR4_MARK(13u, (exposure > 0.0 ? 1u : 0u) | chain);
    }
    const uvec2 out_size = OutputSize();
    if (any(greaterThanEqual(p, out_size))) {
        return;
    }
    const vec2 uv = (vec2(p) + 0.5) * inv_output_size;
    // The scene point at uv was drawn shifted by the jitter.
    const uvec2 render = RenderSize();
    const vec2 rp = uv * vec2(render) + jitter;
    const vec3 colour = textureLod(sampler2D(Colour, LinearClamp), rp / vec2(textureSize(Colour, 0)), 0.0).rgb;

    const ivec2 centre = clamp(ivec2(floor(rp)), ivec2(0), ivec2(render) - 1);
    vec3 lo = vec3(65504.0);
    vec3 hi = vec3(-65504.0);
    for (int y = -1; y <= 1; ++y) {
        for (int x = -1; x <= 1; ++x) {
            const vec3 c = texelFetch(Colour, clamp(centre + ivec2(x, y), ivec2(0), ivec2(render) - 1), 0).rgb;
            lo = min(lo, c);
            hi = max(hi, c);
        }
    }

    const float e = exposure > 0.0 ? exposure : 1.0;
    const vec4 history = texelFetch(PrePassOutput, ivec2(p), 0);
    const float weight = history.a > 0.5 ? kBlend : 1.0;
    const vec3 blended = mix(clamp(history.rgb * e, lo * e, hi * e), colour * e, weight) / e;

    imageStore(PreviousOutput, ivec2(p), vec4(blended, 1.0));
    imageStore(Output, ivec2(p), vec4(blended, 1.0));
    const vec3 mapped = max(blended, vec3(0.0));
    imageStore(NextHistory, ivec2(p), vec4(mapped / (1.0 + mapped), weight));
}
