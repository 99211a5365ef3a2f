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
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D depth_tex;
layout(set = 0, binding = 1, rgba8) uniform image2D color_img;
layout(set = 0, binding = 2, std430) readonly buffer PrevFrame {
    uint prev_frame[];
};
layout(set = 0, binding = 3, std430) writeonly buffer NextFrame {
    uint next_frame[];
};

#include "camera_reproject.glsl"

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

    const vec4 current = imageLoad(color_img, p);
    next_frame[p.y * extent.x + p.x] = packUnorm4x8(current);

    if (mode == 3u || mode == 4u) {
        const ivec2 q = ivec2(floor(uv * size + motion + previous_jitter - jitter));
        vec4 prev = vec4(0.0, 0.0, 0.0, 1.0);
        if (q.x >= 0 && q.x < extent.x && q.y >= 0 && q.y < extent.y) {
            prev = unpackUnorm4x8(prev_frame[q.y * extent.x + q.x]);
        }
        const vec3 shown = mode == 3u ? prev.rgb : abs(prev.rgb - current.rgb) * 4.0;
        imageStore(color_img, p, vec4(shown, current.a));
        return;
    }
    if (mode == 1u) {
        imageStore(color_img, p, vec4(fract(4.0 * d), d, d < 0.0 ? 1.0 : 0.0, 1.0));
        return;
    }
    if (mode == 2u) {
        const float v = z / 50.0;
        imageStore(color_img, p, vec4(fract(4.0 * v), v, v < 0.0 ? 1.0 : 0.0, 1.0));
        return;
    }
    const vec3 tint = sky ? vec3(0.0, 0.0, 0.3) : vec3(0.5 + motion.x / 128.0, 0.5 + motion.y / 128.0, 0.5);
    imageStore(color_img, p, vec4(mix(current.rgb, tint, 0.75), current.a));
}
