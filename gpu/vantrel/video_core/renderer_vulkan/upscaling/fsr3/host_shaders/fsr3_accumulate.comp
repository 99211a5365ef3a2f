#version 460
// At output size: the current frame's estimate from the render texels
// around the output pixel, weighted towards those whose samples lie near
// its centre; the history reprojected through the dilated motion, clipped
// to the current neighbourhood and blended by the accumulated weight it
// carries. The weight is dropped on a reset, where the surface was hidden
// a frame earlier, where the motion leaves the image, and in proportion to
// the reactive mask. HDR colour is clipped in a tonemapped space and
// blended as if tonemapped (each colour's weight divided by 1 + its luma),
// which keeps every blend a convex combination of linear colours.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

#include "taa_common.glsl"
#include "fsr3_temporal_common.glsl"

layout(set = 0, binding = 4, r32f) uniform readonly image2D dilated_depth_img;
layout(set = 0, binding = 5, rg16f) uniform readonly image2D dilated_motion_img;
layout(set = 0, binding = 6, r32ui) uniform readonly uimage2D previous_depth_img;
layout(set = 0, binding = 8, rgba32f) uniform writeonly image2D next_history_img;

// How sharply a sample's weight falls with its distance in output pixels.
const float kSampleFalloff = 6.0;
// Output pixels a frame from which the clip box is widened fully, inverted.
const float kStillSpeed = 4.0;
// The widening of a moving pixel's clip box, in tonemapped YCoCg.
const float kClipMargin = 0.2;
// The most frames' worth of weight the history keeps.
const float kMaxWeight = 32.0;

vec3 Current(ivec2 q) {
    const vec3 c = texelFetch(color_tex, ClampTexel(q, render_size), 0).rgb;
    return TaaFinite(c) ? max(c, vec3(0.0)) : vec3(0.0);
}

bool Hdr() {
    return (flags & kHdr) != 0u;
}

vec3 ClipSpace(vec3 c) {
    return Hdr() ? TaaTonemap(c) : c;
}

vec3 FromClipSpace(vec3 c) {
    return Hdr() ? TaaUntonemap(c) : c;
}

// The blend weight of a colour: luma-damped for HDR.
float BlendWeight(vec3 c) {
    return Hdr() ? 1.0 / (1.0 + TaaLuma(c)) : 1.0;
}

vec4 History(ivec2 q) {
    const vec4 h = texelFetch(history_tex, ClampTexel(q, output_size), 0);
    return TaaFinite(h) ? h : vec4(0.0);
}

// Catmull-Rom over 4x4 history texels at position x (output pixels): it
// keeps detail that a bilinear fetch would blur a little more each frame.
vec3 HistoryBicubic(vec2 x) {
    const vec2 t = x - 0.5;
    const ivec2 base = ivec2(floor(t));
    const vec2 f = t - floor(t);
    const vec2 f2 = f * f;
    const vec2 f3 = f2 * f;
    vec2 w[4];
    w[0] = -0.5 * f3 + f2 - 0.5 * f;
    w[1] = 1.5 * f3 - 2.5 * f2 + 1.0;
    w[2] = -1.5 * f3 + 2.0 * f2 + 0.5 * f;
    w[3] = 0.5 * f3 - 0.5 * f2;
    vec3 sum = vec3(0.0);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            sum += History(base + ivec2(x - 1, y - 1)).rgb * (w[x].x * w[y].y);
        }
    }
    return sum;
}

void main() {
    const ivec2 o = ivec2(gl_GlobalInvocationID.xy);
    if (o.x >= int(output_size.x) || o.y >= int(output_size.y)) {
        return;
    }
    const vec2 to_output = output_size / render_size;
    const vec2 centre = vec2(o) + 0.5;
    const vec2 rp = centre / to_output;
    const ivec2 nearest = ivec2(floor(rp + jitter));

    vec3 sum = vec3(0.0);
    float weight = 0.0;
    float confidence = 0.0;
    vec3 lo = vec3(1e9), hi = vec3(-1e9);
    vec3 rgb_lo = vec3(1e9), rgb_hi = vec3(-1e9);
    for (int y = -1; y <= 1; ++y) {
        for (int x = -1; x <= 1; ++x) {
            const ivec2 q = nearest + ivec2(x, y);
            const vec3 c = Current(q);
            const vec2 d = (vec2(q) + 0.5 - jitter - rp) * to_output;
            const float w = exp(-kSampleFalloff * dot(d, d));
            const float b = w * BlendWeight(c);
            sum += c * b;
            weight += b;
            confidence = max(confidence, w);
            const vec3 s = TaaToYCoCg(ClipSpace(c));
            lo = min(lo, s);
            hi = max(hi, s);
            rgb_lo = min(rgb_lo, c);
            rgb_hi = max(rgb_hi, c);
        }
    }
    // The nearest sample alone when every weight underflows.
    const vec3 current = weight > 1e-30 ? sum / weight : Current(nearest);

    float history_weight = 0.0;
    vec3 history = vec3(0.0);
    if ((flags & kReset) == 0u) {
        const ivec2 t = ClampTexel(ivec2(floor(rp)), render_size);
        const vec2 motion = imageLoad(dilated_motion_img, t).xy;
        const float depth = imageLoad(dilated_depth_img, t).r;
        const vec2 previous = centre + motion * to_output;
        const bool inside = all(greaterThanEqual(previous, vec2(0.0))) && all(lessThan(previous, output_size));
        bool hidden = false;
        if (inside) {
            const ivec2 pt = ClampTexel(ivec2(floor(vec2(t) + 0.5 + motion)), render_size);
            const float before = uintBitsToFloat(imageLoad(previous_depth_img, pt).r);
            // Something clearly nearer stood there a frame ago.
            hidden = before <= 1.0 && depth < 1.0 && ViewDistance(before) < 0.97 * ViewDistance(depth);
        }
        if (inside && !hidden) {
            history_weight = History(ivec2(floor(previous))).a;
            const vec3 sampled = max(HistoryBicubic(previous), vec3(0.0));
            // Every pixel's history is clipped to the current
            // neighbourhood's box and is never brighter per channel than
            // its brightest current sample, so where the scene changes in
            // place (a light going out, an animated texture, a particle
            // over a still background) the old picture goes at once. A
            // moving pixel's box is widened by a margin, which keeps its
            // reprojected detail from flickering; a still pixel's only by
            // half the box's own extent: detail finer than the render grid
            // aliases into a neighbourhood that varies, while a flat one
            // leaves no margin to stand as a lasting ghost.
            const float speed = length(motion * to_output);
            const float moving = clamp(speed * kStillSpeed, 0.0, 1.0);
            const vec3 margin = mix(0.5 * (hi - lo), vec3(kClipMargin), moving);
            const vec3 clipped =
                FromClipSpace(TaaFromYCoCg(TaaClipToBox(TaaToYCoCg(ClipSpace(sampled)), lo - margin, hi + margin)));
            history = clamp(clipped, vec3(0.0), rgb_hi);
            if ((flags & kReactive) != 0u) {
                const float r = clamp(texelFetch(reactive_tex, t, 0).r, 0.0, 1.0);
                history_weight *= 1.0 - r;
            }
        }
    }
    const float h = history_weight * BlendWeight(history);
    const float c = confidence * BlendWeight(current);
    const vec3 result = history_weight > 0.0 ? (history * h + current * c) / (h + c) : current;
    imageStore(next_history_img, o, vec4(result, min(history_weight + confidence, kMaxWeight)));
}
