#version 460
// Camera motion: each depth sample is unprojected with this frame's camera,
// carried into the last frame's view space and projected again; the store
// is the offset, in scene pixels with y downwards, to where the surface was.
// With `mode` 1 a texel of the object-motion image whose history holds and
// whose depth matches the scene's replaces the camera's vector.
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D depth_tex;
layout(set = 0, binding = 1, rg16f) uniform writeonly image2D motion_img;
// Motion x, motion y, history flag, fragment depth.
layout(set = 0, binding = 2) uniform texture2D object_tex;

#include "camera_reproject.glsl"

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(size.x) || p.y >= int(size.y)) {
        return;
    }
    const float d = texelFetch(depth_tex, p, 0).r;
    vec2 motion = ReprojectCamera(p, d).motion;

    if (mode == 1u) {
        const vec4 o = texelFetch(object_tex, p, 0);
        const float threshold = max(2e-7, (proj.z - d) * 0.01);
        const bool finite = !any(isnan(o.xy)) && !any(isinf(o.xy));
        if (o.z > 0.99 && abs(o.w - d) < threshold && finite) {
            motion = o.xy;
        }
    }
    imageStore(motion_img, p, vec4(motion, 0.0, 0.0));
}
