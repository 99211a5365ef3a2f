#version 460
// The scene at render size with the jitter: colour (HDR and 8-bit), exact
// motion in render pixels (-DRENDER); or at output size, 16 samples per
// pixel on a 4x4 grid (-DREFERENCE).
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

#include "upscale_scene.glsl"

#ifdef RENDER
layout(set = 0, binding = 0, rgba16f) uniform writeonly image2D color_img;
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D color8_img;
layout(set = 0, binding = 2, rg16f) uniform writeonly image2D motion_img;
#else
layout(set = 0, binding = 0, rgba32f) uniform writeonly image2D reference_img;
#endif

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
#ifdef RENDER
    if (p.x >= int(render_size.x) || p.y >= int(render_size.y)) {
        return;
    }
    vec2 motion;
    const vec4 s = Scene(OutputPosition(vec2(p) + 0.5 - jitter), motion);
    imageStore(color_img, p, vec4(s.rgb, 1.0));
    imageStore(color8_img, p, vec4(clamp(s.rgb, 0.0, 1.0), 1.0));
    imageStore(motion_img, p, vec4(motion * render_size / output_size, 0.0, 0.0));
#else
    if (p.x >= int(output_size.x) || p.y >= int(output_size.y)) {
        return;
    }
    vec3 sum = vec3(0.0);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            vec2 motion;
            sum += Scene(vec2(p) + (vec2(x, y) + 0.5) / 4.0, motion).rgb;
        }
    }
    imageStore(reference_img, p, vec4(sum / 16.0, 1.0));
#endif
}
