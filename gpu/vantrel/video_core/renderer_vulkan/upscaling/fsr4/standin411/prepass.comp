#version 450
// Stand-in pre pass: last frame's history reprojected through this frame's
// motion into the reprojected colour, its alpha the history's weight where
// the history is valid (on screen last frame, no reset, depth in range) and
// 0 where the post pass must start afresh. The recurrent image keeps the
// motion's length. The first invocation opens the frame's chain of marks.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require

#include "standin411_pattern.h"
#include "constants.glsl"

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(set = 0, binding = 1) uniform texture2D r_history_color;
layout(set = 0, binding = 2) uniform texture2D r_velocity;
layout(set = 0, binding = 3) uniform texture2D r_depth;
layout(set = 0, binding = 4) uniform sampler linear_clamp;
layout(set = 0, binding = 5, rgba16f) uniform writeonly image2D rw_reprojected_color;
layout(set = 0, binding = 6, rgba8) uniform writeonly image2D rw_recurrent_0;
layout(set = 0, binding = 7, std430) buffer ScratchBlock {
    uint words[];
} ScratchBuffer;

void main() {
    if (gl_GlobalInvocationID.xy == uvec2(0)) {
        for (uint i = KW_FSR411_FIRST_BAND_PASS; i <= KW_FSR411_LAST_BAND_PASS; ++i) {
            ScratchBuffer.words[i] = 0u;
        }
        ScratchBuffer.words[1] = KW_FSR411_MARK(1u, 3u);
    }
    const uvec2 p = gl_GlobalInvocationID.xy;
    if (p.x >= MLSR_Optimized_Constants.output_width || p.y >= MLSR_Optimized_Constants.output_height) {
        return;
    }
    const vec2 inv_output = vec2(MLSR_Optimized_Constants.inv_output_width, MLSR_Optimized_Constants.inv_output_height);
    const vec2 uv = (vec2(p) + 0.5) * inv_output;
    const vec2 motion = texture(sampler2D(r_velocity, linear_clamp), uv).xy *
                        vec2(MLSR_Optimized_Constants.motion_to_uv_x, MLSR_Optimized_Constants.motion_to_uv_y);
    const vec2 previous = uv + motion;
    const float depth = texture(sampler2D(r_depth, linear_clamp), uv).x;
    const bool valid = MLSR_Optimized_Constants.reset == 0u && all(greaterThanEqual(previous, vec2(0.0))) &&
                       all(lessThanEqual(previous, vec2(1.0))) && depth >= 0.0 && depth <= 1.0;
    vec4 history = texture(sampler2D(r_history_color, linear_clamp), previous);
    // The history was stored at last frame's exposure.
    if (MLSR_Optimized_Constants.previous_pre_exposure > 0.0) {
        history.rgb *= MLSR_Optimized_Constants.pre_exposure / MLSR_Optimized_Constants.previous_pre_exposure;
    }
    imageStore(rw_reprojected_color, ivec2(p), valid ? history : vec4(0.0));
    imageStore(rw_recurrent_0, ivec2(p), vec4(min(length(motion / inv_output), 1.0)));
}
