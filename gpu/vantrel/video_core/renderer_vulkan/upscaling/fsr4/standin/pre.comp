#version 450
// Stand-in model, pre pass: the previous output reprojected through this
// frame's motion into the pre-pass output, its alpha 1 where a history
// exists (on screen last frame, no reset) and 0 where the post pass must
// start afresh. The first invocation checks the pre-pass weights and opens
// the frame's chain of marks in the scratch buffer.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require

#include "standin_pattern.h"

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D PreviousOutput;
layout(set = 0, binding = 1) uniform texture2D Motion;
layout(set = 0, binding = 24, rgba16f) uniform writeonly image2D PrePassOutput;
layout(set = 0, binding = 32, std430) buffer Scratch {
    uint scratch[];
};
layout(set = 0, binding = 34, std140) uniform PrePassWeights {
    uvec4 weights[KW_FSR4_WEIGHT_WORDS / 4];
};
layout(set = 0, binding = 35) uniform sampler LinearClamp;

#include "standin_constants.glsl"

void OpenMarks() {
    uint ok = 1u;
    for (uint i = 0u; i < KW_FSR4_WEIGHT_WORDS; ++i) {
        if (weights[i / 4u][i % 4u] != KW_FSR4_WEIGHT_WORD(i)) {
            ok = 0u;
        }
    }
    for (uint n = 1u; n < KW_FSR4_MARK_COUNT; ++n) {
        scratch[n] = 0u;
    }
    scratch[0] = KW_FSR4_MARK(0u, ok | 2u);
}

void main() {
    const uvec2 p = gl_GlobalInvocationID.xy;
    if (p == uvec2(0u)) {
        OpenMarks();
    }
    const uvec2 out_size = OutputSize();
    if (any(greaterThanEqual(p, out_size))) {
        return;
    }
    const vec2 uv = (vec2(p) + 0.5) * inv_output_size;
    // Motion points from this frame's position to last frame's, in render
    // pixels scaled by the constants into UV; it is read at the nearest
    // render pixel.
    const uvec2 render = RenderSize();
    const ivec2 mp = clamp(ivec2(uv * vec2(render)), ivec2(0), ivec2(render) - 1);
    const vec2 previous_uv = uv + texelFetch(Motion, mp, 0).xy * motion_to_uv;

    const bool on_screen = all(greaterThanEqual(previous_uv, vec2(0.0))) && all(lessThanEqual(previous_uv, vec2(1.0)));
    vec4 history = vec4(0.0);
    if (reset == 0u && on_screen) {
        // The previous output covers the output size at the top left of an
        // image made for the largest output.
        const vec2 texel = previous_uv * vec2(out_size) / vec2(textureSize(PreviousOutput, 0));
        history.rgb = textureLod(sampler2D(PreviousOutput, LinearClamp), texel, 0.0).rgb;
        // Last frame's colour was exposed by last frame's factor.
        history.rgb *= pre_exposure / max(previous_pre_exposure, 1e-6);
        history.a = 1.0;
    }
    imageStore(PrePassOutput, ivec2(p), history);

    // Seed the band the model passes move: the pixel's index.
    const uint region = (uint(scratch.length()) - KW_FSR4_BAND_START) / 2u;
    const uint i = p.y * out_size.x + p.x;
    if (i < region) {
        scratch[KW_FSR4_BAND_START + i] = i;
    }
}
