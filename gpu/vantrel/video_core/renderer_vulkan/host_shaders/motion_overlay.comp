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

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D depth_tex;
layout(set = 0, binding = 1, rgba8) uniform image2D color_img;
layout(set = 0, binding = 2, std430) readonly buffer PrevFrame {
    uint prev_frame[];
};
layout(set = 0, binding = 3, std430) writeonly buffer NextFrame {
    uint next_frame[];
};

layout(push_constant) uniform Constants {
    vec4 reproject[3];
    vec4 proj;
    vec4 prev_proj;
    vec2 size;
    vec2 jitter;
    vec2 previous_jitter;
    uint mode;
};

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 extent = ivec2(size);
    if (p.x >= extent.x || p.y >= extent.y) {
        return;
    }
    const float d = texelFetch(depth_tex, p, 0).r;
    const vec2 uv = (vec2(p) + 0.5) / size;
    const vec2 scene_uv = uv - jitter / size;
    const vec2 ndc = vec2(2.0 * scene_uv.x - 1.0, 1.0 - 2.0 * scene_uv.y);

    const bool sky = d >= 1.0;
    const float denom = min(d - proj.z, -1e-8);
    const float z = sky ? 1.0 : proj.w / denom;
    const vec4 view = vec4(ndc.x * z / proj.x, ndc.y * z / proj.y, z, sky ? 0.0 : 1.0);
    const vec3 prev_view = vec3(dot(reproject[0], view), dot(reproject[1], view), dot(reproject[2], view));
    const vec2 prev_ndc = vec2(prev_view.x * prev_proj.x, prev_view.y * prev_proj.y) / max(prev_view.z, 1e-4);
    const vec2 prev_uv = vec2(0.5 * prev_ndc.x + 0.5, 0.5 - 0.5 * prev_ndc.y);
    const vec2 motion = (prev_uv - scene_uv) * size;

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
