#version 460
// Motion debug overlay: the camera motion is recomputed per pixel as the
// motion pass does (without object motion) and one of five views is painted
// over the displayed image in place. Every pixel is also saved, packed, so
// the next overlay frame can reproject it.
//   mode 0: motion vectors tinted over the picture
//   mode 1: raw depth
//   mode 2: view depth
//   mode 3: the previous frame moved by the motion vectors
//   mode 4: the error between that and the current frame
// The view is in the low byte of `mode`; bits 8 and 9 give how the
// displayed image's 32-bit texels are laid out, as it is bound as raw words
// whatever its format (sRGB formats included, whose stored values are
// taken as they are):
//   0: R8G8B8A8, red in the lowest byte      2: A2R10G10B10, blue lowest
//   1: B8G8R8A8, blue in the lowest byte     3: A2B10G10R10, red lowest
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D depth_tex;
layout(set = 0, binding = 1, r32ui) uniform uimage2D color_img;
layout(set = 0, binding = 2, std430) readonly buffer PrevFrame {
    uint prev_frame[];
};
layout(set = 0, binding = 3, std430) writeonly buffer NextFrame {
    uint next_frame[];
};

#include "camera_reproject.glsl"

vec4 Unpack(uint bits, uint layout_code) {
    if (layout_code >= 2u) {
        const vec3 c = vec3(uvec3(bits, bits >> 10, bits >> 20) & 0x3FFu) / 1023.0;
        return vec4(layout_code == 2u ? c.bgr : c, float(bits >> 30) / 3.0);
    }
    const vec4 c = unpackUnorm4x8(bits);
    return layout_code == 1u ? c.bgra : c;
}

uint Pack(vec4 c, uint layout_code) {
    c = clamp(c, 0.0, 1.0);
    if (layout_code >= 2u) {
        const uvec3 q = uvec3(round((layout_code == 2u ? c.bgr : c.rgb) * 1023.0));
        return q.x | (q.y << 10) | (q.z << 20) | (uint(round(c.a * 3.0)) << 30);
    }
    return packUnorm4x8(layout_code == 1u ? c.bgra : c);
}

void Store(ivec2 p, vec4 c, uint layout_code) {
    imageStore(color_img, p, uvec4(Pack(c, layout_code)));
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 extent = ivec2(size);
    if (p.x >= extent.x || p.y >= extent.y) {
        return;
    }
    const float d = texelFetch(depth_tex, p, 0).r;
    const CameraSample camera = ReprojectCamera(p, d);
    const vec2 uv = camera.uv;
    const bool sky = camera.sky;
    const float z = camera.z;
    const vec2 motion = camera.motion;

    const uint view = mode & 0xFFu;
    const uint layout_code = (mode >> 8) & 3u;
    const vec4 current = Unpack(imageLoad(color_img, p).r, layout_code);
    next_frame[p.y * extent.x + p.x] = packUnorm4x8(current);

    if (view == 3u || view == 4u) {
        const ivec2 q = ivec2(floor(uv * size + motion + previous_jitter - jitter));
        vec4 prev = vec4(0.0, 0.0, 0.0, 1.0);
        if (q.x >= 0 && q.x < extent.x && q.y >= 0 && q.y < extent.y) {
            prev = unpackUnorm4x8(prev_frame[q.y * extent.x + q.x]);
        }
        const vec3 shown = view == 3u ? prev.rgb : abs(prev.rgb - current.rgb) * 4.0;
        Store(p, vec4(shown, current.a), layout_code);
        return;
    }
    if (view == 1u) {
        Store(p, vec4(fract(4.0 * d), d, d < 0.0 ? 1.0 : 0.0, 1.0), layout_code);
        return;
    }
    if (view == 2u) {
        const float v = z / 50.0;
        Store(p, vec4(fract(4.0 * v), v, v < 0.0 ? 1.0 : 0.0, 1.0), layout_code);
        return;
    }
    const vec3 tint = sky ? vec3(0.0, 0.0, 0.3) : vec3(0.5 + motion.x / 128.0, 0.5 + motion.y / 128.0, 0.5);
    Store(p, vec4(mix(current.rgb, tint, 0.75), current.a), layout_code);
}
