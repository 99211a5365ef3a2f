#version 450
// Stand-in post pass: the render sample nearest to each output pixel, taken
// at its jittered position, blended into the reprojected history by its
// distance; where no history is left a little of the bilinear input keeps
// the first frame whole. Writes the history (its alpha the accumulated
// weight) and the output at the exposure's scale.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require

#include "constants.glsl"

layout(local_size_x = 32, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 1) uniform texture2D r_input_color;
layout(set = 0, binding = 2) uniform texture2D r_reprojected_color;
layout(set = 0, binding = 3) uniform texture2D r_recurrent_0;
layout(set = 0, binding = 4) uniform texture2D r_auto_exposure_texture;
layout(set = 0, binding = 5) uniform sampler linear_clamp;
layout(set = 0, binding = 6, rgba16f) uniform writeonly image2D rw_history_color;
layout(set = 0, binding = 7, rgba16f) uniform writeonly image2D rw_mlsr_output_color;

// Most weight the history may carry: the newest sample keeps a share.
const float kMaxWeight = 12.0;
const float kFallback = 0.02;

void Resolve(uvec2 p) {
    const vec2 scale = vec2(MLSR_Optimized_Constants.output_over_render_x, MLSR_Optimized_Constants.output_over_render_y);
    const vec2 jitter = vec2(MLSR_Optimized_Constants.jitter_x, MLSR_Optimized_Constants.jitter_y);
    const ivec2 render_size = ivec2(MLSR_Optimized_Constants.render_width, MLSR_Optimized_Constants.render_height);
    // Render pixel r saw the scene at r + 0.5 + jitter (render pixels).
    const vec2 centre = (vec2(p) + 0.5) / scale;
    const ivec2 r = clamp(ivec2(floor(centre - jitter)), ivec2(0), render_size - 1);
    const vec2 sample_at = (vec2(r) + 0.5 + jitter) * scale;
    const vec2 d = sample_at - (vec2(p) + 0.5);
    const float w = exp(-2.0 * dot(d, d));
    const vec3 colour = texelFetch(r_input_color, r, 0).rgb;

    const vec4 history = texelFetch(r_reprojected_color, ivec2(p), 0);
    // Fast motion trusts the history less.
    const float trust = 1.0 - 0.5 * texelFetch(r_recurrent_0, ivec2(p), 0).x;
    const float hw = history.a * trust;
    const vec2 uv = (vec2(p) + 0.5) * vec2(MLSR_Optimized_Constants.inv_output_width,
                                           MLSR_Optimized_Constants.inv_output_height);
    const vec3 bilinear = texture(sampler2D(r_input_color, linear_clamp), uv).rgb;
    const float fallback = hw > 0.0 ? 0.0 : kFallback;
    const vec3 blended = (history.rgb * hw + colour * w + bilinear * fallback) / (hw + w + fallback);
    const float weight = min(hw + w, kMaxWeight);
    imageStore(rw_history_color, ivec2(p), vec4(blended, weight));
    const float exposure = texelFetch(r_auto_exposure_texture, ivec2(0, 0), 0).x;
    imageStore(rw_mlsr_output_color, ivec2(p), vec4(blended * exposure, 1.0));
}

void main() {
    const uvec2 size = uvec2(MLSR_Optimized_Constants.output_width, MLSR_Optimized_Constants.output_height);
    // A group covers 32 x 32 pixels in four rows of invocations.
    for (uint row = 0; row < 4; ++row) {
        const uvec2 p = uvec2(gl_GlobalInvocationID.x, gl_WorkGroupID.y * 32 + row * 8 + gl_LocalInvocationID.y);
        if (p.x < size.x && p.y < size.y) {
            Resolve(p);
        }
    }
}
