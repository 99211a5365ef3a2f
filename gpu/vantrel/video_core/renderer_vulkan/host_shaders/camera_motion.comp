#version 460
// Camera motion: each depth sample is unprojected with this frame's camera,
// carried into the last frame's view space and projected again; the store
// is the offset, in scene pixels with y downwards, to where the surface was.
// With `mode` 1 a texel of the object-motion image whose history holds and
// whose depth matches the scene's replaces the camera's vector.
#extension GL_EXT_samplerless_texture_functions : require

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D depth_tex;
layout(set = 0, binding = 1, rg16f) uniform writeonly image2D motion_img;
// Motion x, motion y, history flag, fragment depth.
layout(set = 0, binding = 2) uniform texture2D object_tex;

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
    if (p.x >= int(size.x) || p.y >= int(size.y)) {
        return;
    }
    const float d = texelFetch(depth_tex, p, 0).r;
    const vec2 uv = (vec2(p) + 0.5) / size;
    const vec2 scene_uv = uv - jitter / size;
    const vec2 ndc = vec2(2.0 * scene_uv.x - 1.0, 1.0 - 2.0 * scene_uv.y);

    // The far plane is a direction: the camera's translation does not move it.
    const bool sky = d >= 1.0;
    const float denom = min(d - proj.z, -1e-8);
    const float z = sky ? 1.0 : proj.w / denom;
    const vec4 view = vec4(ndc.x * z / proj.x, ndc.y * z / proj.y, z, sky ? 0.0 : 1.0);
    const vec3 prev_view = vec3(dot(reproject[0], view), dot(reproject[1], view), dot(reproject[2], view));
    const vec2 prev_ndc = vec2(prev_view.x * prev_proj.x, prev_view.y * prev_proj.y) / max(prev_view.z, 1e-4);
    const vec2 prev_uv = vec2(0.5 * prev_ndc.x + 0.5, 0.5 - 0.5 * prev_ndc.y);
    vec2 motion = (prev_uv - scene_uv) * size;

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
