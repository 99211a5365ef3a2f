#version 460
// Native-resolution temporal anti-aliasing: the jittered current frame is
// resampled at each output pixel, the last frame's history is fetched where
// the motion vector points, kept only where its stored depth matches the
// depth this pixel had one frame earlier, limited to the current
// neighbourhood and blended in. The history keeps the dilated depth beside
// the colour for the next frame's test.
#extension GL_GOOGLE_include_directive : require

#include "taa_common.glsl"

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform sampler2D color_tex;
layout(set = 0, binding = 1) uniform sampler2D depth_tex;
layout(set = 0, binding = 2) uniform sampler2D motion_tex;
layout(set = 0, binding = 3) uniform sampler2D history_tex;
layout(set = 0, binding = 4, rgba16f) uniform writeonly image2D result_img;
layout(set = 0, binding = 5, rgba32f) uniform writeonly image2D next_history_img;
layout(set = 0, binding = 6, rgba16f) uniform writeonly image2D diagnostic_img;

layout(push_constant) uniform Params {
    vec2 jitter;
    uint reset_history;
    // Bits 0-7 the diagnostic view, bits 8-12 the variant switches.
    uint pad;
    vec4 proj;
    vec4 prev_proj;
    vec4 previous_z;
};

const uint kBlendTonemapped = 1u;
const uint kClipYCoCg = 2u;
const uint kVarianceBox = 4u;
const uint kGaussianCurrent = 8u;
const uint kNoNearerHistory = 16u;

ivec2 size;

vec4 Fetch(sampler2D tex, ivec2 q) {
    return texelFetch(tex, clamp(q, ivec2(0), textureSize(tex, 0) - 1), 0);
}

vec3 ColorAt(ivec2 q) {
    const vec3 c = Fetch(color_tex, q).rgb;
    return TaaFinite(c) ? c : vec3(0.0);
}

float DepthAt(ivec2 q) {
    return Fetch(depth_tex, q).r;
}

// The slope towards the flatter side, dropped across a depth edge.
float Slope(ivec2 source, ivec2 axis, float depth) {
    const float left = depth - DepthAt(source - axis);
    const float right = DepthAt(source + axis) - depth;
    float slope = abs(left) < abs(right) ? left : right;
    if (abs(slope) > max(2e-7, 0.1 * abs(proj.z - depth))) {
        slope = 0.0;
    }
    return slope;
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    size = imageSize(result_img);
    if (p.x >= size.x || p.y >= size.y) {
        return;
    }
    const uint diag = pad & 255u;
    const uint variant = pad >> 8;
    const vec2 pos = vec2(p) + jitter;
    const ivec2 centre = clamp(ivec2(floor(pos + 0.5)), ivec2(0), size - 1);

    vec3 rgb_lo = vec3(1e9);
    vec3 rgb_hi = vec3(-1e9);
    vec3 lo = vec3(1e9);
    vec3 hi = vec3(-1e9);
    vec3 moment1 = vec3(0.0);
    vec3 moment2 = vec3(0.0);
    vec3 filtered = vec3(0.0);
    float weight = 0.0;
    for (int y = -1; y <= 1; ++y) {
        for (int x = -1; x <= 1; ++x) {
            const ivec2 q = centre + ivec2(x, y);
            const vec3 c = ColorAt(q);
            rgb_lo = min(rgb_lo, c);
            rgb_hi = max(rgb_hi, c);
            const vec2 d = vec2(q) - pos;
            const float w = exp(-2.29 * dot(d, d));
            const vec3 t = TaaTonemap(c);
            filtered += t * w;
            weight += w;
            const vec3 s = TaaToYCoCg(t);
            moment1 += s;
            moment2 += s * s;
            lo = min(lo, s);
            hi = max(hi, s);
        }
    }

    vec3 current;
    if ((variant & kGaussianCurrent) != 0u) {
        current = TaaUntonemap(filtered / weight);
    } else {
        const ivec2 base = ivec2(floor(pos));
        const vec2 f = fract(pos);
        current = mix(mix(ColorAt(base), ColorAt(base + ivec2(1, 0)), f.x),
                      mix(ColorAt(base + ivec2(0, 1)), ColorAt(base + ivec2(1, 1)), f.x), f.y);
    }
    rgb_lo = min(rgb_lo, current);
    rgb_hi = max(rgb_hi, current);
    const vec3 current_ycocg = TaaToYCoCg(TaaTonemap(current));
    lo = min(lo, current_ycocg);
    hi = max(hi, current_ycocg);

    // The nearest depth of the 3x3 stands for the pixel, so that edges of
    // near objects carry their motion.
    float depth = DepthAt(centre);
    ivec2 source = centre;
    for (int y = -1; y <= 1; ++y) {
        for (int x = -1; x <= 1; ++x) {
            const ivec2 q = centre + ivec2(x, y);
            const float d = DepthAt(q);
            if (d < depth) {
                depth = d;
                source = q;
            }
        }
    }
    if (depth < 1.0) {
        const vec2 slopes = vec2(Slope(source, ivec2(1, 0), depth), Slope(source, ivec2(0, 1), depth));
        depth = clamp(depth + dot(pos - vec2(source), slopes), 0.0, 0.99999988);
    }

    vec3 result = current;
    float history_weight = 0.0;
    vec3 diag_direct = current;
    vec3 diag_history = current;
    float displacement = 0.0;

    if (reset_history == 0u) {
        const vec2 motion = Fetch(motion_tex, source).xy;
        const vec2 prev = vec2(p) + motion;
        if (diag != 0u) {
            diag_direct = Fetch(history_tex, p).rgb;
            displacement = length(prev - vec2(p));
        }
        const bool finite = !any(isnan(motion)) && !any(isinf(motion));
        if (finite && all(greaterThanEqual(prev, vec2(0.0))) && all(lessThanEqual(prev, vec2(size - 1)))) {
            float expected = 1.0;
            if (depth < 1.0) {
                const vec2 uv = (pos + 0.5 - jitter) / vec2(size);
                const vec2 ndc = vec2(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y);
                const float z = proj.w / min(depth - proj.z, -1e-8);
                const float v = dot(previous_z, vec4(ndc.x * z / proj.x, ndc.y * z / proj.y, z, 1.0));
                expected = v <= 0.0 ? -1.0 : prev_proj.z + prev_proj.w / v;
            }
            const ivec2 base = p + ivec2(floor(motion));
            const vec2 f = motion - floor(motion);
            const float threshold = max(2e-7, 0.02 * abs(prev_proj.z - expected));
            const float speed = length(motion);
            vec3 hist = vec3(0.0);
            float coverage = 0.0;
            for (int y = 0; y <= 1; ++y) {
                for (int x = 0; x <= 1; ++x) {
                    const vec4 tap = Fetch(history_tex, base + ivec2(x, y));
                    const float w = (x != 0 ? f.x : 1.0 - f.x) * (y != 0 ? f.y : 1.0 - f.y);
                    bool same = depth >= 1.0 ? tap.a >= 1.0 : tap.a < 1.0 && abs(tap.a - expected) <= threshold;
                    // A nearer surface over a still area: what now covers
                    // the pixel was there before too.
                    if (!same && (variant & kNoNearerHistory) == 0u && speed < 1.0 && tap.a < expected &&
                        expected < 1.0) {
                        same = true;
                    }
                    if (same && TaaFinite(tap)) {
                        hist += tap.rgb * w;
                        coverage += w;
                    }
                }
            }
            if (expected >= 0.0 && coverage > 0.01) {
                const vec3 sample_rgb = hist / coverage;
                const float moving = clamp(speed / 8.0, 0.0, 1.0);
                vec3 clipped;
                if ((variant & kClipYCoCg) != 0u) {
                    vec3 box_lo = lo;
                    vec3 box_hi = hi;
                    if ((variant & kVarianceBox) != 0u) {
                        const vec3 mean = moment1 / 9.0;
                        const vec3 sigma = sqrt(max(moment2 / 9.0 - mean * mean, vec3(0.0)));
                        const float gamma = mix(1.25, 0.9, moving);
                        box_lo = max(lo, mean - gamma * sigma);
                        box_hi = min(hi, mean + gamma * sigma);
                    }
                    clipped = TaaUntonemap(
                        TaaFromYCoCg(TaaClipToBox(TaaToYCoCg(TaaTonemap(sample_rgb)), box_lo, box_hi)));
                } else {
                    clipped = clamp(sample_rgb, rgb_lo, rgb_hi);
                }
                const float blend = mix(0.98, 0.85, moving) * coverage;
                if ((variant & kBlendTonemapped) != 0u) {
                    result = TaaUntonemap(mix(TaaTonemap(current), TaaTonemap(clipped), blend));
                } else {
                    result = mix(current, clipped, blend);
                }
                diag_history = clipped;
                history_weight = blend;
            }
        }
    }

    const vec3 shown = diag == 2u ? current : diag == 3u ? diag_history : result;
    imageStore(result_img, p, vec4(shown, diag != 0u ? history_weight : 1.0));
    imageStore(next_history_img, p, vec4(result, depth));
    if (diag != 0u) {
        imageStore(diagnostic_img, p,
                   diag == 2u ? vec4(diag_direct, displacement) : vec4(diag_history, history_weight));
    }
}
