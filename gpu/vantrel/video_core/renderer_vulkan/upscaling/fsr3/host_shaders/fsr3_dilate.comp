#version 460
// At render size: the nearest depth of each 3x3 and the motion of that
// texel, so that the edges of near objects carry their motion; then the
// depth is scattered to where the texel was one frame earlier, keeping the
// nearest, which rebuilds the previous frame's depth for the disocclusion
// test.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

#include "fsr3_temporal_common.glsl"

layout(set = 0, binding = 4, r32f) uniform writeonly image2D dilated_depth_img;
layout(set = 0, binding = 5, rg16f) uniform writeonly image2D dilated_motion_img;
layout(set = 0, binding = 6, r32ui) uniform coherent uimage2D previous_depth_img;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(render_size.x) || p.y >= int(render_size.y)) {
        return;
    }
    float depth = 2.0;
    ivec2 source = p;
    for (int y = -1; y <= 1; ++y) {
        for (int x = -1; x <= 1; ++x) {
            const ivec2 q = ClampTexel(p + ivec2(x, y), render_size);
            float d = NearFirst(texelFetch(depth_tex, q, 0).r);
            d = isnan(d) ? 1.0 : clamp(d, 0.0, 1.0);
            if (d < depth) {
                depth = d;
                source = q;
            }
        }
    }
    vec2 motion = texelFetch(motion_tex, source, 0).xy * motion_scale;
    if (any(isnan(motion)) || any(isinf(motion))) {
        // Unusable motion: pointing out of the image drops the history.
        motion = vec2(-1e4);
    }
    imageStore(dilated_depth_img, p, vec4(depth, 0.0, 0.0, 0.0));
    imageStore(dilated_motion_img, p, vec4(motion, 0.0, 0.0));

    // The texels the previous position's footprint touches.
    const vec2 previous = vec2(p) + 0.5 + motion - 0.5;
    const ivec2 base = ivec2(floor(previous));
    const uint bits = floatBitsToUint(depth);
    for (int y = 0; y <= 1; ++y) {
        for (int x = 0; x <= 1; ++x) {
            const ivec2 q = base + ivec2(x, y);
            if (all(greaterThanEqual(q, ivec2(0))) && all(lessThan(q, ivec2(render_size)))) {
                imageAtomicMin(previous_depth_img, q, bits);
            }
        }
    }
}
